// The two checksums: the package checksum register (CRC-32/MPEG-2) and the standard CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>

// Package checksum register after feeding ulLen bytes (MSB first, no reflection, no inversion).
std::uint32_t PACKET_CrcUpdate(const void *pBuf, std::size_t ulLen, std::uint32_t ulCrc);

// The register ulCrc after feeding ullZeros zero bytes, in logarithmic time: with it the
// registers of two pieces counted apart join, R(a|b) = Shift(R(a), |b|) ^ R(0, b).
std::uint32_t PACKET_CrcShift(std::uint32_t ulCrc, std::uint64_t ullZeros);

// Standard CRC-32 (zlib, PNG) of the buffer, chained on ulCrc (0 starts a new checksum).
std::uint32_t UPDATE_Crc32(std::uint32_t ulCrc, const void *pBuf, std::size_t ulLen);
