// The command line of the update applet.
#pragma once

#include "update_types.h"

// Fills pstParam from argv; unrecognized words are appended to pszUnknown
// (UPDATE_UNKNOWN_WORDS_SIZE bytes). 0, or -1 for a broken count rule or an unknown word.
int UPDATE_ParseArgs(int argc, char *argv[], UPDATE_PARAM_S *pstParam, char *pszUnknown);
void UPDATE_PrintUsage();
int UPDATE_CheckRemote(const UPDATE_PARAM_S *pstParam);
int UPDATE_CheckIpAddr(const char *pszAddr);
