// The update record file and the result report.
#pragma once

#include "update_types.h"

struct FLASH_LAYOUT_S;

constexpr const char *UPDATE_RECORD_PATH = "/var/runtime/log/update_record.log";

// Rewrites the record of the last full update: previous and new inner version, the date.
void UPDATE_WriteRecord(const char *pszHead);

// Prints which components were installed; silent when the installation was handed to the
// package's own update program, which reports in its own run. A check run prints its verdict.
// Whether the update was full is judged against the board's layout pstLayout.
void UPDATE_ReportResult(const UPDATE_PARAM_S *pstParam, const FLASH_LAYOUT_S *pstLayout);

// Told by the worker whether this process installed the components itself.
void UPDATE_SetInstalledHere(bool bInstalledHere);
