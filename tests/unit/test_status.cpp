// Progress file, shared status and the folding of the download state.
#include "test_env.h"
#include "update_log.h"
#include "update_status.h"
#include "update_status_file.h"
#include "update_types.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

using testenv::FileExists;
using testenv::ReadFile;
using testenv::WriteFile;

namespace {

// Drives the update's status functions as root on the real paths in /tmp and checks what reaches
// the progress file, the shared status, the log and the console. The first half sets rates and
// errors with and without a download, whose own percentage is then folded into the value written.
// The second half follows the JSON record from begin through phases and byte counts to its finish,
// including records left by other processes. The status lives in globals of the process and the
// files outlast a test, so the fixtures reset both before each test.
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
        // The name may be left as a directory or as a file. rmdir fails on a file and unlink fails
        // on a directory, so the pair clears either one.
        rmdir(kRate.c_str());
        unlink(kRate.c_str());
        // Emptied so that a search of the log sees this test's messages alone; the fold cases also
        // check that a message is absent.
        WriteFile(kLog, "");
        ASSERT_EQ(UPDATE_OpenLog(kLog.c_str()), 0);
    }
    void TearDown() override
    {
        UPDATE_CloseLog();
    }

    static void SetUpDownload()
    {
        // A filled URL is what marks a download as set up. Without this call a rate is written as
        // given, even when a download status file exists.
        UPDATE_CopyField(g_stDownloadStat.szUrl, "http://127.0.0.1/Program.bin");
    }

    std::string SetRate(std::uint32_t uiRate)
    {
        // Returns what the call printed to the console, so a test can compare it with the log.
        return testenv::CaptureStdout([&] { UPDATE_SetRate(uiRate); });
    }
};

TEST_F(Status, ProgressWithoutDownloadIsWrittenAsIs)
{
    // With no umask in force the mode checked below comes from the code itself. Under the usual
    // 022, a file created with 0666 would also end up as 0644.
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
    // Folding with the 100 in the status file would give 68, as the case AfterCompleteDownload
    // shows.
    SetRate(37);
    EXPECT_EQ(ReadFile(kRate), "37");
}

TEST_F(Status, EachWriteReplacesTheWholeContent)
{
    // Going from three digits to one shows a missing truncation: the file would then read "500".
    SetRate(100);
    SetRate(5);
    EXPECT_EQ(ReadFile(kRate), "5");
    SetRate(0);
    EXPECT_EQ(ReadFile(kRate), "0");
}

// One row of the table below. The rows are filled by position, so the order of the members
// matters, and pszName becomes part of the test's name, so it must be unique and hold only
// letters, digits and underscores.
struct FoldCase {
    const char *pszName;
    std::uint32_t uiIn;
    const char *pszStatFile; // nullptr: no status file
    const char *pszRate; // progress file afterwards
    std::int32_t iErr;
    // Separate from iErr: a rate of 101 passed in by the caller sets the error code, yet prints no
    // message and keeps the package.
    bool bFailed; // the failure message, and the package removed
    // The number inside the message: the Stat value of the file, or 4 when there is no file.
    // Compared only when bFailed is set.
    unsigned uFailCode;
};

class Fold : public Status, public ::testing::WithParamInterface<FoldCase> {};

TEST_P(Fold, ProgressIsFoldedWithTheDownload)
{
    const FoldCase &c = GetParam();
    SetUpDownload();
    // The package has to exist beforehand, or its removal after a failed download could not be
    // told from its never having been there.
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
    // On failure the 101 goes to the progress file, so the expected file text says nothing about
    // the shared rate.
    if (c.iErr == 0) {
        EXPECT_EQ(g_stUpdateStatus.uiRate, static_cast<std::uint32_t>(std::stoul(c.pszRate)));
    }
}

