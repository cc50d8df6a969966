/*
 * Works out how far a package file must reach and sets that against its real size. The extent is
 * filled from the open file in three steps: the size, the furthest end among the directory entries
 * that hold data, then a scan behind that point for a signature block. The block's end is derived
 * from its header, so a file cut inside the block still shows as short. Two formatters turn the
 * filled struct into a text line or a JSON object.
 */
#include "extent.h"

#include "json.h"
#include "fd_io.h"
#include "package/packet.h"
#include "package_file.h"
#include "packet_types.h"
#include "unique_fd.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr char SIG_MAGIC[8] = {'F', 'W', 'P', 'K', 'G', 'S', 'I', 'G'};
constexpr std::size_t SIG_SIZE_AT = 12;
constexpr std::size_t SIG_LENGTH_AT = 16;
// Where a signature block is looked for after the entries: sign appends it at the end of the
// file, which is the end of the entries unless something was added after them.
constexpr std::size_t SIG_SEARCH = 64 * 1024;

// Builds the value from the last byte down, so the host's byte order plays no part: 00 50 followed
// by six zero bytes gives 0x5000.
std::uint64_t Le64(const unsigned char *puc)
{
    std::uint64_t ull = 0;
    for (int i = 7; i >= 0; --i) {
        ull = (ull << 8) | puc[i];
    }
    return ull;
}

} // namespace

bool FWPKG_ReadExtent(const char *pszFile, FWPKG_EXTENT_S *pst)
{
    UniqueFd fd(::open(pszFile, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        return false;
    }
    *pst = FWPKG_EXTENT_S{};
    pst->ullSize = static_cast<std::uint64_t>(st.st_size);
    PACKET_HEAD_AREA_S stHead;
    if (!UPDATE_ReadHeadArea(fd.get(), &stHead)) {
        return false;
    }
    pst->ullEntriesEnd = PACKET_PAYLOAD_OFFSET;
    // The count word comes from the file, so it is capped before it selects directory slots.
    std::uint32_t ulCount = std::min<std::uint32_t>(stHead.CountWord(), PACKET_MAX_ENTRIES);
    for (std::uint32_t i = 0; i < ulCount; ++i) {
        SUB_IMAGE_S stEntry;
        PACKET_DecodeEntry(stHead.EntryBytes(i), &stEntry);
        if (stEntry.FileLength > 0) {
            // The sum is made in 64 bits: offset 0xFFFFFFF0 with length 0x20 ends at 0x100000010
            // instead of wrapping to 0x10.
            pst->ullEntriesEnd = std::max<std::uint64_t>(
                pst->ullEntriesEnd, static_cast<std::uint64_t>(stEntry.FileOffset) + stEntry.FileLength);
        }
    }
    // Nothing lies behind the entries, so sigEnd stays empty; a size below ullEntriesEnd already
    // makes Truncated() true.
    if (pst->ullSize <= pst->ullEntriesEnd) {
        return true;
    }
    // A block that starts after the entries and says so itself (its signed length is its offset).
    std::vector<unsigned char> vecTail(
        static_cast<std::size_t>(std::min<std::uint64_t>(pst->ullSize - pst->ullEntriesEnd, SIG_SEARCH)));
    if (::lseek(fd.get(), static_cast<off_t>(pst->ullEntriesEnd), SEEK_SET) < 0) {
        return false;
    }
    ssize_t n = UPDATE_ReadFull(fd.get(), vecTail.data(), vecTail.size());
    if (n < 0) {
        return false;
    }
    // Needs 24 bytes from i on, enough for the magic, size and length fields. If several places
    // match, the last one sets sigEnd.
    for (std::size_t i = 0; i + SIG_LENGTH_AT + 8 <= static_cast<std::size_t>(n); ++i) {
        const unsigned char *p = vecTail.data() + i;
        if (std::memcmp(p, SIG_MAGIC, sizeof(SIG_MAGIC)) == 0 &&
            PACKET_GetLe32(p + SIG_SIZE_AT) == PACKET_SIG_BLOCK_SIZE &&
            Le64(p + SIG_LENGTH_AT) == pst->ullEntriesEnd + i) {
            pst->sigEnd = pst->ullEntriesEnd + i + PACKET_SIG_BLOCK_SIZE;
        }
    }
    return true;
}

std::string FWPKG_TruncationText(const FWPKG_EXTENT_S &st)
{
    std::string str = "truncated: " + std::to_string(st.ullSize) + " of " + std::to_string(st.Needed()) +
                      " bytes (the entries end at " + std::to_string(st.ullEntriesEnd);
    if (st.sigEnd) {
        str += ", the signature block at " + std::to_string(*st.sigEnd);
    }
    return str + ")";
}

FwJson FWPKG_TruncationJson(const FWPKG_EXTENT_S &st)
{
    if (!st.Truncated()) {
        return FwJson::Null();
    }
    return FwJson::Object()
        .Add("size", FwJson::Int(static_cast<std::int64_t>(st.ullSize)))
        .Add("needed", FwJson::Int(static_cast<std::int64_t>(st.Needed())))
        .Add("entries_end", FwJson::Int(static_cast<std::int64_t>(st.ullEntriesEnd)))
        .Add("signature_end", st.sigEnd ? FwJson::Int(static_cast<std::int64_t>(*st.sigEnd)) : FwJson::Null());
}
