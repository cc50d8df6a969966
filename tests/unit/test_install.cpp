// Installation passes with recording flash tools: order, checksum, hand-over, failures.
#include "flash/writer.h"
#include "flash/layout.h"
#include "package/crc.h"
#include "install/install.h"
#include "package/decision.h"
#include "package/packet.h"
#include "fake_probe.h"
#include "install_fixture.h"
#include "test_env.h"
#include "unique_fd.h"
#include "update_clock.h"
#include "update/closing.h"
#include "workdir.h"
#include "update_fault.h"
#include "update_log.h"
#include "update_status_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace testenv;
using namespace installtest;

namespace {

// Goes into the device record as its sleep function, so waits made through that hook take no test
// time.
void NoSleep(unsigned int) {}

class Install : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The layout pointer is global. A test that needs another family switches it in its own
        // body, and the next SetUp brings it back to 8.
        ASSERT_EQ(FLASH_InitLayoutKey(8, &installtest::g_pstLayout), 0);
        // Leftovers would give wrong answers: tests look for text in the log, check that files are
        // absent, and use launch records that are numbered by how many already exist.
        RunProgram({"/bin/rm", "-rf", "/var/log/update.log", "/tmp/busybox", "/tmp/pkg", "/tmp/Program.bin"});
        RunProgram({"/bin/sh", "-c", "rm -f /tmp/ln* /tmp/launch.*; mkdir -p /tmp/tools /tmp/pkg"});
        testenv::PlaceStandin("/tmp/tools/busybox");
        testenv::PlaceStandin("/tmp/tools/nandwrite");
        m_device.stRecord.pszPartTool = "/tmp/tools/busybox";
        m_device.stRecord.pszImageTool = "/tmp/tools/busybox";
        m_device.stRecord.pszNandWrite = "/tmp/tools/nandwrite";
        m_device.stRecord.pfnSleep = NoSleep;
        ASSERT_EQ(UPDATE_OpenLog(UPDATE_LOG_PATH), 0);
        ClearStandinCalls();
        SetStandinExit("nandwrite", -1);
        SetStandinExit("flash_tool", -1);
        UseFakeProbe(m_device);
    }
    void TearDown() override
    {
        ClearFakeDevices();
        UPDATE_CloseLog();
        EXPECT_EQ(FLASH_InitLayout(&installtest::g_pstLayout), 0);
    }

    // Does what an update run does: plan first, then write by that plan. A refused plan returns
    // its own error and UPDATE_UpdateComponents is not called at all. A test may call Run several
    // times, since job and plan are made anew and follow whatever layout is set at that moment.
    int Run(const Package &stPkg, std::uint16_t usType, std::uint16_t usForce = 0)
    {
        Job stJob(stPkg, usType, usForce);
        INSTALL_PLAN_S stPlan;
        int iRet = INSTALL_PlanRun(&stJob.stJob, &stPlan);
        if (iRet == 0) {
            // The job holds just a pointer to the plan. Both are locals of this call, so the plan
            // stays valid for as long as the components are written.
            stJob.stJob.pstPlan = &stPlan;
            iRet = UPDATE_UpdateComponents(&stJob.stJob);
        }
        // Done on success and failure alike. Tests that look for scratch files after Run therefore
        // expect them to be gone.
        UPDATE_RemoveWorkDir();
        return iRet;
    }

    // The flash tool calls recorded, as "erase DEV" and "write DEV MODE OFFSET LENGTH".
    std::vector<std::string> FlashCalls(const Package &stPkg)
    {
        std::vector<std::string> vec;
        for (const auto &strLine : StandinCalls()) {
            if (strLine.rfind("busybox [flash_eraseall] [", 0) == 0) {
                // The prefix matched above is 26 characters long, and 27 also takes off the
                // closing bracket. For "busybox [flash_eraseall] [/dev/mtd4]", 36 characters, this
                // copies 9 from position 26: "/dev/mtd4".
                vec.push_back("erase " + strLine.substr(26, strLine.size() - 27));
            } else if (strLine.rfind("nandwrite ", 0) == 0) {
                std::vector<std::string> w;
                // Collects the text between each pair of brackets. A call such as "nandwrite [-p]
                // [/dev/mtd4] [-g] [N] [-l] [N] [-m] [FILE]" gives eight words, with the mode at
                // 0, the device at 1, the offset at 3 and the length at 5.
                for (std::size_t p = strLine.find('['); p != std::string::npos; p = strLine.find('[', p + 1)) {
                    w.push_back(strLine.substr(p + 1, strLine.find(']', p) - p - 1));
                }
                EXPECT_EQ(w.size(), 8u) << strLine;
                // The tool is given the whole package and finds the image by offset and length.
                // This check holds while the package goes by its own path, so a test with a long
                // path has to read StandinCalls itself.
                EXPECT_EQ(w.back(), stPkg.strPath) << strLine;
                vec.push_back("write " + w[1] + " " + w[0] + " " + w[3] + " " + w[5]);
            }
        }
        return vec;
    }

    // The expected counterpart of a "write" line from FlashCalls. Offset and length come from the
    // region noted when the package was built, so expectations stay right when a test adds or
    // resizes images. An index the package has no region for makes at() throw.
    static std::string Write(const Package &stPkg, const char *pszDev, const char *pszMode, std::uint32_t ulIndex)
    {
        auto region = stPkg.mapRegion.at(ulIndex);
        return std::string("write ") + pszDev + " " + pszMode + " " + std::to_string(region.first) + " " +
               std::to_string(region.second);
    }

    static int Count(const std::string &strText, const std::string &strWhat)
    {
        int n = 0;
        // Moves on by one character after a hit, so overlapping hits count too: "aa" is found
        // twice in "aaa".
        for (std::size_t p = strText.find(strWhat); p != std::string::npos; p = strText.find(strWhat, p + 1)) {
            ++n;
        }
        return n;
    }

    testenv::TestDevice m_device;
};

