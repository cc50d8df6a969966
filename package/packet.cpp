/*
 * Decodes and encodes the package's directory entries, splits its head text and copies sub-images
 * out to files. PACKET_ReadDirectory opens the package and hands over to PACKET_ReadDirectoryFd,
 * which reads the count, bounds it, then reads and decodes that many entries into an array the
 * caller must free. Both unpack functions run through UnpackRegion and differ only in how the
 * target is opened. Integers are put together byte by byte, so the host's byte order has no effect
 * on the format.
 */
#include "packet.h"
#include "fd_io.h"
#include "package_file.h"

#include "tmp_file.h"
#include "unique_fd.h"
#include "update_log.h"
#include "update_types.h"
#include "update_result.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace {

// PACKET_GetEntry returns a reference to this, so it must outlive each call. Callers see a length
// of 0 instead of having to test for a null pointer.
constexpr SUB_IMAGE_S g_stAbsentEntry{};


// Next '$'-separated field of *ppszCursor, consumed in place; nullptr when none is left.
char *NextField(char **ppszCursor)
{
    // "a$b" gives a, then b, then nullptr. "a$" gives a, then an empty field, then nullptr, and an
    // empty text still counts as one empty field.
    char *pszField = *ppszCursor;
    if (pszField == nullptr) {
        return nullptr;
    }
    char *pszSep = std::strchr(pszField, '$');
    if (pszSep != nullptr) {
        *pszSep = '\0';
        *ppszCursor = pszSep + 1;
    } else {
        *ppszCursor = nullptr;
    }
    return pszField;
}

} // namespace

std::uint32_t PACKET_GetLe32(const unsigned char *pucBytes)
{
    // Each byte is widened before its shift, because a plain unsigned char becomes a signed int
    // and a top byte of 0x80 or more would reach the sign bit. The bytes 78 56 34 12 (hex) give
    // 0x12345678.
    return static_cast<std::uint32_t>(pucBytes[0]) | (static_cast<std::uint32_t>(pucBytes[1]) << 8) |
           (static_cast<std::uint32_t>(pucBytes[2]) << 16) | (static_cast<std::uint32_t>(pucBytes[3]) << 24);
}

void PACKET_PutLe32(unsigned char *pucBytes, std::uint32_t ulValue)
{
    pucBytes[0] = static_cast<unsigned char>(ulValue);
    pucBytes[1] = static_cast<unsigned char>(ulValue >> 8);
    pucBytes[2] = static_cast<unsigned char>(ulValue >> 16);
    pucBytes[3] = static_cast<unsigned char>(ulValue >> 24);
}

void PACKET_DecodeEntry(const unsigned char *pucBytes, SUB_IMAGE_S *pstEntry)
{
    // The name comes first and four 32-bit words follow at 128, 132, 136 and 140, which makes 144
    // bytes. Taking each field from its own offset keeps the format independent of the struct's
    // padding.
    std::memcpy(pstEntry->FileName, pucBytes, sizeof(pstEntry->FileName));
    // The name is only logged; a name without a NUL must not carry a log line past the entry.
    pstEntry->FileName[sizeof(pstEntry->FileName) - 1] = '\0';
    pstEntry->FileLength = PACKET_GetLe32(pucBytes + 128);
    pstEntry->FileOffset = PACKET_GetLe32(pucBytes + 132);
    pstEntry->FlashOffset = PACKET_GetLe32(pucBytes + 136);
    pstEntry->ulReserved = PACKET_GetLe32(pucBytes + 140);
}

void PACKET_EncodeEntry(const SUB_IMAGE_S &stEntry, unsigned char *pucBytes)
{
    // Clearing first pads a short name with NULs, so no old buffer contents get into the file.
    std::memset(pucBytes, 0, PACKET_ENTRY_SIZE);
    // strnlen stops at the array's end, so a name without a NUL is not read past its field.
    std::memcpy(pucBytes, stEntry.FileName, strnlen(stEntry.FileName, sizeof(stEntry.FileName)));
    PACKET_PutLe32(pucBytes + 128, stEntry.FileLength);
    PACKET_PutLe32(pucBytes + 132, stEntry.FileOffset);
    PACKET_PutLe32(pucBytes + 136, stEntry.FlashOffset);
    PACKET_PutLe32(pucBytes + 140, stEntry.ulReserved);
}

const SUB_IMAGE_S &PACKET_GetEntry(const SUB_IMAGE_S *pstFileStruct, std::uint32_t ulCount, std::uint32_t ulIndex)
{
    // The index is tested against the caller's count, so ulCount has to be the number returned
    // together with this array.
    if (pstFileStruct == nullptr || ulIndex >= ulCount) {
        return g_stAbsentEntry;
    }
    return pstFileStruct[ulIndex];
}

