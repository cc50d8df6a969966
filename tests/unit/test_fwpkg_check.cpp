// fwpkg check against the recorder's own check run (the worker and the watch, in this process,
// with the layout of the family and its chip answered by the fake probe): the same exit status
// and message on a table of packages of the NAND family 8 and the NOR family 3, and every line
// fwpkg shows as the recorder's is one of the run's lines.
#include "fake_probe.h"
#include "flash/layout.h"
#include "flash/writer.h"
#include "package/version.h"
#include "package_fixture.h"
#include "test_env.h"
#include "install/cmdline.h"
#include "update/request.h"
#include "update/run.h"
#include "update/worker.h"
#include "update_clock.h"
#include "update_log.h"
#include "update_status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using pkgtest::Fwpkg;

namespace {

// One board name serves three places: the device record, the compatibility list of the good
// packages and fwpkg's --board. A package made with another --compat list is therefore refused by
// both programs.
constexpr const char *BOARD = "NVR-HOST-8";

// Ignores the time asked for and waits 2 ms, so code that sleeps through the device record's hook
// does not slow the tests down.
void ShortSleep(unsigned int)
{
    usleep(2000);
}

// Splits at newlines. Empty lines are kept as empty strings, and a newline at the very end adds no
// extra element: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> Lines(const std::string &strText)
{
    std::vector<std::string> vec;
    std::istringstream in(strText);
    for (std::string strLine; std::getline(in, strLine);) {
        // Carriage returns at the end are dropped because the lines are later compared whole. One
        // left behind would make equal messages differ.
        while (!strLine.empty() && strLine.back() == '\r') {
            strLine.pop_back();
        }
        vec.push_back(strLine);
    }
    return vec;
}

// One row of the comparison: how the package is built, what is selected from it, and the result
// both programs must give.
struct CASE_S {
    int iFamily;
    const char *pszName;
    std::vector<std::string> create; // fwpkg create options beyond -o
    // These go to both programs unchanged. With "all", a missing kernel still gives status 0,
    // while a selection of which nothing is in the package gives 255.
    std::vector<std::string> words; // the selection
    // The low byte of the run's result, as a shell would see it, so a refusal reads as 250 to 255
    // and not as a negative number.
    int iStatus;
    // Looked for anywhere in the recorder's output, but as a complete "update: " line in fwpkg's.
    const char *pszMessage;
};

// Gives each test a fresh directory and a device record with stub tools. A test calls Board()
// first, then builds Package() with fwpkg; Recorder() then runs the in-process check on that
// package, for comparison with fwpkg's own.
class FwpkgCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strDir = testenv::MakeTempDir("fwpkg-check");
        m_strPkgDir = m_strDir + "/pkg";
        testenv::RunProgram({"/bin/mkdir", "-p", m_strPkgDir, "/tmp/tools"});
        // The tools are scripts with nothing but the interpreter line: they can be executed, do
        // nothing and end with status 0.
        testenv::WriteFile("/tmp/tools/busybox", "#!/bin/sh\n", 0755);
        testenv::WriteFile("/tmp/tools/nandwrite", "#!/bin/sh\n", 0755);
        m_device.stRecord.pszPartTool = "/tmp/tools/busybox";
        m_device.stRecord.pszImageTool = "/tmp/tools/busybox";
        m_device.stRecord.pszNandWrite = "/tmp/tools/nandwrite";
        m_strVersion = m_strDir + "/version";
        // The installed version lies between the two the tests package: R6110P02 is newer and
        // accepted, R6110P00 is older and refused with 254.
        testenv::WriteFile(m_strVersion, "PUB:R6110P01\nINN:INNER-DEVICE\n");
        // The record holds a bare pointer into m_strVersion, so that string must not be assigned
        // again while the record is in use.
        m_device.stRecord.pszVersionFile = m_strVersion.c_str();
        m_device.stRecord.pszBoardType = BOARD;
        m_device.stRecord.pszUbootVersion = "Unknown";
        m_device.stRecord.pfnSleep = ShortSleep;
        m_device.Install();
        // The first element names the pair type and the later braces are converted to it. "big" is
        // 9437184 bytes: too large for the 8388608 bytes of family 8's /dev/mtd4, yet small enough
        // for family 3's program partition of 16056320 bytes.
        for (const auto &[strName, ulLen] : {std::pair<std::string, std::size_t>{"uboot", 40000},
                                             {"uImage", 70000},
                                             {"program", 150000},
                                             {"activex", 30000},
                                             {"big", 9u << 20}}) {
            testenv::WriteFile(Image(strName), pkgtest::Pattern(ulLen, static_cast<unsigned>(ulLen)));
        }
    }
    void TearDown() override
    {
        testenv::ClearFakeDevices();
    }
    // The recorder of the family: its layout, and its chip with the sizes the kernel reports.
    void Board(int iFamily)
    {
        // ASSERT_EQ may stand here because the function returns void. On failure it leaves Board()
        // alone, not the test that called it.
        ASSERT_EQ(FLASH_InitLayoutKey(iFamily, &m_pstLayout), 0);
        testenv::UseFakeProbe(m_device);
        // Family 3 is answered as one 32 MiB device whose partitions are ranges of the same chip.
        // Family 8 has one device for each partition, so there a component is measured against the
        // size of its own device.
        if (iFamily == 3) {
            testenv::SetFakeDevice("/dev/mtd0", FLASH_DEVICE_INFO_S{3, 0x2000000, 0x10000, 0x2000000, 0x2000000});
            return;
        }
        const std::pair<const char *, std::uint32_t> aDevices[] = {
            {"/dev/mtd1", 0xc0000},   {"/dev/mtd2", 0x80000},  {"/dev/mtd3", 0xa00000}, {"/dev/mtd4", 0x800000},
            {"/dev/mtd5", 0x6140000}, {"/dev/mtd6", 0x7e0000}, {"/dev/mtd7", 0x80000},
        };
        for (const auto &[pszDevice, ulSize] : aDevices) {
            // The size is repeated in the last two fields, so no space is held back: /dev/mtd4
            // with 0x800000 bytes is reported as 8388608 bytes usable.
            testenv::SetFakeDevice(pszDevice, FLASH_DEVICE_INFO_S{4, ulSize, 0x20000, ulSize, ulSize});
        }
    }
    std::string Image(const std::string &strName) const
    {
        return m_strDir + "/" + strName + ".bin";
    }
    std::string Package() const
    {
        // The recorder is handed the directory and fwpkg this full path, so the name must stay
        // Program.bin for both to read the same package. A later create for the same test replaces
        // the file.
        return m_strPkgDir + "/Program.bin";
    }

    // The recorder: "update -local DIR WORDS -check", parsed and run as the entry runs it.
    int Recorder(const std::vector<std::string> &words, std::string *pstrOut)
    {
        std::vector<std::string> vecArgs = {"update", "-local", m_strPkgDir};
        vecArgs.insert(vecArgs.end(), words.begin(), words.end());
        vecArgs.emplace_back("-check");
        std::vector<char *> vecArgv;
        // The pointers are taken once vecArgs is complete. Adding a string afterwards could move
        // the strings and leave the earlier pointers dangling.
        for (auto &str : vecArgs) {
            vecArgv.push_back(str.data());
        }
        // The list ends with a null pointer as a real argv does; the count passed to the parser
        // comes from vecArgs and leaves it out.
        vecArgv.push_back(nullptr);
        UPDATE_PARAM_PTR param = UPDATE_NewParam();
        char szUnknown[UPDATE_UNKNOWN_WORDS_SIZE] = {};
        // EXPECT and not ASSERT, since this function returns an int and ASSERT works only in
        // functions returning void.
        EXPECT_EQ(
            UPDATE_ParseArgs(static_cast<int>(vecArgs.size()), vecArgv.data(), param.get(), szUnknown, m_pstLayout), 0);
        // The runs of a test share one process, so the status is reset before each of them to keep
        // an earlier case from colouring the next.
        UPDATE_ResetStatus();
        EXPECT_EQ(UPDATE_OpenLog((m_strDir + "/update.log").c_str()), 0);
        // No case expects 99, so a run that never delivered its result would show up as a wrong
        // status.
        int iRet = 99;
        *pstrOut = testenv::CaptureStdout([&] { iRet = UPDATE_RunNormal(std::move(param), m_pstLayout); });
        // The worker is waited for before returning, so that the next case does not change the
        // package or the devices under it.
        UPDATE_WaitWorker();
        // Cuts the result to what an exit status can carry: -3 becomes 253, which can then be
        // compared directly with fwpkg's status.
        return iRet & 0xff;
    }

    // The recorder's layout, chosen by Board().
    const FLASH_LAYOUT_S *m_pstLayout = nullptr;
    std::string m_strDir;
    std::string m_strPkgDir;
    // Declared before m_device and so destroyed after it, which keeps the record's pointer to this
    // path valid for the record's whole life.
    std::string m_strVersion;
    testenv::TestDevice m_device;
};

} // namespace

