// Arbitrary bytes, start registers and cut points through every checksum path this processor
// has: all give the byte loop's register, whole or in two pieces.
#include "crc_fast.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *pData, std::size_t ulSize)
{
    if (ulSize < 6) {
        return 0;
    }
    std::uint32_t uiStart;
    std::memcpy(&uiStart, pData, sizeof uiStart);
    std::size_t ulCut = (static_cast<std::size_t>(pData[4]) << 8 | pData[5]) % (ulSize - 6 + 1);
    pData += 6;
    ulSize -= 6;
    const std::uint32_t uiWant = CRC_MpegUpdatePath(CRC_PATH_BYTE, pData, ulSize, uiStart);
    for (int i = 0; i < CRC_PATH_BUTT; ++i) {
        auto enPath = static_cast<CRC_PATH_E>(i);
        if (!CRC_PathAvailable(enPath)) {
            continue;
        }
        std::uint32_t uiPart = CRC_MpegUpdatePath(enPath, pData, ulCut, uiStart);
        if (CRC_MpegUpdatePath(enPath, pData, ulSize, uiStart) != uiWant ||
            CRC_MpegUpdatePath(enPath, pData + ulCut, ulSize - ulCut, uiPart) != uiWant) {
            std::abort();
        }
    }
    return 0;
}
