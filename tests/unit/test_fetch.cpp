// TFTP/FTP fetch commands, attempts and pauses, and the reading of head and compatibility list.
#include "acquire/fetch.h"
#include "package_file.h"
#include "packet_types.h"
#include "small_layout.h"
#include "test_env.h"
#include "update_clock.h"
#include "update_log.h"
#include "update_status.h"
#include "update_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using testenv::FileExists;
using testenv::ReadFile;
using testenv::WriteFile;

namespace {

const std::string kLog = "/var/log/update.log";
const std::string kPkg = "/tmp/Program.bin";

std::vector<unsigned> g_vecSleeps;

void RecordSleep(unsigned int ulSeconds)
{
    g_vecSleeps.push_back(ulSeconds);
}

class Fetch : public ::testing::Test {
protected:
    void SetUp() override
    {
        UPDATE_ResetStatus();
        unlink(kPkg.c_str());
        unlink(UPDATE_DOWNLOAD_STAT_FILE);
        unlink(UPDATE_RATE_FILE);
        WriteFile(kLog, "");
        ASSERT_EQ(UPDATE_OpenLog(kLog.c_str()), 0);
        testenv::ClearStandinCalls();
        testenv::SetStandinExit("tftp", -1);
        testenv::SetStandinExit("ftpget", -1);
        g_vecSleeps.clear();
        m_device.stRecord.pfnSleep = RecordSleep;
        m_device.Install();
        m_strPath = std::getenv("PATH");
    }
    void TearDown() override
    {
        setenv("PATH", m_strPath.c_str(), 1);
        UPDATE_CloseLog();
    }

    // Puts a script of the given name first on PATH.
    void InstallTool(const std::string &strName, const std::string &strBody)
    {
        std::string strDir = testenv::MakeTempDir("tools");
        WriteFile(strDir + "/" + strName, "#!/bin/sh\n" + strBody, 0755);
        setenv("PATH", (strDir + ":" + m_strPath).c_str(), 1);
    }

    int GetRemote(std::uint16_t usType, const char *pszUser, const char *pszPassword, const char *pszFile,
                  std::string *pstrConsole, const char *pszServer = "192.168.1.10")
    {
        int iRet = 0;
        *pstrConsole = testenv::CaptureStdout(
            [&] { iRet = UPDATE_GetRemoteFile(usType, pszServer, pszUser, pszPassword, pszFile, "", nullptr); });
        return iRet;
    }

