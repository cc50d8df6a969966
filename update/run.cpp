#include "run.h"

#include "install/cmdline.h"
#include "closing.h"
#include "confirm.h"
#include "entry.h"
#include "install/direct.h"
#include "load_image.h"
#include "flash/prepare.h"
#include "record.h"
#include "relaunch.h"
#include "update_fault.h"
#include "cmd.h"
#include "update_log.h"
#include "update_result.h"
#include "update_status.h"
#include "update_status_file.h"
#include "worker.h"
#include "workdir.h"

#include <csignal>
#include <unistd.h>

#include <string>

namespace {

pid_t g_pidRun = 0;

// A run ended by a signal takes its private directory (a package-sized copy in the recorder's
// memory) with it; a child between vfork and exec leaves it to the run.
extern "C" void EndBySignal(int iSignal)
{
    if (getpid() == g_pidRun) {
        UPDATE_DropWorkDirNow();
    }
    // The handler was reset on entry: the signal, raised again, ends the process as it would have.
    raise(iSignal);
}

void HandleEndSignals()
{
    g_pidRun = getpid();
    struct sigaction stAct {};
    stAct.sa_handler = EndBySignal;
    stAct.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&stAct.sa_mask);
    for (int iSignal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
        (void)sigaction(iSignal, &stAct, nullptr);
    }
}

// Unlock, report, reboot or not. The result is 0 or the failure already decided.
void EndOfRun(UPDATE_PARAM_S *pstParam, const FLASH_LAYOUT_S *pstLayout, int iResult, bool bRebootOnFailure)
{
    FLASH_UnlockChip(pstLayout);
    if (iResult == 0) {
        UPDATE_ReportResult(pstParam, pstLayout);
        const bool bReboot = pstParam->usRebootFlag == 1 && pstParam->usCheckFlag == 0;
        if (bReboot) {
            UPDATE_StatusClosing("Update success. System reboot now...");
        } else {
            UPDATE_StatusClosing(pstParam->usCheckFlag == 1 ? "check passed: nothing was written." : "Update success.");
        }
        // Published before the reboot, which may end this process.
        UPDATE_StatusFinish(iResult);
        if (bReboot) {
            UPDATE_LOG_NONL("Update success. System reboot now...");
        }
        // The log of the run stays on flash through the reboot that follows.
        static_cast<void>(UPDATE_SyncLog());
        if (bReboot) {
            UPDATE_Reboot();
        }
        return;
    }
    UPDATE_StatusFinish(iResult);
    if (bRebootOnFailure) {
        static_cast<void>(UPDATE_SyncLog());
        UPDATE_Reboot();
    }
}

// The end of a run that stops before its end of run.
int Finished(int iResult)
{
    UPDATE_StatusFinish(iResult);
    return iResult;
}

} // namespace

int UPDATE_RunNormal(UPDATE_PARAM_PTR param, const FLASH_LAYOUT_S *pstLayout, const UPDATE_WORKER_OPS_S &stOps)
{
    UPDATE_PARAM_S *pstParam = param.get();
    if (UPDATE_InitStatusLock() != 0) {
        UPDATE_LOG("Init mutex failed!");
        UPDATE_LogClosingLine(UPDATE_RET_FAILED);
        Finished(UPDATE_RET_FAILED);
        UPDATE_ReleaseRun(std::move(param));
        UPDATE_Reboot();
        return UPDATE_RET_FAILED;
    }
    if (UPDATE_StartWorker(UPDATE_LoadUpdate, pstParam, pstLayout, stOps) != 0) {
        UPDATE_LOG("load or update failed!");
        UPDATE_LogClosingLine(UPDATE_RET_FAILED);
        Finished(UPDATE_RET_FAILED);
        UPDATE_ReleaseRun(std::move(param));
        UPDATE_Reboot();
        return UPDATE_RET_FAILED;
    }
    int iResult = UPDATE_Watch();
    if (iResult == UPDATE_RET_STALLED) {
        // The stalled worker reports nothing more: the progress file must still show the failure.
        UPDATE_SetRate(UPDATE_RATE_FAILED);
    } else {
        // The worker has reported its outcome and is finishing its last steps (record,
        // last log lines): the run ends, and reboots, only after it has returned.
        UPDATE_WaitWorker();
    }
    // A stalled confirmation may still hold the terminal.
    UPDATE_RestoreConsole();

    bool bRebootOnFailure = false;
    UPDATE_LogClosingLine(iResult);
    if (iResult != 0) {
        if (pstParam->usCheckFlag == 1) {
            // Check mode never reboots. The request is not written: a stalled worker may
            // still read it.
            UPDATE_LOG("load or update failed!err:%d\n", iResult);
            UPDATE_CleanTmp();
        } else {
            UPDATE_LOG("Update failed. System reboot soon...");
            bRebootOnFailure = true;
        }
    }
    EndOfRun(pstParam, pstLayout, iResult, bRebootOnFailure);
    UPDATE_ReleaseWithWorker(std::move(param));
    return iResult;
}

