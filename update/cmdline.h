// The command line of the update applet.
#pragma once

#include "update_types.h"

#ifndef UPDATE_DEFAULT_FTP_USER
#define UPDATE_DEFAULT_FTP_USER "admin"
#endif
#ifndef UPDATE_DEFAULT_FTP_PASSWORD
#define UPDATE_DEFAULT_FTP_PASSWORD ""
#endif

constexpr const char *UPDATE_TOOL_VERSION = "v2.01";

// Fills pstParam from argv; unrecognized words are appended to pszUnknown
// (UPDATE_UNKNOWN_WORDS_SIZE bytes). 0, or -1 for a broken count rule or an unknown word.
int UPDATE_ParseArgs(int argc, char *argv[], UPDATE_PARAM_S *pstParam, char *pszUnknown);
void UPDATE_PrintUsage();
int UPDATE_CheckRemote(const UPDATE_PARAM_S *pstParam);
int UPDATE_CheckIpAddr(const char *pszAddr);
