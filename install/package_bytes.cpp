#include "package_bytes.h"

#include "download_limit.h"
#include "package/packet.h"
#include "fd_io.h"
#include "package_file.h"
#include "packet_types.h"
#include "tmp_file.h"
#include "update_fault.h"
#include "update_log.h"
#include "update_status_file.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t TMPFS_MAGIC_VALUE = 0x01021994u;
constexpr std::uint32_t RAMFS_MAGIC_VALUE = 0x858458f6u;

// A directory whose entries only root can change: root's, and closed to others or sticky (where
// no one may rename or remove another's file).
bool RootOnlyDir(const std::string &strDir)
{
    struct stat st {};
    return lstat(strDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

// Whether only root can change the open file's bytes and the name *pstrPath then gives it.
bool OnlyRootChanges(int iFd, const char *pszBinFile, std::string *pstrPath)
{
    struct stat st {};
    struct statfs stFs {};
    if (fstat(iFd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || fstatfs(iFd, &stFs) != 0) {
        return false;
    }
    // Memory only: a share or a stick can change under the kernel's feet.
    auto ulType = static_cast<std::uint32_t>(stFs.f_type);
    if (ulType != TMPFS_MAGIC_VALUE && ulType != RAMFS_MAGIC_VALUE) {
        return false;
    }
    char szReal[PATH_MAX];
    if (realpath(pszBinFile, szReal) == nullptr) {
        return false;
    }
    std::string strReal = szReal;
    for (std::size_t ulSlash = strReal.rfind('/'); ulSlash != std::string::npos && ulSlash > 0;
         ulSlash = strReal.rfind('/', ulSlash - 1)) {
        if (!RootOnlyDir(strReal.substr(0, ulSlash))) {
            return false;
        }
    }
    // With every directory fixed, the name now stays with the file that was opened.
    struct stat stName {};
    if (!RootOnlyDir("/") || lstat(strReal.c_str(), &stName) != 0 || stName.st_dev != st.st_dev ||
        stName.st_ino != st.st_ino) {
        return false;
    }
    *pstrPath = std::move(strReal);
    return true;
}

// Copies the open package into the work directory: the copy's descriptor, or -1 (logged).
int CopyPrivate(int iFd, const char *pszBinFile, const std::string &strCopy)
{
    struct stat st {};
    if (fstat(iFd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // A FIFO or a device could hand each reader other bytes.
        UPDATE_LOG("Get version failed (error %s)\n", std::strerror(S_ISREG(st.st_mode) ? errno : EINVAL));
        return UPDATE_RET_FAILED;
    }
    // The copy lives in /tmp, the recorder's memory, as a download would.
    UPDATE_DL_LIMIT_S stLimit = UPDATE_DownloadLimit();
    if (static_cast<std::uint64_t>(st.st_size) > stLimit.ullBytes) {
        UPDATE_ReportTooLarge(stLimit, static_cast<std::uint64_t>(st.st_size));
        return UPDATE_RET_FAILED;
    }
    UniqueFd fdOut(UPDATE_CreateTmpFile(strCopy.c_str(), O_RDWR, 0600));
    UniqueMalloc<unsigned char> pucBuf(PACKET_AllocCopyBuffer());
    if (!fdOut || !pucBuf) {
        UPDATE_LOG("failed to copy %s to %s: %s\n", pszBinFile, strCopy.c_str(), std::strerror(errno));
        return UPDATE_RET_FAILED;
    }
    std::uint64_t ullDone = 0;
    UPDATE_StatusComponent("");
    UPDATE_StatusPhase(UPDATE_PHASE_COPY, static_cast<std::uint64_t>(st.st_size));
    for (;;) {
        ssize_t n = pread(iFd, pucBuf.get(), PACKET_COPY_BUFFER_SIZE, static_cast<off_t>(ullDone));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0) {
            break;
        }
        if (n < 0 || !UPDATE_WriteAll(fdOut.get(), pucBuf.get(), static_cast<std::size_t>(n))) {
            UPDATE_LOG("failed to copy %s to %s: %s\n", pszBinFile, strCopy.c_str(), std::strerror(errno));
            unlink(strCopy.c_str());
            return UPDATE_RET_FAILED;
        }
        ullDone += static_cast<std::uint64_t>(n);
        UPDATE_StatusBytes(ullDone);
        // A file that grows while it is copied is held to the same limit.
        if (ullDone > stLimit.ullBytes) {
            UPDATE_ReportTooLarge(stLimit, ullDone);
            unlink(strCopy.c_str());
            return UPDATE_RET_FAILED;
        }
    }
    UPDATE_LOGF("package %s copied to %s (%llu bytes): the run reads only the copy.\n", pszBinFile, strCopy.c_str(),
                static_cast<unsigned long long>(ullDone));
    return fdOut.release();
}

} // namespace

int INSTALL_OpenPackage(const char *pszBinFile, const char *(*pfnWorkDir)(), INSTALL_PACKAGE_S *pstPkg)
{
    UPDATE_LOGF("open file:%s\n", pszBinFile);
    UniqueFd fd(UPDATE_OpenPackageFile(pszBinFile));
    if (!fd) {
        UPDATE_ReportPackageOpen(pszBinFile);
        return UPDATE_RET_FAILED;
    }
    std::string strPath;
    if (pfnWorkDir == nullptr || OnlyRootChanges(fd.get(), pszBinFile, &strPath)) {
        if (pfnWorkDir == nullptr) {
            strPath = pszBinFile;
        } else {
            UPDATE_LOGF("package %s: only root can change it, read where it is.\n", strPath.c_str());
        }
        pstPkg->fd = std::move(fd);
        pstPkg->strPath = std::move(strPath);
        pstPkg->bCopied = false;
        return 0;
    }
    const char *pszWorkDir = pfnWorkDir();
    if (pszWorkDir == nullptr) {
        return UPDATE_RET_FAILED; // the work directory's failure is logged where it was made
    }
    std::string strCopy = std::string(pszWorkDir) + "/" + PACKET_FILE_NAME;
    UniqueFd fdCopy(CopyPrivate(fd.get(), pszBinFile, strCopy));
    if (!fdCopy) {
        return UPDATE_RET_FAILED;
    }
    pstPkg->fd = std::move(fdCopy);
    pstPkg->strPath = std::move(strCopy);
    pstPkg->bCopied = true;
    return 0;
}
