// The update run: relocation, instance check, log, worker and watch, end of run.
#pragma once

#include "update_types.h"

// Releases pstParam before it returns.
int UPDATE_Run(int argc, char *argv[], UPDATE_PARAM_S *pstParam);
