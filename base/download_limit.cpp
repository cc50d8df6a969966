#include "download_limit.h"

#include "build_config.h"
#include "packet_types.h"
#include "update_fault.h"
#include "update_log.h"

#include <limits>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace {

std::uint64_t g_ullPackageBound = 0;

} // namespace

void UPDATE_SetPackageBound(std::uint64_t ullBytes)
{
    g_ullPackageBound = ullBytes;
}

UPDATE_DL_LIMIT_S UPDATE_DownloadLimit()
{
    UPDATE_DL_LIMIT_S stLimit;
    stLimit.ullBytes = std::numeric_limits<std::uint64_t>::max();
    stLimit.pszWhy = "no limit";
    if (g_ullPackageBound != 0) {
        stLimit.ullBytes = g_ullPackageBound;
        stLimit.pszWhy = "the flash partitions and the package head";
    }
    struct statvfs stFs {};
    if (statvfs("/tmp", &stFs) == 0) {
        auto ullFree = static_cast<std::uint64_t>(stFs.f_bavail) * stFs.f_frsize;
        struct stat st {};
        if (lstat(PACKET_TMP_PATH, &st) == 0 && S_ISREG(st.st_mode)) {
            ullFree += static_cast<std::uint64_t>(st.st_blocks) * 512;
        }
        const std::uint64_t ullReserve = static_cast<std::uint64_t>(UPDATE_TMP_RESERVE_KIB) * 1024;
        stLimit.ullTmpFree = ullFree;
        stLimit.ullReserve = ullReserve;
        std::uint64_t ullTmp = ullFree > ullReserve ? ullFree - ullReserve : 0;
        if (ullTmp < stLimit.ullBytes) {
            stLimit.ullBytes = ullTmp;
            stLimit.pszWhy = "the free space of /tmp less its reserve";
            stLimit.bTmp = true;
        }
    }
    UPDATE_LOGF("download limit %llu bytes: %s.\n", static_cast<unsigned long long>(stLimit.ullBytes), stLimit.pszWhy);
    return stLimit;
}

void UPDATE_ReportTooLarge(const UPDATE_DL_LIMIT_S &stLimit, std::uint64_t ullSize)
{
    UPDATE_LOG("package refused: more than %llu bytes, the limit set by %s.\n",
               static_cast<unsigned long long>(stLimit.ullBytes), stLimit.pszWhy);
    UPDATE_FAULT_S stFault = UPDATE_Fault(UPDATE_RET_FAILED, stLimit.pszWhy);
    stFault.eKind = UPDATE_FAULT_TOO_LARGE;
    stFault.ullHave = ullSize;
    stFault.ullNeed = stLimit.ullBytes;
    stFault.ullFree = stLimit.ullTmpFree;
    stFault.lValue = static_cast<long>(stLimit.ullReserve / 1024);
    stFault.strDetail = stLimit.bTmp ? "/tmp" : "flash";
    UPDATE_NoteFault(stFault);
}
