// Direct image loading, the installation's side: which bare component image a request names,
// and its write to the component's partition.
#pragma once

#include "build_config.h"
#include "update_types.h"

#include <cstdint>

struct FLASH_LAYOUT_S;

// A component that can be loaded as a bare image: its type bit, the image's name on the server,
// where it is kept on the recorder, and its layout slot.
struct INSTALL_IMAGE_S {
    std::uint32_t ulType;
    const char *pszImage;
    const char *pszLocal;
    int iSlot;
};

// The component a request loads: the first selected in the order of the image table, or none.
const INSTALL_IMAGE_S *INSTALL_FindImage(std::uint16_t usUpdateType);

// Writes the image file pszLocal to pszDevice, the component's partition in pstLayout, after checking that
// the file is a usable image and that the whole write can finish: 0 when it is written; -1, or
// the partition writer's non-zero result.
[[nodiscard]] int INSTALL_WriteImage(const FLASH_LAYOUT_S *pstLayout, const INSTALL_IMAGE_S &stImage,
                                     const char *pszDevice, const char *pszLocal);

// A recorder with trusted keys installs only signed packages: a bare image is refused. 0, or
// UPDATE_RET_UNTRUSTED (reported) with an entry in pszKeyDir or when it cannot be read.
[[nodiscard]] int UPDATE_CheckDirectAllowed(const char *pszKeyDir = UPDATE_TRUSTED_KEY_DIR);

// Size of the file in bytes, or -1 when it cannot be examined.
std::int64_t FUNC_GetFileSize(const char *pszPath);