// Directory index and content of the images most tests start from; tests that need more copy the
// map and add to it. The text lengths are the image lengths, so "UBOOT" is written as 5 bytes. The
// number given to MakePackage next to the map is the number of directory entries, and an index at
// or above it is not in the package.
const std::map<std::uint32_t, std::string> g_mapMain = {
    {IDX_UBOOT, "UBOOT"}, {IDX_KERNEL, "KERNEL-IMAGE"}, {IDX_PROGRAM, "PROGRAM-IMAGE-DATA"}, {IDX_ACTIVEX, "AX"}};

} // namespace

TEST_F(Install, FullPassThenUbootPassEachChecked)
{
    Package stPkg = MakePackage("/tmp/pkg/Program.bin", g_mapMain, 11);
    // The relaunch bit asks for a hand-over to the package's own update program. As the map has no
    // such entry, this run has to write the partitions itself.
    std::uint16_t usType = UPDATE_TYPE_ALL | UPDATE_TYPE_UBOOT | UPDATE_TYPE_RELAUNCH; // no update program inside
    ASSERT_EQ(Run(stPkg, usType), 0);
    // U-boot comes last although its entry and its partition number are the lowest: the boot
    // loader is touched after the rest has been written. Kernel and u-boot use mode -p, program
    // and activex mode -o.
    std::vector<std::string> vecExpect = {
        "erase /dev/mtd4", Write(stPkg, "/dev/mtd4", "-p", IDX_KERNEL),
        "erase /dev/mtd5", Write(stPkg, "/dev/mtd5", "-o", IDX_PROGRAM),
        "erase /dev/mtd6", Write(stPkg, "/dev/mtd6", "-o", IDX_ACTIVEX),
        "erase /dev/mtd1", Write(stPkg, "/dev/mtd1", "-p", IDX_UBOOT),
    };
    EXPECT_EQ(FlashCalls(stPkg), vecExpect);
    std::string strLog = ReadFile(UPDATE_LOG_PATH);
    // The full pass and the u-boot pass each check the package before they write, so the line
    // appears twice.
    EXPECT_EQ(Count(strLog, "Read head crc:"), 2);
    EXPECT_LT(strLog.find("update uImage......"), strLog.find("loading u-boot.bin...."));
}

TEST_F(Install, SlaveKernelOnlyWhereItsRowHasASize)
{
    std::map<std::uint32_t, std::string> mapImages = g_mapMain;
    mapImages[12] = "SLAVE-KERNEL";
    // Entry 12 needs a directory of 13. With the usual 11 the slave kernel would be missing from
    // the package, and the first half of the test would pass for the wrong reason.
    Package stPkg = MakePackage("/tmp/pkg/Program.bin", mapImages, 13);
    ASSERT_EQ(Run(stPkg, UPDATE_TYPE_UIMAGE), 0);
    // The package does carry the slave kernel, but family 8 has no partition for it, so just the
    // main kernel is written.
    EXPECT_EQ(FlashCalls(stPkg),
              (std::vector<std::string>{"erase /dev/mtd4", Write(stPkg, "/dev/mtd4", "-p", IDX_KERNEL)}));

    // Family 7 has a slave kernel partition (row 10); its slot 11 takes entry 12.
    ClearStandinCalls();
    // Same package, other layout. The next Run plans again and picks up the second kernel
    // partition.
    ASSERT_EQ(FLASH_InitLayoutKey(7, &installtest::g_pstLayout), 0);
    ASSERT_EQ(Run(stPkg, UPDATE_TYPE_UIMAGE), 0);
    EXPECT_EQ(FlashCalls(stPkg),
              (std::vector<std::string>{"erase /dev/mtd4", Write(stPkg, "/dev/mtd4", "-p", IDX_KERNEL),
                                        "erase /dev/mtd10", Write(stPkg, "/dev/mtd10", "-p", 12)}));
    EXPECT_NE(ReadFile(UPDATE_LOG_PATH).find("update slave uImage......"), std::string::npos);
}

TEST_F(Install, WrongChecksumWritesNothingUnlessForced)
{
    // The last argument asks for a package whose stored checksum does not match its payload.
    Package stPkg = MakePackage("/tmp/pkg/Program.bin", g_mapMain, 11, false);
    EXPECT_EQ(Run(stPkg, UPDATE_TYPE_UIMAGE), -4);
    EXPECT_TRUE(FlashCalls(stPkg).empty());
    EXPECT_NE(ReadFile(UPDATE_LOG_PATH).find("update check crc failed."), std::string::npos);
    EXPECT_NE(ReadFile(UPDATE_LOG_PATH).find("update uImage.bin failed! ulRet=-4"), std::string::npos);

    // Force lets the same package through when the run writes the partitions itself. A hand-over
    // is stricter, see ForcedHandOverStillNeedsTheChecksum.
    EXPECT_EQ(Run(stPkg, UPDATE_TYPE_UIMAGE, 1), 0);
    EXPECT_EQ(FlashCalls(stPkg),
              (std::vector<std::string>{"erase /dev/mtd4", Write(stPkg, "/dev/mtd4", "-p", IDX_KERNEL)}));
}

