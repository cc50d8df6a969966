// Every checksum path this processor runs against a bit-at-a-time loop, built for the
// device's 32-bit ARM and for aarch64 and run under user emulation (no test framework there).
// Exit status 0 when all agree.
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "crc_fast.h"

namespace {

std::uint32_t BitStep(std::uint32_t crc, std::uint8_t b)
{
    crc ^= static_cast<std::uint32_t>(b) << 24;
    for (int i = 0; i < 8; ++i) {
        crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

} // namespace

int main()
{
    constexpr std::size_t kMaxLen = 4096;
    std::mt19937 gen(1);
    std::vector<std::uint8_t> data(kMaxLen + 64);
    for (auto &b : data) {
        b = static_cast<std::uint8_t>(gen());
    }
    std::vector<std::uint8_t> longData(5 * 4096 + 77);
    for (auto &b : longData) {
        b = static_cast<std::uint8_t>(gen());
    }
    int iFailures = 0;
    int iPaths = 0;
    for (int i = 0; i < CRC_PATH_BUTT; ++i) {
        auto enPath = static_cast<CRC_PATH_E>(i);
        if (!CRC_PathAvailable(enPath)) {
            continue;
        }
        ++iPaths;
        if (CRC_MpegUpdatePath(enPath, "123456789", 9, 0xFFFFFFFFu) != 0x0376E6E7u) {
            std::printf("%s: wrong check value\n", CRC_PathName(enPath));
            ++iFailures;
        }
        // every length at every offset 0..63 (the table path steps to a 32-byte boundary first),
        // the reference built up byte by byte
        for (std::size_t a = 0; a < 64; ++a) {
            const std::uint32_t uiStart = a == 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(gen());
            std::uint32_t uiRef = uiStart;
            for (std::size_t n = 0; n <= kMaxLen; ++n) {
                std::uint32_t uiGot = CRC_MpegUpdatePath(enPath, data.data() + a, n, uiStart);
                if (uiGot != uiRef && iFailures++ < 10) {
                    std::printf("%s: offset %zu length %zu: 0x%08x, want 0x%08x\n", CRC_PathName(enPath), a, n,
                                static_cast<unsigned>(uiGot), static_cast<unsigned>(uiRef));
                }
                if (n < kMaxLen) {
                    uiRef = BitStep(uiRef, data[a + n]);
                }
            }
        }
        // runs over several 4 KiB pages, which the table path takes page by page
        for (std::size_t a = 0; a < 64; ++a) {
            const std::size_t n = longData.size() - a;
            std::uint32_t uiRef = 0xFFFFFFFFu;
            for (std::size_t i = 0; i < n; ++i) {
                uiRef = BitStep(uiRef, longData[a + i]);
            }
            std::uint32_t uiGot = CRC_MpegUpdatePath(enPath, longData.data() + a, n, 0xFFFFFFFFu);
            if (uiGot != uiRef && iFailures++ < 10) {
                std::printf("%s: offset %zu length %zu: 0x%08x, want 0x%08x\n", CRC_PathName(enPath), a, n,
                            static_cast<unsigned>(uiGot), static_cast<unsigned>(uiRef));
            }
        }
        // split into two calls at every point
        const std::uint32_t uiWhole = CRC_MpegUpdatePath(CRC_PATH_BYTE, data.data(), data.size(), 0xFFFFFFFFu);
        for (std::size_t cut = 0; cut <= data.size(); ++cut) {
            std::uint32_t crc = CRC_MpegUpdatePath(enPath, data.data(), cut, 0xFFFFFFFFu);
            if (CRC_MpegUpdatePath(enPath, data.data() + cut, data.size() - cut, crc) != uiWhole && iFailures++ < 10) {
                std::printf("%s: cut at %zu differs\n", CRC_PathName(enPath), cut);
            }
        }
        std::printf("%s checked\n", CRC_PathName(enPath));
    }
    std::printf("selected %s; %d paths, %d failures\n", CRC_PathName(CRC_SelectedPath()), iPaths, iFailures);
    return iFailures == 0 && iPaths >= 2 ? 0 : 1;
}
