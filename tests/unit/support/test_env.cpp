#include "test_env.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testenv {

namespace {
int g_iSavedStdout = -1;
std::string g_strCapturePath;

// Where the stand-ins record their calls and find their failures (tests/standin/standin.sh).
std::string StandinDir(const char *pszVar, const char *pszDefault)
{
    const char *psz = std::getenv(pszVar);
    return psz != nullptr ? psz : pszDefault;
}

std::string CallsDir()
{
    return StandinDir("STANDIN_CALLS", "/tmp/standin-calls");
}

std::string ControlDir()
{
    return StandinDir("STANDIN_CONTROL", "/tmp/standin-calls/control");
}

// Whether a child has exited; it stays a zombie for the waitpid() that reaps it.
bool Ended(pid_t pid)
{
    siginfo_t stInfo{};
    // With WNOHANG, waitid() also returns 0 while the child still runs; si_pid then stays 0, so
    // only a matching pid means it has exited.
    return waitid(P_PID, static_cast<id_t>(pid), &stInfo, WEXITED | WNOHANG | WNOWAIT) == 0 && stInfo.si_pid == pid;
}
} // namespace

std::string ReadFile(const std::string &strPath)
{
    std::ifstream in(strPath, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool WaitUntil(const std::function<bool()> &fnDone, double dSeconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(dSeconds);
    while (!fnDone()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // One last look, so a condition that came true during the final sleep still counts.
            return fnDone();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool FileExists(const std::string &strPath)
{
    struct stat st {};
    // lstat() looks at the path itself, so a dangling link counts as existing.
    return lstat(strPath.c_str(), &st) == 0;
}

void WriteFile(const std::string &strPath, const std::string &strData, unsigned int uiMode)
{
    // A link is replaced, never written through: it may lead out of the sandbox.
    struct stat st {};
    if (lstat(strPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        unlink(strPath.c_str());
    }
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    out << strData;
    out.close();
    // The stream creates files under the umask and keeps the mode of an existing one; chmod()
    // makes the mode exact in both cases.
    chmod(strPath.c_str(), uiMode);
}

std::string BeginCapture()
{
    // Text buffered before the capture must go to the real output, not into the capture file.
    std::fflush(stdout);
    char szTemplate[] = "/tmp/capture.XXXXXX";
    int iFd = mkstemp(szTemplate);
    if (iFd < 0) {
        throw std::runtime_error("mkstemp");
    }
    g_strCapturePath = szTemplate;
    g_iSavedStdout = dup(STDOUT_FILENO);
    dup2(iFd, STDOUT_FILENO);
    // Descriptor 1 now refers to the same open file, so the extra one can go.
    close(iFd);
    return g_strCapturePath;
}

std::string EndCapture()
{
    // Buffered text must reach the capture file before descriptor 1 is switched back, or it would
    // be missing from the result.
    std::fflush(stdout);
    dup2(g_iSavedStdout, STDOUT_FILENO);
    close(g_iSavedStdout);
    g_iSavedStdout = -1;
    std::string strOut = ReadFile(g_strCapturePath);
    unlink(g_strCapturePath.c_str());
    return strOut;
}

std::vector<std::string> StandinCalls()
{
    std::vector<std::string> lines;
    std::ifstream in(CallsDir() + "/calls.log");
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

void ClearStandinCalls()
{
    // The records, not the failures set up (they live in their own directory).
    std::error_code ec;
    // With the error code, a directory that does not exist yet gives an empty loop instead of an
    // exception.
    for (const auto &entry : std::filesystem::directory_iterator(CallsDir(), ec)) {
        if (entry.is_regular_file()) {
            std::filesystem::remove(entry.path(), ec);
        }
    }
}

void SetStandinExit(const std::string &strName, int iStatus)
{
    std::string strPath = ControlDir() + "/" + strName;
    if (iStatus < 0) {
        unlink(strPath.c_str());
    } else {
        // The calls directory comes first because the default control directory lies inside it.
        // Failures are ignored, as both may exist already. Status 3, for example, leaves the line
        // "always 3" in the file.
        mkdir(CallsDir().c_str(), 0755);
        mkdir(ControlDir().c_str(), 0755);
        WriteFile(strPath, "always " + std::to_string(iStatus) + "\n");
    }
}

void PlaceStandin(const std::string &strPath, const std::string &strThen)
{
    // The script loads the library named by STANDIN_LIB and exits with the status of standin_call
    // if that is not 0; strThen runs only after a 0.
    WriteFile(strPath,
              "#!/bin/sh\n. \"$STANDIN_LIB\"\nstandin_call \"$(basename \"$0\")\" \"\" \"$@\" || exit $?\n" + strThen +
                  "\nexit 0\n",
              0755);
}

int RunProgram(const std::vector<std::string> &args, std::string *pstrOut, const std::string &strStdin)
{
    char szOut[] = "/tmp/runout.XXXXXX";
    int iOut = mkstemp(szOut);
    // Input comes from a file rather than a pipe, so the program reaches end of file by itself, at
    // once when strStdin is empty.
    char szIn[] = "/tmp/runin.XXXXXX";
    int iIn = mkstemp(szIn);
    if (iOut < 0 || iIn < 0) {
        throw std::runtime_error("mkstemp");
    }
    if (!strStdin.empty()) {
        ssize_t n = write(iIn, strStdin.data(), strStdin.size());
        (void)n;
    }
    // The child shares this file offset; without the rewind it would start reading behind the text
    // just written.
    lseek(iIn, 0, SEEK_SET);
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(iIn, STDIN_FILENO);
        dup2(iOut, STDOUT_FILENO);
        dup2(iOut, STDERR_FILENO);
        std::vector<char *> argv;
        for (const auto &a : args) {
            // The pointers refer to the strings in args, which outlive the exec call.
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when the exec fails. _exit() keeps the child from running the test
        // process's exit handlers and from flushing its copied buffers; 127 is what a shell
        // returns for a command not found.
        _exit(127);
    }
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    close(iOut);
    close(iIn);
    if (pstrOut != nullptr) {
        *pstrOut = ReadFile(szOut);
    }
    unlink(szOut);
    unlink(szIn);
    // A program ended by a signal reports as in a shell: signal 9 gives 137.
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
}

std::string MakeTempDir(const std::string &strTag)
{
    std::string strTemplate = "/tmp/" + strTag + ".XXXXXX";
    // mkdtemp() puts the final name into its argument, so it needs a writable, terminated copy.
    std::vector<char> buf(strTemplate.begin(), strTemplate.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        throw std::runtime_error("mkdtemp");
    }
    return buf.data();
}

std::string FileKind(const std::string &strPath)
{
    struct stat st {};
    if (lstat(strPath.c_str(), &st) != 0) {
        return "missing";
    }
    const char *pszType = S_ISREG(st.st_mode)    ? "file"
                          : S_ISLNK(st.st_mode)  ? "link"
                          : S_ISDIR(st.st_mode)  ? "dir"
                          : S_ISFIFO(st.st_mode) ? "fifo"
                                                 : "other";
    char szMode[8];
    // The mask keeps the set-id and sticky bits along with the permissions, so a sticky directory
    // open to all shows 1777.
    std::snprintf(szMode, sizeof(szMode), "%o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string(pszType) + " " + std::to_string(st.st_uid) + " " + szMode;
}

bool OtherUserAvailable()
{
    // Each line of uid_map: first inner id, first outer id, count.
    std::istringstream in(ReadFile("/proc/self/uid_map"));
    unsigned long ulInner = 0, ulOuter = 0, ulCount = 0;
    while (in >> ulInner >> ulOuter >> ulCount) {
        // The first comparison keeps the unsigned subtraction from wrapping. A line "0 100000
        // 65536" covers 65534, since 65534 < 65536; "0 0 1" maps root alone and does not.
        if (NOBODY_UID >= ulInner && NOBODY_UID - ulInner < ulCount) {
            return true;
        }
    }
    return false;
}

int RunAsNobody(const std::string &strCmd)
{
    return RunProgram({"setpriv", "--reuid=" + std::to_string(NOBODY_UID), "--regid=" + std::to_string(NOBODY_UID),
                       "--clear-groups", "/bin/sh", "-c", strCmd});
}

bool PrivateLoopback()
{
    // Runs once per process and keeps its result, failure included. Another unshare() would move
    // the process to a new network, away from servers already started.
    static const bool s_bDone = [] {
        if (unshare(CLONE_NEWNET) != 0) {
            return false;
        }
        int iSock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (iSock < 0) {
            return false;
        }
        struct ifreq stReq {};
        std::strncpy(stReq.ifr_name, "lo", sizeof(stReq.ifr_name) - 1);
        bool bUp = ioctl(iSock, SIOCGIFFLAGS, &stReq) == 0;
        // Adds the up flag to those just read, so the others stay as they were. If the read
        // failed, bUp is false and nothing is set.
        stReq.ifr_flags = static_cast<short>(stReq.ifr_flags | IFF_UP);
        bUp = bUp && ioctl(iSock, SIOCSIFFLAGS, &stReq) == 0;
        close(iSock);
        return bUp;
    }();
    return s_bDone;
}

bool FtpServer::Start(const std::string &strRoot, const std::string &strUser, const std::string &strPassword,
                      double dDelay)
{
    // Ends a server left from an earlier Start(), whose pid would otherwise be overwritten and its
    // process never reaped.
    Stop();
    if (!PrivateLoopback()) {
        return false;
    }
    m_strLog = MakeTempDir("ftpd") + "/commands";
    std::fflush(stdout);
    m_iPid = fork();
    if (m_iPid == 0) {
        std::string strScript = std::string(UPDATE_SOURCE_DIR) + "/tests/unit/acq_ftp_server.py";
        // Set in the child only, so the test's own environment does not change.
        setenv("ACQ_FTP_PASSWORD", strPassword.c_str(), 1);
        execlp("python3", "python3", strScript.c_str(), "21", strRoot.c_str(), strUser.c_str(), m_strLog.c_str(),
               std::to_string(dDelay).c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // The wait ends on the ready line or on the server's exit, so a failed start does not use up
    // the whole time limit. The second read tells the two apart.
    if (WaitUntil([this] { return ReadFile(m_strLog).rfind("ready ", 0) == 0 || Ended(m_iPid); }) &&
        ReadFile(m_strLog).rfind("ready ", 0) == 0) {
        return true;
    }
    Stop();
    return false;
}

void FtpServer::Stop()
{
    if (m_iPid > 0) {
        kill(m_iPid, SIGTERM);
        waitpid(m_iPid, nullptr, 0);
        // Marks the server as gone, so a further Stop(), such as the destructor's, does not signal
        // a pid that may have been reused.
        m_iPid = -1;
    }
}

std::vector<std::string> FtpServer::Commands() const
{
    std::vector<std::string> lines;
    std::ifstream in(m_strLog);
    std::string line;
    while (std::getline(in, line)) {
        // The ready line is the server's start signal, not a command from a client.
        if (line.rfind("ready ", 0) != 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

} // namespace testenv
