// Obtaining the package (TFTP, FTP, HTTP) and reading its head and compatibility list.
#pragma once

#include "acquire/ftp.h"
#include "acquire/http.h"
#include "update_argv.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One fetch of a file from a TFTP or FTP server, built in one place for every caller (the
// package fetch and direct image loading).
struct UPDATE_LOAD_CMD_S {
    bool bFetch = false; // false: the transfer type fetches nothing
    bool bFtp = false; // FTP, in-process; otherwise the TFTP client of argvTftp
    UpdateArgv argvTftp; // TFTP: the client and its words, found through PATH, no shell
    std::string strServer;
    std::string strUser;
    std::string strPassword;
    std::string strRemote; // the file asked of the server
    std::string strLocal; // the file in /tmp it goes to
};

// Builds the fetch of pszRemoteFile from the server pszRemote into pszLocalFile for the transfer
// type: the TFTP client's words, or the FTP login and path. False (and nothing to fetch) for the
// other types.
bool UPDATE_BuildFetch(std::uint16_t usTransType, const char *pszRemote, const char *pszUser, const char *pszPassword,
                       const char *pszRemoteFile, const char *pszLocalFile, UPDATE_LOAD_CMD_S *pstCmd);

// The fetch as the update log shows it ("loading cmd: %s"), the password masked.
std::string UPDATE_FetchLine(const UPDATE_LOAD_CMD_S &stCmd);

// One attempt: the local file made anew (never another user's file or link under its name),
// then the transfer, which stops once the file would grow past ullLimit bytes (0: no limit);
// with bErrorsToLog the TFTP client's error output is appended to the update log, otherwise it
// stays on standard error. pfnProgress hears an FTP transfer's size and bytes (the TFTP client
// tells neither). UPDATE_RET_OK on success.
[[nodiscard]] int UPDATE_RunFetch(const UPDATE_LOAD_CMD_S &stCmd, bool bErrorsToLog, std::uint64_t ullLimit = 0,
                                  UPDATE_FETCH_PROGRESS_FN pfnProgress = nullptr);

// Times a fetch is tried, a pause apart, before it fails.
constexpr int UPDATE_FETCH_ATTEMPTS = 3;

// The fetch with its attempts (UPDATE_RunFetch with the same words): UPDATE_RET_OK at the first
// that succeeds, otherwise UPDATE_RET_FAILED. A fetch stopped at ullLimit bytes is not tried
// again (asking again brings no less): what came of it is removed and *pbAtLimit set, the
// caller reports the limit. After every attempt failed the fetch's fault is noted.
[[nodiscard]] int UPDATE_FetchWithAttempts(const UPDATE_LOAD_CMD_S &stCmd, bool bErrorsToLog, std::uint64_t ullLimit,
                                           UPDATE_FETCH_PROGRESS_FN pfnProgress, bool *pbAtLimit);

// Prepares the TFTP/FTP fetch of the package into /tmp/Program.bin, or runs the HTTP download
// for the cloud type: UPDATE_RET_OK, or the download's result; what the download learned goes to
// *pstInfo (when not null).
[[nodiscard]] int UPDATE_MakeLoadCmd(std::uint16_t usTransType, const char *pszRemote, const char *pszUser,
                                     const char *pszPassword, const char *pszRemoteFile, const char *pszUrl,
                                     UPDATE_LOAD_CMD_S *pstCmd, UPDATE_DOWNLOAD_INFO_S *pstInfo);

// Brings the package into place: UPDATE_RET_OK, the failed result of UPDATE_MakeLoadCmd, or
// UPDATE_RET_FAILED after the fetch's attempts; what a download learned goes to *pstInfo (when
// not null).
[[nodiscard]] int UPDATE_GetRemoteFile(std::uint16_t usTransType, const char *pszRemote, const char *pszUser,
                                       const char *pszPassword, const char *pszRemoteFile, const char *pszUrl,
                                       UPDATE_DOWNLOAD_INFO_S *pstInfo);

// Obtains the package and reads its head (pszHead, PACKET_HEAD_TEXT_SIZE bytes) and its
// compatibility list (pszCompatList, PACKET_COMPAT_LIST_SIZE bytes); both zero-filled by
// the caller and not necessarily NUL-terminated afterwards. UPDATE_RET_OK, UPDATE_RET_FAILED,
// or the fetch's result.
[[nodiscard]] int UPDATE_GetImageVersion(std::uint16_t usTransType, const char *pszRemote, const char *pszUser,
                                         const char *pszPassword, const char *pszRemoteFile, const char *pszUrl,
                                         char *pszHead, char *pszCompatList);
