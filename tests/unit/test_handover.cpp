// Parameter words and the launch of the package's update program.
#include "test_env.h"
#include "install/handover.h"
#include "update_log.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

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
        {0x001, "uImage "},      {0x002, "program "},     {0x004, "uboot "},
        {0x008, "config "},      {0x020, "activex "},     {0x100, "slaveuboot "},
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

TEST(LaunchUpdater, EveryWordIsOneArgumentAndTheStatusComesBack)
{
    std::string strDir = MakeTempDir("pkg dir;x");
    WriteFile("/tmp/busybox",
              "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>' \"$a\"; done > /tmp/launch.args\nexit 3\n", 0644);
    int iRet = UPDATE_LaunchUpdater(strDir.c_str(), "uImage  -f -w");
    EXPECT_EQ(iRet, 3);
    EXPECT_EQ(ReadFile("/tmp/launch.args"), "<update><-local><" + strDir + "><uImage><-f><-w><-loop>");
    struct stat st{};
    ASSERT_EQ(stat("/tmp/busybox", &st), 0);
    EXPECT_NE(st.st_mode & S_IXUSR, 0u);

    WriteFile("/tmp/busybox", "#!/bin/sh\nexit 0\n", 0755);
    EXPECT_EQ(UPDATE_LaunchUpdater(strDir.c_str(), "all  -w"), 0);
}