int UPDATE_Run(int argc, char *argv[], UPDATE_PARAM_PTR param, const FLASH_LAYOUT_S *pstLayout)
{
    UPDATE_PARAM_S *pstParam = param.get();
    // Counted before the relocation: a second instance must not replace the running one's copy.
    if (FUNC_CountPid(argv[0], UPDATE_MEM_COPY) > 1) {
        UPDATE_PRINT("Update is running, please wait.\n");
        return UPDATE_RET_FAILED;
    }
    const char *pszUrl = pstParam->usTransType == TRANS_TYPE_CLOUD ? pstParam->szUrl : nullptr;
    if (RelocateUpdate(argv, pstParam->szPassword, pszUrl) != 0) {
        UPDATE_NoteFault(
            UPDATE_Fault(UPDATE_RET_FAILED, "the program cannot start its copy " + std::string(UPDATE_MEM_COPY)));
        // Before the log is opened: the console alone.
        UPDATE_LogClosingLine(UPDATE_RET_FAILED, false);
        param.reset();
        UPDATE_Reboot();
        return UPDATE_RET_FAILED;
    }
    HandleEndSignals();
    if (UPDATE_OpenLog(UPDATE_LOG_PATH) != 0) {
        UPDATE_PRINT("Open log file %s failed\n", UPDATE_LOG_PATH);
    }
    // The relocated process (or the package's program, which goes on with its record).
    UPDATE_StatusBegin(true);
    UPDATE_LogStart(argc, argv, pstParam);
    int iRet = UPDATE_CheckRemote(pstParam);
    if (iRet != 0) {
        UPDATE_NoteFault(UPDATE_Fault(iRet, "the server address is missing or not valid"));
        UPDATE_LogClosingLine(iRet);
        UPDATE_ReleaseRun(std::move(param));
        return Finished(iRet);
    }
    if (pstParam->usDebugFlag == 1) {
        // Refused before anything is stopped or fetched: nothing to reboot from.
        iRet = UPDATE_CheckDirectAllowed();
        if (iRet != 0) {
            UPDATE_NoteFault(UPDATE_Fault(
                iRet,
                "-debug loads a bare image, which carries no signature, and this recorder takes only signed packages"));
            UPDATE_LogClosingLine(iRet);
            UPDATE_ReleaseRun(std::move(param));
            return Finished(iRet);
        }
        iRet = UPDATE_LoadImage(pstParam, pstLayout);
        if (iRet != 0) {
            UPDATE_LogClosingLine(iRet);
            UPDATE_LOG("load or update failed!");
            Finished(iRet);
            UPDATE_CleanTmp();
            // Still logged: whether /tmp/reboot was run.
            UPDATE_DebugReboot();
            UPDATE_ReleaseRun(std::move(param));
            return iRet;
        }
        UPDATE_SetInstalledHere(true);
        EndOfRun(pstParam, pstLayout, 0, false);
        UPDATE_ReleaseRun(std::move(param));
        return 0;
    }
    return UPDATE_RunNormal(std::move(param), pstLayout);
}
