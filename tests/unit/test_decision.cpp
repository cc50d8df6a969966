/*
 * Tests the decision whether a package may be installed: the board must appear in the package's
 * compatibility list, and the package version must be newer than the local one unless the update
 * is forced. The fixture replaces the device's version file and board type command with files in a
 * temporary directory, so a test changes the device by rewriting a file. Check then passes a head
 * and a list, in buffers of their real size, to UPDATE_CheckUpdateValid and captures the console
 * output. The list matching, the checksum field of the head and the two board groups have
 * table-driven tests of their own.
 */
#include "package/decision.h"
#include "package/version.h"
#include "test_env.h"
#include "update_log.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// A head or list area of its full size, as the worker holds it.
template <std::size_t N>
struct Area {
    // Text shorter than N is followed by zeros. Text of N characters or more fills the area and
    // leaves no terminating NUL, which some cases below rely on.
    explicit Area(const std::string &strText)
    {
        std::memset(sz, 0, N);
        std::memcpy(sz, strText.data(), strText.size() < N ? strText.size() : N);
    }
    char sz[N];
};
using Head = Area<PACKET_HEAD_TEXT_SIZE>;
using List = Area<PACKET_COMPAT_LIST_SIZE>;

int Compat(const std::string &strList, const char *pszBoard, std::string *pstrOut = nullptr)
{
    // The list is copied into a fresh area for each call, so nothing a call does to it can reach
    // the next case.
    List list(strList);
    int iRet = 0;
    std::string strOut = testenv::CaptureStdout([&] { iRet = UPDATE_CheckBoardCompat(list.sz, pszBoard); });
    if (pstrOut != nullptr) {
        *pstrOut = strOut;
    }
    return iRet;
}

// Returns iCount names with strLast at the end: Names(3, "X") is "BOARD-1$BOARD-2$X". The count
// thus gives the position of the name being looked for.
std::string Names(int iCount, const std::string &strLast)
{
    std::string str;
    for (int i = 1; i < iCount; ++i) {
        str += "BOARD-" + std::to_string(i) + "$";
    }
    return str + strLast;
}

class Decision : public ::testing::Test {
protected:
    // The device record takes bare pointers into m_strVersion and m_strBoardCmd. Both are
    // therefore members, filled before c_str() is called and left alone afterwards. The record is
    // complete before Install runs.
    void SetUp() override
    {
        m_strDir = testenv::MakeTempDir("decision");
        // The board type is whatever this file holds when the command runs, so Board() can change
        // it between calls. Error output is dropped, so a missing file reads as empty text.
        m_strBoardCmd = "cat " + m_strDir + "/board_type 2>/dev/null";
        m_strVersion = m_strDir + "/version";
        m_device.stRecord.pszVersionFile = m_strVersion.c_str();
        m_device.stRecord.pszBoardTypeCmd = m_strBoardCmd.c_str();
        m_device.stRecord.pszUbootCmd = "true";
        m_device.Install();
        m_strLog = m_strDir + "/update.log";
        ASSERT_EQ(UPDATE_OpenLog(m_strLog.c_str()), 0);
        // The default device is a HXR510-04M at B3601P05; tests that need another one overwrite
        // these files.
        Board("HXR510-04M\n");
        Version("PUB:B3601P05\nINN:LOCAL-INN\n");
    }
    void TearDown() override
    {
        UPDATE_CloseLog();
    }
    void Board(const std::string &strText)
    {
        testenv::WriteFile(m_strDir + "/board_type", strText);
    }
    void Version(const std::string &strText)
    {
        testenv::WriteFile(m_strVersion, strText);
    }

