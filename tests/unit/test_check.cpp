// The package check every course runs before anything is written: a table of packages, each
// built here with fwpkg, and the verdict and message the check gives for it.
#include "install/check.h"
#include "install_fixture.h"
#include "package_fixture.h"

#include "fake_probe.h"
#include "flash/layout.h"
#include "test_env.h"
#include "workdir.h"
#include "update_log.h"
#include "update_result.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

using pkgtest::Fwpkg;
using testenv::ReadFile;
using testenv::WriteFile;

namespace {

// Drives INSTALL_CheckPackage with its real operations over packages made on disk, while the
// recorder around it is faked: stub tools, a version file and a fake probe for the devices. The
// fixture sets up that recorder, two key pairs and the log once for the whole table. For each row
// the loop then resets what an earlier row may have left, builds the package and its key
// directory, runs the check and looks for the row's message in the console output and the new part
// of the log. A pass also has its job and plan inspected.
constexpr const char *BOARD = "HXR510-08M";
// Requests the same two components that Build packs, so a good package satisfies the whole
// request.
constexpr std::uint16_t SELECTION = UPDATE_TYPE_UIMAGE | UPDATE_TYPE_PROGRAM;

// One package and request, and what the check must answer.
struct ROW_S {
    const char *pszWhat;
    // Appended after Build's defaults; a --pub or --compat given here takes the place of the
    // default one.
    std::vector<std::string> vecCreate = {}; // fwpkg create options besides the components
    // Must be smaller than the built file, which Build checks.
    std::size_t ulCut = 0; // the finished file cut to this many bytes (its head kept); 0 none
    const char *pszSigner = nullptr; // the key that signs the package (a or b), or none
    const char *pszTrusted = nullptr; // the key the recorder trusts, or none
    std::uint16_t usForce = 0;
    std::uint16_t usCheck = 0;
    // Makes a forced request verify the checksum after all: the wrong-checksum package passes with
    // -force alone and fails with -force and this flag.
    bool bJoinedUnchecked = false;
    bool bKernelMissing = false; // the recorder has no device for the kernel
    int iWant = UPDATE_RET_OK;
    // Required in each row: the loop hands this pointer to std::string::find, where null is
    // undefined behaviour.
    const char *pszMessage = nullptr; // what the check says (passed: the checksum checked or not)
    // Compared only when iWant is UPDATE_RET_OK; in a refused row its value has no effect.
    bool bCrcChecked = true; // of a passed check
};

class CheckPackage : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The key 8 matches the --family 8 that Build gives fwpkg. This also sets the layout
        // pointer KernelDevice reads, so it has to come before the test body.
        ASSERT_EQ(FLASH_InitLayoutKey(8, &installtest::g_pstLayout), 0);
        m_strDir = testenv::MakeTempDir("check");
        RunShell("mkdir -p /tmp/tools");
        WriteFile("/tmp/tools/busybox", "#!/bin/sh\n", 0755);
        WriteFile("/tmp/tools/nandwrite", "#!/bin/sh\n", 0755);
        // The version the rows are measured against: with B3601P05 here, B3601P06 is newer and
        // installs, while B3601P05 and B3601P04 are refused unless forced.
        WriteFile(Path("version"), "PUB:B3601P05\nINN:LOCAL-INN\n");
        // 131077 bytes, more than the 65536 payload bytes (0x10000) that the table's cut keeps, so
        // a cut package cannot hold the whole kernel.
        WriteFile(Path("kernel"), pkgtest::Pattern(0x20000 + 5, 1));
        WriteFile(Path("program"), pkgtest::Pattern(9000, 2));
        m_strVersion = Path("version");
        m_device.stRecord.pszPartTool = "/tmp/tools/busybox";
        m_device.stRecord.pszImageTool = "/tmp/tools/busybox";
        m_device.stRecord.pszNandWrite = "/tmp/tools/nandwrite";
        // The record holds a bare pointer into m_strVersion, which is why the path is a member and
        // must not be changed while the record is in use.
        m_device.stRecord.pszVersionFile = m_strVersion.c_str();
        m_device.stRecord.pszBoardType = BOARD;
        m_device.stRecord.pszUbootVersion = "U-Boot 2010.06";
        testenv::UseFakeProbe(m_device);
        // Each name yields a .key file that Build signs with and a .pub file that KeyDir installs
        // as trusted. The macro is needed because a fatal failure inside a helper ends only the
        // helper, not SetUp.
        for (const char *pszKey : {"a", "b"}) {
            ASSERT_NO_FATAL_FAILURE(pkgtest::MakeKeyPair(m_strDir, pszKey));
        }
        // Opened before any check runs, since the loop reads this file back to see what was only
        // logged.
        ASSERT_EQ(UPDATE_OpenLog(Path("update.log").c_str()), 0);
    }
    void TearDown() override
    {
        UPDATE_CloseLog();
        testenv::ClearFakeDevices();
        UPDATE_RemoveWorkDir();
        // The layout pointer is shared by the test program, so the family 8 choice made in SetUp
        // is replaced before another test reads it.
        EXPECT_EQ(FLASH_InitLayout(&installtest::g_pstLayout), 0);
    }

    std::string Path(const std::string &strName) const
    {
        return m_strDir + "/" + strName;
    }
    static void RunShell(const std::string &strCmd)
    {
        ASSERT_EQ(testenv::RunProgram({"/bin/sh", "-c", strCmd}), 0) << strCmd;
    }

    // The row's package in the test directory: built, cut, signed.
    std::string Build(const ROW_S &row)
    {
        std::string strPkg = Path("Program.bin");
        std::vector<std::string> args = {"create",
                                         "-o",
                                         strPkg,
                                         "--family",
                                         "8",
                                         "--inner",
                                         "IMG-INN",
                                         "--component",
                                         "uImage=" + Path("kernel"),
                                         "--component",
                                         "program=" + Path("program")};
        bool bPub = false;
        bool bCompat = false;
        // Options are matched as whole words, so a row has to write the option and its value as
        // two strings: {"--pub", "B3601P04"}.
        for (const auto &strOpt : row.vecCreate) {
            bPub = bPub || strOpt == "--pub";
            bCompat = bCompat || strOpt == "--compat";
        }
        // One step above the recorder's B3601P05, so a row that says nothing about versions is
        // installable.
        if (!bPub) {
            args.insert(args.end(), {"--pub", "B3601P06"});
        }
        if (!bCompat) {
            args.insert(args.end(), {"--compat", BOARD});
        }
        args.insert(args.end(), row.vecCreate.begin(), row.vecCreate.end());
        std::string strOut;
        EXPECT_EQ(Fwpkg(args, &strOut), 0) << row.pszWhat << ": " << strOut;
        // Cutting comes before signing, so a row that set both would carry a signature made over
        // the shortened file.
        if (row.ulCut != 0) {
            std::string strData = ReadFile(strPkg);
            // substr returns the whole string when asked for more than there is, so without this
            // bound a cut set too large would quietly test an uncut package.
            EXPECT_LT(row.ulCut, strData.size()) << row.pszWhat;
            WriteFile(strPkg, strData.substr(0, row.ulCut));
        }
        if (row.pszSigner != nullptr) {
            EXPECT_EQ(Fwpkg({"sign", "--key", Path(std::string(row.pszSigner) + ".key"), strPkg}, &strOut), 0)
                << row.pszWhat << ": " << strOut;
        }
        return strPkg;
    }
    // A fresh directory of trusted keys: the one named, or none.
    std::string KeyDir(const char *pszTrusted)
    {
        // A new directory for each call keeps a key trusted in one row from being trusted in the
        // next.
        std::string strDir = testenv::MakeTempDir("keys");
        if (pszTrusted != nullptr) {
            // Trusting "a" copies a.pub from the test directory to a.pem here. With null the
            // directory stays empty, which the "good, -check" row expects to be reported.
            WriteFile(strDir + "/" + pszTrusted + ".pem", ReadFile(Path(std::string(pszTrusted) + ".pub")));
        }
        return strDir;
    }

    std::string m_strDir;
    std::string m_strVersion;
    testenv::TestDevice m_device;
};

