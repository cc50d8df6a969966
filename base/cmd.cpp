// Running shell commands and argument vectors, and the small operations built on them.
#include "cmd.h"

#include "update_argv.h"
#include "update_log.h"
#include "fd_io.h"
#include "unique_fd.h"
#include "workdir.h"
#include "update_result.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <initializer_list>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <utility>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

bool g_bDaemonsStopped = false;
// The program an UPDATE_RunArgv call waits for; 0 when none.
std::atomic<pid_t> g_iWaitedChild{0};

struct WaitedChild {
    explicit WaitedChild(pid_t pid)
    {
        g_iWaitedChild.store(pid);
    }
    ~WaitedChild()
    {
        g_iWaitedChild.store(0);
    }
    WaitedChild(const WaitedChild &) = delete;
    WaitedChild &operator=(const WaitedChild &) = delete;
};

struct PROC_TICKS_S {
    pid_t iParent;
    unsigned long long ullTicks; // own and waited-for children's user and system time
};

// The parent and the processor time of a process from its stat line; false when it is gone.
bool ReadTicks(const char *pszPid, PROC_TICKS_S *pstOut)
{
    UniqueFd fd(open((std::string("/proc/") + pszPid + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    char szBuf[1024];
    ssize_t n = fd ? UPDATE_ReadFull(fd.get(), szBuf, sizeof(szBuf) - 1) : -1;
    if (n <= 0) {
        return false;
    }
    szBuf[n] = '\0';
    const char *pszEnd = std::strrchr(szBuf, ')');
    char cState = 0;
    int iParent = 0;
    unsigned long long aull[4] = {};
    if (pszEnd == nullptr || std::sscanf(pszEnd + 1, " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %llu %llu",
                                         &cState, &iParent, &aull[0], &aull[1], &aull[2], &aull[3]) != 6) {
        return false;
    }
    *pstOut = PROC_TICKS_S{iParent, aull[0] + aull[1] + aull[2] + aull[3]};
    return true;
}

// Finds a program through PATH the way a shell would; empty when not found.
std::string SearchPath(const char *pszName)
{
    if (std::strchr(pszName, '/') != nullptr) {
        return pszName;
    }
    const char *pszPath = std::getenv("PATH");
    std::string strPath = pszPath != nullptr ? pszPath : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    std::size_t ulStart = 0;
    while (ulStart <= strPath.size()) {
        std::size_t ulEnd = strPath.find(':', ulStart);
        if (ulEnd == std::string::npos) {
            ulEnd = strPath.size();
        }
        // An empty PATH element means the current directory.
        std::string strCand = ulEnd > ulStart ? strPath.substr(ulStart, ulEnd - ulStart) : std::string(1, '.');
        strCand.append(1, '/').append(pszName);
        if (access(strCand.c_str(), X_OK) == 0) {
            struct stat st {};
            if (stat(strCand.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                return strCand;
            }
        }
        ulStart = ulEnd + 1;
    }
    return {};
}

// The effective user of the process, from its status file; false when it cannot be read.
bool ProcessEuid(const std::string &strDir, uid_t *puiEuid)
{
    UniqueFd fd(open((strDir + "/status").c_str(), O_RDONLY | O_CLOEXEC));
    char szBuf[4096];
    ssize_t n = fd ? UPDATE_ReadFull(fd.get(), szBuf, sizeof(szBuf) - 1) : -1;
    if (n <= 0) {
        return false;
    }
    szBuf[n] = '\0';
    const char *pszUid = std::strstr(szBuf, "\nUid:");
    unsigned long ulReal = 0;
    unsigned long ulEffective = 0;
    if (pszUid == nullptr || std::sscanf(pszUid + 5, "%lu %lu", &ulReal, &ulEffective) != 2) {
        return false;
    }
    *puiEuid = static_cast<uid_t>(ulEffective);
    return true;
}

// The parent of the process, from its stat line (the command name in parentheses may hold
// anything, so the fields are read after its last parenthesis); 0 when unknown.
pid_t ParentOf(pid_t pid)
{
    UniqueFd fd(open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    char szBuf[1024];
    ssize_t n = fd ? UPDATE_ReadFull(fd.get(), szBuf, sizeof(szBuf) - 1) : -1;
    if (n <= 0) {
        return 0;
    }
    szBuf[n] = '\0';
    const char *pszEnd = std::strrchr(szBuf, ')');
    int iParent = 0;
    char cState = 0;
    if (pszEnd == nullptr || std::sscanf(pszEnd + 1, " %c %d", &cState, &iParent) != 2) {
        return 0;
    }
    return iParent;
}

// The processes this one was started from: a run's own program under hand-over is one run with
// it, not a second instance.
std::vector<pid_t> Ancestors()
{
    std::vector<pid_t> vecPids;
    for (pid_t pid = getppid(); pid > 1 && vecPids.size() < 4096; pid = ParentOf(pid)) {
        vecPids.push_back(pid);
    }
    return vecPids;
}

struct EXE_ID_S {
    dev_t dev;
    ino_t ino;
};

bool SameExe(const struct stat &st, const std::vector<EXE_ID_S> &vecExes)
{
    for (const EXE_ID_S &stExe : vecExes) {
        if (st.st_dev == stExe.dev && st.st_ino == stExe.ino) {
            return true;
        }
    }
    return false;
}

int OpenRedirect(const char *pszPath, bool bAppend)
{
    if (bAppend) {
        return UPDATE_OpenLogFile(pszPath); // the update log, the fetch tools' errors appended
    }
    return open(pszPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
}

} // namespace

int UPDATE_RunCmd(const char *pszCmd)
{
    int iStatus = std::system(pszCmd);
    if (iStatus == 0) {
        return 0;
    }
    if (iStatus != -1 && WIFEXITED(iStatus)) {
        return WEXITSTATUS(iStatus);
    }
    return UPDATE_RET_FAILED;
}

unsigned long long UPDATE_CommandActivity()
{
    const pid_t iChild = g_iWaitedChild.load();
    if (iChild <= 0) {
        return 0;
    }
    std::vector<std::pair<pid_t, PROC_TICKS_S>> vecProcs;
    if (UniqueDir dir{opendir("/proc")}) {
        while (const dirent *pstEntry = readdir(dir.get())) {
            PROC_TICKS_S stTicks{};
            if (pstEntry->d_name[0] >= '1' && pstEntry->d_name[0] <= '9' && ReadTicks(pstEntry->d_name, &stTicks)) {
                vecProcs.emplace_back(static_cast<pid_t>(std::atoi(pstEntry->d_name)), stTicks);
            }
        }
    }
    // The waited program and everything it started, however deep.
    std::vector<pid_t> vecTree{iChild};
    unsigned long long ullTicks = 1;
    for (std::size_t i = 0; i < vecTree.size(); ++i) {
        for (const auto &[pid, stTicks] : vecProcs) {
            if (pid == vecTree[i]) {
                ullTicks += stTicks.ullTicks;
            } else if (stTicks.iParent == vecTree[i]) {
                vecTree.push_back(pid);
            }
        }
    }
    return ullTicks;
}

int UPDATE_RunArgv(char *const apszArgv[])
{
    return UPDATE_RunArgvEx(apszArgv, UPDATE_RUN_OPT_S{});
}

int UPDATE_RunArgvEx(char *const apszArgv[], const UPDATE_RUN_OPT_S &stOpt)
{
    std::string strProg = apszArgv[0] != nullptr ? apszArgv[0] : "";
    if (stOpt.bSearchPath) {
        std::string strFound = SearchPath(strProg.c_str());
        if (!strFound.empty()) {
            strProg = strFound;
        }
    }
    UniqueFd fdOut;
    UniqueFd fdErr;
    if (stOpt.pszStdout != nullptr) {
        fdOut.reset(OpenRedirect(stOpt.pszStdout, stOpt.bStdoutAppend));
    }
    if (stOpt.pszStderr != nullptr) {
        fdErr.reset(OpenRedirect(stOpt.pszStderr, stOpt.bStderrAppend));
    }
    // The child reports a failed exec through this pipe; it closes on a successful exec.
    int aiPipe[2];
    if (pipe2(aiPipe, O_CLOEXEC) != 0) {
        UPDATE_LOG("Failed to create pipe %s\n", std::strerror(errno));
        return UPDATE_RET_FAILED;
    }
    UniqueFd fdRead(aiPipe[0]);
    UniqueFd fdWrite(aiPipe[1]);
    const char *pszProg = strProg.c_str();
    int iOut = fdOut.get();
    int iErr = fdErr.get();
    int iWrite = fdWrite.get();
    struct rlimit stFsize {};
    stFsize.rlim_cur = stOpt.ullFileSizeLimit >= static_cast<unsigned long long>(RLIM_INFINITY)
                           ? RLIM_INFINITY
                           : static_cast<rlim_t>(stOpt.ullFileSizeLimit);
    stFsize.rlim_max = stFsize.rlim_cur;

    pid_t pid = vfork();
    if (pid < 0) {
        UPDATE_LOG("Failed to vfork %s\n", std::strerror(errno));
        return UPDATE_RET_FAILED;
    }
    if (pid == 0) {
        if (iOut >= 0) {
            dup2(iOut, STDOUT_FILENO);
        }
        if (iErr >= 0) {
            dup2(iErr, STDERR_FILENO);
        }
        // The kernel stops a writer at the limit (SIGXFSZ); only the child is limited.
        if (stOpt.ullFileSizeLimit != 0 && setrlimit(RLIMIT_FSIZE, &stFsize) != 0) {
            int iErrno = errno;
            ssize_t n = write(iWrite, &iErrno, sizeof(iErrno));
            (void)n;
            _exit(1);
        }
        execv(pszProg, apszArgv);
        int iErrno = errno;
        ssize_t n = write(iWrite, &iErrno, sizeof(iErrno));
        (void)n;
        _exit(1);
    }
    fdWrite.reset();
    const WaitedChild waited(pid);
    int iExecErrno = 0;
    bool bExecFailed =
        UPDATE_ReadFull(fdRead.get(), &iExecErrno, sizeof(iExecErrno)) == static_cast<ssize_t>(sizeof(iExecErrno));

    for (;;) {
        int iStatus = 0;
        pid_t w = waitpid(pid, &iStatus, WUNTRACED | WCONTINUED);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            UPDATE_LOG("Failed to waitpid %s\n", std::strerror(errno));
            return UPDATE_RET_FAILED;
        }
        if (WIFSIGNALED(iStatus)) {
            UPDATE_LOG("%d killed by signal %d\n", static_cast<int>(pid), WTERMSIG(iStatus));
            return UPDATE_RET_FAILED;
        }
        if (WIFSTOPPED(iStatus)) {
            UPDATE_LOG("%d stopped by signal %d\n", static_cast<int>(pid), WSTOPSIG(iStatus));
            continue;
        }
        if (WIFCONTINUED(iStatus)) {
            UPDATE_LOG("%d continued by signal\n", static_cast<int>(pid));
            continue;
        }
        if (WIFEXITED(iStatus)) {
            if (bExecFailed) {
                UPDATE_LOG("Failed to exe cmd %s\n", std::strerror(iExecErrno));
                return UPDATE_RUN_NOT_EXECUTED;
            }
            return WEXITSTATUS(iStatus);
        }
    }
}

bool UPDATE_ProgramFound(const char *pszName)
{
    std::string strFound = SearchPath(pszName);
    return !strFound.empty() && access(strFound.c_str(), X_OK) == 0;
}

int UPDATE_StopDaemons()
{
    g_bDaemonsStopped = true;
    return UPDATE_RunCmd("killall daemon core");
}

bool UPDATE_DaemonsStopped()
{
    return g_bDaemonsStopped;
}

namespace {

// As "rm -rf NAME..." would leave them, without walking a tree another user may keep filling:
// such a tree goes into the run's private directory, removed with it. 0, or 1 as rm fails.
int FreeNames(std::initializer_list<const char *> names)
{
    int iRet = 0;
    for (const char *pszName : names) {
        if (UPDATE_MoveAside(pszName) != 0 &&
            ((errno != EXDEV && errno != ENOENT) || UPDATE_RemoveBounded(pszName) != 0)) {
            iRet = 1;
        }
    }
    return iRet;
}

} // namespace

int UPDATE_CleanPkgTmp()
{
    return FreeNames({"/tmp/Program.bin", "/tmp/psResult"});
}

int UPDATE_CleanTmp()
{
    UPDATE_CleanPkgTmp();
    return FreeNames({"/tmp/update_rate.log"});
}

int FUNC_CountPid(const char *pszName, const char *pszCopy)
{
    if (pszName == nullptr) {
        return UPDATE_RET_FAILED;
    }
    // Instances are this program run by this program's user: from this executable or from the
    // relocated copy, when that is this user's own file. Names prove nothing: any user may start
    // a program called update.
    std::vector<EXE_ID_S> vecExes;
    struct stat st {};
    if (stat("/proc/self/exe", &st) == 0) {
        vecExes.push_back({st.st_dev, st.st_ino});
    }
    if (pszCopy != nullptr && lstat(pszCopy, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        vecExes.push_back({st.st_dev, st.st_ino});
    }
    // Read from /proc directly: a file of the count in /tmp could be another user's link.
    UniqueDir dir(opendir("/proc"));
    if (!dir) {
        UPDATE_LOGF("FUNC_CountPid(),open pipeline err");
        return UPDATE_RET_FAILED;
    }
    const std::vector<pid_t> vecAncestors = Ancestors();
    int iCount = 0;
    while (const struct dirent *pstEnt = readdir(dir.get())) {
        if (std::strspn(pstEnt->d_name, "0123456789") != std::strlen(pstEnt->d_name) ||
            std::find(vecAncestors.begin(), vecAncestors.end(), std::atoi(pstEnt->d_name)) != vecAncestors.end()) {
            continue;
        }
        std::string strDir = std::string("/proc/") + pstEnt->d_name;
        uid_t uiEuid = 0;
        if (ProcessEuid(strDir, &uiEuid) && uiEuid == geteuid() && stat((strDir + "/exe").c_str(), &st) == 0 &&
            SameExe(st, vecExes)) {
            ++iCount;
        }
    }
    if (iCount == 0) {
        UPDATE_LOGF("fgets psResult file failed");
        return UPDATE_RET_FAILED;
    }
    UPDATE_LOGF("Runing %s count is: %d\n", pszName, iCount);
    return iCount;
}