    // The head is passed by reference because the call alters it and a test looks at the result,
    // while the list is rebuilt from its text each time.
    int Check(std::uint16_t usForce, Head &head, const std::string &strList, std::uint32_t *puCrc,
              std::string *pstrOut = nullptr)
    {
        List list(strList);
        int iRet = 0;
        std::string strOut =
            testenv::CaptureStdout([&] { iRet = UPDATE_CheckUpdateValid(usForce, head.sz, list.sz, puCrc); });
        if (pstrOut != nullptr) {
            *pstrOut = strOut;
        }
        return iRet;
    }

    std::string m_strDir;
    std::string m_strBoardCmd;
    std::string m_strVersion;
    std::string m_strLog;
    testenv::TestDevice m_device;
};

} // namespace

TEST(BoardCompat, ListLimits)
{
    struct CASE_S {
        std::string strList;
        const char *pszBoard;
        int iWant;
    };
    // Names are compared whole, but after a cut to 19 characters. The pair ending in "-one" and
    // "-two" shares its first 19 and matches; the pair ending in 1 and 2 differs in the 19th and
    // does not. "HXR510-04" shows that a mere prefix is refused.
    const CASE_S aCases[] = {
        {"HXR510-04M", "HXR510-04M", 0},
        {"A$HXR510-04M$B", "HXR510-04M", 0},
        {"HXR510-04", "HXR510-04M", -1},
        {"hxr510-04m", "HXR510-04M", -1}, // case-sensitive
        {Names(64, "HXR510-04M"), "HXR510-04M", 0}, // the 64th name is examined
        {Names(65, "HXR510-04M"), "HXR510-04M", -1}, // the 65th is not
        {"ABCDEFGHIJKLMNOPQRS-one", "ABCDEFGHIJKLMNOPQRS-two", 0}, // 19 characters decide
        {"ABCDEFGHIJKLMNOPQR1", "ABCDEFGHIJKLMNOPQR2", -1},
        {"ABCDEFGHIJKLMNOPQRS", "ABCDEFGHIJKLMNOPQRSTU", 0},
        {"", "", 0}, // an empty list holds one empty name
        {"", "HXR510-04M", -1},
        {"A$", "", 0}, // a trailing '$' adds an empty name
        {"A$$B", "", 0},
        {"A$B", "", -1},
        {"Unknown", "Unknown", 0},
        {std::string(PACKET_COMPAT_LIST_SIZE, 'Z'), "ZZZZZZZZZZZZZZZZZZZ", 0}, // no NUL in the area
    };
    for (const auto &c : aCases) {
        std::string strOut;
        EXPECT_EQ(Compat(c.strList, c.pszBoard, &strOut), c.iWant) << c.strList.substr(0, 80) << " / " << c.pszBoard;
        // A match prints nothing at all; the message belongs to the refusal alone.
        EXPECT_EQ(strOut, c.iWant == 0 ? "" : "Board type is not compatible.\n") << c.strList.substr(0, 80);
    }
}

TEST(BoardCompat, LogsEachExaminedNameCutTo19Characters)
{
    std::string strLog = testenv::MakeTempDir("compatlog") + "/update.log";
    ASSERT_EQ(UPDATE_OpenLog(strLog.c_str()), 0);
    // The match comes last, so the two names before it are examined and logged first. The
    // 26-letter name appears in the log as its first 19 letters, A to S.
    Compat("A$ABCDEFGHIJKLMNOPQRSTUVWXYZ$B", "B");
    UPDATE_CloseLog();
    std::string strText = testenv::ReadFile(strLog);
    EXPECT_NE(strText.find("Get compatible board type: A, pszBoardType: B\n"), std::string::npos) << strText;
    EXPECT_NE(strText.find("Get compatible board type: ABCDEFGHIJKLMNOPQRS, pszBoardType: B\n"), std::string::npos);
    EXPECT_NE(strText.find("Board Compatible\n"), std::string::npos);
}

