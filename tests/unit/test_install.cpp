// Installation passes with recording flash tools: order, checksum, hand-over, failures.
#include "flash/writer.h"
#include "flash_layout.h"
#include "package/crc.h"
#include "package/install.h"
#include "package/packet.h"
#include "test_env.h"
#include "unique_fd.h"
#include "update_clock.h"
#include "update/workdir.h"
#include "update_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace testenv;

namespace {

// Entry indexes of the family-8 layout.
constexpr std::uint32_t IDX_UBOOT = 0, IDX_KERNEL = 3, IDX_PROGRAM = 4, IDX_ACTIVEX = 5, IDX_UPDATER = 8,
                        IDX_OEM = 10;

struct Package {
    std::string strPath;
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> mapRegion; // index -> offset, length
};

// Writes a package with the given sub-images; bGoodCrc false puts a wrong checksum in the head.
Package MakePackage(const std::string &strPath, const std::map<std::uint32_t, std::string> &mapImages,
                    std::uint32_t ulCount, bool bGoodCrc = true)
{
    Package stPkg{strPath, {}};
    std::string strPayload;
    std::vector<unsigned char> vecHead(PACKET_PAYLOAD_OFFSET, 0);
    PACKET_PutLe32(&vecHead[PACKET_COUNT_OFFSET], ulCount);
    for (const auto &[ulIndex, strData] : mapImages) {
        SUB_IMAGE_S stEntry{};
        std::snprintf(stEntry.FileName, sizeof(stEntry.FileName), "image%u.bin", static_cast<unsigned>(ulIndex));
        stEntry.FileLength = static_cast<std::uint32_t>(strData.size());
        stEntry.FileOffset = static_cast<std::uint32_t>(PACKET_PAYLOAD_OFFSET + strPayload.size());
        PACKET_EncodeEntry(stEntry, &vecHead[PACKET_DIR_OFFSET + ulIndex * PACKET_ENTRY_SIZE]);
        stPkg.mapRegion[ulIndex] = {stEntry.FileOffset, stEntry.FileLength};
        strPayload += strData;
    }
    std::uint32_t ulCrc = PACKET_CrcUpdate(strPayload.data(), strPayload.size(), 0xFFFFFFFFu);
    std::string strHead = "V1$x$V2$" + std::to_string(bGoodCrc ? ulCrc : ulCrc ^ 1u);
    std::copy(strHead.begin(), strHead.end(), vecHead.begin());
    WriteFile(strPath, std::string(vecHead.begin(), vecHead.end()) + strPayload);
    return stPkg;
}

void NoSleep(unsigned int) {}

class Install : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(FLASH_InitLayoutKey(8, &g_pstFlashLayout), 0);
        RunProgram({"/bin/rm", "-rf", "/var/log/update.log", "/tmp/busybox", "/tmp/pkg", "/tmp/Program.bin"});
        RunProgram({"/bin/sh", "-c", "rm -f /tmp/ln* /tmp/launch.*; mkdir -p /tmp/tools /tmp/pkg"});
        std::string strRecord = ReadFile(std::string(UPDATE_SOURCE_DIR) + "/tests/standin/record");
        WriteFile("/tmp/tools/busybox", strRecord, 0755);
        WriteFile("/tmp/tools/nandwrite", strRecord, 0755);
        static const FLASH_TOOLS_S stTools = {"/tmp/tools/busybox", "/tmp/tools/busybox", "/tmp/tools/nandwrite"};
        FLASH_SetTools(&stTools);
        UPDATE_SetSleepHook(NoSleep);
        ASSERT_EQ(UPDATE_OpenLog(UPDATE_LOG_PATH), 0);
        ClearStandinCalls();
        SetStandinExit("nandwrite", -1);
        SetStandinExit("flash_tool", -1);
    }
    void TearDown() override
    {
        UPDATE_CloseLog();
        FLASH_SetTools(nullptr);
        UPDATE_SetSleepHook(nullptr);
        FLASH_InitLayout(&g_pstFlashLayout);
    }

    int Run(const Package &stPkg, std::uint16_t usType, std::uint16_t usForce = 0, std::uint32_t ulCount = 11)
    {
        m_stParam = {};
        m_stParam.usUpdateType = usType;
        m_stParam.usForceFlag = usForce;
        m_pstDir.reset(PACKET_ReadDirectory(stPkg.strPath.c_str(), &ulCount));
        m_strBin = stPkg.strPath;
        UPDATE_JOB_S stJob{};
        stJob.pstParam = &m_stParam;
        stJob.pszBinFile = m_strBin.data();
        stJob.pstFileStruct = m_pstDir.get();
        stJob.ulSubImageCount = ulCount;
        std::string strHead = ReadFile(stPkg.strPath).substr(0, PACKET_HEAD_TEXT_SIZE);
        stJob.ulHeadCrc = PACKET_CrcSumValue(strHead.c_str() + strHead.rfind('$') + 1);
        return UPDATE_UpdateComponents(&stJob);
    }

    // The flash tool calls recorded, as "erase DEV" and "write DEV MODE OFFSET LENGTH".
    std::vector<std::string> FlashCalls(const Package &stPkg)
    {
        std::vector<std::string> vec;
        for (const auto &strLine : StandinCalls()) {
            if (strLine.rfind("busybox [flash_eraseall] [", 0) == 0) {
                vec.push_back("erase " + strLine.substr(26, strLine.size() - 27));
            } else if (strLine.rfind("nandwrite ", 0) == 0) {
                std::vector<std::string> w;
                for (std::size_t p = strLine.find('['); p != std::string::npos; p = strLine.find('[', p + 1)) {
                    w.push_back(strLine.substr(p + 1, strLine.find(']', p) - p - 1));
                }
                EXPECT_EQ(w.size(), 8u) << strLine;
                EXPECT_EQ(w.back(), stPkg.strPath) << strLine;
                vec.push_back("write " + w[1] + " " + w[0] + " " + w[3] + " " + w[5]);
            }
        }
        return vec;
    }

    static std::string Write(const Package &stPkg, const char *pszDev, const char *pszMode, std::uint32_t ulIndex)
    {
        auto region = stPkg.mapRegion.at(ulIndex);
        return std::string("write ") + pszDev + " " + pszMode + " " + std::to_string(region.first) + " " +
               std::to_string(region.second);
    }

    static int Count(const std::string &strText, const std::string &strWhat)
    {
        int n = 0;
        for (std::size_t p = strText.find(strWhat); p != std::string::npos; p = strText.find(strWhat, p + 1)) {
            ++n;
        }
        return n;
    }

    UPDATE_PARAM_S m_stParam{};
    UniqueMalloc<SUB_IMAGE_S> m_pstDir;
    std::string m_strBin;
};