TEST_F(Install, SubImagePastTheEndWritesNothing)
{
    // The checksum covers the payload only: a directory pointing past the end still matches it.
    for (std::uint32_t ulOffset : {0x7ffff000u, 0xfffffff0u}) {
        // The two offsets test different mistakes. 0x7ffff000 lies plainly past the end.
        // 0xfffffff0 plus the program's 18 bytes would wrap to 2 in 32-bit arithmetic and look
        // like a place inside the file.
        Package stPkg = MakePackage("/tmp/pkg/Program.bin", g_mapMain, 11);
        PatchEntry(stPkg.strPath, IDX_PROGRAM, [&](SUB_IMAGE_S &stEntry) { stEntry.FileOffset = ulOffset; });
        // Force overrides a wrong checksum but not this bounds check, so both values must end in
        // -1.
        for (std::uint16_t usForce : {0, 1}) {
            // With a new log for each round, the message found below can only come from this round
            // and not from an earlier one.
            RunProgram({"/bin/rm", "-f", UPDATE_LOG_PATH});
            ASSERT_EQ(UPDATE_OpenLog(UPDATE_LOG_PATH), 0);
            ClearStandinCalls();
            EXPECT_EQ(Run(stPkg, UPDATE_TYPE_ALL, usForce), -1) << ulOffset;
            EXPECT_TRUE(FlashCalls(stPkg).empty()) << ulOffset;
            EXPECT_NE(ReadFile(UPDATE_LOG_PATH).find("sub image 4 lies beyond the end of the package."),
                      std::string::npos);
        }
    }
    // An image that ends exactly at the end of the file is inside.
    Package stPkg = MakePackage("/tmp/pkg/Program.bin", g_mapMain, 11);
    EXPECT_EQ(Run(stPkg, UPDATE_TYPE_UIMAGE), 0);
    EXPECT_FALSE(FlashCalls(stPkg).empty());
}

// Sets the writes of four components to fail one at a time. Activex is the one whose failure
// leaves the result at 0; the other three make the run return -1.
TEST_F(Install, FailedWritesByComponent)
{
    struct {
        std::uint16_t usType;
        int iExpect;
        const char *pszMsg;
    } astCases[] = {
        // The run goes on without activex, and says so.
        {UPDATE_TYPE_ACTIVEX, 0,
         "activex (/dev/mtd6) was not written: the web plug-in and logo partition holds no whole "
         "image; the rest of the update goes on, run it again to write activex."},
        {UPDATE_TYPE_UIMAGE, -1, "update uImage failed."},
        {UPDATE_TYPE_PROGRAM, -1, "update program failed."},
        {UPDATE_TYPE_UBOOT, -1, "update uboot failed."},
    };
    Package stPkg = MakePackage("/tmp/pkg/Program.bin", g_mapMain, 11);
    // Stays in force for the whole table. The erase before each write still succeeds, so it is the
    // write step that fails.
    SetStandinExit("nandwrite", 1);
    for (const auto &c : astCases) {
        RunProgram({"/bin/rm", "-f", UPDATE_LOG_PATH});
        ASSERT_EQ(UPDATE_OpenLog(UPDATE_LOG_PATH), 0);
        EXPECT_EQ(Run(stPkg, c.usType), c.iExpect) << c.usType;
        std::string strLog = ReadFile(UPDATE_LOG_PATH);
        // Exactly one line: the failure is reported, and the failed write is not tried a second
        // time.
        EXPECT_EQ(Count(strLog, "NAND flash write final failed."), 1) << c.usType;
        if (c.pszMsg != nullptr) {
            EXPECT_NE(strLog.find(c.pszMsg), std::string::npos) << c.usType;
        }
    }
}

// A write that fails stops the pass: the run's record names it, and the closing line says which
// partition was written in part and which were not touched.
TEST_F(Install, AFailedWriteIsNotedWithThePartitionsLeft)
{
    Package stPkg = MakePackage("/tmp/pkg/Program.bin", g_mapMain, 11);
    SetStandinExit("nandwrite", 1);
    // The run record outlives a single Run. It is cleared here so that the fault read below
    // belongs to this run, and again at the end so that later tests do not see it.
    UPDATE_ClearRunRecord();
    // The kernel is written first, so the pass stops there and leaves program and activex
    // unwritten.
    EXPECT_EQ(Run(stPkg, UPDATE_TYPE_ALL), -1);
    const UPDATE_FAULT_S stFault = UPDATE_RunFault();
    EXPECT_EQ(stFault.eKind, UPDATE_FAULT_WRITE);
    EXPECT_EQ(stFault.strComponent, "uImage");
    EXPECT_EQ(stFault.strDevice, "/dev/mtd4");
    // The erase had already happened, hence "written in part" for the kernel. U-boot is not listed
    // as not written because UPDATE_TYPE_ALL does not select it; it falls under the partitions
    // that keep their contents.
    EXPECT_EQ(UPDATE_ClosingLine(-1, stFault, UPDATE_RunWrites()),
              "update failed: writing uImage to /dev/mtd4 failed; written in part: uImage (/dev/mtd4); not written: "
              "program (/dev/mtd5), activex (/dev/mtd6); every other partition keeps its contents; run the update "
              "again before the recorder is switched off.");
    UPDATE_ClearRunRecord();
}

