#include "custom/oem.h"
#include "test_env.h"
#include "update_log.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace testenv;

namespace {

const std::string kZip = "/tmp/custom.zip";
const std::string kLog = "/var/log/update.log";
const std::string kLogoCall = "flash_tool [w] [/tmp/bootlogo_non.gz]";
const std::string kResCall = "flash_tool [w] [/tmp/res_compress.tar.gz]";
const std::string kManuCall = "loadtools [/tmp/oem/manuinfoTmp.txt] [ManuInfo]";
const std::string kCfgCall = "loadtools [/tmp/oem/cfginfo.txt] [CfgInfo]";

int Sh(const std::string &strCmd, std::string *pstrOut = nullptr)
{
    return RunProgram({"/bin/sh", "-c", strCmd}, pstrOut);
}

// Files (relative path, content) zipped from a scratch directory as /tmp/custom.zip.
void MakeZip(const std::vector<std::pair<std::string, std::string>> &files, const std::string &strZipOpts = "")
{
    std::string strDir = MakeTempDir("oemsrc");
    for (const auto &[strName, strData] : files) {
        std::string strPath = strDir + "/" + strName;
        Sh("mkdir -p \"$(dirname '" + strPath + "')\"");
        WriteFile(strPath, strData);
    }
    std::string strOut;
    ASSERT_EQ(Sh("cd " + strDir + " && zip -qr " + strZipOpts + " " + kZip + " .", &strOut), 0) << strOut;
}

struct RAW_ENTRY_S {
    std::string strName;
    unsigned uiMode;           // 0120777 marks a symbolic link
    std::string strUnicodeName = {}; // a Unicode path extra field when not empty
};

// An archive with names and records zip itself would not store.
void MakeRawZip(const std::vector<RAW_ENTRY_S> &entries)
{
    std::string strScript =
        "import struct, sys, zipfile, zlib\n"
        "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
        "a = sys.argv[2:]\n"
        "for name, mode, upath in zip(a[0::3], a[1::3], a[2::3]):\n"
        "    i = zipfile.ZipInfo(name)\n"
        "    i.create_system = 3\n"
        "    i.external_attr = int(mode, 8) << 16\n"
        "    if upath:\n"
        "        u = upath.encode()\n"
        "        i.extra = struct.pack('<HHBI', 0x7075, 5 + len(u), 1, zlib.crc32(name.encode())) + u\n"
        "    z.writestr(i, '/etc/passwd' if int(mode, 8) == 0o120777 else 'data of ' + name)\n"
        "z.close()\n";
    std::vector<std::string> args = {"python3", "-c", strScript, kZip};
    for (const RAW_ENTRY_S &e : entries) {
        char szMode[16];
        std::snprintf(szMode, sizeof(szMode), "%o", e.uiMode);
        args.push_back(e.strName);
        args.push_back(szMode);
        args.push_back(e.strUnicodeName);
    }
    std::string strOut;
    ASSERT_EQ(RunProgram(args, &strOut), 0) << strOut;
}

class OemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Sh("rm -rf /tmp/oem /tmp/bootlogo_non.gz /tmp/res_compress.tar.gz /tmp/custom.zip /tmp/manuinfo.txt "
           "/var/escape* /tmp/escape*");
        WriteFile(kLog, "");
        ASSERT_EQ(UPDATE_OpenLog(kLog.c_str()), 0);
        ClearStandinCalls();
        SetStandinExit("flash_tool", -1);
        SetStandinExit("loadtools", -1);
    }
    void TearDown() override
    {
        UPDATE_CloseLog();
        SetStandinExit("flash_tool", -1);
        SetStandinExit("loadtools", -1);
    }
    int Load()
    {
        int iRet = 0;
        m_strConsole = CaptureStdout([&] { iRet = UPDATE_LoadCustom(kZip.c_str()); });
        m_strLog = ReadFile(kLog);
        return iRet;
    }
    bool Logged(const std::string &strText) const { return m_strLog.find(strText) != std::string::npos; }

    std::string m_strConsole;
    std::string m_strLog;
};

const std::vector<std::pair<std::string, std::string>> kAllItems = {
    {"oem/manuinfo.txt", "MODEL:X\nDEVICE_SERIAL_NUMBER:0000\n"},
    {"oem/cfginfo.txt", "@@\r\nE_CONFIG_VER:1.00\r\n$$\r\n"},
    {"oem/bootlogo_non.gz", "logo bytes"},
    {"oem/res.zip", "resource bytes"},
};

} // namespace

