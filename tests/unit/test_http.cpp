// HTTP download against a scripted server on 127.0.0.1 started by this test.
#include "acquire/http.h"
#include "acquire/resume.h"
#include "small_layout.h"
#include "test_env.h"
#include "update_log.h"
#include "update_status.h"
#include "update_status_file.h"
#include "update_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using testenv::FileExists;
using testenv::ReadFile;
using testenv::WriteFile;

namespace {

const std::string kLog = "/var/log/update.log";
const std::string kPkg = "/tmp/Program.bin";
const std::string kStat = "/tmp/download_stat.log";
const std::string kRate = "/tmp/update_rate.log";

std::string Pattern(std::size_t ulSize)
{
    std::string s(ulSize, '\0');
    for (std::size_t i = 0; i < ulSize; ++i) {
        s[i] = static_cast<char>(i % 251);
    }
    return s;
}

// The download tests' HTTP server (the recorder's too), serving files this test writes.
class HttpServer {
public:
    // Serves m_strRoot with the server's options vecArgs; with bTls it speaks HTTPS with a
    // fresh self-signed certificate.
    void Start(const std::vector<std::string> &vecArgs = {}, bool bTls = false)
    {
        std::string strDir = testenv::MakeTempDir("httpd");
        m_strRoot = strDir + "/www";
        mkdir(m_strRoot.c_str(), 0755);
        for (std::size_t ulSize :
             {std::size_t{1048576}, std::size_t{20000}, std::size_t{10240}, std::size_t{10239}, std::size_t{65536}}) {
            WriteFile(m_strRoot + "/p" + std::to_string(ulSize), Pattern(ulSize));
        }
        std::string strPortFile = strDir + "/port";
        m_strRequestLog = strDir + "/requests";
        std::vector<std::string> vecArgv = {"python3",
                                            std::string(UPDATE_SOURCE_DIR) + "/emu/guest/lib/httpserver.py",
                                            m_strRoot,
                                            "--port",
                                            "0",
                                            "--port-file",
                                            strPortFile,
                                            "--log",
                                            m_strRequestLog};
        if (bTls) {
            std::string strCert = m_strCert = strDir + "/cert.pem";
            std::string strKey = strDir + "/key.pem";
            if (testenv::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                     "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", strKey,
                                     "-out", strCert}) != 0) {
                return;
            }
            vecArgv.insert(vecArgv.end(), {"--tls-cert", strCert, "--tls-key", strKey});
        }
        vecArgv.insert(vecArgv.end(), vecArgs.begin(), vecArgs.end());
        std::vector<char *> vecPtrs;
        for (std::string &strArg : vecArgv) {
            vecPtrs.push_back(strArg.data());
        }
        vecPtrs.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            execvp(vecPtrs[0], vecPtrs.data());
            _exit(127);
        }
        // The port file appears (renamed into place) once the server listens.
        testenv::WaitUntil([&] {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1; // ended without serving
            }
            return m_pid < 0 || FileExists(strPortFile);
        });
        m_strPort = ReadFile(strPortFile);
    }
    void Stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        m_strPort.clear();
    }
    ~HttpServer()
    {
        Stop();
    }
    bool Running() const
    {
        return !m_strPort.empty();
    }
    const std::string &Port() const
    {
        return m_strPort;
    }
    const std::string &CertFile() const
    {
        return m_strCert;
    }
    // Serves strData as /strName from now on.
    void Put(const std::string &strName, const std::string &strData) const
    {
        WriteFile(m_strRoot + "/" + strName, strData);
    }
    std::string Url(const std::string &strPath, const char *pszScheme = "http") const
    {
        return std::string(pszScheme) + "://127.0.0.1:" + m_strPort + strPath;
    }
    std::string Requests() const
    {
        return ReadFile(m_strRequestLog);
    }

private:
    pid_t m_pid = -1;
    std::string m_strRoot;
    std::string m_strRequestLog;
    std::string m_strPort;
    std::string m_strCert;
};

HttpServer g_server;

