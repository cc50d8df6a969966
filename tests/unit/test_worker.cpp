// The worker, the watch and the end of the normal update run, with the package fetch, the
// decision and the installation replaced. Also built with the thread sanitizer (scripts/tsan.sh).
#include "update/run.h"
#include "update/worker.h"

#include "flash/layout.h"
#include "install/plan.h"
#include "package/version.h"
#include "test_env.h"
#include "update/record.h"
#include "update_clock.h"
#include "cmd.h"
#include "update_log.h"
#include "update_status.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// ---- the clock: every program second is a short real pause, counted ----
std::atomic<int> g_iPolls{0};
// A plain pointer, not an atomic one: it is changed between runs, while no watch is sleeping.
void (*g_pfnOnPoll)(int iPoll) = nullptr; // runs in the sleeping thread

// Only sleeps of one second count as polls; another length gets the same short pause without being
// counted. The hook runs before the pause, so what it does to the status is there when the watch
// wakes up.
void CountingSleep(unsigned int ulSeconds)
{
    if (ulSeconds == 1) {
        int iPoll = ++g_iPolls;
        if (g_pfnOnPoll != nullptr) {
            g_pfnOnPoll(iPoll);
        }
    }
    // 600 polls without new progress end a run: at 5 ms each that is 3 s, more than a slow
    // worker (emulated, on a busy machine) takes between two progress values.
    usleep(5000);
}

// ---- the replaced operations and what they were told to do ----
enum INSTALL_MODE_E { INSTALL_NORMAL, INSTALL_LATE, INSTALL_STALL };

struct FAKE_S {
    int iFetch = 0;
    bool bFetchFoldsFirst = false; // the fetch first fails the progress, as a failed download does
    bool bJoinedUnchecked = false; // what the download tells of the package it brought
    int iConfirm = 0;
    int iValid = 0;
    int iCrc = 0;
    int iPlan = 0;
    int iInstall = 0;
    INSTALL_MODE_E eMode = INSTALL_NORMAL;
    std::atomic<int> iConfirmCalls{0};
    std::atomic<int> iCrcCalls{0};
    std::atomic<int> iInstallCalls{0};
    std::atomic<int> iPlanCalls{0};
    std::atomic<std::uint32_t> ulCrcSeen{0};
    std::atomic<std::uint32_t> ulCountSeen{0};
};
// The replaced operations have fixed signatures without a context argument, so they find the
// current case here. It must point to a living FAKE_S for as long as a worker can run; tests that
// use a local one set it back to the fixture's before they end.
FAKE_S *g_pstFake = nullptr;

// Mutex, condition and flag form a latch that holds the stalled installer until the test lets it
// go. The flag is read and written under the mutex.
std::mutex g_latchMutex;
std::condition_variable g_latchCv;
bool g_bLatchOpen = false;

int FakeGetPackage(const UPDATE_PARAM_S *, const char *, UPDATE_DOWNLOAD_INFO_S *pstInfo)
{
    pstInfo->bJoinedUnchecked = g_pstFake->bJoinedUnchecked;
    if (g_pstFake->bFetchFoldsFirst) {
        // A download set up, its status file gone: the progress turns into 101 (-1) first; the
        // download's own code follows a moment later, as the worker's failure.
        UPDATE_LockStatus();
        UPDATE_CopyField(g_stDownloadStat.szUrl, "http://127.0.0.1/Program.bin");
        UPDATE_UnlockStatus();
        unlink(UPDATE_DOWNLOAD_STAT_FILE);
        UPDATE_SetRate(0);
        usleep(100000); // hundreds of polls of the watch
    }
    return g_pstFake->iFetch;
}

// Takes the place of the question at the console: 0 agrees, and the tests use -1 for a refusal.
int FakeConfirm()
{
    ++g_pstFake->iConfirmCalls;
    return g_pstFake->iConfirm;
}

int FakeCheckUpdateValid(std::uint16_t, char *pszHead, char *, std::uint32_t *puCrcNum, UPDATE_DECISION_S *)
{
    *std::strchr(pszHead, '$') = '\0';
    *puCrcNum = 77;
    return g_pstFake->iValid;
}

// The plan as the package and the request make it; its check against the machine replaced.
int FakePlanInstall(const UPDATE_JOB_S *pstJob, INSTALL_PLAN_S *pstPlan)
{
    // The real plan building runs on the request and the package, so a mistake there is still
    // caught. Its error goes first; the case's own result counts only when a plan could be made.
    ++g_pstFake->iPlanCalls;
    int iRet = INSTALL_BuildPlan(pstJob, pstPlan);
    return iRet != 0 ? iRet : g_pstFake->iPlan;
}

int FakeCheckCrc(std::uint32_t ulHeadCrc, int)
{
    ++g_pstFake->iCrcCalls;
    g_pstFake->ulCrcSeen = ulHeadCrc;
    return g_pstFake->iCrc;
}

