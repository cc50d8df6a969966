// Self relocation and the delegation course.
#pragma once

#include "install/handover.h"
#include "update_types.h"

constexpr const char *UPDATE_MEM_COPY = "/tmp/memupdate";

// Re-executes the program from /tmp/memupdate with the same arguments. 0 when already
// running from /tmp/memupdate or /tmp/busybox; does not return on success; otherwise non-zero.
int RelocateUpdate(char *argv[]);

// The delegation course for command lines with unrecognized words.
int UPDATE_Delegate(UPDATE_PARAM_S *pstParam, const char *pszUnknown);