class Http : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_server.Start();
    }
    static void TearDownTestSuite()
    {
        g_server.Stop();
    }

    void SetUp() override
    {
        ASSERT_TRUE(g_server.Running());
        UPDATE_ResetStatus();
        unlink(kPkg.c_str());
        unlink(kStat.c_str());
        unlink(kRate.c_str());
        WriteFile(kLog, "");
        ASSERT_EQ(UPDATE_OpenLog(kLog.c_str()), 0);
    }
    void TearDown() override
    {
        UPDATE_CloseLog();
    }

    int Download(const std::string &strUrl, std::string *pstrConsole = nullptr,
                 UPDATE_DOWNLOAD_INFO_S *pstInfo = nullptr)
    {
        int iRet = 0;
        std::string strOut = testenv::CaptureStdout([&] { iRet = UPDATE_HttpDownload(strUrl.c_str(), pstInfo); });
        if (pstrConsole != nullptr) {
            *pstrConsole = strOut;
        }
        return iRet;
    }
};

TEST_F(Http, WholeDownloadIsByteIdenticalAndLeavesTheLastProgressRecord)
{
    mode_t old = umask(0);
    int iRet = Download(g_server.Url("/p1048576"));
    umask(old);
    EXPECT_EQ(iRet, 0);
    EXPECT_EQ(ReadFile(kPkg), Pattern(1048576));
    EXPECT_EQ(ReadFile(kStat), "Stat:0,DownladRate:100");
    struct stat st {};
    ASSERT_EQ(stat(kStat.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The download filled the first half of the progress bar; later values are folded.
    EXPECT_EQ(ReadFile(kRate), "50");
    UPDATE_SetRate(60);
    EXPECT_EQ(ReadFile(kRate), "80");
    EXPECT_EQ(g_stUpdateStatus.iErrCode, 0);
    EXPECT_STREQ(g_stDownloadStat.szFile, "/tmp/Program.bin");
    EXPECT_EQ(g_stDownloadStat.szUrl, g_server.Url("/p1048576"));
    EXPECT_EQ(ReadFile(kLog).find("breakpoint"), std::string::npos);
    // One request for the whole file, no range asked for.
    EXPECT_EQ(g_server.Requests().find("GET /p1048576 range=- status=200 sent=1048576\n"), 0u) << g_server.Requests();
}

TEST_F(Http, ExistingPackageIsTakenWithoutDownload)
{
    WriteFile(kPkg, "already here");
    std::string strConsole;
    EXPECT_EQ(Download(g_server.Url("/p20000"), &strConsole), 0);
    EXPECT_EQ(ReadFile(kPkg), "already here");
    EXPECT_NE(strConsole.find("/tmp/Program.bin found from an earlier run, not downloaded."), std::string::npos)
        << strConsole;
    EXPECT_FALSE(FileExists(kStat));
    UPDATE_SetRate(37);
    EXPECT_EQ(ReadFile(kRate), "37");
}

// What another user put under the package's or the status file's name first is neither taken as
// the package nor written through: the download makes its own files.
TEST_F(Http, NothingAnotherUserPlantedIsTakenOrWrittenThrough)
{
    SKIP_WITHOUT_OTHER_USER();
    struct Case {
        const char *pszWhat;
        const char *pszPlant;
    };
    for (const Case &c :
         {Case{"their package", "echo theirs > /tmp/Program.bin"},
          Case{"a link to a file of root as the package", "ln -s /var/victim /tmp/Program.bin"},
          Case{"a link to a file of root as the status file", "ln -s /var/victim /tmp/download_stat.log"}}) {
        SCOPED_TRACE(c.pszWhat);
        unlink(kPkg.c_str());
        unlink(kStat.c_str());
        WriteFile("/var/victim", "root's own\n", 0600);
        ASSERT_EQ(testenv::RunAsNobody(c.pszPlant), 0);
        EXPECT_EQ(Download(g_server.Url("/p20000")), 0);
        EXPECT_EQ(ReadFile("/var/victim"), "root's own\n");
        EXPECT_TRUE(ReadFile(kPkg) == Pattern(20000));
        EXPECT_EQ(ReadFile(kStat), "Stat:0,DownladRate:100");
        EXPECT_EQ(testenv::FileKind(kPkg), "file 0 644");
        EXPECT_EQ(testenv::FileKind(kStat), "file 0 644");
    }
}

struct FailCase {
    const char *pszName;
    std::vector<std::string> vecServer; // the server's options
    std::string strPath;
    int iResult;
    std::vector<std::string> vecLogged;
};

class HttpFailure : public Http, public ::testing::WithParamInterface<FailCase> {};

TEST_P(HttpFailure, RemovesFilesAndFailsTheProgress)
{
    const FailCase &c = GetParam();
    HttpServer server;
    server.Start(c.vecServer);
    ASSERT_TRUE(server.Running());
    std::string strConsole;
    EXPECT_EQ(Download(server.Url(c.strPath), &strConsole), c.iResult);
    EXPECT_FALSE(FileExists(kPkg));
    EXPECT_FALSE(FileExists(kStat));
    EXPECT_EQ(ReadFile(kRate), "101");
    EXPECT_EQ(g_stUpdateStatus.iErrCode, -1);
    std::string strLog = ReadFile(kLog);
    for (const std::string &strText : c.vecLogged) {
        EXPECT_NE(strLog.find(strText), std::string::npos) << strText << "\n" << strLog;
        EXPECT_NE(strConsole.find(strText), std::string::npos) << strText;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpFailure,
    ::testing::Values(
        FailCase{"NotFoundPage",
                 {},
                 "/missing",
                 UPDATE_RET_DL_TOO_SMALL,
                 {"Http breakpoint transmission fails. err is 0/404\n", "Download failed err is[2]\n",
                  "File too small, maybe no file on website."}},
        FailCase{"ErrorPage",
                 {"--fail-first", "1", "--fail-status", "503"},
                 "/p20000",
                 UPDATE_RET_DL_TOO_SMALL,
                 {"Http breakpoint transmission fails. err is 0/503\n", "File too small, maybe no file on website."}},
        FailCase{"SmallFile", {}, "/p10239", UPDATE_RET_DL_TOO_SMALL, {"File too small, maybe no file on website."}},
        FailCase{"NoLength",
                 {"--no-length"},
                 "/p65536",
                 UPDATE_RET_DL_TOO_SMALL,
                 {"File too small, maybe no file on website."}},
        FailCase{"FourRedirects",
                 {"--redirect", "4"},
                 "/p20000",
                 UPDATE_RET_DL_FAILED,
                 {"Http breakpoint transmission fails. err is 47/302\n", "Download failed err is[4]\n",
                  "Fail to call curl_easy_perform, err:47"}},
        // Dropped again and again by a server that ignores ranges: each resumed request starts the
        // file again, and the starts are counted.
        FailCase{"DroppedWithoutRanges",
                 {"--stall-after", "30000", "--stall-for", "0", "--stall-times", "100", "--no-ranges"},
                 "/p65536",
                 UPDATE_RET_DL_FAILED,
                 {"Http file started again 3 times, giving up.\n", "Fail to call curl_easy_perform, err:33"}},
        // Refused either way: a libcurl with file: support says 1 (not allowed), the device's,
        // which has no file:, 3 (no such scheme).
        FailCase{"RedirectToLocalFile",
                 {"--redirect-to", "file:///etc/passwd"},
                 "/p20000",
                 UPDATE_RET_DL_FAILED,
                 {"Download failed err is[4]\n", "Fail to call curl_easy_perform, err:"}}),
    [](const ::testing::TestParamInfo<FailCase> &info) { return std::string(info.param.pszName); });

// A connection the network drops or resets in the middle of the body is resumed as a stall is:
// the rest asked for from the bytes received, under the first answer's validator.
TEST_F(Http, DroppedConnectionIsResumedFromTheBytesReceived)
{
    struct Case {
        const char *pszEnd; // how the server ends the cut requests
        std::vector<std::string> vecRequests; // lines of the server's log
        const char *pszLogged; // the cut request's line in the update log (libcurl's code)
    };
    for (const Case &c : {
             Case{"close",
                  {"range=- status=200 sent=300000 stalled=close\n",
                   "range=bytes=300000- status=206 sent=300000 stalled=close if-range=\"",
                   "range=bytes=600000- status=206 sent=448576 if-range=\""},
                  "Http breakpoint transmission fails. err is 18/200"},
             // A reset loses what the recorder had not read yet: the rest is asked for from what it got.
             Case{"reset",
                  {"range=- status=200 sent=300000 stalled=reset\n", "status=206 sent=300000 stalled=reset if-range=\"",
                   "status=206 sent="},
                  "Http breakpoint transmission fails. err is 56/200"},
         }) {
        SCOPED_TRACE(c.pszEnd);
        SetUp();
        HttpServer server;
        server.Start({"--stall-after", "300000", "--stall-for", "0", "--stall-then", c.pszEnd, "--stall-times", "2"});
        ASSERT_TRUE(server.Running());
        UPDATE_StatusBegin(true);
        EXPECT_EQ(Download(server.Url("/p1048576")), 0);
        // The status file counts the whole file across the requests.
        const UPDATE_STATUS_REC_S stRec = UPDATE_StatusNow();
        UPDATE_StatusStop();
        EXPECT_EQ(stRec.ePhase, UPDATE_PHASE_FETCH);
        EXPECT_EQ(stRec.ullDone, 1048576u);
        EXPECT_EQ(stRec.ullTotal, 1048576u);
        EXPECT_TRUE(ReadFile(kPkg) == Pattern(1048576));
        EXPECT_EQ(ReadFile(kStat), "Stat:0,DownladRate:100");
        EXPECT_EQ(ReadFile(kRate), "50");
        const std::string strRequests = server.Requests();
        std::size_t ulAt = 0;
        for (const std::string &strLine : c.vecRequests) {
            ulAt = strRequests.find(strLine, ulAt);
            ASSERT_NE(ulAt, std::string::npos) << strLine << "\n" << strRequests;
        }
        EXPECT_EQ(std::count(strRequests.begin(), strRequests.end(), '\n'), 3) << strRequests;
        const std::string strLog = ReadFile(kLog);
        EXPECT_NE(strLog.find(c.pszLogged), std::string::npos) << strLog;
        TearDown();
    }
}

// The download tells its caller when a resumed answer was joined to a file that named no
// validator: only the total vouched for the rest being of the same file.
TEST_F(Http, DownloadTellsWhetherItJoinedAFileWithoutValidators)
{
    struct Case {
        const char *pszWhat;
        std::vector<std::string> vecServer;
        bool bJoinedUnchecked;
    };
    const std::vector<std::string> vecDrop = {"--stall-after", "300000", "--stall-for", "0", "--stall-then", "close"};
    auto With = [&](std::vector<std::string> vecMore) {
        vecMore.insert(vecMore.begin(), vecDrop.begin(), vecDrop.end());
        return vecMore;
    };
    for (const Case &c : {
             Case{"resumed under an ETag", With({"--validator", "etag"}), false},
             Case{"resumed under Last-Modified", With({"--validator", "last-modified"}), false},
             Case{"resumed without validators", With({"--validator", "none"}), true},
             Case{"started again from byte 0 without validators", With({"--validator", "none", "--no-ranges"}), false},
             Case{"whole at once without validators", {"--validator", "none"}, false},
         }) {
        SCOPED_TRACE(c.pszWhat);
        SetUp();
        HttpServer server;
        server.Start(c.vecServer);
        ASSERT_TRUE(server.Running());
        UPDATE_DOWNLOAD_INFO_S stInfo;
        stInfo.bJoinedUnchecked = !c.bJoinedUnchecked;
        EXPECT_EQ(Download(server.Url("/p1048576"), nullptr, &stInfo), UPDATE_RET_OK);
        EXPECT_TRUE(ReadFile(kPkg) == Pattern(1048576));
        EXPECT_EQ(stInfo.bJoinedUnchecked, c.bJoinedUnchecked) << server.Requests();
        TearDown();
    }
}

TEST_F(Http, ThreeRedirectsAreFollowed)
{
    HttpServer server;
    server.Start({"--redirect", "3"});
    ASSERT_TRUE(server.Running());
    EXPECT_EQ(Download(server.Url("/p10240")), 0);
    EXPECT_EQ(ReadFile(kPkg), Pattern(10240));
    EXPECT_EQ(ReadFile(kStat), "Stat:0,DownladRate:100");
}

TEST_F(Http, OnlyHttpSchemesAreDownloaded)
{
    WriteFile("/tmp/local-secret", std::string(20000, 's'));
    for (const char *pszUrl : {"file:///tmp/local-secret", "ftp://127.0.0.1/x", "dict://127.0.0.1/x"}) {
        SCOPED_TRACE(pszUrl);
        UPDATE_ResetStatus();
        int iRet = 0;
        testenv::CaptureStdout([&] { iRet = UPDATE_HttpDownload(pszUrl, nullptr); });
        EXPECT_EQ(iRet, UPDATE_RET_DL_FAILED);
        EXPECT_FALSE(FileExists(kPkg));
        EXPECT_NE(ReadFile(kLog).find("Fail to call curl_easy_perform, err:1"), std::string::npos);
    }
}

TEST_F(Http, UntrustedCertificateIsRefused)
{
    HttpServer tls;
    tls.Start({}, true);
    ASSERT_TRUE(tls.Running());
    int iRet = 0;
    testenv::CaptureStdout([&] { iRet = UPDATE_HttpDownload(tls.Url("/p20000", "https").c_str(), nullptr); });
    tls.Stop();
    EXPECT_EQ(iRet, UPDATE_RET_DL_FAILED);
    EXPECT_FALSE(FileExists(kPkg));
    EXPECT_NE(ReadFile(kLog).find("Fail to call curl_easy_perform, err:60"), std::string::npos) << ReadFile(kLog);
}

// Within the test's own mount namespace, the system's trusted certificates are the server's.
class TrustedServer {
public:
    explicit TrustedServer(std::initializer_list<const HttpServer *> servers)
    {
        std::string strDir = testenv::MakeTempDir("certs");
        std::string strBundle;
        for (const HttpServer *pServer : servers) {
            strBundle += ReadFile(pServer->CertFile());
        }
        WriteFile(strDir + "/ca-certificates.crt", strBundle);
        m_bMounted = testenv::RunProgram({"openssl", "rehash", strDir}) == 0 &&
                     testenv::RunProgram({"mount", "--bind", strDir, "/etc/ssl/certs"}) == 0;
    }
    ~TrustedServer()
    {
        if (m_bMounted) {
            testenv::RunProgram({"umount", "/etc/ssl/certs"});
        }
    }
    bool Mounted() const
    {
        return m_bMounted;
    }

private:
    bool m_bMounted = false;
};

TEST_F(Http, HttpsIsRedirectedOnlyToHttps)
{
    HttpServer tls;
    tls.Start({"--redirect", "1"}, true);
    ASSERT_TRUE(tls.Running());
    HttpServer toHttp;
    toHttp.Start({"--redirect-to", g_server.Url("/p20000")}, true);
    ASSERT_TRUE(toHttp.Running());
    HttpServer toHttps;
    toHttps.Start({"--redirect-to", tls.Url("/p20000", "https")});
    ASSERT_TRUE(toHttps.Running());
    TrustedServer trust({&tls, &toHttp});
    ASSERT_TRUE(trust.Mounted());
    struct Case {
        const char *pszName;
        std::string strUrl;
        int iResult;
    };
    for (const Case &c : {
             Case{"https to https", tls.Url("/p20000", "https"), 0},
             Case{"http to https", toHttps.Url("/p20000"), 0},
             Case{"https to http", toHttp.Url("/p20000", "https"), 4},
             Case{"HTTPS to http", toHttp.Url("/p20000", "HTTPS"), 4},
         }) {
        SCOPED_TRACE(c.pszName);
        SetUp();
        std::string strConsole;
        int iRet = Download(c.strUrl, &strConsole);
        EXPECT_EQ(iRet, c.iResult) << ReadFile(kLog);
        if (c.iResult == 0) {
            EXPECT_EQ(ReadFile(kPkg), Pattern(20000));
        } else {
            EXPECT_FALSE(FileExists(kPkg));
            EXPECT_NE(strConsole.find("Fail to call curl_easy_perform, err:1"), std::string::npos) << strConsole;
        }
        UPDATE_CloseLog();
    }
}

TEST_F(Http, PackageLargerThanTheLimitIsRefusedAndRemoved)
{
    SmallLayout stLayout(0x10000);
    const std::uint64_t ullLimit = stLayout.Limit();
    const std::string strRefusal = "package refused: more than " + std::to_string(ullLimit) +
                                   " bytes, the limit set by the flash partitions and the package head.\n";
    HttpServer noLength;
    noLength.Start({"--no-length"});
    ASSERT_TRUE(noLength.Running());
    for (const HttpServer *pServer : {&g_server, &noLength}) {
        pServer->Put("over", Pattern(ullLimit + 1));
        pServer->Put("far-over", Pattern(ullLimit + 70000));
        pServer->Put("limit", Pattern(ullLimit));
    }
    struct Case {
        const char *pszName;
        std::string strUrl;
        int iResult;
    };
    for (const Case &c :
         {Case{"announced length", g_server.Url("/over"), 4}, Case{"no length announced", noLength.Url("/far-over"), 4},
          Case{"exactly the limit", g_server.Url("/limit"), 0}}) {
        SCOPED_TRACE(c.pszName);
        SetUp();
        std::string strConsole;
        int iRet = Download(c.strUrl, &strConsole);
        if (c.iResult == 0) {
            EXPECT_EQ(iRet, 0);
            EXPECT_EQ(ReadFile(kPkg).size(), ullLimit);
            EXPECT_EQ(strConsole.find("refused"), std::string::npos);
        } else {
            EXPECT_EQ(iRet, c.iResult);
            EXPECT_FALSE(FileExists(kPkg));
            EXPECT_FALSE(FileExists(kStat));
            EXPECT_EQ(ReadFile(kRate), "101");
            EXPECT_NE(strConsole.find(strRefusal), std::string::npos) << strConsole;
            EXPECT_NE(ReadFile(kLog).find(strRefusal), std::string::npos);
        }
        UPDATE_CloseLog();
    }
}

TEST_F(Http, InitialisationWritesStatusOne)
{
    DOWNLOAD_STAT_S st{};
    st.uiStat = 7;
    st.dNow = 5;
    UPDATE_CopyField(st.szUrl, "http://x/");
    ASSERT_EQ(UPDATE_InitDownloadStat(&st), 0);
    EXPECT_EQ(st.uiStat, 1u);
    EXPECT_EQ(st.dNow, 0);
    EXPECT_STREQ(st.szUrl, "");
    EXPECT_EQ(ReadFile(kStat), "Stat:1,DownladRate:0");
    // Whole content replaced, also after a longer record.
    WriteFile(kStat, "Stat:0,DownladRate:100 and more");
    ASSERT_EQ(UPDATE_InitDownloadStat(&st), 0);
    EXPECT_EQ(ReadFile(kStat), "Stat:1,DownladRate:0");
}

TEST_F(Http, InvalidRecordAndUnopenableFiles)
{
    std::string strOut = testenv::CaptureStdout([] {
        EXPECT_EQ(UPDATE_InitDownloadStat(nullptr), -1);
        EXPECT_EQ(UPDATE_HttpTransfer(nullptr, nullptr), UPDATE_RET_FAILED);
    });
    EXPECT_NE(strOut.find("Invalid param."), std::string::npos);

    // A status file that cannot be opened (a mount point under its name cannot be replaced)
    // stops the download before anything is fetched.
    mkdir(kStat.c_str(), 0755);
    ASSERT_EQ(testenv::RunProgram({"mount", "-t", "tmpfs", "busy", kStat}), 0);
    int iRet = 0;
    strOut = testenv::CaptureStdout([&] { iRet = UPDATE_HttpDownload(g_server.Url("/p20000").c_str(), nullptr); });
    EXPECT_EQ(iRet, UPDATE_RET_FAILED);
    EXPECT_NE(strOut.find("failed to open"), std::string::npos);
    EXPECT_NE(strOut.find("failed to init download stat"), std::string::npos);
    EXPECT_FALSE(FileExists(kPkg));
    EXPECT_EQ(g_stDownloadStat.szUrl[0], '\0');
    ASSERT_EQ(testenv::RunProgram({"umount", kStat}), 0);
    rmdir(kStat.c_str());

    // A target that cannot be opened: -1, the status file keeps status 1.
    DOWNLOAD_STAT_S st{};
    ASSERT_EQ(UPDATE_InitDownloadStat(&st), 0);
    UPDATE_CopyField(st.szUrl, g_server.Url("/p20000"));
    UPDATE_CopyField(st.szFile, "/tmp/no/such/dir/Program.bin");
    strOut = testenv::CaptureStdout([&] { iRet = UPDATE_HttpTransfer(&st, nullptr); });
    EXPECT_EQ(iRet, UPDATE_RET_FAILED);
    EXPECT_NE(strOut.find("Fail to open file"), std::string::npos);
    EXPECT_EQ(ReadFile(kStat), "Stat:1,DownladRate:0");
}

TEST_F(Http, ProgressCountsTheWholeFileAndNeverFalls)
{
    struct Step {
        const char *pszWhat;
        curl_off_t llLength; // of the file being received
        curl_off_t llReceived; // of it so far
        unsigned uRate;
    };
    UPDATE_CopyField(g_stDownloadStat.szUrl, "http://127.0.0.1/");
    HTTP_FILE_S stFile;
    for (const Step &c : {
             Step{"no answer yet", -1, 0, 0},
             Step{"first request", 1000, 250, 25},
             Step{"a third", 3000, 1000, 33},
             Step{"resumed request adds to the bytes before", 3000, 1500, 50},
             Step{"file started again from byte 0: the rate holds", 3000, 0, 50},
             Step{"held until passed", 3000, 1200, 50},
             Step{"passed", 3000, 1800, 60},
             Step{"one byte short", 10485760, 10485759, 99},
             Step{"complete", 10485760, 10485760, 100},
         }) {
        SCOPED_TRACE(c.pszWhat);
        stFile.llLength = c.llLength;
        stFile.llReceived = c.llReceived;
        g_stDownloadStat.uiStat = DL_STAT_INIT;
        // The counts of the current request are not the file's: the file's are used.
        EXPECT_EQ(UPDATE_DownloadProgress(&stFile, 7, 3, 0, 0), 0);
        EXPECT_EQ(g_stDownloadStat.uiStat, 0u);
        EXPECT_EQ(g_stDownloadStat.uiDownladRate, c.uRate);
        EXPECT_EQ(g_stDownloadStat.dTotal, static_cast<double>(c.llLength > 0 ? c.llLength : 0));
        EXPECT_EQ(g_stDownloadStat.dNow, static_cast<double>(c.llReceived));
        EXPECT_EQ(ReadFile(kStat), "Stat:0,DownladRate:" + std::to_string(c.uRate));
        // The progress bar shows half the download.
        EXPECT_EQ(ReadFile(kRate), std::to_string(c.uRate / 2));
    }
}

TEST_F(Http, ProgressWithoutAFileTakesTheCountsGiven)
{
    UPDATE_CopyField(g_stDownloadStat.szUrl, "http://127.0.0.1/");
    EXPECT_EQ(UPDATE_DownloadProgress(nullptr, 0, 700, 0, 0), 0);
    EXPECT_EQ(g_stDownloadStat.uiDownladRate, 0u);
    EXPECT_EQ(UPDATE_DownloadProgress(nullptr, 3, 1, 0, 0), 0);
    EXPECT_EQ(g_stDownloadStat.uiDownladRate, 33u);
    EXPECT_EQ(g_stDownloadStat.dTotal, 3.0);
    EXPECT_EQ(ReadFile(kStat), "Stat:0,DownladRate:33");
    EXPECT_EQ(ReadFile(kRate), "16");
}

TEST_F(Http, WriteCallbackWritesTheBlockAndReportsShortWrites)
{
    FILE *pstFile = std::fopen("/tmp/block", "w+be");
    ASSERT_NE(pstFile, nullptr);
    std::setvbuf(pstFile, nullptr, _IONBF, 0);
    char szData[] = "abcdef";
    EXPECT_EQ(UPDATE_WriteData(szData, 1, 6, pstFile), 6u);
    EXPECT_EQ(UPDATE_WriteData(szData, 2, 3, pstFile), 3u);
    // Written through at once, without waiting for the stream to close.
    EXPECT_EQ(ReadFile("/tmp/block"), "abcdefabcdef");
    std::fclose(pstFile);

    FILE *pstFull = std::fopen("/dev/full", "we");
    ASSERT_NE(pstFull, nullptr);
    std::setvbuf(pstFull, nullptr, _IONBF, 0);
    EXPECT_EQ(UPDATE_WriteData(szData, 1, 6, pstFull), 0u);
    std::fclose(pstFull);
}

TEST(MaskUrl, HidesOnlyThePassword)
{
    struct Case {
        const char *pszIn;
        const char *pszOut;
    };
    for (const Case &c : {
             Case{"http://user:secret@host/path", "http://user:******@host/path"},
             Case{"https://u:p%40ss@10.0.0.1:8080/a/b?x=1", "https://u:******@10.0.0.1:8080/a/b?x=1"},
             Case{"http://u:pa@ss@host/", "http://u:******@host/"},
             Case{"http://u:pw@host", "http://u:******@host"},
             Case{"http://user@host/path", "http://user@host/path"},
             Case{"http://host/path?a=b:c@d", "http://host/path?a=b:c@d"},
             Case{"http://host:8080/p", "http://host:8080/p"},
             Case{"not a url: x@y", "not a url: x@y"},
             Case{"", ""},
         }) {
        char szOut[256];
        UPDATE_MaskUrl(c.pszIn, szOut, sizeof(szOut));
        EXPECT_STREQ(szOut, c.pszOut) << c.pszIn;
    }
    char szSmall[12];
    UPDATE_MaskUrl("http://u:secret@h/", szSmall, sizeof(szSmall));
    EXPECT_STREQ(szSmall, "http://u:**");
}

TEST_F(Http, StartOfUpdateLogsTheUrlMasked)
{
    UPDATE_PARAM_S stParam{};
    stParam.usTransType = 5;
    char szProg[] = "update";
    char szOpt[] = "-nimbus";
    char szUrl[] = "http://admin:topsecret@127.0.0.1/Program.bin";
    char szAll[] = "all";
    char *apszArgv[] = {szProg, szOpt, szUrl, szAll, nullptr};
    std::string strOut = testenv::CaptureStdout([&] { UPDATE_LogStart(4, apszArgv, &stParam); });
    std::string strLog = ReadFile(kLog);
    EXPECT_NE(strLog.find("http://admin:******@127.0.0.1/Program.bin"), std::string::npos) << strLog;
    EXPECT_EQ(strLog.find("topsecret"), std::string::npos);
    EXPECT_EQ(strOut.find("topsecret"), std::string::npos);
}

} // namespace