// Plays the installer in one of three ways and notes the checksum and entry count of the job. The
// case's result is returned after the mode has run, so a failing installation has also made
// progress before.
int FakeUpdateComponents(UPDATE_JOB_S *pstJob)
{
    ++g_pstFake->iInstallCalls;
    g_pstFake->ulCrcSeen = pstJob->ulHeadCrc;
    g_pstFake->ulCountSeen = pstJob->ulSubImageCount;
    switch (g_pstFake->eMode) {
    case INSTALL_NORMAL:
        // Progress stops at 95, so the end of a normal run has to come from the worker's own
        // completion and not from the installer.
        UPDATE_SetRate(60);
        UPDATE_SetRate(95);
        break;
    case INSTALL_LATE:
        // Reports 100 % early and goes on using the request and the log.
        UPDATE_SetRate(100);
        // 30 ms is about six polls of 5 ms: time enough for the watch to see 100 while this
        // function is still using the request.
        usleep(30000);
        UPDATE_LOG("installer last line %s %u", pstJob->pstParam->szPath,
                   static_cast<unsigned>(pstJob->pstParam->usUpdateType));
        break;
    case INSTALL_STALL: {
        // One rise to 40 and then silence, so the watch has to count its polls out.
        UPDATE_SetRate(40);
        std::unique_lock<std::mutex> lock(g_latchMutex);
        // The predicate covers a latch opened before the wait begins as well as wake-ups without a
        // notification.
        g_latchCv.wait(lock, [] { return g_bLatchOpen; });
        // The latch mutex is released first, so that it is not held during the log call.
        lock.unlock();
        // Reads the request after the run has already given up, which works only if the worker
        // still keeps it alive.
        UPDATE_LOG("stalled installer returns %s", pstJob->pstParam->szPath);
        break;
    }
    }
    return g_pstFake->iInstall;
}

const UPDATE_WORKER_OPS_S g_stFakeOps = {
    FakeGetPackage, FakeConfirm, FakeCheckUpdateValid, FakeCheckCrc, FakePlanInstall, FakeUpdateComponents,
};

// Stores the lowest byte first, whatever the byte order of the host: 11 becomes 0b 00 00 00. The
// buffer must already reach to ulAt + 3, since nothing is appended.
void PutLe32(std::string &strBuf, std::size_t ulAt, std::uint32_t ulValue)
{
    for (int i = 0; i < 4; ++i) {
        strBuf[ulAt + i] = static_cast<char>((ulValue >> (8 * i)) & 0xff);
    }
}

// A small package: eleven entries of 16 bytes each; entry 8 (the update program) as given.
void WritePackage(const std::string &strPath, std::uint32_t ulUpdaterLength)
{
    const std::uint32_t ulCount = 11;
    // Room for the head and 11 * 16 = 176 payload bytes. The zero fill also ends the texts and
    // entry names, which are copied without their NUL.
    std::string strBuf(PACKET_PAYLOAD_OFFSET + ulCount * 16, '\0');
    // 27 is the length of the text without its NUL, as 8 is for the next one; both have to change
    // with the texts.
    std::memcpy(&strBuf[0], "INNER-2.0$unnamed$V2.0.0$77", 27);
    std::memcpy(&strBuf[PACKET_HEAD_TEXT_SIZE], "BOARD-A$", 8);
    PutLe32(strBuf, PACKET_COUNT_OFFSET, ulCount);
    for (std::uint32_t i = 0; i < ulCount; ++i) {
        std::size_t ulEntry = PACKET_DIR_OFFSET + i * PACKET_ENTRY_SIZE;
        std::string strName = "part" + std::to_string(i) + ".img";
        std::memcpy(&strBuf[ulEntry], strName.data(), strName.size());
        // Length 0 means that the package brings no update program, 16 that it does. The payload
        // bytes of entry 8 are written in either case, so the offsets of the other entries do not
        // move.
        std::uint32_t ulLength = i == 8 ? ulUpdaterLength : 16;
        // Within an entry the length lies at byte 128 and the payload offset at byte 132, behind
        // the name. Entry 8 thus points 8 * 16 = 128 bytes into the payload area.
        PutLe32(strBuf, ulEntry + 128, ulLength);
        PutLe32(strBuf, ulEntry + 132, PACKET_PAYLOAD_OFFSET + i * 16);
        for (std::uint32_t b = 0; b < 16; ++b) {
            strBuf[PACKET_PAYLOAD_OFFSET + i * 16 + b] = static_cast<char>('a' + i);
        }
    }
    testenv::WriteFile(strPath, strBuf);
}

int CountTerms();

// The sandbox's process 1 records each SIGTERM it handles; handling is asynchronous.
bool RebootRequested()
{
    testenv::WaitUntil([] { return CountTerms() > 0; }, 60);
    usleep(50000);
    return CountTerms() > 0;
}

// Absence can only be shown by waiting, so this takes the full 50 ms each time and then expects an
// empty count.
bool NoRebootRequested()
{
    usleep(50000);
    return CountTerms() == 0;
}

int CountTerms()
{
    std::string strSignals = testenv::ReadFile("/tmp/pid1-signals");
    int iCount = 0;
    for (std::size_t at = strSignals.find("TERM"); at != std::string::npos; at = strSignals.find("TERM", at + 1)) {
        ++iCount;
    }
    return iCount;
}

