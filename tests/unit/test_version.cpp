#include "package/version.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

class Identity : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strDir = testenv::MakeTempDir("ident");
        m_strBoardCmd = "cat " + m_strDir + "/board_type";
        m_strUbootCmd = "cat " + m_strDir + "/uboot_rev";
        m_strVersion = m_strDir + "/version";
        m_device.stRecord.pszVersionFile = m_strVersion.c_str();
        m_device.stRecord.pszBoardTypeCmd = m_strBoardCmd.c_str();
        m_device.stRecord.pszUbootCmd = m_strUbootCmd.c_str();
        m_device.Install();
    }

    void Board(const std::string &strText)
    {
        testenv::WriteFile(m_strDir + "/board_type", strText);
    }
    void Uboot(const std::string &strText)
    {
        testenv::WriteFile(m_strDir + "/uboot_rev", strText);
    }
    void Version(const std::string &strText)
    {
        testenv::WriteFile(m_strVersion, strText);
    }

    std::string m_strDir;
    std::string m_strBoardCmd;
    std::string m_strUbootCmd;
    std::string m_strVersion;
    testenv::TestDevice m_device;
};

} // namespace

TEST_F(Identity, BoardTypeAndUbootAreTheFirstLineWithoutItsLastCharacter)
{
    struct CASE_S {
        std::string strFile;
        int iRet;
        std::string strWant;
    };
    const CASE_S aCases[] = {
        {"HXR510-04M\n", 0, "HXR510-04M"},
        {"HXR510-04M\nsecond line\n", 0, "HXR510-04M"},
        {"HXR510-04M", 0, "HXR510-04"}, // no final newline: the last character goes
        {"\n", 0, ""},
        {"", -1, "Unknown"},
        {std::string(300, 'b') + "\n", 0, std::string(127, 'b')},
    };
    for (const auto &c : aCases) {
        Board(c.strFile);
        Uboot(c.strFile);
        char szBoard[UPDATE_IDENT_SIZE] = "start";
        char szUboot[UPDATE_IDENT_SIZE] = "start";
        EXPECT_EQ(UPDATE_GetBoardType(szBoard), c.iRet) << c.strFile;
        EXPECT_EQ(szBoard, c.strWant) << c.strFile;
        EXPECT_EQ(UPDATE_GetUbootVersion(szUboot), c.iRet) << c.strFile;
        EXPECT_EQ(szUboot, c.strWant) << c.strFile;
    }
    // A missing source: nothing on standard output, "Unknown" stored.
    std::string strCmd = "cat " + m_strDir + "/missing 2>/dev/null";
    {
        UPDATE_DEVICE_S stMissing = m_device.stRecord;
        stMissing.pszBoardTypeCmd = strCmd.c_str();
        stMissing.pszUbootCmd = strCmd.c_str();
        const UpdateDeviceGuard missing(stMissing);
        char szBoard[UPDATE_IDENT_SIZE] = "start";
        EXPECT_EQ(UPDATE_GetBoardType(szBoard), -1);
        EXPECT_STREQ(szBoard, "Unknown");
    }
    // Bounded by the caller's capacity (the fixture's sources are back).
    Board("HXR-K200-C4@16\n");
    char szSmall[5];
    EXPECT_EQ(UPDATE_GetBoardType(szSmall, sizeof(szSmall)), 0);
    EXPECT_STREQ(szSmall, "HXR-");
}