SUB_IMAGE_S *PACKET_ReadDirectory(const char *pszBinFile, std::uint32_t *pulCount)
{
    // Cleared before the first possible failure, so a caller that gets nullptr also sees a count
    // of 0 and not an old value.
    if (pulCount != nullptr) {
        *pulCount = 0;
    }
    UniqueFd fd(::open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        UPDATE_LOG("Get patifition failed. BinFile:%s\n", pszBinFile);
        return nullptr;
    }
    return PACKET_ReadDirectoryFd(fd.get(), pszBinFile, pulCount);
}

SUB_IMAGE_S *PACKET_ReadDirectoryFd(int iFd, const char *pszBinFile, std::uint32_t *pulCount)
{
    if (pulCount != nullptr) {
        *pulCount = 0;
    }
    // The count first, then as many entries as it names.
    PACKET_HEAD_AREA_S stArea;
    // Only a descriptor that cannot seek, such as a pipe, ends here. After another failed read the
    // count test below decides.
    if (!UPDATE_ReadHeadArea(iFd, &stArea, PACKET_DIR_OFFSET) && errno == ESPIPE) {
        UPDATE_LOG("lseek image file failed. BinFile:%s\n", pszBinFile);
        return nullptr;
    }
    // A file that ends inside the count word has no count.
    std::uint32_t ulCount = stArea.HasCount() ? stArea.CountWord() : 0;
    if (ulCount == 0) {
        UPDATE_LOG("Read image file failed. BinFile:%s\n", pszBinFile);
        return nullptr;
    }
    UPDATE_LOG("sub image count %lu\n", static_cast<unsigned long>(ulCount));
    // More entries would reach into the checksummed payload; the bound also keeps
    // count * 144 far from overflowing a 32-bit size.
    if (ulCount > PACKET_MAX_ENTRIES) {
        UPDATE_LOG("Read image file failed. BinFile:%s\n", pszBinFile);
        return nullptr;
    }
    // The owner frees the array if the second read fails; release() hands it to the caller only at
    // the end.
    UniqueMalloc<SUB_IMAGE_S> pstDir(static_cast<SUB_IMAGE_S *>(std::calloc(ulCount, sizeof(SUB_IMAGE_S))));
    if (!pstDir) {
        UPDATE_LOG("malloc pstFileStruct failed.");
        return nullptr;
    }
    // This read covers the head area up to the last entry: a count of 3 asks for PACKET_DIR_OFFSET
    // plus 432 bytes.
    if (!UPDATE_ReadHeadArea(iFd, &stArea, PACKET_DIR_OFFSET + static_cast<std::size_t>(ulCount) * PACKET_ENTRY_SIZE)) {
        UPDATE_LOG("Read image file failed.");
        return nullptr;
    }
    // Entries past a short read stay zero: absent sub-images.
    for (std::uint32_t i = 0; i < ulCount; ++i) {
        PACKET_DecodeEntry(stArea.EntryBytes(i), &pstDir.get()[i]);
    }
    if (pulCount != nullptr) {
        *pulCount = ulCount;
    }
    return pstDir.release();
}

unsigned char *PACKET_AllocCopyBuffer()
{
    void *pBuf = nullptr;
    // posix_memalign reports failure by its return value, and the memory it gives is not cleared,
    // hence the memset below.
    if (posix_memalign(&pBuf, 4096, PACKET_COPY_BUFFER_SIZE) != 0) {
        return nullptr;
    }
    std::memset(pBuf, 0, PACKET_COPY_BUFFER_SIZE);
    return static_cast<unsigned char *>(pBuf);
}

