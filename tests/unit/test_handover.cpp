// Parameter words and the launch of the package's update program.
#include "test_env.h"
#include "install/handover.h"
#include "update_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace testenv;

namespace {

std::string Encode(std::uint32_t ulType, int bFallback)
{
    char szPara[UPDATE_PARA_SIZE] = {};
    UPDATE_EncodeUpdateType(ulType, bFallback, szPara);
    return szPara;
}

} // namespace

TEST(EncodeUpdateType, OneWordPerSingleComponentAndTheFullSet)
{
    struct {
        std::uint32_t ulType;
        const char *pszWord;
    } astCases[] = {
        {0x001, "uImage "},      {0x002, "program "},      {0x004, "uboot "},
        {0x008, "config "},      {0x020, "activex "},      {0x100, "slaveuboot "},
        {0x200, "slavekernel "}, {0x400, "slaveprogram "}, {0x0a3, "all "},
    };
    for (const auto &c : astCases) {
        EXPECT_EQ(Encode(c.ulType, 0), c.pszWord) << std::hex << c.ulType;
        EXPECT_EQ(Encode(c.ulType, 1), c.pszWord) << std::hex << c.ulType;
    }
}

TEST(EncodeUpdateType, OtherSelectionsOnlyUnderTheFallback)
{
    for (std::uint32_t ulType : {0x000u, 0x003u, 0x010u, 0x080u, 0x0a7u, 0x0ffu, 0x7ffu}) {
        EXPECT_EQ(Encode(ulType, 0), "") << std::hex << ulType;
        EXPECT_EQ(Encode(ulType, 1), "all ") << std::hex << ulType;
    }
}

TEST(EncodeFlags, ForceThenRebootOrWait)
{
    struct {
        std::uint16_t usForce, usReboot;
        const char *pszExpect;
    } astCases[] = {{0, 0, "uImage  -w"}, {1, 0, "uImage  -f -w"}, {0, 1, "uImage  -r"}, {1, 1, "uImage  -f -r"}};
    for (const auto &c : astCases) {
        char szPara[UPDATE_PARA_SIZE] = {};
        UPDATE_EncodeUpdateType(UPDATE_TYPE_UIMAGE, 1, szPara);
        UPDATE_EncodeFlags(c.usForce, c.usReboot, szPara);
        EXPECT_STREQ(szPara, c.pszExpect);
    }
}

TEST(BuildDelegatePara, WordsInTheirOrder)
{
    struct {
        std::uint16_t usType, usForce, usReboot;
        const char *pszUnknown;
        const char *pszExpect;
    } astCases[] = {
        {UPDATE_TYPE_PROGRAM | UPDATE_TYPE_RELAUNCH, 1, 0, "newopt ", "program -f -w newopt "},
        // a selection of several components is handed on without a word
        {UPDATE_TYPE_UIMAGE | UPDATE_TYPE_PROGRAM | UPDATE_TYPE_RELAUNCH, 0, 1, "a b ", "a b "},
        {UPDATE_TYPE_ALL, 0, 0, "x ", "all -w x "},
        {0, 0, 1, "", ""},
    };
    for (const auto &c : astCases) {
        UPDATE_PARAM_S stParam{};
        stParam.usUpdateType = c.usType;
        stParam.usForceFlag = c.usForce;
        stParam.usRebootFlag = c.usReboot;
        char szPara[UPDATE_PARA_SIZE] = {};
        UPDATE_BuildDelegatePara(&stParam, c.pszUnknown, szPara);
        EXPECT_STREQ(szPara, c.pszExpect);
    }
}

TEST(BuildDelegatePara, TooLongKeepsWholeWordsOnly)
{
    UPDATE_PARAM_S stParam{};
    stParam.usUpdateType = UPDATE_TYPE_PROGRAM;
    std::string strUnknown;
    for (int i = 0; i < 63; ++i) {
        strUnknown += "word" + std::to_string(100 + i) + " "; // 8 characters each, 504 in all
    }
    char szPara[UPDATE_PARA_SIZE] = {};
    UPDATE_BuildDelegatePara(&stParam, strUnknown.c_str(), szPara);
    std::string strPara = szPara;
    ASSERT_LE(strPara.size(), UPDATE_PARA_SIZE - 1);
    EXPECT_EQ(strPara.rfind("program -w word100 ", 0), 0u);
    // 11 + 8 * 62 would be 507: the 63rd word no longer fits, and no piece of it is kept.
    EXPECT_EQ(strPara.size(), 11u + 8 * 62);
    EXPECT_EQ(strPara.substr(strPara.size() - 8), "word161 ");
}

namespace {

// Extracts a script as the package's update program, the way the installation does.
void PlaceUpdater(const std::string &strScript)
{
    std::string strPkg = MakeTempDir("updpkg") + "/Program.bin";
    WriteFile(strPkg, strScript);
    SUB_IMAGE_S stEntry{};
    std::snprintf(stEntry.FileName, sizeof(stEntry.FileName), "update");
    stEntry.FileLength = static_cast<std::uint32_t>(strScript.size());
    CaptureStdout([&] { ASSERT_EQ(UPDATE_UnpackUpdater(&stEntry, strPkg.c_str()), 0); });
}

} // namespace

