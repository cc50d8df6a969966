// Obtaining the package (TFTP, FTP, HTTP) and reading its head and compatibility list.
#pragma once

#include "acquire/ftp.h"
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
// tells neither). 0 on success.
[[nodiscard]] int UPDATE_RunFetch(const UPDATE_LOAD_CMD_S &stCmd, bool bErrorsToLog, std::uint64_t ullLimit = 0,
                                  UPDATE_FETCH_PROGRESS_FN pfnProgress = nullptr);

// Prepares the TFTP/FTP fetch of the package into /tmp/Program.bin, or runs the HTTP download
// for the cloud type: 0, or the download's non-zero result.
[[nodiscard]] int UPDATE_MakeLoadCmd(std::uint16_t usTransType, const char *pszRemote, const char *pszUser,
                                     const char *pszPassword, const char *pszRemoteFile, const char *pszUrl,
                                     UPDATE_LOAD_CMD_S *pstCmd);

// Brings the package into place: 0, the non-zero result of UPDATE_MakeLoadCmd, or -1 after
// three failed fetch attempts.
[[nodiscard]] int UPDATE_GetRemoteFile(std::uint16_t usTransType, const char *pszRemote, const char *pszUser,
                                       const char *pszPassword, const char *pszRemoteFile, const char *pszUrl);

// Obtains the package and reads its head (pszHead, PACKET_HEAD_TEXT_SIZE bytes) and its
// compatibility list (pszCompatList, PACKET_COMPAT_LIST_SIZE bytes); both zero-filled by
// the caller and not necessarily NUL-terminated afterwards. 0, -1, or the fetch's result.
[[nodiscard]] int UPDATE_GetImageVersion(std::uint16_t usTransType, const char *pszRemote, const char *pszUser,
                                         const char *pszPassword, const char *pszRemoteFile, const char *pszUrl,
                                         char *pszHead, char *pszCompatList);
