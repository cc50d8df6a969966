#include "checksum.h"

#include "crc_fast.h"

#include <zlib.h>

#include <algorithm>

std::uint32_t PACKET_CrcUpdate(const void *pBuf, std::size_t ulLen, std::uint32_t ulCrc)
{
    return CRC_MpegUpdate(pBuf, ulLen, ulCrc);
}

namespace {

// a * b modulo the generator x^32 + 0x04C11DB7, most significant bit the highest power.
std::uint32_t MulMod(std::uint32_t ulA, std::uint32_t ulB)
{
    std::uint32_t ulProduct = 0;
    for (int i = 31; i >= 0; --i) {
        const bool bCarry = (ulProduct & 0x80000000u) != 0;
        ulProduct <<= 1;
        if (bCarry) {
            ulProduct ^= 0x04C11DB7u;
        }
        if (((ulB >> i) & 1u) != 0) {
            ulProduct ^= ulA;
        }
    }
    return ulProduct;
}

} // namespace

std::uint32_t PACKET_CrcShift(std::uint32_t ulCrc, std::uint64_t ullZeros)
{
    // A zero byte multiplies the register by x^8: raise x^8 to ullZeros by squaring.
    std::uint32_t ulPower = 0x100u;
    for (; ullZeros != 0; ullZeros >>= 1) {
        if ((ullZeros & 1u) != 0) {
            ulCrc = MulMod(ulCrc, ulPower);
        }
        ulPower = MulMod(ulPower, ulPower);
    }
    return ulCrc;
}

std::uint32_t UPDATE_Crc32(std::uint32_t ulCrc, const void *pBuf, std::size_t ulLen)
{
    // zlib's crc32 is this checksum, chained the same way. It answers 0 for a null buffer,
    // so nothing is passed to it for empty input; its length is an unsigned int.
    const auto *pucByte = static_cast<const Bytef *>(pBuf);
    uLong ulReg = ulCrc;
    while (ulLen > 0) {
        uInt uiPart = static_cast<uInt>(std::min<std::size_t>(ulLen, 0x40000000u));
        ulReg = crc32(ulReg, pucByte, uiPart);
        pucByte += uiPart;
        ulLen -= uiPart;
    }
    return static_cast<std::uint32_t>(ulReg);
}
