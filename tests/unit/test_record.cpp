// The update record file and the result report.
#include "update/record.h"

#include "flash/layout.h"
#include "packet_types.h"
#include "package/version.h"
#include "test_env.h"
#include "update_log.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

class Record : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(FLASH_InitLayout(&m_pstLayout), 0);
        m_strDir = testenv::MakeTempDir("record");
        UPDATE_CloseLog();
        unlink(UPDATE_RECORD_PATH);
    }
    // The version file of the device's record.
    void UseVersion(const std::string &strPath)
    {
        m_strVersion = strPath;
        m_device.stRecord.pszVersionFile = m_strVersion.c_str();
        m_device.Install();
    }
    const FLASH_LAYOUT_S *m_pstLayout = nullptr;
    std::string m_strDir;
    std::string m_strVersion; // the record keeps the pointer
    testenv::TestDevice m_device;
};

// Only the update type is set; value-initialisation leaves the other parameters zero.
UPDATE_PARAM_S Request(std::uint16_t usUpdateType)
{
    UPDATE_PARAM_S st{};
    st.usUpdateType = usUpdateType;
    return st;
}

} // namespace

TEST_F(Record, ThreeLinesWithPreviousAndNewInnerVersion)
{
    m_strVersion = m_strDir + "/version";
    testenv::WriteFile(m_strVersion, "PUB:V1.2.0\nINN:NVR-8-1.2.0.100\nBUILD:2024-01-02 03:04:05\n");
    UseVersion(m_strVersion);
    // An old record is replaced, not extended.
    testenv::WriteFile(UPDATE_RECORD_PATH, "old\nold\nold\nold\n");
    char szHead[PACKET_HEAD_TEXT_SIZE] = "NVR-8-2.0.0.7";
    UPDATE_WriteRecord(szHead);
    std::string strRecord = testenv::ReadFile(UPDATE_RECORD_PATH);
    std::regex re(
        "Previous Verion: NVR-8-1\\.2\\.0\\.100\nUpgraded Verion: NVR-8-2\\.0\\.0\\.7\n[^\n]*[0-9]{2}:[0-9]{2}:[0-9]{2}[^\n]*\n");
    EXPECT_TRUE(std::regex_match(strRecord, re)) << strRecord;
}

TEST_F(Record, HeadCutAtDollarAndUnknownWithoutVersionFile)
{
    m_strVersion = m_strDir + "/missing";
    UseVersion(m_strVersion);
    char szHead[PACKET_HEAD_TEXT_SIZE] = "INNER-9$x$V9.0.0$1234";
    testenv::CaptureStdout([&] { UPDATE_WriteRecord(szHead); });
    std::string strRecord = testenv::ReadFile(UPDATE_RECORD_PATH);
    EXPECT_EQ(strRecord.rfind("Previous Verion: Unknown\nUpgraded Verion: INNER-9\n", 0), 0u) << strRecord;
}

TEST_F(Record, UnwritableRecordOnlyTellsTheConsole)
{
    m_strVersion = m_strDir + "/missing";
    UseVersion(m_strVersion);
    ASSERT_EQ(system("rm -rf /var/runtime/log"), 0);
    char szHead[PACKET_HEAD_TEXT_SIZE] = "X";
    std::string strOut = testenv::CaptureStdout([&] { UPDATE_WriteRecord(szHead); });
    ASSERT_EQ(system("mkdir -p /var/runtime/log"), 0);
    EXPECT_NE(strOut.find("Open recent update log file /var/runtime/log/update_record.log failed\n"), std::string::npos)
        << strOut;
}

TEST_F(Record, ReportNamesComponents)
{
    struct CASE_S {
        std::uint16_t usType;
        bool bInstalledHere;
        std::string strExpect;
    } astCases[] = {
        {UPDATE_TYPE_ALL, true, "update all success!\n"},
        {UPDATE_TYPE_ALL | UPDATE_TYPE_UBOOT | UPDATE_TYPE_CONFIG, false, "update all success!\n"},
        {UPDATE_TYPE_UIMAGE | UPDATE_TYPE_PROGRAM, false, "update uImage success!\nupdate program success!\n"},
        {UPDATE_TYPE_UBOOT | UPDATE_TYPE_OEM | UPDATE_TYPE_BOOTLOGO, false,
         "update uboot success!\nupdate bootlogo success!\nupdate oem success!\n"},
        {UPDATE_TYPE_SLAVE_UBOOT | UPDATE_TYPE_SLAVE_KERNEL | UPDATE_TYPE_SLAVE_PROGRAM | UPDATE_TYPE_ACTIVEX, false,
         "update activex success!\nupdate slave_uboot success!\nupdate slave_kernel success!\n"
         "update slave_program success!\n"},
        // Handed to the package's own update program, which reports in its own run.
        {UPDATE_TYPE_ALL | UPDATE_TYPE_RELAUNCH, false, ""},
        {UPDATE_TYPE_UIMAGE | UPDATE_TYPE_RELAUNCH, false, ""},
        // Installed by this program although the request allowed the hand-over.
        {UPDATE_TYPE_ALL | UPDATE_TYPE_RELAUNCH, true, "update all success!\n"},
        {UPDATE_TYPE_CONFIG | UPDATE_TYPE_RELAUNCH, true, "update config success!\n"},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.usType);
        UPDATE_SetInstalledHere(stCase.bInstalledHere);
        UPDATE_PARAM_S stParam = Request(stCase.usType);
        EXPECT_EQ(testenv::CaptureStdout([&] { UPDATE_ReportResult(&stParam, m_pstLayout); }), stCase.strExpect);
    }
    UPDATE_SetInstalledHere(false);
}