// The device the family writes the kernel to.
std::string KernelDevice()
{
    // A std::string must not be built from null, so a layout without a kernel device yields "",
    // which the test rejects before it builds any row.
    const char *pszDevice = installtest::g_pstLayout->astComp[FLASH_SLOT_KERNEL].pszDevice;
    return pszDevice != nullptr ? pszDevice : "";
}

} // namespace

TEST_F(CheckPackage, TableOfPackagesAndVerdicts)
{
    const std::string strKernelDevice = KernelDevice();
    ASSERT_FALSE(strKernelDevice.empty());
    // Named strings rather than temporaries: the rows keep only their c_str() pointers, which must
    // stay valid until the loop ends.
    const std::string strOlder = "Local version bigger than or equal as update version, not need update!";
    const std::string strBadCrc = "update check crc failed.";
    const std::string strRefusedPlan = "install plan refused: nothing written, every partition left untouched.";
    // The head's checksum stays that of the whole payload: the cut bytes fail it.
    const std::size_t ulCut = PACKET_PAYLOAD_OFFSET + 0x10000;
    // Fields a row leaves out keep the defaults of ROW_S, and designated initialisers must follow
    // its declaration order. Rows with and without -force show its reach: it lifts the version
    // rule and defers the checksum, but a wrong board or an untrusted signer is still refused.
    const ROW_S aRows[] = {
        {.pszWhat = "good", .pszMessage = "Image version B3601P06"},
        {.pszWhat = "good, -check", .usCheck = 1, .pszMessage = "no trusted key in"},
        {.pszWhat = "another board",
         .vecCreate = {"--compat", "HXR510-04M"},
         .iWant = UPDATE_RET_INCOMPATIBLE,
         .pszMessage = "Board type is not compatible."},
        {.pszWhat = "older version",
         .vecCreate = {"--pub", "B3601P04"},
         .iWant = UPDATE_RET_NO_UPDATE,
         .pszMessage = strOlder.c_str()},
        {.pszWhat = "equal version",
         .vecCreate = {"--pub", "B3601P05"},
         .iWant = UPDATE_RET_NO_UPDATE,
         .pszMessage = strOlder.c_str()},
        // A forced request installs any version and, installing here, leaves the checksum to
        // its passes.
        {.pszWhat = "older version, -force",
         .vecCreate = {"--pub", "B3601P04"},
         .usForce = 1,
         .pszMessage = "Board Compatible",
         .bCrcChecked = false},
        {.pszWhat = "another board, -force",
         .vecCreate = {"--compat", "HXR510-04M"},
         .usForce = 1,
         .iWant = UPDATE_RET_INCOMPATIBLE,
         .pszMessage = "Board type is not compatible."},
        {.pszWhat = "wrong checksum",
         .vecCreate = {"--crc-sum", "12345"},
         .iWant = UPDATE_RET_BAD_CRC,
         .pszMessage = strBadCrc.c_str()},
        // Left to the passes, which check each write.
        {.pszWhat = "wrong checksum, -force",
         .vecCreate = {"--crc-sum", "12345"},
         .usForce = 1,
         .pszMessage = "Board Compatible",
         .bCrcChecked = false},
        {.pszWhat = "wrong checksum, -force -check",
         .vecCreate = {"--crc-sum", "12345"},
         .usForce = 1,
         .usCheck = 1,
         .iWant = UPDATE_RET_BAD_CRC,
         .pszMessage = strBadCrc.c_str()},
        {.pszWhat = "wrong checksum, -force, joined without validators",
         .vecCreate = {"--crc-sum", "12345"},
         .usForce = 1,
         .bJoinedUnchecked = true,
         .iWant = UPDATE_RET_BAD_CRC,
         .pszMessage = strBadCrc.c_str()},
        {.pszWhat = "truncated in the kernel's data",
         .ulCut = ulCut,
         .iWant = UPDATE_RET_BAD_CRC,
         .pszMessage = strBadCrc.c_str()},
        {.pszWhat = "truncated in the head",
         .ulCut = 0x200,
         .iWant = UPDATE_RET_FAILED,
         .pszMessage = "update failed! please try again!"},
        // The checksum of the cut payload is right: only the entry's end tells.
        {.pszWhat = "entry past the end, checksum right",
         .vecCreate = {"--truncate", std::to_string(ulCut)},
         .iWant = UPDATE_RET_FAILED,
         .pszMessage = "sub image 3 lies beyond the end of the package."},
        {.pszWhat = "unsigned, a trusted key present",
         .pszTrusted = "a",
         .iWant = UPDATE_RET_UNTRUSTED,
         .pszMessage = "refused: not signed."},
        {.pszWhat = "signed by a key not trusted",
         .pszSigner = "b",
         .pszTrusted = "a",
         .iWant = UPDATE_RET_UNTRUSTED,
         .pszMessage = "refused: signed by a key that is not trusted."},
        {.pszWhat = "signed by a key not trusted, -force",
         .pszSigner = "b",
         .pszTrusted = "a",
         .usForce = 1,
         .iWant = UPDATE_RET_UNTRUSTED,
         .pszMessage = "refused: signed by a key that is not trusted."},
        {.pszWhat = "signed, key trusted", .pszSigner = "a", .pszTrusted = "a", .pszMessage = "signed by trusted key"},
        {.pszWhat = "signed, key trusted, older version",
         .vecCreate = {"--pub", "B3601P04"},
         .pszSigner = "a",
         .pszTrusted = "a",
         .iWant = UPDATE_RET_NO_UPDATE,
         .pszMessage = strOlder.c_str()},
        {.pszWhat = "the kernel's partition missing",
         .bKernelMissing = true,
         .iWant = UPDATE_RET_FAILED,
         .pszMessage = strRefusedPlan.c_str()},
    };
    for (const ROW_S &row : aRows) {
        SCOPED_TRACE(row.pszWhat);
        // SetUp runs once for the whole table, so each row has to undo the last one's changes.
        // Clearing comes before the kernel is marked missing, or the mark would be lost.
        testenv::ClearFakeDevices();
        if (row.bKernelMissing) {
            testenv::SetFakeDeviceMissing(strKernelDevice);
        }
        // These buffers are global; emptied, they cannot hand a row the version strings of the row
        // before it.
        g_szImgPubVersion[0] = '\0';
        g_szLocalInnerVersion[0] = '\0';
        std::string strPkg = Build(row);
        std::string strKeyDir = KeyDir(row.pszTrusted);
        UPDATE_PARAM_S stParam{};
        stParam.usUpdateType = SELECTION;
        stParam.usForceFlag = row.usForce;
        stParam.usCheckFlag = row.usCheck;
        // A writable copy of the path with its own terminator, because c_str() gives only const
        // characters.
        std::vector<char> vecBin(strPkg.begin(), strPkg.end());
        vecBin.push_back('\0');
        char szHead[PACKET_HEAD_TEXT_SIZE] = {};
        std::vector<char> vecCompat(PACKET_COMPAT_LIST_SIZE, '\0');
        // Borrows the buffers, the key directory and the layout through plain pointers. They are
        // declared before it and so outlive it.
        INSTALL_PACKAGE_CHECK_S stCheck;
        stCheck.pstLayout = installtest::g_pstLayout;
        stCheck.pszBinFile = vecBin.data();
        stCheck.pszHead = szHead;
        stCheck.pszCompatList = vecCompat.data();
        stCheck.pszKeyDir = strKeyDir.c_str();
        stCheck.pfnWorkDir = UPDATE_WorkDir;
        stCheck.bJoinedUnchecked = row.bJoinedUnchecked;

        int iRet = 1;
        // The log grows from row to row. If it holds 900 bytes here, substr(900) after the call
        // leaves just this row's lines, so a message from an earlier row cannot satisfy the
        // search.
        const std::size_t ulLogBefore = ReadFile(Path("update.log")).size();
        std::string strOut =
            testenv::CaptureStdout([&] { iRet = INSTALL_CheckPackage(INSTALL_RealCheckOps(), &stParam, &stCheck); });
        // What the check said on the console and what it only logged.
        strOut += ReadFile(Path("update.log")).substr(ulLogBefore);
        // EXPECT rather than ASSERT, so one wrong verdict does not hide the rows after it.
        EXPECT_EQ(iRet, row.iWant) << strOut;
        EXPECT_NE(strOut.find(row.pszMessage), std::string::npos) << "no \"" << row.pszMessage << "\" in:\n" << strOut;
        if (row.iWant == UPDATE_RET_OK) {
            // The job the writers get: these bytes, this checksum, a plan of both components.
            EXPECT_EQ(stCheck.stJob.bCrcChecked, row.bCrcChecked);
            // The very same descriptor, not a duplicate: the job can read the package only while
            // stCheck.stPkg keeps it open.
            EXPECT_EQ(stCheck.stJob.iPkgFd, stCheck.stPkg.fd.get());
            EXPECT_EQ(stCheck.stJob.pstParam, &stParam);
            EXPECT_EQ(stCheck.ulCount, installtest::IDX_PROGRAM + 1);
            EXPECT_FALSE(stCheck.stPlan.vecPasses.empty());
            EXPECT_EQ(strOut.find(strRefusedPlan), std::string::npos) << strOut;
        }
        if (row.bKernelMissing) {
            // The fault the plan reports names the component and the device.
            std::vector<INSTALL_PLAN_FAULT_S> vecFaults = INSTALL_PlanFaults(stCheck.stPlan);
            // Exactly one fault, so the program's partition is not blamed too. It has to be an
            // ASSERT because the lines below index the first element.
            ASSERT_EQ(vecFaults.size(), 1u);
            EXPECT_EQ(vecFaults[0].stFault.strComponent, "uImage");
            EXPECT_EQ(vecFaults[0].stFault.strDevice, strKernelDevice);
            EXPECT_NE(strOut.find("uImage cannot be installed"), std::string::npos) << strOut;
        }
        // Drops the work directory the check may have obtained through pfnWorkDir, so the next row
        // starts without its contents.
        UPDATE_RemoveWorkDir();
    }
}
