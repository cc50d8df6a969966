// Direct image loading: one bare component image fetched into /tmp and written to its partition.
#pragma once

#include "build_config.h"
#include "update_types.h"

#include <cstdint>

constexpr int FLASH_FETCH_ATTEMPTS = 3;

// 0 when the image is written; -1, or the partition writer's non-zero result. A fetch is
// stopped at the size of the component's partition (or what /tmp can hold), and what came of
// it removed.
int UPDATE_LoadImage(UPDATE_PARAM_S *pstParam);

// A recorder with trusted keys installs only signed packages: a bare image is refused. 0, or
// UPDATE_RET_UNTRUSTED (reported) with an entry in pszKeyDir or when it cannot be read.
int UPDATE_CheckDirectAllowed(const char *pszKeyDir = UPDATE_TRUSTED_KEY_DIR);

// Size of the file in bytes, or -1 when it cannot be examined.
std::int64_t FUNC_GetFileSize(const char *pszPath);
