// The command-line runner and the partition writer against recording stand-ins of the tools.
#include "flash/writer.h"
#include "flash/layout.h"
#include "test_env.h"
#include "update_clock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

using testenv::CaptureStdout;
using testenv::StandinCalls;

namespace {

using testenv::PlaceStandin;

class FlashWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(FLASH_InitLayoutKey(8, &m_pstLayout), 0);
        mkdir("/tmp/tools", 0755);
        PlaceStandin("/tmp/busybox");
        PlaceStandin("/tmp/tools/nandwrite");
        PlaceStandin("/tmp/tools/imgbox");
        for (const char *psz : {"busybox", "nandwrite", "imgbox"}) {
            testenv::SetStandinExit(psz, -1);
        }
        testenv::ClearStandinCalls();
        testenv::g_iSleptSeconds = 0;
        m_device.stRecord.pszPartTool = "/tmp/busybox";
        m_device.stRecord.pszImageTool = "/tmp/tools/imgbox";
        m_device.stRecord.pszNandWrite = "/tmp/tools/nandwrite";
        m_device.stRecord.pfnSleep = testenv::CountSleep;
        m_device.Install();
    }
    testenv::TestDevice m_device;
    const FLASH_LAYOUT_S *m_pstLayout = nullptr;
    const char *Slot(int iSlot)
    {
        return m_pstLayout->astComp[iSlot].pszDevice;
    }
};

// Joins the words with single blanks and puts none at the ends, so the length is iCount * ulLen +
// iCount - 1: Words(7, 62) gives 434 + 6 = 440 characters.
std::string Words(int iCount, std::size_t ulLen, char c = 'a')
{
    std::string strLine;
    for (int i = 0; i < iCount; ++i) {
        if (i > 0) {
            strLine += ' ';
        }
        strLine.append(ulLen, c);
    }
    return strLine;
}

} // namespace

TEST(FlashExecCmdLine, LimitsOfWordsAndLength)
{
    PlaceStandin("/tmp/rec");
    // A null pszMessage marks a line that must run. Otherwise it is the whole text printed for the
    // refusal.
    struct CASE {
        const char *pszWhat;
        std::string strArgs; // after the program word
        int iResult;
        const char *pszMessage;
    };
    // The program word counts towards the limit and messages number words from 0: "/tmp/rec" is
    // word 0, so 29 arguments make 30 words and one more is reported as number 30. The words of 62
    // characters stay below the word limit, so that the total alone decides the last two cases:
    // 450 + 61 = 511 runs, 450 + 62 = 512 does not.
    const CASE cases[] = {
        {"30 words run", Words(29, 2), 0, nullptr},
        {"a 31st word is refused", Words(29, 2) + " " + std::string(7, 'z'), -1,
         "Invalid argument: arg num 30 arg len 7\n"},
        {"a word of 63 characters runs", std::string(63, 'w'), 0, nullptr},
        {"a word of 64 characters is refused", "x " + std::string(64, 'w'), -1,
         "Invalid argument: arg num 2 arg len 64\n"},
        // "/tmp/rec", seven words of 62 and the blanks take 450 characters.
        {"a line of 511 characters runs", Words(7, 62) + " " + std::string(61, 'b'), 0, nullptr},
        {"a line of 512 characters is refused", Words(7, 62) + " " + std::string(62, 'b'), -1,
         "Invalid argument: cmd len 512\n"},
    };
    for (const auto &c : cases) {
        testenv::ClearStandinCalls();
        std::string strCmd = "/tmp/rec " + c.strArgs;
        // No case expects 99, so a result that was never assigned cannot pass.
        int iRet = 99;
        std::string strOut = CaptureStdout([&] { iRet = FUNC_ExecCmdLine(strCmd.c_str()); });
        EXPECT_EQ(iRet, c.iResult) << c.pszWhat;
        if (c.pszMessage != nullptr) {
            EXPECT_EQ(strOut, c.pszMessage) << c.pszWhat;
            // A refusal has to come before the program is started, so the record must still be
            // empty.
            EXPECT_TRUE(StandinCalls().empty()) << c.pszWhat;
        } else {
            ASSERT_EQ(StandinCalls().size(), 1u) << c.pszWhat;
        }
    }
}