TEST_F(Install, CustomizationAndTheBootLogoOfTheBoard)
{
    std::map<std::uint32_t, std::string> mapImages = g_mapMain;
    // Content that cannot be unpacked, so the run gets as far as the customization and fails
    // there.
    mapImages[IDX_OEM] = "not a zip archive";
    mapImages[7] = "LOGO-IMAGE";
    Package stPkg = MakePackage("/tmp/pkg/Program.bin", mapImages, 11);
    // FlashCalls leaves flash_tool out, so boot-logo writes are picked from the record separately.
    auto flashToolCalls = [] {
        std::vector<std::string> vec;
        for (const auto &strLine : StandinCalls()) {
            if (strLine.rfind("flash_tool", 0) == 0) {
                vec.push_back(strLine);
            }
        }
        return vec;
    };
    // A u-boot pass skips the customization.
    ASSERT_EQ(Run(stPkg, UPDATE_TYPE_UBOOT), 0);
    EXPECT_TRUE(flashToolCalls().empty());

    // This family's layout gives no boot-logo entry: the archive is applied, and no boot logo
    // (entry 0 would be u-boot) goes to flash_tool. A failed archive does not stop the pass.
    ClearStandinCalls();
    // Both names are removed first, so that finding one of them after the run would mean the run
    // had made it.
    RunProgram({"/bin/rm", "-f", "/tmp/bootlogo_non.gz", "/tmp/custom.zip"});
    ASSERT_EQ(Run(stPkg, UPDATE_TYPE_UIMAGE), 0);
    EXPECT_TRUE(flashToolCalls().empty());
    EXPECT_FALSE(FileExists("/tmp/bootlogo_non.gz"));
    // The archive is a scratch file in the run's private directory.
    EXPECT_FALSE(FileExists("/tmp/custom.zip"));
    // The directory name differs from run to run, so the log line is matched by pattern. It also
    // shows that the archive was unpacked from the private directory.
    EXPECT_TRUE(
        std::regex_search(ReadFile(UPDATE_LOG_PATH), std::regex("tar file /tmp/update\\.[^/]+/custom\\.zip failed")))
        << ReadFile(UPDATE_LOG_PATH);
    EXPECT_NE(ReadFile(UPDATE_LOG_PATH).find("load custom failed."), std::string::npos);
    // The kernel's erase and write, done in spite of the failed archive.
    EXPECT_EQ(FlashCalls(stPkg).size(), 2u);

    // Family 7 names entry 7 as its boot logo.
    ASSERT_EQ(FLASH_InitLayoutKey(7, &installtest::g_pstLayout), 0);
    ClearStandinCalls();
    ASSERT_EQ(Run(stPkg, UPDATE_TYPE_UIMAGE), 0);
    EXPECT_EQ(flashToolCalls(), std::vector<std::string>{"flash_tool [w] [/tmp/bootlogo_non.gz]"});
    // The entry's bytes are passed to flash_tool in a file. Unlike the archive, this file has a
    // fixed name outside the private directory and is still there after the run.
    EXPECT_EQ(ReadFile("/tmp/bootlogo_non.gz"), "LOGO-IMAGE");
    SetStandinExit("flash_tool", 4);
    // A failed boot logo does end the run, with the tool's own exit code as the result, whereas a
    // failed archive is merely logged.
    EXPECT_EQ(Run(stPkg, UPDATE_TYPE_UIMAGE), 4);
    EXPECT_NE(ReadFile(UPDATE_LOG_PATH).find("UPDATE_LoadLogoFile bootlogo_non.gz failed."), std::string::npos);
}

TEST_F(Install, AComponentThePackageDoesNotCarryIsLeftUntouched)
{
    // No kernel (length 0), and a directory of 5 entries: the activex entry (index 5) lies beyond it.
    std::map<std::uint32_t, std::string> mapImages = g_mapMain;
    mapImages[IDX_KERNEL] = "";
    // Five entries cover indexes 0 to 4. The program at 4 is the last one inside and activex at 5
    // is the first one outside, so both ways of being absent, zero length and no entry, meet in
    // one package.
    Package stPkg = MakePackage("/tmp/pkg/Program.bin", mapImages, 5);
    // A missing component is no error as long as another selected one is there.
    ASSERT_EQ(Run(stPkg, UPDATE_TYPE_ALL), 0);
    EXPECT_EQ(FlashCalls(stPkg),
              (std::vector<std::string>{"erase /dev/mtd5", Write(stPkg, "/dev/mtd5", "-o", IDX_PROGRAM)}));
    std::string strLog = ReadFile(UPDATE_LOG_PATH);
    EXPECT_NE(strLog.find("uImage is not in the package, /dev/mtd4 left untouched."), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("activex is not in the package, /dev/mtd6 left untouched."), std::string::npos) << strLog;
    // An absent kernel is dropped before its step starts, so the step's opening line must not
    // appear either.
    EXPECT_EQ(strLog.find("update uImage......"), std::string::npos);

    // Nothing selected is in the package: refused before anything is written.
    ClearStandinCalls();
    EXPECT_EQ(Run(stPkg, UPDATE_TYPE_UIMAGE | UPDATE_TYPE_ACTIVEX), -1);
    EXPECT_TRUE(StandinCalls().empty());
    EXPECT_NE(ReadFile(UPDATE_LOG_PATH).find("none of the selected components is in the package."), std::string::npos);
}

TEST_F(Install, ARefusedPlanTouchesNoPartition)
{
    // A program partition too small for the program: the kernel, planned first, is not written
    // either, and no pass begins.
    Package stPkg = MakePackage("/tmp/pkg/Program.bin", g_mapMain, 11);
    // Gives /dev/mtd5 a usable size of 0x100000, which is 1048576 bytes. The program is made
    // 0x100001 bytes long, one byte too many.
    SetFakeDevice("/dev/mtd5", FLASH_DEVICE_INFO_S{4, 0x100000, 0x20000, 0x100000, 0x100000});
    PatchEntry(stPkg.strPath, IDX_PROGRAM, [](SUB_IMAGE_S &stEntry) { stEntry.FileLength = 0x100001; });
    // The patched entry now claims more than a megabyte. Appending that many bytes keeps the claim
    // inside the file; otherwise the run would be refused for an image past the end and the size
    // check would not be reached.
    std::string strPkg = ReadFile(stPkg.strPath) + std::string(0x100001, 'p');
    WriteFile(stPkg.strPath, strPkg);
    // Force is set as well, so the test also shows that it does not override a partition that is
    // too small.
    EXPECT_EQ(Run(stPkg, UPDATE_TYPE_ALL | UPDATE_TYPE_UBOOT, 1), -1);
    EXPECT_TRUE(StandinCalls().empty());
    std::string strLog = ReadFile(UPDATE_LOG_PATH);
    EXPECT_NE(strLog.find("program cannot be installed: 1048577 bytes do not fit /dev/mtd5 (1048576 bytes usable)."),
              std::string::npos)
        << strLog;
    EXPECT_NE(strLog.find("install plan refused: nothing written, every partition left untouched."), std::string::npos);
    EXPECT_EQ(strLog.find("Begin write flash"), std::string::npos);
}

