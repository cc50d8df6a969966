// The update run: relocation, instance check, log, worker and watch, end of run.
#pragma once

#include "request.h"
#include "update/worker.h"

struct FLASH_LAYOUT_S;

// The update run of a parsed request on the board's layout pstLayout; the request ends with it.
[[nodiscard]] int UPDATE_Run(int argc, char *argv[], UPDATE_PARAM_PTR param, const FLASH_LAYOUT_S *pstLayout);

// The normal update course once the log is open: status lock, worker, watch, end of run.
// Releases the request and closes the log (or leaves both to a worker still running). The
// worker calls stOps, which must outlive it, and is given pstLayout.
[[nodiscard]] int UPDATE_RunNormal(UPDATE_PARAM_PTR param, const FLASH_LAYOUT_S *pstLayout,
                                   const UPDATE_WORKER_OPS_S &stOps = UPDATE_RealWorkerOps());