const std::map<std::uint32_t, std::string> g_mapMain = {
    {IDX_UBOOT, "UBOOT"}, {IDX_KERNEL, "KERNEL-IMAGE"}, {IDX_PROGRAM, "PROGRAM-IMAGE-DATA"}, {IDX_ACTIVEX, "AX"}};

} // namespace

TEST_F(Install, FullPassThenUbootPassEachChecked)
{
    Package stPkg = MakePackage("/tmp/pkg/Program.bin", g_mapMain, 11);
    std::uint16_t usType = UPDATE_TYPE_ALL | UPDATE_TYPE_UBOOT | UPDATE_TYPE_RELAUNCH; // no update program inside
    ASSERT_EQ(Run(stPkg, usType), 0);
    std::vector<std::string> vecExpect = {
        "erase /dev/mtd4", Write(stPkg, "/dev/mtd4", "-p", IDX_KERNEL),
        "erase /dev/mtd5", Write(stPkg, "/dev/mtd5", "-o", IDX_PROGRAM),
        "erase /dev/mtd6", Write(stPkg, "/dev/mtd6", "-o", IDX_ACTIVEX),
        "erase /dev/mtd1", Write(stPkg, "/dev/mtd1", "-p", IDX_UBOOT),
    };
    EXPECT_EQ(FlashCalls(stPkg), vecExpect);
    std::string strLog = ReadFile(UPDATE_LOG_PATH);
    EXPECT_EQ(Count(strLog, "Read head crc:"), 2);
    EXPECT_LT(strLog.find("update uImage......"), strLog.find("loading u-boot.bin...."));
}

