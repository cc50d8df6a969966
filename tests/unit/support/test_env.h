// Helpers shared by the host tests (they run inside the sandbox: private /tmp and /var).
#pragma once

#include "update_device.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testenv {

// Whole file as bytes; empty when missing.
std::string ReadFile(const std::string &strPath);
bool FileExists(const std::string &strPath);
// Writes a file with the mode; a link at the path is replaced, never written through.
void WriteFile(const std::string &strPath, const std::string &strData, unsigned int uiMode = 0644);

// Polls fnDone until it holds (true) or dSeconds have passed (false). The bound is for a
// machine so busy that a server or thread takes a minute to get going; the wait itself ends
// as soon as the condition holds.
bool WaitUntil(const std::function<bool()> &fnDone, double dSeconds = 120);

// Runs fn with standard output captured; returns what it printed.
template <typename F>
std::string CaptureStdout(F &&fn);

std::string BeginCapture();
std::string EndCapture();

// The lines the stand-in tools recorded in this sandbox, and a reset.
std::vector<std::string> StandinCalls();
void ClearStandinCalls();
// Makes the stand-in NAME exit with iStatus from now on (negative: succeed again).
void SetStandinExit(const std::string &strName, int iStatus);
// Writes a stand-in tool at strPath: it records its call under its base name and answers a
// failure set up for it; otherwise it runs the shell text strThen and succeeds.
void PlaceStandin(const std::string &strPath, const std::string &strThen = "");

// Runs a program with arguments; returns exit status, output in *pstrOut (stdout+stderr).
int RunProgram(const std::vector<std::string> &args, std::string *pstrOut = nullptr, const std::string &strStdin = "");

// A fresh empty directory under /tmp.
std::string MakeTempDir(const std::string &strTag);

// What is at the path itself (a link is not followed), as "TYPE UID MODE": "file 0 644",
// "link 65534 777", "dir 0 700", "fifo ...", or "missing".
std::string FileKind(const std::string &strPath);

// Runs a shell command as the unprivileged user nobody (another user of the device planting
// files in /tmp); its exit status.
int RunAsNobody(const std::string &strCmd);
// Whether user nobody exists in this process's user namespace (the sandbox of the emulated ARM
// tests maps root alone).
bool OtherUserAvailable();
constexpr unsigned int NOBODY_UID = 65534;

// Gives this process, and what it starts from now on, a network of its own with only its
// loopback up: servers of the test may then take fixed ports of 127.0.0.1. False on failure.
bool PrivateLoopback();

// The FTP server of the fetch tests (acq_ftp_server.py) on 127.0.0.1:21 of a private loopback,
// serving the files under a root directory to one user.
class FtpServer {
public:
    ~FtpServer()
    {
        Stop();
    }
    // False when the server does not come up. dDelay: seconds each transfer waits before it starts.
    bool Start(const std::string &strRoot, const std::string &strUser, const std::string &strPassword,
               double dDelay = 0);
    void Stop();
    // The commands received so far, one per line ("USER name", "RETR path", ...).
    std::vector<std::string> Commands() const;

private:
    int m_iPid = -1;
    std::string m_strLog;
};

// The device record of a test: the members set in stRecord are in force from Install() until
// the next Install() or the end of the object (a fixture member ends with its test).
// The writer's read-back in the host tests, which have no flash to read: the next
// g_iReadBackFails calls fail; g_vecReadBacks holds "DEVICE FILE OFFSET LENGTH" of every call.
inline int g_iReadBackFails = 0;
inline std::vector<std::string> g_vecReadBacks;
inline int FakeReadBack(const char *pszDevice, const char *pszFile, std::uint32_t ulFileOffset, std::uint32_t ulLength,
                        std::string *pstrWhy)
{
    g_vecReadBacks.push_back(std::string(pszDevice) + " " + pszFile + " " + std::to_string(ulFileOffset) + " " +
                             std::to_string(ulLength));
    if (g_iReadBackFails > 0) {
        --g_iReadBackFails;
        *pstrWhy = "differs from the image (test)";
        return -1;
    }
    return 0;
}

// A device record whose read-back is FakeReadBack unless a test sets another.
class TestDevice {
public:
    TestDevice()
    {
        stRecord.pfnReadBack = FakeReadBack;
    }
    UPDATE_DEVICE_S stRecord{};
    void Install()
    {
        m_guard.reset();
        m_guard.emplace(stRecord);
    }

private:
    std::optional<UpdateDeviceGuard> m_guard;
};

// Program seconds "slept" through CountingClock(); nothing really sleeps.
inline int g_iSleptSeconds = 0;
inline void CountSleep(unsigned int uiSeconds)
{
    g_iSleptSeconds += static_cast<int>(uiSeconds);
}

} // namespace testenv

template <typename F>
std::string testenv::CaptureStdout(F &&fn)
{
    BeginCapture();
    fn();
    return EndCapture();
}

// A test that needs another user's process skips where this namespace has no other user.
#define SKIP_WITHOUT_OTHER_USER()                                                                                      \
    do {                                                                                                               \
        if (!testenv::OtherUserAvailable()) {                                                                          \
            GTEST_SKIP() << "no other user in this user namespace";                                                    \
        }                                                                                                              \
    } while (0)
