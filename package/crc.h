// The two checksums: the package checksum (CRC-32/MPEG-2) and the standard CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>

// Package checksum register after feeding ulLen bytes (MSB first, no reflection, no inversion).
std::uint32_t PACKET_CrcUpdate(const void *pBuf, std::size_t ulLen, std::uint32_t ulCrc);

// Checksum of the package payload (offset 0x1000 to the end) of the open file fd into *puCrc.
// Moves the file position, does not close fd. 0 or -1.
int PACKET_CountCrc(int fd, std::uint32_t *puCrc);

// 0 when the payload checksum of pszBinFile equals ulHeadCrc, -1 otherwise or on failure.
int PACKET_CheckCrc(std::uint32_t ulHeadCrc, const char *pszBinFile);

// Standard CRC-32 (zlib, PNG) of the buffer, chained on ulCrc (0 starts a new checksum).
std::uint32_t UPDATE_Crc32(std::uint32_t ulCrc, const void *pBuf, std::size_t ulLen);
