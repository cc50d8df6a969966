// TFTP fetch with the device's client, FTP fetch in-process, and the version step.
#include "acquire/fetch.h"
#include "fd_io.h"

#include "acquire/ftp.h"
#include "acquire/http.h"
#include "download_limit.h"
#include "acquire/resume.h"
#include "package_file.h"
#include "packet_types.h"
#include "tmp_file.h"
#include "unique_fd.h"
#include "update_clock.h"
#include "update_fault.h"
#include "cmd.h"
#include "update_log.h"
#include "update_status.h"
#include "update_status_file.h"
#include "update_types.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr unsigned int FETCH_PAUSE_S = 1;
constexpr const char *TFTP_BLOCK_SIZE = "8192";

// Decides both whether a fetch is built and, later, which path the version step opens, so a new
// fetched type has to be added here for the two to agree.
bool IsFetchType(std::uint16_t usTransType)
{
    return usTransType == TRANS_TYPE_TFTP || usTransType == TRANS_TYPE_FTP || usTransType == TRANS_TYPE_TFTP2;
}

const char *OrEmpty(const char *psz)
{
    return psz != nullptr ? psz : "";
}

// A failed fetch that filled its file up to the limit was stopped there.
bool StoppedAtLimit(const UPDATE_LOAD_CMD_S &stCmd, std::uint64_t ullLimit)
{
    struct stat st {};
    return lstat(stCmd.strLocal.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<std::uint64_t>(st.st_size) >= ullLimit;
}

// The package fetch by FTP publishes its progress as the HTTP download does (the download record
// and its status file: 0 to 50 of the run's progress, never back), written when the percentage
// grows. The TFTP client tells no size: the watch sees its growing file instead.
std::uint32_t g_uiFetchReported = 0;

void FetchProgress(long long llTotal, long long llNow)
{
    std::uint32_t uiRate = UPDATE_FileRate(llTotal, llNow);
    if (uiRate > g_uiFetchReported) {
        g_uiFetchReported = uiRate;
        UPDATE_DownloadProgress(nullptr, llTotal, llNow, 0, 0);
    }
}

// True when the fetch publishes progress; otherwise it runs without (logged).
bool StartFetchProgress(const UPDATE_LOAD_CMD_S &stCmd)
{
    if (UPDATE_InitDownloadStat(&g_stDownloadStat) != 0) {
        UPDATE_LOGF("the fetch runs without progress reports\n");
        return false;
    }
    g_uiFetchReported = 0;
    std::string strUrl = "ftp://" + stCmd.strServer + "/" + stCmd.strRemote;
    UPDATE_LockStatus();
    UPDATE_CopyField(g_stDownloadStat.szUrl, strUrl.c_str());
    UPDATE_CopyField(g_stDownloadStat.szFile, stCmd.strLocal.c_str());
    UPDATE_UnlockStatus();
    return true;
}

// After the last attempt: a fetched package is the whole download (rate 100, whatever the server
// said of its size); after a failed fetch the progress is the run's own again.
void EndFetchProgress(bool bFetched, const UPDATE_LOAD_CMD_S &stCmd)
{
    struct stat st {};
    if (bFetched && stat(stCmd.strLocal.c_str(), &st) == 0) {
        auto llSize = static_cast<long long>(st.st_size);
        UPDATE_DownloadProgress(nullptr, llSize, llSize, 0, 0);
        return;
    }
    UPDATE_LockStatus();
    std::memset(g_stDownloadStat.szUrl, 0, sizeof(g_stDownloadStat.szUrl));
    UPDATE_UnlockStatus();
    unlink(UPDATE_DOWNLOAD_STAT_FILE);
}

} // namespace

bool UPDATE_BuildFetch(std::uint16_t usTransType, const char *pszRemote, const char *pszUser, const char *pszPassword,
                       const char *pszRemoteFile, const char *pszLocalFile, UPDATE_LOAD_CMD_S *pstCmd)
{
    *pstCmd = UPDATE_LOAD_CMD_S{};
    if (!IsFetchType(usTransType)) {
        return false;
    }
    pstCmd->bFetch = true;
    pstCmd->strServer = OrEmpty(pszRemote);
    pstCmd->strRemote = OrEmpty(pszRemoteFile);
    pstCmd->strLocal = OrEmpty(pszLocalFile);
    if (usTransType == TRANS_TYPE_FTP) {
        pstCmd->bFtp = true;
        pstCmd->strUser = OrEmpty(pszUser);
        pstCmd->strPassword = OrEmpty(pszPassword);
        return true;
    }
    pstCmd->argvTftp = UpdateArgv{
        "tftp", "-g", "-r", pstCmd->strRemote, "-l", pstCmd->strLocal, pstCmd->strServer, "-b", TFTP_BLOCK_SIZE};
    return true;
}

