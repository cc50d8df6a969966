/*
 * Checks two 32-bit checksums, the package register (most significant bit first, no final
 * inversion) and the standard reflected CRC-32, against slow bitwise loops and known check values.
 * The file-level tests write packages with a 0x1000-byte head to a temporary directory and expect
 * the count to cover just the bytes after it, whether the file is mapped, read, or counted by
 * several threads. How the file is read is a process-wide switch, which the parameterised fixture
 * sets and puts back. Failure cases look at the return value, the untouched result, and which text
 * goes to the console or to the log.
 */
#include "package/crc.h"
#include "package_fixture.h"
#include "test_env.h"
#include "unique_fd.h"
#include "update_log.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// Bit-at-a-time references, independent of the table code.
std::uint32_t RefMpeg2(const std::string &strData, std::uint32_t ulCrc = 0xFFFFFFFFu)
{
    // ulCrc is the register to go on from: the default starts a new checksum, an earlier result
    // continues one, and 0 serves a piece that is joined on later.
    for (unsigned char c : strData) {
        ulCrc ^= static_cast<std::uint32_t>(c) << 24;
        for (int i = 0; i < 8; ++i) {
            // The bit shifted out at the top decides whether the polynomial is mixed in, so it has
            // to be tested before the shift.
            ulCrc = (ulCrc & 0x80000000u) != 0 ? (ulCrc << 1) ^ 0x04C11DB7u : ulCrc << 1;
        }
    }
    return ulCrc;
}

// The reflected variant takes bytes at the low end and shifts right; 0xEDB88320 is 0x04C11DB7 with
// its bits reversed. Unlike RefMpeg2 it inverts the register at the end.
std::uint32_t RefCrc32(const unsigned char *p, std::size_t n)
{
    std::uint32_t ulCrc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        ulCrc ^= p[i];
        for (int b = 0; b < 8; ++b) {
            ulCrc = (ulCrc & 1u) != 0 ? (ulCrc >> 1) ^ 0xEDB88320u : ulCrc >> 1;
        }
    }
    return ~ulCrc;
}

// The head is cut to 0x1000 bytes, so a caller must pass at least that many for the payload to
// begin at offset 0x1000.
std::string MakePackage(const std::string &strPayload, const std::string &strHead = std::string(0x1000, 'h'))
{
    return strHead.substr(0, 0x1000) + strPayload;
}

} // namespace

TEST(Crc, CheckValuesOfBothVariants)
{
    const char *pszDigits = "123456789";
    // Both numbers are the published check values for the digits 1 to 9, so they also vouch for
    // the variant and not merely for agreement with the loops above.
    EXPECT_EQ(PACKET_CrcUpdate(pszDigits, 9, 0xFFFFFFFFu), 0x0376E6E7u);
    EXPECT_EQ(UPDATE_Crc32(0, pszDigits, 9), 0xCBF43926u);
    // No final inversion and no reflection: an empty feed leaves the register as it was.
    EXPECT_EQ(PACKET_CrcUpdate(pszDigits, 0, 0x12345678u), 0x12345678u);
    EXPECT_EQ(UPDATE_Crc32(0x12345678u, pszDigits, 0), 0x12345678u);
    EXPECT_EQ(UPDATE_Crc32(0, nullptr, 0), 0u);
}

TEST(Crc, PackageChecksumMatchesBitwiseReferenceAndChains)
{
    std::string strData = pkgtest::Pattern(1000, 1);
    EXPECT_EQ(PACKET_CrcUpdate(strData.data(), strData.size(), 0xFFFFFFFFu), RefMpeg2(strData));
    // The register after 333 bytes is handed on as the start for the other 667, which works
    // because nothing is inverted in between.
    std::uint32_t ulPart = PACKET_CrcUpdate(strData.data(), 333, 0xFFFFFFFFu);
    EXPECT_EQ(PACKET_CrcUpdate(strData.data() + 333, strData.size() - 333, ulPart), RefMpeg2(strData));
}