TEST_F(Install, SlaveKernelOnlyWhereItsRowHasASize)
{
    std::map<std::uint32_t, std::string> mapImages = g_mapMain;
    mapImages[12] = "SLAVE-KERNEL";
    Package stPkg = MakePackage("/tmp/pkg/Program.bin", mapImages, 13);
    ASSERT_EQ(Run(stPkg, UPDATE_TYPE_UIMAGE, 0, 13), 0);
    EXPECT_EQ(FlashCalls(stPkg),
              (std::vector<std::string>{"erase /dev/mtd4", Write(stPkg, "/dev/mtd4", "-p", IDX_KERNEL)}));

    // Family 7 has a slave kernel partition (row 10); its slot 11 takes entry 12.
    ClearStandinCalls();
    ASSERT_EQ(FLASH_InitLayoutKey(7, &g_pstFlashLayout), 0);
    ASSERT_EQ(Run(stPkg, UPDATE_TYPE_UIMAGE, 0, 13), 0);
    EXPECT_EQ(FlashCalls(stPkg), (std::vector<std::string>{"erase /dev/mtd4",
                                                           Write(stPkg, "/dev/mtd4", "-p", IDX_KERNEL),
                                                           "erase /dev/mtd10", Write(stPkg, "/dev/mtd10", "-p", 12)}));
    EXPECT_NE(ReadFile(UPDATE_LOG_PATH).find("update slave uImage......"), std::string::npos);
}

TEST_F(Install, WrongChecksumWritesNothingUnlessForced)
{
    Package stPkg = MakePackage("/tmp/pkg/Program.bin", g_mapMain, 11, false);
    EXPECT_EQ(Run(stPkg, UPDATE_TYPE_UIMAGE), -4);
    EXPECT_TRUE(FlashCalls(stPkg).empty());
    EXPECT_NE(ReadFile(UPDATE_LOG_PATH).find("update check crc failed."), std::string::npos);
    EXPECT_NE(ReadFile(UPDATE_LOG_PATH).find("update uImage.bin failed! ulRet=-4"), std::string::npos);

    EXPECT_EQ(Run(stPkg, UPDATE_TYPE_UIMAGE, 1), 0);
    EXPECT_EQ(FlashCalls(stPkg),
              (std::vector<std::string>{"erase /dev/mtd4", Write(stPkg, "/dev/mtd4", "-p", IDX_KERNEL)}));
}