TEST(LaunchUpdater, EveryWordIsOneArgumentAndTheStatusComesBack)
{
    std::string strDir = MakeTempDir("pkg dir;x");
    PlaceUpdater("#!/bin/sh\nfor a in \"$@\"; do printf '<%s>' \"$a\"; done > /tmp/launch.args\nexit 3\n");
    int iRet = UPDATE_LaunchUpdater(strDir.c_str(), "uImage  -f -w");
    EXPECT_EQ(iRet, 3);
    EXPECT_EQ(ReadFile("/tmp/launch.args"), "<update><-local><" + strDir + "><uImage><-f><-w><-loop>");
    // Extracted for root alone, executable.
    struct stat st {};
    ASSERT_EQ(stat("/tmp/busybox", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    PlaceUpdater("#!/bin/sh\nexit 0\n");
    EXPECT_EQ(UPDATE_LaunchUpdater(strDir.c_str(), "all  -w"), 0);
}

// The relocated copy root executes is root's own, even when another user made /tmp/memupdate first
// (as a file they could go on writing).
TEST(Relocate, CopyIsRootsOwnWhateverWasThereBefore)
{
    SKIP_WITHOUT_OTHER_USER();
    std::string strDriver = UPDATE_TEST_BIN;
    strDriver = strDriver.substr(0, strDriver.rfind("/bin/")) + "/tests/install_driver";
    std::string strDir = MakeTempDir("reloc");
    // The program copies itself from its own path, which may have at most 63 characters.
    ASSERT_EQ(RunProgram({"cp", strDriver, strDir + "/drv"}), 0);
    ASSERT_EQ(RunProgram({"rm", "-rf", "/tmp/memupdate"}), 0);
    ASSERT_EQ(RunAsNobody("printf '#!/bin/sh\\necho planted\\n' > /tmp/memupdate; chmod 777 /tmp/memupdate"), 0);
    std::string strOut;
    EXPECT_EQ(RunProgram({strDir + "/drv", "relocate", "x"}, &strOut), 0) << strOut;
    EXPECT_NE(strOut.find("exe=/tmp/memupdate\n"), std::string::npos) << strOut;
    EXPECT_EQ(strOut.find("planted"), std::string::npos) << strOut;
    EXPECT_EQ(FileKind("/tmp/memupdate"), "file 0 700");
    EXPECT_TRUE(ReadFile("/tmp/memupdate") == ReadFile(strDriver));
}

// A relocation that fails says so on the console: its log is not open yet, and the reboot that
// follows would otherwise be all an operator sees.
TEST(Relocate, ACopyThatFailsIsSaidOnTheConsole)
{
    std::string strDriver = UPDATE_TEST_BIN;
    strDriver = strDriver.substr(0, strDriver.rfind("/bin/")) + "/tests/install_driver";
    std::string strDir = MakeTempDir("reloc");
    ASSERT_EQ(RunProgram({"cp", strDriver, strDir + "/drv"}), 0);
    ASSERT_EQ(RunProgram({"rm", "-rf", "/tmp/memupdate"}), 0);
    std::string strOut;
    // A limit on the size of files stands in for a full /tmp: the copy's writes fail.
    EXPECT_NE(RunProgram({"sh", "-c", "trap '' XFSZ; ulimit -f 64; exec \"$0\" relocate x", strDir + "/drv"}, &strOut),
              0);
    EXPECT_NE(strOut.find("failed to exec cmd cp  -f " + strDir + "/drv /tmp/memupdate, iRet -1\n"), std::string::npos)
        << strOut;
    EXPECT_NE(
        strOut.find("The program cannot be copied to /tmp/memupdate (File too large): the update does not start.\n"),
        std::string::npos)
        << strOut;
    EXPECT_FALSE(FileExists("/tmp/memupdate"));
}

// Only the package's program this run extracted is ever launched.
TEST(LaunchUpdater, NeverRunsAProgramAnotherUserPlaced)
{
    SKIP_WITHOUT_OTHER_USER();
    std::string strDir = MakeTempDir("pkgdir");
    unlink("/tmp/planted-ran");
    ASSERT_EQ(RunProgram({"rm", "-rf", "/tmp/busybox"}), 0);
    ASSERT_EQ(RunAsNobody("printf '#!/bin/sh\\ntouch /tmp/planted-ran\\n' > /tmp/busybox; chmod 777 /tmp/busybox"), 0);
    std::string strOut = CaptureStdout([&] { EXPECT_EQ(UPDATE_LaunchUpdater(strDir.c_str(), "all  -w"), -1); });
    usleep(100000);
    EXPECT_FALSE(FileExists("/tmp/planted-ran"));
    EXPECT_NE(strOut.find("/tmp/busybox was not extracted by this update, it is not run.\n"), std::string::npos)
        << strOut;
}
