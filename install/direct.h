// Direct image loading: one bare component image fetched into /tmp and written to its partition.
#pragma once

#include "update_types.h"

#include <cstdint>

constexpr int FLASH_FETCH_ATTEMPTS = 3;

// 0 when the image is written; -1, or the partition writer's non-zero result.
int UPDATE_LoadImage(UPDATE_PARAM_S *pstParam);

// Size of the file in bytes, or -1 when it cannot be examined.
std::int64_t FUNC_GetFileSize(const char *pszPath);
