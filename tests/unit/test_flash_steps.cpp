// The boot environment decision, flash preparation and direct image loading, with the fetch
// and flash tools replaced by recording scripts.
#include "install/boot_env.h"
#include "install/direct.h"
#include "update/load_image.h"
#include "package/signature.h"
#include "flash/env.h"
#include "flash/prepare.h"
#include "flash/writer.h"
#include "flash/layout.h"
#include "package/decision.h"
#include "package/version.h"
#include "fake_probe.h"
#include "test_env.h"
#include "update_clock.h"
#include "update_log.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using testenv::CaptureStdout;
using testenv::StandinCalls;

namespace {

const std::string BIN = "/tmp/flashbin";
using testenv::PlaceStandin;

// Puts BIN first on PATH once, for the programs found by name.
void PrependBin()
{
    mkdir(BIN.c_str(), 0755);
    std::string strPath = std::getenv("PATH");
    if (strPath.rfind(BIN + ":", 0) != 0) {
        setenv("PATH", (BIN + ":" + strPath).c_str(), 1);
    }
}

} // namespace

TEST(FlashEnv, BlockSizeRule)
{
    struct CASE {
        const char *pszPub;
        std::uint32_t ulSize;
    };
    const CASE cases[] = {
        {"V2.21.99", 0x80000}, {"V2.22.14", 0x80000}, {"V2.22.15", 0x20000},
        {"V2.22.99", 0x20000}, {"V2.23.00", 0x20000}, {"V2.3", 0x20000},
        {"V2.1", 0x80000},     {"", 0x80000},         {"V2.22", 0x80000},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(FLASH_EnvBlockSize(c.pszPub), c.ulSize) << c.pszPub;
    }
}

TEST(FlashEnv, DecisionTable)
{
    struct CASE {
        const char *pszInner;
        const char *pszPub;
        const char *pszUboot;
        int iResult;
        const char *pszMessage;
    };
    const CASE cases[] = {
        {"GHXRV610R205B07", "V2.21.00", "U-58", 1, "Image need to update env\n"},
        {"GHXRV610R205B07.3.1 build", "V2.21.00", "U-58", 1, "Image need to update env\n"},
        {"EHXRV610R101B12", "V2.22.14", "U-58", 1, "Image need to update env\n"},
        {"GHXRV610R205B0", "V2.21.00", "U-00", 0, ""},
        {"XHXRV610R205B07", "V2.21.00", "U-00", 0, ""},
        {"", "V2.21.00", "U-00", 0, ""},
        {"GHXRV610R205B07", "V2.22.15", "U-57", 1, "Local need to update env\n"},
        {"GHXRV610R205B07", "V2.23.01", "U-57", 1, "Local need to update env\n"},
        {"EHXRV610R101B12", "V2.23.01", "U-58", 0, ""},
        {"EHXRV610R101B12", "V2.23.01", "Unknown", 0, ""},
        {"EHXRV610R101B12", "V2.23.01", "U-", 1, "Local need to update env\n"},
    };
    for (const auto &c : cases) {
        int iRet = 99;
        std::string strOut = CaptureStdout([&] { iRet = FLASH_EnvDecide(c.pszInner, c.pszPub, c.pszUboot); });
        EXPECT_EQ(iRet, c.iResult) << c.pszInner << " " << c.pszPub << " " << c.pszUboot;
        EXPECT_EQ(strOut, c.pszMessage) << c.pszInner << " " << c.pszPub << " " << c.pszUboot;
    }
}

TEST(FlashPrepare, UnreadableMtdListMeansNoKillCommand)
{
    if (access("/proc/mtd", F_OK) == 0) {
        GTEST_SKIP() << "this machine has MTD devices; the recorder's tests cover the list";
    }
    testenv::ClearStandinCalls();
    std::string strOut = CaptureStdout([] { FLASH_KillJffs2Gc(); });
    EXPECT_EQ(strOut, "Failed to open No such file or directory\n");
    EXPECT_TRUE(StandinCalls().empty());
}

