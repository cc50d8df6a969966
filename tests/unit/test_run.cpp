// The update run as a process, inside the sandbox: the refusals before any update work.
#include "test_env.h"

#include <gtest/gtest.h>
#include <string>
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
