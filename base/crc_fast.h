// Fast engine of the package checksum register: polynomial 0x04C11DB7 fed most significant
// bit first, no reflection, no inversion (the caller chooses the start value).
#pragma once

#include <cstddef>
#include <cstdint>

// Register after feeding ulLen bytes of pBuf, by the fastest way this processor offers.
std::uint32_t CRC_MpegUpdate(const void *pBuf, std::size_t ulLen, std::uint32_t ulCrc);

// The ways of computing it. Every one gives the same register for every input.
enum CRC_PATH_E {
    CRC_PATH_BYTE = 0, // one table lookup per byte (the reference)
    CRC_PATH_SLICE, // slicing-by-8 tables, any processor
    CRC_PATH_CLMUL, // x86_64 PCLMULQDQ folding, 4 x 128 bits
    CRC_PATH_VCLMUL256, // x86_64 VPCLMULQDQ folding on 256-bit registers (AVX2)
    CRC_PATH_VCLMUL512, // x86_64 VPCLMULQDQ folding on 512-bit registers (AVX-512)
    CRC_PATH_PMULL, // aarch64 PMULL folding
    CRC_PATH_BUTT
};

// True when enPath is built in and this processor can run it.
bool CRC_PathAvailable(CRC_PATH_E enPath);
// Short name of the path ("byte", "slice8", "pclmul", ...); "?" for an unknown value.
const char *CRC_PathName(CRC_PATH_E enPath);
// The path CRC_MpegUpdate takes on this processor.
CRC_PATH_E CRC_SelectedPath();
// Register by the path enPath; a path this processor lacks falls back to the table path.
std::uint32_t CRC_MpegUpdatePath(CRC_PATH_E enPath, const void *pBuf, std::size_t ulLen, std::uint32_t ulCrc);
