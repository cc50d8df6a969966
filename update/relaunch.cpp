#include "relaunch.h"

#include "update_log.h"

// Not built yet: the delegation course refuses instead of pretending to succeed.
int UPDATE_Delegate(UPDATE_PARAM_S *pstParam, const char *pszUnknown)
{
    (void)pstParam;
    UPDATE_PRINT("unrecognized words: %s(delegation is not available in this build)\n", pszUnknown);
    return -1;
}
