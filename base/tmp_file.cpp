// Files under fixed names in /tmp: removed first, made exclusively, never reached through a link.
#include "tmp_file.h"

#include "fd_io.h"
#include "unique_fd.h"
#include "workdir.h"
#include "update_result.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Another user may plant a new file between the removal and the exclusive creation.
constexpr int CREATE_ATTEMPTS = 3;
constexpr std::size_t COPY_CHUNK = 64 * 1024;

// What a bounded removal may still spend: a deadline on the monotonic clock and a number of entries.
struct REMOVE_BUDGET_S {
    long long llDeadlineMs;
    std::size_t ulEntries;
};

long long MonotonicMs()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One more entry within the budget, or false (errno ETIMEDOUT) when it is spent.
bool Afford(REMOVE_BUDGET_S *pstBudget)
{
    if (pstBudget == nullptr) {
        return true;
    }
    if (pstBudget->ulEntries == 0 || MonotonicMs() >= pstBudget->llDeadlineMs) {
        errno = ETIMEDOUT;
        return false;
    }
    --pstBudget->ulEntries;
    return true;
}

struct MADE_S {
    std::string strPath;
    dev_t dev;
    ino_t ino;
};

std::mutex g_stMadeLock;
std::vector<MADE_S> g_vecMade;

void RememberMade(const char *pszPath, const struct stat &st)
{
    std::lock_guard<std::mutex> lock(g_stMadeLock);
    for (MADE_S &stMade : g_vecMade) {
        if (stMade.strPath == pszPath) {
            stMade.dev = st.st_dev;
            stMade.ino = st.st_ino;
            return;
        }
    }
    g_vecMade.push_back({pszPath, st.st_dev, st.st_ino});
}

// Removes the entry without descending: 0 when it is gone, 1 when it is a directory that still
// holds something, -1 on failure.
int RemoveEntry(int iDirFd, const char *pszName)
{
    if (unlinkat(iDirFd, pszName, 0) == 0 || errno == ENOENT) {
        return 0;
    }
    if (errno != EISDIR && errno != EPERM) {
        return UPDATE_RET_FAILED;
    }
    if (unlinkat(iDirFd, pszName, AT_REMOVEDIR) == 0 || errno == ENOENT) {
        return 0;
    }
    return errno == ENOTEMPTY || errno == EEXIST ? 1 : UPDATE_RET_FAILED;
}

