// Package integrity: the checksum of the payload against the one its head gives.
#pragma once

#include "checksum.h"

#include <cstddef>
#include <cstdint>

// Checksum of the package payload (offset 0x1000 to the end) of the open file fd into *puCrc,
// read through a mapping (a file that cannot be mapped is read). May move the file position,
// does not close fd. UPDATE_RET_OK or UPDATE_RET_FAILED.
[[nodiscard]] int PACKET_CountCrc(int fd, std::uint32_t *puCrc);

// The result of PACKET_CountCrcRead for a file whose size changed while it was read.
constexpr int PACKET_CRC_CHANGED = -2;

// The payload checksum read with read() alone, for a file another process may cut or grow
// meanwhile (a mapping would end the reader with SIGBUS): 0, UPDATE_RET_FAILED on a read error, or
// PACKET_CRC_CHANGED when the file's size at the end is not the size at the start or not
// what was read. *pullSizeAtStart and *pullSizeAtEnd (optional) tell the two sizes.
[[nodiscard]] int PACKET_CountCrcRead(int fd, std::uint32_t *puCrc, std::uint64_t *pullSizeAtStart = nullptr,
                                      std::uint64_t *pullSizeAtEnd = nullptr);

// PACKET_CountCrcRead with the payload cut into up to uiThreads pieces read and counted side by
// side (each at least a few MiB; a small payload is one piece), the pieces' registers joined:
// the same results. For the host tool, where reading a large package is bound by one
// processor's copying from the page cache.
[[nodiscard]] int PACKET_CountCrcReadParallel(int fd, unsigned uiThreads, std::uint32_t *puCrc,
                                              std::uint64_t *pullSizeAtStart = nullptr,
                                              std::uint64_t *pullSizeAtEnd = nullptr);

// Makes PACKET_CountCrc read every file with PACKET_CountCrcRead, for a program that checks
// files it did not copy (the host's package tool); the recorder maps the files it checks.
void PACKET_SetCrcByRead(bool bByRead);

// 0 when the payload checksum of the open package equals ulHeadCrc, UPDATE_RET_FAILED otherwise or on failure.
[[nodiscard]] int PACKET_CheckCrcFd(std::uint32_t ulHeadCrc, int fd);

// 0 when the payload checksum of pszBinFile equals ulHeadCrc, UPDATE_RET_FAILED otherwise or on failure.
[[nodiscard]] int PACKET_CheckCrc(std::uint32_t ulHeadCrc, const char *pszBinFile);