TEST_F(Identity, VersionFileKeys)
{
    struct CASE_S {
        std::string strFile;
        std::string strPub, strInner, strDate, strTime;
    };
    const CASE_S aCases[] = {
        {"PUB:B3601P05\nINN:V1.2.3\nBUILD:2026-12-20 10:11:12\n", "B3601P05", "V1.2.3", "2026-12-20", "10:11:12"},
        {"BUILD:2026-12-20 10:11:12\nother: x\nINN:V9\nPUB:B3601P07\n", "B3601P07", "V9", "2026-12-20", "10:11:12"},
        {"PUB:   B3601P05 trailing words\n", "B3601P05", "pre-inner", "pre-date", "pre-time"}, // blanks skipped
        {"BUILD:2026-12-20\n", "pre-pub", "pre-inner", "2026-12-20", "pre-time"}, // one word: the date only
        {"PUB:B1\nPUB:B2\n", "B2", "pre-inner", "pre-date", "pre-time"}, // the last value counts
        {"PUB:\nINN: \n", "pre-pub", "pre-inner", "pre-date", "pre-time"}, // no word: unchanged
        {" PUB:B1\npub:B2\nXPUB:B3\n", "pre-pub", "pre-inner", "pre-date", "pre-time"},
        {"BUILD:2026-12-20-LONG 10:11:12:99\n", "pre-pub", "pre-inner", "2026-12-20", "10:11:12"}, // cut
        {"PUB:B3601P05", "B3601P05", "pre-inner", "pre-date", "pre-time"}, // no final newline
        {"", "pre-pub", "pre-inner", "pre-date", "pre-time"},
    };
    for (const auto &c : aCases) {
        Version(c.strFile);
        char szPub[UPDATE_IDENT_SIZE] = "pre-pub";
        char szInner[UPDATE_IDENT_SIZE] = "pre-inner";
        char szDate[UPDATE_BUILD_DATE_SIZE] = "pre-date";
        char szTime[UPDATE_BUILD_TIME_SIZE] = "pre-time";
        std::string strOut = testenv::CaptureStdout(
            [&] { EXPECT_EQ(UPDATE_GetVersion(szPub, szInner, szDate, szTime), 0) << c.strFile; });
        EXPECT_EQ(strOut, "");
        EXPECT_EQ(szPub, c.strPub) << c.strFile;
        EXPECT_EQ(szInner, c.strInner) << c.strFile;
        EXPECT_EQ(szDate, c.strDate) << c.strFile;
        EXPECT_EQ(szTime, c.strTime) << c.strFile;
    }
    // A word is cut to the capacity of its output.
    Version("PUB:" + std::string(120, 'p') + "\n");
    char szPub[UPDATE_IDENT_SIZE] = "";
    char szInner[UPDATE_IDENT_SIZE] = "";
    char szDate[UPDATE_BUILD_DATE_SIZE] = "";
    char szTime[UPDATE_BUILD_TIME_SIZE] = "";
    EXPECT_EQ(UPDATE_GetVersion(szPub, szInner, szDate, szTime), 0);
    EXPECT_EQ(szPub, std::string(120, 'p'));
}

TEST_F(Identity, MissingVersionFileGivesUnknownVersions)
{
    char szPub[UPDATE_IDENT_SIZE] = "x";
    char szInner[UPDATE_IDENT_SIZE] = "y";
    char szDate[UPDATE_BUILD_DATE_SIZE] = "d";
    char szTime[UPDATE_BUILD_TIME_SIZE] = "t";
    std::string strOut =
        testenv::CaptureStdout([&] { EXPECT_EQ(UPDATE_GetVersion(szPub, szInner, szDate, szTime), -1); });
    EXPECT_EQ(strOut, "open version file error\n");
    EXPECT_STREQ(szPub, "Unknown");
    EXPECT_STREQ(szInner, "Unknown");
    EXPECT_STREQ(szDate, "d");
    EXPECT_STREQ(szTime, "t");
}

TEST_F(Identity, VersionReport)
{
    Version("PUB:B3601P05\nINN:V1.2.3\nBUILD:2026-12-20 10:11:12\n");
    Board("HXR510-04M\n");
    Uboot("2010.06-r5\n");
    // The argument selects the report: 20 prints all five lines, 0 the inner version alone, and 7
    // prints nothing.
    EXPECT_EQ(testenv::CaptureStdout([] { UPDATE_ShowVersion(20); }),
              "Current version: B3601P05\nInerversion: V1.2.3\nBoard type: HXR510-04M\n"
              "Uboot version: 2010.06-r5\nBuild date: 2026-12-20 10:11:12\n");
    EXPECT_EQ(testenv::CaptureStdout([] { UPDATE_ShowVersion(0); }), "Inerversion: V1.2.3\n");
    EXPECT_EQ(testenv::CaptureStdout([] { UPDATE_ShowVersion(7); }), "");

    ::unlink(m_strVersion.c_str());
    Board("");
    // Each source fails by itself: the boot loader line is still right. The two blanks after
    // "Build date:" are the one of the label and the one between an empty date and an empty time.
    EXPECT_EQ(testenv::CaptureStdout([] { UPDATE_ShowVersion(20); }),
              "open version file error\nCurrent version: Unknown\nInerversion: Unknown\nBoard type: Unknown\n"
              "Uboot version: 2010.06-r5\nBuild date:  \n");
}

TEST(VersionOption, UpdateExecutablePrintsTheReport)
{
    // The real sources: this machine has no recorder identity, the lines are there all the same.
    std::string strOut;
    EXPECT_EQ(testenv::RunProgram({UPDATE_TEST_BIN, "-version"}, &strOut), 0);
    std::size_t ulPos = 0;
    // Each search starts where the previous label was found, so the labels must appear in this
    // order and not merely somewhere in the output.
    for (const char *pszPrefix :
         {"Current version: ", "Inerversion: ", "Board type: ", "Uboot version: ", "Build date: "}) {
        std::size_t ulFound = strOut.find(pszPrefix, ulPos);
        ASSERT_NE(ulFound, std::string::npos) << pszPrefix << " in\n" << strOut;
        ulPos = ulFound;
    }
    EXPECT_EQ(testenv::RunProgram({UPDATE_TEST_BIN, "-innerversion"}, &strOut), 0);
    EXPECT_NE(strOut.find("Inerversion: "), std::string::npos) << strOut;
    EXPECT_EQ(strOut.find("Board type: "), std::string::npos) << strOut;
}