TEST_F(Install, ALongPackagePathReachesTheToolsByAShortName)
{
    // Makes the package path 77 characters long: 5 for "/tmp/", 60 for the directory name and 12
    // for "/Program.bin".
    const std::string strDir = "/tmp/" + std::string(60, 'd');
    RunProgram({"/bin/mkdir", "-p", strDir});
    Package stPkg = MakePackage(strDir + "/Program.bin", g_mapMain, 11);
    ASSERT_EQ(Run(stPkg, UPDATE_TYPE_UIMAGE), 0);
    std::vector<std::string> vecCalls = StandinCalls();
    // FlashCalls cannot be used here, as it expects the package's own path as the last argument,
    // and this test is about the tool getting another one.
    auto it = std::find_if(vecCalls.begin(), vecCalls.end(),
                           [](const std::string &s) { return s.rfind("nandwrite", 0) == 0; });
    // Has to stop the test when nothing was recorded, because the iterator is dereferenced next.
    ASSERT_NE(it, vecCalls.end());
    // "nandwrite [-p] [/dev/mtd4] [-g] [N] [-l] [N] [-m] [/tmp/update.XXXXXX/Program.bin]"
    std::string strFile = it->substr(it->rfind('[') + 1);
    // The text taken from the last "[" still ends in the closing bracket.
    strFile.pop_back();
    EXPECT_EQ(strFile.rfind("/tmp/update.", 0), 0u) << *it;
    // The six characters in place of the X's are chosen at run time, so the length is compared and
    // not the name.
    EXPECT_EQ(strFile.size(), std::string("/tmp/update.XXXXXX/Program.bin").size()) << *it;
    // The scratch directory is gone with the run.
    EXPECT_FALSE(FileExists(strFile));
    RunProgram({"/bin/rm", "-rf", strDir});
}

TEST_F(Install, WithoutAPlanNothingIsWritten)
{
    Package stPkg = MakePackage("/tmp/pkg/Program.bin", g_mapMain, 11);
    // Calls the writer directly, without Run, so no plan is ever attached to the job. That must be
    // an error and not be taken as a plan with nothing to do.
    Job stJob(stPkg, UPDATE_TYPE_ALL);
    EXPECT_EQ(UPDATE_UpdateComponents(&stJob.stJob), -1);
    EXPECT_TRUE(StandinCalls().empty());
    EXPECT_NE(ReadFile(UPDATE_LOG_PATH).find("no install plan: nothing written."), std::string::npos);
}

TEST_F(Install, TheBootEnvironmentIsResealedJustBeforeUbootAndStopsItOnFailure)
{
    // A device whose environment must be re-sealed for this package's boot loader.
    UPDATE_CopyField(g_szLocalInnerVersion, "GHXRV610R205B07");
    // This pair of versions is what makes the plan include the re-sealing step; other tests leave
    // the two globals alone and write u-boot without it.
    UPDATE_CopyField(g_szImgPubVersion, "R6121P01");
    Package stPkg = MakePackage("/tmp/pkg/Program.bin", g_mapMain, 11);
    // Re-sealing fails here: there is no /dev/mtd2 in the sandbox. The full pass is written,
    // u-boot is not.
    EXPECT_EQ(Run(stPkg, UPDATE_TYPE_ALL | UPDATE_TYPE_UBOOT), -1);
    std::vector<std::string> vecCalls = FlashCalls(stPkg);
    // The failed step comes before u-boot's erase, so the old boot loader is still whole. The
    // kernel count of 1 on the next line shows that the full pass had been carried out by then.
    EXPECT_EQ(std::count(vecCalls.begin(), vecCalls.end(), "erase /dev/mtd1"), 0);
    EXPECT_EQ(std::count(vecCalls.begin(), vecCalls.end(), "erase /dev/mtd4"), 1);
    std::string strLog = ReadFile(UPDATE_LOG_PATH);
    // The re-sealing belongs to the u-boot pass and starts after that pass has announced itself.
    EXPECT_LT(strLog.find("loading u-boot.bin...."), strLog.find("failed to update back env iRet -1."));
    EXPECT_NE(strLog.find("Failed to open /dev/mtd2"), std::string::npos);

    // A bad block in the backup copy refuses the whole run before anything is written.
    ClearStandinCalls();
    // The last value is the position of the bad block, and the message below repeats it. Unlike
    // the missing device above, this is known at planning time, so even the full pass does not
    // start.
    SetFakeDevice("/dev/mtd7", FLASH_DEVICE_INFO_S{4, 0x80000, 0x20000, 0x60000, 0x20000});
    EXPECT_EQ(Run(stPkg, UPDATE_TYPE_ALL | UPDATE_TYPE_UBOOT), -1);
    EXPECT_TRUE(StandinCalls().empty());
    EXPECT_NE(ReadFile(UPDATE_LOG_PATH)
                  .find("uboot cannot be installed: the boot environment cannot be re-sealed: "
                        "bad block in /dev/mtd7 at 0x20000."),
              std::string::npos);
    // SetUp does not reset these two globals. Left as they are, later tests that write u-boot
    // would try to re-seal the environment too.
    g_szLocalInnerVersion[0] = '\0';
    g_szImgPubVersion[0] = '\0';
}

namespace {

// A package update program that records its arguments and, as the real one does, removes
// /tmp/Program.bin when it ends.
const char *g_pszUpdater = "#!/bin/sh\n"
                           "n=$(ls /tmp/launch.* 2>/dev/null | wc -l)\n"
                           "{ for a in \"$@\"; do printf '<%s>' \"$a\"; done; echo; ls /tmp | grep '^ln' ; }"
                           " > /tmp/launch.$n\n"
                           "rm -f /tmp/Program.bin\n"
                           "exit 0\n";

} // namespace