    std::string m_strPath;
    testenv::TestDevice m_device;
};

TEST_F(Fetch, OneFetchPerTransferType)
{
    struct Case {
        std::uint16_t usType;
        bool bFetch;
        bool bFtp;
        std::vector<std::string> vecArgs;
        std::string strLine;
    };
    for (const Case &c : {
             Case{TRANS_TYPE_TFTP,
                  true,
                  false,
                  {"tftp", "-g", "-r", "dir/Program.bin", "-l", "/tmp/Program.bin", "10.1.2.3", "-b", "8192"},
                  "tftp -g -r dir/Program.bin -l /tmp/Program.bin 10.1.2.3 -b 8192"},
             Case{TRANS_TYPE_TFTP2,
                  true,
                  false,
                  {"tftp", "-g", "-r", "dir/Program.bin", "-l", "/tmp/Program.bin", "10.1.2.3", "-b", "8192"},
                  "tftp -g -r dir/Program.bin -l /tmp/Program.bin 10.1.2.3 -b 8192"},
             Case{TRANS_TYPE_FTP, true, true, {}, "ftp://admin:******@10.1.2.3/dir/Program.bin to /tmp/Program.bin"},
             Case{TRANS_TYPE_LOCAL, false, false, {}, ""},
             Case{TRANS_TYPE_WEB, false, false, {}, ""},
         }) {
        SCOPED_TRACE(c.usType);
        UPDATE_LOAD_CMD_S stCmd;
        stCmd.argvTftp = UpdateArgv{"left", "over"};
        EXPECT_EQ(UPDATE_MakeLoadCmd(c.usType, "10.1.2.3", "admin", "pw", "dir/Program.bin", "", &stCmd, nullptr),
                  UPDATE_RET_OK);
        EXPECT_EQ(stCmd.bFetch, c.bFetch);
        EXPECT_EQ(stCmd.bFtp, c.bFtp);
        EXPECT_EQ(stCmd.argvTftp.Words(), c.vecArgs);
        EXPECT_EQ(UPDATE_FetchLine(stCmd), c.strLine);
        if (c.bFtp) {
            EXPECT_EQ(stCmd.strUser, "admin");
            EXPECT_EQ(stCmd.strPassword, "pw");
            EXPECT_EQ(stCmd.strRemote, "dir/Program.bin");
            EXPECT_EQ(stCmd.strLocal, "/tmp/Program.bin");
        }
    }
}

TEST_F(Fetch, TftpFetchRunsOnceWhenItSucceeds)
{
    std::string strOut;
    EXPECT_EQ(GetRemote(TRANS_TYPE_TFTP, "admin", "", "Program.bin", &strOut), 0);
    EXPECT_EQ(
        testenv::StandinCalls(),
        std::vector<std::string>{"tftp [-g] [-r] [Program.bin] [-l] [/tmp/Program.bin] [192.168.1.10] [-b] [8192]"});
    EXPECT_TRUE(g_vecSleeps.empty());
    EXPECT_EQ(strOut, "loading Program.bin....\ndone!\n");
    std::string strLog = ReadFile(kLog);
    EXPECT_NE(strLog.find("loading cmd: tftp -g -r Program.bin -l /tmp/Program.bin 192.168.1.10 -b 8192\n"),
              std::string::npos)
        << strLog;
    EXPECT_NE(strLog.find("done!"), std::string::npos);
    // The client tells no size: no download record, the watch sees the file grow instead.
    EXPECT_FALSE(FileExists(UPDATE_DOWNLOAD_STAT_FILE));
    EXPECT_EQ(g_stDownloadStat.szUrl[0], '\0');
}

TEST_F(Fetch, ServerMissingTwiceThenPresent)
{
    InstallTool("tftp", "n=$(cat /tmp/attempts 2>/dev/null || echo 0); n=$((n+1)); echo $n > /tmp/attempts\n"
                        "if [ $n -ge 3 ]; then printf fetched > /tmp/Program.bin; exit 0; fi\n"
                        "echo 'tftp: timeout' >&2; echo on-stdout; exit 1\n");
    std::string strOut;
    EXPECT_EQ(GetRemote(TRANS_TYPE_TFTP2, "admin", "", "Program.bin", &strOut), 0);
    EXPECT_EQ(ReadFile("/tmp/attempts"), "3\n");
    EXPECT_EQ(g_vecSleeps, (std::vector<unsigned>{1, 1}));
    EXPECT_EQ(ReadFile(kPkg), "fetched");
    // The tool's error output goes to the update log, its standard output stays on the console.
    std::string strLog = ReadFile(kLog);
    EXPECT_NE(strLog.find("tftp: timeout\ntftp: timeout\n"), std::string::npos) << strLog;
    EXPECT_EQ(strLog.find("on-stdout"), std::string::npos);
    EXPECT_NE(strOut.find("on-stdout"), std::string::npos);
    EXPECT_NE(strOut.find("done!"), std::string::npos);
}

TEST_F(Fetch, FtpFetchesThePackageAndNeverShowsThePassword)
{
    std::string strRoot = testenv::MakeTempDir("ftproot");
    ASSERT_EQ(mkdir((strRoot + "/fw").c_str(), 0755), 0);
    WriteFile(strRoot + "/fw/Program.bin", std::string(70000, 'f'));
    testenv::FtpServer stServer;
    ASSERT_TRUE(stServer.Start(strRoot, "admin", "s3cret"));
    std::string strOut;
    EXPECT_EQ(GetRemote(TRANS_TYPE_FTP, "admin", "s3cret", "fw/Program.bin", &strOut, "127.0.0.1"), 0);
    EXPECT_TRUE(ReadFile(kPkg) == std::string(70000, 'f'));
    EXPECT_EQ(strOut, "loading Program.bin....\ndone!\n");
    std::vector<std::string> vecCommands = stServer.Commands();
    EXPECT_NE(std::find(vecCommands.begin(), vecCommands.end(), "RETR fw/Program.bin"), vecCommands.end());
    std::string strLog = ReadFile(kLog);
    EXPECT_NE(strLog.find("loading cmd: ftp://admin:******@127.0.0.1/fw/Program.bin to /tmp/Program.bin\n"),
              std::string::npos)
        << strLog;
    EXPECT_EQ(strLog.find("s3cret"), std::string::npos);
    // The fetch fills the first half of the progress, as a download does: the whole file is there.
    EXPECT_EQ(ReadFile(UPDATE_DOWNLOAD_STAT_FILE), "Stat:0,DownladRate:100");
    EXPECT_EQ(ReadFile(UPDATE_RATE_FILE), "50");
    UPDATE_SetRate(60);
    EXPECT_EQ(ReadFile(UPDATE_RATE_FILE), "80");
    EXPECT_EQ(UPDATE_FetchFileSize(), -1); // the watch no longer looks at the file
}

TEST_F(Fetch, ThreeFailedAttemptsWithPausesAfterEach)
{
    std::string strRoot = testenv::MakeTempDir("ftproot");
    WriteFile(strRoot + "/Program.bin", "pkg");
    testenv::FtpServer stServer;
    ASSERT_TRUE(stServer.Start(strRoot, "admin", "right"));
    std::string strOut;
    EXPECT_EQ(GetRemote(TRANS_TYPE_FTP, "admin", "s3cret", "Program.bin", &strOut, "127.0.0.1"), -1);
    std::vector<std::string> vecCommands = stServer.Commands();
    EXPECT_EQ(std::count(vecCommands.begin(), vecCommands.end(), "PASS s3cret"), 3);
    EXPECT_EQ(g_vecSleeps, (std::vector<unsigned>{1, 1, 1}));
    EXPECT_NE(strOut.find("load bin file failed! please try again!"), std::string::npos);
    EXPECT_EQ(strOut.find("done!"), std::string::npos);
    std::string strLog = ReadFile(kLog);
    EXPECT_NE(strLog.find("loading cmd: ftp://admin:******@127.0.0.1/Program.bin to /tmp/Program.bin\n"),
              std::string::npos)
        << strLog;
    EXPECT_EQ(strLog.find("s3cret"), std::string::npos);
    EXPECT_EQ(strOut.find("s3cret"), std::string::npos);
    EXPECT_FALSE(FileExists(kPkg));
    // The run's progress is its own again after a failed fetch.
    EXPECT_FALSE(FileExists(UPDATE_DOWNLOAD_STAT_FILE));
    EXPECT_EQ(g_stDownloadStat.szUrl[0], '\0');
    // No server at all fails the same way.
    stServer.Stop();
    g_vecSleeps.clear();
    EXPECT_EQ(GetRemote(TRANS_TYPE_FTP, "admin", "s3cret", "Program.bin", &strOut, "127.0.0.1"), -1);
    EXPECT_EQ(g_vecSleeps.size(), 3u);
}

TEST_F(Fetch, ToolNotFoundCountsAsFailedAttempts)
{
    std::string strEmpty = testenv::MakeTempDir("nopath");
    setenv("PATH", strEmpty.c_str(), 1);
    std::string strOut;
    EXPECT_EQ(GetRemote(TRANS_TYPE_TFTP, "admin", "", "Program.bin", &strOut), -1);
    EXPECT_EQ(g_vecSleeps.size(), 3u);
    EXPECT_NE(strOut.find("load bin file failed! please try again!"), std::string::npos);
    // Nothing came: no package file is left for a later run to take.
    EXPECT_FALSE(FileExists(kPkg));
}

TEST_F(Fetch, HostileValuesReachTheServerUnchangedAndRunNothing)
{
    const std::string strUser = "us er'\"; touch /tmp/pwned-user";
    const std::string strPassword = "p w'\";$(touch /tmp/pwned-pass)`touch /tmp/pwned-tick`";
    const std::string strDir = "-v/d i r;$(touch /tmp/pwned-path)?#%41";
    std::string strRoot = testenv::MakeTempDir("ftproot");
    ASSERT_EQ(testenv::RunProgram({"mkdir", "-p", strRoot + "/" + strDir}), 0);
    WriteFile(strRoot + "/" + strDir + "/Program.bin", "odd");
    testenv::FtpServer stServer;
    ASSERT_TRUE(stServer.Start(strRoot, strUser, strPassword));
    std::string strOut;
    EXPECT_EQ(GetRemote(TRANS_TYPE_FTP, strUser.c_str(), strPassword.c_str(), (strDir + "/Program.bin").c_str(),
                        &strOut, "127.0.0.1"),
              0);
    EXPECT_EQ(ReadFile(kPkg), "odd");
    std::vector<std::string> vecCommands = stServer.Commands();
    for (const std::string &strCommand :
         {"USER " + strUser, "PASS " + strPassword, "RETR " + strDir + "/Program.bin"}) {
        EXPECT_NE(std::find(vecCommands.begin(), vecCommands.end(), strCommand), vecCommands.end()) << strCommand;
    }
    for (const char *pszMark : {"/tmp/pwned-user", "/tmp/pwned-pass", "/tmp/pwned-tick", "/tmp/pwned-path"}) {
        EXPECT_FALSE(FileExists(pszMark)) << pszMark;
    }
    EXPECT_EQ(ReadFile(kLog).find(strPassword), std::string::npos);
}

// The fetch tool writes the package file: it finds a new file of root's there, never a link or a
// file another user put under the name first.
TEST_F(Fetch, PackageFileIsNeverAnotherUsersFile)
{
    SKIP_WITHOUT_OTHER_USER();
    InstallTool("tftp", "while [ $# -gt 0 ]; do [ \"$1\" = -l ] && printf fetched >> \"$2\"; shift; done\n");
    for (const char *pszPlant :
         {"ln -s /var/victim /tmp/Program.bin", "echo theirs > /tmp/Program.bin; chmod 666 /tmp/Program.bin"}) {
        SCOPED_TRACE(pszPlant);
        WriteFile("/var/victim", "root's own\n", 0600);
        unlink(kPkg.c_str());
        ASSERT_EQ(testenv::RunAsNobody(pszPlant), 0);
        std::string strOut;
        EXPECT_EQ(GetRemote(TRANS_TYPE_TFTP, "admin", "", "Program.bin", &strOut), 0);
        EXPECT_EQ(ReadFile("/var/victim"), "root's own\n");
        EXPECT_EQ(ReadFile(kPkg), "fetched");
        EXPECT_EQ(testenv::FileKind(kPkg), "file 0 644");
    }
}

// A server that sends more than the recorder can hold: the tool is stopped at the limit.
TEST_F(Fetch, PackageLargerThanTheLimitIsRefusedAndRemoved)
{
    SmallLayout stLayout(0x10000);
    const std::uint64_t ullLimit = stLayout.Limit();
    struct Case {
        std::uint16_t usType;
        const char *pszTool;
        std::uint64_t ullSent;
        int iResult;
    };
    std::string strRoot = testenv::MakeTempDir("ftproot");
    testenv::FtpServer stServer;
    for (const Case &c : {Case{TRANS_TYPE_TFTP, "tftp", ullLimit + 1, -1}, Case{TRANS_TYPE_FTP, "ftp", 4 << 20, -1},
                          Case{TRANS_TYPE_FTP, "ftp", ullLimit, 0}, Case{TRANS_TYPE_TFTP, "tftp", ullLimit, 0}}) {
        SCOPED_TRACE(std::string(c.pszTool) + " sending " + std::to_string(c.ullSent));
        TearDown();
        SetUp();
        unlink("/tmp/runs");
        std::string strOut;
        if (c.usType == TRANS_TYPE_FTP) {
            // A server's file; each fetch of it counts as a run.
            WriteFile(strRoot + "/Program.bin", std::string(c.ullSent, 'z'));
            ASSERT_TRUE(stServer.Start(strRoot, "admin", "pw"));
            EXPECT_EQ(GetRemote(c.usType, "admin", "pw", "Program.bin", &strOut, "127.0.0.1"), c.iResult);
            for (const std::string &strCommand : stServer.Commands()) {
                if (strCommand.rfind("RETR ", 0) == 0) {
                    testenv::RunProgram({"sh", "-c", "echo run >> /tmp/runs"});
                }
            }
        } else {
            // Writes the bytes in pieces, as a transfer does, and counts its runs.
            InstallTool(c.pszTool, "echo run >> /tmp/runs\n"
                                   "head -c " +
                                       std::to_string(c.ullSent) +
                                       " /dev/zero | dd of=/tmp/Program.bin bs=4096 "
                                       "2>/dev/null\n");
            EXPECT_EQ(GetRemote(c.usType, "admin", "pw", "Program.bin", &strOut), c.iResult);
        }
        std::string strRefusal = "package refused: more than " + std::to_string(ullLimit) +
                                 " bytes, the limit set by the flash partitions and the package head.\n";
        if (c.iResult == 0) {
            EXPECT_EQ(ReadFile(kPkg).size(), c.ullSent);
            EXPECT_EQ(strOut.find("refused"), std::string::npos) << strOut;
        } else {
            EXPECT_FALSE(FileExists(kPkg)) << "the partial package stays behind";
            EXPECT_NE(strOut.find(strRefusal), std::string::npos) << strOut;
            EXPECT_NE(ReadFile(kLog).find(strRefusal), std::string::npos);
            EXPECT_EQ(ReadFile("/tmp/runs"), "run\n") << "a package that does not fit is not fetched again";
            EXPECT_TRUE(g_vecSleeps.empty());
        }
    }
}

TEST_F(Fetch, LocalAndWebTypesFetchNothing)
{
    for (std::uint16_t usType : {TRANS_TYPE_LOCAL, TRANS_TYPE_WEB}) {
        std::string strOut;
        EXPECT_EQ(GetRemote(usType, "admin", "", "/mnt/usb/Program.bin", &strOut), 0);
        EXPECT_EQ(strOut, "");
    }
    EXPECT_TRUE(testenv::StandinCalls().empty());
    EXPECT_TRUE(g_vecSleeps.empty());
}

class Version : public Fetch {
protected:
    // A TFTP client that fetches these bytes.
    void Serve(const std::string &strData)
    {
        WriteFile("/tmp/served.bin", strData);
        InstallTool("tftp", "while [ $# -gt 0 ]; do [ \"$1\" = -l ] && cat /tmp/served.bin > \"$2\"; shift; done\n");
    }
    int Read(std::uint16_t usType, const std::string &strFile, std::string *pstrConsole = nullptr)
    {
        std::memset(m_szHead, 0, sizeof(m_szHead));
        std::memset(m_szCompat, 0, sizeof(m_szCompat));
        int iRet = 0;
        std::string strOut = testenv::CaptureStdout([&] {
            iRet = UPDATE_GetImageVersion(usType, "192.168.1.10", "admin", "pw", strFile.c_str(), "", m_szHead,
                                          m_szCompat);
        });
        if (pstrConsole != nullptr) {
            *pstrConsole = strOut;
        }
        return iRet;
    }
    char m_szHead[PACKET_HEAD_TEXT_SIZE + 1]; // one guard byte each
    char m_szCompat[PACKET_COMPAT_LIST_SIZE + 1];
};

TEST_F(Version, LocalPackageHeadAndCompatibilityList)
{
    std::string strDir = testenv::MakeTempDir("usb");
    std::string strHead = "V2.01.0$build 20261220$R6110P02$1234";
    std::string strCompat = "A$B$C";
    std::string strData = strHead + std::string(256 - strHead.size(), '\0') + strCompat +
                          std::string(1792 - strCompat.size(), '\0') + "directory";
    WriteFile(strDir + "/Program.bin", strData);
    EXPECT_EQ(Read(TRANS_TYPE_LOCAL, strDir + "/Program.bin"), 0);
    EXPECT_EQ(std::string(m_szHead), strHead);
    EXPECT_EQ(std::string(m_szCompat), strCompat);
    EXPECT_TRUE(testenv::StandinCalls().empty());
    std::string strLog = ReadFile(kLog);
    EXPECT_NE(strLog.find("open file:" + strDir + "/Program.bin\n"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("read head:" + strHead + ", compatlist: " + strCompat + "\n"), std::string::npos);
}

// What the log shows of the areas: a head only once it parses as one (four fields, the last a
// decimal checksum, printable text), and even then escaped; any other file's first bytes never.
TEST_F(Version, OnlyAHeadIsLogged)
{
    struct Case {
        const char *pszWhat;
        std::string strHead;
        std::string strCompat;
        bool bLogged;
    };
    const Case aCases[] = {
        {"a head", "I$U$P$-42", "HXR$B", true},
        {"three fields", "I$U$P", "HXR", false},
        {"a checksum that is no number", "I$U$P$12ab", "HXR", false},
        {"an empty checksum", "I$U$P$", "HXR", false},
        {"a line break in the head", "I\n2027-01-04 forged$U$P$1", "HXR", false},
        {"a line break in the list", "I$U$P$1", "HXR\nforged", false},
        {"some secret text", "TOPSECRET-root-only-line-1\nline 2", "", false},
    };
    std::string strDir = testenv::MakeTempDir("heads");
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.pszWhat);
        const std::size_t ulBefore = ReadFile(kLog).size();
        std::string strData = c.strHead + std::string(256 - c.strHead.size(), '\0') + c.strCompat +
                              std::string(1792 - c.strCompat.size(), '\0');
        WriteFile(strDir + "/Program.bin", strData);
        EXPECT_EQ(Read(TRANS_TYPE_LOCAL, strDir + "/Program.bin"), 0);
        EXPECT_EQ(std::string(m_szHead), c.strHead);
        std::string strLog = ReadFile(kLog).substr(ulBefore);
        if (c.bLogged) {
            EXPECT_NE(strLog.find("read head:" + c.strHead + ", compatlist: " + c.strCompat + "\n"), std::string::npos)
                << strLog;
        } else {
            EXPECT_NE(strLog.find("read head: no package head, not logged.\n"), std::string::npos) << strLog;
            EXPECT_EQ(strLog.find(c.strHead), std::string::npos) << strLog;
            if (!c.strCompat.empty()) {
                EXPECT_EQ(strLog.find(c.strCompat), std::string::npos) << strLog;
            }
        }
    }
    EXPECT_TRUE(UPDATE_HeadParses("I$U$P$1", "A\\B"));
    UPDATE_LogPackageHead("I$U$P$1", "A\\B\x7f");
    EXPECT_NE(ReadFile(kLog).find("read head:I$U$P$1, compatlist: A\\x5cB\\x7f\n"), std::string::npos)
        << ReadFile(kLog);
}

