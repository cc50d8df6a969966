// FTP fetch in-process, so that the password is in no program's argument vector.
#pragma once

#include <cstdint>

// Fetches pszRemote (a path as the server's RETR takes it, relative to the login directory or
// absolute) from the FTP server pszServer, logged in as pszUser with pszPassword, into the open
// descriptor iFd, which gets at most ullLimit bytes (0: no limit): a larger file is cut there and
// the transfer fails. 0, or non-zero after the reason went to the update log.
int UPDATE_FtpGet(const char *pszServer, const char *pszUser, const char *pszPassword, const char *pszRemote,
                  int iFd, std::uint64_t ullLimit = 0);
