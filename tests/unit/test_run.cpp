// The update run as a process, inside the sandbox: the refusals before any update work.
#include "test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

TEST(Run, BadAddressEndsWithoutRebootAfterLoggingTheStart)
{
    unlink("/var/log/update.log");
    unlink("/tmp/pid1-signals");
    std::string strOut;
    int iStatus = testenv::RunProgram({UPDATE_TEST_BIN, "-tftp", "10.1.2", "all"}, &strOut);
    EXPECT_EQ(iStatus, 255) << strOut;
    std::string strLog = testenv::ReadFile("/var/log/update.log");
    EXPECT_NE(strLog.find("Start update process: "), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("-tftp 10.1.2 all"), std::string::npos) << strLog;
    EXPECT_NE(strOut.find("ip address  error(i)"), std::string::npos) << strOut;
    // No worker, no reboot: nothing reached process 1, no progress file.
    usleep(100000);
    EXPECT_FALSE(testenv::FileExists("/tmp/pid1-signals"));
    EXPECT_FALSE(testenv::FileExists("/tmp/update_rate.log"));
    EXPECT_EQ(strOut.find("Begin to start watch!"), std::string::npos) << strOut;
}

TEST(Run, UnwritableLogOnlyTellsTheConsole)
{
    ASSERT_EQ(system("rm -rf /var/log && touch /var/log"), 0);
    std::string strOut;
    int iStatus = testenv::RunProgram({UPDATE_TEST_BIN, "-tftp", "10.1.2", "all"}, &strOut);
    ASSERT_EQ(system("rm -f /var/log && mkdir -p /var/log"), 0);
    EXPECT_EQ(iStatus, 255) << strOut;
    EXPECT_NE(strOut.find("Open log file /var/log/update.log failed\n"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("Start update process: "), std::string::npos) << strOut;
}

namespace {

// The programs whose command line (as any user reads it in /proc) holds the text, but for the
// program as started: the operator's own words show until it has read them.
std::set<std::string> CommandLinesWith(const std::string &strText, bool *pbRelocatedSeen)
{
    std::set<std::string> found;
    DIR *pstDir = opendir("/proc");
    if (pstDir == nullptr) {
        return found;
    }
    while (const dirent *pstEnt = readdir(pstDir)) {
        std::string strPid = pstEnt->d_name;
        if (strPid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string strCmd = testenv::ReadFile("/proc/" + strPid + "/cmdline");
        std::string strComm = testenv::ReadFile("/proc/" + strPid + "/comm");
        if (strComm == "memupdate\n") {
            *pbRelocatedSeen = true;
        }
        if (strCmd.find(strText) != std::string::npos && strComm != "update\n") {
            found.insert(strComm.substr(0, strComm.find('\n')));
        }
    }
    closedir(pstDir);
    return found;
}

} // namespace

// Any user may read every command line: the FTP password is in none of them while the update
// runs, neither the relocated program's nor a fetch program's, and still reaches the server.
TEST(Run, FtpPasswordIsInNoCommandLine)
{
    const std::string strPassword = "Sekr1t-pw.4711";
    std::string strRoot = testenv::MakeTempDir("ftproot");
    testenv::WriteFile(strRoot + "/Program.bin", std::string(4096, 'p'));
    testenv::FtpServer stServer;
    ASSERT_TRUE(stServer.Start(strRoot, "op", strPassword, 1.5));
    unlink("/var/log/update.log");
    // The device's own FTP client where the machine has one (busybox), as on the device.
    std::string strBin = testenv::MakeTempDir("ftpbin");
    if (access("/bin/busybox", X_OK) == 0) {
        ASSERT_EQ(testenv::RunProgram({"cp", "/bin/busybox", strBin + "/ftpget"}), 0);
    }
    std::string strPath = strBin + ":" + std::getenv("PATH");
    std::string strOutFile = testenv::MakeTempDir("runout") + "/out";
    pid_t pid = fork();
    if (pid == 0) {
        int iFd = open(strOutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(iFd, STDOUT_FILENO);
        dup2(iFd, STDERR_FILENO);
        setenv("UPDATE_CLOCK_MS_PER_S", "10", 1);
        setenv("PATH", strPath.c_str(), 1);
        execl(UPDATE_TEST_BIN, UPDATE_TEST_BIN, "-ftp", "127.0.0.1", "-u", "op", "-p", strPassword.c_str(), "uImage",
              "-w", static_cast<char *>(nullptr));
        _exit(127);
    }
    std::set<std::string> shown;
    bool bRelocatedSeen = false;
    int iStatus = 0;
    while (waitpid(pid, &iStatus, WNOHANG) == 0) {
        for (const std::string &strProg : CommandLinesWith(strPassword, &bRelocatedSeen)) {
            shown.insert(strProg);
        }
        usleep(10000);
    }
    std::string strOut = testenv::ReadFile(strOutFile);
    EXPECT_TRUE(bRelocatedSeen) << "the run was not watched while it worked\n" << strOut;
    std::string strShown;
    for (const std::string &strProg : shown) {
        strShown += " " + strProg;
    }
    EXPECT_EQ(strShown, "") << "programs whose command line showed the password";
    std::vector<std::string> vecCommands = stServer.Commands();
    EXPECT_NE(std::find(vecCommands.begin(), vecCommands.end(), "PASS " + strPassword), vecCommands.end()) << strOut;
}
