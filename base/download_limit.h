// How large a downloaded package may grow before the download is refused.
#pragma once

#include <cstdint>

struct UPDATE_DL_LIMIT_S {
    std::uint64_t ullBytes = 0; // the largest package accepted
    const char *pszWhy = ""; // what sets it, for the refusal message
    bool bTmp = false; // the free space of /tmp sets it
    std::uint64_t ullTmpFree = 0; // the free space of /tmp counted (0 unknown)
    std::uint64_t ullReserve = 0; // the part of it the installation keeps
};

// The largest package the device can hold: its partitions (every row of the active layout but
// the whole chip), the head area and a signature block, since a package holds nothing else.
// Set once at start; 0, the start value, applies no such bound.
void UPDATE_SetPackageBound(std::uint64_t ullBytes);

// The smaller of two bounds: the package bound; and the free space of /tmp (counting a
// /tmp/Program.bin the fetch replaces) less UPDATE_TMP_RESERVE_KIB, which the installation
// still needs there. A bound that cannot be known is not applied.
UPDATE_DL_LIMIT_S UPDATE_DownloadLimit();

// Reports the refusal of a package that reached the limit; ullSize its size where known (else 0).
void UPDATE_ReportTooLarge(const UPDATE_DL_LIMIT_S &stLimit, std::uint64_t ullSize = 0);
