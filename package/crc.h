// Package integrity: the checksum of the payload against the one its head gives.
#pragma once

#include "checksum.h"

#include <cstddef>
#include <cstdint>

// Checksum of the package payload (offset 0x1000 to the end) of the open file fd into *puCrc,
// read through a mapping (a file that cannot be mapped is read). May move the file position,
// does not close fd. 0 or -1.
[[nodiscard]] int PACKET_CountCrc(int fd, std::uint32_t *puCrc);

// 0 when the payload checksum of the open package equals ulHeadCrc, -1 otherwise or on failure.
[[nodiscard]] int PACKET_CheckCrcFd(std::uint32_t ulHeadCrc, int fd);

// 0 when the payload checksum of pszBinFile equals ulHeadCrc, -1 otherwise or on failure.
[[nodiscard]] int PACKET_CheckCrc(std::uint32_t ulHeadCrc, const char *pszBinFile);