class Worker : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(FLASH_InitLayout(&m_pstLayout), 0);
        ASSERT_EQ(m_pstLayout->ulUpdateMask & UPDATE_TYPE_ALL, static_cast<std::uint32_t>(UPDATE_TYPE_ALL));
        UPDATE_ResetStatus();
        g_iPolls = 0;
        g_pfnOnPoll = nullptr;
        g_pstFake = &m_stFake;
        m_strDir = testenv::MakeTempDir("worker");
        WritePackage(m_strDir + "/Program.bin", 0);
        m_strVersion = m_strDir + "/version";
        testenv::WriteFile(m_strVersion, "PUB:V1.0.0\nINN:INNER-1.0\n");
        m_device.stRecord.pfnSleep = CountingSleep;
        m_device.stRecord.pszVersionFile = m_strVersion.c_str();
        m_device.Install();
        unlink(UPDATE_RECORD_PATH);
        unlink("/tmp/pid1-signals");
        m_strLog = m_strDir + "/update.log";
        ASSERT_EQ(UPDATE_OpenLog(m_strLog.c_str()), 0);
    }
    void TearDown() override
    {
        // The worker reads the record: it must have returned before the fixture's guard ends.
        UPDATE_WaitWorker();
        UPDATE_CloseLog();
        g_pstFake = nullptr;
    }
    // A local request for the package in the test directory, on the heap as the entry makes it.
    UPDATE_PARAM_PTR Request(std::uint16_t usUpdateType, std::uint16_t usCheck = 0, std::uint16_t usReboot = 0)
    {
        UPDATE_PARAM_PTR pst = UPDATE_NewParam();
        pst->usUpdateType = usUpdateType;
        pst->usTransType = TRANS_TYPE_LOCAL;
        pst->usPathFlag = 1;
        pst->usCheckFlag = usCheck;
        pst->usRebootFlag = usReboot;
        UPDATE_CopyField(pst->szPath, m_strDir);
        return pst;
    }
    std::string Log() const
    {
        return testenv::ReadFile(m_strLog);
    }
    // The normal course with the fake operations.
    int RunNormal(UPDATE_PARAM_PTR param) const
    {
        return UPDATE_RunNormal(std::move(param), m_pstLayout, g_stFakeOps);
    }

    const FLASH_LAYOUT_S *m_pstLayout = nullptr;
    FAKE_S m_stFake;
    std::string m_strDir;
    std::string m_strLog;
    std::string m_strVersion;
    testenv::TestDevice m_device;
};

} // namespace

TEST_F(Worker, FullUpdateEndsAfterTheWorkerHasReturned)
{
    m_stFake.eMode = INSTALL_LATE;
    int iRet = 99;
    std::string strOut =
        testenv::CaptureStdout([&] { iRet = RunNormal(Request(UPDATE_TYPE_ALL | UPDATE_TYPE_RELAUNCH)); });
    EXPECT_EQ(iRet, 0);
    EXPECT_FALSE(UPDATE_WorkerRunning());
    // The log is closed only after the worker's last lines, and the report follows them.
    EXPECT_FALSE(UPDATE_LogIsOpen());
    std::string strLog = Log();
    std::size_t ulLast = strLog.find("installer last line " + m_strDir + " 227");
    std::size_t ulDone = strLog.find("done!");
    std::size_t ulReport = strLog.find("update all success!");
    ASSERT_NE(ulLast, std::string::npos) << strLog;
    ASSERT_NE(ulDone, std::string::npos) << strLog;
    ASSERT_NE(ulReport, std::string::npos) << strLog;
    EXPECT_LT(ulLast, ulDone);
    EXPECT_LT(ulDone, ulReport);
    EXPECT_NE(strOut.find("update all success!\n"), std::string::npos);
    EXPECT_EQ(strLog.find("Update success. System reboot now..."), std::string::npos);
    EXPECT_TRUE(NoRebootRequested());
    EXPECT_EQ(m_stFake.ulCrcSeen.load(), 77u);
    EXPECT_EQ(m_stFake.ulCountSeen.load(), 11u);
    EXPECT_EQ(testenv::ReadFile(UPDATE_RATE_FILE), "100");
    std::string strRecord = testenv::ReadFile(UPDATE_RECORD_PATH);
    EXPECT_EQ(strRecord.rfind("Previous Verion: INNER-1.0\nUpgraded Verion: INNER-2.0\n", 0), 0u) << strRecord;
}

TEST_F(Worker, SuccessWithRebootFlagReboots)
{
    int iRet = 99;
    std::string strOut =
        testenv::CaptureStdout([&] { iRet = RunNormal(Request(UPDATE_TYPE_ALL | UPDATE_TYPE_RELAUNCH, 0, 1)); });
    EXPECT_EQ(iRet, 0);
    EXPECT_NE(strOut.find("update all success!\nUpdate success. System reboot now..."), std::string::npos) << strOut;
    EXPECT_TRUE(RebootRequested());
}

TEST_F(Worker, HandedOverInstallationIsNotReportedHere)
{
    WritePackage(m_strDir + "/Program.bin", 16);
    std::string strOut =
        testenv::CaptureStdout([&] { EXPECT_EQ(RunNormal(Request(UPDATE_TYPE_ALL | UPDATE_TYPE_RELAUNCH)), 0); });
    EXPECT_EQ(strOut.find("success!"), std::string::npos) << strOut;
    EXPECT_TRUE(testenv::FileExists(UPDATE_RECORD_PATH));
    // A partial update leaves the record alone.
    unlink(UPDATE_RECORD_PATH);
    strOut = testenv::CaptureStdout([&] {
        ASSERT_EQ(UPDATE_OpenLog(m_strLog.c_str()), 0);
        EXPECT_EQ(RunNormal(Request(UPDATE_TYPE_UIMAGE | UPDATE_TYPE_PROGRAM)), 0);
    });
    EXPECT_NE(strOut.find("update uImage success!\nupdate program success!\n"), std::string::npos) << strOut;
    EXPECT_FALSE(testenv::FileExists(UPDATE_RECORD_PATH));
}