// The partition writer runs /tmp/busybox: it is always the program's own copy, made by this run,
// whatever another user put at /tmp/busybox or /tmp/update first.
TEST_F(Install, FlashToolIsAlwaysTheProgramsOwnCopy)
{
    SKIP_WITHOUT_OTHER_USER();
    Package stPkg = MakePackage("/tmp/pkg/Program.bin", g_mapMain, 11);
    // The program under test is this test binary itself, so /proc/self/exe holds the bytes the
    // copy must have.
    const std::string strSelf = ReadFile("/proc/self/exe");
    // Each plant is a script that would leave a trace file if it were run. One sits at the name
    // the tool is run by, the other at the neighbouring name.
    for (const char *pszPlant :
         {"printf '#!/bin/sh\\ntouch /tmp/planted-ran\\n' > /tmp/busybox; chmod 777 /tmp/busybox",
          "printf '#!/bin/sh\\ntouch /tmp/planted-ran\\n' > /tmp/update; chmod 777 /tmp/update"}) {
        SCOPED_TRACE(pszPlant);
        // Needed between rounds as well: the first one leaves a copy that belongs to root with
        // mode 700, and the other user could not write over it.
        RunProgram({"/bin/rm", "-rf", "/tmp/busybox", "/tmp/update"});
        ASSERT_EQ(RunAsNobody(pszPlant), 0);
        ASSERT_EQ(Run(stPkg, UPDATE_TYPE_UIMAGE), 0);
        // A regular file, owned by user 0, with mode 700. The plant had another owner and mode
        // 777, so a file merely overwritten in place would not match.
        EXPECT_EQ(FileKind("/tmp/busybox"), "file 0 700");
        // EXPECT_EQ would print both program images on a mismatch; a plain comparison keeps the
        // failure readable.
        EXPECT_TRUE(ReadFile("/tmp/busybox") == strSelf) << "/tmp/busybox is not a copy of the program";
    }
    RunProgram({"/bin/rm", "-rf", "/tmp/update"});
}

// A package on a disk is copied to /tmp/Program.bin for the hand-over: never through a link.
TEST_F(Install, HandOverCopyNeverWritesThroughALink)
{
    SKIP_WITHOUT_OTHER_USER();
    std::string strBuild = UPDATE_TEST_BIN;
    // Cuts the path at the last "/bin/" to get the build directory. The scratch directory below it
    // is not in /tmp, so the package counts as lying on a disk and has to be copied.
    strBuild = strBuild.substr(0, strBuild.rfind("/bin/"));
    std::string strDir = strBuild + "/unit-scratch";
    mkdir(strDir.c_str(), 0755);
    std::map<std::uint32_t, std::string> mapImages = g_mapMain;
    // The updater script names its record after the number of launch files already there: launch.0
    // for the first start, launch.1 for the second. After the arguments it lists the names in /tmp
    // that begin with "ln", which shows the link that exists while it runs.
    mapImages[IDX_UPDATER] = g_pszUpdater;
    Package stPkg = MakePackage(strDir + "/Program.bin", mapImages, 11);
    std::string strPkg = ReadFile(stPkg.strPath);
    WriteFile("/var/victim", "root's own\n", 0600);
    // Takes the very name the copy needs and points it at a file of root's. If the copy were
    // opened through the link, the package would land in /var/victim.
    ASSERT_EQ(RunAsNobody("ln -s /var/victim /tmp/Program.bin"), 0);
    ASSERT_EQ(Run(stPkg, UPDATE_TYPE_UIMAGE | UPDATE_TYPE_RELAUNCH), 0);
    EXPECT_EQ(ReadFile("/var/victim"), "root's own\n");
    // The directory argument is /tmp, where the copy lies, and not the scratch directory of the
    // original.
    EXPECT_EQ(ReadFile("/tmp/launch.0"), "<update><-local></tmp><uImage><-w><-loop>\nlnuImage.bin\n");
    unlink(stPkg.strPath.c_str());
}

TEST_F(Install, HandOverRefusesLinkNamesTheirBufferWouldCut)
{
    // The hand-over names the link DIR/lnuImage.bin and the package DIR/Program.bin, 512
    // characters at most each; DIR here is the package's directory with its slash.
    struct Case {
        std::size_t ulDirLen;
        bool bRefused;
        const char *pszWhat;
    };
    // "lnuImage.bin" has 12 characters and "Program.bin" 11. A directory of 499 gives names of 511
    // and 510, which fit. At 500 they are 512 and 511, so just the link is too long, and at 501
    // they are 513 and 512, so neither fits.
    const Case aCases[] = {
        {501, true, "both names cut"},
        {500, true, "only the link's name cut"},
        {499, false, "both names whole"},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.pszWhat);
        // The launch record must go, or the refused cases could not tell an old hand-over from a
        // new one.
        RunProgram({"rm", "-rf", "/tmp/pkg", "/tmp/launch.0"});
        // Fixed parts are "/tmp/pkg/" with 9 characters, 250 times "a" and a slash, 260 in all.
        // For 499 that leaves 238 times "b", and the closing slash makes 499. Two levels are used
        // because a single file name may not be longer than 255.
        const std::string strDir = "/tmp/pkg/" + std::string(250, 'a') + "/" + std::string(c.ulDirLen - 261, 'b');
        ASSERT_EQ(strDir.size() + 1, c.ulDirLen);
        ASSERT_EQ(RunProgram({"/bin/mkdir", "-p", strDir}), 0);
        // Emptied for each case, so the accepted one can check that the refusal message is absent.
        WriteFile(UPDATE_LOG_PATH, "");
        std::map<std::uint32_t, std::string> mapImages = g_mapMain;
        mapImages[IDX_UPDATER] = g_pszUpdater;
        Package stPkg = MakePackage(strDir + "/Program.bin", mapImages, 11);
        std::string strLinks;
        if (c.bRefused) {
            EXPECT_EQ(Run(stPkg, UPDATE_TYPE_UIMAGE | UPDATE_TYPE_RELAUNCH), -1);
            EXPECT_FALSE(FileExists("/tmp/launch.0"));
            EXPECT_NE(ReadFile(UPDATE_LOG_PATH).find("is too long for its links"), std::string::npos);
            // grep exits with 1 when no line matches, so 1 is the good result here: the refusal
            // left no link in the directory.
            EXPECT_EQ(RunProgram({"/bin/sh", "-c", "ls " + strDir + " | grep '^ln'"}, &strLinks), 1) << strLinks;
        } else {
            EXPECT_EQ(Run(stPkg, UPDATE_TYPE_UIMAGE | UPDATE_TYPE_RELAUNCH), 0);
            // Compares the beginning only. What the script adds after the first line is a listing
            // of /tmp, while this link lies in the package's directory.
            EXPECT_EQ(ReadFile("/tmp/launch.0").rfind("<update><-local><" + strDir + "/><uImage><-w><-loop>\n", 0), 0u)
                << ReadFile("/tmp/launch.0");
            EXPECT_EQ(ReadFile(UPDATE_LOG_PATH).find("is too long for its links"), std::string::npos);
        }
    }
    RunProgram({"rm", "-rf", "/tmp/pkg"});
}