TEST(FlashEnv, NeedUpdateReadsTheVersionsAndTheBootLoaderRevision)
{
    struct CASE {
        const char *pszUbootCmd;
        int iResult;
    };
    UPDATE_CopyField(g_szLocalInnerVersion, "EHXRV610R101B12");
    UPDATE_CopyField(g_szImgPubVersion, "V2.23.01");
    for (const CASE &c : {CASE{"echo U-57", 1}, CASE{"echo U-58", 0}, CASE{"false", 0}}) {
        UPDATE_DEVICE_S stDevice{};
        stDevice.pszUbootCmd = c.pszUbootCmd;
        const UpdateDeviceGuard device(stDevice);
        int iRet = 99;
        std::string strOut = CaptureStdout([&] { iRet = UPDATE_EnvNeedUpdate(); });
        EXPECT_EQ(iRet, c.iResult) << c.pszUbootCmd;
        EXPECT_EQ(strOut, c.iResult ? "Local need to update env\n" : "") << c.pszUbootCmd;
    }
    g_szLocalInnerVersion[0] = '\0';
    g_szImgPubVersion[0] = '\0';
}

TEST(FlashPrepare, RemountFormFollowsTheModelGroup)
{
    PrependBin();
    PlaceStandin(BIN + "/mount");
    struct CASE {
        const char *pszBoardCmd;
        const char *pszFs;
    };
    const CASE cases[] = {
        {"echo HXR-K200-C8@32", "jffs2"}, // group B
        {"echo HXR-K200-C4@16", "jffs2"}, // group B
        {"echo HXR510-16-Q8", "jffs2"}, // group C
        {"echo HXR510-16-Q", "yaffs2"}, // compared whole
        {"echo NVR-OTHER", "yaffs2"},     {"false", "yaffs2"}, // board type unreadable
    };
    for (const auto &c : cases) {
        std::string strCmd = c.pszBoardCmd;
        UPDATE_DEVICE_S stDevice{};
        stDevice.pszBoardTypeCmd = strCmd.c_str();
        const UpdateDeviceGuard device(stDevice);
        testenv::ClearStandinCalls();
        std::string strOut = CaptureStdout([] { FLASH_RemountConfigRo(UPDATE_ConfigFsType()); });
        EXPECT_EQ(strOut, "remount config mtd as read-only\n");
        EXPECT_EQ(StandinCalls(), std::vector<std::string>{"mount [-o] [remount,ro] [-t] [" + std::string(c.pszFs) +
                                                           "] [/dev/mtdblock3] [/var/runtime]"})
            << strCmd;
    }
}

namespace {

class DirectLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(FLASH_InitLayoutKey(8, &m_pstLayout), 0);
        PrependBin();
        // The fetch stand-ins record their call and, unless told to fail, leave a 3000-byte image
        // at the local file; tftp fails while /tmp/flashbin/tftp.fails counts down.
        PlaceStandin(
            BIN + "/tftp",
            "f=/tmp/flashbin/tftp.fails\n"
            "if [ -f $f ]; then n=$(cat $f); if [ $n -gt 0 ]; then echo $((n-1)) > $f; exit 1; fi; fi\n"
            "s=3000; [ -f /tmp/flashbin/tftp.size ] && s=$(cat /tmp/flashbin/tftp.size)\n"
            "while [ $# -gt 0 ]; do [ \"$1\" = -l ] && { head -c $s /dev/zero > \"$2\" || exit 1; }; shift; done\n");
        PlaceStandin(BIN + "/ftpget", "head -c 3000 /dev/zero > \"$6\"\n");
        PlaceStandin(BIN + "/imgbox");
        PlaceStandin(BIN + "/nandwrite");
        m_device.stRecord.pszPartTool = "/tmp/busybox-unused";
        m_device.stRecord.pszImageTool = "/tmp/flashbin/imgbox";
        m_device.stRecord.pszNandWrite = "/tmp/flashbin/nandwrite";
        for (const char *psz :
             {"/tmp/uImage", "/tmp/program.img", "/tmp/flashbin/tftp.fails", "/tmp/flashbin/tftp.size"}) {
            unlink(psz);
        }
        testenv::SetStandinExit("imgbox", -1);
        testenv::ClearStandinCalls();
        unlink(UPDATE_LOG_PATH);
        ASSERT_EQ(UPDATE_OpenLog(UPDATE_LOG_PATH), 0);
        testenv::g_iSleptSeconds = 0;
        m_device.stRecord.pfnSleep = testenv::CountSleep;
        std::memset(&m_stParam, 0, sizeof(m_stParam));
        UPDATE_CopyField(m_stParam.szRemote, "127.0.0.1");
        testenv::UseFakeProbe(m_device);
    }
    void TearDown() override
    {
        UPDATE_CloseLog();
    }
    // The calls recorded, without the daemon stop.
    std::vector<std::string> ToolCalls()
    {
        std::vector<std::string> calls;
        for (const auto &line : StandinCalls()) {
            if (line.rfind("killall", 0) != 0) {
                calls.push_back(line);
            }
        }
        return calls;
    }
    int Load(std::string *pstrOut)
    {
        int iRet = 99;
        *pstrOut = CaptureStdout([&] { iRet = UPDATE_LoadImage(&m_stParam, m_pstLayout); });
        return iRet;
    }
    const FLASH_LAYOUT_S *m_pstLayout = nullptr;
    UPDATE_PARAM_S m_stParam{};
    testenv::TestDevice m_device;
};

} // namespace