namespace {

// Copies the region of the package into the target that fnOpen opens (a descriptor, or -1).
template <typename OPEN_F>
int UnpackRegion(const char *pszBinFile, std::uint32_t ulFileOffset, std::uint32_t ulFileLength,
                 const char *pszUnpackFileName, OPEN_F &&fnOpen)
{
    UniqueMalloc<unsigned char> pucBuf(PACKET_AllocCopyBuffer());
    if (!pucBuf) {
        UPDATE_PRINT("malloc head memery failed!");
        return UPDATE_RET_FAILED;
    }
    UniqueFd fdIn(::open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!fdIn) {
        UPDATE_LOG("Get Binfile: %s failed\n", pszBinFile);
        return UPDATE_RET_FAILED;
    }
    // An offset that off_t cannot hold (32-bit off_t) fails like a failed seek.
    off_t llOffset = static_cast<off_t>(ulFileOffset);
    // With a 32-bit off_t, 0x80000000 turns negative and is caught by the first test; the second
    // catches any other change of value.
    if (llOffset < 0 || static_cast<std::uint64_t>(llOffset) != ulFileOffset ||
        ::lseek(fdIn.get(), llOffset, SEEK_SET) < 0) {
        UPDATE_LOG("lseek image file failed. BinFile:%s\n", pszBinFile);
        return UPDATE_RET_FAILED;
    }
    // The target is opened last. A missing package or a failed seek therefore returns before an
    // existing target is replaced or truncated.
    UniqueFd fdOut(fnOpen());
    if (!fdOut) {
        UPDATE_LOG("open pszUnpackFileName file:%s. fail\n", pszUnpackFileName);
        return UPDATE_RET_FAILED;
    }
    std::uint32_t ulLeft = ulFileLength;
    while (ulLeft > 0) {
        // A region of 0x50000 bytes takes two passes, 0x40000 and then 0x10000. The request never
        // exceeds ulLeft, which keeps the subtraction at the end of the loop from wrapping.
        std::size_t ulWant = std::min<std::size_t>(PACKET_COPY_BUFFER_SIZE, ulLeft);
        ssize_t n = UPDATE_ReadFull(fdIn.get(), pucBuf.get(), ulWant);
        if (n < 0) {
            UPDATE_LOG("read bin file fail");
            return UPDATE_RET_FAILED;
        }
        // The package ended before the region did. The result is still 0, so a caller that needs
        // the full length has to check it separately.
        if (n == 0) {
            break;
        }
        if (!UPDATE_WriteAll(fdOut.get(), pucBuf.get(), static_cast<std::size_t>(n))) {
            UPDATE_LOG("write new file fail");
            return UPDATE_RET_FAILED;
        }
        ulLeft -= static_cast<std::uint32_t>(n);
    }
    return 0;
}

} // namespace

int PACKET_UnpackFile(const char *pszBinFile, std::uint32_t ulFileOffset, std::uint32_t ulFileLength,
                      const char *pszUnpackFileName, mode_t uiMode)
{
    // The targets are fixed names in /tmp: whatever another user put there first is replaced.
    return UnpackRegion(pszBinFile, ulFileOffset, ulFileLength, pszUnpackFileName,
                        [&] { return UPDATE_CreateTmpFile(pszUnpackFileName, O_RDWR, uiMode); });
}

int PACKET_UnpackInto(const char *pszBinFile, std::uint32_t ulFileOffset, std::uint32_t ulFileLength,
                      const char *pszUnpackFileName)
{
    // O_TRUNC matters when the old file was longer than the region: its tail would otherwise
    // remain behind the new contents.
    return UnpackRegion(pszBinFile, ulFileOffset, ulFileLength, pszUnpackFileName,
                        [&] { return ::open(pszUnpackFileName, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0777); });
}

void PACKET_TerminateArea(char *pszArea, std::size_t ulSize)
{
    // An area of 8 bytes filled with "abcdefgh" becomes "abcdefg"; one that already holds a NUL is
    // left alone, and a size of 0 writes nothing.
    if (ulSize > 0 && std::memchr(pszArea, '\0', ulSize) == nullptr) {
        pszArea[ulSize - 1] = '\0';
    }
}

void PACKET_SplitHead(char *pszHead, std::size_t ulSize, PACKET_HEAD_FIELDS_S *pstFields)
{
    // Fields missing from the text stay empty strings, and iFieldCount stays 0 until a field is
    // stored.
    std::memset(pstFields, 0, sizeof(*pstFields));
    PACKET_TerminateArea(pszHead, ulSize);
    char *pszCursor = pszHead;
    // The order here is the order of the fields in the text, and aulSize must keep the same order,
    // since both are indexed by i.
    char *apszOut[] = {pstFields->szInnerVersion, pstFields->szUnnamed, pstFields->szPubVersion, pstFields->szCrcSum};
    const std::size_t aulSize[] = {sizeof(pstFields->szInnerVersion), sizeof(pstFields->szUnnamed),
                                   sizeof(pstFields->szPubVersion), sizeof(pstFields->szCrcSum)};
    // "1.0$x$2.0" gives inner version 1.0, unnamed x, public version 2.0, an empty checksum and a
    // count of 3.
    for (int i = 0; i < 4; ++i) {
        char *pszField = NextField(&pszCursor);
        if (pszField == nullptr) {
            break;
        }
        UPDATE_CopyText(apszOut[i], aulSize[i], pszField);
        pstFields->iFieldCount = i + 1;
    }
}

std::uint32_t PACKET_CrcSumValue(const char *pszCrcSum)
{
    // "4294967297" (2^32 + 1) gives 1, and "-1" gives 4294967295. Texts cut to 16 characters by
    // PACKET_SplitHead stay far inside the range of strtoll.
    long long llValue = std::strtoll(pszCrcSum, nullptr, 10);
    return static_cast<std::uint32_t>(static_cast<unsigned long long>(llValue));
}