// The buffer is aligned to 8, so ulStart is the true misalignment of the address. Lengths from 0
// upward cover inputs too short for a whole word as well as the odd bytes before and after the
// words.
TEST(Crc, Crc32WordPathEqualsByteLoopAtEveryAlignment)
{
    alignas(8) unsigned char aucBuf[96];
    std::string strData = pkgtest::Pattern(sizeof(aucBuf), 2);
    std::memcpy(aucBuf, strData.data(), sizeof(aucBuf));
    for (std::size_t ulStart = 0; ulStart < 8; ++ulStart) {
        for (std::size_t ulLen = 0; ulStart + ulLen <= 80; ++ulLen) {
            ASSERT_EQ(UPDATE_Crc32(0, aucBuf + ulStart, ulLen), RefCrc32(aucBuf + ulStart, ulLen))
                << "start " << ulStart << " length " << ulLen;
        }
    }
    // Continuing a checksum over a split at any point gives the checksum of the whole.
    std::uint32_t ulWhole = UPDATE_Crc32(0, aucBuf, 80);
    // Splits 0 and 80 make one of the two pieces empty, which must leave the checksum as it was.
    for (std::size_t ulSplit = 0; ulSplit <= 80; ++ulSplit) {
        EXPECT_EQ(UPDATE_Crc32(UPDATE_Crc32(0, aucBuf, ulSplit), aucBuf + ulSplit, 80 - ulSplit), ulWhole) << ulSplit;
    }
}

// Both ways of reading the file: the recorder's mapping and the host tool's read().
class CountCrcBothWays : public ::testing::TestWithParam<bool> {
protected:
    // The switch outlives the test object, so TearDown sets it back to false; otherwise later
    // tests in the same process would inherit the read() way.
    void SetUp() override
    {
        PACKET_SetCrcByRead(GetParam());
    }
    void TearDown() override
    {
        PACKET_SetCrcByRead(false);
    }
};

INSTANTIATE_TEST_SUITE_P(Crc, CountCrcBothWays, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "ByRead" : "Mapped"; });

TEST_P(CountCrcBothWays, CoversOnlyThePayload)
{
    std::string strDir = testenv::MakeTempDir("crc");
    // Files of exactly 0x1000 bytes or shorter have an empty payload.
    for (std::size_t ulSize : {0u, 100u, 0x1000u}) {
        testenv::WriteFile(strDir + "/short", std::string(ulSize, 'x'));
        UniqueFd fd(::open((strDir + "/short").c_str(), O_RDONLY));
        std::uint32_t ulCrc = 0;
        // An empty payload counts as success and gives the bare start register, since there is no
        // final inversion.
        ASSERT_EQ(PACKET_CountCrc(fd.get(), &ulCrc), 0) << ulSize;
        EXPECT_EQ(ulCrc, 0xFFFFFFFFu) << ulSize;
    }
    testenv::WriteFile(strDir + "/digits", MakePackage("123456789"));
    UniqueFd fd(::open((strDir + "/digits").c_str(), O_RDONLY));
    std::uint32_t ulCrc = 0;
    ASSERT_EQ(PACKET_CountCrc(fd.get(), &ulCrc), 0);
    EXPECT_EQ(ulCrc, 0x0376E6E7u);
    EXPECT_NE(::fcntl(fd.get(), F_GETFD), -1) << "the descriptor stays open";

    // A payload larger than the copy buffer, and a different head before it.
    std::string strBig = pkgtest::Pattern(0x40000 * 2 + 77, 3);
    // The payload is 2 * 262144 + 77 = 524365 bytes, so the last block is a short one. Files a and
    // b differ in the head alone and must give equal results.
    testenv::WriteFile(strDir + "/a", MakePackage(strBig, std::string(0x1000, 'a')));
    testenv::WriteFile(strDir + "/b", MakePackage(strBig, std::string(0x1000, 'b')));
    std::uint32_t ulA = 0;
    std::uint32_t ulB = 0;
    UniqueFd fdA(::open((strDir + "/a").c_str(), O_RDONLY));
    UniqueFd fdB(::open((strDir + "/b").c_str(), O_RDONLY));
    ASSERT_EQ(PACKET_CountCrc(fdA.get(), &ulA), 0);
    ASSERT_EQ(PACKET_CountCrc(fdB.get(), &ulB), 0);
    EXPECT_EQ(ulA, RefMpeg2(strBig));
    EXPECT_EQ(ulA, ulB);
    // The read() count on its own says what it read: the whole file, unchanged.
    std::uint64_t ullStart = 0;
    std::uint64_t ullEnd = 0;
    // fdA has been counted once already, and this second count must still cover the full payload.
    // Both sizes are 4096 + 524365 = 528461.
    ASSERT_EQ(PACKET_CountCrcRead(fdA.get(), &ulA, &ullStart, &ullEnd), 0);
    EXPECT_EQ(ulA, RefMpeg2(strBig));
    EXPECT_EQ(ullStart, 0x1000 + strBig.size());
    EXPECT_EQ(ullEnd, ullStart);
}

