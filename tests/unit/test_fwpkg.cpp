/*
 * Drives the fwpkg command-line tool and compares its exit status, printed text and written files
 * with exact expectations. The fixture writes three payload files into a temporary directory, a
 * helper builds packages from them, and the tests feed those packages to the tool's other
 * commands. Most tests loop over a local table of cases. The statuses expected are 0 for success,
 * 1 for a checksum or signature that does not pass, 2 for a bad command line or an unusable file,
 * and 3 for a package shorter than its entries claim. The last test starts the tool by fork and
 * exec, because it has to change the file while the tool is running.
 */
#include "package/crc.h"
#include "package_fixture.h"
#include "test_env.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

using pkgtest::Fwpkg;

namespace {

// GoogleTest builds a new fixture object for each test, so a package made in one test is not seen
// through the members of another. The file names and the bytes in the members belong together: a
// test passes the name to the tool and compares the result with the member.
class FwpkgTool : public ::testing::Test {
protected:
    // Runs before each test body. The payloads are kept in memory as well as on disk, so that an
    // extracted file can be compared with what was put in without reading the source file again.
    void SetUp() override
    {
        m_strDir = testenv::MakeTempDir("fwpkg");
        // These sizes appear as literals further down. With data starting at 0x1000, the 3000
        // bytes of u-boot.bin put the next entry at 4096 + 3000 = 7096 = 0x1bb8, so changing this
        // length breaks the expected list text.
        m_strUboot = pkgtest::Pattern(3000, 10);
        // 0x40000 * 3 + 5 is 786437 bytes, the length the list, extract and sign expectations
        // spell out. A package holding this file alone is 4096 + 786437 = 790533 bytes long.
        m_strKernel = pkgtest::Pattern(0x40000 * 3 + 5, 11);
        m_strUpdater = pkgtest::Pattern(777, 12);
        testenv::WriteFile(Path("u-boot.bin"), m_strUboot);
        testenv::WriteFile(Path("uImage"), m_strKernel);
        testenv::WriteFile(Path("busybox"), m_strUpdater);
    }
    std::string Path(const std::string &strName) const
    {
        return m_strDir + "/" + strName;
    }

    // Returns the tool's exit status and hands pstrOut on to receive the output. The output name
    // is relative to the temporary directory, but file names inside extra are passed unchanged, so
    // callers wrap those in Path themselves.
    int Create(const std::string &strOut, std::vector<std::string> extra, std::string *pstrOut = nullptr)
    {
        std::vector<std::string> args = {"create", "-o", Path(strOut)};
        args.insert(args.end(), extra.begin(), extra.end());
        // Packages for a board, unless the case says otherwise.
        if (std::find(args.begin(), args.end(), "--compat") == args.end() &&
            std::find(args.begin(), args.end(), "--any-board") == args.end()) {
            // The search above compares whole arguments, so it finds "--compat" as a word of its
            // own but not "--compat=LIST". A case using the joined form, or one that tests a
            // missing list, has to call Fwpkg directly; otherwise this default would be added to
            // its command line.
            args.insert(args.end(), {"--compat", "NVR-TEST"});
        }
        return Fwpkg(args, pstrOut);
    }

    std::string m_strDir;
    std::string m_strUboot;
    std::string m_strKernel;
    std::string m_strUpdater;
};

} // namespace

// Follows one package through create, list, verify and extract. It has entries 0, 3 and 8 only,
// which makes the directory count 9 (highest index plus one) and leaves six empty entries between
// them.
TEST_F(FwpkgTool, CreateListVerifyExtract)
{
    std::string strOut;
    ASSERT_EQ(
        Create("Program.bin",
               {"--inner", "V2.1.0 build 7", "--unnamed", "nvr", "--pub", "B3601P06", "--compat",
                "HXR510-04M$HXR510-08M", "--compat", "HXR-K200-C4@16", "--image", "0=" + Path("u-boot.bin"), "--image",
                "3=" + Path("uImage") + "@0x200000", "--image", "8=" + Path("busybox"), "--name", "8=update program"},
               &strOut),
        0)
        << strOut;
    // The payload is the three files joined in index order with nothing between them, which is
    // also how the expected offsets run. Padding or another order would change both the checksum
    // and the offsets.
    std::string strPayload = m_strUboot + m_strKernel + m_strUpdater;
    // The CRC starts from 0xFFFFFFFF and its result is used as it is returned, with no inversion
    // afterwards. The same value must show up in the list and in verify, in hex and in decimal.
    std::uint32_t ulCrc = PACKET_CrcUpdate(strPayload.data(), strPayload.size(), 0xFFFFFFFFu);
    char szCrc[16];
    std::snprintf(szCrc, sizeof(szCrc), "0x%08X", ulCrc);
    char szUpdaterOffset[16];
    // Entry 8 follows the kernel directly: 4096 + 3000 + 786437 = 793533, printed as 0xc1bbd. The
    // format is lower case without leading zeros, unlike the checksum's eight upper-case digits.
    std::snprintf(szUpdaterOffset, sizeof(szUpdaterOffset), "0x%zx", 0x1000 + 3000 + m_strKernel.size());

    // Sizes in bytes with MiB, offsets in hex, the crcSum's value in hex with its text; the
    // empty entries named only, and listed with --all.
    ASSERT_EQ(Fwpkg({"list", Path("Program.bin")}, &strOut), 0) << strOut;
    // The head lines come in a fixed order, and the first compatibility option holds two names
    // split at the dollar sign, so three compat lines result from two options. An image without
    // --name is listed under its file's base name, as u-boot.bin shows.
    const std::string strHead = "inner: V2.1.0 build 7\nunnamed: nvr\npub: B3601P06\ncrcSum: " + std::string(szCrc) +
                                " (head text \"" + std::to_string(ulCrc) +
                                "\")\ncompat: HXR510-04M\ncompat: HXR510-08M\ncompat: HXR-K200-C4@16\ncount: 9\n"
                                "entry 0: length 3000 (0.00 MiB) offset 0x1000 flash 0x00000000 name u-boot.bin\n";
    const std::string strKernel = "entry 3: length 786437 (0.75 MiB) offset 0x1bb8 flash 0x00200000 name uImage\n";
    const std::string strUpdater = "entry 8: length 777 (0.00 MiB) offset " + std::string(szUpdaterOffset) +
                                   " flash 0x00000000 name update program\n";
    // The short form replaces the empty entries with one line after the last filled entry, and the
    // family line follows it.
    std::string strWant =
        strHead + strKernel + strUpdater + "empty entries: 1 2 4 5 6 7 (--all lists them)\nfamily: 8 NAND mask 0xff\n";
    // Only the start of the output is compared, since the component lines come after this text and
    // are checked separately below.
    EXPECT_EQ(strOut.substr(0, strWant.size()), strWant);
    std::string strAll;
    ASSERT_EQ(Fwpkg({"list", "--all", Path("Program.bin")}, &strAll), 0) << strAll;
    strWant = strHead;
    // With --all the empty entries stand at their own index, so the expected text is rebuilt
    // around the filled ones: 0, then 1 and 2, then 3, then 4 to 7, then 8. An empty name leaves a
    // space before the line end.
    for (int i = 1; i <= 2; ++i) {
        strWant += "entry " + std::to_string(i) + ": length 0 (0.00 MiB) offset 0x0 flash 0x00000000 name \n";
    }
    strWant += strKernel;
    for (int i = 4; i <= 7; ++i) {
        strWant += "entry " + std::to_string(i) + ": length 0 (0.00 MiB) offset 0x0 flash 0x00000000 name \n";
    }
    strWant += strUpdater + "family: 8 NAND mask 0xff\n";
    EXPECT_EQ(strAll.substr(0, strWant.size()), strWant);
    // The components in the order of their partitions on the chip: u-boot 0x0, config 0x340000,
    // kernel 0xd40000, ActiveX 0x1540000, program 0x1ec0000; then those outside a partition.
    std::size_t ulAt = 0;
    // Each search starts where the previous component was found, so a component printed too early
    // is reported as missing. The leading newline ties the match to the start of a line.
    for (const char *pszComp : {"u-boot", "config", "uImage", "activex", "program", "oem", "updater"}) {
        std::size_t ulNext = strOut.find(std::string("\ncomponent ") + pszComp + ":", ulAt);
        EXPECT_NE(ulNext, std::string::npos) << pszComp << " after offset " << ulAt << " in:\n" << strOut;
        // After a miss the position stays at the last component found. Using npos as the next
        // start would make all later names fail too and hide which one was out of place.
        ulAt = ulNext == std::string::npos ? ulAt : ulNext;
    }
    // Then where the build's family installs each part of it.
    EXPECT_NE(
        strOut.find("\ncomponent u-boot: entry 0 device /dev/mtd1 partition uboot offset 0x0 size 786432 (0.75 MiB) "
                    "length 3000 (0.00 MiB) flash 0x0 fill 0.4% fits\n"),
        std::string::npos)
        << strOut;
    // The package has no entry 4, yet its partition is still listed, marked absent and without
    // length, flash or fill figures.
    EXPECT_NE(strOut.find("\ncomponent program: entry 4 device /dev/mtd5 partition program offset 0x1ec0000 size "
                          "101974016 (97.25 MiB) absent\n"),
              std::string::npos)
        << strOut;
    // The updater has no partition in this family's list, so its line gives the entry's name and
    // length and no verdict on whether it fits.
    EXPECT_NE(strOut.find("\ncomponent updater: entry 8 update program length 777 (0.00 MiB)\n"), std::string::npos)
        << strOut;

    ASSERT_EQ(Fwpkg({"verify", Path("Program.bin")}, &strOut), 0);
    EXPECT_EQ(strOut, "checksum ok: " + std::string(szCrc) + " (" + std::to_string(ulCrc) + ")\n");

    const std::pair<const char *, const std::string *> aEntries[] = {
        {"0", &m_strUboot}, {"3", &m_strKernel}, {"8", &m_strUpdater}};
    // The index string is used twice: as the INDEX argument and as the suffix of the output file,
    // such as out3 for entry 3.
    for (auto [pszIndex, pstrData] : aEntries) {
        std::string strTarget = Path(std::string("out") + pszIndex);
        ASSERT_EQ(Fwpkg({"extract", Path("Program.bin"), pszIndex, strTarget}, &strOut), 0) << strOut;
        EXPECT_EQ(testenv::ReadFile(strTarget), *pstrData) << pszIndex;
    }
    // An absent entry extracts as an empty file.
    ASSERT_EQ(Fwpkg({"extract", Path("Program.bin"), "1", Path("out1")}, &strOut), 0) << strOut;
    EXPECT_EQ(testenv::ReadFile(Path("out1")), "");
}