TEST(FlashExecCmdLine, SplitsAtRunsOfBlanksAndTabsAndPassesTheExitStatus)
{
    PlaceStandin("/tmp/rec");
    testenv::ClearStandinCalls();
    EXPECT_EQ(FUNC_ExecCmdLine("  /tmp/rec \t one\t\ttwo   three "), 0);
    // Blanks at either end and runs of mixed blanks and tabs must not yield empty words, which the
    // record would show as [].
    EXPECT_EQ(StandinCalls(), std::vector<std::string>{"rec [one] [two] [three]"});
    testenv::SetStandinExit("rec", 7);
    EXPECT_EQ(FUNC_ExecCmdLine("/tmp/rec x"), 7);
    testenv::SetStandinExit("rec", -1);
    // No search path: a bare program name is not found and counts as a failure to start.
    EXPECT_NE(FUNC_ExecCmdLine("rec x"), 0);
}

TEST_F(FlashWriter, NandErasesThenWritesWithTheOptionOfThePartition)
{
    struct CASE {
        int iSlot;
        const char *pszOption;
    };
    const CASE cases[] = {
        {FLASH_SLOT_PROGRAM, "-o"}, {FLASH_SLOT_ACTIVEX, "-o"}, {FLASH_SLOT_KERNEL, "-p"}, {FLASH_SLOT_UBOOT, "-p"}};
    for (const auto &c : cases) {
        testenv::ClearStandinCalls();
        const char *pszDev = Slot(c.iSlot);
        std::string strOut;
        int iRet = 99;
        strOut = CaptureStdout([&] {
            iRet = FLASH_WritePart(m_pstLayout, pszDev, "/tmp/Program.bin", FLASH_TYPE_NAND, 4096, 1234, 0x777);
        });
        EXPECT_EQ(iRet, 0) << pszDev;
        std::string strDev = pszDev;
        std::vector<std::string> expect = {"busybox [flash_eraseall] [" + strDev + "]",
                                           "nandwrite [" + std::string(c.pszOption) + "] [" + strDev +
                                               "] [-g] [4096] [-l] [1234] [-m] [/tmp/Program.bin]"};
        EXPECT_EQ(StandinCalls(), expect);
        std::string strLog = "Begin write flash, mtd:" + strDev + "\n/tmp/busybox flash_eraseall " + strDev +
                             "\n/tmp/tools/nandwrite " + c.pszOption + " " + strDev +
                             " -g 4096 -l 1234 -m /tmp/Program.bin\nWrite flash over.\n";
        EXPECT_EQ(strOut, strLog);
    }
    EXPECT_EQ(testenv::g_iSleptSeconds, 0);
}

TEST_F(FlashWriter, NandConfigurationIsErasedAndNotWritten)
{
    // On NAND the configuration partition is recognised by its name, wherever the text lives.
    std::string strCopy = Slot(FLASH_SLOT_CONFIG);
    int iRet = 99;
    std::string strOut = CaptureStdout(
        [&] { iRet = FLASH_WritePart(m_pstLayout, strCopy.c_str(), "/tmp/Program.bin", FLASH_TYPE_NAND, 0, 10, 0); });
    EXPECT_EQ(iRet, 0);
    EXPECT_EQ(StandinCalls(), std::vector<std::string>{"busybox [flash_eraseall] [/dev/mtd3]"});
    EXPECT_NE(strOut.find("Write flash over."), std::string::npos);
}

TEST_F(FlashWriter, NandEraseFailureReturnsAtOnce)
{
    testenv::SetStandinExit("busybox", 3);
    int iRet = 99;
    std::string strOut = CaptureStdout([&] {
        iRet = FLASH_WritePart(m_pstLayout, Slot(FLASH_SLOT_KERNEL), "/tmp/Program.bin", FLASH_TYPE_NAND, 0, 10, 0);
    });
    EXPECT_EQ(iRet, 3);
    EXPECT_EQ(StandinCalls(), std::vector<std::string>{"busybox [flash_eraseall] [/dev/mtd4]"});
    EXPECT_EQ(testenv::g_iSleptSeconds, 0);
    EXPECT_NE(strOut.find("Erase flash failed.\n"), std::string::npos);
    // The detailed line goes to the log file only.
    EXPECT_EQ(strOut.find("err=3"), std::string::npos);
    EXPECT_EQ(strOut.find("Write flash over."), std::string::npos);
}