TEST_F(DirectLoad, TheFirstComponentInTableOrderIsFetchedAndWritten)
{
    m_stParam.usTransType = TRANS_TYPE_TFTP;
    m_stParam.usUpdateType = UPDATE_TYPE_ACTIVEX | UPDATE_TYPE_PROGRAM;
    std::string strOut;
    EXPECT_EQ(Load(&strOut), 0) << strOut;
    EXPECT_EQ(ToolCalls(),
              (std::vector<std::string>{"tftp [-g] [-r] [program.img] [-l] [/tmp/program.img] [127.0.0.1] [-b] [8192]",
                                        "imgbox [flash_eraseall] [/dev/mtd5]",
                                        "nandwrite [-o] [/dev/mtd5] [-g] [0] [-l] [3000] [-m] [/tmp/program.img]"}));
    EXPECT_EQ(testenv::g_iSleptSeconds, 0);
    EXPECT_EQ(testenv::ReadFile("/tmp/update_rate.log").empty(), false);
}

TEST_F(DirectLoad, PathFlagAsksForThePathButStoresUnderTmp)
{
    m_stParam.usTransType = TRANS_TYPE_TFTP2;
    m_stParam.usUpdateType = UPDATE_TYPE_UIMAGE;
    m_stParam.usPathFlag = 1;
    UPDATE_CopyField(m_stParam.szPath, "/fw");
    std::string strOut;
    EXPECT_EQ(Load(&strOut), 0) << strOut;
    EXPECT_EQ(ToolCalls(),
              (std::vector<std::string>{"tftp [-g] [-r] [/fw/uImage] [-l] [/tmp/uImage] [127.0.0.1] [-b] [8192]",
                                        "imgbox [flash_eraseall] [/dev/mtd4]",
                                        "nandwrite [-p] [/dev/mtd4] [-g] [0] [-l] [3000] [-m] [/tmp/uImage]"}));
}

TEST_F(DirectLoad, FetchIsTriedThreeTimes)
{
    m_stParam.usTransType = TRANS_TYPE_TFTP;
    m_stParam.usUpdateType = UPDATE_TYPE_UIMAGE;
    testenv::WriteFile("/tmp/flashbin/tftp.fails", "2\n");
    std::string strOut;
    EXPECT_EQ(Load(&strOut), 0) << strOut;
    EXPECT_EQ(testenv::g_iSleptSeconds, 2);
    EXPECT_EQ(ToolCalls().size(), 5u);
    std::string strLog = testenv::ReadFile(UPDATE_LOG_PATH);
    EXPECT_NE(strLog.find("loadinging...."), std::string::npos);
    EXPECT_NE(strLog.find("loading done!"), std::string::npos);
    EXPECT_EQ(strOut.find("loading"), std::string::npos) << "fetch messages go to the log file only";

    testenv::ClearStandinCalls();
    testenv::g_iSleptSeconds = 0;
    testenv::WriteFile("/tmp/flashbin/tftp.fails", "3\n");
    EXPECT_EQ(Load(&strOut), -1);
    EXPECT_EQ(testenv::g_iSleptSeconds, 3);
    EXPECT_EQ(ToolCalls().size(), 3u) << "the partition is not touched";
    EXPECT_NE(strOut.find("load image file failed! please try again!\n"), std::string::npos);
}