TEST_F(OemTest, OnlyALogo)
{
    MakeZip({{"oem/bootlogo_non.gz", "logo bytes"}});
    EXPECT_EQ(Load(), 0);
    EXPECT_EQ(StandinCalls(), std::vector<std::string>{kLogoCall});
    EXPECT_EQ(ReadFile("/tmp/bootlogo_non.gz"), "logo bytes");
    EXPECT_FALSE(FileExists("/tmp/oem/bootlogo_non.gz"));
    EXPECT_FALSE(FileExists("/tmp/res_compress.tar.gz"));
    EXPECT_TRUE(Logged("mkdir -p /tmp/oem;unzip /tmp/custom.zip -d /tmp .\n"));
    EXPECT_TRUE(Logged("flash_tool w /tmp/bootlogo_non.gz\n"));
    EXPECT_FALSE(Logged("failed")) << m_strLog;
}

TEST_F(OemTest, FilesOutsideAnOemDirectoryAreSkipped)
{
    MakeZip({{"manuinfo.txt", "MODEL:X\n"}, {"res/res.zip", "r"}});
    EXPECT_EQ(Load(), 0);
    EXPECT_TRUE(StandinCalls().empty());
    EXPECT_TRUE(FileExists("/tmp/oem"));
    EXPECT_FALSE(FileExists("/tmp/oem/manuinfoTmp.txt"));
    EXPECT_FALSE(Logged("failed")) << m_strLog;
}

TEST_F(OemTest, EveryItemAppliedInOrder)
{
    MakeZip(kAllItems);
    EXPECT_EQ(Load(), 0);
    EXPECT_EQ(StandinCalls(), (std::vector<std::string>{kManuCall, kCfgCall, kLogoCall, kResCall}));
    EXPECT_EQ(ReadFile("/tmp/oem/manuinfoTmp.txt"), "MODEL:X\nDEVICE_SERIAL_NUMBER:0000\n");
    EXPECT_TRUE(FileExists("/tmp/oem/res.zip"));
    // The flash tool gets res.zip under its plain name, packed with gzip.
    std::string strList;
    ASSERT_EQ(RunProgram({"tar", "tzf", "/tmp/res_compress.tar.gz"}, &strList), 0);
    EXPECT_EQ(strList, "res.zip\n");
    std::string strData;
    ASSERT_EQ(RunProgram({"tar", "xzOf", "/tmp/res_compress.tar.gz", "res.zip"}, &strData), 0);
    EXPECT_EQ(strData, "resource bytes");
    EXPECT_TRUE(Logged("flash_tool w /tmp/res_compress.tar.gz\n"));
    EXPECT_FALSE(Logged("failed")) << m_strLog;
}

// The logo and the resource pack the flash tool is given sit under fixed names in /tmp: what
// another user put there first is replaced, never written through or moved into.
TEST_F(OemTest, FlashToolFilesReplaceWhatAnotherUserPlanted)
{
    WriteFile("/var/victim", "root's own\n", 0600);
    ASSERT_EQ(RunAsNobody("ln -s /var/victim /tmp/res_compress.tar.gz && mkdir /tmp/bootlogo_non.gz"), 0);
    MakeZip(kAllItems);
    EXPECT_EQ(Load(), 0);
    EXPECT_EQ(ReadFile("/var/victim"), "root's own\n");
    EXPECT_EQ(FileKind("/tmp/res_compress.tar.gz"), "file 0 644");
    EXPECT_EQ(FileKind("/tmp/bootlogo_non.gz").substr(0, 7), "file 0 ");
    EXPECT_EQ(ReadFile("/tmp/bootlogo_non.gz"), "logo bytes");
    std::string strData;
    ASSERT_EQ(RunProgram({"tar", "xzOf", "/tmp/res_compress.tar.gz", "res.zip"}, &strData), 0);
    EXPECT_EQ(strData, "resource bytes");
}

TEST_F(OemTest, FailingItemsDoNotStopTheNext)
{
    MakeZip(kAllItems);
    SetStandinExit("flash_tool", 1);
    SetStandinExit("loadtools", 5);
    EXPECT_EQ(Load(), 0);
    EXPECT_EQ(StandinCalls(), (std::vector<std::string>{kManuCall, kCfgCall, kLogoCall, kResCall}));
    EXPECT_TRUE(Logged("UPDATE_LoadManuInfo failed.\n"));
    EXPECT_TRUE(Logged("UPDATE_LoadCfgInfo failed.\n"));
    EXPECT_TRUE(Logged("UPDATE_LoadLogoFile bootlogo_non.gz failed.\n"));
    EXPECT_TRUE(Logged("UPDATE_LoadLogoFile res.zip failed.\n"));
    std::string strList;
    ASSERT_EQ(RunProgram({"tar", "tzf", "/tmp/res_compress.tar.gz"}, &strList), 0);
    EXPECT_EQ(strList, "res.zip\n");
}

