// The update worker thread and the progress watch of the main thread.
#pragma once

#include "acquire/http.h"
#include "build_config.h"
#include "install/job.h"
#include "install/check.h"
#include "install/package_bytes.h"
#include "install/plan.h"
#include "packet_types.h"
#include "unique_fd.h"
#include "request.h"
#include "update_types.h"

#include <cstdint>

// The operations of other modules the worker calls; in-process tests give their own.
struct UPDATE_WORKER_OPS_S {
    // Obtains the package (a fetch to /tmp, or a local file that is already there); what a
    // download learned goes to *pstInfo.
    int (*pfnGetPackage)(const UPDATE_PARAM_S *pstParam, const char *pszRemoteFile, UPDATE_DOWNLOAD_INFO_S *pstInfo);
    int (*pfnConfirm)();
    int (*pfnCheckUpdateValid)(std::uint16_t usForceFlag, char *pszHead, char *pszCompatList, std::uint32_t *puCrcNum,
                               UPDATE_DECISION_S *pstVersions);
    // The checksum of the open package's bytes against the head's.
    int (*pfnCheckCrc)(std::uint32_t ulHeadCrc, int iPkgFd);
    // Builds and checks the install plan of the job: 0, or -1 when the run cannot finish.
    int (*pfnPlanInstall)(const UPDATE_JOB_S *pstJob, INSTALL_PLAN_S *pstPlan);
    int (*pfnUpdateComponents)(UPDATE_JOB_S *pstJob);
};

// The real operations.
const UPDATE_WORKER_OPS_S &UPDATE_RealWorkerOps();

using UPDATE_WORKER_FN = int (*)(UPDATE_PARAM_S *pstParam, const FLASH_LAYOUT_S *pstLayout,
                                 const UPDATE_WORKER_OPS_S &stOps);

// Starts pfnRoutine(pstParam, pstLayout, stOps) in a new detached thread; 0 or -1. stOps must
// outlive the worker.
[[nodiscard]] int UPDATE_StartWorker(UPDATE_WORKER_FN pfnRoutine, UPDATE_PARAM_S *pstParam,
                                     const FLASH_LAYOUT_S *pstLayout, const UPDATE_WORKER_OPS_S &stOps);

// The update itself on the board's layout pstLayout with the operations stOps, run by the
// worker; its outcome goes only to the shared status.
[[nodiscard]] int UPDATE_LoadUpdate(UPDATE_PARAM_S *pstParam, const FLASH_LAYOUT_S *pstLayout,
                                    const UPDATE_WORKER_OPS_S &stOps);

// Polls the shared status once a second: 0 finished, the worker's failure code (the last it
// reported, once it has returned), UPDATE_RET_STALLED when stalled.
[[nodiscard]] int UPDATE_Watch();

// Stalled polls after which the watch gives up.
constexpr int UPDATE_WATCH_MAX_STALL = 600;

// Blocks until the worker started last has returned from its routine.
void UPDATE_WaitWorker();

// End of run: frees the request and closes the update log, at once when the worker has
// returned, otherwise by the worker itself when it returns (it may still use both).
void UPDATE_ReleaseWithWorker(UPDATE_PARAM_PTR param);

// Frees the request and closes the update log (no worker holds them).
void UPDATE_ReleaseRun(UPDATE_PARAM_PTR param);

// Whether a worker started by UPDATE_StartWorker is still inside its routine.
bool UPDATE_WorkerRunning();

// The end of the process with iStatus. While a stalled worker still runs, the process ends here
// (output flushed) without destroying the objects the worker uses; otherwise iStatus is returned
// for an ordinary exit.
[[nodiscard]] int UPDATE_EndProcess(int iStatus);
