#include "checksum.h"

#include "crc_fast.h"

#include <zlib.h>

#include <algorithm>

std::uint32_t PACKET_CrcUpdate(const void *pBuf, std::size_t ulLen, std::uint32_t ulCrc)
{
    return CRC_MpegUpdate(pBuf, ulLen, ulCrc);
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
