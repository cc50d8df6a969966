// Arbitrary bytes as an OEM archive through the entry check that guards its unpacking.
#include "custom/oem.h"

#include <cstdint>
#include <cstdio>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *pData, std::size_t ulSize)
{
    static int s_iFd = memfd_create("zip", MFD_CLOEXEC);
    if (s_iFd < 0 || ftruncate(s_iFd, 0) != 0 || pwrite(s_iFd, pData, ulSize, 0) != static_cast<ssize_t>(ulSize)) {
        return 0;
    }
    char szPath[64];
    std::snprintf(szPath, sizeof(szPath), "/proc/self/fd/%d", s_iFd);
    int iRet = UPDATE_CheckZipEntries(szPath);
    if (iRet != 0 && iRet != -1) {
        __builtin_trap();
    }
    return 0;
}