TEST_F(FlashWriter, AToolThatAlwaysFailsIsStartedTenTimesWithNinePauses)
{
    struct CASE {
        std::uint32_t ulType;
        const char *pszTool;
        std::size_t ulCalls; // all calls recorded, the erase included
        const char *pszLastFailure;
        const char *pszFinal;
    };
    const CASE cases[] = {
        {FLASH_TYPE_NAND, "nandwrite", 11, "NAND flash write failed[9].\n", "NAND flash write final failed.\n"},
        {FLASH_TYPE_NOR, "busybox", 10, "NOR flash write failed[9] error [5]\n", "NOR flash write final failed.\n"},
    };
    for (const auto &c : cases) {
        testenv::ClearStandinCalls();
        testenv::SetStandinExit(c.pszTool, 5);
        testenv::g_iSleptSeconds = 0;
        int iRet = 99;
        std::string strOut = CaptureStdout([&] {
            iRet = FLASH_WritePart(m_pstLayout, Slot(FLASH_SLOT_KERNEL), "/tmp/Program.bin", c.ulType, 0, 10, 0);
        });
        testenv::SetStandinExit(c.pszTool, -1);
        EXPECT_EQ(iRet, -1) << c.pszTool;
        EXPECT_EQ(StandinCalls().size(), c.ulCalls) << c.pszTool;
        EXPECT_EQ(testenv::g_iSleptSeconds, 9) << c.pszTool;
        EXPECT_NE(strOut.find(c.pszLastFailure), std::string::npos) << strOut;
        EXPECT_NE(strOut.find(std::string(c.pszLastFailure) + c.pszFinal), std::string::npos) << strOut;
        EXPECT_EQ(strOut.find("failed[10]"), std::string::npos);
    }
}

TEST_F(FlashWriter, StopsAtTheFirstSuccessfulAttempt)
{
    // Fails twice, then succeeds.
    testenv::WriteFile(
        "/tmp/tools/nandwrite",
        "#!/bin/sh\nn=$(cat /tmp/tools/count 2>/dev/null || echo 0)\nn=$((n+1))\necho $n > /tmp/tools/count\n"
        "[ $n -ge 3 ]\n",
        0755);
    unlink("/tmp/tools/count");
    int iRet = 99;
    std::string strOut = CaptureStdout([&] {
        iRet = FLASH_WritePart(m_pstLayout, Slot(FLASH_SLOT_PROGRAM), "/tmp/Program.bin", FLASH_TYPE_NAND, 0, 10, 0);
    });
    EXPECT_EQ(iRet, 0);
    EXPECT_EQ(testenv::ReadFile("/tmp/tools/count"), "3\n");
    EXPECT_EQ(testenv::g_iSleptSeconds, 2);
    EXPECT_NE(strOut.find("NAND flash write failed[1].\n"), std::string::npos);
    EXPECT_EQ(strOut.find("failed[2]"), std::string::npos);
    EXPECT_NE(strOut.find("Write flash over."), std::string::npos);
}

TEST_F(FlashWriter, NorWritesTheWholeChipAtTheChipOffset)
{
    ASSERT_EQ(FLASH_InitLayoutKey(3, &m_pstLayout), 0);
    ASSERT_EQ(m_pstLayout->ulFlashType, FLASH_TYPE_NOR);
    int iRet = 99;
    std::string strOut = CaptureStdout([&] {
        iRet = FLASH_WritePart(m_pstLayout, Slot(FLASH_SLOT_KERNEL), "/tmp/Program.bin", FLASH_TYPE_NOR, 8192, 300,
                               0x270000);
    });
    EXPECT_EQ(iRet, 0);
    EXPECT_EQ(StandinCalls(),
              std::vector<std::string>{
                  "busybox [flashcp] [-g] [8192] [-l] [300] [-o] [2555904] [/tmp/Program.bin] [/dev/mtd0]"});
    EXPECT_NE(strOut.find("/tmp/busybox flashcp -g 8192 -l 300 -o 2555904 /tmp/Program.bin /dev/mtd0\n"),
              std::string::npos);
    EXPECT_EQ(testenv::g_iSleptSeconds, 0);
}