TEST_F(FwpkgCheck, AgreesWithTheRecordersCheckRun)
{
    // The number before "=" is the sub image's place in the package. The count reported is the
    // highest place plus one, gaps included: places 0, 3, 4 and 5 give 6, and places 3 and 4 alone
    // give 5.
    const std::string strUboot = "0=" + Image("uboot");
    const std::string strKernel = "3=" + Image("uImage");
    const std::string strProgram = "4=" + Image("program");
    const std::string strActivex = "5=" + Image("activex");

    // The ranges in the NOR messages follow from the image's 70000 bytes, which are 0x11170.
    // Placed at 0 it covers 0x0-0x11170, below the kernel partition's start at 0x270000. Placed at
    // 0x19f0000 it ends at 0x1a01170, which is 0x1170 bytes past the partition's end at 0x1a00000.
    const std::vector<CASE_S> cases = {
        {8,
         "good package",
         {"--image", strUboot, "--image", strKernel, "--image", strProgram, "--image", strActivex},
         {"all"},
         0,
         "sub image count 6"},
        {8,
         "good package, one component",
         {"--image", strKernel, "--image", strProgram},
         {"-loop", "uImage"},
         0,
         "sub image count 5"},
        {8,
         "kernel larger than its partition",
         {"--image", "3=" + Image("big"), "--image", strProgram},
         {"all"},
         255,
         "uImage cannot be installed: 9437184 bytes do not fit /dev/mtd4 (8388608 bytes usable)."},
        {8,
         "missing kernel, the rest installable",
         {"--image", strProgram, "--image", strActivex},
         {"all"},
         0,
         "uImage is not in the package, /dev/mtd4 left untouched."},
        {8,
         "missing component: none of the selection",
         {"--image", strUboot, "--image", strKernel},
         {"program", "activex"},
         255,
         "none of the selected components is in the package."},
        {8,
         "wrong board",
         {"--image", strKernel, "--compat", "HXR510-04M$OTHER-BOARD"},
         {"all"},
         253,
         "Board type is not compatible."},
        {8,
         "older version",
         {"--image", strKernel, "--pub", "R6110P00"},
         {"all"},
         254,
         "Local version bigger than or equal as update version, not need update!"},
        {8, "wrong checksum", {"--image", strKernel, "--crc-sum", "12345"}, {"all"}, 252, "update check crc failed."},
        {8,
         "entry past the end",
         {"--image", strKernel, "--entry", "4=150000,0x7ffff000"},
         {"all"},
         255,
         "sub image 4 lies beyond the end of the package."},
        // The NOR chip of family 3: each component at its partition's chip offset.
        {3,
         "NOR: by component names",
         {"--family", "3", "--component", "uImage=" + Image("uImage"), "--component", "program=" + Image("program"),
          "--component", "slavekernel=" + Image("uImage")},
         {"all"},
         0,
         "activex is not in the package, /dev/mtd6 left untouched."},
        {3,
         "NOR: kernel at chip offset 0",
         {"--image", strKernel + "@0", "--image", strProgram + "@0x570000"},
         {"all"},
         255,
         "uImage cannot be installed: flash range 0x0-0x11170 lies outside its partition /dev/mtd4 "
         "(0x270000-0x570000)."},
        {3,
         "NOR: slave kernel past its partition",
         {"--image", strKernel + "@0x270000", "--image", "12=" + Image("uImage") + "@0x19f0000"},
         {"all"},
         255,
         "slave_kernel cannot be installed: flash range 0x19f0000-0x1a01170 lies outside its partition /dev/mtd10 "
         "(0x1700000-0x1a00000)."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pszName);
        // Must come before Recorder(), which parses and runs with the layout chosen here. It is
        // repeated for every case because the table changes from family 8 to family 3.
        Board(c.iFamily);
        // A case's own --pub or --compat replaces the good package's.
        std::vector<std::string> create = {"create", "-o", Package(), "--inner", "INNER-PKG"};
        // Compares whole words, so a case has to write the option and its value as two words.
        // "--pub=R6110P00" would not be noticed and the default would be added as well.
        auto has = [&c](const char *pszOpt) {
            return std::find(c.create.begin(), c.create.end(), pszOpt) != c.create.end();
        };
        if (!has("--pub")) {
            create.insert(create.end(), {"--pub", "R6110P02"});
        }
        if (!has("--compat")) {
            create.insert(create.end(), {"--compat", BOARD});
        }
        create.insert(create.end(), c.create.begin(), c.create.end());
        std::string strOut;
        // Creation has to succeed for the bad packages too: an oversized kernel or a wrong
        // checksum is for the check to find. A failure here ends the test, since the later steps
        // would look at the previous case's package.
        ASSERT_EQ(Fwpkg(create, &strOut), 0) << strOut;

        std::string strRecorder;
        const int iRecorder = Recorder(c.words, &strRecorder);
        // The board and the version file are the ones in the device record, so both programs judge
        // the package against the same installed state.
        std::vector<std::string> check = {"check",          "--family",  std::to_string(c.iFamily), "--board", BOARD,
                                          "--version-file", m_strVersion};
        check.insert(check.end(), c.words.begin(), c.words.end());
        check.push_back(Package());
        std::string strFwpkg;
        const int iFwpkg = Fwpkg(check, &strFwpkg);

        EXPECT_EQ(iRecorder, c.iStatus) << strRecorder;
        // The recorder is held to the table and fwpkg to the recorder, so a failure shows which of
        // the two moved.
        EXPECT_EQ(iFwpkg, iRecorder) << strFwpkg;
        EXPECT_NE(strRecorder.find(c.pszMessage), std::string::npos) << strRecorder;
        // The newlines on both sides demand the complete line, with nothing added to the message
        // before or after it.
        EXPECT_NE(strFwpkg.find(std::string("\nupdate: ") + c.pszMessage + "\n"), std::string::npos) << strFwpkg;
        // fwpkg's "update:" lines are the run's own lines, in the run's order.
        const std::vector<std::string> vecRun = Lines(strRecorder);
        // The position in the run's lines only moves forward, which checks order as well as
        // presence. If the run printed A, B, C, D and fwpkg shows B and D, it goes from 0 to 2 and
        // then to 4; showing D before B would fail at B.
        std::size_t ulAt = 0;
        for (const std::string &strLine : Lines(strFwpkg)) {
            if (!strLine.starts_with("update: ")) {
                continue;
            }
            // Cuts off the 8 characters of "update: ". Lines of the run that fwpkg does not show
            // are passed over.
            while (ulAt < vecRun.size() && vecRun[ulAt] != strLine.substr(8)) {
                ++ulAt;
            }
            EXPECT_LT(ulAt, vecRun.size()) << "not in the run: " << strLine << "\nrun:\n" << strRecorder;
            // Steps past the matched line, so a line fwpkg shows twice must also be in the run
            // twice. After a miss the position is beyond the end; the bounds test above still
            // holds, and the remaining lines fail too.
            ++ulAt;
        }
        if (c.iStatus == 0) {
            EXPECT_NE(strRecorder.find("check passed: the package can be installed, nothing was written."),
                      std::string::npos);
            EXPECT_NE(strFwpkg.find("\nverdict: passed"), std::string::npos) << strFwpkg;
        } else {
            // The comma closes the number, so a longer status that merely begins with the same
            // digits does not match.
            EXPECT_NE(strFwpkg.find("\nverdict: refused, exit status " + std::to_string(c.iStatus) + ","),
                      std::string::npos)
                << strFwpkg;
        }
    }
}