TEST_F(Version, AreasWithoutNulAreReadAndLoggedWithinTheirSizes)
{
    const std::string strHead = "I$U$P$" + std::string(250, '1');
    Serve(strHead + std::string(1792, 'C') + std::string(100, 'X'));
    EXPECT_EQ(Read(TRANS_TYPE_TFTP, "remote/Program.bin"), 0);
    EXPECT_EQ(std::string(m_szHead, 256), strHead);
    EXPECT_EQ(m_szHead[256], '\0');
    EXPECT_EQ(std::string(m_szCompat, 1792), std::string(1792, 'C'));
    EXPECT_EQ(m_szCompat[1792], '\0');
    std::string strLog = ReadFile(kLog);
    EXPECT_NE(strLog.find("open file:/tmp/Program.bin\n"), std::string::npos);
    EXPECT_NE(strLog.find("read head:" + strHead + ", compatlist: " + std::string(1792, 'C') + "\n"),
              std::string::npos);
    EXPECT_EQ(strLog.find('X'), std::string::npos);
}

TEST_F(Version, ShortPackageLeavesTheCompatibilityListEmpty)
{
    Serve(std::string(100, 'h'));
    EXPECT_EQ(Read(TRANS_TYPE_TFTP2, "Program.bin"), 0);
    EXPECT_EQ(std::string(m_szHead), std::string(100, 'h'));
    EXPECT_EQ(std::string(m_szCompat, sizeof(m_szCompat)), std::string(sizeof(m_szCompat), '\0'));
}

