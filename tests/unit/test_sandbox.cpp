// The host tests' own process 1 is the sandbox, so the reboot signal reaches nothing else.
#include "test_env.h"
#include "update/entry.h"
#include "update_clock.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

TEST(Sandbox, RebootReachesOnlyTheSandboxInit)
{
    ASSERT_NE(getpid(), 1);
    std::string strInit = testenv::ReadFile("/proc/1/cmdline");
    ASSERT_NE(strInit.find("sandbox.sh"), std::string::npos) << "process 1 is not the sandbox";
    ASSERT_FALSE(testenv::FileExists("/proc/rmc/test"));

    static int s_iSleeps = 0;
    static unsigned s_auDelays[3];
    UPDATE_DEVICE_S stDevice{};
    stDevice.pfnSleep = [](unsigned ulSeconds) {
        if (s_iSleeps < 3) {
            s_auDelays[s_iSleeps] = ulSeconds;
        }
        // The sandbox init records each signal before the next is sent: two pending at once
        // would be handled as one.
        const std::size_t ulRecorded = 5 * static_cast<std::size_t>(s_iSleeps); // "TERM\n" per signal sent
        testenv::WaitUntil([&] { return testenv::ReadFile("/tmp/pid1-signals").size() >= ulRecorded; }, 60);
        ++s_iSleeps;
    };
    {
        const UpdateDeviceGuard device(stDevice);
        UPDATE_Reboot();
    }
    EXPECT_EQ(s_iSleeps, 3);
    EXPECT_EQ(s_auDelays[0], 6u);
    EXPECT_EQ(s_auDelays[1], 2u);
    EXPECT_EQ(s_auDelays[2], 1u);
    testenv::WaitUntil([] { return testenv::ReadFile("/tmp/pid1-signals").size() >= 3 * 5; }, 60);
    EXPECT_EQ(testenv::ReadFile("/tmp/pid1-signals"), "TERM\nTERM\nTERM\n");
}

TEST(Sandbox, PrivateTmpAndVar)
{
    // A private tmpfs: nothing of the machine's /tmp is visible, and /var holds only what the sandbox made.
    EXPECT_TRUE(testenv::FileExists("/var/log"));
    EXPECT_TRUE(testenv::FileExists("/var/runtime/log"));
    EXPECT_FALSE(testenv::FileExists("/var/lib"));
    EXPECT_FALSE(testenv::FileExists("/var/cache"));
}

TEST(Sandbox, MachineFilesAreReadOnly)
{
    // A test writing through a link to /bin/busybox once replaced the machine's own copy.
    for (const char *pszDir : {"/usr/bin", "/bin", "/etc", "/usr/sbin"}) {
        std::string strProbe = std::string(pszDir) + "/.sandbox-probe";
        errno = 0;
        int iFd = open(strProbe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_LT(iFd, 0) << pszDir << " is writable in the sandbox";
        EXPECT_EQ(errno, EROFS) << pszDir;
        if (iFd >= 0) {
            close(iFd);
            unlink(strProbe.c_str());
        }
    }
}
