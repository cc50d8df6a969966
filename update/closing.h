// The operator's closing line of a failed run: what failed, what was kept, what to do.
#pragma once

#include "update_fault.h"

#include <string>
#include <vector>

// The line for a run that ends with iResult (not 0), from its fault record and its writes.
[[nodiscard]] std::string UPDATE_ClosingLine(int iResult, const UPDATE_FAULT_S &stFault,
                                             const std::vector<UPDATE_PART_WRITE_S> &vecWrites);

// Logs the line of the run's own record on the console and in the update log (opened for it
// when bOpenLog and not open yet) when iResult is a failure.
void UPDATE_LogClosingLine(int iResult, bool bOpenLog = true);
