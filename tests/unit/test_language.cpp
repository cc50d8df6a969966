#include "custom/language.h"
#include "test_env.h"
#include "update_log.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace testenv;

namespace {

// Puts a loadtools in front of the stand-in that also keeps a copy of the file it was given,
// because the configuration file is removed right after loading.
class LanguageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strDir = MakeTempDir("lang");
        m_strLoaded = m_strDir + "/loaded.txt";
        std::string strBin = m_strDir + "/bin";
        ASSERT_EQ(mkdir(strBin.c_str(), 0755), 0);
        WriteFile(strBin + "/loadtools",
                  "#!/bin/sh\n[ -f \"$1\" ] && cp \"$1\" " + m_strLoaded +
                      "\nexec " UPDATE_SOURCE_DIR "/tests/standin/loadtools \"$@\"\n",
                  0755);
        m_strOldPath = std::getenv("PATH");
        setenv("PATH", (strBin + ":" + m_strOldPath).c_str(), 1);
        ClearStandinCalls();
        SetStandinExit("loadtools", -1);
    }
    void TearDown() override
    {
        setenv("PATH", m_strOldPath.c_str(), 1);
        SetStandinExit("loadtools", -1);
    }

    std::string m_strDir;
    // Copy of the file the loader was last given; if it does not exist, no existing file reached
    // the loader.
    std::string m_strLoaded;
    std::string m_strOldPath;
};

std::string Devcap(const std::string &strInner)
{
    // Wraps the fragment in one root element, so a case can list several sibling nodes and still
    // form a single XML document.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DevCap>\n" + strInner + "\n</DevCap>\n";
}

std::string CfgFile(const std::string &strLines)
{
    // Expected bytes of the configuration file. The caller's lines bring their own CR LF; with an
    // empty string the header is followed directly by the "$$" line, which is what the case with
    // mask 0 and default 44 expects.
    return "@@\r\nE_CONFIG_VER:1.00\r\n" + strLines + "$$\r\n";
}

// The language steps on the capability file at pszXmlPath.
int GetXmlLanguageAt(const char *pszXmlPath, std::uint32_t *pulSupport, std::uint8_t *pucDefault)
{
    UPDATE_DEVICE_S stDevice{};
    stDevice.pszDevcapPath = pszXmlPath;
    const UpdateDeviceGuard device(stDevice);
    return UPDATE_GetXmlLanguage(pulSupport, pucDefault);
}

void LoadLanguageCfgAt(const char *pszXmlPath)
{
    UPDATE_DEVICE_S stDevice{};
    stDevice.pszDevcapPath = pszXmlPath;
    const UpdateDeviceGuard device(stDevice);
    UPDATE_LoadLanguageCfg();
}

} // namespace