namespace {

// What fsync was asked for: the path of each descriptor, and the bytes a file held then; and what
// the record itself held at each of those moments.
std::vector<std::pair<std::string, int>> g_vecSynced;
std::vector<std::string> g_vecRecordAtSync;

} // namespace

extern "C" int fsync(int iFd)
{
    char szLink[64];
    std::snprintf(szLink, sizeof(szLink), "/proc/self/fd/%d", iFd);
    char szPath[4096];
    ssize_t n = readlink(szLink, szPath, sizeof(szPath) - 1);
    if (n > 0) {
        szPath[n] = '\0';
        std::string strData = testenv::ReadFile(szPath);
        g_vecSynced.emplace_back(szPath, static_cast<int>(strData.size()));
        g_vecRecordAtSync.push_back(testenv::ReadFile(UPDATE_RECORD_PATH));
    }
    return static_cast<int>(syscall(SYS_fsync, iFd));
}

TEST_F(Record, TheWholeRecordAndItsDirectoryReachFlash)
{
    m_strVersion = m_strDir + "/version";
    testenv::WriteFile(m_strVersion, "PUB:V1.2.0\nINN:NVR-8-1.2.0.100\nBUILD:2024-01-02 03:04:05\n");
    UseVersion(m_strVersion);
    char szHead[PACKET_HEAD_TEXT_SIZE] = "NVR-8-2.0.0.7";
    const std::string strOld =
        "Previous Verion: NVR-8-1.0.0.1\nUpgraded Verion: NVR-8-1.1.0.3\nMon Jan  1 00:00:00 UTC 2024\n";
    testenv::WriteFile(UPDATE_RECORD_PATH, strOld);
    g_vecSynced.clear();
    g_vecRecordAtSync.clear();
    UPDATE_WriteRecord(szHead);
    const std::string strDir = std::string(UPDATE_RECORD_PATH).substr(0, std::string(UPDATE_RECORD_PATH).rfind('/'));
    const std::string strRecord = testenv::ReadFile(UPDATE_RECORD_PATH);
    EXPECT_EQ(std::count(strRecord.begin(), strRecord.end(), '\n'), 3);
    EXPECT_EQ(strRecord.rfind("Previous Verion: NVR-8-1.2.0.100\nUpgraded Verion: NVR-8-2.0.0.7\n", 0), 0u)
        << strRecord;
    // The new versions reach flash whole beside the old record, which stays as it was until the
    // rename; then the file with all three lines, the date line included, and its directory.
    const std::string strNew = std::string(UPDATE_RECORD_PATH) + ".new";
    const std::vector<std::pair<std::string, int>> want = {
        {strNew, static_cast<int>(strRecord.rfind('\n', strRecord.size() - 2) + 1)},
        {UPDATE_RECORD_PATH, static_cast<int>(strRecord.size())},
        {strDir, 0}};
    EXPECT_EQ(g_vecSynced, want);
    ASSERT_FALSE(g_vecRecordAtSync.empty());
    EXPECT_EQ(g_vecRecordAtSync[0], strOld);
    EXPECT_FALSE(testenv::FileExists(strNew));
}

TEST_F(Record, TheLogReachesFlashWhenAsked)
{
    const std::string strLog = m_strDir + "/update.log";
    ASSERT_EQ(UPDATE_OpenLog(strLog.c_str()), 0);
    testenv::CaptureStdout([] { UPDATE_LOG("update all success!"); });
    g_vecSynced.clear();
    EXPECT_TRUE(UPDATE_SyncLog());
    UPDATE_CloseLog();
    ASSERT_EQ(g_vecSynced.size(), 2u);
    EXPECT_EQ(g_vecSynced[0], std::make_pair(strLog, static_cast<int>(testenv::ReadFile(strLog).size())));
    EXPECT_NE(testenv::ReadFile(strLog).find("update all success!"), std::string::npos);
    EXPECT_EQ(g_vecSynced[1].first, m_strDir);
    EXPECT_FALSE(UPDATE_SyncLog());
}
