#include "package_file.h"

#include "fd_io.h"
#include "packet_types.h"
#include "tmp_file.h"
#include "unique_fd.h"
#include "update_fault.h"
#include "update_log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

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

int UPDATE_ReadPackageHead(const char *pszFile, char *pszHead, char *pszCompatList)
{
    UPDATE_LOGF("open file:%s\n", pszFile);
    UniqueFd fd(open(pszFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        const int iErr = errno;
        UPDATE_LOG("Get version failed (error %s)\n", std::strerror(iErr));
        UPDATE_FAULT_S stFault = UPDATE_Fault(UPDATE_RET_FAILED, std::strerror(iErr));
        stFault.eKind = UPDATE_FAULT_NO_PACKAGE;
        stFault.strSubject = pszFile;
        UPDATE_NoteFault(stFault);
        return -1;
    }
    if (pszHead == nullptr || pszCompatList == nullptr) {
        UPDATE_LOG("Read version file failed!");
        return -1;
    }
    if (UPDATE_ReadFull(fd.get(), pszHead, PACKET_HEAD_TEXT_SIZE) < 0 ||
        UPDATE_ReadFull(fd.get(), pszCompatList, PACKET_COMPAT_LIST_SIZE) < 0) {
        UPDATE_LOG("Read version file failed!");
        return -1;
    }
    UPDATE_LOGF("read head:%.*s, compatlist: %.*s\n", static_cast<int>(strnlen(pszHead, PACKET_HEAD_TEXT_SIZE)),
                pszHead, static_cast<int>(strnlen(pszCompatList, PACKET_COMPAT_LIST_SIZE)), pszCompatList);
    return 0;
}