// The register is linear over XOR: the first piece's register, moved on by the length of the
// second, XORed with the second piece's own register gives that of the whole. This is what allows
// pieces to be counted independently.
TEST(Crc, ShiftJoinsTheRegistersOfPiecesCountedApart)
{
    const std::string strData = pkgtest::Pattern(5000, 4);
    const std::uint32_t ulWhole = RefMpeg2(strData);
    for (std::size_t ulSplit : {0u, 1u, 7u, 8u, 255u, 256u, 4095u, 4999u, 5000u}) {
        const std::uint32_t ulA = RefMpeg2(strData.substr(0, ulSplit));
        // The second piece starts from 0 because the 0xFFFFFFFF start is already contained in ulA;
        // using it again would count it twice.
        const std::uint32_t ulB = RefMpeg2(strData.substr(ulSplit), 0);
        EXPECT_EQ(PACKET_CrcShift(ulA, strData.size() - ulSplit) ^ ulB, ulWhole) << ulSplit;
    }
    // Shifting is feeding zeros, also for lengths with many bits set.
    for (std::size_t ulZeros : {1u, 3u, 1000u, 65535u, 131073u}) {
        // 65535 has 16 bits set and 131073 = 2^17 + 1 has two far apart, so both dense and sparse
        // lengths are tried.
        EXPECT_EQ(PACKET_CrcShift(0x89ABCDEFu, ulZeros), RefMpeg2(std::string(ulZeros, '\0'), 0x89ABCDEFu)) << ulZeros;
    }
}

// Payloads that make one piece, pieces of whole buffers, and a ragged last piece.
TEST(Crc, CountedSideBySideEqualsCountedInOneRead)
{
    std::string strDir = testenv::MakeTempDir("crcpar");
    for (std::size_t ulPayload : {std::size_t{0}, std::size_t{77}, std::size_t{(4u << 20) + 1},
                                  std::size_t{(9u << 20) + 77}, std::size_t{(16u << 20)}}) {
        const std::string strPayload = pkgtest::Pattern(ulPayload, 5);
        testenv::WriteFile(strDir + "/p", MakePackage(strPayload));
        UniqueFd fd(::open((strDir + "/p").c_str(), O_RDONLY));
        // The thread count must not influence the result, not even 0, or 64 threads for a payload
        // of 77 bytes or none.
        for (unsigned uiThreads : {0u, 1u, 2u, 3u, 4u, 64u}) {
            std::uint32_t ulCrc = 0;
            std::uint64_t ullStart = 0;
            std::uint64_t ullEnd = 0;
            ASSERT_EQ(PACKET_CountCrcReadParallel(fd.get(), uiThreads, &ulCrc, &ullStart, &ullEnd), 0)
                << ulPayload << " " << uiThreads;
            EXPECT_EQ(ulCrc, RefMpeg2(strPayload)) << ulPayload << " bytes in " << uiThreads;
            EXPECT_EQ(ullStart, 0x1000 + ulPayload);
            EXPECT_EQ(ullEnd, ullStart);
        }
    }
    // Not a file: no pieces, the plain read's answer.
    std::uint32_t ulCrc = 0x5A5A5A5Au;
    UniqueFd dir(::open("/tmp", O_RDONLY | O_DIRECTORY));
    EXPECT_EQ(PACKET_CountCrcReadParallel(dir.get(), 4, &ulCrc), -1);
    EXPECT_EQ(ulCrc, 0x5A5A5A5Au);
}