TEST_F(FlashWriter, NorConfigurationIsKnownOnlyByTheLayoutsOwnPointer)
{
    ASSERT_EQ(FLASH_InitLayoutKey(3, &m_pstLayout), 0);
    EXPECT_EQ(FLASH_WritePart(m_pstLayout, Slot(FLASH_SLOT_CONFIG), "/tmp/Program.bin", FLASH_TYPE_NOR, 0, 10, 0xa0000),
              0);
    EXPECT_EQ(StandinCalls(), std::vector<std::string>{"busybox [flash_eraseall] [/dev/mtd3]"});

    testenv::ClearStandinCalls();
    std::string strCopy = Slot(FLASH_SLOT_CONFIG);
    EXPECT_EQ(FLASH_WritePart(m_pstLayout, strCopy.c_str(), "/tmp/Program.bin", FLASH_TYPE_NOR, 0, 10, 0xa0000), 0);
    EXPECT_EQ(StandinCalls(), std::vector<std::string>{
                                  "busybox [flashcp] [-g] [0] [-l] [10] [-o] [655360] [/tmp/Program.bin] [/dev/mtd0]"});
}

TEST_F(FlashWriter, DirectVariantUsesTheDevicesToolAndThePartitionItself)
{
    ASSERT_EQ(FLASH_InitLayoutKey(3, &m_pstLayout), 0);
    EXPECT_EQ(FLASH_WriteImage(m_pstLayout, Slot(FLASH_SLOT_KERNEL), "/tmp/uImage", FLASH_TYPE_NOR, 0, 4000, 0), 0);
    EXPECT_EQ(StandinCalls(),
              std::vector<std::string>{"imgbox [flashcp] [-g] [0] [-l] [4000] [-o] [0] [/tmp/uImage] [/dev/mtd4]"});

    testenv::ClearStandinCalls();
    ASSERT_EQ(FLASH_InitLayoutKey(8, &m_pstLayout), 0);
    EXPECT_EQ(FLASH_WriteImage(m_pstLayout, Slot(FLASH_SLOT_PROGRAM), "/tmp/program.img", FLASH_TYPE_NAND, 0, 4000, 0),
              0);
    EXPECT_EQ(StandinCalls(),
              (std::vector<std::string>{"imgbox [flash_eraseall] [/dev/mtd5]",
                                        "nandwrite [-o] [/dev/mtd5] [-g] [0] [-l] [4000] [-m] [/tmp/program.img]"}));
}

TEST_F(FlashWriter, PathsStayOneWordAndObeyTheWordLimit)
{
    EXPECT_EQ(FLASH_WritePart(m_pstLayout, Slot(FLASH_SLOT_KERNEL), "/tmp/my image.bin", FLASH_TYPE_NAND, 0, 10, 0), 0);
    EXPECT_EQ(StandinCalls().back(), "nandwrite [-p] [/dev/mtd4] [-g] [0] [-l] [10] [-m] [/tmp/my image.bin]");

    // A word the runner would refuse is refused before the erase: the partition keeps its data.
    for (std::uint32_t ulType : {FLASH_TYPE_NAND, FLASH_TYPE_NOR}) {
        testenv::ClearStandinCalls();
        testenv::g_iSleptSeconds = 0;
        std::string strLong = "/tmp/" + std::string(59, 'f'); // 64 characters
        int iRet = 99;
        std::string strOut = CaptureStdout(
            [&] { iRet = FLASH_WritePart(m_pstLayout, Slot(FLASH_SLOT_KERNEL), strLong.c_str(), ulType, 0, 10, 0); });
        EXPECT_EQ(iRet, -1);
        EXPECT_TRUE(StandinCalls().empty()) << ulType;
        // The file is word 8 of both nandwrite and flashcp.
        EXPECT_EQ(strOut, "Begin write flash, mtd:/dev/mtd4\nInvalid argument: arg num 8 arg len 64\n"
                          "Write refused, /dev/mtd4 left untouched.\n");
        EXPECT_EQ(testenv::g_iSleptSeconds, 0);
    }
}

// PREFIX followed by N copies of C (built by append: GCC 12 warns falsely about
// "literal" + std::string when it optimises for 32-bit ARM).
namespace {
// ulCount is the number of added characters and not the total length: Padded("/", 62, 'f') has 63
// characters, the longest word allowed, and Padded("/dev/", 59, 'd') has 64.
std::string Padded(const char *pszPrefix, std::size_t ulCount, char c)
{
    return std::string(pszPrefix).append(ulCount, c);
}
} // namespace