// A fetched image may fill its partition and no more: the fetch is stopped there, what came is
// removed, and it is not asked for again. The kernel partition of family 8 is 8 MiB.
TEST_F(DirectLoad, FetchIsStoppedAtThePartitionSize)
{
    m_stParam.usTransType = TRANS_TYPE_TFTP;
    m_stParam.usUpdateType = UPDATE_TYPE_UIMAGE;
    testenv::WriteFile("/tmp/flashbin/tftp.size", std::to_string((8 << 20) + 1) + "\n");
    std::string strOut;
    EXPECT_EQ(Load(&strOut), -1);
    EXPECT_EQ(ToolCalls(),
              (std::vector<std::string>{"tftp [-g] [-r] [uImage] [-l] [/tmp/uImage] [127.0.0.1] [-b] [8192]"}));
    EXPECT_NE(strOut.find("image refused: more than 8388608 bytes, the limit set by the size of the image's "
                          "partition.\n"),
              std::string::npos)
        << strOut;
    EXPECT_FALSE(testenv::FileExists("/tmp/uImage"));
    EXPECT_EQ(testenv::g_iSleptSeconds, 0);

    // An image that fills the partition exactly is written.
    testenv::ClearStandinCalls();
    testenv::WriteFile("/tmp/flashbin/tftp.size", std::to_string(8 << 20) + "\n");
    EXPECT_EQ(Load(&strOut), 0) << strOut;
    EXPECT_EQ(ToolCalls().back(), "nandwrite [-p] [/dev/mtd4] [-g] [0] [-l] [8388608] [-m] [/tmp/uImage]");
}