std::string UPDATE_FetchLine(const UPDATE_LOAD_CMD_S &stCmd)
{
    // strPassword is never read here; the mask stands in its place.
    if (stCmd.bFtp) {
        return "ftp://" + stCmd.strUser + ":" UPDATE_PASSWORD_MASK "@" + stCmd.strServer + "/" + stCmd.strRemote +
               " to " + stCmd.strLocal;
    }
    return stCmd.argvTftp.Join();
}

int UPDATE_RunFetch(const UPDATE_LOAD_CMD_S &stCmd, bool bErrorsToLog, std::uint64_t ullLimit,
                    UPDATE_FETCH_PROGRESS_FN pfnProgress)
{
    if (!stCmd.bFetch) {
        return UPDATE_RET_OK;
    }
    UniqueFd fd(UPDATE_CreateTmpFile(stCmd.strLocal.c_str(), O_WRONLY, 0644));
    if (!fd) {
        UPDATE_LOGF("failed to make %s: %s\n", stCmd.strLocal.c_str(), std::strerror(errno));
        return UPDATE_RET_FAILED;
    }
    int iRet;
    if (stCmd.bFtp) {
        iRet = UPDATE_FtpGet(stCmd.strServer.c_str(), stCmd.strUser.c_str(), stCmd.strPassword.c_str(),
                             stCmd.strRemote.c_str(), fd.get(), ullLimit, pfnProgress);
    } else {
        // The client opens the file again by its name: root's own file now, which no one else can replace.
        fd.reset();
        UPDATE_RUN_OPT_S stOpt;
        stOpt.pszStderr = bErrorsToLog ? UPDATE_LOG_PATH : nullptr;
        stOpt.bStderrAppend = true;
        stOpt.bSearchPath = true;
        stOpt.ullFileSizeLimit = ullLimit;
        iRet = UPDATE_RunArgvEx(stCmd.argvTftp, stOpt);
    }
    // A fetch that brought nothing leaves no file behind (a later run would take it as the package).
    struct stat st {};
    if (iRet != 0 && lstat(stCmd.strLocal.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
        unlink(stCmd.strLocal.c_str());
    }
    return iRet;
}

int UPDATE_FetchWithAttempts(const UPDATE_LOAD_CMD_S &stCmd, bool bErrorsToLog, std::uint64_t ullLimit,
                             UPDATE_FETCH_PROGRESS_FN pfnProgress, bool *pbAtLimit)
{
    *pbAtLimit = false;
    for (int iAttempt = 0; iAttempt < UPDATE_FETCH_ATTEMPTS; ++iAttempt) {
        if (UPDATE_RunFetch(stCmd, bErrorsToLog, ullLimit, pfnProgress) == UPDATE_RET_OK) {
            return UPDATE_RET_OK;
        }
        if (StoppedAtLimit(stCmd, ullLimit)) {
            unlink(stCmd.strLocal.c_str());
            *pbAtLimit = true;
            return UPDATE_RET_FAILED;
        }
        UPDATE_Sleep(FETCH_PAUSE_S);
    }
    UPDATE_FAULT_S stFault = UPDATE_Fault(UPDATE_RET_FAILED, stCmd.bFtp ? "ftp" : "tftp");
    stFault.eKind = UPDATE_FAULT_FETCH;
    stFault.strSubject = stCmd.strServer;
    stFault.strDetail = stCmd.strRemote;
    UPDATE_NoteFault(stFault);
    return UPDATE_RET_FAILED;
}

int UPDATE_MakeLoadCmd(std::uint16_t usTransType, const char *pszRemote, const char *pszUser, const char *pszPassword,
                       const char *pszRemoteFile, const char *pszUrl, UPDATE_LOAD_CMD_S *pstCmd,
                       UPDATE_DOWNLOAD_INFO_S *pstInfo)
{
    if (pstInfo != nullptr) {
        *pstInfo = UPDATE_DOWNLOAD_INFO_S{};
    }
    if (pstCmd == nullptr) {
        return UPDATE_RET_FAILED;
    }
    if (UPDATE_BuildFetch(usTransType, pszRemote, pszUser, pszPassword, pszRemoteFile, PACKET_TMP_PATH, pstCmd) ||
        usTransType != TRANS_TYPE_CLOUD) {
        return UPDATE_RET_OK;
    }
    int iRet = UPDATE_HttpDownload(pszUrl, pstInfo);
    if (iRet != UPDATE_RET_OK) {
        UPDATE_LOG("download version failed.");
    }
    return iRet;
}

int UPDATE_GetRemoteFile(std::uint16_t usTransType, const char *pszRemote, const char *pszUser, const char *pszPassword,
                         const char *pszRemoteFile, const char *pszUrl, UPDATE_DOWNLOAD_INFO_S *pstInfo)
{
    UPDATE_LOAD_CMD_S stCmd;
    int iRet = UPDATE_MakeLoadCmd(usTransType, pszRemote, pszUser, pszPassword, pszRemoteFile, pszUrl, &stCmd, pstInfo);
    if (iRet != UPDATE_RET_OK) {
        UPDATE_LOG("Get remote bin file failed.");
        return iRet;
    }
    if (!stCmd.bFetch) {
        return usTransType != TRANS_TYPE_CLOUD && UPDATE_TmpPackageRefused(OrEmpty(pszRemoteFile)) ? UPDATE_RET_FAILED
                                                                                                   : UPDATE_RET_OK;
    }
    // A missing /tmp makes the fetch itself fail, which is reported below.
    (void)mkdir("/tmp", 0777);
    UPDATE_LOG("loading Program.bin....");
    UPDATE_LOGF("loading cmd: %s\n", UPDATE_FetchLine(stCmd).c_str());
    // A server must not fill /tmp, the recorder's memory: the fetch cannot write past the limit.
    UPDATE_DL_LIMIT_S stLimit = UPDATE_DownloadLimit();
    if (stLimit.ullBytes == 0) {
        UPDATE_ReportTooLarge(stLimit);
        return UPDATE_RET_FAILED;
    }
    UPDATE_StatusComponent("");
    UPDATE_StatusPhase(UPDATE_PHASE_FETCH, 0);
    const bool bProgress = stCmd.bFtp && StartFetchProgress(stCmd);
    // A slow link is no stall while the file grows.
    UPDATE_SetFetchFile(stCmd.strLocal.c_str());
    bool bAtLimit = false;
    iRet = UPDATE_FetchWithAttempts(stCmd, true, stLimit.ullBytes, bProgress ? FetchProgress : nullptr, &bAtLimit);
    if (bAtLimit) {
        UPDATE_ReportTooLarge(stLimit);
    }
    UPDATE_SetFetchFile(nullptr);
    if (bProgress) {
        EndFetchProgress(iRet == UPDATE_RET_OK, stCmd);
    }
    if (iRet == UPDATE_RET_OK) {
        UPDATE_LOG("done!");
        return UPDATE_RET_OK;
    }
    if (!bAtLimit) {
        UPDATE_LOG("load bin file failed! please try again!");
    }
    return UPDATE_RET_FAILED;
}

int UPDATE_GetImageVersion(std::uint16_t usTransType, const char *pszRemote, const char *pszUser,
                           const char *pszPassword, const char *pszRemoteFile, const char *pszUrl, char *pszHead,
                           char *pszCompatList)
{
    int iRet = UPDATE_GetRemoteFile(usTransType, pszRemote, pszUser, pszPassword, pszRemoteFile, pszUrl, nullptr);
    if (iRet != UPDATE_RET_OK) {
        UPDATE_LOG("Get remote bin file failed.");
        return iRet;
    }
    const char *pszFile = IsFetchType(usTransType) ? PACKET_TMP_PATH : OrEmpty(pszRemoteFile);
    return UPDATE_ReadPackageHead(pszFile, pszHead, pszCompatList);
}