TEST_F(FlashWriter, CheckWordsNamesTheRunnersRefusalOfEitherCommand)
{
    struct CASE {
        const char *pszWhat;
        std::uint32_t ulType;
        std::string strDevice;
        std::string strFile;
        const char *pszWhy;
    };
    const CASE cases[] = {
        {"NAND, short names", FLASH_TYPE_NAND, "/dev/mtd4", "/tmp/Program.bin", ""},
        {"NAND, 63-character file", FLASH_TYPE_NAND, "/dev/mtd4", Padded("/", 62, 'f'), ""},
        {"NAND, 64-character file", FLASH_TYPE_NAND, "/dev/mtd4", Padded("/", 63, 'f'),
         "Invalid argument: arg num 8 arg len 64"},
        // The erase command names the device too: a long device path is refused there first.
        {"NAND, 64-character device", FLASH_TYPE_NAND, Padded("/dev/", 59, 'd'), "/tmp/Program.bin",
         "Invalid argument: arg num 2 arg len 64"},
        {"NOR, 64-character file", FLASH_TYPE_NOR, "/dev/mtd4", Padded("/", 63, 'f'),
         "Invalid argument: arg num 8 arg len 64"},
    };
    for (const auto &c : cases) {
        FLASH_WRITE_S stWrite;
        FLASH_BuildWrite(m_pstLayout, false, c.strDevice.c_str(), c.strFile.c_str(), c.ulType, 1, 2, 3, &stWrite);
        const UPDATE_FAULT_S stFault = FLASH_CheckWords(stWrite);
        EXPECT_EQ(stFault.strReason, c.pszWhy) << c.pszWhat;
        EXPECT_EQ(stFault.Failed(), *c.pszWhy != '\0') << c.pszWhat;
        EXPECT_EQ(stFault.strDevice, *c.pszWhy != '\0' ? c.strDevice : "") << c.pszWhat;
    }
    FLASH_WRITE_S stWrite;
    FLASH_BuildWrite(m_pstLayout, false, Slot(FLASH_SLOT_KERNEL), "/tmp/Program.bin", FLASH_TYPE_NAND, 1, 2, 3,
                     &stWrite);
    EXPECT_EQ(FLASH_WriteTools(stWrite), (std::vector<std::string>{"/tmp/busybox", "/tmp/tools/nandwrite"}));
    FLASH_BuildWrite(m_pstLayout, true, Slot(FLASH_SLOT_KERNEL), "/tmp/uImage", FLASH_TYPE_NOR, 0, 2, 0, &stWrite);
    EXPECT_EQ(FLASH_WriteTools(stWrite), (std::vector<std::string>{"/tmp/tools/imgbox"}));
    EXPECT_STREQ(stWrite.pszTarget, "/dev/mtd4");
}

TEST_F(FlashWriter, ANandWriteCountsOnlyWhenItReadsBack)
{
    struct CASE {
        int iReadBackFails; // read-backs that fail before one succeeds
        int iResult;
        std::size_t ulErases;
        std::size_t ulWrites;
        int iSlept;
        const char *pszLast; // the last line of the write
    };
    const CASE cases[] = {
        {0, 0, 1, 1, 0, "Write flash over.\n"},
        {1, 0, 2, 2, 1, "Write flash over.\n"},
        {9, 0, 10, 10, 9, "Write flash over.\n"},
        {10, -1, 10, 10, 9, "NAND flash write failed[9].\nNAND flash write final failed.\n"},
    };
    for (const auto &c : cases) {
        testenv::ClearStandinCalls();
        testenv::g_iSleptSeconds = 0;
        testenv::g_iReadBackFails = c.iReadBackFails;
        testenv::g_vecReadBacks.clear();
        int iRet = 99;
        std::string strOut = CaptureStdout([&] {
            iRet =
                FLASH_WritePart(m_pstLayout, Slot(FLASH_SLOT_PROGRAM), "/tmp/Program.bin", FLASH_TYPE_NAND, 64, 900, 0);
        });
        testenv::g_iReadBackFails = 0;
        EXPECT_EQ(iRet, c.iResult) << c.iReadBackFails;
        std::size_t ulErases = 0;
        std::size_t ulWrites = 0;
        const std::vector<std::string> calls = StandinCalls();
        for (std::size_t i = 0; i < calls.size(); ++i) {
            // Each write follows an erase: pages that hold data are never programmed anew.
            bool bErase = calls[i] == "busybox [flash_eraseall] [/dev/mtd5]";
            EXPECT_EQ(bErase, i % 2 == 0) << calls[i];
            (bErase ? ulErases : ulWrites)++;
        }
        EXPECT_EQ(ulErases, c.ulErases) << c.iReadBackFails;
        EXPECT_EQ(ulWrites, c.ulWrites) << c.iReadBackFails;
        EXPECT_EQ(testenv::g_iSleptSeconds, c.iSlept) << c.iReadBackFails;
        ASSERT_EQ(testenv::g_vecReadBacks.size(), c.ulWrites);
        EXPECT_EQ(testenv::g_vecReadBacks.back(), "/dev/mtd5 /tmp/Program.bin 64 900");
        const std::string strLast = c.pszLast;
        ASSERT_GE(strOut.size(), strLast.size());
        EXPECT_EQ(strOut.substr(strOut.size() - strLast.size()), strLast) << strOut;
        if (c.iReadBackFails > 0) {
            EXPECT_NE(strOut.find("Read back of /dev/mtd5 failed: differs from the image (test).\n"
                                  "NAND flash write failed[0].\n"),
                      std::string::npos)
                << strOut;
        }
    }
}

