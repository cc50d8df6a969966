// FTP fetch in-process, so that the password is in no program's argument vector.
#pragma once

#include <cstdint>

// Fetches pszRemote (a path as the server's RETR takes it, relative to the login directory or
// absolute) from the FTP server pszServer, logged in as pszUser with pszPassword, into the open
// descriptor iFd, which gets at most ullLimit bytes (0: no limit): a larger file is cut there and
// the transfer fails. pfnProgress, when given, hears the file's size as the server gave it (-1
// while unknown) and the bytes received, as they arrive. 0, or non-zero after the reason went to
// the update log.
using UPDATE_FETCH_PROGRESS_FN = void (*)(long long llTotal, long long llNow);
[[nodiscard]] int UPDATE_FtpGet(const char *pszServer, const char *pszUser, const char *pszPassword,
                                const char *pszRemote, int iFd, std::uint64_t ullLimit = 0,
                                UPDATE_FETCH_PROGRESS_FN pfnProgress = nullptr);