TEST_F(Worker, FailuresReachTheRunResult)
{
    struct CASE_S {
        const char *pszName;
        void (*pfnSetup)(FAKE_S &, std::string &strPackage);
        std::uint16_t usType;
        std::uint16_t usCheck;
        int iExpect;
        const char *pszMessage;
    } astCases[] = {
        {"fetch fails", [](FAKE_S &f, std::string &) { f.iFetch = 7; }, UPDATE_TYPE_ALL, 0, 7,
         "compare version failed."},
        {"no package", [](FAKE_S &, std::string &p) { unlink(p.c_str()); }, UPDATE_TYPE_ALL, 0, -1,
         "Get version failed"},
        {"no package directory", [](FAKE_S &, std::string &p) { truncate(p.c_str(), PACKET_COUNT_OFFSET); },
         UPDATE_TYPE_ALL, 0, -1, "update failed! please try again!"},
        {"u-boot refused at the console", [](FAKE_S &f, std::string &) { f.iConfirm = -1; }, UPDATE_TYPE_UBOOT, 0, -1,
         "user quit updating u-boot.bin!"},
        {"board not compatible", [](FAKE_S &f, std::string &) { f.iValid = -3; }, UPDATE_TYPE_ALL, 1, -3,
         "check update valid failed."},
        {"not newer", [](FAKE_S &f, std::string &) { f.iValid = -2; }, UPDATE_TYPE_ALL, 0, -2,
         "check update valid failed."},
        {"checksum wrong before anything is installed", [](FAKE_S &f, std::string &) { f.iCrc = -1; }, UPDATE_TYPE_ALL,
         0, -4, "update check crc failed."},
        {"install plan refused", [](FAKE_S &f, std::string &) { f.iPlan = -1; }, UPDATE_TYPE_ALL | UPDATE_TYPE_UBOOT, 0,
         -1, "err:-1!"},
        {"install plan refused in check mode", [](FAKE_S &f, std::string &) { f.iPlan = -1; }, UPDATE_TYPE_ALL, 1, -1,
         "err:-1!"},
        {"checksum wrong in check mode", [](FAKE_S &f, std::string &) { f.iCrc = -1; }, UPDATE_TYPE_ALL, 1, -4,
         "update check crc failed."},
        {"installation fails", [](FAKE_S &f, std::string &) { f.iInstall = 9; }, UPDATE_TYPE_ALL, 0, 9,
         "update failed! please try again!, ulRet=9"},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        FAKE_S stFake;
        g_pstFake = &stFake;
        std::string strPackage = m_strDir + "/Program.bin";
        WritePackage(strPackage, 0);
        stCase.pfnSetup(stFake, strPackage);
        UPDATE_ResetStatus();
        unlink("/tmp/pid1-signals");
        truncate(m_strLog.c_str(), 0);
        ASSERT_EQ(UPDATE_OpenLog(m_strLog.c_str()), 0);
        int iRet = 99;
        testenv::CaptureStdout([&] { iRet = RunNormal(Request(stCase.usType, stCase.usCheck, 1)); });
        EXPECT_EQ(iRet, stCase.iExpect);
        std::string strLog = Log();
        EXPECT_NE(strLog.find(stCase.pszMessage), std::string::npos) << strLog;
        EXPECT_NE(strLog.find("err:" + std::to_string(stCase.iExpect) + "!"), std::string::npos) << strLog;
        EXPECT_EQ(strLog.find("success!"), std::string::npos) << strLog;
        if (stCase.usCheck == 1) {
            // Check mode never reboots; the progress file is removed with the other temporary files.
            EXPECT_NE(strLog.find("load or update failed!err:" + std::to_string(stCase.iExpect)), std::string::npos);
            EXPECT_TRUE(NoRebootRequested());
            EXPECT_FALSE(testenv::FileExists(UPDATE_RATE_FILE));
        } else {
            EXPECT_NE(strLog.find("Update failed. System reboot soon..."), std::string::npos) << strLog;
            EXPECT_TRUE(RebootRequested());
            EXPECT_EQ(testenv::ReadFile(UPDATE_RATE_FILE), "101");
        }
        EXPECT_FALSE(testenv::FileExists(UPDATE_RECORD_PATH));
        if (stCase.iExpect != 9) {
            EXPECT_EQ(stFake.iInstallCalls.load(), 0);
        }
        if (stFake.iConfirm == 0) {
            EXPECT_EQ(stFake.iConfirmCalls.load(), 0);
        }
    }
    g_pstFake = &m_stFake;
}