TEST_F(FlashWriter, NothingIsReadBackWhereNothingIsWrittenOrTheToolVerifies)
{
    struct CASE {
        const char *pszWhat;
        int iSlot;
        std::uint32_t ulType;
        int iFailingTool; // 0 none, 1 nandwrite, 2 the erase
    };
    const CASE cases[] = {
        {"NAND configuration: erased only", FLASH_SLOT_CONFIG, FLASH_TYPE_NAND, 0},
        {"NOR: flashcp verifies", FLASH_SLOT_KERNEL, FLASH_TYPE_NOR, 0},
        {"NAND write that failed", FLASH_SLOT_KERNEL, FLASH_TYPE_NAND, 1},
        {"NAND erase that failed", FLASH_SLOT_KERNEL, FLASH_TYPE_NAND, 2},
    };
    for (const auto &c : cases) {
        testenv::ClearStandinCalls();
        testenv::g_vecReadBacks.clear();
        if (c.iFailingTool != 0) {
            testenv::SetStandinExit(c.iFailingTool == 1 ? "nandwrite" : "busybox", 4);
        }
        int iRet = 99;
        CaptureStdout(
            [&] { iRet = FLASH_WritePart(m_pstLayout, Slot(c.iSlot), "/tmp/Program.bin", c.ulType, 0, 10, 0); });
        testenv::SetStandinExit("nandwrite", -1);
        testenv::SetStandinExit("busybox", -1);
        EXPECT_EQ(iRet, c.iFailingTool == 0 ? 0 : c.iFailingTool == 1 ? -1 : 4) << c.pszWhat;
        EXPECT_TRUE(testenv::g_vecReadBacks.empty()) << c.pszWhat;
    }
}

TEST_F(FlashWriter, AnEraseBeforeARetryThatFailsEndsTheWriteWithItsResult)
{
    // The first erase succeeds, the one after the failed read-back does not.
    testenv::WriteFile(
        "/tmp/busybox",
        "#!/bin/sh\nn=$(cat /tmp/tools/erases 2>/dev/null || echo 0)\necho $((n+1)) > /tmp/tools/erases\n"
        "[ $n -eq 0 ] || exit 6\n",
        0755);
    unlink("/tmp/tools/erases");
    testenv::g_iReadBackFails = 1;
    int iRet = 99;
    std::string strOut = CaptureStdout([&] {
        iRet = FLASH_WritePart(m_pstLayout, Slot(FLASH_SLOT_PROGRAM), "/tmp/Program.bin", FLASH_TYPE_NAND, 0, 10, 0);
    });
    testenv::g_iReadBackFails = 0;
    EXPECT_EQ(iRet, 6);
    EXPECT_EQ(testenv::ReadFile("/tmp/tools/erases"), "2\n");
    EXPECT_NE(strOut.find("NAND flash write failed[0].\n/tmp/busybox flash_eraseall /dev/mtd5\nErase flash failed.\n"),
              std::string::npos)
        << strOut;
    EXPECT_EQ(strOut.find("Write flash over."), std::string::npos);
}