// The folded value is half the sum of both percentages, rounded down: 37 and 100 give 137 / 2 =
// 68, 0 and 45 give 22. An empty status file counts as 0 percent, so 60 becomes 30. The failure
// value 101 must bypass this, since with 100 it would turn into 100 and read as success. Stat 0
// and 1 let the update go on; 2, 3 and 4 turn the value into 101.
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
    // A missing file reads as Stat 4, a failure, while an empty or unreadable text gives 0 for
    // both. A field that is absent gives 0 without spoiling the other, as "Stat:2" shows.
    for (const Case &c : {Case{nullptr, 0, 4}, Case{"", 0, 0}, Case{"Stat:0,DownladRate:42", 42, 0},
                          Case{"Stat:2", 0, 2}, Case{"garbage", 0, 0}, Case{"Stat:1,DownladRate:0", 0, 1}}) {
        SCOPED_TRACE(c.pszFile != nullptr ? c.pszFile : "(missing)");
        unlink(kStat.c_str());
        if (c.pszFile != nullptr) {
            WriteFile(kStat, c.pszFile);
        }
        // No case expects 77, so an output the reader leaves unset is noticed.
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
    // The rate is taken over while the 0 in the error argument is ignored, so a caller reporting
    // progress cannot hide an earlier failure.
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
    // The 101 is for the progress file alone; the shared rate still tells how far the update had
    // come.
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
        // Written anew for each plant, with a mode that keeps the other user out, so any change to
        // it could only come from the code under test.
        WriteFile("/var/victim", "root's own\n", 0600);
        unlink(kRate.c_str());
        ASSERT_EQ(testenv::RunAsNobody(pszPlant), 0);
        // Two writes, because the first has to get rid of the planted file and the second meets
        // the file the first one made.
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
    // Unmounted before anything is checked: a mount left behind would defeat the rmdir in the next
    // SetUp.
    ASSERT_EQ(testenv::RunProgram({"umount", kRate}), 0);
    EXPECT_EQ(g_stUpdateStatus.uiRate, 70u);
    std::string strLog = ReadFile(kLog);
    EXPECT_NE(strLog.find("failed to open /tmp/update_rate.log fd -1 \n"), std::string::npos) << strLog;
    // The failure to open is told in the log only, not on the console.
    EXPECT_EQ(strOut, "");
    rmdir(kRate.c_str());
}

} // namespace

// ---- the status file for a user interface ----