int OpenSubdir(int iDirFd, const char *pszName, struct stat *pst)
{
    UniqueFd fd(openat(iDirFd, pszName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd || fstat(fd.get(), pst) != 0) {
        return UPDATE_NO_FD;
    }
    return fd.release();
}

// The first entry of the directory other than . and ..: 1 with its name, 0 when it is empty,
// -1 when it cannot be read. A new open each time: entries removed since are not seen again.
int FirstEntry(int iDirFd, std::string *pstrName)
{
    int iFd = openat(iDirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (iFd < 0) {
        return UPDATE_RET_FAILED;
    }
    UniqueDir dir(fdopendir(iFd));
    if (!dir) {
        close(iFd);
        return UPDATE_RET_FAILED;
    }
    errno = 0;
    while (const struct dirent *pstEnt = readdir(dir.get())) {
        if (std::strcmp(pstEnt->d_name, ".") != 0 && std::strcmp(pstEnt->d_name, "..") != 0) {
            *pstrName = pstEnt->d_name;
            return 1;
        }
    }
    return errno == 0 ? UPDATE_RET_OK : UPDATE_RET_FAILED;
}

// Empties the directory pszName of iDirFd with the tree below it. One directory is open at a
// time and the way back up is ".." checked against the device and inode seen on the way down, so
// neither the depth nor the length of the paths is bounded; links are removed, never followed.
// 0, -1 with errno set (ESTALE: the tree was moved while it was walked).
int EmptyTree(int iDirFd, const char *pszName, REMOVE_BUDGET_S *pstBudget)
{
    struct DOWN_S {
        dev_t dev;
        ino_t ino;
        std::string strName; // the name in the directory above
    };
    std::vector<DOWN_S> vecPath;
    struct stat st {};
    UniqueFd cur(OpenSubdir(iDirFd, pszName, &st));
    if (!cur) {
        return errno == ENOENT ? UPDATE_RET_OK : UPDATE_RET_FAILED;
    }
    vecPath.push_back({st.st_dev, st.st_ino, pszName});
    for (;;) {
        std::string strEntry;
        int iFound = FirstEntry(cur.get(), &strEntry);
        if (iFound < 0) {
            return UPDATE_RET_FAILED;
        }
        if (iFound > 0) {
            if (!Afford(pstBudget)) {
                return UPDATE_RET_FAILED;
            }
            int iRet = RemoveEntry(cur.get(), strEntry.c_str());
            if (iRet < 0) {
                return UPDATE_RET_FAILED;
            }
            if (iRet > 0) {
                UniqueFd sub(OpenSubdir(cur.get(), strEntry.c_str(), &st));
                if (!sub) {
                    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
                        continue; // replaced meanwhile: seen again on the next look
                    }
                    return UPDATE_RET_FAILED;
                }
                vecPath.push_back({st.st_dev, st.st_ino, strEntry});
                cur = std::move(sub);
            }
            continue;
        }
        if (vecPath.size() == 1) {
            return 0;
        }
        const DOWN_S &stAbove = vecPath[vecPath.size() - 2];
        UniqueFd up(OpenSubdir(cur.get(), "..", &st));
        if (!up) {
            return UPDATE_RET_FAILED;
        }
        if (st.st_dev != stAbove.dev || st.st_ino != stAbove.ino) {
            errno = ESTALE;
            return UPDATE_RET_FAILED;
        }
        std::string strDone = vecPath.back().strName;
        vecPath.pop_back();
        cur = std::move(up);
        if (RemoveEntry(cur.get(), strDone.c_str()) < 0) {
            return UPDATE_RET_FAILED;
        }
    }
}

int RemoveAt(int iDirFd, const char *pszName, REMOVE_BUDGET_S *pstBudget = nullptr)
{
    for (int i = 0; i < CREATE_ATTEMPTS; ++i) {
        int iRet = RemoveEntry(iDirFd, pszName);
        if (iRet <= 0) {
            return iRet;
        }
        if (EmptyTree(iDirFd, pszName, pstBudget) != 0 && errno != ESTALE) {
            return UPDATE_RET_FAILED;
        }
    }
    return RemoveEntry(iDirFd, pszName) == 0 ? UPDATE_RET_OK : UPDATE_RET_FAILED;
}

} // namespace

int UPDATE_RemovePath(const char *pszPath)
{
    return RemoveAt(AT_FDCWD, pszPath);
}

int UPDATE_RemoveBounded(const char *pszPath)
{
    REMOVE_BUDGET_S stBudget{MonotonicMs() + UPDATE_REMOVE_MAX_MS, UPDATE_REMOVE_MAX_ENTRIES};
    return RemoveAt(AT_FDCWD, pszPath, &stBudget);
}

int UPDATE_CreateTmpFile(const char *pszPath, int iFlags, mode_t uiMode)
{
    iFlags &= ~(O_TRUNC | O_CREAT | O_EXCL);
    for (int i = 0; i < CREATE_ATTEMPTS; ++i) {
        // Moved aside, not walked: another user's tree may keep growing while it is removed.
        if (UPDATE_MoveAside(pszPath) != 0 &&
            ((errno != EXDEV && errno != ENOENT) || UPDATE_RemoveBounded(pszPath) != 0)) {
            return UPDATE_NO_FD;
        }
        // Nobody else may open it before it has its mode.
        UniqueFd fd(open(pszPath, iFlags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno == EEXIST) {
                continue;
            }
            return UPDATE_NO_FD;
        }
        struct stat st {};
        if (fchmod(fd.get(), uiMode) != 0 || fstat(fd.get(), &st) != 0) {
            int iErr = errno;
            unlink(pszPath);
            errno = iErr;
            return UPDATE_NO_FD;
        }
        RememberMade(pszPath, st);
        return fd.release();
    }
    errno = EEXIST;
    return UPDATE_NO_FD;
}