TEST_F(Install, HandOverOnePassAtATimeAndPackageBack)
{
    std::map<std::uint32_t, std::string> mapImages = g_mapMain;
    mapImages[IDX_UPDATER] = g_pszUpdater;
    Package stPkg = MakePackage("/tmp/Program.bin", mapImages, 11);
    std::string strPkg = ReadFile(stPkg.strPath);
    // Two single components instead of UPDATE_TYPE_ALL, so the package's program is started once
    // for each of them, under a different link name.
    std::uint16_t usType = UPDATE_TYPE_UIMAGE | UPDATE_TYPE_PROGRAM | UPDATE_TYPE_RELAUNCH;
    ASSERT_EQ(Run(stPkg, usType), 0);
    EXPECT_EQ(ReadFile("/tmp/launch.0"), "<update><-local></tmp/><uImage><-w><-loop>\nlnuImage.bin\n");
    // The script deletes /tmp/Program.bin whenever it ends. A second start is possible only if the
    // run puts the package back under its name between the passes.
    EXPECT_EQ(ReadFile("/tmp/launch.1"), "<update><-local></tmp/><program><-w><-loop>\nlnProgram.bin\n");
    EXPECT_FALSE(FileExists("/tmp/launch.2"));
    // Whole again after the second deletion too, and by now without the links that the two starts
    // had listed.
    EXPECT_EQ(ReadFile("/tmp/Program.bin"), strPkg);
    EXPECT_FALSE(FileExists("/tmp/lnuImage.bin"));
    EXPECT_FALSE(FileExists("/tmp/lnProgram.bin"));
    // The package's program does the writing after a hand-over. This script just records, so the
    // run's own flash tools must not have been called.
    EXPECT_TRUE(FlashCalls(stPkg).empty());
    EXPECT_EQ(ReadFile("/tmp/update_rate.log"), "20");
}

TEST_F(Install, HandOverLinkGoesAwayAndAnExistingOneStays)
{
    std::map<std::uint32_t, std::string> mapImages = g_mapMain;
    // Unlike the shared script this one leaves the package in place, so the package and its link
    // both exist when it ends.
    mapImages[IDX_UPDATER] = "#!/bin/sh\nprintf '<%s>' \"$@\" > /tmp/launch.0\n";
    Package stPkg = MakePackage("/tmp/pkg/Program.bin", mapImages, 11);
    std::string strPkg = ReadFile(stPkg.strPath);
    // A package that outlives the hand-over keeps one name only: the link does not stay behind.
    ASSERT_EQ(Run(stPkg, UPDATE_TYPE_ALL | UPDATE_TYPE_RELAUNCH), 0);
    EXPECT_EQ(ReadFile("/tmp/launch.0"), "<update><-local></tmp/pkg/><all><-w><-loop>");
    EXPECT_FALSE(FileExists("/tmp/pkg/lnAll.bin"));
    EXPECT_EQ(ReadFile("/tmp/pkg/Program.bin"), strPkg);

    // The link's name is already taken by an unrelated file. The hand-over must still work, and
    // may neither replace that file nor clean it up as its own link.
    WriteFile("/tmp/pkg/lnAll.bin", "left from before");
    ASSERT_EQ(Run(stPkg, UPDATE_TYPE_ALL | UPDATE_TYPE_RELAUNCH, 1), 0);
    // A forced run passes the force on as -f, placed before -w.
    EXPECT_EQ(ReadFile("/tmp/launch.0"), "<update><-local></tmp/pkg/><all><-f><-w><-loop>");
    EXPECT_EQ(ReadFile("/tmp/pkg/lnAll.bin"), "left from before");
    EXPECT_EQ(ReadFile("/tmp/pkg/Program.bin"), strPkg);
}

TEST_F(Install, ForcedHandOverStillNeedsTheChecksum)
{
    std::map<std::uint32_t, std::string> mapImages = g_mapMain;
    mapImages[IDX_UPDATER] = "#!/bin/sh\ntouch /tmp/launch.0\n";
    Package stPkg = MakePackage("/tmp/pkg/Program.bin", mapImages, 11, false);
    // A direct write with force accepts this package, but here the content would be run as a
    // program, so a wrong checksum still ends in -4.
    EXPECT_EQ(Run(stPkg, UPDATE_TYPE_UIMAGE | UPDATE_TYPE_RELAUNCH, 1), -4);
    EXPECT_FALSE(FileExists("/tmp/launch.0"));
    // The refusal comes before any preparation: not even the tool copy has been made.
    EXPECT_FALSE(FileExists("/tmp/busybox"));
    EXPECT_TRUE(FlashCalls(stPkg).empty());
    EXPECT_NE(ReadFile(UPDATE_LOG_PATH).find("update check crc failed."), std::string::npos);
}

