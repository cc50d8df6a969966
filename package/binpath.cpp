#include "binpath.h"

#include "packet_types.h"
#include "update_log.h"
#include "update_result.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <sys/vfs.h>

namespace {

constexpr std::uint32_t TMPFS_MAGIC_VALUE = 0x01021994u;
constexpr std::uint32_t RAMFS_MAGIC_VALUE = 0x858458f6u;

void RemoteFileUnderPath(const UPDATE_PARAM_S *pstParam, char *pszRemoteFile)
{
    // The precision comes from strnlen, so a path that fills szPath without a NUL is not read past
    // its end. "/mnt" becomes "/mnt/Program.bin".
    std::snprintf(pszRemoteFile, UPDATE_BIN_PATH_SIZE, "%.*s/%s",
                  static_cast<int>(strnlen(pstParam->szPath, sizeof(pstParam->szPath))), pstParam->szPath,
                  PACKET_FILE_NAME);
}

} // namespace

void UPDATE_GetBinPath(const UPDATE_PARAM_S *pstParam, char *pszRemoteFile, char *pszBinFile)
{
    const auto usTrans = pstParam->usTransType;
    // A download always lands in /tmp/Program.bin: that file is the package, whatever -path says.
    if (pstParam->usPathFlag == 1 && usTrans != TRANS_TYPE_CLOUD) {
        RemoteFileUnderPath(pstParam, pszRemoteFile);
        if (usTrans == TRANS_TYPE_TFTP || usTrans == TRANS_TYPE_FTP || usTrans == TRANS_TYPE_TFTP2) {
            UPDATE_CopyText(pszBinFile, UPDATE_BIN_PATH_SIZE, PACKET_TMP_PATH);
        } else {
            UPDATE_CopyText(pszBinFile, UPDATE_BIN_PATH_SIZE, pszRemoteFile);
        }
        return;
    }
    UPDATE_CopyText(pszRemoteFile, UPDATE_BIN_PATH_SIZE,
                    usTrans == TRANS_TYPE_CLOUD ? PACKET_TMP_PATH : PACKET_FILE_NAME);
    UPDATE_CopyText(pszBinFile, UPDATE_BIN_PATH_SIZE, PACKET_TMP_PATH);
}

int UPDATE_IsRamFs(const char *pszPath)
{
    struct statfs stFs {};
    if (::statfs(pszPath, &stFs) != 0) {
        UPDATE_LOG("update check fs of file %s error %s.\n", pszPath, std::strerror(errno));
        return 0;
    }
    // f_type is a signed word on 32-bit ARM; compare its 32 bits.
    auto ulType = static_cast<std::uint32_t>(stFs.f_type);
    if (ulType == TMPFS_MAGIC_VALUE || ulType == RAMFS_MAGIC_VALUE) {
        return 1;
    }
    UPDATE_LOG("update file %s in fs 0x%lx (neither 0x%lx nor 0x%lx).\n", pszPath, static_cast<unsigned long>(ulType),
               static_cast<unsigned long>(TMPFS_MAGIC_VALUE), static_cast<unsigned long>(RAMFS_MAGIC_VALUE));
    return 0;
}

int UPDATE_NeedRelocate(const char *pszBinFile)
{
    if (std::strcmp(pszBinFile, PACKET_TMP_PATH) == 0) {
        return 0;
    }
    // A file system that cannot be examined counts as not RAM, so the answer is then to relocate.
    return UPDATE_IsRamFs(pszBinFile) == 1 ? 0 : 1;
}

int UPDATE_GetBinDir(const char *pszBinFile, char *pszDir, std::uint32_t ulSize)
{
    if (ulSize <= 1) {
        return UPDATE_RET_FAILED;
    }
    const char *pszFound = std::strstr(pszBinFile, PACKET_FILE_NAME);
    if (pszFound == nullptr) {
        UPDATE_LOG("update invalid bin file %s (no %s).\n", pszBinFile, PACKET_FILE_NAME);
        return UPDATE_RET_FAILED;
    }
    auto ulLen = static_cast<std::size_t>(pszFound - pszBinFile);
    if (ulLen >= ulSize) {
        UPDATE_LOG("update invalid bin file %s (unexpected size %u, max %u).\n", pszBinFile,
                   static_cast<unsigned>(ulLen), static_cast<unsigned>(ulSize - 1));
        return UPDATE_RET_FAILED;
    }
    if (ulLen == 0) {
        UPDATE_CopyText(pszDir, ulSize, ".");
    } else {
        UPDATE_CopyText(pszDir, ulSize, std::string_view(pszBinFile, ulLen));
    }
    return 0;
}
