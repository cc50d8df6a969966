#include "worker.h"

#include "confirm.h"
#include "flash/layout.h"
#include "package/binpath.h"
#include "install/install.h"
#include "install/check.h"
#include "install/plan.h"
#include "acquire/fetch.h"
#include "acquire/http.h"
#include "record.h"
#include "unique_fd.h"
#include "update_clock.h"
#include "cmd.h"
#include "update_log.h"
#include "update_result.h"
#include "update_status.h"
#include "update_status_file.h"
#include "workdir.h"

#include <condition_variable>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>

namespace {

// What the progress file says, when it is a file of this user's; empty otherwise.
std::string ReadRateFile()
{
    UniqueFd fd(open(UPDATE_RATE_FILE, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        return {};
    }
    char szBuf[16];
    ssize_t n = read(fd.get(), szBuf, sizeof(szBuf));
    return n > 0 ? std::string(szBuf, static_cast<std::size_t>(n)) : std::string();
}

int RealGetPackage(const UPDATE_PARAM_S *pstParam, const char *pszRemoteFile, UPDATE_DOWNLOAD_INFO_S *pstInfo)
{
    int iRet = UPDATE_GetRemoteFile(pstParam->usTransType, pstParam->szRemote, pstParam->szUser, pstParam->szPassword,
                                    pszRemoteFile, pstParam->szUrl, pstInfo);
    if (iRet != 0) {
        UPDATE_LOG("Get remote bin file failed.");
    }
    return iRet;
}

const UPDATE_WORKER_OPS_S g_stRealOps = {
    RealGetPackage,
    UPDATE_ConfirmConsole,
    INSTALL_RealCheckOps().pfnCheckUpdateValid,
    INSTALL_RealCheckOps().pfnCheckCrc,
    INSTALL_RealCheckOps().pfnPlanInstall,
    UPDATE_UpdateComponents,
};

// What the end of run and the worker thread share about the worker's lifetime. Never
// destroyed: after a stall the process may end while the worker still runs.
std::mutex g_workerMutex;
std::condition_variable &WorkerDone()
{
    static auto *pcv = new std::condition_variable;
    return *pcv;
}
bool g_bWorkerRunning = false;
// The request the worker releases when it returns after the end of run.
UPDATE_PARAM_PTR &ReleaseOnReturn()
{
    static auto *pParam = new UPDATE_PARAM_PTR;
    return *pParam;
}

struct WORKER_START_S {
    UPDATE_WORKER_FN pfnRoutine;
    UPDATE_PARAM_S *pstParam;
    const FLASH_LAYOUT_S *pstLayout;
    const UPDATE_WORKER_OPS_S *pstOps;
};
WORKER_START_S g_stStart;

void *WorkerMain(void *pvArg)
{
    auto *pstStart = static_cast<WORKER_START_S *>(pvArg);
    pstStart->pfnRoutine(pstStart->pstParam, pstStart->pstLayout, *pstStart->pstOps);
    UPDATE_RemoveWorkDir();

    UPDATE_PARAM_PTR release;
    {
        std::lock_guard<std::mutex> guard(g_workerMutex);
        g_bWorkerRunning = false;
        release = std::move(ReleaseOnReturn());
        WorkerDone().notify_all();
    }
    if (release) {
        UPDATE_ReleaseRun(std::move(release));
    }
    return nullptr;
}

// Failing the update: the reason is logged by the caller, then reported to the watch.
int Fail(int iCode)
{
    UPDATE_ReportFail(iCode);
    return iCode;
}

} // namespace

const UPDATE_WORKER_OPS_S &UPDATE_RealWorkerOps()
{
    return g_stRealOps;
}


int UPDATE_StartWorker(UPDATE_WORKER_FN pfnRoutine, UPDATE_PARAM_S *pstParam, const FLASH_LAYOUT_S *pstLayout,
                       const UPDATE_WORKER_OPS_S &stOps)
{
    pthread_attr_t stAttr;
    if (pthread_attr_init(&stAttr) != 0) {
        return UPDATE_RET_FAILED;
    }
    if (pthread_attr_setdetachstate(&stAttr, PTHREAD_CREATE_DETACHED) != 0) {
        pthread_attr_destroy(&stAttr);
        return UPDATE_RET_FAILED;
    }
    std::unique_lock<std::mutex> lock(g_workerMutex);
    if (g_bWorkerRunning) {
        // One worker per run: the status record and the request are shared with it.
        pthread_attr_destroy(&stAttr);
        return UPDATE_RET_FAILED;
    }
    g_stStart = WORKER_START_S{pfnRoutine, pstParam, pstLayout, &stOps};
    ReleaseOnReturn().reset();
    pthread_t thread;
    int iRet = pthread_create(&thread, &stAttr, WorkerMain, &g_stStart);
    pthread_attr_destroy(&stAttr);
    if (iRet != 0) {
        return UPDATE_RET_FAILED;
    }
    g_bWorkerRunning = true;
    return 0;
}

bool UPDATE_WorkerRunning()
{
    std::lock_guard<std::mutex> guard(g_workerMutex);
    return g_bWorkerRunning;
}

int UPDATE_EndProcess(int iStatus)
{
    if (UPDATE_WorkerRunning()) {
        // The stalled worker may hold the directory's lock: removed without it.
        UPDATE_DropWorkDirNow();
        std::fflush(nullptr);
        _exit(iStatus);
    }
    UPDATE_RemoveWorkDir();
    return iStatus;
}

void UPDATE_WaitWorker()
{
    std::unique_lock<std::mutex> lock(g_workerMutex);
    WorkerDone().wait(lock, [] { return !g_bWorkerRunning; });
}

void UPDATE_ReleaseWithWorker(UPDATE_PARAM_PTR param)
{
    {
        std::lock_guard<std::mutex> guard(g_workerMutex);
        if (g_bWorkerRunning) {
            ReleaseOnReturn() = std::move(param);
            return;
        }
    }
    UPDATE_ReleaseRun(std::move(param));
}

void UPDATE_ReleaseRun(UPDATE_PARAM_PTR param)
{
    param.reset();
    UPDATE_CloseLog();
}

int UPDATE_LoadUpdate(UPDATE_PARAM_S *pstParam, const FLASH_LAYOUT_S *pstLayout, const UPDATE_WORKER_OPS_S &stOps)
{
    const std::uint16_t usUpdateType = pstParam->usUpdateType;
    const std::uint16_t usCheckFlag = pstParam->usCheckFlag;

    UPDATE_LOGF("UPDATE_LoadUpdate\n");
    UPDATE_SetInstalledHere(false);
    UniqueMalloc<char> compatList(static_cast<char *>(std::calloc(1, PACKET_COMPAT_LIST_SIZE)));
    if (!compatList) {
        UPDATE_LOG("compare version failed.");
        return Fail(UPDATE_RET_FAILED);
    }

    char szRemoteFile[512] = "";
    char szBinFile[512] = "";
    UPDATE_GetBinPath(pstParam, szRemoteFile, szBinFile);

    char szHead[PACKET_HEAD_TEXT_SIZE] = {};
    UPDATE_DOWNLOAD_INFO_S stDownload;
    int iRet = stOps.pfnGetPackage(pstParam, szRemoteFile, &stDownload);
    if (iRet != 0) {
        UPDATE_LOG("compare version failed.");
        return Fail(iRet);
    }
    INSTALL_PACKAGE_CHECK_S stCheck{};
    stCheck.pszBinFile = szBinFile;
    stCheck.pstLayout = pstLayout;
    stCheck.pszHead = szHead;
    stCheck.pszCompatList = compatList.get();
    stCheck.pfnWorkDir = UPDATE_WorkDir;
    stCheck.bJoinedUnchecked = stDownload.bJoinedUnchecked;
    const INSTALL_CHECK_OPS_S stCheckOps{stOps.pfnCheckUpdateValid, stOps.pfnCheckCrc, stOps.pfnPlanInstall};
    iRet = INSTALL_CheckPackage(stCheckOps, pstParam, &stCheck);
    compatList.reset();
    if (iRet == UPDATE_RET_BAD_CRC) {
        UPDATE_CleanTmp();
    } else if (iRet == UPDATE_RET_UNTRUSTED) {
        // Refused for good: not left where the next run would take it again without a download.
        UPDATE_CleanPkgTmp();
    }
    if (iRet != 0) {
        return Fail(iRet);
    }
    UniqueMalloc<SUB_IMAGE_S> dir = std::move(stCheck.dir);
    UPDATE_JOB_S &stJob = stCheck.stJob;
    INSTALL_PLAN_S &stPlan = stCheck.stPlan;
    stJob.pstPlan = &stPlan;

    if (usCheckFlag == 1) {
        dir.reset();
        UPDATE_SetStatus(0, 0, 1);
        return 0;
    }

    // Asked whenever this process is about to write u-boot itself.
    if (INSTALL_WritesUboot(stPlan)) {
        UPDATE_LOG_NONL("warning: it will be a risk to update u-boot!");
        if (stOps.pfnConfirm() != 0) {
            UPDATE_LOG("\r\nuser quit updating u-boot.bin!\n");
            return Fail(UPDATE_RET_FAILED);
        }
    }

    if (!UPDATE_DaemonsStopped()) {
        UPDATE_StopDaemons();
    }

    iRet = stOps.pfnUpdateComponents(&stJob);
    if (iRet != 0) {
        UPDATE_LOG("update failed! please try again!, ulRet=%d\n", iRet);
        return Fail(iRet);
    }

    UPDATE_SetInstalledHere(!stPlan.bHandOver);
    UPDATE_SetRate(99);
    UPDATE_SetRate(100);
    if (UPDATE_IsFullUpdate(stJob.pstLayout->ulUpdateMask, usUpdateType)) {
        UPDATE_WriteRecord(szHead);
    }
    UPDATE_LOG("done!");
    dir.reset();
    UPDATE_CleanPkgTmp();
    return 0;
}

int UPDATE_Watch()
{
    UPDATE_LOG("Begin to start watch!");
    std::uint32_t uiHighest = 0;
    long long llFetched = -1;
    // What was there before the first poll is no progress.
    unsigned long long ullActivity = UPDATE_CommandActivity();
    std::string strRateFile = ReadRateFile();
    int iStall = 0;
    do {
        // Outside the lock: a stat of the file a fetch fills, what the program the worker waits
        // for (the package's own in a hand-over, a flash tool) is doing, and the progress file,
        // which the package's program writes too.
        const long long llNow = UPDATE_FetchFileSize();
        const unsigned long long ullNowActivity = UPDATE_CommandActivity();
        std::string strNowRate = ReadRateFile();
        if (llNow > 0) {
            // A fetch tool that tells nothing: the file it fills shows how far it got.
            UPDATE_StatusBytes(static_cast<std::uint64_t>(llNow));
        }
        UPDATE_LockStatus();
        if (g_stUpdateStatus.iErrCode != 0) {
            UPDATE_UnlockStatus();
            // A failure may arrive in two reports: the -1 of a progress value gone bad (a failed
            // download), then the worker's own code. The result is the worker's last word, so it
            // does not depend on which of the two a poll happened to see.
            UPDATE_WaitWorker();
            UPDATE_LockStatus();
            int iErr = g_stUpdateStatus.iErrCode;
            UPDATE_UnlockStatus();
            UPDATE_LOG("err:%d!\n", iErr);
            return iErr;
        }
        if (g_stUpdateStatus.iFinish == 1 || g_stUpdateStatus.uiRate > 99) {
            UPDATE_UnlockStatus();
            return 0;
        }
        if (g_stUpdateStatus.uiRate > uiHighest) {
            uiHighest = g_stUpdateStatus.uiRate;
            iStall = 0;
        } else if (llNow > 0 && llNow > llFetched) {
            iStall = 0; // the fetch is still receiving bytes
        } else if (ullNowActivity != 0 && ullNowActivity != ullActivity) {
            iStall = 0; // the program it waits for is working
        } else if (!strNowRate.empty() && strNowRate != strRateFile &&
                   strNowRate != std::to_string(g_stUpdateStatus.uiRate)) {
            iStall = 0; // another writer of the progress file, the package's own program, moved on
        } else {
            ++iStall;
        }
        UPDATE_UnlockStatus();
        llFetched = llNow;
        ullActivity = ullNowActivity;
        strRateFile = std::move(strNowRate);
        UPDATE_Sleep(1);
    } while (iStall <= UPDATE_WATCH_MAX_STALL);
    return UPDATE_RET_STALLED;
}
