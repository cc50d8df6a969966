// Every way of computing the package checksum register against a plain byte loop.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "checksum.h"
#include "crc_fast.h"

namespace {

// Independent of the engine: one bit at a time, straight from the polynomial.
std::uint32_t BitStep(std::uint32_t crc, std::uint8_t b)
{
    // The byte enters at the top of the register, and eight shifts then push its bits out, highest
    // first.
    crc ^= static_cast<std::uint32_t>(b) << 24;
    for (int i = 0; i < 8; ++i) {
        crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// With n = 0 the loop does not run and the start register comes back, so results can be chained.
std::uint32_t BitRef(const std::uint8_t *p, std::size_t n, std::uint32_t crc)
{
    while (n--) {
        crc = BitStep(crc, *p++);
    }
    return crc;
}

// The byte loop every path is held against; checked against the bit loop below.
struct ByteRef {
    // Entry i is the register that byte i leaves behind when started from 0, so one lookup
    // replaces eight bit steps.
    std::uint32_t t[256];
    ByteRef()
    {
        for (std::uint32_t i = 0; i < 256; ++i) {
            t[i] = BitStep(0, static_cast<std::uint8_t>(i));
        }
    }
    // The top register byte XOR the data byte selects the entry, and the other three bytes move
    // up. From 0xFFFFFFFF with byte 0xFF the index is 0 and t[0] is 0, which gives 0xFFFFFF00.
    std::uint32_t Step(std::uint32_t crc, std::uint8_t b) const
    {
        return (crc << 8) ^ t[(crc >> 24) ^ b];
    }
    std::uint32_t operator()(const std::uint8_t *p, std::size_t n, std::uint32_t crc) const
    {
        while (n--) {
            crc = Step(crc, *p++);
        }
        return crc;
    }
};

const ByteRef g_stRef;

// A fixed seed yields the same mt19937 sequence on each run, so a reported offset or cut can be
// reproduced.
std::vector<std::uint8_t> RandomBytes(std::size_t n, std::uint32_t uiSeed)
{
    std::mt19937 gen(uiSeed);
    std::vector<std::uint8_t> v(n);
    for (auto &b : v) {
        b = static_cast<std::uint8_t>(gen());
    }
    return v;
}

std::vector<std::uint8_t> Filled(std::size_t n, std::uint8_t b)
{
    return std::vector<std::uint8_t>(n, b);
}

// Relies on the enumerators running without gaps from 0 to CRC_PATH_BUTT, which is itself left
// out. A path added before it joins the tests below with no change here.
std::vector<CRC_PATH_E> AllPaths()
{
    std::vector<CRC_PATH_E> v;
    for (int i = 0; i < CRC_PATH_BUTT; ++i) {
        v.push_back(static_cast<CRC_PATH_E>(i));
    }
    return v;
}

TEST(CrcFastReference, ByteLoopMatchesBitLoop)
{
    auto data = RandomBytes(4096, 7);
    // Byte 1 sits at bit 24, seven shifts bring it to bit 31, and the eighth pushes it out and
    // leaves just the polynomial.
    EXPECT_EQ(g_stRef.t[1], 0x04C11DB7u);
    for (std::size_t n : {0u, 1u, 3u, 17u, 4096u}) {
        EXPECT_EQ(g_stRef(data.data(), n, 0xFFFFFFFFu), BitRef(data.data(), n, 0xFFFFFFFFu)) << n;
        EXPECT_EQ(g_stRef(data.data(), n, 0x12345678u), BitRef(data.data(), n, 0x12345678u)) << n;
    }
}

class CrcFastPath : public ::testing::TestWithParam<CRC_PATH_E> {
protected:
    // Skipping matters because a call with an unavailable path still returns the right register:
    // the tests would pass without having run the path they are named after.
    void SetUp() override
    {
        if (!CRC_PathAvailable(GetParam())) {
            GTEST_SKIP() << CRC_PathName(GetParam()) << " is not available on this processor";
        }
    }
    std::uint32_t Run(const void *p, std::size_t n, std::uint32_t crc) const
    {
        return CRC_MpegUpdatePath(GetParam(), p, n, crc);
    }
};

TEST_P(CrcFastPath, CheckValueAndSingleBytes)
{
    EXPECT_EQ(Run("123456789", 9, 0xFFFFFFFFu), 0x0376E6E7u);
    std::uint8_t one = 1;
    EXPECT_EQ(Run(&one, 1, 0), 0x04C11DB7u);
    // A null pointer is accepted with length 0, and the register comes back unchanged.
    EXPECT_EQ(Run(nullptr, 0, 0xDEADBEEFu), 0xDEADBEEFu);
}

// Every length 0..4096 at every start offset 0..63 (random data; the uniform patterns at two
// offsets), with several start registers; the reference is built up one byte at a time.
TEST_P(CrcFastPath, EveryLengthAndAlignment)
{
    // The buffers hold 64 bytes more than this, so the longest run at offset 63 ends at byte 4159
    // of 4160.
    constexpr std::size_t kMaxLen = 4096;
    struct Pattern {
        const char *pszName;
        std::vector<std::uint8_t> data;
        std::size_t ulOffsets;
    };
    const Pattern patterns[] = {
        {"random", RandomBytes(kMaxLen + 64, 1), 64},
        {"zeros", Filled(kMaxLen + 64, 0x00), 2},
        {"ones", Filled(kMaxLen + 64, 0xFF), 2},
    };
    std::mt19937 gen(2);
    for (const auto &pat : patterns) {
        for (std::size_t a = 0; a < pat.ulOffsets; ++a) {
            const std::uint8_t *p = pat.data.data() + a;
            // Offset 0 uses the usual start value and offset 1 uses zero; later offsets draw a new
            // one from the generator, so the start register varies with the alignment.
            const std::uint32_t uiStart = (a == 0) ? 0xFFFFFFFFu : (a == 1) ? 0u : static_cast<std::uint32_t>(gen());
            std::uint32_t uiRef = uiStart;
            int iFailures = 0;
            for (std::size_t n = 0; n <= kMaxLen; ++n) {
                std::uint32_t uiGot = Run(p, n, uiStart);
                // The counter rises on a mismatch alone, and the first three per offset are
                // printed. The assertion after the loop then stops the test, so a broken path does
                // not flood the output.
                if (uiGot != uiRef && iFailures++ < 3) {
                    ADD_FAILURE() << pat.pszName << " offset " << a << " length " << n << std::hex << " start 0x"
                                  << uiStart << ": got 0x" << uiGot << " want 0x" << uiRef;
                }
                if (n < kMaxLen) {
                    // uiRef is the register of the first n bytes. Adding one byte per turn spares
                    // a fresh reference run for each of the 4097 lengths.
                    uiRef = g_stRef.Step(uiRef, p[n]);
                }
            }
            ASSERT_EQ(iFailures, 0);
        }
    }
}

// Feeding a buffer in pieces gives the register of one call, wherever the cuts fall,
// and pieces may go through different paths.
TEST_P(CrcFastPath, ChunkedCalls)
{
    auto data = RandomBytes(5000, 3);
    const std::uint32_t uiWhole = g_stRef(data.data(), data.size(), 0xFFFFFFFFu);
    // Cuts at 0 and at the full size are included, so an empty first or last piece is covered.
    for (std::size_t cut = 0; cut <= data.size(); ++cut) {
        std::uint32_t crc = Run(data.data(), cut, 0xFFFFFFFFu);
        crc = Run(data.data() + cut, data.size() - cut, crc);
        ASSERT_EQ(crc, uiWhole) << "cut at " << cut;
        // The register passed between calls has the same form for the two paths, so a stream may
        // switch from one to the other midway.
        crc = CRC_MpegUpdatePath(CRC_PATH_BYTE, data.data(), cut, 0xFFFFFFFFu);
        ASSERT_EQ(Run(data.data() + cut, data.size() - cut, crc), uiWhole) << "byte loop then path, cut at " << cut;
    }
    std::mt19937 gen(4);
    for (int round = 0; round < 200; ++round) {
        std::uint32_t crc = 0xFFFFFFFFu;
        std::size_t pos = 0;
        while (pos < data.size()) {
            // Lengths run from 0 to 699. A zero-length piece leaves pos where it was and the loop
            // draws again, so empty calls in the middle of a stream are tried as well.
            std::size_t len = std::min<std::size_t>(data.size() - pos, gen() % 700);
            crc = Run(data.data() + pos, len, crc);
            pos += len;
        }
        ASSERT_EQ(crc, uiWhole) << "round " << round;
    }
}

// Large buffers as the package check feeds them (256 KiB) and in one call.
TEST_P(CrcFastPath, LargeBuffers)
{
    // The members are initialised in the order they are declared: data has to stay first, because
    // the two reference values are computed from it.
    struct Large {
        std::vector<std::uint8_t> data = RandomBytes((40u << 20) + 13, 5);
        std::uint32_t uiWant = g_stRef(data.data(), data.size(), 0xFFFFFFFFu);
        std::uint32_t uiWantOdd = g_stRef(data.data() + 1, data.size() - 1, 0);
    };
    // Built on first use and kept for the remaining paths, so the 40 MiB of data and its slow byte
    // loop references are made once per process.
    static const Large s_stLarge;
    const auto &data = s_stLarge.data;
    EXPECT_EQ(Run(data.data(), data.size(), 0xFFFFFFFFu), s_stLarge.uiWant);
    std::uint32_t crc = 0xFFFFFFFFu;
    // 40 MiB + 13 bytes make 160 full blocks and a last one of 13 bytes, which std::min cuts to
    // size.
    for (std::size_t pos = 0; pos < data.size(); pos += 0x40000) {
        crc = Run(data.data() + pos, std::min<std::size_t>(0x40000, data.size() - pos), crc);
    }
    EXPECT_EQ(crc, s_stLarge.uiWant);
    // Starting one byte in shifts the alignment of the long run, and the register starts from 0
    // this time.
    EXPECT_EQ(Run(data.data() + 1, data.size() - 1, 0), s_stLarge.uiWantOdd);
}

INSTANTIATE_TEST_SUITE_P(AllPaths, CrcFastPath, ::testing::ValuesIn(AllPaths()),
                         [](const ::testing::TestParamInfo<CRC_PATH_E> &info) {
                             // The path name becomes part of the test name, so it must be unique
                             // and made of characters googletest accepts there. The "?" of
                             // CRC_PATH_BUTT would not do, but AllPaths stops before it.
                             std::string s = CRC_PathName(info.param);
                             return s;
                         });

// The processor is asked here directly, apart from the library's own selection, and the strongest
// feature is tested first. With pclmul alone the test just demands something other than the byte
// and slice paths.
TEST(CrcFastSelection, UsesTheFastestAvailablePath)
{
    const CRC_PATH_E enSel = CRC_SelectedPath();
    ASSERT_TRUE(CRC_PathAvailable(enSel));
    EXPECT_NE(enSel, CRC_PATH_BYTE);
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx512bw")) {
        EXPECT_EQ(enSel, CRC_PATH_VCLMUL512);
    } else if (__builtin_cpu_supports("pclmul")) {
        EXPECT_NE(enSel, CRC_PATH_SLICE);
    }
    // The PMULL path must be refused on x86-64, as the CLMUL path must be on other processors.
    EXPECT_FALSE(CRC_PathAvailable(CRC_PATH_PMULL));
#else
    EXPECT_FALSE(CRC_PathAvailable(CRC_PATH_CLMUL));
#endif
    auto data = RandomBytes(100000, 6);
    EXPECT_EQ(CRC_MpegUpdate(data.data(), data.size(), 0xFFFFFFFFu), g_stRef(data.data(), data.size(), 0xFFFFFFFFu));
}

// No path is skipped here: a path this processor lacks, and even the out-of-range CRC_PATH_BUTT,
// must still deliver the right register.
TEST(CrcFastSelection, MissingPathFallsBackToTables)
{
    auto data = RandomBytes(1000, 8);
    for (CRC_PATH_E enPath : AllPaths()) {
        EXPECT_EQ(CRC_MpegUpdatePath(enPath, data.data(), data.size(), 0xFFFFFFFFu),
                  g_stRef(data.data(), data.size(), 0xFFFFFFFFu))
            << CRC_PathName(enPath);
    }
    EXPECT_EQ(CRC_MpegUpdatePath(CRC_PATH_BUTT, data.data(), data.size(), 1u), g_stRef(data.data(), data.size(), 1u));
    EXPECT_FALSE(CRC_PathAvailable(CRC_PATH_BUTT));
    EXPECT_STREQ(CRC_PathName(CRC_PATH_BUTT), "?");
}

// The package check and the standard CRC-32 through the libraries they now use.
TEST(CrcFastUse, PackageRegisterAndStandardCrc32)
{
    auto data = RandomBytes(3000, 9);
    EXPECT_EQ(PACKET_CrcUpdate(data.data(), data.size(), 0xFFFFFFFFu), g_stRef(data.data(), data.size(), 0xFFFFFFFFu));

    // bit-at-a-time standard CRC-32, chained on a previous result
    auto crc32Ref = [](std::uint32_t crc, const std::uint8_t *p, std::size_t n) {
        // Undoes the final inversion of the previous result to get the running register back. A
        // previous result of 0 becomes 0xFFFFFFFF, the normal start.
        crc = ~crc;
        while (n--) {
            crc ^= *p++;
            for (int i = 0; i < 8; ++i) {
                crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
            }
        }
        return ~crc;
    };
    EXPECT_EQ(UPDATE_Crc32(0, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(UPDATE_Crc32(0x89ABCDEFu, nullptr, 0), 0x89ABCDEFu);
    EXPECT_EQ(UPDATE_Crc32(0x89ABCDEFu, data.data(), 0), 0x89ABCDEFu);
    // Eight neighbouring start addresses are combined with lengths 0, 7, 14 up to 595. Steps of 7
    // run through all remainders modulo 8, so whole words and leftover bytes mix in different
    // ways.
    for (std::size_t a = 0; a < 8; ++a) {
        for (std::size_t n = 0; n < 600; n += 7) {
            ASSERT_EQ(UPDATE_Crc32(0x13572468u, data.data() + a, n), crc32Ref(0x13572468u, data.data() + a, n))
                << a << " " << n;
        }
    }
    // The first 1234 bytes are continued with the other 1766 and must equal the reference over
    // 3000.
    std::uint32_t uiPart = UPDATE_Crc32(0, data.data(), 1234);
    EXPECT_EQ(UPDATE_Crc32(uiPart, data.data() + 1234, data.size() - 1234), crc32Ref(0, data.data(), data.size()));
}

} // namespace