int UPDATE_OpenTmpFile(const char *pszPath, int iFlags, mode_t uiMode)
{
    struct stat st {};
    // Only a file of this user can be kept: another user's FIFO would block the open, another
    // user's link (hard or symbolic) would lead the write to a file of theirs choosing.
    if (lstat(pszPath, &st) == 0 && st.st_uid == geteuid() &&
        ((S_ISREG(st.st_mode) && st.st_nlink == 1) || S_ISFIFO(st.st_mode))) {
        UniqueFd fd(open(pszPath, (iFlags & ~(O_TRUNC | O_CREAT | O_EXCL)) | O_NOFOLLOW | O_CLOEXEC));
        struct stat stOpen {};
        if (fd && fstat(fd.get(), &stOpen) == 0 && stOpen.st_dev == st.st_dev && stOpen.st_ino == st.st_ino) {
            if (S_ISREG(stOpen.st_mode)) {
                if (((iFlags & O_TRUNC) != 0 && ftruncate(fd.get(), 0) != 0) || fchmod(fd.get(), uiMode) != 0) {
                    return UPDATE_NO_FD;
                }
            }
            return fd.release();
        }
    }
    return UPDATE_CreateTmpFile(pszPath, iFlags, uiMode);
}

bool UPDATE_MadeHere(const char *pszPath)
{
    struct stat st {};
    if (lstat(pszPath, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(g_stMadeLock);
    for (const MADE_S &stMade : g_vecMade) {
        if (stMade.strPath == pszPath) {
            return stMade.dev == st.st_dev && stMade.ino == st.st_ino;
        }
    }
    return false;
}

bool UPDATE_OwnRegularFile(const char *pszPath)
{
    struct stat st {};
    return lstat(pszPath, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

int UPDATE_CopyToTmp(const char *pszSrc, const char *pszDest, mode_t uiMode)
{
    UniqueFd fdIn(open(pszSrc, O_RDONLY | O_CLOEXEC));
    if (!fdIn) {
        return UPDATE_RET_FAILED;
    }
    UniqueFd fdOut(UPDATE_CreateTmpFile(pszDest, O_WRONLY, uiMode));
    if (!fdOut) {
        return UPDATE_RET_FAILED;
    }
    std::vector<unsigned char> vecBuf(COPY_CHUNK);
    bool bOk = true;
    for (;;) {
        ssize_t n = UPDATE_ReadFull(fdIn.get(), vecBuf.data(), vecBuf.size());
        if (n < 0 || (n > 0 && !UPDATE_WriteAll(fdOut.get(), vecBuf.data(), static_cast<std::size_t>(n)))) {
            bOk = false;
            break;
        }
        if (static_cast<std::size_t>(n) < vecBuf.size()) {
            break;
        }
    }
    if (!bOk || close(fdOut.release()) != 0) {
        int iErr = errno;
        unlink(pszDest);
        errno = iErr;
        return UPDATE_RET_FAILED;
    }
    return 0;
}

int UPDATE_ReadSelfLink(char *pszOut, std::size_t ulSize)
{
    ssize_t n = readlink(UPDATE_SELF_EXE, pszOut, ulSize);
    if (n < 0) {
        return UPDATE_RET_FAILED;
    }
    if (static_cast<std::size_t>(n) >= ulSize) {
        errno = ENAMETOOLONG;
        return UPDATE_RET_FAILED;
    }
    pszOut[n] = '\0';
    return 0;
}

int UPDATE_CopySelf(const char *pszDest)
{
    return UPDATE_CopyToTmp(UPDATE_SELF_EXE, pszDest, 0700);
}
