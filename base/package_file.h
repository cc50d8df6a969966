// The package file as a local path names it: whether it is taken, and its head areas.
#pragma once

#include "packet_types.h"

#include <array>
#include <cstddef>
#include <cstdint>

// The bytes of a package before its payload: the head text, the compatibility list, the count
// and the directory, zero where the file ends earlier. Every reader of the head takes them here.
struct PACKET_HEAD_AREA_S {
    std::array<unsigned char, PACKET_PAYLOAD_OFFSET> aucBytes{};
    std::size_t ulRead = 0; // bytes of it the file holds

    // The head text area (PACKET_HEAD_TEXT_SIZE bytes, not necessarily NUL-terminated).
    const char *HeadText() const
    {
        return reinterpret_cast<const char *>(aucBytes.data());
    }
    // The compatibility list area (PACKET_COMPAT_LIST_SIZE bytes, not necessarily NUL-terminated).
    const char *CompatList() const
    {
        return HeadText() + PACKET_HEAD_TEXT_SIZE;
    }
    // Whether the file holds the whole count word.
    bool HasCount() const
    {
        return ulRead >= PACKET_DIR_OFFSET;
    }
    // The count word, little-endian, with zero bytes where the file ends inside it.
    std::uint32_t CountWord() const
    {
        const unsigned char *puc = aucBytes.data() + PACKET_COUNT_OFFSET;
        return std::uint32_t{puc[0]} | std::uint32_t{puc[1]} << 8 | std::uint32_t{puc[2]} << 16 |
               std::uint32_t{puc[3]} << 24;
    }
    // The 144 bytes of directory entry ulIndex (below PACKET_MAX_ENTRIES).
    const unsigned char *EntryBytes(std::uint32_t ulIndex) const
    {
        return aucBytes.data() + PACKET_DIR_OFFSET + static_cast<std::size_t>(ulIndex) * PACKET_ENTRY_SIZE;
    }
    // Whether the file holds the whole of entry ulIndex.
    bool HasEntry(std::uint32_t ulIndex) const
    {
        return ulIndex < PACKET_MAX_ENTRIES &&
               ulRead >= PACKET_DIR_OFFSET + (static_cast<std::size_t>(ulIndex) + 1) * PACKET_ENTRY_SIZE;
    }
};

// Reads the first ulLen bytes of the head area (at most PACKET_PAYLOAD_OFFSET) of the open package
// from the start of the file, without moving its file position; stops early at the end of the
// file. False when a read failed (errno tells why); *pst then holds what was read before it.
[[nodiscard]] bool UPDATE_ReadHeadArea(int iFd, PACKET_HEAD_AREA_S *pst, std::size_t ulLen = PACKET_PAYLOAD_OFFSET);

// The package in /tmp is taken only when it is root's own file: another user may have put a file
// or a link of theirs under its name. True (reported) when pszFile is that package and is not.
[[nodiscard]] bool UPDATE_TmpPackageRefused(const char *pszFile);

// Opens the package file read-only, and only when its name leads to a regular file: what the
// name leads to is looked at first without opening it, so that a device node (which may act on
// an open), a FIFO or a socket is never opened; a name that is no link is opened without
// following one, and a FIFO put there meanwhile does not hold the open. The descriptor must then
// be the file that was looked at. The descriptor (close-on-exec), or UPDATE_NO_FD with errno set (EINVAL:
// the name leads to no regular file, or to another file than the one opened).
[[nodiscard]] int UPDATE_OpenPackageFile(const char *pszFile);

// Reports a failed UPDATE_OpenPackageFile from its errno.
void UPDATE_ReportPackageOpen(const char *pszFile);

// Whether the head area holds a package head's four '$'-separated fields, the last a decimal
// checksum: a package without them is refused whatever its text.
[[nodiscard]] bool UPDATE_HeadHasFields(const char *pszHead);
// Whether the head areas read from a package (zero-filled buffers of PACKET_HEAD_TEXT_SIZE and
// PACKET_COMPAT_LIST_SIZE bytes) parse as a package head of printable text: its fields, and only
// printable characters in the head text and the compatibility list. Nothing of a file that is no
// such head reaches the log.
[[nodiscard]] bool UPDATE_HeadParses(const char *pszHead, const char *pszCompatList);

// Logs the head areas (log file only) as "read head:..., compatlist: ...", every byte outside
// printable ASCII and the backslash escaped, so that no text of a package forms a line of its own.
void UPDATE_LogPackageHead(const char *pszHead, const char *pszCompatList);

// Reads the head (pszHead, PACKET_HEAD_TEXT_SIZE bytes) and the compatibility list
// (pszCompatList, PACKET_COMPAT_LIST_SIZE bytes) of the package file; both zero-filled by the
// caller and not necessarily NUL-terminated afterwards. The file is opened as
// UPDATE_OpenPackageFile opens it, and the areas are logged only when they parse as a head. 0,
// or UPDATE_RET_FAILED (reported).
[[nodiscard]] int UPDATE_ReadPackageHead(const char *pszFile, char *pszHead, char *pszCompatList);