// Family 1 has no activex slot, so no entry lies relative to it: its kernel (entry 3, where
// activex + 3 would point with an activex index of 0) is written, never run as an update program.
TEST_F(Install, FamilyWithoutActivexHandsNothingOver)
{
    ASSERT_EQ(FLASH_InitLayoutKey(1, &installtest::g_pstLayout), 0);
    std::map<std::uint32_t, std::string> mapImages = g_mapMain;
    // The kernel's content is a script that leaves a file behind, so running it by mistake would
    // show at once.
    mapImages[IDX_KERNEL] = "#!/bin/sh\ntouch /tmp/launch.0\n";
    // Puts data where the customization might be looked for. Without an activex slot to count
    // from, the run must still report a length of 0, as the last check shows.
    mapImages[5] = "OEM-ARCHIVE";
    Package stPkg = MakePackage("/tmp/pkg/Program.bin", mapImages, 11);
    ASSERT_EQ(Run(stPkg, UPDATE_TYPE_UIMAGE | UPDATE_TYPE_PROGRAM | UPDATE_TYPE_RELAUNCH), 0);
    EXPECT_FALSE(FileExists("/tmp/launch.0"));
    EXPECT_EQ(FlashCalls(stPkg),
              (std::vector<std::string>{"erase /dev/mtd4", Write(stPkg, "/dev/mtd4", "-p", IDX_KERNEL),
                                        "erase /dev/mtd5", Write(stPkg, "/dev/mtd5", "-o", IDX_PROGRAM)}));
    EXPECT_NE(ReadFile(UPDATE_LOG_PATH).find("customization length: 0."), std::string::npos);
}

TEST_F(Install, HandOverFailuresEndThePass)
{
    std::map<std::uint32_t, std::string> mapImages = g_mapMain;
    // Deletes the package and then fails, so error handling and putting the package back are
    // tested together.
    mapImages[IDX_UPDATER] = "#!/bin/sh\nrm -f /tmp/Program.bin\nexit 3\n";
    Package stPkg = MakePackage("/tmp/Program.bin", mapImages, 11);
    std::string strPkg = ReadFile(stPkg.strPath);
    std::uint16_t usType = UPDATE_TYPE_UIMAGE | UPDATE_TYPE_PROGRAM | UPDATE_TYPE_RELAUNCH;
    // The program's exit status ends the installation; the package is back all the same.
    EXPECT_EQ(Run(stPkg, usType), 3);
    std::string strLog = ReadFile(UPDATE_LOG_PATH);
    EXPECT_NE(strLog.find("Launch update cmd (/tmp/busybox update -local /tmp/ uImage -w -loop) failed"),
              std::string::npos);
    EXPECT_NE(strLog.find("update uImage.bin failed! ulRet=3"), std::string::npos);
    EXPECT_EQ(strLog.find("program -w -loop"), std::string::npos);
    // The package is restored, and its link removed, on the failure path as well.
    EXPECT_EQ(ReadFile("/tmp/Program.bin"), strPkg);
    EXPECT_FALSE(FileExists("/tmp/lnuImage.bin"));

    // A package whose name only begins with the package file name has no file to link to.
    Package stOdd = MakePackage("/tmp/pkg/Program.bin.new", mapImages, 11);
    // The link is made for DIR/Program.bin, not for the name the package was opened by. /tmp/pkg
    // holds just "Program.bin.new", so the hard link fails and nothing is launched.
    EXPECT_EQ(Run(stOdd, usType), -1);
    EXPECT_NE(ReadFile(UPDATE_LOG_PATH)
                  .find("failed to create hard link /tmp/pkg//lnuImage.bin for "
                        "/tmp/pkg//Program.bin, error No such file or directory"),
              std::string::npos);
}

// The package's program publishes into the run's status file while it runs; the run then goes
// on from the percentage it reached, not from its own before the hand-over.
TEST_F(Install, HandOverStatusGoesOnFromThePackagesProgram)
{
    std::map<std::uint32_t, std::string> mapImages = g_mapMain;
    // The script first saves the status it finds, then publishes its own record with 85 percent.
    // It writes to another name and moves that into place, so a reader never meets half a record.
    mapImages[IDX_UPDATER] =
        "#!/bin/sh\ncp /tmp/update_status.json /tmp/seen-status\n"
        "printf '{\"format\":1,\"pid\":%d,\"phase\":\"write\",\"component\":\"program\",\"done\":5,\"total\":5,"
        "\"percent\":85}' $$ > /tmp/status.new\nchmod 644 /tmp/status.new\nmv /tmp/status.new /tmp/update_status.json\n";
    Package stPkg = MakePackage("/tmp/pkg/Program.bin", mapImages, 11);
    // A status file from an earlier run must not be there when the new run begins to publish.
    unlink(UPDATE_STATUS_FILE);
    UPDATE_StatusBegin(true);
    ASSERT_EQ(Run(stPkg, UPDATE_TYPE_ALL | UPDATE_TYPE_RELAUNCH), 0);
    // The program found the run's hand-over, named by the process that started it.
    UPDATE_STATUS_REC_S stSeen;
    ASSERT_TRUE(UPDATE_StatusParse(ReadFile("/tmp/seen-status"), &stSeen));
    EXPECT_EQ(stSeen.ePhase, UPDATE_PHASE_HANDOVER);
    EXPECT_EQ(stSeen.strComponent, "All.bin");
    // The record was written before the start, so it carries the process id of the run and not
    // that of the script.
    EXPECT_EQ(stSeen.iPid, static_cast<int>(getpid()));
    UPDATE_STATUS_REC_S stAfter;
    ASSERT_TRUE(UPDATE_StatusParse(ReadFile(UPDATE_STATUS_FILE), &stAfter));
    // The script's record had phase "write" and its own process id. Finding the hand-over phase
    // and the run's id again shows that the run has published since; the 85 is what it took over
    // from the script.
    EXPECT_EQ(stAfter.ePhase, UPDATE_PHASE_HANDOVER);
    EXPECT_EQ(stAfter.iPid, static_cast<int>(getpid()));
    EXPECT_EQ(stAfter.uiPercent, 85u);
    // Ends the publishing that UPDATE_StatusBegin started, which would otherwise carry on into
    // later tests in this process.
    UPDATE_StatusStop();
}