TEST_F(Worker, FailedDownloadEndsWithItsOwnCodeNotThePassingOne)
{
    for (std::uint16_t usCheck : {0, 1}) {
        SCOPED_TRACE(usCheck);
        FAKE_S stFake;
        stFake.iFetch = 4;
        stFake.bFetchFoldsFirst = true;
        g_pstFake = &stFake;
        UPDATE_ResetStatus();
        unlink("/tmp/pid1-signals");
        truncate(m_strLog.c_str(), 0);
        ASSERT_EQ(UPDATE_OpenLog(m_strLog.c_str()), 0);
        int iRet = 99;
        testenv::CaptureStdout([&] { iRet = RunNormal(Request(UPDATE_TYPE_ALL | UPDATE_TYPE_RELAUNCH, usCheck, 1)); });
        EXPECT_EQ(iRet, 4);
        std::string strLog = Log();
        EXPECT_NE(strLog.find("Download failed err is[4]"), std::string::npos) << strLog;
        EXPECT_NE(strLog.find("err:4!"), std::string::npos) << strLog;
        EXPECT_EQ(strLog.find("err:-1!"), std::string::npos) << strLog;
        if (usCheck == 0) {
            EXPECT_EQ(testenv::ReadFile(UPDATE_RATE_FILE), "101");
            EXPECT_TRUE(RebootRequested());
        } else {
            EXPECT_NE(strLog.find("load or update failed!err:4"), std::string::npos) << strLog;
            EXPECT_TRUE(NoRebootRequested());
        }
    }
    g_pstFake = &m_stFake;
}

TEST_F(Worker, ConfirmationWheneverThisProcessWritesUboot)
{
    struct CASE_S {
        const char *pszName;
        std::uint16_t usType;
        std::uint32_t ulUpdater; // length of the package's update program
        std::uint16_t usCheck;
        int iConfirmCalls;
    } astCases[] = {
        {"u-boot, -loop", UPDATE_TYPE_UBOOT, 0, 0, 1},
        // The relaunch bit is on every ordinary command line: it does not hand over by itself.
        {"u-boot, no program in the package", UPDATE_TYPE_UBOOT | UPDATE_TYPE_RELAUNCH, 0, 0, 1},
        {"u-boot handed to the package's program", UPDATE_TYPE_UBOOT | UPDATE_TYPE_RELAUNCH, 16, 0, 0},
        {"no u-boot", UPDATE_TYPE_ALL | UPDATE_TYPE_RELAUNCH, 0, 0, 0},
        {"u-boot, -check writes nothing", UPDATE_TYPE_UBOOT, 0, 1, 0},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        FAKE_S stFake;
        g_pstFake = &stFake;
        WritePackage(m_strDir + "/Program.bin", stCase.ulUpdater);
        UPDATE_ResetStatus();
        truncate(m_strLog.c_str(), 0);
        ASSERT_EQ(UPDATE_OpenLog(m_strLog.c_str()), 0);
        testenv::CaptureStdout([&] { EXPECT_EQ(RunNormal(Request(stCase.usType, stCase.usCheck)), 0); });
        EXPECT_EQ(stFake.iConfirmCalls.load(), stCase.iConfirmCalls);
        std::string strLog = Log();
        EXPECT_EQ(strLog.find("warning: it will be a risk to update u-boot!") != std::string::npos,
                  stCase.iConfirmCalls == 1);
        // The question comes after the checks, before anything is installed.
        if (stCase.iConfirmCalls == 1) {
            EXPECT_EQ(stFake.iPlanCalls.load(), 1);
            EXPECT_EQ(stFake.iInstallCalls.load(), 1);
        }
    }
    // A refusal installs nothing.
    FAKE_S stFake;
    stFake.iConfirm = -1;
    g_pstFake = &stFake;
    WritePackage(m_strDir + "/Program.bin", 0);
    UPDATE_ResetStatus();
    ASSERT_EQ(UPDATE_OpenLog(m_strLog.c_str()), 0);
    testenv::CaptureStdout([&] { EXPECT_EQ(RunNormal(Request(UPDATE_TYPE_UBOOT | UPDATE_TYPE_RELAUNCH)), -1); });
    EXPECT_EQ(stFake.iInstallCalls.load(), 0);
    EXPECT_NE(Log().find("user quit updating u-boot.bin!"), std::string::npos);
    EXPECT_TRUE(RebootRequested());
    g_pstFake = &m_stFake;
}

TEST_F(Worker, CheckModeVerifiesAndInstallsNothing)
{
    // With the relaunch bit and without it ("-check -loop uImage"): nothing is reported installed.
    for (std::uint16_t usType : {static_cast<std::uint16_t>(UPDATE_TYPE_ALL | UPDATE_TYPE_RELAUNCH),
                                 static_cast<std::uint16_t>(UPDATE_TYPE_UIMAGE)}) {
        SCOPED_TRACE(usType);
        FAKE_S stFake;
        g_pstFake = &stFake;
        UPDATE_ResetStatus();
        unlink("/tmp/pid1-signals");
        ASSERT_EQ(UPDATE_OpenLog(m_strLog.c_str()), 0);
        int iRet = 99;
        std::string strOut = testenv::CaptureStdout([&] { iRet = RunNormal(Request(usType, 1, 1)); });
        EXPECT_EQ(iRet, 0);
        EXPECT_EQ(stFake.iCrcCalls.load(), 1);
        EXPECT_EQ(stFake.ulCrcSeen.load(), 77u);
        EXPECT_EQ(stFake.iPlanCalls.load(), 1);
        EXPECT_EQ(stFake.iInstallCalls.load(), 0);
        EXPECT_TRUE(NoRebootRequested());
        EXPECT_EQ(strOut.find("reboot"), std::string::npos) << strOut;
        EXPECT_EQ(strOut.find("success!"), std::string::npos) << strOut;
        EXPECT_NE(strOut.find("check passed: the package can be installed, nothing was written.\n"), std::string::npos)
            << strOut;
        EXPECT_FALSE(testenv::FileExists(UPDATE_RECORD_PATH));
    }
    g_pstFake = &m_stFake;
}