TEST_F(LanguageTest, CapabilityFileToLoadedConfiguration)
{
    struct CASE {
        const char *pszName;
        const char *pszXml; // nullptr: no capability file
        int iLoaderExit; // -1: the loader succeeds
        int iRet;
        std::uint32_t ulMask;
        std::uint8_t ucDefault;
        const char *pszLoaded; // nullptr: nothing reaches the loader
        std::vector<std::string> messages;
    };
    const std::string strMissing = m_strDir + "/none.xml";
    const std::string strCfg = "/tmp/cfginfo.txt";
    const std::vector<CASE> cases = {
        {"mask 3, default 1",
         "<ACustomCfg SupportLanguage=\"3\"/><CurLanguage>1</CurLanguage>",
         -1,
         0,
         3,
         1,
         "DEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3\r\n",
         {"Get xml language default:1, support:3.\n"}},
        {"default outside the mask",
         "<ACustomCfg SupportLanguage=\"3\"/><CurLanguage>2</CurLanguage>",
         -1,
         -1,
         0,
         0,
         nullptr,
         {"Default language(2) is not in support language(3).\n"}},
        {"no mask attribute, default 0",
         "<ACustomCfg/><CurLanguage>0</CurLanguage>",
         -1,
         0,
         0,
         0,
         "DEFAULT_LANGUAGE:ZH\r\n",
         {"Get xml language default:0, support:0.\n"}},
        {"mask 40, no current language",
         "<ACustomCfg SupportLanguage=\"40\"/>",
         -1,
         0,
         40,
         255,
         "SUPPORT_LANGUAGE:28\r\n",
         {"Current language node is NULL.\n", "Get xml language default:255, support:40.\n"}},
        {"current language abc",
         "<ACustomCfg SupportLanguage=\"5\"/><CurLanguage>abc</CurLanguage>",
         -1,
         0,
         5,
         255,
         "SUPPORT_LANGUAGE:5\r\n",
         {"Failed to change current language(abc).\n"}},
        {"current language 300, mask 0",
         "<CurLanguage>300</CurLanguage><ACustomCfg/>",
         -1,
         0,
         0,
         44,
         "",
         {"Get xml language default:44, support:0.\n"}},
        {"current language 33",
         "<ACustomCfg SupportLanguage=\"3\"/><CurLanguage>33</CurLanguage>",
         -1,
         -1,
         0,
         0,
         nullptr,
         {"Default language(33) is not in support language(3).\n"}},
        {"no capability file", nullptr, -1, -1, 0, 0, nullptr, {strMissing + " inexistence\n"}},
        {"not XML", "", -1, -1, 0, 0, nullptr, {"XmlNode is NULL.\n"}},
        {"neither item",
         "<Other/>",
         -1,
         -1,
         0,
         0,
         nullptr,
         {"A custom node is NULL.\n", "Current language node is NULL.\n",
          "Default and support language are inexistence.\n"}},
        {"nested items, blanks, first word",
         "<A><B><ACustomCfg SupportLanguage=\"  12abc\"/></B><C><CurLanguage>\n  3 7\n</CurLanguage></C></A>",
         -1,
         0,
         12,
         3,
         "DEFAULT_LANGUAGE:JA\r\nSUPPORT_LANGUAGE:c\r\n",
         {}},
        {"empty current language",
         "<ACustomCfg SupportLanguage=\"2\"/><CurLanguage></CurLanguage>",
         -1,
         0,
         2,
         255,
         "SUPPORT_LANGUAGE:2\r\n",
         {}},
        {"last named language 24",
         "<ACustomCfg SupportLanguage=\"50331648\"/><CurLanguage>24</CurLanguage>",
         -1,
         0,
         0x3000000,
         24,
         "DEFAULT_LANGUAGE:SK\r\nSUPPORT_LANGUAGE:3000000\r\n",
         {}},
        {"language 25 has no code",
         "<ACustomCfg SupportLanguage=\"50331648\"/><CurLanguage>25</CurLanguage>",
         -1,
         0,
         0x3000000,
         25,
         "SUPPORT_LANGUAGE:3000000\r\n",
         {}},
        {"language 31 has no code",
         "<ACustomCfg SupportLanguage=\"2147483648\"/><CurLanguage>31</CurLanguage>",
         -1,
         0,
         0x80000000u,
         31,
         "SUPPORT_LANGUAGE:80000000\r\n",
         {"support:-2147483648.\n"}},
        {"mask beyond 32 bits saturates",
         "<ACustomCfg SupportLanguage=\"99999999999\"/><CurLanguage>1</CurLanguage>",
         -1,
         0,
         0xffffffffu,
         1,
         "DEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:ffffffff\r\n",
         {}},
        {"loader fails",
         "<ACustomCfg SupportLanguage=\"3\"/><CurLanguage>1</CurLanguage>",
         3,
         0,
         3,
         1,
         "DEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3\r\n",
         {"Failed to load " + strCfg + ", 3.\n"}},
    };
    for (const CASE &c : cases) {
        SCOPED_TRACE(c.pszName);
        std::string strXml = strMissing;
        if (c.pszXml != nullptr) {
            strXml = m_strDir + "/devcap.xml";
            WriteFile(strXml, *c.pszXml == '\0' ? "plain words, no markup\n" : Devcap(c.pszXml));
        }

        std::uint32_t ulMask = 0xdeadbeef;
        std::uint8_t ucDefault = 77;
        int iRet = 0;
        std::string strOut = CaptureStdout([&] { iRet = GetXmlLanguageAt(strXml.c_str(), &ulMask, &ucDefault); });
        EXPECT_EQ(iRet, c.iRet);
        EXPECT_EQ(ulMask, c.iRet == 0 ? c.ulMask : 0xdeadbeefu);
        EXPECT_EQ(ucDefault, c.iRet == 0 ? c.ucDefault : 77);

        unlink(m_strLoaded.c_str());
        ClearStandinCalls();
        SetStandinExit("loadtools", c.iLoaderExit);
        strOut = CaptureStdout([&] { LoadLanguageCfgAt(strXml.c_str()); });
        for (const std::string &strMsg : c.messages) {
            EXPECT_NE(strOut.find(strMsg), std::string::npos) << strMsg << " not in:\n" << strOut;
        }
        if (c.pszLoaded != nullptr) {
            EXPECT_EQ(ReadFile(m_strLoaded), CfgFile(c.pszLoaded));
            EXPECT_EQ(StandinCalls(), std::vector<std::string>{"loadtools [" + strCfg + "] [CfgInfo]"});
        } else {
            EXPECT_FALSE(FileExists(m_strLoaded));
            EXPECT_TRUE(StandinCalls().empty());
            EXPECT_EQ(strOut.find("Get xml language"), std::string::npos);
        }
        // The configuration file lives only while it is loaded.
        EXPECT_FALSE(FileExists(strCfg));
        SetStandinExit("loadtools", -1);
        unlink(strXml.c_str());
    }
}