TEST_F(Decision, NewerCompatiblePackageMayGoOn)
{
    // '$' separates the fields: the inner version comes first, the public version third and the
    // expected checksum fourth. 4294967295 is the largest 32-bit value, so a signed conversion
    // that clamps would show.
    Head head("IMG-INN$x$B3601P06$4294967295");
    std::uint32_t uCrc = 0;
    std::string strOut;
    ASSERT_EQ(Check(0, head, "A$HXR510-04M", &uCrc, &strOut), 0);
    EXPECT_EQ(uCrc, 0xFFFFFFFFu);
    // The first '$' of the caller's buffer has become a NUL, so the head text cannot be split a
    // second time after the call.
    EXPECT_STREQ(head.sz, "IMG-INN") << "the head reads as the InnerVersion alone";
    EXPECT_STREQ(g_szImgPubVersion, "B3601P06");
    EXPECT_STREQ(g_szLocalInnerVersion, "LOCAL-INN");
    EXPECT_NE(strOut.find("Image version B3601P06"), std::string::npos) << strOut;
    std::string strLog = testenv::ReadFile(m_strLog);
    EXPECT_NE(strLog.find("crcSum:4294967295, *puCrcNum:4294967295\n"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("BoardType:HXR510-04M, \nLocal InnerVersion: LOCAL-INN, \nImage InnerVersion: IMG-INN, \n"
                          "Local PubVersion: B3601P05, \nImage PubVersion: B3601P06\n"),
              std::string::npos)
        << strLog;
}

TEST_F(Decision, RefusalsAndForce)
{
    struct CASE_S {
        const char *pszWhat;
        bool bVersionFile;
        std::string strBoard;
        std::string strHead;
        std::string strList;
        std::uint16_t usForce;
        int iWant;
        const char *pszMessage;
    };
    const char *pszOlder = "Local version bigger than or equal as update version, not need update!\n";
    const char *pszIncompatible = "Board type is not compatible.\n";
    // -2 stands for a version refusal and -3 for the board. A force flag of exactly 1 skips the
    // version comparison and nothing else: a wrong board or a missing version file still refuses.
    // With a flag of 2, P04 against the local P05 is refused as usual.
    const CASE_S aCases[] = {
        {"equal", true, "HXR510-04M\n", "I$x$B3601P05$1", "HXR510-04M", 0, -2, pszOlder},
        {"older", true, "HXR510-04M\n", "I$x$B3601P04$1", "HXR510-04M", 0, -2, pszOlder},
        {"older forced", true, "HXR510-04M\n", "I$x$B3601P04$1", "HXR510-04M", 1, 0, nullptr},
        {"incompatible", true, "HXR510-04M\n", "I$x$B3601P09$1", "HXR510-08M", 0, -3, pszIncompatible},
        {"incompatible forced", true, "HXR510-04M\n", "I$x$B3601P09$1", "HXR510-08M", 1, -3, pszIncompatible},
        {"no version file", false, "HXR510-04M\n", "I$x$B3601P09$1", "HXR510-04M", 0, -2, "open version file error\n"},
        {"no version file forced", false, "HXR510-04M\n", "I$x$B3601P09$1", "HXR510-04M", 1, -2,
         "open version file error\n"},
        {"unknown board, list without it", true, "", "I$x$B3601P09$1", "HXR510-04M", 0, -3, pszIncompatible},
        {"unknown board, list naming it", true, "", "I$x$B3601P09$1", "A$Unknown", 0, 0, nullptr},
        {"force flag other than 1 compares", true, "HXR510-04M\n", "I$x$B3601P04$1", "HXR510-04M", 2, -2, pszOlder},
        {"head without a public version", true, "HXR510-04M\n", "I", "HXR510-04M", 0, -2, pszOlder},
    };
    for (const auto &c : aCases) {
        // The version file is written again or removed for each case, because an earlier case may
        // have deleted it.
        if (c.bVersionFile) {
            Version("PUB:B3601P05\nINN:LOCAL-INN\n");
        } else {
            ::unlink(m_strVersion.c_str());
        }
        // An empty text makes the board type "Unknown", which is compatible only when the list
        // carries that very name.
        Board(c.strBoard);
        Head head(c.strHead);
        std::uint32_t uCrc = 0;
        std::string strOut;
        EXPECT_EQ(Check(c.usForce, head, c.strList, &uCrc, &strOut), c.iWant) << c.pszWhat;
        if (c.pszMessage != nullptr) {
            EXPECT_NE(strOut.find(c.pszMessage), std::string::npos) << c.pszWhat << ": " << strOut;
        } else {
            // Both pszOlder and pszIncompatible contain "not", so its absence shows that neither
            // refusal was printed.
            EXPECT_EQ(strOut.find("not"), std::string::npos) << c.pszWhat << ": " << strOut;
        }
    }
    EXPECT_NE(testenv::ReadFile(m_strLog).find("get Currentversion failed!\n"), std::string::npos);
}

TEST_F(Decision, ExpectedChecksumFromTheHead)
{
    struct CASE_S {
        std::string strHead;
        std::uint32_t uWant; // 77 stands for untouched
    };
    // The field is read as a decimal number up to the first other character: "0x1234" gives 0 and
    // "123$ignored" gives 123, while -1 wraps to 0xFFFFFFFF. An empty field after the last '$'
    // stores 0, but a missing field leaves the caller's value alone.
    const CASE_S aCases[] = {
        {"I$x$B3601P06$4294967295", 0xFFFFFFFFu},
        {"I$x$B3601P06$-1", 0xFFFFFFFFu},
        {"I$x$B3601P06$0x1234", 0u},
        {"I$x$B3601P06$123$ignored", 123u},
        {"I$x$B3601P06", 77u},
        {"I$x$B3601P06$", 0u},
        {std::string(PACKET_HEAD_TEXT_SIZE, 'I'), 77u}, // no NUL anywhere in the head area
    };
    for (const auto &c : aCases) {
        Head head(c.strHead);
        std::uint32_t uCrc = 77;
        // The update is forced and the return value ignored, since the checksum is all that
        // matters here.
        Check(1, head, "HXR510-04M", &uCrc);
        EXPECT_EQ(uCrc, c.uWant) << c.strHead.substr(0, 40);
    }
}

TEST_F(Decision, ModelGroups)
{
    struct CASE_S {
        const char *pszBoard;
        int iB;
        int iC;
    };
    // The whole name decides. "HXR510-04M-X" has a suffix too many and "HXR-K200-C4" lacks its
    // "@16", so neither belongs to a group, and lower case does not match either.
    const CASE_S aCases[] = {
        {"HXR-K200-C4@16", 1, 0},
        {"HXR-K200-C4@32", 1, 0},
        {"HXR-K200-C8@16", 1, 0},
        {"HXR-K200-C8@32", 1, 0},
        {"HXR510-04M", 0, 1},
        {"HXR510-08M", 0, 1},
        {"HXR510-16M", 0, 1},
        {"HXR510-04-Q4", 0, 1},
        {"HXR510-08-Q8", 0, 1},
        {"HXR510-16-Q8", 0, 1},
        {"HXR510-04T-Q4", 0, 1},
        {"HXR510-08T-Q8", 0, 1},
        {"HXR510-16T-Q8", 0, 1},
        {"HXR510-04M-X", 0, 0},
        {"HXR-K200-C4", 0, 0},
        {"hxr510-04m", 0, 0},
        {"", 0, 0},
    };
    for (const auto &c : aCases) {
        // The newline imitates the output of the real command and must not take part in the
        // comparison.
        Board(std::string(c.pszBoard) + "\n");
        // Both questions are put for each board, so a name that slipped into the other group as
        // well would be caught.
        EXPECT_EQ(UPDATE_IsGroupBBoard(), c.iB) << c.pszBoard;
        EXPECT_EQ(UPDATE_IsGroupCBoard(), c.iC) << c.pszBoard;
    }
}
