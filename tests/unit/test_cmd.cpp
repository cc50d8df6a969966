#include "cmd.h"
#include "test_env.h"
#include "update_log.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *LOG = "/tmp/test-update.log";

// The count names what it found in the log.
class InstanceCount : public ::testing::Test {
protected:
    void SetUp() override
    {
        unlink(LOG);
        ASSERT_EQ(UPDATE_OpenLog(LOG), 0);
    }
    void TearDown() override
    {
        UPDATE_CloseLog();
    }
};

} // namespace

TEST(Commands, ShellResults)
{
    EXPECT_EQ(UPDATE_RunCmd("true"), 0);
    EXPECT_EQ(UPDATE_RunCmd("exit 3"), 3);
    EXPECT_EQ(UPDATE_RunCmd("kill -KILL $$"), -1);
}

TEST(Commands, ArgvResultsAndMessages)
{
    char szSh[] = "/bin/sh";
    char szC[] = "-c";
    char szExit[] = "exit 7";
    char *apszExit[] = {szSh, szC, szExit, nullptr};
    EXPECT_EQ(UPDATE_RunArgv(apszExit), 7);

    char szKill[] = "kill -TERM $$";
    char *apszKill[] = {szSh, szC, szKill, nullptr};
    std::string out = testenv::CaptureStdout([&] { EXPECT_EQ(UPDATE_RunArgv(apszKill), -1); });
    EXPECT_NE(out.find(" killed by signal 15\n"), std::string::npos) << out;

    char szMissing[] = "/nonexistent/program";
    char *apszMissing[] = {szMissing, nullptr};
    out = testenv::CaptureStdout([&] { EXPECT_EQ(UPDATE_RunArgv(apszMissing), 1); });
    EXPECT_EQ(out, "Failed to exe cmd No such file or directory\n");

    // No path search unless asked for.
    char szTrue[] = "true";
    char *apszTrue[] = {szTrue, nullptr};
    testenv::CaptureStdout([&] { EXPECT_EQ(UPDATE_RunArgv(apszTrue), 1); });
    UPDATE_RUN_OPT_S stOpt;
    stOpt.bSearchPath = true;
    EXPECT_EQ(UPDATE_RunArgvEx(apszTrue, stOpt), 0);
}

TEST(Commands, ArgvWithoutRoomForItsPipeFailsAsNotStarted)
{
    // A process that may open no further descriptor: the runner's report pipe cannot be made.
    int aiOut[2];
    ASSERT_EQ(pipe(aiOut), 0);
    std::fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(aiOut[1], STDOUT_FILENO);
        close_range(3, ~0u, 0);
        rlimit stLimit{3, 3};
        setrlimit(RLIMIT_NOFILE, &stLimit);
        char szTrue[] = "/bin/true";
        char *apszTrue[] = {szTrue, nullptr};
        _exit(UPDATE_RunArgv(apszTrue) & 0xff);
    }
    close(aiOut[1]);
    std::string out;
    char szBuf[256];
    for (ssize_t n; (n = read(aiOut[0], szBuf, sizeof(szBuf))) > 0;) {
        out.append(szBuf, static_cast<std::size_t>(n));
    }
    close(aiOut[0]);
    int iStatus = 0;
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(iStatus));
    EXPECT_EQ(WEXITSTATUS(iStatus), 255) << "-1, not a negative error number";
    EXPECT_EQ(out, "Failed to create pipe Too many open files\n");
}