// The configuration file is written where no other user can have put a link first.
TEST_F(LanguageTest, ConfigurationNeverGoesThroughALinkOfAnotherUser)
{
    SKIP_WITHOUT_OTHER_USER();
    WriteFile("/var/victim", "root's own\n", 0600);
    // A leftover file would make the ln below fail.
    unlink("/tmp/cfginfo.txt");
    ASSERT_EQ(RunAsNobody("ln -s /var/victim /tmp/cfginfo.txt"), 0);
    std::string strXml = m_strDir + "/devcap.xml";
    WriteFile(strXml, Devcap("<ACustomCfg SupportLanguage=\"3\"/><CurLanguage>1</CurLanguage>"));
    CaptureStdout([&] { LoadLanguageCfgAt(strXml.c_str()); });
    // Both checks are needed: the link's target must be unchanged, and the load must still succeed
    // with the right content instead of giving up.
    EXPECT_EQ(ReadFile("/var/victim"), "root's own\n");
    EXPECT_EQ(ReadFile(m_strLoaded), CfgFile("DEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3\r\n"));
    unlink("/tmp/cfginfo.txt");
}

TEST_F(LanguageTest, DeviceCapabilityPathIsTheDefault)
{
    // No path is set in this test, so the built-in one is used. Removing the file first makes the
    // failing read independent of earlier runs.
    unlink("/var/devcap/devcap.xml");
    std::uint32_t ulMask = 9;
    std::uint8_t ucDefault = 9;
    std::string strOut = CaptureStdout([&] { EXPECT_EQ(UPDATE_GetXmlLanguage(&ulMask, &ucDefault), -1); });
    EXPECT_EQ(strOut, "/var/devcap/devcap.xml inexistence\n");

    mkdir("/var/devcap", 0755);
    WriteFile("/var/devcap/devcap.xml", Devcap("<ACustomCfg SupportLanguage=\"6\"/><CurLanguage>2</CurLanguage>"));
    // Mask 6 has bits 1 and 2, so default 2 is accepted; its code is ZH_TW.
    EXPECT_EQ(UPDATE_GetXmlLanguage(&ulMask, &ucDefault), 0);
    EXPECT_EQ(ulMask, 6u);
    EXPECT_EQ(ucDefault, 2);
    CaptureStdout([] { UPDATE_LoadLanguageCfg(); });
    EXPECT_EQ(ReadFile(m_strLoaded), CfgFile("DEFAULT_LANGUAGE:ZH_TW\r\nSUPPORT_LANGUAGE:6\r\n"));
    unlink("/var/devcap/devcap.xml");
}

TEST_F(LanguageTest, LoadCfgInfoRunsTheLoaderOnlyForAnExistingFile)
{
    // An absent file counts as success, but the loader must not run.
    EXPECT_EQ(UPDATE_LoadCfgInfo((m_strDir + "/absent.txt").c_str()), 0);
    EXPECT_TRUE(StandinCalls().empty());

    std::string strCfg = m_strDir + "/cfg.txt";
    WriteFile(strCfg, CfgFile(""));
    EXPECT_EQ(UPDATE_LoadCfgInfo(strCfg.c_str()), 0);
    SetStandinExit("loadtools", 4);
    // The loader's exit code is handed back unchanged.
    EXPECT_EQ(UPDATE_LoadCfgInfo(strCfg.c_str()), 4);
    std::string strCall = "loadtools [" + strCfg + "] [CfgInfo]";
    // Two entries for three calls: the absent file left none.
    EXPECT_EQ(StandinCalls(), (std::vector<std::string>{strCall, strCall}));
}

TEST(LanguageTable, CodesByPosition)
{
    const char *apszCodes[] = {"ZH", "EN", "ZH_TW", "JA", "KO", "FR", "ES", "RU", "DE", "FA", "PL", "ID", "TH",
                               "PT", "AR", "IW",    "IT", "EL", "CS", "TR", "DA", "NO", "RO", "DU", "SK"};
    for (unsigned i = 0; i < 25; ++i) {
        ASSERT_NE(UPDATE_LanguageCode(static_cast<std::uint8_t>(i)), nullptr) << i;
        EXPECT_STREQ(UPDATE_LanguageCode(static_cast<std::uint8_t>(i)), apszCodes[i]) << i;
    }
    // Rows after SK: DU again, HU, BUL, CRO, LV with their stored numbers, then two empty rows.
    const UPDATE_LANGUAGE_S astTail[] = {{23, "DU"}, {25, "HU"}, {26, "BUL"}, {27, "CRO"},
                                         {28, "LV"}, {0, ""},    {0, ""}};
    for (unsigned i = 25; i < 32; ++i) {
        EXPECT_EQ(g_astLanguageTable[i].ulNumber, astTail[i - 25].ulNumber) << i;
        EXPECT_STREQ(g_astLanguageTable[i].szCode, astTail[i - 25].szCode) << i;
        EXPECT_EQ(UPDATE_LanguageCode(static_cast<std::uint8_t>(i)), nullptr) << i;
    }
    EXPECT_EQ(UPDATE_LanguageCode(32), nullptr);
    EXPECT_EQ(UPDATE_LanguageCode(255), nullptr);
}
