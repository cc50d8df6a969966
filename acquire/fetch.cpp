// TFTP and FTP fetch of the package with the device's network tools, and the version step.
#include "acquire/fetch.h"
#include "fd_io.h"

#include "acquire/http.h"
#include "acquire/limit.h"
#include "packet_types.h"
#include "unique_fd.h"
#include "update_clock.h"
#include "update_log.h"
#include "update_types.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int FETCH_ATTEMPTS = 3;
constexpr unsigned int FETCH_PAUSE_S = 1;
constexpr const char *TFTP_BLOCK_SIZE = "8192";

bool IsFetchType(std::uint16_t usTransType)
{
    return usTransType == TRANS_TYPE_TFTP || usTransType == TRANS_TYPE_FTP || usTransType == TRANS_TYPE_TFTP2;
}

const char *OrEmpty(const char *psz)
{
    return psz != nullptr ? psz : "";
}

// The command line as logged: words joined by single blanks, the password masked.
void FormatLoadCmd(const UPDATE_LOAD_CMD_S &stCmd, char *pszOut, std::size_t ulSize)
{
    pszOut[0] = '\0';
    for (std::size_t i = 0; i < stCmd.vecArgs.size(); ++i) {
        if (i > 0) {
            UPDATE_AppendText(pszOut, ulSize, " ");
        }
        UPDATE_AppendText(pszOut, ulSize, i == stCmd.ulPasswordArg ? UPDATE_PASSWORD_MASK : stCmd.vecArgs[i].c_str());
    }
}

int RunLoadCmd(const UPDATE_LOAD_CMD_S &stCmd, std::uint64_t ullLimit)
{
    std::vector<char *> vecArgv;
    vecArgv.reserve(stCmd.vecArgs.size() + 1);
    for (const std::string &strArg : stCmd.vecArgs) {
        vecArgv.push_back(const_cast<char *>(strArg.c_str()));
    }
    vecArgv.push_back(nullptr);
    UPDATE_RUN_OPT_S stOpt;
    stOpt.pszStderr = UPDATE_LOG_PATH;
    stOpt.bStderrAppend = true;
    stOpt.bSearchPath = true;
    stOpt.ullFileSizeLimit = ullLimit;
    return UPDATE_RunArgvEx(vecArgv.data(), stOpt);
}

// A failed fetch that filled the package file up to the limit was stopped there.
bool StoppedAtLimit(std::uint64_t ullLimit)
{
    struct stat st{};
    return lstat(PACKET_TMP_PATH, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= ullLimit;
}

} // namespace

int UPDATE_MakeLoadCmd(std::uint16_t usTransType, const char *pszRemote, const char *pszUser,
                       const char *pszPassword, const char *pszRemoteFile, const char *pszUrl,
                       UPDATE_LOAD_CMD_S *pstCmd)
{
    if (pstCmd == nullptr) {
        return -1;
    }
    pstCmd->vecArgs.clear();
    pstCmd->ulPasswordArg = static_cast<std::size_t>(-1);
    switch (usTransType) {
    case TRANS_TYPE_TFTP:
    case TRANS_TYPE_TFTP2:
        pstCmd->vecArgs = {"tftp", "-g", "-r", OrEmpty(pszRemoteFile), "-l", PACKET_TMP_PATH, OrEmpty(pszRemote),
                           "-b", TFTP_BLOCK_SIZE};
        return 0;
    case TRANS_TYPE_FTP:
        // "--": the remote path is positional and must not be read as an option.
        pstCmd->vecArgs = {"ftpget", "-u", OrEmpty(pszUser), "-p", OrEmpty(pszPassword), "--", OrEmpty(pszRemote),
                           PACKET_TMP_PATH, OrEmpty(pszRemoteFile)};
        pstCmd->ulPasswordArg = 4;
        return 0;
    case TRANS_TYPE_CLOUD: {
        int iRet = UPDATE_HttpDownload(pszUrl);
        if (iRet != 0) {
            UPDATE_LOG("download version failed.");
        }
        return iRet;
    }
    default:
        return 0;
    }
}

int UPDATE_GetRemoteFile(std::uint16_t usTransType, const char *pszRemote, const char *pszUser,
                         const char *pszPassword, const char *pszRemoteFile, const char *pszUrl)
{
    UPDATE_LOAD_CMD_S stCmd;
    int iRet = UPDATE_MakeLoadCmd(usTransType, pszRemote, pszUser, pszPassword, pszRemoteFile, pszUrl, &stCmd);
    if (iRet != 0) {
        UPDATE_LOG("Get remote bin file failed.");
        return iRet;
    }
    if (!IsFetchType(usTransType)) {
        return 0;
    }
    // A missing /tmp makes the fetch itself fail, which is reported below.
    (void)mkdir("/tmp", 0777);
    char szLine[1024];
    FormatLoadCmd(stCmd, szLine, sizeof(szLine));
    UPDATE_LOG("loading Program.bin....");
    UPDATE_LOGF("loading cmd: %s\n", szLine);
    // A server must not fill /tmp, the recorder's memory: the fetch tool cannot write past the limit.
    UPDATE_DL_LIMIT_S stLimit = UPDATE_DownloadLimit();
    if (stLimit.ullBytes == 0) {
        UPDATE_ReportTooLarge(stLimit);
        return -1;
    }
    for (int iAttempt = 0; iAttempt < FETCH_ATTEMPTS; ++iAttempt) {
        if (RunLoadCmd(stCmd, stLimit.ullBytes) == 0) {
            UPDATE_LOG("done!");
            return 0;
        }
        if (StoppedAtLimit(stLimit.ullBytes)) {
            UPDATE_ReportTooLarge(stLimit);
            unlink(PACKET_TMP_PATH);
            return -1;
        }
        UPDATE_Sleep(FETCH_PAUSE_S);
    }
    UPDATE_LOG("load bin file failed! please try again!");
    return -1;
}

int UPDATE_GetImageVersion(std::uint16_t usTransType, const char *pszRemote, const char *pszUser,
                           const char *pszPassword, const char *pszRemoteFile, const char *pszUrl,
                           char *pszHead, char *pszCompatList)
{
    int iRet = UPDATE_GetRemoteFile(usTransType, pszRemote, pszUser, pszPassword, pszRemoteFile, pszUrl);
    if (iRet != 0) {
        UPDATE_LOG("Get remote bin file failed.");
        return iRet;
    }
    const char *pszFile = IsFetchType(usTransType) ? PACKET_TMP_PATH : OrEmpty(pszRemoteFile);
    UPDATE_LOGF("open file:%s\n", pszFile);
    UniqueFd fd(open(pszFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        UPDATE_LOG("Get version failed (error %s)\n", std::strerror(errno));
        return -1;
    }
    if (pszHead == nullptr || pszCompatList == nullptr) {
        UPDATE_LOG("Read version file failed!");
        return -1;
    }
    if (UPDATE_ReadFull(fd.get(), pszHead, PACKET_HEAD_TEXT_SIZE) < 0 ||
        UPDATE_ReadFull(fd.get(), pszCompatList, PACKET_COMPAT_LIST_SIZE) < 0) {
        UPDATE_LOG("Read version file failed!");
        return -1;
    }
    UPDATE_LOGF("read head:%.*s, compatlist: %.*s\n", static_cast<int>(strnlen(pszHead, PACKET_HEAD_TEXT_SIZE)),
                pszHead, static_cast<int>(strnlen(pszCompatList, PACKET_COMPAT_LIST_SIZE)), pszCompatList);
    return 0;
}