// -force skips the package checksum, unless the download joined a resumed answer to a file that
// had no validators: then only the checksum tells whether the pieces are one package.
TEST_F(Worker, ForcedRunChecksTheChecksumOfADownloadJoinedWithoutValidators)
{
    struct CASE_S {
        const char *pszName;
        bool bJoinedUnchecked;
        int iCrc; // the checksum's verdict
        int iResult;
        int iCrcCalls;
        int iInstallCalls;
    } astCases[] = {
        {"joined, checksum right", true, 0, 0, 1, 1},
        {"joined, checksum wrong", true, -1, UPDATE_RET_BAD_CRC, 1, 0},
        {"not joined: forced past the checksum", false, -1, 0, 0, 1},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        FAKE_S stFake;
        stFake.bJoinedUnchecked = stCase.bJoinedUnchecked;
        stFake.iCrc = stCase.iCrc;
        g_pstFake = &stFake;
        WritePackage(m_strDir + "/Program.bin", 0);
        UPDATE_ResetStatus();
        ASSERT_EQ(UPDATE_OpenLog(m_strLog.c_str()), 0);
        UPDATE_PARAM_PTR param = Request(UPDATE_TYPE_ALL | UPDATE_TYPE_RELAUNCH);
        param->usForceFlag = 1;
        int iRet = 99;
        testenv::CaptureStdout([&] { iRet = RunNormal(std::move(param)); });
        EXPECT_EQ(iRet, stCase.iResult);
        EXPECT_EQ(stFake.iCrcCalls.load(), stCase.iCrcCalls);
        EXPECT_EQ(stFake.iInstallCalls.load(), stCase.iInstallCalls);
    }
    g_pstFake = &m_stFake;
}

TEST_F(Worker, StalledWorkerKeepsRequestAndLogUntilItReturns)
{
    m_stFake.eMode = INSTALL_STALL;
    {
        std::lock_guard<std::mutex> guard(g_latchMutex);
        g_bLatchOpen = false;
    }
    int iRet = 99;
    testenv::CaptureStdout([&] { iRet = RunNormal(Request(UPDATE_TYPE_ALL | UPDATE_TYPE_RELAUNCH)); });
    EXPECT_EQ(iRet, -5);
    EXPECT_TRUE(RebootRequested());
    EXPECT_GE(g_iPolls.load(), 602);
    // The progress file tells whoever shows it that the run has failed.
    EXPECT_EQ(testenv::ReadFile(UPDATE_RATE_FILE), "101");
    EXPECT_NE(Log().find("Update failed. System reboot soon..."), std::string::npos);
    // The run has ended; the worker still holds the request and the log.
    EXPECT_TRUE(UPDATE_WorkerRunning());
    EXPECT_TRUE(UPDATE_LogIsOpen());
    {
        std::lock_guard<std::mutex> guard(g_latchMutex);
        g_bLatchOpen = true;
    }
    g_latchCv.notify_all();
    UPDATE_WaitWorker();
    testenv::WaitUntil([] { return !UPDATE_LogIsOpen(); }, 60);
    EXPECT_FALSE(UPDATE_LogIsOpen());
    std::string strLog = Log();
    EXPECT_NE(strLog.find("stalled installer returns " + m_strDir), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("done!"), std::string::npos) << strLog;
}

namespace {

// An exit handler that ends the process with its own status: it shows whether exit handlers
// (and with them the static destructors) ran.
void ExitHandlersRan()
{
    // Status 3 replaces the 7 that was passed to exit, so the exit status alone tells whether the
    // handlers ran.
    _exit(3);
}

int WorkerThatNeverReturns(UPDATE_PARAM_S *, const FLASH_LAYOUT_S *, const UPDATE_WORKER_OPS_S &)
{
    for (;;) {
        pause();
    }
}

} // namespace

TEST(WorkerEnd, ProcessEndsWithoutTearingDownWhatAStalledWorkerUses)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A worker still runs: no exit handler runs, buffered output is still written.
    EXPECT_EXIT(
        {
            static char szBuf[256];
            std::setvbuf(stderr, szBuf, _IOFBF, sizeof(szBuf));
            std::atexit(ExitHandlersRan);
            if (UPDATE_StartWorker(WorkerThatNeverReturns, nullptr, nullptr, UPDATE_RealWorkerOps()) != 0) {
                std::_Exit(2);
            }
            std::fprintf(stderr, "the last line\n");
            std::exit(UPDATE_EndProcess(7));
        },
        testing::ExitedWithCode(7), "the last line");
    // No worker: an ordinary exit.
    EXPECT_EXIT(
        {
            std::atexit(ExitHandlersRan);
            std::exit(UPDATE_EndProcess(7));
        },
        testing::ExitedWithCode(3), "");
}

