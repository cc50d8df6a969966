// How far a package's file must reach: the end of its last entry's data and of a signature
// block that follows them, against the file's size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class FwJson;

struct FWPKG_EXTENT_S {
    std::uint64_t ullSize = 0; // the file's size
    std::uint64_t ullEntriesEnd = 0; // the end of the head area or of the last entry's data
    std::optional<std::uint64_t> sigEnd; // the end of the signature block after the entries

    std::uint64_t Needed() const
    {
        return sigEnd && *sigEnd > ullEntriesEnd ? *sigEnd : ullEntriesEnd;
    }
    bool Truncated() const
    {
        return ullSize < Needed();
    }
};

// The extent of the package in pszFile: false when it cannot be read.
bool FWPKG_ReadExtent(const char *pszFile, FWPKG_EXTENT_S *pst);
// "truncated: SIZE of NEEDED bytes (...)", the line that names a cut package.
std::string FWPKG_TruncationText(const FWPKG_EXTENT_S &st);
// Null for a package that is whole; else size, needed, entries_end and signature_end.
FwJson FWPKG_TruncationJson(const FWPKG_EXTENT_S &st);