TEST_F(Install, SubImagePastTheEndWritesNothing)
{
    // The checksum covers the payload only: a directory pointing past the end still matches it.
    for (std::uint32_t ulOffset : {0x7ffff000u, 0xfffffff0u}) {
        Package stPkg = MakePackage("/tmp/pkg/Program.bin", g_mapMain, 11);
        std::string strFile = ReadFile(stPkg.strPath);
        SUB_IMAGE_S stEntry{};
        auto *pucEntry = reinterpret_cast<unsigned char *>(&strFile[PACKET_DIR_OFFSET + IDX_PROGRAM * PACKET_ENTRY_SIZE]);
        PACKET_DecodeEntry(pucEntry, &stEntry);
        stEntry.FileOffset = ulOffset;
        PACKET_EncodeEntry(stEntry, pucEntry);
        WriteFile(stPkg.strPath, strFile);
        for (std::uint16_t usForce : {0, 1}) {
            RunProgram({"/bin/rm", "-f", UPDATE_LOG_PATH});
            UPDATE_OpenLog(UPDATE_LOG_PATH);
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

TEST_F(Install, FailedWritesByComponent)
{
    struct {
        std::uint16_t usType;
        int iExpect;
        const char *pszMsg;
    } astCases[] = {
        {UPDATE_TYPE_ACTIVEX, 0, nullptr},
        {UPDATE_TYPE_UIMAGE, -1, "update uImage failed."},
        {UPDATE_TYPE_PROGRAM, -1, "update program failed."},
        {UPDATE_TYPE_UBOOT, -1, "update uboot failed."},
    };
    Package stPkg = MakePackage("/tmp/pkg/Program.bin", g_mapMain, 11);
    SetStandinExit("nandwrite", 1);
    for (const auto &c : astCases) {
        RunProgram({"/bin/rm", "-f", UPDATE_LOG_PATH});
        UPDATE_OpenLog(UPDATE_LOG_PATH);
        EXPECT_EQ(Run(stPkg, c.usType), c.iExpect) << c.usType;
        std::string strLog = ReadFile(UPDATE_LOG_PATH);
        EXPECT_EQ(Count(strLog, "NAND flash write final failed."), 1) << c.usType;
        if (c.pszMsg != nullptr) {
            EXPECT_NE(strLog.find(c.pszMsg), std::string::npos) << c.usType;
        }
    }
}

TEST_F(Install, UbootPassSkipsCustomization)
{
    std::map<std::uint32_t, std::string> mapImages = g_mapMain;
    mapImages[IDX_OEM] = "not a zip archive";
    Package stPkg = MakePackage("/tmp/pkg/Program.bin", mapImages, 11);
    ASSERT_EQ(Run(stPkg, UPDATE_TYPE_UBOOT), 0);
    for (const auto &strLine : StandinCalls()) {
        EXPECT_EQ(strLine.rfind("flash_tool", 0), std::string::npos) << strLine;
    }
    // Other passes write the boot logo (entry 0 on this family) and apply the archive; a failed
    // archive does not stop them.
    ClearStandinCalls();
    ASSERT_EQ(Run(stPkg, UPDATE_TYPE_UIMAGE), 0);
    std::vector<std::string> vecCalls = StandinCalls();
    EXPECT_NE(std::find(vecCalls.begin(), vecCalls.end(), "flash_tool [w] [/tmp/bootlogo_non.gz]"), vecCalls.end());
    EXPECT_EQ(ReadFile("/tmp/bootlogo_non.gz"), "UBOOT");
    EXPECT_EQ(ReadFile(std::string(UPDATE_WorkDir()) + "/custom.zip"), "not a zip archive");
    EXPECT_NE(ReadFile(UPDATE_LOG_PATH).find("load custom failed."), std::string::npos);
    EXPECT_EQ(FlashCalls(stPkg).size(), 2u);

    SetStandinExit("flash_tool", 4);
    EXPECT_EQ(Run(stPkg, UPDATE_TYPE_UIMAGE), 4);
    EXPECT_NE(ReadFile(UPDATE_LOG_PATH).find("UPDATE_LoadLogoFile bootlogo_non.gz failed."), std::string::npos);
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
    Package stPkg = MakePackage("/tmp/pkg/Program.bin", g_mapMain, 11);
    const std::string strSelf = ReadFile("/proc/self/exe");
    for (const char *pszPlant : {"printf '#!/bin/sh\\ntouch /tmp/planted-ran\\n' > /tmp/busybox; chmod 777 /tmp/busybox",
                                 "printf '#!/bin/sh\\ntouch /tmp/planted-ran\\n' > /tmp/update; chmod 777 /tmp/update"}) {
        SCOPED_TRACE(pszPlant);
        RunProgram({"/bin/rm", "-rf", "/tmp/busybox", "/tmp/update"});
        ASSERT_EQ(RunAsNobody(pszPlant), 0);
        ASSERT_EQ(Run(stPkg, UPDATE_TYPE_UIMAGE), 0);
        EXPECT_EQ(FileKind("/tmp/busybox"), "file 0 700");
        EXPECT_TRUE(ReadFile("/tmp/busybox") == strSelf) << "/tmp/busybox is not a copy of the program";
    }
    RunProgram({"/bin/rm", "-rf", "/tmp/update"});
}

// A package on a disk is copied to /tmp/Program.bin for the hand-over: never through a link.
TEST_F(Install, HandOverCopyNeverWritesThroughALink)
{
    std::string strBuild = UPDATE_TEST_BIN;
    strBuild = strBuild.substr(0, strBuild.rfind("/bin/"));
    std::string strDir = strBuild + "/unit-scratch";
    mkdir(strDir.c_str(), 0755);
    std::map<std::uint32_t, std::string> mapImages = g_mapMain;
    mapImages[IDX_UPDATER] = g_pszUpdater;
    Package stPkg = MakePackage(strDir + "/Program.bin", mapImages, 11);
    std::string strPkg = ReadFile(stPkg.strPath);
    WriteFile("/var/victim", "root's own\n", 0600);
    ASSERT_EQ(RunAsNobody("ln -s /var/victim /tmp/Program.bin"), 0);
    ASSERT_EQ(Run(stPkg, UPDATE_TYPE_UIMAGE | UPDATE_TYPE_RELAUNCH), 0);
    EXPECT_EQ(ReadFile("/var/victim"), "root's own\n");
    EXPECT_EQ(ReadFile("/tmp/launch.0"), "<update><-local></tmp><uImage><-w><-loop>\nlnuImage.bin\n");
    unlink(stPkg.strPath.c_str());
}

TEST_F(Install, HandOverOnePassAtATimeAndPackageBack)
{
    std::map<std::uint32_t, std::string> mapImages = g_mapMain;
    mapImages[IDX_UPDATER] = g_pszUpdater;
    Package stPkg = MakePackage("/tmp/Program.bin", mapImages, 11);
    std::string strPkg = ReadFile(stPkg.strPath);
    std::uint16_t usType = UPDATE_TYPE_UIMAGE | UPDATE_TYPE_PROGRAM | UPDATE_TYPE_RELAUNCH;
    ASSERT_EQ(Run(stPkg, usType), 0);
    EXPECT_EQ(ReadFile("/tmp/launch.0"), "<update><-local></tmp/><uImage><-w><-loop>\nlnuImage.bin\n");
    EXPECT_EQ(ReadFile("/tmp/launch.1"), "<update><-local></tmp/><program><-w><-loop>\nlnProgram.bin\n");
    EXPECT_FALSE(FileExists("/tmp/launch.2"));
    EXPECT_EQ(ReadFile("/tmp/Program.bin"), strPkg);
    EXPECT_FALSE(FileExists("/tmp/lnuImage.bin"));
    EXPECT_FALSE(FileExists("/tmp/lnProgram.bin"));
    EXPECT_TRUE(FlashCalls(stPkg).empty());
    EXPECT_EQ(ReadFile("/tmp/update_rate.log"), "20");
}

TEST_F(Install, HandOverLinkGoesAwayAndAnExistingOneStays)
{
    std::map<std::uint32_t, std::string> mapImages = g_mapMain;
    mapImages[IDX_UPDATER] = "#!/bin/sh\nprintf '<%s>' \"$@\" > /tmp/launch.0\n";
    Package stPkg = MakePackage("/tmp/pkg/Program.bin", mapImages, 11);
    std::string strPkg = ReadFile(stPkg.strPath);
    // A package that outlives the hand-over keeps one name only: the link does not stay behind.
    ASSERT_EQ(Run(stPkg, UPDATE_TYPE_ALL | UPDATE_TYPE_RELAUNCH), 0);
    EXPECT_EQ(ReadFile("/tmp/launch.0"), "<update><-local></tmp/pkg/><all><-w><-loop>");
    EXPECT_FALSE(FileExists("/tmp/pkg/lnAll.bin"));
    EXPECT_EQ(ReadFile("/tmp/pkg/Program.bin"), strPkg);

    WriteFile("/tmp/pkg/lnAll.bin", "left from before");
    ASSERT_EQ(Run(stPkg, UPDATE_TYPE_ALL | UPDATE_TYPE_RELAUNCH, 1), 0);
    EXPECT_EQ(ReadFile("/tmp/launch.0"), "<update><-local></tmp/pkg/><all><-f><-w><-loop>");
    EXPECT_EQ(ReadFile("/tmp/pkg/lnAll.bin"), "left from before");
    EXPECT_EQ(ReadFile("/tmp/pkg/Program.bin"), strPkg);
}

TEST_F(Install, ForcedHandOverStillNeedsTheChecksum)
{
    std::map<std::uint32_t, std::string> mapImages = g_mapMain;
    mapImages[IDX_UPDATER] = "#!/bin/sh\ntouch /tmp/launch.0\n";
    Package stPkg = MakePackage("/tmp/pkg/Program.bin", mapImages, 11, false);
    EXPECT_EQ(Run(stPkg, UPDATE_TYPE_UIMAGE | UPDATE_TYPE_RELAUNCH, 1), -4);
    EXPECT_FALSE(FileExists("/tmp/launch.0"));
    EXPECT_FALSE(FileExists("/tmp/busybox"));
    EXPECT_TRUE(FlashCalls(stPkg).empty());
    EXPECT_NE(ReadFile(UPDATE_LOG_PATH).find("update check crc failed."), std::string::npos);
}

TEST_F(Install, HandOverFailuresEndThePass)
{
    std::map<std::uint32_t, std::string> mapImages = g_mapMain;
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
    EXPECT_EQ(ReadFile("/tmp/Program.bin"), strPkg);
    EXPECT_FALSE(FileExists("/tmp/lnuImage.bin"));

    // A package whose name only begins with the package file name has no file to link to.
    Package stOdd = MakePackage("/tmp/pkg/Program.bin.new", mapImages, 11);
    EXPECT_EQ(Run(stOdd, usType), -1);
    EXPECT_NE(ReadFile(UPDATE_LOG_PATH).find("failed to create hard link /tmp/pkg//lnuImage.bin for "
                                             "/tmp/pkg//Program.bin, error No such file or directory"),
              std::string::npos);
}