namespace {

// Watch scripts: what the status does at a given poll (called during the poll's sleep).
void ErrorWithFullProgress(int iPoll)
{
    // Both values are set within one sleep, so the watch finds them together and has to choose the
    // error.
    if (iPoll == 3) {
        UPDATE_SetRate(100);
        UPDATE_SetStatus(-4, 0, 0);
    }
}

void FinishedAtFive(int iPoll)
{
    // Progress is only 30, so it is the finished flag that ends the watch with 0.
    if (iPoll == 5) {
        UPDATE_SetStatus(0, 30, 1);
    }
}

void FailAtTen(int iPoll)
{
    if (iPoll == 10) {
        UPDATE_ReportFail(-4);
    }
}

void FortyThenNothing(int iPoll)
{
    if (iPoll == 1) {
        UPDATE_SetRate(40);
    }
}

void RiseEvery500(int iPoll)
{
    // Progress becomes 1 at poll 500, 2 at poll 1000 and 100 at poll 50000, which ends the watch.
    if (iPoll % 500 == 0) {
        UPDATE_SetRate(static_cast<std::uint32_t>(iPoll / 500));
    }
}

void RiseEvery600(int iPoll)
{
    // Rises to 10, 20 and 30 at polls 600, 1200 and 1800 and then stops. The last rise counts as
    // seen at poll 1801, so the time-out follows after 1801 + 601 = 2402 polls.
    if (iPoll % 600 == 0 && iPoll <= 1800) {
        UPDATE_SetRate(static_cast<std::uint32_t>(iPoll / 600 * 10));
    }
}

void RiseEvery601(int iPoll)
{
    // The first rise would come at poll 601, the very poll at which the watch gives up, and is
    // therefore too late.
    if (iPoll % 601 == 0) {
        UPDATE_SetRate(static_cast<std::uint32_t>(iPoll / 601 * 10));
    }
}

constexpr const char *FETCHED = "/tmp/watch-fetched";

void AppendByte()
{
    FILE *pstFile = std::fopen(FETCHED, "ab");
    ASSERT_NE(pstFile, nullptr);
    std::fputc('x', pstFile);
    std::fclose(pstFile);
}

// A fetch without progress reports whose file grows by a byte every 500 polls, then completes.
void FetchGrowsEvery500(int iPoll)
{
    if (iPoll == 1) {
        unlink(FETCHED);
        UPDATE_SetFetchFile(FETCHED);
    }
    if (iPoll % 500 == 1) {
        AppendByte();
    }
    if (iPoll == 5000) {
        UPDATE_SetRate(100);
    }
}

// Bytes at polls 1 and 300, then none.
void FetchStopsGrowing(int iPoll)
{
    if (iPoll == 1) {
        unlink(FETCHED);
        UPDATE_SetFetchFile(FETCHED);
    }
    if (iPoll == 1 || iPoll == 300) {
        AppendByte();
    }
}

// A fetch started again: its file made anew, then growing below the size it had before.
void FetchStartsAgain(int iPoll)
{
    if (iPoll == 1) {
        unlink(FETCHED);
        UPDATE_SetFetchFile(FETCHED);
        for (int i = 0; i < 5; ++i) {
            AppendByte();
        }
    }
    if (iPoll == 300) {
        unlink(FETCHED);
    }
    if (iPoll == 500) {
        AppendByte();
    }
}

// In a hand-over the package's own program writes the progress file: 60, 61, ... every 500
// polls, then this process's own 100.
void HandOverWritesEvery500(int iPoll)
{
    if (iPoll % 500 == 0) {
        testenv::WriteFile(UPDATE_RATE_FILE, std::to_string(59 + iPoll / 500));
    }
    if (iPoll == 5000) {
        UPDATE_SetRate(100);
    }
}

// The package's program wrote 60 at poll 1 and then nothing.
void HandOverWritesOnce(int iPoll)
{
    if (iPoll == 1) {
        testenv::WriteFile(UPDATE_RATE_FILE, "60");
    }
}

} // namespace

TEST_F(Worker, WatchOrderAndTimeOut)
{
    struct CASE_S {
        const char *pszName;
        void (*pfnScript)(int);
        int iExpect;
        int iPolls; // sleeps taken until the watch returned
    } astCases[] = {
        // An error counts even when progress 100 is seen with it.
        {"error before progress", ErrorWithFullProgress, -4, 3},
        {"finished flag with low progress", FinishedAtFive, 0, 5},
        {"failure seen at the next poll", FailAtTen, -4, 10},
        // 40 seen at poll 2, then 601 polls without a new highest value.
        {"stall after 40", FortyThenNothing, -5, 2 + 601},
        {"nothing ever", nullptr, -5, 601},
        // A new highest value every 500 polls never times out; 100 ends it.
        {"rising slowly", RiseEvery500, 0, 100 * 500},
        // 600 polls without a new value are still allowed; then no rise times out.
        {"600 stalled polls allowed", RiseEvery600, -5, 1801 + 601},
        {"601 stalled polls time out", RiseEvery601, -5, 601},
        // A fetch whose file still grows is no stall, however slow; one that stops growing is.
        {"fetched file growing slowly", FetchGrowsEvery500, 0, 5000},
        {"fetched file no longer growing", FetchStopsGrowing, -5, 301 + 601},
        {"fetched file growing again after a new start", FetchStartsAgain, -5, 501 + 601},
        // Another writer of the progress file (the package's program in a hand-over) is progress.
        {"handed-over program moving on", HandOverWritesEvery500, 0, 5000},
        {"handed-over program silent", HandOverWritesOnce, -5, 2 + 601},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        UPDATE_ResetStatus();
        g_iPolls = 0;
        g_pfnOnPoll = stCase.pfnScript;
        UPDATE_DEVICE_S stDevice = m_device.stRecord;
        stDevice.pfnSleep = [](unsigned int ulSeconds) {
            if (ulSeconds == 1) {
                int iPoll = ++g_iPolls;
                if (g_pfnOnPoll != nullptr) {
                    g_pfnOnPoll(iPoll);
                }
            }
        };
        const UpdateDeviceGuard device(stDevice);
        int iRet = 99;
        testenv::CaptureStdout([&] { iRet = UPDATE_Watch(); });
        EXPECT_EQ(iRet, stCase.iExpect);
        EXPECT_EQ(g_iPolls.load(), stCase.iPolls);
    }
    g_pfnOnPoll = nullptr;
}