// The two packages differ in inner and pub text, compatibility list, entry index and flash address
// but carry the same uImage bytes. Equal verify output means that none of those fields enters the
// checksum.
TEST_F(FwpkgTool, ChecksumDependsOnThePayloadOnly)
{
    ASSERT_EQ(Create("a.bin", {"--inner", "A", "--pub", "B3601P01", "--compat", "X", "--image", "3=" + Path("uImage")}),
              0);
    // Another head, another list, and the same data under another index.
    ASSERT_EQ(Create("b.bin", {"--inner", "B", "--pub", "B3601P02", "--compat", "Y$Z", "--image",
                               "5=" + Path("uImage") + "@0x1000"}),
              0);
    std::string strA;
    std::string strB;
    ASSERT_EQ(Fwpkg({"verify", Path("a.bin")}, &strA), 0);
    ASSERT_EQ(Fwpkg({"verify", Path("b.bin")}, &strB), 0);
    // Both runs ended with status 0 and print the checksum in hex and decimal, so comparing the
    // whole lines compares the values as well.
    EXPECT_EQ(strA, strB);
}

// create can be told to write heads and directories that do not describe the data. This test pins
// down what verify, list and extract make of them, so the options used here must go on producing
// such packages with status 0.
TEST_F(FwpkgTool, HeadsForBadPackages)
{
    struct CASE_S {
        const char *pszWhat;
        std::vector<std::string> args;
        // The exit status expected of verify, which is 1 where the head's checksum and the
        // payload's differ.
        int iVerify;
        std::string strHeadLines; // the first list lines up to crcSum
    };
    const std::string strImage = "3=" + m_strDir + "/uImage";
    // The crcSum text is read as a decimal number. "12345" gives 0x3039, while "0xABCD" yields 0
    // although its text is still shown, and a head without the field also counts as 0. The last
    // case fills all 256 bytes of the head with one letter, and inner must stop after 128 of them.
    const CASE_S aCases[] = {
        {"given decimal crcSum",
         {"--pub", "P", "--crc-sum", "12345", "--image", strImage},
         1,
         "inner: \nunnamed: \npub: P\ncrcSum: 0x00003039 (head text \"12345\")\n"},
        {"hexadecimal crcSum",
         {"--crc-sum", "0xABCD", "--image", strImage},
         1,
         "inner: \nunnamed: \npub: \ncrcSum: 0x00000000 (head text \"0xABCD\")\n"},
        {"no crcSum",
         {"--inner", "I", "--pub", "P", "--no-crc-sum", "--image", strImage},
         1,
         "inner: I\nunnamed: \npub: P\ncrcSum: 0x00000000 (no crcSum field)\n"},
        {"raw head",
         {"--head", "only inner", "--image", strImage},
         1,
         "inner: only inner\nunnamed: \npub: \ncrcSum: 0x00000000 (no crcSum field)\n"},
        {"raw head filling the area",
         {"--head", std::string(256, 'h'), "--image", strImage},
         1,
         "inner: " + std::string(128, 'h') + "\nunnamed: \npub: \ncrcSum: 0x00000000 (no crcSum field)\n"},
    };
    for (const auto &c : aCases) {
        std::string strOut;
        ASSERT_EQ(Create("bad.bin", c.args, &strOut), 0) << c.pszWhat << ": " << strOut;
        EXPECT_EQ(Fwpkg({"verify", Path("bad.bin")}, &strOut), c.iVerify) << c.pszWhat;
        // rfind with position 0 can match only at the very start, so this is a test that the
        // output begins with the given text.
        EXPECT_EQ(strOut.rfind("checksum mismatch: head ", 0), 0u) << c.pszWhat << ": " << strOut;
        // list succeeds on the same package that verify has just turned down: a wrong checksum is
        // shown but does not change list's status.
        ASSERT_EQ(Fwpkg({"list", Path("bad.bin")}, &strOut), 0) << c.pszWhat << ": " << strOut;
        EXPECT_EQ(strOut.substr(0, c.strHeadLines.size()), c.strHeadLines) << c.pszWhat;
    }
    // A compatibility list that fills its area has no NUL; the tool lists it without overrunning.
    std::string strOut;
    // 1792 characters are the largest list create takes; the table of bad command lines has 1793
    // refused. Here the last character sits at the end of the area, so the length of the area has
    // to stop the reader.
    ASSERT_EQ(Create("full.bin", {"--compat", std::string(1792, 'c'), "--image", strImage}, &strOut), 0) << strOut;
    ASSERT_EQ(Fwpkg({"list", Path("full.bin")}, &strOut), 0);
    // The count line directly after the last letter shows that nothing beyond the area was
    // printed. The count is 4 because the only image has index 3.
    EXPECT_NE(strOut.find("compat: " + std::string(1792, 'c') + "\ncount: 4\n"), std::string::npos);
    // The count word and a cut file, for directory tests.
    ASSERT_EQ(Create("count.bin", {"--count", "15", "--image", strImage}), 0);
    EXPECT_NE(Fwpkg({"list", Path("count.bin")}, &strOut), 0);
    EXPECT_NE(strOut.find("count: 15\n"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("count 15 is outside 1..14"), std::string::npos) << strOut;
    ASSERT_EQ(Create("cut.bin", {"--truncate", "2048", "--image", strImage}), 0);
    // Data begins at 4096, so a file cut to 2048 bytes ends before any payload.
    EXPECT_EQ(testenv::ReadFile(Path("cut.bin")).size(), 2048u);
    // A raw entry whose data run past the end of the file.
    ASSERT_EQ(Create("past.bin", {"--image", strImage, "--entry", "4=1000000,4096,0x80000", "--name", "4=past"}), 0);
    // Listed, and named as cut short (exit 3): the file ends before the entry's data do.
    ASSERT_EQ(Fwpkg({"list", Path("past.bin")}, &strOut), 3);
    EXPECT_NE(strOut.find("entry 4: length 1000000 (0.95 MiB) offset 0x1000 flash 0x00080000 name past\n"),
              std::string::npos)
        << strOut;
    // The file is 4096 + 786437 = 790533 bytes, and the furthest entry ends at 4096 + 1000000 =
    // 1004096. The needed size comes from the largest end of an entry, not from the sum of the
    // lengths.
    EXPECT_NE(strOut.find("truncated: " + std::to_string(0x1000 + m_strKernel.size()) + " of " +
                          std::to_string(0x1000 + 1000000) + " bytes (the entries end at " +
                          std::to_string(0x1000 + 1000000) + ")\n"),
              std::string::npos)
        << strOut;
    // list can still describe a short package and reports 3, but extract cannot deliver the
    // entry's bytes and fails with 2.
    EXPECT_EQ(Fwpkg({"extract", Path("past.bin"), "4", Path("past.out")}, &strOut), 2);
    EXPECT_NE(strOut.find("the package ends early"), std::string::npos) << strOut;
}

TEST_F(FwpkgTool, BadCommandLinesFailClearly)
{
    // The arguments go to the tool exactly as written. They are not passed through Create, which
    // would add an output file and a compatibility list and so cover up several of the mistakes.
    struct CASE_S {
        std::vector<std::string> args;
        const char *pszMessage;
    };
    // Several cases sit one step past a limit: index 14 where 13 is the last, 4294967296 where 32
    // bits end at 4294967295, and 1793 characters for 1792 bytes. /etc/hostname serves as a file
    // that exists but is neither a package nor a key. A shortened long option is accepted: "--js"
    // gets as far as reading the file, and "--j=1" is reported under its full name --json.
    const CASE_S aCases[] = {
        {{}, "usage:"},
        {{"frobnicate"}, "unknown command frobnicate"},
        {{"create"}, "no output file"},
        {{"create", "-o", "/tmp/x.bin", "--compat", "X", "--bogus", "1"}, "unknown option --bogus"},
        {{"create", "-o", "/tmp/x.bin", "--compat", "X", "--bogus=1"},
         "unknown option --bogus (see fwpkg create --help)"},
        {{"create", "-o", "/tmp/x.bin", "-q"}, "unknown option -q"},
        {{"create", "-o", "/tmp/x.bin", "--compat", "X", "--inner"}, "--inner needs a value"},
        {{"create", "--compat", "X", "-o"}, "-o needs a value"},
        {{"create", "-o", "/tmp/x.bin", "--compat", "X", "stray"}, "unexpected argument stray"},
        {{"create", "-o", "/tmp/x.bin", "--image", "3=/etc/hostname"}, "no compatibility list (--compat LIST)"},
        {{"create", "-o", "/tmp/x.bin", "--compat", "", "--image", "3=/etc/hostname"}, "--any-board writes it anyway"},
        {{"create", "-o", "/tmp/x.bin", "--compat", "X", "--image", "14=/etc/hostname"}, "INDEX must be 0..13"},
        {{"create", "-o", "/tmp/x.bin", "--compat", "X", "--image", "3"}, "expected INDEX=..."},
        {{"create", "-o", "/tmp/x.bin", "--compat", "X", "--image", "3=/nonexistent/file"},
         "cannot open /nonexistent/file"},
        {{"create", "-o", "/tmp/x.bin", "--compat", "X", "--image", "3=/etc/hostname", "--image", "3=/etc/hostname"},
         "given twice"},
        {{"create", "-o", "/tmp/x.bin", "--compat", "X", "--count", "12x"}, "not a number"},
        {{"create", "-o", "/tmp/x.bin", "--compat", "X", "--count", "4294967296"}, "not a number"},
        {{"create", "-o", "/tmp/x.bin", "--compat", "X", "--entry", "3=1"}, "expected INDEX=LENGTH,OFFSET"},
        {{"create", "-o", "/tmp/x.bin", "--compat", "X", "--name", "3=x"}, "has no --image or --entry"},
        {{"create", "-o", "/tmp/x.bin", "--compat", "X", "--image", "3=/etc/hostname", "--inner",
          std::string(300, 'i')},
         "the head area holds 256"},
        {{"create", "-o", "/tmp/x.bin", "--compat", "X", "--head", "h", "--pub", "p"}, "--head replaces"},
        {{"create", "-o", "/tmp/x.bin", "--compat", std::string(1793, 'c'), "--image", "3=/etc/hostname"},
         "holds 1792"},
        {{"create", "-o", "/nonexistent/dir/x.bin", "--any-board", "--image", "3=/etc/hostname"},
         "cannot create /nonexistent/dir/x.bin"},
        {{"create", "-o", "/tmp/x.bin", "--compat", "X"}, "create: no entries (--component, --image or --entry)"},
        {{"create", "-o", "/tmp/x.bin", "--compat", "X", "--inner", "V1", "--count", "3"}, "no entries"},
        {{"list", "a.bin", "b.bin"}, "list: wrong number of arguments: expected [PACKAGE], got 2"},
        {{"list", "--json=yes", "a.bin"}, "list: option --json takes no value"},
        {{"map", "--family", "9"}, "--family 9: no board family of that number"},
        {{"map", "a.bin", "b.bin"}, "map: wrong number of arguments"},
        {{"map", "/nonexistent.bin"}, "cannot open /nonexistent.bin"},
        {{"verify"}, "verify: wrong number of arguments: expected PACKAGE, got 0"},
        {{"verify", "--pubkey", "/etc/hostname", "/etc/hostname"}, "no Ed25519 public key (PEM) in that file"},
        {{"verify", "--key-dir", "/nonexistent", "/etc/hostname"}, "--key-dir /nonexistent: No such file"},
        {{"keygen", "--key", "k"}, "keygen: needs --key KEY and one --pubkey PUB"},
        {{"keygen", "--key", "k", "--pubkey", "p", "extra"}, "keygen: wrong number of arguments"},
        {{"sign", "/etc/hostname"}, "sign: needs --key KEY"},
        {{"sign", "--key"}, "--key needs a value"},
        {{"extract", "/etc/hostname", "3"}, "extract: wrong number of arguments: expected PACKAGE INDEX OUT"},
        {{"list", "/nonexistent.bin"}, "cannot open /nonexistent.bin"},
        {{"verify", "/nonexistent.bin"}, "cannot open /nonexistent.bin"},
        {{"extract", "/nonexistent.bin", "3", "/tmp/o"}, "cannot open /nonexistent.bin"},
        {{"extract", "/etc/hostname", "x", "/tmp/o"}, "INDEX x is not a number"},
        {{"diff", "/etc/hostname"}, "diff: wrong number of arguments: expected A B, got 1"},
        {{"diff", "/nonexistent.bin", "/etc/hostname"}, "diff: cannot open /nonexistent.bin"},
        {{"diff", "--js", "/etc/hostname", "/etc/hostname"}, "diff: /etc/hostname: the file ends before the directory"},
        {{"diff", "--j=1", "a", "b"}, "diff: option --json takes no value"},
        {{"check"}, "no PACKAGE"},
        {{"check", "--board"}, "--board needs a value"},
        {{"check", "--bogus", "/etc/hostname"}, "unknown option --bogus"},
        {{"check", "--family", "9", "/etc/hostname"}, "no board family of that number"},
        {{"check", "/nonexistent.bin"}, "/nonexistent.bin: not a readable file"},
        {{"check", "kernel", "/etc/hostname"}, "the recorder does not take the selection (unknown: kernel"},
        {{"check", "--pubkey", "/etc/hostname", "/etc/hostname"}, "no Ed25519 public key (PEM) in that file"},
        {{"check", "--pubkey", "/nonexistent.pub", "/etc/hostname"}, "no Ed25519 public key (PEM) in that file"},
        {{"check", "--key-dir", "/nonexistent", "/etc/hostname"}, "--key-dir /nonexistent: No such file"},
        {{"check", "--json", "--loop", "/etc/hostname"}, "unknown option --loop"},
    };
    for (const auto &c : aCases) {
        std::string strOut;
        EXPECT_EQ(Fwpkg(c.args, &strOut), 2) << c.pszMessage;
        // Only a part of the output has to match, so the wording around a message may change. The
        // failure text quotes at most 200 characters, which keeps a long usage text from flooding
        // the log.
        EXPECT_NE(strOut.find(c.pszMessage), std::string::npos) << c.pszMessage << " in: " << strOut.substr(0, 200);
    }
    EXPECT_FALSE(testenv::FileExists("/tmp/x.bin")) << "a failed create leaves no package behind";

    std::string strOut;
    // The highest index here is 2, which makes the count 3 and the valid indexes 0 to 2. Index 3
    // is therefore an error, unlike an empty entry inside the directory, which extracts as an
    // empty file.
    ASSERT_EQ(Create("Program.bin", {"--image", "2=" + Path("busybox")}), 0);
    EXPECT_EQ(Fwpkg({"extract", Path("Program.bin"), "3", Path("o")}, &strOut), 2);
    EXPECT_NE(strOut.find("entry 3 is beyond the directory (count 3)"), std::string::npos) << strOut;
    EXPECT_EQ(Fwpkg({"extract", Path("Program.bin"), "2", "/nonexistent/dir/o"}, &strOut), 2);
    EXPECT_NE(strOut.find("open pszUnpackFileName file:/nonexistent/dir/o. fail"), std::string::npos) << strOut;

    ASSERT_EQ(Fwpkg({"--help"}, &strOut), 0);
    for (const char *pszWord : {"create", "list", "map", "check", "verify", "extract", "keygen", "sign", "--version",
                                "COMMAND --help", "Exit status"}) {
        EXPECT_NE(strOut.find(pszWord), std::string::npos) << pszWord;
    }
}

// Every command answers --help (also among other options) and --version, with status 0 and
// nothing done; its help names its options.
TEST_F(FwpkgTool, EveryCommandHasHelpAndVersion)
{
    // The options are words that must occur somewhere in the command's help. They need not be
    // whole options: "A B" and "INDEX OUT" are pieces of the usage line.
    struct CASE_S {
        const char *pszCmd;
        std::vector<const char *> options;
    };
    const CASE_S aCases[] = {
        {"create", {"--output", "--compat", "--any-board", "--component", "--image", "--crc-sum", "--truncate"}},
        {"list", {"--family", "--all", "--json"}},
        {"map", {"--family", "--json"}},
        {"check", {"--board", "--version-file", "--uboot-version", "--pubkey", "--key-dir", "--json", "-loop"}},
        {"verify", {"--pubkey", "--key-dir"}},
        {"diff", {"--json", "A B"}},
        {"extract", {"INDEX OUT"}},
        {"keygen", {"--key", "--pubkey"}},
        {"sign", {"--key"}},
    };
    for (const auto &c : aCases) {
        std::string strOut;
        ASSERT_EQ(Fwpkg({c.pszCmd, "--help"}, &strOut), 0) << c.pszCmd << ": " << strOut;
        // The usage line has to come first and name the command itself, so the general help
        // printed for a command would fail here.
        EXPECT_EQ(strOut.rfind(std::string("usage: fwpkg ") + c.pszCmd, 0), 0u) << strOut;
        for (const char *pszOpt : c.options) {
            EXPECT_NE(strOut.find(pszOpt), std::string::npos) << c.pszCmd << " --help lacks " << pszOpt;
        }
        // --help among other words ends the command line there; what follows is not read.
        const std::string strHelp = strOut;
        // Without --help this line would be an error for more than one reason, as x was not
        // created and --bogus is no option. Status 0 shows that help is answered before either is
        // looked at.
        ASSERT_EQ(Fwpkg({c.pszCmd, Path("x"), "--help", "--bogus"}, &strOut), 0) << c.pszCmd;
        EXPECT_EQ(strOut, strHelp);
        ASSERT_EQ(Fwpkg({c.pszCmd, "--version"}, &strOut), 0) << c.pszCmd;
        EXPECT_EQ(strOut, "fwpkg " FWPKG_TEST_VERSION "\n");
    }
    // Nothing is written.
    std::string strOut;
    // --help stands last here, after a complete output option, and still keeps create from opening
    // the file.
    ASSERT_EQ(Fwpkg({"create", "-o", Path("h.bin"), "--compat", "X", "--help"}, &strOut), 0);
    EXPECT_FALSE(testenv::FileExists(Path("h.bin")));
    ASSERT_EQ(Fwpkg({"--version"}, &strOut), 0);
    EXPECT_EQ(strOut, "fwpkg " FWPKG_TEST_VERSION "\n");
}

// Options go in any order and as --opt=value; each command that writes says what it wrote.
TEST_F(FwpkgTool, OptionsInAnyOrderAndWhatWasWritten)
{
    std::string strOut;
    ASSERT_EQ(Fwpkg({"keygen", "--pubkey", Path("b.pub"), "--key", Path("b.key")}, &strOut), 0) << strOut;
    EXPECT_EQ(strOut.rfind("wrote " + Path("b.key") + " (private key, keep it secret) and " + Path("b.pub") +
                               " (public key for /etc/update/keys): fingerprint ",
                           0),
              0u)
        << strOut;
    // The fingerprint is the last word of the line. Taking 16 characters from after the last space
    // leaves out the newline, and the next check makes sure they are lower-case hex digits.
    const std::string strFp = strOut.substr(strOut.rfind(' ') + 1, 16);
    EXPECT_EQ(strFp.find_first_not_of("0123456789abcdef"), std::string::npos) << strOut;
    ASSERT_EQ(Fwpkg({"keygen", "--key=" + Path("c.key"), "--pubkey=" + Path("c.pub")}, &strOut), 0) << strOut;

    // The same package from the options in two orders, one with --opt=value.
    ASSERT_EQ(Fwpkg({"create", "--image", "3=" + Path("uImage"), "--compat=HXR510-04M", "--pub", "R6110P02", "--output",
                     Path("a.bin")},
                    &strOut),
              0)
        << strOut;
    EXPECT_EQ(strOut, "wrote " + Path("a.bin") + ": 790533 (0.75 MiB), 1 entry, for HXR510-04M\n");
    // This run covers the remaining spellings: -o with its value attached, and --image=3=FILE,
    // where only the first equals sign separates the option from its value.
    ASSERT_EQ(Fwpkg({"create", "-o" + Path("b.bin"), "--pub=R6110P02", "--compat", "HXR510-04M",
                     "--image=3=" + Path("uImage")},
                    &strOut),
              0)
        << strOut;
    // Equal bytes mean that neither the order of the options nor the output name finds its way
    // into the package.
    EXPECT_EQ(testenv::ReadFile(Path("a.bin")), testenv::ReadFile(Path("b.bin")));

    ASSERT_EQ(Fwpkg({"sign", Path("a.bin"), "--key", Path("b.key")}, &strOut), 0) << strOut;
    EXPECT_EQ(strOut, "signed " + Path("a.bin") + " with " + Path("b.key") + ": key fingerprint " + strFp +
                          ", 790533 bytes signed\n");
    ASSERT_EQ(Fwpkg({"sign", "--key=" + Path("b.key"), Path("b.bin")}, &strOut), 0) << strOut;
    // Ed25519 signatures are deterministic, so the same key over the same bytes gives the same
    // signature. The files stay equal only if signing adds nothing that varies from run to run,
    // such as a time.
    EXPECT_EQ(testenv::ReadFile(Path("a.bin")), testenv::ReadFile(Path("b.bin")));

    // verify: the key after the package, several keys, a key directory; the signer named.
    struct CASE_S {
        std::vector<std::string> args;
        int iExit;
        std::string strLine;
    };
    ::mkdir(Path("keys").c_str(), 0755);
    testenv::WriteFile(Path("keys/c.pub"), testenv::ReadFile(Path("c.pub")));
    // The directory now holds the signer's key beside a foreign one, so verify has to try more
    // than one key and name the one that matched.
    testenv::WriteFile(Path("keys/b.pub"), testenv::ReadFile(Path("b.pub")));
    ::mkdir(Path("damaged").c_str(), 0755);
    // The file has the PEM opening line but no usable key. It still counts as a key file, which is
    // what sets this directory apart from the empty one.
    testenv::WriteFile(Path("damaged/b.pub"), "-----BEGIN PUBLIC KEY-----\nnot a key\n");
    ::mkdir(Path("empty").c_str(), 0755);
    // b.key signed the package, so c.pub alone gives status 1, while c.pub followed by b.pub gives
    // 0. The signer is named by file name only, without its directory.
    const CASE_S aCases[] = {
        {{Path("a.bin"), "--pubkey", Path("b.pub")}, 0, "signature ok: key b.pub fingerprint " + strFp},
        {{"--pubkey=" + Path("c.pub"), "--pubkey", Path("b.pub"), Path("a.bin")},
         0,
         "signature ok: key b.pub fingerprint " + strFp},
        {{"--pubkey", Path("c.pub"), Path("a.bin")},
         1,
         "signature refused: signed by a key that is not trusted (signer's fingerprint " + strFp + ")"},
        {{"--key-dir", Path("keys"), Path("a.bin")}, 0, "signature ok: key b.pub fingerprint " + strFp},
        // A directory whose only key is damaged trusts nothing, yet requires a signature.
        {{"--key-dir", Path("damaged"), Path("a.bin")}, 1, "signature refused: signed by a key that is not trusted"},
        {{"--key-dir", Path("empty"), Path("a.bin")}, 0, "signature not required: " + Path("empty") + " holds no key"},
    };
    for (const auto &c : aCases) {
        std::vector<std::string> args = {"verify"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(Fwpkg(args, &strOut), c.iExit) << c.strLine << ": " << strOut;
        // The leading newline demands that the signature line starts a line of its own and is not
        // the first line of the output.
        EXPECT_NE(strOut.find("\n" + c.strLine), std::string::npos) << c.strLine << " in: " << strOut;
    }
    // strOut still holds the output of the last case, the empty key directory: the checksum is
    // reported even when no signature is required.
    EXPECT_NE(strOut.find("checksum ok: "), std::string::npos) << strOut;

    // a.bin is signed by now, and the extracted entry must still be exactly the kernel's bytes
    // with nothing of the signature in it.
    ASSERT_EQ(Fwpkg({"extract", Path("a.bin"), "3", Path("k.out")}, &strOut), 0) << strOut;
    EXPECT_EQ(strOut, "wrote " + Path("k.out") + ": entry 3, 786437 (0.75 MiB)\n");
    EXPECT_EQ(testenv::ReadFile(Path("k.out")), m_strKernel);
}

namespace {

// One component's place in a family: the name --component takes, the directory index it must land
// in, and the flash address it must be given. The names have to match the tool's own spelling
// letter for letter, including slvaeuboot.
struct PLACED_S {
    const char *pszName;
    unsigned uIndex;
    std::uint32_t ulFlash;
};

// Where each family reads each component from, as its board documentation gives it.
struct FAMILY_CASE_S {
    int iFamily;
    std::vector<PLACED_S> placed;
};

// The flash column is what create has to fill in by itself when a component is given by name.
// bootlogo, oem and updater have 0 in each family that lists them. Family 5 is the one that puts
// u-boot in entry 1, and its program address 0x80000000 needs the unsigned 32-bit type.
const FAMILY_CASE_S g_aFamilies[] = {
    {0,
     {{"u-boot", 0, 0},
      {"config", 2, 0},
      {"uImage", 3, 0},
      {"program", 4, 0},
      {"activex", 5, 0},
      {"oem", 10, 0},
      {"updater", 8, 0}}},
    {1, {{"u-boot", 0, 0}, {"config", 2, 0}, {"uImage", 3, 0}, {"program", 4, 0}}},
    {2, {{"u-boot", 0, 0}, {"config", 2, 0}, {"uImage", 3, 0}, {"program", 4, 0}, {"oem", 10, 0}, {"updater", 8, 0}}},
    {3,
     {{"u-boot", 0, 0},
      {"config", 2, 0xa0000},
      {"uImage", 3, 0x270000},
      {"program", 4, 0x570000},
      {"activex", 5, 0x14e0000},
      {"bootlogo", 7, 0},
      {"oem", 10, 0},
      {"updater", 8, 0},
      {"slvaeuboot", 11, 0x16e0000},
      {"slavekernel", 12, 0x1700000},
      {"slaveprogram", 13, 0x1a00000}}},
    {4,
     {{"u-boot", 0, 0},
      {"config", 2, 0x50000},
      {"uImage", 3, 0xb0000},
      {"program", 4, 0x200000},
      {"bootlogo", 7, 0},
      {"oem", 10, 0},
      {"updater", 8, 0}}},
    {5,
     {{"u-boot", 1, 0x100000},
      {"config", 2, 0x1c300000},
      {"uImage", 3, 0x4200000},
      {"program", 4, 0x80000000},
      {"activex", 5, 0x14300000},
      {"bootlogo", 7, 0},
      {"oem", 10, 0},
      {"updater", 8, 0},
      {"slavekernel", 12, 0xc300000}}},
    {6,
     {{"u-boot", 0, 0},
      {"config", 2, 0},
      {"uImage", 3, 0},
      {"program", 4, 0},
      {"activex", 5, 0},
      {"oem", 10, 0},
      {"updater", 8, 0}}},
    {7,
     {{"u-boot", 0, 0},
      {"config", 2, 0},
      {"uImage", 3, 0},
      {"program", 4, 0},
      {"activex", 5, 0},
      {"bootlogo", 7, 0},
      {"oem", 10, 0},
      {"updater", 8, 0},
      {"slvaeuboot", 11, 0},
      {"slavekernel", 12, 0},
      {"slaveprogram", 13, 0}}},
    {8,
     {{"u-boot", 0, 0},
      {"config", 2, 0},
      {"uImage", 3, 0},
      {"program", 4, 0},
      {"activex", 5, 0},
      {"oem", 10, 0},
      {"updater", 8, 0}}},
};

} // namespace

// A package built by component names is byte for byte the one the index form gives, on every family.
TEST_F(FwpkgTool, ComponentsByNameGiveTheIndexFormsPackage)
{
    for (const auto &c : g_aFamilies) {
        // Both command lines grow side by side in the loop below. Only this one carries --family,
        // as the index form states each index and address itself.
        std::vector<std::string> byName = {"--family", std::to_string(c.iFamily), "--pub", "B3601P06"};
        std::vector<std::string> byIndex = {"--pub", "B3601P06"};
        unsigned uSeed = 20;
        for (const auto &p : c.placed) {
            std::string strFile = Path(std::string(p.pszName) + ".img");
            // Each component gets its own length and content, for example 1020 bytes for the first
            // and 1022 for the third. Two components swapped between entries would therefore
            // change the package.
            testenv::WriteFile(strFile, pkgtest::Pattern(1000 + uSeed, uSeed));
            ++uSeed;
            byName.insert(byName.end(), {"--component", std::string(p.pszName) + "=" + strFile});
            // The address is passed in decimal here, while other tests write it in hex, so create
            // has to read both: 0x270000 becomes 2555904.
            byIndex.insert(byIndex.end(),
                           {"--image", std::to_string(p.uIndex) + "=" + strFile + "@" + std::to_string(p.ulFlash)});
        }
        std::string strOut;
        ASSERT_EQ(Create("by-name.bin", byName, &strOut), 0) << c.iFamily << ": " << strOut;
        ASSERT_EQ(Create("by-index.bin", byIndex, &strOut), 0) << c.iFamily << ": " << strOut;
        EXPECT_EQ(testenv::ReadFile(Path("by-name.bin")), testenv::ReadFile(Path("by-index.bin")))
            << "family " << c.iFamily;
        // The family's list names every one of them, and nothing it lacks.
        ASSERT_EQ(Fwpkg({"list", "--family", std::to_string(c.iFamily), Path("by-name.bin")}, &strOut), 0);
        std::size_t ulFits = 0;
        // Counts the partition lines that end in a good verdict. " fits" followed by the line end
        // cannot match a line saying "does not fit (...)".
        for (std::size_t p = strOut.find(" fits\n"); p != std::string::npos; p = strOut.find(" fits\n", p + 1)) {
            ++ulFits;
        }
        std::size_t ulFlash = 0;
        for (const auto &p : c.placed) {
            EXPECT_NE(strOut.find("component " + std::string(p.pszName) + ": entry " + std::to_string(p.uIndex) + " "),
                      std::string::npos)
                << c.iFamily << " " << p.pszName << ":\n"
                << strOut;
            // Adds 1 for a component with a partition and 0 for the three whose lines carry no
            // verdict. Family 3 places 11 components, so 8 lines must say that they fit; family 8
            // places 7, so 5 must.
            ulFlash += std::string_view(p.pszName) != "bootlogo" && std::string_view(p.pszName) != "oem" &&
                       std::string_view(p.pszName) != "updater";
        }
        EXPECT_EQ(ulFits, ulFlash) << c.iFamily << ":\n" << strOut;
        // Each table row has to be complete: a partition the family knows but the row leaves out
        // would be listed as absent and fail here.
        EXPECT_EQ(strOut.find("absent"), std::string::npos) << c.iFamily << ":\n" << strOut;
    }
    // Without --family the build's family places them.
    std::string strOut;
    // uImage.img is left over from the last pass of the loop, so this part depends on the loop
    // having run. The index form gives no address, which equals the 0 that family 8 has for
    // uImage.
    ASSERT_EQ(Create("default.bin", {"--pub", "B3601P06", "--component", "uImage=" + Path("uImage.img")}, &strOut), 0);
    ASSERT_EQ(Create("eight.bin", {"--pub", "B3601P06", "--image", "3=" + Path("uImage.img")}, &strOut), 0);
    EXPECT_EQ(testenv::ReadFile(Path("default.bin")), testenv::ReadFile(Path("eight.bin")));
}

// Each refusal must come from create itself, with status 2 and no package left behind, whatever
// stage it is found at.
TEST_F(FwpkgTool, ComponentsAFamilyCannotTakeAreRefused)
{
    testenv::WriteFile(Path("small"), "data");
    // Family 4's kernel partition runs from 0xb0000 to 0x200000, which is 0x150000 bytes. This
    // file is one byte longer and so reaches 0x200001. On family 8 the same file is accepted,
    // which lets the case for a repeated entry use it.
    testenv::WriteFile(Path("kernel-1.3M"), std::string(0x150001, 'k'));
    struct CASE_S {
        std::vector<std::string> args;
        std::string strMessage;
    };
    const std::string strSmall = Path("small");
    const CASE_S aCases[] = {
        {{"--family", "4", "--component", "activex=" + strSmall}, "family 4 has no partition for activex"},
        {{"--family", "8", "--component", "slavekernel=" + strSmall}, "family 8 has no slavekernel"},
        {{"--family", "2", "--component", "activex=" + strSmall},
         "family 2 never writes activex (selection mask 0x1f)"},
        {{"--family", "1", "--component", "updater=" + strSmall}, "family 1 has no activex slot"},
        {{"--family", "8", "--component", "bootlogo=" + strSmall}, "family 8 has no boot-logo slot"},
        {{"--family", "4", "--component", "uImage=" + Path("kernel-1.3M")},
         "does not fit on family 4: 1376257 bytes at 0xb0000 reach 0x200001, outside partition kernel (0xb0000 to "
         "0x200000)"},
        {{"--family", "8", "--component", "uImage=" + Path("kernel-1.3M"), "--component", "uImage=" + strSmall},
         "entry 3 is given twice"},
        {{"--family", "8", "--image", "3=" + strSmall, "--component", "uImage=" + strSmall}, "entry 3 is given twice"},
        {{"--family", "8", "--component", "kernel=" + strSmall}, "expected NAME=FILE, NAME one of u-boot config"},
        {{"--family", "8", "--component", "uImage"}, "expected NAME=FILE"},
        {{"--family", "8", "--component", "uImage=" + Path("missing")}, "cannot open " + Path("missing")},
        {{"--family", "9", "--component", "uImage=" + strSmall}, "--family 9: no board family of that number (0..8)"},
        {{"--family", "-1"}, "no board family of that number"},
    };
    for (const auto &c : aCases) {
        std::string strOut;
        EXPECT_EQ(Create("refused.bin", c.args, &strOut), 2) << c.strMessage;
        EXPECT_NE(strOut.find(c.strMessage), std::string::npos) << c.strMessage << " in: " << strOut;
        // The same output name serves all cases, so a file left by one of them would be noticed at
        // once.
        EXPECT_FALSE(testenv::FileExists(Path("refused.bin"))) << c.strMessage;
    }
    std::string strOut;
    // The family number is checked even when list is given no package to read.
    EXPECT_EQ(Fwpkg({"list", "--family", "12"}, &strOut), 2);
    EXPECT_NE(strOut.find("--family 12: no board family"), std::string::npos) << strOut;
}

// list shows how each part of a package made by index fits the family's partitions.
TEST_F(FwpkgTool, ListShowsPartitionFit)
{
    // 0x300000 bytes is exactly the size of family 3's kernel partition, 0x270000 to 0x570000, and
    // also of its kernel_slave partition, 0x1700000 to 0x1a00000.
    testenv::WriteFile(Path("k3"), std::string(0x300000, 'k'));
    testenv::WriteFile(Path("k3+1"), std::string(0x300001, 'k'));
    std::string strOut;
    // NOR: at the partition's offset it fits; one byte more, or one block further on, it does not.
    ASSERT_EQ(Create("nor.bin", {"--image", "3=" + Path("k3") + "@0x270000", "--image",
                                 "4=" + Path("k3+1") + "@0x570000", "--image", "12=" + Path("k3") + "@0x1710000"}),
              0);
    // list ends with status 0 although one part does not fit: the verdict is in the text, not in
    // the exit status.
    ASSERT_EQ(Fwpkg({"list", "--family", "3", Path("nor.bin")}, &strOut), 0) << strOut;
    EXPECT_NE(strOut.find("family: 3 NOR mask 0x7ff\n"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find(
                  "component uImage: entry 3 device /dev/mtd4 partition kernel offset 0x270000 size 3145728 (3.00 MiB) "
                  "length 3145728 (3.00 MiB) flash 0x270000 fill 100.0% fits\n"),
              std::string::npos)
        << strOut;
    // The file with the extra byte goes into the program partition, which has room to spare:
    // 3145729 of 16056320 bytes is 19.6%.
    EXPECT_NE(strOut.find("component program: entry 4 device /dev/mtd5 partition program offset 0x570000 size "
                          "16056320 (15.31 MiB) length 3145729 (3.00 MiB) flash 0x570000 fill 19.6% fits\n"),
              std::string::npos)
        << strOut;
    // On NOR the fill is measured from the start of the partition to the end of the data, so a
    // shift counts as used space. Here 0x1a10000 - 0x1700000 = 3211264 bytes of 3145728 gives
    // 102.1%, although the part alone would be 100%.
    EXPECT_NE(
        strOut.find(
            "component slavekernel: entry 12 device /dev/mtd10 partition kernel_slave offset 0x1700000 "
            "size 3145728 (3.00 MiB) length 3145728 (3.00 MiB) flash 0x1710000 fill 102.1% does not fit (3145728 bytes at "
            "0x1710000 reach 0x1a10000, outside partition kernel_slave (0x1700000 to 0x1a00000))\n"),
        std::string::npos)
        << strOut;
    EXPECT_NE(strOut.find("component activex: entry 5 device /dev/mtd6 partition ActiveX offset 0x14e0000 size "
                          "2097152 (2.00 MiB) absent\n"),
              std::string::npos)
        << strOut;
    // NAND: only the length counts.
    ASSERT_EQ(Fwpkg({"list", "--family", "7", Path("nor.bin")}, &strOut), 0) << strOut;
    EXPECT_NE(strOut.find(
                  "component uImage: entry 3 device /dev/mtd4 partition kernel offset 0xcc0000 size 8388608 (8.00 MiB) "
                  "length 3145728 (3.00 MiB) flash 0x270000 fill 37.5% fits\n"),
              std::string::npos)
        << strOut;
    // The same entry that overran its NOR partition fits here, because its flash address is shown
    // but not used: 3145728 of 3145728 bytes is 100.0%, and a full partition still fits.
    EXPECT_NE(strOut.find("component slavekernel: entry 12 device /dev/mtd10 partition kernel_slave offset 0x74c0000 "
                          "size 3145728 (3.00 MiB) length 3145728 (3.00 MiB) flash 0x1710000 fill 100.0% fits\n"),
              std::string::npos)
        << strOut;
    ASSERT_EQ(Fwpkg({"list", "--family", "4", Path("nor.bin")}, &strOut), 0);
    // Both limits are broken at once: the data start beyond the partition's end and are longer
    // than it. The fill is again taken from the partition's start, (0x570000 - 0xb0000) / 0x150000
    // = 361.9%.
    EXPECT_NE(strOut.find(
                  "component uImage: entry 3 device /dev/mtd4 partition kernel offset 0xb0000 size 1376256 (1.31 MiB) "
                  "length 3145728 (3.00 MiB) flash 0x270000 fill 361.9% does not fit (3145728 bytes at 0x270000 reach "
                  "0x570000, outside partition kernel (0xb0000 to 0x200000))\n"),
              std::string::npos)
        << strOut;
    // Without a package: the family's layout alone.
    ASSERT_EQ(Fwpkg({"list", "--family", "5"}, &strOut), 0);
    EXPECT_EQ(strOut.rfind("family: 5 NOR mask 0x7f\ncomponent u-boot: entry 1 device /dev/sda1 partition boot offset "
                           "0x100000 size 67108864 (64.00 MiB)\n",
                           0),
              0u)
        << strOut;
    EXPECT_NE(strOut.find("component activex: entry 5 device /dev/sda6 partition ActiveX offset 0x14300000 size "
                          "134217728 (128.00 MiB)\n"),
              std::string::npos)
        << strOut;
    // With no package there is nothing to measure, so the lines end after the partition's size.
    EXPECT_EQ(strOut.find("length"), std::string::npos) << strOut;
}

// A package that another process cuts while verify reads it is reported as changed (or, cut
// before, as truncated), never the end of fwpkg by a signal: the file is read, not mapped.
TEST_F(FwpkgTool, VerifyOfAFileCutMeanwhileSaysSo)
{
    const std::string strPkg = Path("big.bin");
    constexpr off_t PAYLOAD = 128 << 20;
    // The entry claims 128 MiB but create writes none of it, which keeps this step short. The
    // lambda below brings the file to its full size.
    ASSERT_EQ(Create("big.bin", {"--entry", "3=" + std::to_string(PAYLOAD) + ",4096"}), 0);
    // Runs verify once and returns the raw wait status, so that the caller can tell an exit from a
    // signal. A negative delay means the file is left alone. The checks inside are EXPECT, since
    // GoogleTest's ASSERT returns without a value and cannot be used in a function that returns an
    // int.
    auto runVerify = [&](int iCutAfterUs, std::string *pstrOut) {
        // Also undoes the cut of the previous run, so each run starts with a file of 4096 +
        // 134217728 bytes. The part added reads as zeros.
        EXPECT_EQ(::truncate(strPkg.c_str(), 0x1000 + PAYLOAD), 0); // sparse: read at memory speed
        int aiPipe[2];
        EXPECT_EQ(::pipe(aiPipe), 0);
        // Fetched before the fork, so the child has only system calls left to make before it
        // becomes fwpkg.
        const std::string strFwpkg = pkgtest::FwpkgPath();
        pid_t pid = ::fork();
        // The child sends both output streams into the pipe. If exec fails it leaves through _exit
        // with 127, a status the checks below do not accept, and without running the parent's exit
        // handlers or flushing its copied buffers.
        if (pid == 0) {
            ::dup2(aiPipe[1], 1);
            ::dup2(aiPipe[1], 2);
            ::execl(strFwpkg.c_str(), "fwpkg", "verify", strPkg.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(aiPipe[1]);
        if (iCutAfterUs >= 0) {
            ::usleep(static_cast<useconds_t>(iCutAfterUs));
            // Keeps the directory and the first MiB of data, so the entry's end is now far beyond
            // the end of the file.
            EXPECT_EQ(::truncate(strPkg.c_str(), 0x1000 + (1 << 20)), 0);
        }
        pstrOut->clear();
        char acBuf[512];
        // Reads until end of file, which comes only once all write ends are closed; this is why
        // the parent has closed its own. Waiting for the child first could hang if its output ever
        // filled the pipe.
        for (ssize_t n; (n = ::read(aiPipe[0], acBuf, sizeof(acBuf))) > 0;) {
            pstrOut->append(acBuf, static_cast<std::size_t>(n));
        }
        ::close(aiPipe[0]);
        int iStatus = 0;
        EXPECT_EQ(::waitpid(pid, &iStatus, 0), pid);
        return iStatus;
    };
    // How long one whole read takes here, to cut the file part way through it.
    std::string strOut;
    struct timespec stStart {};
    struct timespec stEnd {};
    ::clock_gettime(CLOCK_MONOTONIC, &stStart);
    // An uncut run, used only as a stopwatch. The time includes starting the process, so a cut
    // after a small share of it may come before the tool has opened the file.
    int iStatus = runVerify(-1, &strOut);
    ::clock_gettime(CLOCK_MONOTONIC, &stEnd);
    // The head's checksum does not belong to the zeros the file was extended with, so even an
    // undisturbed run ends with 1.
    ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 1) << strOut;
    // The nanosecond difference may be negative and still come out right: from 1.9 s to 2.1 s it
    // is 1000000 - 800000 = 200000 microseconds.
    const long lWholeUs = (stEnd.tv_sec - stStart.tv_sec) * 1000000L + (stEnd.tv_nsec - stStart.tv_nsec) / 1000;
    int iChanged = 0;
    for (int i = 0; i < 24; ++i) {
        // The delay steps through 1/16 to 12/16 of the whole time, and 24 runs go through these
        // steps twice. With a whole read of 80000 microseconds the cuts come after 5000, 10000 and
        // so on up to 60000.
        iStatus = runVerify(static_cast<int>(lWholeUs * (i % 12 + 1) / 16), &strOut);
        // The main condition of the test: reading a mapped page beyond the new end of the file
        // would raise SIGBUS, and the run would show up here as ended by a signal.
        ASSERT_TRUE(WIFEXITED(iStatus)) << "ended by signal " << WTERMSIG(iStatus);
        const int iExit = WEXITSTATUS(iStatus);
        if (iExit == 2) {
            // The message must give both sizes, 134221824 bytes before and 1052672 after, so the
            // tool has to look at the size again once it has stopped reading.
            EXPECT_NE(strOut.find("big.bin changed while it was read: " + std::to_string(0x1000 + PAYLOAD) +
                                  " bytes at the start, " + std::to_string(0x1000 + (1 << 20)) + " at the end"),
                      std::string::npos)
                << strOut;
            ++iChanged;
        } else {
            // Cut before verify looked (truncated) or after it read it all (the checksums differ).
            EXPECT_TRUE(iExit == 3 || iExit == 1) << iExit << ": " << strOut;
        }
    }
    // The single runs accept three outcomes because the timing is not under control. This check
    // keeps the test from passing when no cut fell into the reading itself, which would leave that
    // path untested.
    EXPECT_GT(iChanged, 0) << "no run cut the file while verify read it";
}
