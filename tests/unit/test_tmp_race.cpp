// The files handed to other programs under fixed names in /tmp, against another user who puts a
// second name of a root-only file there between the removal of what was there and the creation:
// this test program answers unlinkat itself and plants the link right after the removal.
#include "custom/oem.h"
#include "test_env.h"
#include "tmp_file.h"
#include "update_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace testenv;

namespace {

// What the next removal of g_strTarget does: nothing more, plant a hard link to the victim once
// it is gone, or fail.
enum class RACE_E { NONE, LINK_AFTER, FAIL };
RACE_E g_eRace = RACE_E::NONE;
std::string g_strTarget;
int g_iPlanted = 0;
const std::string kVictim = "/tmp/victim"; // the same file system as the names, for a hard link
const std::string kVictimText = "root's own\n";

} // namespace

extern "C" int unlinkat(int iDirFd, const char *pszPath, int iFlags) noexcept
{
    if (g_eRace == RACE_E::FAIL && g_strTarget == pszPath) {
        errno = EBUSY;
        return -1;
    }
    auto lRet = syscall(SYS_unlinkat, iDirFd, pszPath, iFlags);
    if (g_eRace == RACE_E::LINK_AFTER && g_strTarget == pszPath && g_iPlanted == 0) {
        int iErr = errno;
        ++g_iPlanted;
        EXPECT_EQ(link(kVictim.c_str(), pszPath), 0) << std::strerror(errno);
        errno = iErr;
    }
    return static_cast<int>(lRet);
}

namespace {

class TmpRace : public ::testing::Test {
protected:
    void SetUp() override
    {
        RunProgram({"rm", "-rf", kVictim, "/tmp/fixed-name", "/tmp/bootlogo_non.gz", "/tmp/res_compress.tar.gz"});
        WriteFile(kVictim, kVictimText, 0600);
        ASSERT_EQ(stat(kVictim.c_str(), &m_stVictim), 0);
        WriteFile("/var/log/update.log", "");
        ASSERT_EQ(UPDATE_OpenLog("/var/log/update.log"), 0);
        ClearStandinCalls();
        SetStandinExit("flash_tool", -1);
    }
    void TearDown() override
    {
        g_eRace = RACE_E::NONE;
        UPDATE_CloseLog();
    }
    void Arm(RACE_E eRace, const std::string &strTarget)
    {
        g_eRace = eRace;
        g_strTarget = strTarget;
        g_iPlanted = 0;
    }
    // The victim kept its bytes and its mode, and the name is a new file, not the victim's inode.
    void ExpectVictimUntouched(const std::string &strName)
    {
        struct stat st {};
        ASSERT_EQ(stat(kVictim.c_str(), &st), 0);
        EXPECT_EQ(ReadFile(kVictim), kVictimText);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        ASSERT_EQ(lstat(strName.c_str(), &st), 0) << strName;
        EXPECT_NE(st.st_ino, m_stVictim.st_ino) << strName << " is the victim's inode";
    }
    struct stat m_stVictim {};
};

} // namespace

// The exclusive creation meets the link and makes its own file; an open that took what it found
// would write root's file.
TEST_F(TmpRace, CreationAfterTheRemovalMeetsAPlantedLink)
{
    Arm(RACE_E::LINK_AFTER, "/tmp/fixed-name");
    int iFd = UPDATE_CreateTmpFile("/tmp/fixed-name", O_WRONLY, 0644);
    ASSERT_GE(iFd, 0) << std::strerror(errno);
    EXPECT_EQ(write(iFd, "mine", 4), 4);
    close(iFd);
    EXPECT_EQ(g_iPlanted, 1);
    ExpectVictimUntouched("/tmp/fixed-name");
    EXPECT_EQ(ReadFile("/tmp/fixed-name"), "mine");
    EXPECT_EQ(FileKind("/tmp/fixed-name"), "file 0 644");
}

// flash_tool is handed the logo and the resource pack of the package: new files of this run.
TEST_F(TmpRace, FlashToolGetsFilesOfThisRun)
{
    std::string strOem = MakeTempDir("oem");
    WriteFile(strOem + "/bootlogo_non.gz", "logo bytes");
    WriteFile(strOem + "/res.zip", "resource bytes");

    Arm(RACE_E::LINK_AFTER, "/tmp/bootlogo_non.gz");
    EXPECT_EQ(UPDATE_LoadLogoFile(UPDATE_OEM_LOGO, strOem.c_str()), 0);
    EXPECT_EQ(g_iPlanted, 1);
    ExpectVictimUntouched("/tmp/bootlogo_non.gz");
    EXPECT_EQ(ReadFile("/tmp/bootlogo_non.gz"), "logo bytes");

    Arm(RACE_E::LINK_AFTER, "/tmp/res_compress.tar.gz");
    EXPECT_EQ(UPDATE_LoadResFile(UPDATE_OEM_RES, strOem.c_str()), 0);
    EXPECT_EQ(g_iPlanted, 1);
    ExpectVictimUntouched("/tmp/res_compress.tar.gz");
    std::string strList;
    EXPECT_EQ(RunProgram({"tar", "tzf", "/tmp/res_compress.tar.gz"}, &strList), 0);
    EXPECT_EQ(strList, "res.zip\n");
    EXPECT_EQ(StandinCalls(), (std::vector<std::string>{"flash_tool [w] [/tmp/bootlogo_non.gz]",
                                                        "flash_tool [w] [/tmp/res_compress.tar.gz]"}));
}

// What cannot be removed from under the name fails the item: flash_tool is not run on it.
TEST_F(TmpRace, ARemovalThatFailsFailsTheItem)
{
    std::string strOem = MakeTempDir("oem");
    WriteFile(strOem + "/bootlogo_non.gz", "logo bytes");
    WriteFile(strOem + "/res.zip", "resource bytes");
    for (const char *pszName : {"/tmp/bootlogo_non.gz", "/tmp/res_compress.tar.gz"}) {
        WriteFile(pszName, "theirs");
    }
    Arm(RACE_E::FAIL, "/tmp/bootlogo_non.gz");
    EXPECT_EQ(UPDATE_LoadLogoFile(UPDATE_OEM_LOGO, strOem.c_str()), -1);
    Arm(RACE_E::FAIL, "/tmp/res_compress.tar.gz");
    EXPECT_EQ(UPDATE_LoadResFile(UPDATE_OEM_RES, strOem.c_str()), -1);
    g_eRace = RACE_E::NONE;
    EXPECT_EQ(StandinCalls(), std::vector<std::string>{});
    std::string strLog = ReadFile("/var/log/update.log");
    EXPECT_NE(strLog.find("failed to make /tmp/bootlogo_non.gz: Device or resource busy"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("failed to make /tmp/res_compress.tar.gz: Device or resource busy"), std::string::npos)
        << strLog;
}