// A package whose compatibility list names no board is one no recorder takes: check says so
// (the status of a board not in the list) whether or not a board is given.
TEST_F(FwpkgCheck, PackageForNoBoardIsRefused)
{
    Board(8);
    std::string strOut;
    // Without --compat, create ends with status 2 and names the reason. The same package is built
    // only when --any-board asks for it.
    ASSERT_EQ(Fwpkg({"create", "-o", Package(), "--pub", "R6110P02", "--image", "3=" + Image("uImage")}, &strOut), 2);
    EXPECT_NE(strOut.find("no compatibility list"), std::string::npos) << strOut;
    ASSERT_EQ(Fwpkg({"create", "--any-board", "-o", Package(), "--pub", "R6110P02", "--image", "3=" + Image("uImage")},
                    &strOut),
              0)
        << strOut;
    EXPECT_NE(strOut.find(", for no board (--any-board)\n"), std::string::npos) << strOut;

    // Neither a board nor a selection is given here, so the refusal has to come from the package's
    // empty list alone.
    ASSERT_EQ(Fwpkg({"check", "--family", "8", Package()}, &strOut), 253) << strOut;
    EXPECT_NE(strOut.find("\nverdict: refused, exit status 253, no board can take the package"), std::string::npos)
        << strOut;
    EXPECT_EQ(strOut.find("passed"), std::string::npos) << strOut;
    // With the recorder's board given, the recorder's own rule refuses it the same way.
    std::string strRecorder;
    EXPECT_EQ(Recorder({"all"}, &strRecorder), 253) << strRecorder;
    // The same status with other words: once a board is given the verdict refers to update -check,
    // where it said before that no board can take the package. The options stand after the package
    // and in the "=" form to show that their place does not matter.
    ASSERT_EQ(Fwpkg({"check", Package(), "--board", BOARD, "--family=8"}, &strOut), 253) << strOut;
    EXPECT_NE(strOut.find("\nverdict: refused, exit status 253, as update -check"), std::string::npos) << strOut;
}

