// The command line of the update applet.
#pragma once

#include "update_types.h"

#include <cstddef>

struct FLASH_LAYOUT_S;

// Fills pstParam from argv; unrecognized words are appended to pszUnknown
// (UPDATE_UNKNOWN_WORDS_SIZE bytes); a component word selects its bits only as far as the
// board's layout supports them. 0, or -1 for a broken count rule or an unknown word.
[[nodiscard]] int UPDATE_ParseArgs(int argc, char *argv[], UPDATE_PARAM_S *pstParam, char *pszUnknown,
                                   const FLASH_LAYOUT_S *pstLayout);
void UPDATE_PrintUsage();

// Removes the user information (user:password@) from the URL in place; the freed bytes at its
// end become NUL. A URL without any is left as it is.
void UPDATE_BlankUrlUserInfo(char *pszUrl);
// Puts pszUserInfo (user:password) into the URL of ulSize bytes in place of its own, if any.
void UPDATE_SetUrlUserInfo(char *pszUrl, std::size_t ulSize, const char *pszUserInfo);
[[nodiscard]] int UPDATE_CheckRemote(const UPDATE_PARAM_S *pstParam);
[[nodiscard]] int UPDATE_CheckIpAddr(const char *pszAddr);