TEST_F(OemTest, ArchiveThatCannotBeUnpacked)
{
    struct CASE {
        const char *pszName;
        bool bRefusedBeforeUnpack; // unzip does not even start
    };
    for (const CASE &c : {CASE{"not a zip archive", true}, CASE{"damaged data", false}, CASE{"missing", true}}) {
        SCOPED_TRACE(c.pszName);
        SetUp();
        std::string strName = c.pszName;
        if (strName == "not a zip archive") {
            WriteFile(kZip, "PK\003\004 this is not really an archive\n");
        } else if (strName == "damaged data") {
            MakeZip(kAllItems, "-0");
            std::string strData = ReadFile(kZip);
            std::size_t ulPos = strData.find("logo bytes");
            ASSERT_NE(ulPos, std::string::npos);
            strData[ulPos] = 'L';
            WriteFile(kZip, strData);
        }
        int iRet = Load();
        EXPECT_NE(iRet, 0);
        if (c.bRefusedBeforeUnpack) {
            EXPECT_EQ(iRet, -1);
            EXPECT_FALSE(FileExists("/tmp/oem"));
        }
        EXPECT_TRUE(Logged("tar file /tmp/custom.zip failed.\n")) << m_strLog;
        EXPECT_TRUE(StandinCalls().empty());
        EXPECT_FALSE(Logged("UPDATE_LoadManuInfo file"));
        EXPECT_FALSE(FileExists("/tmp/bootlogo_non.gz"));
        TearDown();
    }
}

TEST_F(OemTest, EntriesThatWouldLeaveTheDirectoryAreRefused)
{
    struct CASE {
        const char *pszName;
        std::vector<RAW_ENTRY_S> entries;
        const char *pszLogged;
    };
    const std::vector<CASE> cases = {
        {"parent directory", {{"oem/bootlogo_non.gz", 0100644}, {"../var/escape1", 0100644}},
         "unsafe entry ../var/escape1 in /tmp/custom.zip.\n"},
        {"parent inside the path", {{"oem/../../var/escape2", 0100644}}, "unsafe entry oem/../../var/escape2"},
        {"trailing parent", {{"oem/..", 0100644}}, "unsafe entry oem/.."},
        {"backslash parent", {{"oem\\..\\..\\var\\escape3", 0100644}}, "unsafe entry oem\\..\\..\\var\\escape3"},
        {"absolute path", {{"/var/escape4", 0100644}}, "unsafe entry /var/escape4"},
        {"symbolic link", {{"oem/res.zip", 0120777}}, "link entry oem/res.zip"},
        {"Unicode path field", {{"oem/fine", 0100644, "../var/escape5"}}, "unsafe entry oem/fine"},
    };
    for (const CASE &c : cases) {
        SCOPED_TRACE(c.pszName);
        SetUp();
        MakeRawZip(c.entries);
        EXPECT_EQ(Load(), -1);
        EXPECT_TRUE(Logged(c.pszLogged)) << m_strLog;
        EXPECT_TRUE(Logged("tar file /tmp/custom.zip failed.\n"));
        EXPECT_TRUE(StandinCalls().empty());
        EXPECT_FALSE(FileExists("/tmp/oem"));
        std::string strFound;
        Sh("ls /var /tmp | grep escape", &strFound);
        EXPECT_EQ(strFound, "");
        TearDown();
    }
}

TEST_F(OemTest, EntryCheckAcceptsOrdinaryArchives)
{
    // Dots inside names and zip64 records are fine.
    MakeZip({{"oem/..logo", "a"}, {"oem/res.zip", "r"}, {"oem/a..b/c", "c"}}, "-fz");
    EXPECT_EQ(UPDATE_CheckZipEntries(kZip.c_str()), 0);
    EXPECT_EQ(Load(), 0);
    EXPECT_EQ(ReadFile("/tmp/oem/a..b/c"), "c");
    EXPECT_EQ(StandinCalls(), std::vector<std::string>{kResCall});

    // Data in front of the archive (a self-extracting stub) shifts the directory.
    Sh("rm -rf /tmp/oem /tmp/custom.zip");
    MakeZip({{"oem/bootlogo_non.gz", "logo"}});
    WriteFile(kZip, "#!/bin/sh\nexit 0\n" + ReadFile(kZip));
    EXPECT_EQ(UPDATE_CheckZipEntries(kZip.c_str()), 0);
    MakeRawZip({{"oem/x", 0100644}, {"../y", 0100644}});
    WriteFile(kZip, std::string(100, 'j') + ReadFile(kZip));
    EXPECT_EQ(UPDATE_CheckZipEntries(kZip.c_str()), -1);
}

TEST_F(OemTest, ItemsAbsentFromTheOemDirectory)
{
    Sh("mkdir -p /tmp/oem");
    EXPECT_EQ(UPDATE_LoadLogoFile("bootlogo_non.gz"), 0);
    EXPECT_EQ(UPDATE_LoadResFile("res.zip"), 0);
    EXPECT_TRUE(StandinCalls().empty());
    WriteFile("/tmp/oem/res.zip", "r");
    SetStandinExit("flash_tool", 3);
    EXPECT_EQ(UPDATE_LoadResFile("res.zip"), 3);
    EXPECT_EQ(StandinCalls(), std::vector<std::string>{kResCall});
}
