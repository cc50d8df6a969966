#include "run.h"

#include "update_log.h"

#include <cstdlib>

// Not built yet: the update run refuses instead of pretending to succeed.
int UPDATE_Run(int argc, char *argv[], UPDATE_PARAM_S *pstParam)
{
    (void)argc;
    (void)argv;
    std::free(pstParam);
    UPDATE_PRINT("the update run is not available in this build\n");
    return -1;
}
