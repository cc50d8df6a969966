// Direct image loading: one bare component image fetched into /tmp and written to its partition.
#pragma once

#include "update_types.h"

struct FLASH_LAYOUT_S;

// 0 when the image is written; -1, or the partition writer's non-zero result. A fetch is
// stopped at the size of the component's partition (or what /tmp can hold), and what came of
// it removed. The partition is the board's in pstLayout.
[[nodiscard]] int UPDATE_LoadImage(UPDATE_PARAM_S *pstParam, const FLASH_LAYOUT_S *pstLayout);