// A recorder that demands signed packages loads no bare image; one whose key directory cannot be
// read neither.
TEST_F(DirectLoad, RefusedWhereSignaturesAreRequired)
{
    std::string strKeys = testenv::MakeTempDir("keys");
    std::string strOut = CaptureStdout([&] { EXPECT_EQ(UPDATE_CheckDirectAllowed(strKeys.c_str()), 0); });
    EXPECT_EQ(strOut, "");
    EXPECT_EQ(UPDATE_CheckDirectAllowed((strKeys + "/none").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent", (strKeys + "/vendor.pem").c_str()), 0);
    strOut = CaptureStdout([&] { EXPECT_EQ(UPDATE_CheckDirectAllowed(strKeys.c_str()), UPDATE_RET_UNTRUSTED); });
    EXPECT_NE(strOut.find("-debug refused: this recorder installs only packages signed by a key in " + strKeys),
              std::string::npos)
        << strOut;
    testenv::WriteFile("/tmp/flashbin/keyfile", "");
    strOut =
        CaptureStdout([&] { EXPECT_EQ(UPDATE_CheckDirectAllowed("/tmp/flashbin/keyfile"), UPDATE_RET_UNTRUSTED); });
    EXPECT_NE(strOut.find("-debug refused: trusted keys in /tmp/flashbin/keyfile cannot be read"), std::string::npos)
        << strOut;
    // A link at the directory's own name whose target is gone trusts nothing either.
    ASSERT_EQ(symlink("/nonexistent/keys", "/tmp/flashbin/keylink"), 0);
    strOut =
        CaptureStdout([&] { EXPECT_EQ(UPDATE_CheckDirectAllowed("/tmp/flashbin/keylink"), UPDATE_RET_UNTRUSTED); });
    EXPECT_NE(strOut.find("-debug refused: trusted keys in /tmp/flashbin/keylink cannot be read"), std::string::npos)
        << strOut;
    EXPECT_EQ(ToolCalls(), std::vector<std::string>{}) << "nothing fetched, stopped or written";
}

TEST_F(DirectLoad, FtpPasswordIsMaskedInTheLog)
{
    std::string strRoot = testenv::MakeTempDir("ftproot");
    testenv::WriteFile(strRoot + "/uImage", std::string(3000, 'u'));
    testenv::FtpServer stServer;
    ASSERT_TRUE(stServer.Start(strRoot, "admin", "s3cr3t pw"));
    m_stParam.usTransType = TRANS_TYPE_FTP;
    m_stParam.usUpdateType = UPDATE_TYPE_UIMAGE;
    UPDATE_CopyField(m_stParam.szUser, "admin");
    UPDATE_CopyField(m_stParam.szPassword, "s3cr3t pw");
    std::string strOut;
    EXPECT_EQ(Load(&strOut), 0) << strOut;
    EXPECT_EQ(ToolCalls().front(), "imgbox [flash_eraseall] [/dev/mtd4]");
    std::string strLog = testenv::ReadFile(UPDATE_LOG_PATH);
    EXPECT_NE(strLog.find("loading cmd: ftp://admin:******@127.0.0.1/uImage to /tmp/uImage\n"), std::string::npos)
        << strLog;
    EXPECT_EQ(strLog.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(strOut.find("s3cr3t"), std::string::npos);
}

// Direct loading and the package fetch share one way of fetching: a remote path that starts with
// a dash is a name on the server, not an option of the fetch.
TEST_F(DirectLoad, FtpPathStartingWithADashIsAName)
{
    std::string strRoot = testenv::MakeTempDir("ftproot");
    ASSERT_EQ(mkdir((strRoot + "/-dir").c_str(), 0755), 0);
    testenv::WriteFile(strRoot + "/-dir/uImage", std::string(3000, 'k'));
    testenv::FtpServer stServer;
    ASSERT_TRUE(stServer.Start(strRoot, "admin", "pw"));
    // The device's own FTP client where the machine has one (busybox), as on the device: a copy,
    // since the fixture writes its stand-in there again.
    unlink((BIN + "/ftpget").c_str());
    if (access("/bin/busybox", X_OK) == 0) {
        ASSERT_EQ(testenv::RunProgram({"cp", "/bin/busybox", BIN + "/ftpget"}), 0);
    }
    m_stParam.usTransType = TRANS_TYPE_FTP;
    m_stParam.usUpdateType = UPDATE_TYPE_UIMAGE;
    m_stParam.usPathFlag = 1;
    UPDATE_CopyField(m_stParam.szPath, "-dir");
    UPDATE_CopyField(m_stParam.szUser, "admin");
    UPDATE_CopyField(m_stParam.szPassword, "pw");
    std::string strOut;
    EXPECT_EQ(Load(&strOut), 0) << strOut;
    EXPECT_EQ(testenv::ReadFile("/tmp/uImage"), std::string(3000, 'k'));
    ASSERT_FALSE(ToolCalls().empty());
    EXPECT_EQ(ToolCalls().back(), "nandwrite [-p] [/dev/mtd4] [-g] [0] [-l] [3000] [-m] [/tmp/uImage]");
}

TEST_F(DirectLoad, RefusalsBeforeAnythingIsErased)
{
    struct CASE {
        const char *pszWhat;
        std::uint16_t usTrans;
        std::uint16_t usType;
        std::uint16_t usPathFlag;
        const char *pszMessage;
    };
    const CASE cases[] = {
        {"configuration alone", TRANS_TYPE_TFTP, UPDATE_TYPE_CONFIG, 0,
         "not support this type, please check you param!\n"},
        {"local image missing", TRANS_TYPE_LOCAL, UPDATE_TYPE_UIMAGE, 0,
         "image file /tmp/uImage cannot be read (No such file or directory), /dev/mtd4 left untouched.\n"},
        {"no local file named", TRANS_TYPE_LOCAL, UPDATE_TYPE_UIMAGE, 1,
         "no local image file for uImage, /dev/mtd4 left untouched.\n"},
    };
    for (const auto &c : cases) {
        testenv::ClearStandinCalls();
        m_stParam.usTransType = c.usTrans;
        m_stParam.usUpdateType = c.usType;
        m_stParam.usPathFlag = c.usPathFlag;
        std::string strOut;
        EXPECT_EQ(Load(&strOut), -1) << c.pszWhat;
        EXPECT_NE(strOut.find(c.pszMessage), std::string::npos) << c.pszWhat << ": " << strOut;
        EXPECT_TRUE(ToolCalls().empty()) << c.pszWhat;
    }
    // An empty image is no image either.
    testenv::ClearStandinCalls();
    testenv::WriteFile("/tmp/uImage", "");
    m_stParam.usPathFlag = 0;
    std::string strOut;
    EXPECT_EQ(Load(&strOut), -1);
    EXPECT_NE(strOut.find("image file /tmp/uImage is not a usable image, /dev/mtd4 left untouched.\n"),
              std::string::npos);
    EXPECT_TRUE(ToolCalls().empty());
}

TEST_F(DirectLoad, LocalImageIsWrittenAndAWriterFailureIsReported)
{
    m_stParam.usTransType = TRANS_TYPE_LOCAL;
    m_stParam.usUpdateType = UPDATE_TYPE_UIMAGE;
    testenv::WriteFile("/tmp/uImage", std::string(1234, 'k'));
    std::string strOut;
    EXPECT_EQ(Load(&strOut), 0) << strOut;
    EXPECT_EQ(ToolCalls().back(), "nandwrite [-p] [/dev/mtd4] [-g] [0] [-l] [1234] [-m] [/tmp/uImage]");

    testenv::ClearStandinCalls();
    testenv::SetStandinExit("imgbox", 4);
    m_stParam.usUpdateType = UPDATE_TYPE_PROGRAM;
    testenv::WriteFile("/tmp/program.img", std::string(10, 'p'));
    EXPECT_EQ(Load(&strOut), 4);
    EXPECT_NE(strOut.find("Erase flash failed.\nupdate uImage failed.\n"), std::string::npos) << strOut;
    EXPECT_EQ(FUNC_GetFileSize("/tmp/program.img"), 10);
    EXPECT_EQ(FUNC_GetFileSize("/tmp/none"), -1);
}

TEST_F(DirectLoad, AnImageThatCannotBeWrittenIsRefusedBeforeTheErase)
{
    struct CASE {
        const char *pszWhat;
        std::uint32_t ulSize;
        void (*pfnSetup)();
        const char *pszWhy;
    };
    const CASE cases[] = {
        // Family 8: the kernel partition holds 0x800000 bytes.
        {"larger than the partition", 0x800001, [] {},
         "uImage cannot be written: 8388609 bytes do not fit /dev/mtd4 (8388608 bytes usable).\n"},
        {"larger than its good blocks", 0x7e0001,
         [] {
             testenv::SetFakeDevice("/dev/mtd4", FLASH_DEVICE_INFO_S{4, 0x800000, 0x20000, 0x7e0000, 0x20000});
         },
         "uImage cannot be written: 8257537 bytes do not fit /dev/mtd4 (8257536 bytes usable).\n"},
        {"no such device", 100, [] { testenv::SetFakeDeviceMissing("/dev/mtd4"); },
         "uImage cannot be written: /dev/mtd4 cannot be examined (No such file or directory).\n"},
    };
    m_stParam.usTransType = TRANS_TYPE_LOCAL;
    m_stParam.usUpdateType = UPDATE_TYPE_UIMAGE;
    for (const auto &c : cases) {
        testenv::UseFakeProbe(m_device);
        c.pfnSetup();
        testenv::ClearStandinCalls();
        testenv::WriteFile("/tmp/uImage", std::string(c.ulSize, 'k'));
        std::string strOut;
        EXPECT_EQ(Load(&strOut), -1) << c.pszWhat;
        EXPECT_NE(strOut.find(std::string(c.pszWhy) + "Write refused, /dev/mtd4 left untouched.\n"), std::string::npos)
            << c.pszWhat << ": " << strOut;
        EXPECT_TRUE(ToolCalls().empty()) << c.pszWhat;
    }
    // Exactly the partition's size fits.
    testenv::UseFakeProbe(m_device);
    testenv::WriteFile("/tmp/uImage", std::string(0x800000, 'k'));
    std::string strOut;
    EXPECT_EQ(Load(&strOut), 0) << strOut;
    unlink("/tmp/uImage");
}

// The command words and tools are checked before the erase too; only the first fault is told.
// Nothing places /tmp/busybox for a bare image, so a tool named so must already be there.
TEST_F(DirectLoad, AWriteTheRunnerOrToolsCannotDoIsRefusedBeforeTheErase)
{
    const std::string strLongTool = "/tmp/flashbin/" + std::string(60, 't');
    struct CASE {
        const char *pszWhat;
        const char *pszImageTool;
        const char *pszNandWrite;
        std::string strWhy;
    };
    const CASE cases[] = {
        {"nandwrite missing", "/tmp/flashbin/imgbox", "/tmp/flashbin/none",
         "uImage cannot be written: the tool /tmp/flashbin/none is missing.\n"},
        {"busybox not placed", "/tmp/flashbin/imgbox", UPDATE_TMP_BUSYBOX,
         "uImage cannot be written: the tool /tmp/busybox is missing.\n"},
        {"tool path too long for a word", strLongTool.c_str(), "/tmp/flashbin/none",
         "uImage cannot be written: Invalid argument: arg num 0 arg len 74.\n"},
    };
    m_stParam.usTransType = TRANS_TYPE_LOCAL;
    m_stParam.usUpdateType = UPDATE_TYPE_UIMAGE;
    unlink(UPDATE_TMP_BUSYBOX);
    for (const auto &c : cases) {
        m_device.stRecord.pszImageTool = c.pszImageTool;
        m_device.stRecord.pszNandWrite = c.pszNandWrite;
        testenv::UseFakeProbe(m_device);
        testenv::ClearStandinCalls();
        testenv::WriteFile("/tmp/uImage", std::string(100, 'k'));
        std::string strOut;
        EXPECT_EQ(Load(&strOut), -1) << c.pszWhat;
        EXPECT_NE(strOut.find(c.strWhy + "Write refused, /dev/mtd4 left untouched.\n"), std::string::npos)
            << c.pszWhat << ": " << strOut;
        EXPECT_EQ(strOut.find("cannot be written"), strOut.rfind("cannot be written")) << c.pszWhat << ": " << strOut;
        EXPECT_TRUE(ToolCalls().empty()) << c.pszWhat;
    }
    unlink("/tmp/uImage");
}

// Sizes at and around 2 and 4 GiB, whatever the width of off_t and long on the target: up to
// 4 GiB - 1 the image is measured exactly and refused for its partition, from 4 GiB on it is no
// image at all; a size cut to 32 bits (4 GiB + 1 as 1 byte) would be written. Sparse files,
// so that the sizes cost no space.
TEST_F(DirectLoad, ImageSizesAroundTwoAndFourGibibytes)
{
    const std::uint64_t aullSizes[] = {0x7fffffffULL, 0x80000000ULL,  0x80000001ULL,
                                       0xffffffffULL, 0x100000000ULL, 0x100000001ULL};
    m_stParam.usTransType = TRANS_TYPE_LOCAL;
    m_stParam.usUpdateType = UPDATE_TYPE_UIMAGE;
    for (std::uint64_t ullSize : aullSizes) {
        testenv::UseFakeProbe(m_device);
        testenv::ClearStandinCalls();
        testenv::WriteFile("/tmp/uImage", "");
        ASSERT_EQ(truncate("/tmp/uImage", static_cast<off_t>(ullSize)), 0) << ullSize;
        EXPECT_EQ(FUNC_GetFileSize("/tmp/uImage"), static_cast<std::int64_t>(ullSize));
        const std::string strWhy = ullSize <= UINT32_MAX
                                       ? "uImage cannot be written: " + std::to_string(ullSize) +
                                             " bytes do not fit /dev/mtd4 (8388608 bytes usable).\n"
                                       : "image file /tmp/uImage is not a usable image, /dev/mtd4 left untouched.\n";
        std::string strOut;
        EXPECT_EQ(Load(&strOut), -1) << ullSize;
        EXPECT_NE(strOut.find(strWhy), std::string::npos) << ullSize << ": " << strOut;
        EXPECT_TRUE(ToolCalls().empty()) << ullSize;
    }
    unlink("/tmp/uImage");
}
