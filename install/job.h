// The installation job handed from the worker to the installation.
#pragma once

#include <cstdint>

#include "packet_types.h"
#include "update_types.h"

struct UPDATE_JOB_S {
    UPDATE_PARAM_S *pstParam;
    std::uint32_t ulUpdateType;
    const char *pszCompName;
    char *pszBinFile;
    SUB_IMAGE_S *pstFileStruct;
    std::uint32_t ulHeadCrc;
    // Entries in pstFileStruct; an index at or beyond it is an absent entry.
    std::uint32_t ulSubImageCount;
};