TEST(Commands, StoppedAndContinuedChildIsWaitedToTheEnd)
{
    char szSh[] = "/bin/sh";
    char szC[] = "-c";
    char szScript[] = "kill -STOP $$; sleep 0.3; exit 5";
    char *apsz[] = {szSh, szC, szScript, nullptr};
    // Something must continue the stopped child: a helper thread sends SIGCONT to every stopped sh we started.
    std::atomic<bool> bDone{false};
    std::thread resumer([&] {
        while (!bDone) {
            usleep(20000);
            system("pkill -CONT -f 'kill -STOP' 2>/dev/null");
        }
    });
    std::string out = testenv::CaptureStdout([&] { EXPECT_EQ(UPDATE_RunArgv(apsz), 5); });
    bDone = true;
    resumer.join();
    EXPECT_NE(out.find(" stopped by signal 19\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" continued by signal\n"), std::string::npos) << out;
}

TEST(Commands, ArgvValuesAreNeverInterpreted)
{
    char szPrintf[] = "/usr/bin/printf";
    char szFmt[] = "%s|";
    char szEvil[] = "a b; touch /tmp/pwned $(touch /tmp/pwned2) 'q\"";
    char *apsz[] = {szPrintf, szFmt, szEvil, nullptr};
    UPDATE_RUN_OPT_S stOpt;
    stOpt.pszStdout = "/tmp/argv-out";
    EXPECT_EQ(UPDATE_RunArgvEx(apsz, stOpt), 0);
    EXPECT_EQ(testenv::ReadFile("/tmp/argv-out"), std::string(szEvil) + "|");
    EXPECT_FALSE(testenv::FileExists("/tmp/pwned"));
    EXPECT_FALSE(testenv::FileExists("/tmp/pwned2"));
}

namespace {

// Processes started for the count, killed and reaped by the destructor.
class Started {
public:
    Started() = default;
    Started(const Started &) = delete;
    Started &operator=(const Started &) = delete;
    ~Started()
    {
        for (pid_t pid : m_vecPids) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // This test program itself, as root or as nobody, waiting.
    void Self(bool bNobody = false)
    {
        pid_t pid = fork();
        if (pid == 0) {
            if (bNobody && setresuid(testenv::NOBODY_UID, testenv::NOBODY_UID, testenv::NOBODY_UID) != 0) {
                _exit(127);
            }
            for (;;) {
                pause();
            }
        }
        m_vecPids.push_back(pid);
        m_vecReady.push_back({pid, "", bNobody ? long{testenv::NOBODY_UID} : 0L}); // a fork runs this program already
    }
    // Another program, under the name argv0.
    void Program(const std::string &strPath, const std::string &strArgv0)
    {
        pid_t pid = fork();
        if (pid == 0) {
            execl(strPath.c_str(), strArgv0.c_str(), "30", nullptr);
            _exit(127);
        }
        m_vecPids.push_back(pid);
        m_vecReady.push_back({pid, strPath, 0L});
    }
    // Until every process runs its program as its user (a busy machine may take a while to
    // get a child as far as its exec).
    void Settle() const
    {
        ASSERT_TRUE(testenv::WaitUntil([this] {
            for (const READY_S &st : m_vecReady) {
                if ((!st.strExe.empty() && Exe(st.pid) != st.strExe) || RealUid(st.pid) != st.lUid) {
                    return false;
                }
            }
            return true;
        })) << "a started process did not get going";
    }

private:
    struct READY_S {
        pid_t pid;
        std::string strExe;
        long lUid;
    };
    static std::string Exe(pid_t pid)
    {
        char szPath[4096];
        std::string strLink = "/proc/" + std::to_string(pid) + "/exe";
        ssize_t n = readlink(strLink.c_str(), szPath, sizeof(szPath));
        return n > 0 ? std::string(szPath, static_cast<std::size_t>(n)) : std::string();
    }
    static long RealUid(pid_t pid)
    {
        std::string strStatus = testenv::ReadFile("/proc/" + std::to_string(pid) + "/status");
        std::size_t at = strStatus.find("\nUid:");
        return at == std::string::npos ? -1 : std::strtol(strStatus.c_str() + at + 5, nullptr, 10);
    }
    std::vector<pid_t> m_vecPids;
    std::vector<READY_S> m_vecReady;
};

std::string Argv0()
{
    std::string strCmd = testenv::ReadFile("/proc/self/cmdline");
    return strCmd.substr(0, strCmd.find('\0'));
}

} // namespace

// Instances are this program run by root: from this executable, or from the relocated copy when
// that is root's own file. A name proves nothing, nor does another user's process.
TEST_F(InstanceCount, CountPid)
{
    const std::string strName = Argv0();
    EXPECT_EQ(FUNC_CountPid(strName.c_str()), 1);
    EXPECT_EQ(FUNC_CountPid(nullptr), -1);
    {
        Started started;
        started.Self();
        started.Self();
        // Named like this program but another executable, the planted copy's way of getting in.
        ASSERT_EQ(
            system(("cp /bin/sleep /tmp/cntme && cp /bin/sleep '/tmp/" + strName.substr(strName.rfind('/') + 1) + "'")
                       .c_str()),
            0);
        started.Program("/tmp/cntme", strName);
        started.Program("/tmp/" + strName.substr(strName.rfind('/') + 1), strName);
        if (testenv::OtherUserAvailable()) {
            started.Self(true);
        }
        started.Settle();
        EXPECT_EQ(FUNC_CountPid(strName.c_str()), 3);
        // The relocated copy (here: the copy of sleep) counts only while it is root's own file.
        ASSERT_EQ(chmod("/tmp/cntme", 0700), 0);
        EXPECT_EQ(FUNC_CountPid(strName.c_str(), "/tmp/cntme"), 4);
        ASSERT_EQ(chmod("/tmp/cntme", 0720), 0);
        EXPECT_EQ(FUNC_CountPid(strName.c_str(), "/tmp/cntme"), 3);
        ASSERT_EQ(chmod("/tmp/cntme", 0700), 0);
        if (testenv::OtherUserAvailable()) {
            ASSERT_EQ(chown("/tmp/cntme", testenv::NOBODY_UID, testenv::NOBODY_UID), 0);
            EXPECT_EQ(FUNC_CountPid(strName.c_str(), "/tmp/cntme"), 3);
        }
    }
    std::string log = testenv::ReadFile(LOG);
    EXPECT_NE(log.find("]Runing " + strName + " count is: 3\n"), std::string::npos) << log;
}

// A run's own program under hand-over is started by the run: it is no second instance.
TEST_F(InstanceCount, CountPidLeavesOutTheProcessesItWasStartedFrom)
{
    const std::string strName = Argv0();
    pid_t pid = fork();
    if (pid == 0) {
        pid_t grandchild = fork();
        if (grandchild == 0) {
            _exit(FUNC_CountPid(strName.c_str()));
        }
        int iStatus = 0;
        waitpid(grandchild, &iStatus, 0);
        _exit(WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 99);
    }
    int iStatus = 0;
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(iStatus));
    EXPECT_EQ(WEXITSTATUS(iStatus), 1);
}

// The count needs no file in /tmp, where another user may have put a link or a directory
// under the name a file of the count would have.
TEST_F(InstanceCount, CountPidUsesNoFileOfOtherUsers)
{
    SKIP_WITHOUT_OTHER_USER();
    testenv::WriteFile("/var/victim", "root's own\n", 0600);
    for (const char *pszPlant : {"ln -s /var/victim /tmp/psResult", "mkdir /tmp/psResult"}) {
        SCOPED_TRACE(pszPlant);
        ASSERT_EQ(system("rm -rf /tmp/psResult"), 0);
        ASSERT_EQ(testenv::RunAsNobody(pszPlant), 0);
        {
            Started started;
            started.Self();
            started.Settle();
            EXPECT_EQ(FUNC_CountPid(Argv0().c_str()), 2);
        }
        EXPECT_EQ(testenv::ReadFile("/var/victim"), "root's own\n");
    }
    ASSERT_EQ(system("rm -rf /tmp/psResult"), 0);
}
