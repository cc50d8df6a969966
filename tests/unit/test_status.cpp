// Progress file, shared status and the folding of the download state.
#include "test_env.h"
#include "update_log.h"
#include "update_status.h"
#include "update_types.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

using testenv::FileExists;
using testenv::ReadFile;
using testenv::WriteFile;

namespace {

const std::string kLog = "/var/log/update.log";
const std::string kPkg = "/tmp/Program.bin";
const std::string kStat = "/tmp/download_stat.log";
const std::string kRate = "/tmp/update_rate.log";

class Status : public ::testing::Test {
protected:
    void SetUp() override
    {
        UPDATE_ResetStatus();
        unlink(kPkg.c_str());
        unlink(kStat.c_str());
        rmdir(kRate.c_str());
        unlink(kRate.c_str());
        WriteFile(kLog, "");
        ASSERT_EQ(UPDATE_OpenLog(kLog.c_str()), 0);
    }
    void TearDown() override
    {
        UPDATE_CloseLog();
    }

    static void SetUpDownload()
    {
        UPDATE_CopyField(g_stDownloadStat.szUrl, "http://127.0.0.1/Program.bin");
    }

    std::string SetRate(std::uint32_t uiRate)
    {
        return testenv::CaptureStdout([&] { UPDATE_SetRate(uiRate); });
    }
};

TEST_F(Status, ProgressWithoutDownloadIsWrittenAsIs)
{
    mode_t old = umask(0);
    SetRate(20);
    umask(old);
    EXPECT_EQ(ReadFile(kRate), "20");
    EXPECT_EQ(g_stUpdateStatus.uiRate, 20u);
    EXPECT_EQ(g_stUpdateStatus.iErrCode, 0);
    struct stat st {};
    ASSERT_EQ(stat(kRate.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // A download status file means nothing while no download was set up.
    WriteFile(kStat, "Stat:0,DownladRate:100");
    SetRate(37);
    EXPECT_EQ(ReadFile(kRate), "37");
}

TEST_F(Status, EachWriteReplacesTheWholeContent)
{
    SetRate(100);
    SetRate(5);
    EXPECT_EQ(ReadFile(kRate), "5");
    SetRate(0);
    EXPECT_EQ(ReadFile(kRate), "0");
}

struct FoldCase {
    const char *pszName;
    std::uint32_t uiIn;
    const char *pszStatFile; // nullptr: no status file
    const char *pszRate; // progress file afterwards
    std::int32_t iErr;
    bool bFailed; // the failure message, and the package removed
    unsigned uFailCode;
};

class Fold : public Status, public ::testing::WithParamInterface<FoldCase> {};

TEST_P(Fold, ProgressIsFoldedWithTheDownload)
{
    const FoldCase &c = GetParam();
    SetUpDownload();
    WriteFile(kPkg, "package");
    if (c.pszStatFile != nullptr) {
        WriteFile(kStat, c.pszStatFile);
    }
    std::string strOut = SetRate(c.uiIn);
    EXPECT_EQ(ReadFile(kRate), c.pszRate);
    EXPECT_EQ(g_stUpdateStatus.iErrCode, c.iErr);
    std::string strMsg = "Download failed err is[" + std::to_string(c.uFailCode) + "]\n";
    std::string strLog = ReadFile(kLog);
    if (c.bFailed) {
        EXPECT_NE(strLog.find(strMsg), std::string::npos) << strLog;
        EXPECT_NE(strOut.find(strMsg), std::string::npos) << strOut;
        EXPECT_FALSE(FileExists(kPkg));
        EXPECT_FALSE(FileExists(kStat));
    } else {
        EXPECT_EQ(strLog.find("Download failed"), std::string::npos) << strLog;
        EXPECT_TRUE(FileExists(kPkg));
    }
    if (c.iErr == 0) {
        EXPECT_EQ(g_stUpdateStatus.uiRate, static_cast<std::uint32_t>(std::stoul(c.pszRate)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Fold,
    ::testing::Values(FoldCase{"AfterCompleteDownload", 37, "Stat:0,DownladRate:100", "68", 0, false, 0},
                      FoldCase{"WhileDownloading", 0, "Stat:0,DownladRate:45", "22", 0, false, 0},
                      FoldCase{"Initialised", 50, "Stat:1,DownladRate:0", "25", 0, false, 0},
                      FoldCase{"NinetyNineStays", 99, "Stat:0,DownladRate:100", "99", 0, false, 0},
                      FoldCase{"HundredStays", 100, "Stat:0,DownladRate:100", "100", 0, false, 0},
                      FoldCase{"EmptyStatusFile", 60, "", "30", 0, false, 0},
                      FoldCase{"FailureValueNeverFolded", 101, "Stat:0,DownladRate:100", "101", -1, false, 0},
                      FoldCase{"MissingStatusFile", 60, nullptr, "101", -1, true, 4},
                      FoldCase{"TooSmall", 10, "Stat:2,DownladRate:100", "101", -1, true, 2},
                      FoldCase{"TransferFailed", 0, "Stat:4,DownladRate:30", "101", -1, true, 4},
                      FoldCase{"UnknownCode", 0, "Stat:3,DownladRate:30", "101", -1, true, 3}),
    [](const ::testing::TestParamInfo<FoldCase> &info) { return std::string(info.param.pszName); });

TEST_F(Status, DownloadStatReader)
{
    struct Case {
        const char *pszFile; // nullptr: missing
        std::uint32_t uiRate;
        std::uint32_t uiStat;
    };
    for (const Case &c : {Case{nullptr, 0, 4}, Case{"", 0, 0}, Case{"Stat:0,DownladRate:42", 42, 0},
                          Case{"Stat:2", 0, 2}, Case{"garbage", 0, 0}, Case{"Stat:1,DownladRate:0", 0, 1}}) {
        SCOPED_TRACE(c.pszFile != nullptr ? c.pszFile : "(missing)");
        unlink(kStat.c_str());
        if (c.pszFile != nullptr) {
            WriteFile(kStat, c.pszFile);
        }
        std::uint32_t uiRate = 77;
        std::uint32_t uiStat = 77;
        UPDATE_GetDownloadStat(&uiRate, &uiStat);
        EXPECT_EQ(uiRate, c.uiRate);
        EXPECT_EQ(uiStat, c.uiStat);
    }
}

TEST_F(Status, ErrorIsNeverClearedByALaterProgressValue)
{
    UPDATE_SetStatus(-4, 0, 0);
    UPDATE_SetStatus(0, 50, 0);
    EXPECT_EQ(g_stUpdateStatus.iErrCode, -4);
    EXPECT_EQ(g_stUpdateStatus.uiRate, 50u);
    SetRate(60);
    EXPECT_EQ(g_stUpdateStatus.iErrCode, -4);
    EXPECT_EQ(g_stUpdateStatus.uiRate, 60u);
    UPDATE_SetStatus(0, 0, 1);
    EXPECT_EQ(g_stUpdateStatus.iFinish, 1);
    EXPECT_EQ(g_stUpdateStatus.iErrCode, -4);
}

TEST_F(Status, ReportFailWritesTheFailureValueAndKeepsTheCode)
{
    SetRate(40);
    testenv::CaptureStdout([] { UPDATE_ReportFail(-3); });
    EXPECT_EQ(ReadFile(kRate), "101");
    EXPECT_EQ(g_stUpdateStatus.iErrCode, -3);
    EXPECT_EQ(g_stUpdateStatus.uiRate, 40u);
}

// Other users may put something under the progress file's name first: the value never goes
// through a link of theirs, nor into a file they could change.
TEST_F(Status, ProgressFileIsNeverAnotherUsersFile)
{
    SKIP_WITHOUT_OTHER_USER();
    for (const char *pszPlant :
         {"ln -s /var/victim /tmp/update_rate.log", "echo 55 > /tmp/update_rate.log; chmod 666 /tmp/update_rate.log"}) {
        SCOPED_TRACE(pszPlant);
        WriteFile("/var/victim", "root's own\n", 0600);
        unlink(kRate.c_str());
        ASSERT_EQ(testenv::RunAsNobody(pszPlant), 0);
        SetRate(20);
        SetRate(30);
        EXPECT_EQ(ReadFile("/var/victim"), "root's own\n");
        EXPECT_EQ(ReadFile(kRate), "30");
        EXPECT_EQ(testenv::FileKind(kRate), "file 0 644");
    }
}

TEST_F(Status, UnopenableProgressFileStillUpdatesTheSharedStatus)
{
    // A mount point under the name cannot be replaced by a file.
    ASSERT_EQ(mkdir(kRate.c_str(), 0755), 0);
    ASSERT_EQ(testenv::RunProgram({"mount", "-t", "tmpfs", "busy", kRate}), 0);
    std::string strOut = SetRate(70);
    ASSERT_EQ(testenv::RunProgram({"umount", kRate}), 0);
    EXPECT_EQ(g_stUpdateStatus.uiRate, 70u);
    std::string strLog = ReadFile(kLog);
    EXPECT_NE(strLog.find("failed to open /tmp/update_rate.log fd -1 \n"), std::string::npos) << strLog;
    EXPECT_EQ(strOut, "");
    rmdir(kRate.c_str());
}

} // namespace
