// The update run: relocation, instance check, log, worker and watch, end of run.
#pragma once

#include "update_types.h"

// Releases pstParam before it returns.
int UPDATE_Run(int argc, char *argv[], UPDATE_PARAM_S *pstParam);

// The normal update course once the log is open: status lock, worker, watch, end of run.
// Releases pstParam (or leaves that to a worker still running) and closes the log.
int UPDATE_RunNormal(UPDATE_PARAM_S *pstParam);

// The fixed reboot command after a failed direct image loading.
constexpr const char *UPDATE_DEBUG_REBOOT_CMD = "sleep 3;/tmp/reboot;sleep 1;reboot;sleep 2;echo r > /proc/rmc/test";
