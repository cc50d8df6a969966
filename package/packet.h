// The firmware package file: head text, directory of sub-images, extraction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "packet_types.h"

// Field limits of the head text "InnerVersion$unnamed$PubVersion$crcSum".
constexpr std::size_t PACKET_INNER_VERSION_MAX = 128;
constexpr std::size_t PACKET_UNNAMED_MAX = 32;
constexpr std::size_t PACKET_PUB_VERSION_MAX = 128;
constexpr std::size_t PACKET_CRC_SUM_MAX = 16;

// Copy buffer of extraction and checksum: packages are large, the device's memory is not.
constexpr std::size_t PACKET_COPY_BUFFER_SIZE = 0x40000;

// A zeroed copy buffer of PACKET_COPY_BUFFER_SIZE bytes on a page boundary (free it with
// std::free), or nullptr. The kernel copies file data into a buffer off a cache-line boundary
// at half the speed or less, and the package is read through it several times per update.
unsigned char *PACKET_AllocCopyBuffer();

// Reads the directory of the package. Returns a calloc'ed array of the entries (free it
// with std::free) and the number of entries in *pulCount, or nullptr on any failure.
// A count of 0 or above PACKET_MAX_ENTRIES is refused.
SUB_IMAGE_S *PACKET_ReadDirectory(const char *pszBinFile, std::uint32_t *pulCount = nullptr);
// The same from the open package (pszBinFile names it in messages).
SUB_IMAGE_S *PACKET_ReadDirectoryFd(int iFd, const char *pszBinFile, std::uint32_t *pulCount = nullptr);

// Copies ulFileLength bytes at ulFileOffset of the package into pszUnpackFileName, a new file
// of this user with mode uiMode: whatever was at that name (another user's file or link, a
// directory) is removed first. Stops early, successfully, at the end of the package.
[[nodiscard]] int PACKET_UnpackFile(const char *pszBinFile, std::uint32_t ulFileOffset, std::uint32_t ulFileLength,
                                    const char *pszUnpackFileName, mode_t uiMode = 0644);

// The same into a file the caller names for itself (the package tool's output): created with
// mode 0777 (less the umask) or truncated, as the caller's path leads.
[[nodiscard]] int PACKET_UnpackInto(const char *pszBinFile, std::uint32_t ulFileOffset, std::uint32_t ulFileLength,
                                    const char *pszUnpackFileName);

// Entry ulIndex of a directory of ulCount entries; an all-zero (absent) entry when the index
// is at or beyond the count or there is no directory.
const SUB_IMAGE_S &PACKET_GetEntry(const SUB_IMAGE_S *pstFileStruct, std::uint32_t ulCount, std::uint32_t ulIndex);

// Little-endian integers of the file format.
std::uint32_t PACKET_GetLe32(const unsigned char *pucBytes);
void PACKET_PutLe32(unsigned char *pucBytes, std::uint32_t ulValue);

// One directory entry from/to its 144 bytes in the file. The decoded name is always terminated.
void PACKET_DecodeEntry(const unsigned char *pucBytes, SUB_IMAGE_S *pstEntry);
void PACKET_EncodeEntry(const SUB_IMAGE_S &stEntry, unsigned char *pucBytes);

// The fields of a head text, each cut to its limit.
struct PACKET_HEAD_FIELDS_S {
    char szInnerVersion[PACKET_INNER_VERSION_MAX + 1];
    char szUnnamed[PACKET_UNNAMED_MAX + 1];
    char szPubVersion[PACKET_PUB_VERSION_MAX + 1];
    char szCrcSum[PACKET_CRC_SUM_MAX + 1];
    int iFieldCount; // fields present, 0..4 (further fields are ignored)
};

// Splits the head text in place at '$' (each consumed '$' becomes a NUL). The text is bounded
// by ulSize bytes; an area without a NUL is cut by terminating its last byte.
void PACKET_SplitHead(char *pszHead, std::size_t ulSize, PACKET_HEAD_FIELDS_S *pstFields);

// The expected checksum of a crcSum text: signed 64-bit decimal, low 32 bits; no digits give 0.
std::uint32_t PACKET_CrcSumValue(const char *pszCrcSum);

// Terminates a fixed text area that holds no NUL by cutting its last byte.
void PACKET_TerminateArea(char *pszArea, std::size_t ulSize);
