// Self relocation, the package's own update program, and the delegation course.
#pragma once

#include "update_types.h"

// The delegation course for command lines with unrecognized words.
int UPDATE_Delegate(UPDATE_PARAM_S *pstParam, const char *pszUnknown);
