#include "package/crc.h"
#include "package_fixture.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using pkgtest::Fwpkg;

namespace {

class FwpkgTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strDir = testenv::MakeTempDir("fwpkg");
        m_strUboot = pkgtest::Pattern(3000, 10);
        m_strKernel = pkgtest::Pattern(0x40000 * 3 + 5, 11);
        m_strUpdater = pkgtest::Pattern(777, 12);
        testenv::WriteFile(Path("u-boot.bin"), m_strUboot);
        testenv::WriteFile(Path("uImage"), m_strKernel);
        testenv::WriteFile(Path("busybox"), m_strUpdater);
    }
    std::string Path(const std::string &strName) const { return m_strDir + "/" + strName; }

    int Create(const std::string &strOut, std::vector<std::string> extra, std::string *pstrOut = nullptr)
    {
        std::vector<std::string> args = {"create", "-o", Path(strOut)};
        args.insert(args.end(), extra.begin(), extra.end());
        return Fwpkg(args, pstrOut);
    }

    std::string m_strDir;
    std::string m_strUboot;
    std::string m_strKernel;
    std::string m_strUpdater;
};

} // namespace

TEST_F(FwpkgTool, CreateListVerifyExtract)
{
    std::string strOut;
    ASSERT_EQ(Create("Program.bin",
                     {"--inner", "V2.1.0 build 7", "--unnamed", "nvr", "--pub", "B3601P06", "--compat",
                      "HXR510-04M$HXR510-08M", "--compat", "HXR-K200-C4@16", "--image", "0=" + Path("u-boot.bin"),
                      "--image", "3=" + Path("uImage") + "@0x200000", "--image", "8=" + Path("busybox"), "--name",
                      "8=update program"},
                     &strOut),
              0)
        << strOut;
    std::string strPayload = m_strUboot + m_strKernel + m_strUpdater;
    std::uint32_t ulCrc = PACKET_CrcUpdate(strPayload.data(), strPayload.size(), 0xFFFFFFFFu);
    char szCrc[16];
    std::snprintf(szCrc, sizeof(szCrc), "0x%08X", ulCrc);

    ASSERT_EQ(Fwpkg({"list", Path("Program.bin")}, &strOut), 0) << strOut;
    std::string strWant = "inner: V2.1.0 build 7\nunnamed: nvr\npub: B3601P06\ncrcSum: " + std::to_string(ulCrc) +
                          "\nexpected: " + szCrc +
                          "\ncompat: HXR510-04M\ncompat: HXR510-08M\ncompat: HXR-K200-C4@16\ncount: 9\n"
                          "entry 0: length 3000 offset 4096 flash 0x00000000 name u-boot.bin\n";
    for (int i = 1; i <= 2; ++i) {
        strWant += "entry " + std::to_string(i) + ": length 0 offset 0 flash 0x00000000 name \n";
    }
    strWant += "entry 3: length " + std::to_string(m_strKernel.size()) + " offset 7096 flash 0x00200000 name uImage\n";
    for (int i = 4; i <= 7; ++i) {
        strWant += "entry " + std::to_string(i) + ": length 0 offset 0 flash 0x00000000 name \n";
    }
    strWant += "entry 8: length 777 offset " + std::to_string(0x1000 + 3000 + m_strKernel.size()) +
               " flash 0x00000000 name update program\n";
    EXPECT_EQ(strOut, strWant);

    ASSERT_EQ(Fwpkg({"verify", Path("Program.bin")}, &strOut), 0);
    EXPECT_EQ(strOut, "checksum ok: " + std::string(szCrc) + " (" + std::to_string(ulCrc) + ")\n");

    const std::pair<const char *, const std::string *> aEntries[] = {
        {"0", &m_strUboot}, {"3", &m_strKernel}, {"8", &m_strUpdater}};
    for (auto [pszIndex, pstrData] : aEntries) {
        std::string strTarget = Path(std::string("out") + pszIndex);
        ASSERT_EQ(Fwpkg({"extract", Path("Program.bin"), pszIndex, strTarget}, &strOut), 0) << strOut;
        EXPECT_EQ(testenv::ReadFile(strTarget), *pstrData) << pszIndex;
    }
    // An absent entry extracts as an empty file.
    ASSERT_EQ(Fwpkg({"extract", Path("Program.bin"), "1", Path("out1")}, &strOut), 0) << strOut;
    EXPECT_EQ(testenv::ReadFile(Path("out1")), "");
}