TEST_F(Version, Failures)
{
    std::string strOut;
    EXPECT_EQ(Read(TRANS_TYPE_LOCAL, "/mnt/none/Program.bin", &strOut), -1);
    EXPECT_NE(strOut.find("Get version failed (error No such file or directory)\n"), std::string::npos) << strOut;

    // Anything but a regular file is refused before it is opened.
    std::string strDir = testenv::MakeTempDir("pkgdir");
    EXPECT_EQ(Read(TRANS_TYPE_LOCAL, strDir, &strOut), -1);
    EXPECT_NE(strOut.find("package " + strDir + " is no regular file, not opened.\n"), std::string::npos) << strOut;

    testenv::SetStandinExit("tftp", 1);
    EXPECT_EQ(Read(TRANS_TYPE_TFTP, "Program.bin", &strOut), -1);
    EXPECT_NE(strOut.find("load bin file failed! please try again!\nGet remote bin file failed.\n"), std::string::npos)
        << strOut;
}

TEST_F(Version, CloudWithExistingPackageReadsIt)
{
    WriteFile(kPkg, "cloud head");
    EXPECT_EQ(Read(TRANS_TYPE_CLOUD, "/tmp/Program.bin"), 0);
    EXPECT_STREQ(m_szHead, "cloud head");
    EXPECT_FALSE(FileExists("/tmp/download_stat.log"));
}

TEST_F(Version, FailedDownloadIsReportedByEachStep)
{
    std::string strOut;
    int iRet = 0;
    strOut = testenv::CaptureStdout([&] {
        iRet = UPDATE_GetImageVersion(TRANS_TYPE_CLOUD, "", "admin", "", "/tmp/Program.bin", "file:///etc/passwd",
                                      m_szHead, m_szCompat);
    });
    EXPECT_EQ(iRet, 4);
    std::string strTail = "download version failed.\nGet remote bin file failed.\nGet remote bin file failed.\n";
    ASSERT_GE(strOut.size(), strTail.size());
    EXPECT_EQ(strOut.substr(strOut.size() - strTail.size()), strTail) << strOut;
    EXPECT_FALSE(FileExists(kPkg));
}

} // namespace