// The two descriptors fail at different steps: a pipe cannot be positioned, while a directory
// opens but cannot be read. ulCrc keeps its marker through both calls.
TEST(Crc, CountCrcFailures)
{
    std::uint32_t ulCrc = 0x5A5A5A5Au;
    int aiPipe[2];
    ASSERT_EQ(::pipe(aiPipe), 0);
    UniqueFd rd(aiPipe[0]);
    UniqueFd wr(aiPipe[1]);
    std::string strOut = testenv::CaptureStdout([&] { EXPECT_EQ(PACKET_CountCrc(rd.get(), &ulCrc), -1); });
    EXPECT_EQ(strOut, "lseek packet file failed!");

    UniqueFd dir(::open("/tmp", O_RDONLY | O_DIRECTORY));
    strOut = testenv::CaptureStdout([&] { EXPECT_EQ(PACKET_CountCrc(dir.get(), &ulCrc), -1); });
    EXPECT_EQ(strOut, "read head file failed!");
    EXPECT_EQ(ulCrc, 0x5A5A5A5Au) << "no result stored on failure";
}

TEST(Crc, CheckCrcComparesAndLogsOnlyToTheLogFile)
{
    std::string strDir = testenv::MakeTempDir("crccheck");
    std::string strPkg = strDir + "/Program.bin";
    testenv::WriteFile(strPkg, MakePackage("123456789"));
    std::string strLog = strDir + "/update.log";
    // The log has to be open before the checks run, and it is closed before its text is read back.
    ASSERT_EQ(UPDATE_OpenLog(strLog.c_str()), 0);
    std::string strOut = testenv::CaptureStdout([&] {
        EXPECT_EQ(PACKET_CheckCrc(0x0376E6E7u, strPkg.c_str()), 0);
        // The expected value is one too high while the count stays 0x0376E6E7, which the log shows
        // in decimal as 58124008 against 58124007.
        EXPECT_EQ(PACKET_CheckCrc(0x0376E6E8u, strPkg.c_str()), -1);
        EXPECT_EQ(PACKET_CheckCrc(0, (strDir + "/missing").c_str()), -1);
        // A directory can be opened read-only, so this case gets past the open and fails in the
        // count, unlike the missing file above.
        EXPECT_EQ(PACKET_CheckCrc(0, strDir.c_str()), -1);
    });
    UPDATE_CloseLog();
    EXPECT_EQ(strOut, "read head file failed!") << "only the directory read reaches the console";
    std::string strLogText = testenv::ReadFile(strLog);
    EXPECT_NE(strLogText.find("Read head crc: 58124007, count file crc: 58124007.\n"), std::string::npos) << strLogText;
    EXPECT_NE(strLogText.find("Read head crc: 58124008, count file crc: 58124007.\n"), std::string::npos);
    EXPECT_NE(strLogText.find("open file " + strDir + "/missing failed!\n"), std::string::npos);
    EXPECT_NE(strLogText.find("Count crc failed!\n"), std::string::npos);
}