TEST_F(FwpkgTool, ChecksumDependsOnThePayloadOnly)
{
    ASSERT_EQ(Create("a.bin", {"--inner", "A", "--pub", "B3601P01", "--compat", "X", "--image",
                               "3=" + Path("uImage")}),
              0);
    // Another head, another list, and the same data under another index.
    ASSERT_EQ(Create("b.bin", {"--inner", "B", "--pub", "B3601P02", "--compat", "Y$Z", "--image",
                               "5=" + Path("uImage") + "@0x1000"}),
              0);
    std::string strA;
    std::string strB;
    ASSERT_EQ(Fwpkg({"verify", Path("a.bin")}, &strA), 0);
    ASSERT_EQ(Fwpkg({"verify", Path("b.bin")}, &strB), 0);
    EXPECT_EQ(strA, strB);
}

TEST_F(FwpkgTool, HeadsForBadPackages)
{
    struct CASE_S {
        const char *pszWhat;
        std::vector<std::string> args;
        int iVerify;
        std::string strHeadLines; // the first list lines up to "expected:"
    };
    const std::string strImage = "3=" + m_strDir + "/uImage";
    const CASE_S aCases[] = {
        {"given decimal crcSum", {"--pub", "P", "--crc-sum", "12345", "--image", strImage}, 1,
         "inner: \nunnamed: \npub: P\ncrcSum: 12345\nexpected: 0x00003039\n"},
        {"hexadecimal crcSum", {"--crc-sum", "0xABCD", "--image", strImage}, 1,
         "inner: \nunnamed: \npub: \ncrcSum: 0xABCD\nexpected: 0x00000000\n"},
        {"no crcSum", {"--inner", "I", "--pub", "P", "--no-crc-sum", "--image", strImage}, 1,
         "inner: I\nunnamed: \npub: P\ncrcSum: (none)\nexpected: 0x00000000\n"},
        {"raw head", {"--head", "only inner", "--image", strImage}, 1,
         "inner: only inner\nunnamed: \npub: \ncrcSum: (none)\nexpected: 0x00000000\n"},
        {"raw head filling the area", {"--head", std::string(256, 'h'), "--image", strImage}, 1,
         "inner: " + std::string(128, 'h') + "\nunnamed: \npub: \ncrcSum: (none)\nexpected: 0x00000000\n"},
    };
    for (const auto &c : aCases) {
        std::string strOut;
        ASSERT_EQ(Create("bad.bin", c.args, &strOut), 0) << c.pszWhat << ": " << strOut;
        EXPECT_EQ(Fwpkg({"verify", Path("bad.bin")}, &strOut), c.iVerify) << c.pszWhat;
        EXPECT_EQ(strOut.rfind("checksum mismatch: head ", 0), 0u) << c.pszWhat << ": " << strOut;
        ASSERT_EQ(Fwpkg({"list", Path("bad.bin")}, &strOut), 0) << c.pszWhat << ": " << strOut;
        EXPECT_EQ(strOut.substr(0, c.strHeadLines.size()), c.strHeadLines) << c.pszWhat;
    }
    // A compatibility list that fills its area has no NUL; the tool lists it without overrunning.
    std::string strOut;
    ASSERT_EQ(Create("full.bin", {"--compat", std::string(1792, 'c'), "--image", strImage}, &strOut), 0) << strOut;
    ASSERT_EQ(Fwpkg({"list", Path("full.bin")}, &strOut), 0);
    EXPECT_NE(strOut.find("compat: " + std::string(1792, 'c') + "\ncount: 4\n"), std::string::npos);
    // The count word and a cut file, for directory tests.
    ASSERT_EQ(Create("count.bin", {"--count", "15", "--image", strImage}), 0);
    EXPECT_NE(Fwpkg({"list", Path("count.bin")}, &strOut), 0);
    EXPECT_NE(strOut.find("count: 15\n"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("count 15 is outside 1..14"), std::string::npos) << strOut;
    ASSERT_EQ(Create("cut.bin", {"--truncate", "2048", "--image", strImage}), 0);
    EXPECT_EQ(testenv::ReadFile(Path("cut.bin")).size(), 2048u);
    // A raw entry whose data run past the end of the file.
    ASSERT_EQ(Create("past.bin", {"--image", strImage, "--entry", "4=1000000,4096,0x80000", "--name", "4=past"}), 0);
    ASSERT_EQ(Fwpkg({"list", Path("past.bin")}, &strOut), 0);
    EXPECT_NE(strOut.find("entry 4: length 1000000 offset 4096 flash 0x00080000 name past\n"), std::string::npos)
        << strOut;
    EXPECT_EQ(Fwpkg({"extract", Path("past.bin"), "4", Path("past.out")}, &strOut), 2);
    EXPECT_NE(strOut.find("the package ends early"), std::string::npos) << strOut;
}

TEST_F(FwpkgTool, BadCommandLinesFailClearly)
{
    struct CASE_S {
        std::vector<std::string> args;
        const char *pszMessage;
    };
    const CASE_S aCases[] = {
        {{}, "usage:"},
        {{"frobnicate"}, "unknown command frobnicate"},
        {{"create"}, "no output file"},
        {{"create", "-o", "/tmp/x.bin", "--bogus", "1"}, "unknown option --bogus"},
        {{"create", "-o", "/tmp/x.bin", "--inner"}, "--inner needs a value"},
        {{"create", "-o", "/tmp/x.bin", "--image", "14=/etc/hostname"}, "INDEX must be 0..13"},
        {{"create", "-o", "/tmp/x.bin", "--image", "3"}, "expected INDEX=..."},
        {{"create", "-o", "/tmp/x.bin", "--image", "3=/nonexistent/file"}, "cannot open /nonexistent/file"},
        {{"create", "-o", "/tmp/x.bin", "--image", "3=/etc/hostname", "--image", "3=/etc/hostname"}, "given twice"},
        {{"create", "-o", "/tmp/x.bin", "--count", "12x"}, "not a number"},
        {{"create", "-o", "/tmp/x.bin", "--count", "4294967296"}, "not a number"},
        {{"create", "-o", "/tmp/x.bin", "--entry", "3=1"}, "expected INDEX=LENGTH,OFFSET"},
        {{"create", "-o", "/tmp/x.bin", "--name", "3=x"}, "has no --image or --entry"},
        {{"create", "-o", "/tmp/x.bin", "--inner", std::string(300, 'i')}, "the head area holds 256"},
        {{"create", "-o", "/tmp/x.bin", "--head", "h", "--pub", "p"}, "--head replaces"},
        {{"create", "-o", "/tmp/x.bin", "--compat", std::string(1793, 'c')}, "holds 1792"},
        {{"create", "-o", "/nonexistent/dir/x.bin"}, "cannot create /nonexistent/dir/x.bin"},
        {{"list"}, "wrong number of arguments"},
        {{"list", "/nonexistent.bin"}, "cannot open /nonexistent.bin"},
        {{"verify", "/nonexistent.bin"}, "cannot open /nonexistent.bin"},
        {{"extract", "/nonexistent.bin", "3", "/tmp/o"}, "cannot open /nonexistent.bin"},
        {{"extract", "/etc/hostname", "x", "/tmp/o"}, "INDEX x is not a number"},
    };
    for (const auto &c : aCases) {
        std::string strOut;
        EXPECT_EQ(Fwpkg(c.args, &strOut), 2) << c.pszMessage;
        EXPECT_NE(strOut.find(c.pszMessage), std::string::npos) << c.pszMessage << " in: " << strOut.substr(0, 200);
    }
    EXPECT_FALSE(testenv::FileExists("/tmp/x.bin")) << "a failed create leaves no package behind";

    std::string strOut;
    ASSERT_EQ(Create("Program.bin", {"--image", "2=" + Path("busybox")}), 0);
    EXPECT_EQ(Fwpkg({"extract", Path("Program.bin"), "3", Path("o")}, &strOut), 2);
    EXPECT_NE(strOut.find("entry 3 is beyond the directory (count 3)"), std::string::npos) << strOut;
    EXPECT_EQ(Fwpkg({"extract", Path("Program.bin"), "2", "/nonexistent/dir/o"}, &strOut), 2);
    EXPECT_NE(strOut.find("open pszUnpackFileName file:/nonexistent/dir/o. fail"), std::string::npos) << strOut;

    ASSERT_EQ(Fwpkg({"--help"}, &strOut), 0);
    for (const char *pszWord : {"create", "list", "verify", "extract", "--image", "--crc-sum", "--count", "--entry",
                                "--truncate", "Exit status"}) {
        EXPECT_NE(strOut.find(pszWord), std::string::npos) << pszWord;
    }
}
