// Obtaining the package (TFTP, FTP, HTTP) and reading its head and compatibility list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A fetch program with its arguments, run without a shell; empty when nothing is to be run.
struct UPDATE_LOAD_CMD_S {
    std::vector<std::string> vecArgs;                        // program name first, found through PATH
    std::size_t ulPasswordArg = static_cast<std::size_t>(-1); // argument shown masked in the log
};

// Prepares the TFTP/FTP fetch command, or runs the HTTP download for the cloud type:
// 0, or the download's non-zero result.
int UPDATE_MakeLoadCmd(std::uint16_t usTransType, const char *pszRemote, const char *pszUser,
                       const char *pszPassword, const char *pszRemoteFile, const char *pszUrl,
                       UPDATE_LOAD_CMD_S *pstCmd);

// Brings the package into place: 0, the non-zero result of UPDATE_MakeLoadCmd, or -1 after
// three failed fetch attempts.
int UPDATE_GetRemoteFile(std::uint16_t usTransType, const char *pszRemote, const char *pszUser,
                         const char *pszPassword, const char *pszRemoteFile, const char *pszUrl);

// Obtains the package and reads its head (pszHead, PACKET_HEAD_TEXT_SIZE bytes) and its
// compatibility list (pszCompatList, PACKET_COMPAT_LIST_SIZE bytes); both zero-filled by
// the caller and not necessarily NUL-terminated afterwards. 0, -1, or the fetch's result.
int UPDATE_GetImageVersion(std::uint16_t usTransType, const char *pszRemote, const char *pszUser,
                           const char *pszPassword, const char *pszRemoteFile, const char *pszUrl,
                           char *pszHead, char *pszCompatList);
