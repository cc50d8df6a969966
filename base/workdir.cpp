// The run's private scratch directory: files no other user of the device can see or plant, and
// whatever another user left under a name the run needs, moved out of the way.
#include "workdir.h"

#include "tmp_file.h"
#include "update_log.h"
#include "update_result.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr char WORK_DIR_TEMPLATE[] = "/tmp/update.XXXXXX";
// Deep enough for anything this program puts there; a deeper tree another user renamed in is
// left for the bound to report.
constexpr int DROP_MAX_DEPTH = 48;

std::mutex g_stWorkDirLock;
// Read by a signal handler: written only under the lock, whole before it is used.
char g_szWorkDir[sizeof(WORK_DIR_TEMPLATE)];
std::atomic<unsigned int> g_uiAside{0};

long long NowMs()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct BUDGET_S {
    long long llDeadlineMs;
    std::size_t ulEntries;
};

bool Spent(BUDGET_S *pstBudget)
{
    if (pstBudget->ulEntries == 0 || NowMs() >= pstBudget->llDeadlineMs) {
        errno = ETIMEDOUT;
        return true;
    }
    --pstBudget->ulEntries;
    return false;
}

struct LINUX_DIRENT64_S {
    unsigned long long d_ino;
    long long d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// Empties the directory open at iDirFd, then removes it from iParentFd: system calls only, each
// directory read in one fixed buffer, links removed and never followed. 0, or -1 (the bound, or
// a failure: what is left stays).
int DropTree(int iParentFd, const char *pszName, int iDepth, BUDGET_S *pstBudget)
{
    if (unlinkat(iParentFd, pszName, 0) == 0 || errno == ENOENT) {
        return 0;
    }
    if (errno != EISDIR && errno != EPERM) {
        return UPDATE_RET_FAILED;
    }
    if (unlinkat(iParentFd, pszName, AT_REMOVEDIR) == 0 || errno == ENOENT) {
        return 0;
    }
    if (iDepth >= DROP_MAX_DEPTH) {
        return UPDATE_RET_FAILED;
    }
    int iFd = openat(iParentFd, pszName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (iFd < 0) {
        return UPDATE_RET_FAILED;
    }
    alignas(8) char acBuf[2048];
    int iRet = 0;
    for (;;) {
        long lGot = syscall(SYS_getdents64, iFd, acBuf, sizeof(acBuf));
        if (lGot <= 0) {
            iRet = lGot < 0 ? UPDATE_RET_FAILED : UPDATE_RET_OK;
            break;
        }
        bool bRemoved = false;
        for (long lAt = 0; lAt < lGot;) {
            auto *pstEnt = reinterpret_cast<LINUX_DIRENT64_S *>(acBuf + lAt);
            lAt += pstEnt->d_reclen;
            const char *pszEntry = pstEnt->d_name;
            if (std::strcmp(pszEntry, ".") == 0 || std::strcmp(pszEntry, "..") == 0) {
                continue;
            }
            if (Spent(pstBudget) || DropTree(iFd, pszEntry, iDepth + 1, pstBudget) != 0) {
                close(iFd);
                return UPDATE_RET_FAILED;
            }
            bRemoved = true;
        }
        if (bRemoved) {
            // Read again from the start: a directory that shrank is not read past its end.
            lseek(iFd, 0, SEEK_SET);
        }
    }
    close(iFd);
    if (iRet != 0) {
        return UPDATE_RET_FAILED;
    }
    return unlinkat(iParentFd, pszName, AT_REMOVEDIR) == 0 || errno == ENOENT ? UPDATE_RET_OK : UPDATE_RET_FAILED;
}

int DropBounded(const char *pszPath)
{
    BUDGET_S stBudget{NowMs() + UPDATE_REMOVE_MAX_MS, UPDATE_REMOVE_MAX_ENTRIES};
    return DropTree(AT_FDCWD, pszPath, 0, &stBudget);
}

} // namespace

const char *UPDATE_WorkDir()
{
    std::lock_guard<std::mutex> lock(g_stWorkDirLock);
    if (g_szWorkDir[0] == '\0') {
        char szDir[sizeof(WORK_DIR_TEMPLATE)];
        std::memcpy(szDir, WORK_DIR_TEMPLATE, sizeof(szDir));
        // mkdtemp makes the directory with mode 0700 under a name nobody could have taken.
        if (mkdtemp(szDir) == nullptr || chmod(szDir, 0700) != 0) {
            UPDATE_LOG("failed to make a work directory in /tmp: %s\n", std::strerror(errno));
            return nullptr;
        }
        std::memcpy(g_szWorkDir, szDir, sizeof(g_szWorkDir));
    }
    return g_szWorkDir;
}

void UPDATE_RemoveWorkDir()
{
    std::lock_guard<std::mutex> lock(g_stWorkDirLock);
    if (g_szWorkDir[0] == '\0') {
        return;
    }
    if (UPDATE_RemoveBounded(g_szWorkDir) != 0) {
        UPDATE_LOGF("failed to remove the work directory %s: %s\n", g_szWorkDir,
                    errno == ETIMEDOUT ? "more than its removal may take, left" : std::strerror(errno));
    }
    g_szWorkDir[0] = '\0';
}

void UPDATE_DropWorkDirNow()
{
    if (g_szWorkDir[0] != '\0') {
        const int iErr = errno;
        (void)DropBounded(g_szWorkDir);
        errno = iErr;
    }
}

int UPDATE_MoveAside(const char *pszPath)
{
    // A file, a link or an empty directory goes in one call of its own.
    if (unlinkat(AT_FDCWD, pszPath, 0) == 0 || errno == ENOENT) {
        return 0;
    }
    if (errno != EISDIR && errno != EPERM) {
        return UPDATE_RET_FAILED;
    }
    if (unlinkat(AT_FDCWD, pszPath, AT_REMOVEDIR) == 0 || errno == ENOENT) {
        return 0;
    }
    if (errno != ENOTEMPTY && errno != EEXIST) {
        return UPDATE_RET_FAILED;
    }
    const char *pszDir = UPDATE_WorkDir();
    if (pszDir == nullptr) {
        errno = ENOENT;
        return UPDATE_RET_FAILED;
    }
    char szAside[sizeof(WORK_DIR_TEMPLATE) + 32];
    std::snprintf(szAside, sizeof(szAside), "%s/aside.%u", pszDir, g_uiAside.fetch_add(1));
    if (rename(pszPath, szAside) != 0) {
        return errno == ENOENT ? UPDATE_RET_OK : UPDATE_RET_FAILED;
    }
    return 0;
}