// check takes its options anywhere, the recorder's -loop and -force among the selection, and
// names the key that signed the package among several trusted ones.
TEST_F(FwpkgCheck, OptionsAnywhereAndTheSigner)
{
    Board(8);
    std::string strOut;
    ASSERT_EQ(
        Fwpkg({"create", "-o", Package(), "--pub", "R6110P02", "--compat", BOARD, "--image", "3=" + Image("uImage")},
              &strOut),
        0);
    // Two key pairs, of which only b signs the package. Key a stands for one that is trusted but
    // did not sign.
    const std::string strA = m_strDir + "/a";
    const std::string strB = m_strDir + "/b";
    ASSERT_EQ(Fwpkg({"keygen", "--key", strA + ".key", "--pubkey", strA + ".pub"}, &strOut), 0) << strOut;
    ASSERT_EQ(Fwpkg({"keygen", "--pubkey", strB + ".pub", "--key", strB + ".key"}, &strOut), 0) << strOut;
    // The fingerprint is the last word keygen prints, and its 16 characters leave out the newline.
    // Key b must be generated last for this to be its fingerprint.
    const std::string strFpB = strOut.substr(strOut.rfind(' ') + 1, 16);
    // Signs the package in place, so the checks from here on read the signed file.
    ASSERT_EQ(Fwpkg({"sign", "--key", strB + ".key", Package()}, &strOut), 0) << strOut;

    std::string strFirst;
    ASSERT_EQ(Fwpkg({"check", "--family", "8", "--board", BOARD, "uImage", "-force", Package()}, &strFirst), 0)
        << strFirst;
    ASSERT_EQ(
        Fwpkg({"check", "-force", "--board=" + std::string(BOARD), "uImage", Package(), "--family", "8"}, &strOut), 0);
    // Order and spelling of the options must leave no trace: the two outputs are compared whole.
    EXPECT_EQ(strOut, strFirst);
    // With no key given the signature is not demanded and the check passes, but the signer's
    // fingerprint is still shown.
    EXPECT_NE(strFirst.find("signature: not required (no --pubkey or --key-dir); signer: key fingerprint " + strFpB +
                            ", none of the keys given\n"),
              std::string::npos)
        << strFirst;

    struct KEYS_S {
        const char *pszWhat;
        std::vector<std::string> options;
        int iStatus;
        std::string strLine;
    };
    // The signer is reported under the name of the key file that matched. Key b is stored here as
    // new.pem, so the directory case expects that name and not b.pub.
    const std::string strKeys = m_strDir + "/keys";
    const std::string strDamaged = m_strDir + "/damaged";
    testenv::RunProgram({"/bin/mkdir", "-p", strKeys, strDamaged});
    testenv::WriteFile(strKeys + "/old.pem", testenv::ReadFile(strA + ".pub"));
    testenv::WriteFile(strKeys + "/new.pem", testenv::ReadFile(strB + ".pub"));
    // Begins like a PEM public key but holds no usable one. When it is the directory's only key
    // the package is refused with 250: asking for keys and finding none must not count as giving
    // no keys, which passes above.
    testenv::WriteFile(strDamaged + "/release.pem", "-----BEGIN PUBLIC KEY-----\nbroken\n");
    const KEYS_S aKeys[] = {
        {"two keys, the second signed",
         {"--pubkey", strA + ".pub", "--pubkey=" + strB + ".pub"},
         0,
         "signature: required, by one of 2 trusted keys; signer: key fingerprint " + strFpB + ", b.pub (" + strB +
             ".pub)\n"},
        {"the key directory",
         {"--key-dir", strKeys},
         0,
         "update: package " + Package() + " signed by trusted key new.pem (fingerprint " + strFpB + ").\n"},
        {"the other key only",
         {"--pubkey", strA + ".pub"},
         250,
         "signer: key fingerprint " + strFpB + ", none of the keys given\n"},
        {"a directory whose only key is damaged trusts nothing",
         {"--key-dir", strDamaged},
         250,
         "update: package " + Package() + " refused: signed by a key that is not trusted.\n"},
        {"a damaged directory key beside a good one",
         {"--key-dir", strDamaged, "--pubkey", strB + ".pub"},
         0,
         "signer: key fingerprint " + strFpB + ", b.pub"},
    };
    for (const auto &c : aKeys) {
        std::vector<std::string> args = {"check", "--family", "8", "--board", BOARD};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(Package());
        // EXPECT lets the remaining key sets run after one has failed, so the text names the set.
        EXPECT_EQ(Fwpkg(args, &strOut), c.iStatus) << c.pszWhat << ":\n" << strOut;
        EXPECT_NE(strOut.find(c.strLine), std::string::npos) << c.pszWhat << ": " << c.strLine << " in:\n" << strOut;
    }
}