namespace {

const std::string kJson = UPDATE_STATUS_FILE;

// The record in the file, as a reader that knows only JSON finds it: "" when it is no valid JSON.
std::string JsonFields(const char *pszFields)
{
    std::string strOut;
    const std::string strScript = std::string("import json,sys\nd=json.load(open('") + UPDATE_STATUS_FILE +
                                  "'))\nprint(' '.join('%s=%s' % (k, d[k]) for k in '" + pszFields +
                                  "'.split()), end='')";
    // The script also fails when the file is missing or lacks one of the fields, so "" covers
    // those cases too.
    if (testenv::RunProgram({"python3", "-c", strScript}, &strOut) != 0) {
        return "";
    }
    return strOut;
}

UPDATE_STATUS_REC_S Record(const std::string &strPath = kJson)
{
    UPDATE_STATUS_REC_S stRec;
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(UPDATE_StatusParse(ReadFile(strPath), &stRec)) << ReadFile(strPath);
    return stRec;
}

ino_t Inode(const std::string &strPath)
{
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link is not mistaken for the file it points
    // to. 0 stands for nothing there.
    return lstat(strPath.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Adds to the Status fixture a clean start for the JSON record: publishing is stopped before the
// file is removed, and stopped again at the end so that a run begun in one test does not publish
// in the next. The removal is recursive because one test puts a directory tree under the name.
class StatusFile : public Status {
protected:
    void SetUp() override
    {
        Status::SetUp();
        UPDATE_StatusStop();
        testenv::RunProgram({"rm", "-rf", kJson});
    }
    void TearDown() override
    {
        UPDATE_StatusStop();
        Status::TearDown();
    }
    // A record of another process, as an update writes it.
    static void PutRecord(int iPid, UPDATE_PHASE_E ePhase, const char *pszComponent, std::uint32_t uiPercent)
    {
        UPDATE_STATUS_REC_S stRec;
        stRec.iPid = iPid;
        stRec.ePhase = ePhase;
        stRec.strComponent = pszComponent;
        stRec.uiPercent = uiPercent;
        // Written directly, not through the publishing calls, so this process's own run is not
        // involved.
        WriteFile(kJson, UPDATE_StatusJson(stRec));
    }
};

} // namespace

TEST_F(StatusFile, RecordIsValidJsonWhateverItsTextsHold)
{
    UPDATE_STATUS_REC_S stRec;
    stRec.iPid = 42;
    stRec.ePhase = UPDATE_PHASE_FAILED;
    stRec.strComponent = "program";
    // Both sizes exceed 4294967295, so a count cut to 32 bits on the way would show.
    stRec.ullDone = 5000000000ULL;
    stRec.ullTotal = 6000000000ULL;
    stRec.uiPercent = 101;
    stRec.iResult = -4;
    // The exit status is the low byte of the result: 256 - 4 = 252.
    stRec.iExitStatus = 252;
    stRec.strClosing = "a \"quoted\" \\path\\\nnext line\t\x01\xc3\xa9 end";
    WriteFile(kJson, UPDATE_StatusJson(stRec));
    EXPECT_EQ(JsonFields("format pid phase component done total percent result code exit_status closing"),
              "format=1 pid=42 phase=failed component=program done=5000000000 total=6000000000 percent=101 "
              "result=failure code=-4 exit_status=252 closing=a \"quoted\" \\path\\ next line ??? end");
    UPDATE_STATUS_REC_S stBack;
    ASSERT_TRUE(UPDATE_StatusParse(ReadFile(kJson), &stBack));
    EXPECT_EQ(stBack.iPid, 42);
    EXPECT_EQ(stBack.ePhase, UPDATE_PHASE_FAILED);
    EXPECT_EQ(stBack.ullDone, 5000000000ULL);
    EXPECT_EQ(stBack.iResult, -4);
    EXPECT_EQ(stBack.strClosing, "a \"quoted\" \\path\\ next line ??? end");
    // Only a record of this format is read back.
    for (const char *pszText : {"", "{}", "{\"format\":2,\"phase\":\"erase\"}", "{\"format\":1,\"phase\":\"nap\"}",
                                "{\"format\":1,\"phase\":\"erase\"", "[1]"}) {
        SCOPED_TRACE(pszText);
        // Refused in turn: no text, no fields, another format number, an unknown phase name, an
        // object that is not closed, and an array.
        EXPECT_FALSE(UPDATE_StatusParse(pszText, &stBack));
    }
}

TEST_F(StatusFile, NothingIsPublishedBeforeTheRunBegins)
{
    UPDATE_StatusPhase(UPDATE_PHASE_CHECKSUM, 100);
    UPDATE_StatusBytes(100);
    // The rate still goes to the progress file; only the JSON record waits for a run to begin.
    SetRate(20);
    EXPECT_FALSE(FileExists(kJson));
}

TEST_F(StatusFile, RunMovesThroughItsPhasesAndEnds)
{
    UPDATE_StatusBegin(true);
    UPDATE_StatusComponent("");
    UPDATE_StatusPhase(UPDATE_PHASE_CHECKSUM, 1000);
    // Bytes within the interval wait for the next report; the end of the phase is published at once.
    UPDATE_StatusBytes(10);
    EXPECT_EQ(Record().ullDone, 0u);
    EXPECT_EQ(JsonFields("phase component done total percent"),
              "phase=checksum component= done=0 total=1000 percent=0");
    // 1000 of 1000 completes the phase, so this report does not wait for the interval.
    UPDATE_StatusBytes(1000);
    EXPECT_EQ(Record().ullDone, 1000u);
    // The percentage is the progress file's, and never goes back.
    SetRate(60);
    EXPECT_EQ(Record().uiPercent, 60u);
    SetRate(20);
    EXPECT_EQ(ReadFile(kRate), "20");
    EXPECT_EQ(Record().uiPercent, 60u);
    UPDATE_StatusComponent("program");
    UPDATE_StatusPhase(UPDATE_PHASE_WRITE, 0);
    // A new phase starts its count again, here from 1000 back to 0, and a total of 0 stands until
    // a later report brings one.
    EXPECT_EQ(JsonFields("phase component done total"), "phase=write component=program done=0 total=0");
    // A total learnt on the way; the bytes done never fall.
    usleep((UPDATE_STATUS_INTERVAL_MS + 20) * 1000);
    UPDATE_StatusBytes(300, 900);
    EXPECT_EQ(JsonFields("done total"), "done=300 total=900");
    // Without this wait the lower count would be held back by the interval, and the check would
    // pass whether or not the count may fall.
    usleep((UPDATE_STATUS_INTERVAL_MS + 20) * 1000);
    UPDATE_StatusBytes(200);
    EXPECT_EQ(Record().ullDone, 300u);
    // The closing text has to come before the finish, after which the record no longer changes.
    UPDATE_StatusClosing("update check crc failed.");
    UPDATE_StatusFinish(-4);
    EXPECT_EQ(JsonFields("phase result code exit_status closing percent"),
              "phase=failed result=failure code=-4 exit_status=252 closing=update check crc failed. percent=60");
    // The end is the end: nothing later in the process changes it.
    UPDATE_StatusPhase(UPDATE_PHASE_ERASE, 5);
    EXPECT_EQ(Record().ePhase, UPDATE_PHASE_FAILED);

    // A new begin opens a fresh record, although the last one had ended in failure.
    UPDATE_StatusBegin(true);
    UPDATE_StatusFinish(0);
    EXPECT_EQ(JsonFields("phase result code exit_status"), "phase=done result=success code=0 exit_status=0");
}

// Made anew for each record: a reader holding the old file keeps a whole one, and nothing planted
// under the name is written through or kept.
TEST_F(StatusFile, EachRecordIsANewFileOfRootsThatOnlyRootWrites)
{
    UPDATE_StatusBegin(true);
    UPDATE_StatusPhase(UPDATE_PHASE_COPY, 10);
    const ino_t first = Inode(kJson);
    UPDATE_StatusBytes(10);
    // The old file still exists while the new one is made, so the two cannot share an inode
    // number.
    EXPECT_NE(Inode(kJson), first);
    EXPECT_EQ(testenv::FileKind(kJson), "file 0 644");
    // No temporary file stays behind.
    std::string strLeft;
    testenv::RunProgram({"/bin/sh", "-c", "ls -A /tmp | grep update_status"}, &strLeft);
    EXPECT_EQ(strLeft, "update_status.json\n");

    // A directory with content cannot be replaced by a plain rename of a file, so it has to be
    // cleared away first.
    testenv::RunProgram({"/bin/sh", "-c", "rm -rf /tmp/update_status.json; mkdir -p /tmp/update_status.json/a/b"});
    UPDATE_StatusPhase(UPDATE_PHASE_WRITE, 10);
    EXPECT_EQ(testenv::FileKind(kJson), "file 0 644");
    EXPECT_EQ(Record().ePhase, UPDATE_PHASE_WRITE);

    if (testenv::OtherUserAvailable()) {
        WriteFile("/var/victim", "root's own\n", 0644);
        // The other user's link needs the name free, and in a sticky /tmp that user could not
        // remove root's file.
        testenv::RunProgram({"rm", "-f", kJson});
        ASSERT_EQ(testenv::RunAsNobody("ln -s /var/victim /tmp/update_status.json"), 0);
        UPDATE_StatusPhase(UPDATE_PHASE_VERIFY, 10);
        EXPECT_EQ(ReadFile("/var/victim"), "root's own\n");
        EXPECT_EQ(testenv::FileKind(kJson), "file 0 644");
        EXPECT_EQ(Record().ePhase, UPDATE_PHASE_VERIFY);
    }
}

// The package's own program and the flash applets go on with the record of the update that
// started them; anything else is left alone by an applet and started afresh by an update.
TEST_F(StatusFile, ProcessStartedByAnUpdateContinuesItsRecord)
{
    struct Case {
        const char *pszWhat;
        int iPid; // of the record found
        UPDATE_PHASE_E ePhase;
        bool bOwnRun;
        bool bNobodys; // the file is another user's
        const char *pszAfter; // phase component percent after one erase report; "" nothing written
    };
    // A record is continued when its pid is that of the parent process, its run has not ended and
    // its file is root's. The parent's pid plus one stands for an unrelated process.
    const int iParent = static_cast<int>(getppid());
    for (const Case &c : {
             Case{"applet of an update's writer", iParent, UPDATE_PHASE_ERASE, false, false, "erase program 60"},
             Case{"package's program of a hand-over", iParent, UPDATE_PHASE_HANDOVER, true, false, "erase program 60"},
             Case{"applet run by hand", iParent + 1, UPDATE_PHASE_ERASE, false, false, ""},
             Case{"applet after the update ended", iParent, UPDATE_PHASE_DONE, false, false, ""},
             Case{"update after an earlier run", iParent + 1, UPDATE_PHASE_WRITE, true, false, "erase  0"},
             Case{"applet, another user's record", iParent, UPDATE_PHASE_ERASE, false, true, ""},
         }) {
        SCOPED_TRACE(c.pszWhat);
        if (c.bNobodys && !testenv::OtherUserAvailable()) {
            // Skips this one case; the skip macro would end the whole test.
            continue;
        }
        // Forgets the run of the previous case, so that the begin below decides from the planted
        // record.
        UPDATE_StatusStop();
        PutRecord(c.iPid, c.ePhase, "program", 60);
        if (c.bNobodys) {
            ASSERT_EQ(chown(kJson.c_str(), 65534, 65534), 0);
        }
        const std::string strBefore = ReadFile(kJson);
        UPDATE_StatusBegin(c.bOwnRun);
        UPDATE_StatusPhase(UPDATE_PHASE_ERASE, 4096);
        if (*c.pszAfter == '\0') {
            EXPECT_EQ(ReadFile(kJson), strBefore);
            continue;
        }
        UPDATE_STATUS_REC_S stRec = Record();
        EXPECT_EQ(std::string(UPDATE_PhaseName(stRec.ePhase)) + " " + stRec.strComponent + " " +
                      std::to_string(stRec.uiPercent),
                  c.pszAfter);
        // A continued record changes hands: it now carries this process's pid in place of the
        // parent's.
        EXPECT_EQ(stRec.iPid, static_cast<int>(getpid()));
        // The end of the run belongs to the update that started this one.
        UPDATE_StatusFinish(-1);
        // A continued run must not show as failed after its finish, while a run started afresh
        // must.
        EXPECT_EQ(Record().ePhase == UPDATE_PHASE_FAILED, !UPDATE_StatusContinues());
    }
}

TEST_F(StatusFile, UpdateGoesOnFromThePercentageOfThePackagesProgram)
{
    UPDATE_StatusBegin(true);
    SetRate(20);
    UPDATE_StatusPhase(UPDATE_PHASE_HANDOVER, 0);
    // The package's program wrote its own records meanwhile.
    PutRecord(static_cast<int>(getpid()) + 1, UPDATE_PHASE_VERIFY, "program", 85);
    // Takes over the percentage found in the file. The next record then carries 85, not the 20
    // this process last set.
    UPDATE_StatusRejoin();
    UPDATE_StatusPhase(UPDATE_PHASE_HANDOVER, 0);
    EXPECT_EQ(JsonFields("phase percent"), "phase=hand-over percent=85");
    SetRate(60); // a value of this process below it
    EXPECT_EQ(Record().uiPercent, 85u);
}