TEST_F(Worker, FailureCodeReachesTheWatchInOneStep)
{
    // A poller must never see another code than the reported one, not even for a moment.
    std::atomic<bool> bStop{false};
    std::atomic<int> iOther{0};
    std::thread poller([&] {
        while (!bStop.load()) {
            // Reads under the status lock, so a code that was set and replaced within one locked
            // step stays unseen, while one left behind between two steps can be caught.
            UPDATE_LockStatus();
            std::int32_t iErr = g_stUpdateStatus.iErrCode;
            UPDATE_UnlockStatus();
            // 0 is allowed because each round starts from it; anything besides 0 and -3 is a
            // passing code that the watch might have taken for the result.
            if (iErr != 0 && iErr != -3) {
                ++iOther;
            }
        }
    });
    for (int i = 0; i < 3000; ++i) {
        UPDATE_SetStatus(0, 0, 0);
        UPDATE_LockStatus();
        // Cleared directly under the lock, so that each of the 3000 rounds makes the step from 0
        // to -3 again and gives the poller another chance to look into it.
        g_stUpdateStatus.iErrCode = 0;
        UPDATE_UnlockStatus();
        UPDATE_ReportFail(-3);
    }
    bStop = true;
    // The thread uses the local variables by reference, so it must have ended before they are
    // judged and go out of scope.
    poller.join();
    EXPECT_EQ(iOther.load(), 0);
    EXPECT_EQ(testenv::ReadFile(UPDATE_RATE_FILE), "101");
}

namespace {

// Runs a shell line through the command runner on a thread of its own, as the worker runs the
// package's program or a flash tool; bDone turns true when the runner has returned.
struct CommandThread {
    explicit CommandThread(std::string strLine)
        : m_strLine(std::move(strLine)), m_thread([this] {
              char szSh[] = "/bin/sh";
              char szC[] = "-c";
              char *argv[] = {szSh, szC, m_strLine.data(), nullptr};
              static_cast<void>(UPDATE_RunArgv(argv));
              bDone = true;
          })
    {}
    ~CommandThread()
    {
        m_thread.join();
    }
    std::string m_strLine;
    std::atomic<bool> bDone{false};
    std::thread m_thread;
};

// The watch with polls of 4 ms: its 601 polls without progress take at least 2.4 s.
int WatchWithShortPolls(int *piPolls)
{
    static std::atomic<int> s_iPolls{0};
    s_iPolls = 0;
    UPDATE_DEVICE_S stDevice{};
    stDevice.pfnSleep = [](unsigned int) {
        ++s_iPolls;
        usleep(4000);
    };
    const UpdateDeviceGuard device(stDevice);
    int iRet = 99;
    testenv::CaptureStdout([&] { iRet = UPDATE_Watch(); });
    *piPolls = s_iPolls.load();
    return iRet;
}

} // namespace

TEST_F(Worker, TheWatchWaitsWhileTheProgramTheWorkerRunsIsWorking)
{
    UPDATE_ResetStatus();
    UPDATE_SetRate(20);
    int iPolls = 0;
    {
        // Busy for 4 s, twice the watch's patience: it times out only after the program ended.
        CommandThread busy("end=$(($(date +%s) + 4)); while [ $(date +%s) -lt $end ]; do :; done");
        EXPECT_EQ(WatchWithShortPolls(&iPolls), UPDATE_RET_STALLED);
        EXPECT_TRUE(busy.bDone.load());
        EXPECT_GT(iPolls, 601);
    }
    {
        // Alive, but blocked without doing anything: that is a stall.
        const std::string strFifo = m_strDir + "/fifo";
        ASSERT_EQ(mkfifo(strFifo.c_str(), 0600), 0);
        CommandThread blocked("read x < " + strFifo);
        while (UPDATE_CommandActivity() == 0) {
            usleep(1000);
        }
        EXPECT_EQ(WatchWithShortPolls(&iPolls), UPDATE_RET_STALLED);
        EXPECT_FALSE(blocked.bDone.load());
        // The shell's start may still count once.
        EXPECT_LE(iPolls, 603);
        int iFd = open(strFifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(iFd, 0);
        close(iFd);
    }
    EXPECT_EQ(UPDATE_CommandActivity(), 0u);
}