// The map shows every partition of the family's layout table with its offset, end and size,
// in chip order, and where a package's components land.
TEST_F(FwpkgCheck, MapFollowsTheLayoutTable)
{
    for (int iFamily = 0; iFamily < FLASH_FAMILY_COUNT; ++iFamily) {
        SCOPED_TRACE("family " + std::to_string(iFamily));
        std::string strOut;
        ASSERT_EQ(Fwpkg({"map", "--family", std::to_string(iFamily)}, &strOut), 0) << strOut;
        const FLASH_PART_S *pstTable = FLASH_FindPartTable(iFamily);
        std::vector<std::pair<std::uint32_t, std::string>> vecRows;
        for (int iRow = 1; iRow < FLASH_PART_ROWS; ++iRow) {
            const FLASH_PART_S &st = pstTable[iRow];
            // A row of size 0 describes no partition and is not looked for in the map.
            if (st.ulSize == 0) {
                continue;
            }
            char szWant[160];
            // The leading space and the padding to 16 columns make the name match as a whole
            // column: "kernel" is not found inside "slave_kernel".
            std::snprintf(szWant, sizeof(szWant), " %-16s ", st.szName);
            char szRange[96];
            // The end is summed in 64 bits, so a partition reaching 4 GiB would read 0x100000000
            // and not wrap to 0.
            std::snprintf(szRange, sizeof(szRange), " 0x%-8x 0x%-8llx ", static_cast<unsigned>(st.ulOffset),
                          static_cast<unsigned long long>(std::uint64_t{st.ulOffset} + st.ulSize));
            char szSize[48];
            // Searched for apart from the range because the size column is right-aligned and the
            // gap before it varies. 0x300000 bytes give " 3145728 (3.00 MiB)".
            std::snprintf(szSize, sizeof(szSize), " %u (%.2f MiB)", static_cast<unsigned>(st.ulSize),
                          st.ulSize / 1048576.0);
            std::string strLine;
            for (const std::string &strL : Lines(strOut)) {
                // Name and range must stand on the same line; found on two different lines they
                // would not show that the partition has this range.
                if (strL.find(szWant) != std::string::npos && strL.find(szRange) != std::string::npos) {
                    strLine = strL;
                }
            }
            EXPECT_NE(strLine, "") << st.szName << szRange << " in:\n" << strOut;
            EXPECT_NE(strLine.find(szSize), std::string::npos) << strLine;
            vecRows.emplace_back(st.ulOffset, szWant);
        }
        // In the order of their offsets.
        std::stable_sort(vecRows.begin(), vecRows.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        // Each name is searched for from where the previous one was found, so a partition listed
        // too early is missed. Rows with equal offsets keep their table order through the stable
        // sort.
        std::size_t ulAt = 0;
        for (const auto &[ulOffset, strName] : vecRows) {
            std::size_t ulNext = strOut.find(strName, ulAt);
            EXPECT_NE(ulNext, std::string::npos) << strName << " out of chip order in:\n" << strOut;
            // After a miss the old position is kept, so the rows that follow are still checked.
            ulAt = ulNext == std::string::npos ? ulAt : ulNext;
        }
        // The picture: two lines of 64 columns between bars.
        std::size_t ulStrips = 0;
        for (const std::string &strL : Lines(strOut)) {
            std::size_t ulBar = strL.find(" |");
            // back() is reached only when the bar was found, so it is not called on an empty line.
            if (ulBar != std::string::npos && strL.back() == '|') {
                // The 3 characters taken off are the space, the opening bar and the closing bar.
                // With " |" at position 10, a line of 77 characters leaves 64 columns.
                EXPECT_EQ(strL.size() - ulBar - 3, 64u) << strL;
                ++ulStrips;
            }
        }
        EXPECT_EQ(ulStrips, 2u) << strOut;
    }
    // A package on family 3 (NOR): each component's bytes and fill beside its partition, its
    // columns in capitals.
    std::string strOut;
    ASSERT_EQ(Fwpkg({"create", "-o", Package(), "--family", "3", "--compat", BOARD, "--component",
                     "uImage=" + Image("uImage"), "--component", "program=" + Image("big")},
                    &strOut),
              0)
        << strOut;
    ASSERT_EQ(Fwpkg({"map", Package(), "--family", "3"}, &strOut), 0) << strOut;
    // 70000 of 3145728 bytes are 2.2%, less than half of one of the 20 cells, so the fill bar
    // stays empty.
    EXPECT_NE(strOut.find(" kernel           /dev/mtd4  0x270000   0x570000         3145728 (3.00 MiB)  uImage       3 "
                          "            70000 (0.07 MiB)    2.2% [....................]\n"),
              std::string::npos)
        << strOut;
    // 9437184 of 16056320 bytes are 58.8%, or 11.76 of the 20 cells, which is drawn as 12.
    EXPECT_NE(strOut.find(" program          /dev/mtd5  0x570000   0x14c0000      16056320 (15.31 MiB)  program      4 "
                          "          9437184 (9.00 MiB)   58.8% [############........]\n"),
              std::string::npos)
        << strOut;
    // A partition without a component keeps its row, with a dash where the byte count would be.
    EXPECT_NE(strOut.find(" ActiveX          /dev/mtd6  0x14e0000  0x16e0000        2097152 (2.00 MiB)  activex      5 "
                          "                           -  not in the package\n"),
              std::string::npos)
        << strOut;
    // 32 MiB in 128 columns: the program's 9 MiB from 0x570000 are columns 21..56, capitals.
    const std::string strStrip = strOut.substr(strOut.find(" |") + 2, 64);
    // A column stands for 0x40000 bytes, and the program's bytes run from 0x570000 to 0xe70000, or
    // column 21.75 to 57.75. Columns 22 to 55 lie wholly inside and must carry one letter; the
    // columns at the edges, shared with what lies beside, are left out.
    EXPECT_EQ(strStrip.substr(22, 34), std::string(34, strStrip[22])) << strStrip;
    // The cast matters because isupper() and islower() are undefined for a negative char.
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(strStrip[22]))) << strStrip;
    // Column 60 begins at 0xf00000, still inside the program partition but past the file's last
    // byte, so its letter is small.
    EXPECT_TRUE(std::islower(static_cast<unsigned char>(strStrip[60]))) << strStrip;
}
