#include "package_file.h"

#include "fd_io.h"
#include "packet_types.h"
#include "tmp_file.h"
#include "unique_fd.h"
#include "update_fault.h"
#include "update_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>

bool UPDATE_ReadHeadArea(int iFd, PACKET_HEAD_AREA_S *pst, std::size_t ulLen)
{
    *pst = PACKET_HEAD_AREA_S{};
    ulLen = std::min<std::size_t>(ulLen, pst->aucBytes.size());
    unsigned char *puc = pst->aucBytes.data();
    bool bFailed = false;
    pst->ulRead = fd_io::Transfer(
        ulLen, [&](std::size_t ulAt) { return ::pread(iFd, puc + ulAt, ulLen - ulAt, static_cast<off_t>(ulAt)); },
        &bFailed);
    return !bFailed;
}

bool UPDATE_TmpPackageRefused(const char *pszFile)
{
    struct stat stFile {};
    struct stat stTmp {};
    if (lstat(pszFile, &stFile) != 0 || lstat(PACKET_TMP_PATH, &stTmp) != 0 || stFile.st_dev != stTmp.st_dev ||
        stFile.st_ino != stTmp.st_ino || UPDATE_OwnRegularFile(PACKET_TMP_PATH)) {
        return false;
    }
    UPDATE_LOG("%s is not a file of this program's user, it is not taken.\n", pszFile);
    return true;
}

int UPDATE_OpenPackageFile(const char *pszFile)
{
    struct stat stName {};
    struct stat stTarget {};
    if (pszFile == nullptr) {
        errno = EINVAL;
        return UPDATE_NO_FD;
    }
    if (lstat(pszFile, &stName) != 0 || stat(pszFile, &stTarget) != 0) {
        return UPDATE_NO_FD;
    }
    if (!S_ISREG(stTarget.st_mode)) {
        errno = EINVAL;
        return UPDATE_NO_FD;
    }
    int iFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (!S_ISLNK(stName.st_mode)) {
        iFlags |= O_NOFOLLOW;
    }
    UniqueFd fd(open(pszFile, iFlags));
    struct stat stOpen {};
    if (!fd) {
        // O_NOFOLLOW met a link put there since the look.
        if (errno == ELOOP) {
            errno = EINVAL;
        }
        return UPDATE_NO_FD;
    }
    if (fstat(fd.get(), &stOpen) != 0) {
        return UPDATE_NO_FD;
    }
    if (!S_ISREG(stOpen.st_mode) || stOpen.st_dev != stTarget.st_dev || stOpen.st_ino != stTarget.st_ino) {
        errno = EINVAL;
        return UPDATE_NO_FD;
    }
    // Reads block from here on: O_NONBLOCK was only for the open.
    int iFl = fcntl(fd.get(), F_GETFL);
    if (iFl < 0 || fcntl(fd.get(), F_SETFL, iFl & ~O_NONBLOCK) != 0) {
        return UPDATE_NO_FD;
    }
    return fd.release();
}

namespace {

std::string_view AreaText(const char *pszArea, std::size_t ulSize)
{
    return {pszArea, strnlen(pszArea, ulSize)};
}

bool Printable(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

std::string Escaped(std::string_view text)
{
    std::string str;
    for (char c : text) {
        auto uc = static_cast<unsigned char>(c);
        if (uc >= 0x20 && uc <= 0x7e && uc != '\\') {
            str += c;
        } else {
            char szHex[5];
            std::snprintf(szHex, sizeof(szHex), "\\x%02x", uc);
            str += szHex;
        }
    }
    return str;
}

} // namespace

bool UPDATE_HeadHasFields(const char *pszHead)
{
    if (pszHead == nullptr) {
        return false;
    }
    // An area without a NUL is cut by its last byte, as the head's readers cut it.
    const std::string_view head = AreaText(pszHead, PACKET_HEAD_TEXT_SIZE - 1);
    std::size_t ulAt = 0;
    for (int i = 0; i < 3; ++i) {
        ulAt = head.find('$', ulAt);
        if (ulAt == std::string_view::npos) {
            return false;
        }
        ++ulAt;
    }
    std::string_view crc = head.substr(ulAt, head.find('$', ulAt) - ulAt);
    if (!crc.empty() && crc.front() == '-') {
        crc.remove_prefix(1);
    }
    return !crc.empty() && std::all_of(crc.begin(), crc.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool UPDATE_HeadParses(const char *pszHead, const char *pszCompatList)
{
    if (pszHead == nullptr || pszCompatList == nullptr) {
        return false;
    }
    return Printable(AreaText(pszHead, PACKET_HEAD_TEXT_SIZE - 1)) &&
           Printable(AreaText(pszCompatList, PACKET_COMPAT_LIST_SIZE - 1)) && UPDATE_HeadHasFields(pszHead);
}

void UPDATE_LogPackageHead(const char *pszHead, const char *pszCompatList)
{
    UPDATE_LOGF("read head:%s, compatlist: %s\n", Escaped(AreaText(pszHead, PACKET_HEAD_TEXT_SIZE)).c_str(),
                Escaped(AreaText(pszCompatList, PACKET_COMPAT_LIST_SIZE)).c_str());
}

void UPDATE_ReportPackageOpen(const char *pszFile)
{
    const int iErr = errno;
    std::string strWhy = std::strerror(iErr);
    if (iErr == EINVAL) {
        UPDATE_LOG("package %s is no regular file, not opened.\n", pszFile);
        strWhy = "it is no regular file";
    }
    UPDATE_LOG("Get version failed (error %s)\n", std::strerror(iErr));
    UPDATE_FAULT_S stFault = UPDATE_Fault(UPDATE_RET_FAILED, strWhy);
    stFault.eKind = UPDATE_FAULT_NO_PACKAGE;
    stFault.strSubject = pszFile;
    UPDATE_NoteFault(stFault);
}

int UPDATE_ReadPackageHead(const char *pszFile, char *pszHead, char *pszCompatList)
{
    UPDATE_LOGF("open file:%s\n", pszFile);
    UniqueFd fd(UPDATE_OpenPackageFile(pszFile));
    if (!fd) {
        UPDATE_ReportPackageOpen(pszFile);
        return UPDATE_RET_FAILED;
    }
    if (pszHead == nullptr || pszCompatList == nullptr) {
        UPDATE_LOG("Read version file failed!");
        return UPDATE_RET_FAILED;
    }
    PACKET_HEAD_AREA_S stArea;
    if (!UPDATE_ReadHeadArea(fd.get(), &stArea, PACKET_COUNT_OFFSET)) {
        UPDATE_LOG("Read version file failed!");
        return UPDATE_RET_FAILED;
    }
    std::memcpy(pszHead, stArea.HeadText(), PACKET_HEAD_TEXT_SIZE);
    std::memcpy(pszCompatList, stArea.CompatList(), PACKET_COMPAT_LIST_SIZE);
    // The areas are the caller's to judge; only a head's text reaches the log.
    if (UPDATE_HeadParses(pszHead, pszCompatList)) {
        UPDATE_LogPackageHead(pszHead, pszCompatList);
    } else {
        UPDATE_LOGF("read head: no package head, not logged.\n");
    }
    return 0;
}
