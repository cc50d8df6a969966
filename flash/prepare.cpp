#include "prepare.h"

#include "flash/layout.h"
#include "unique_fd.h"
#include "update_argv.h"
#include "cmd.h"
#include "update_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-abi.h>
#include <sys/ioctl.h>

namespace {

constexpr const char *MTD_LIST = "/proc/mtd";

} // namespace

int FLASH_CountMtd()
{
    UniqueFile pstList(std::fopen(MTD_LIST, "re"));
    if (!pstList) {
        UPDATE_LOG("Failed to open %s\n", std::strerror(errno));
        return 0;
    }
    int iCount = 0;
    char szLine[512];
    bool bLineStart = true;
    while (std::fgets(szLine, sizeof(szLine), pstList.get()) != nullptr) {
        // The rest of an over-long line is not a line of its own.
        if (bLineStart && std::strncmp(szLine, "mtd", 3) == 0) {
            ++iCount;
        }
        bLineStart = std::strchr(szLine, '\n') != nullptr;
    }
    return iCount;
}

void FLASH_KillJffs2Gc()
{
    // An unreadable device list counts as 0, so no kill command is run then.
    int iCount = FLASH_CountMtd();
    for (int i = 0; i < iCount; ++i) {
        char szCmd[64];
        std::snprintf(szCmd, sizeof(szCmd), "killall -9 jffs2_gcd_mtd%d", i);
        UPDATE_LOG("kill cmd %s\n", szCmd);
        UPDATE_RunCmd(szCmd);
    }
}

void FLASH_RemountConfigRo(const char *pszFsType)
{
    UPDATE_LOG("remount config mtd as read-only");
    UPDATE_RUN_OPT_S stOpt;
    stOpt.bSearchPath = true;
    if (UPDATE_RunArgvEx(UpdateArgv{"mount", "-o", "remount,ro", "-t", pszFsType, "/dev/mtdblock3", "/var/runtime"},
                         stOpt) != 0) {
        // The erase goes on: the settings are reset in any case.
        UPDATE_LOGF("remount of /var/runtime read-only failed.\n");
    }
}

void FLASH_UnlockChip(const FLASH_LAYOUT_S *pstLayout)
{
    if (pstLayout == nullptr || pstLayout->ulFlashType != FLASH_TYPE_NOR) {
        return;
    }
    UniqueFd fdChip(open(FLASH_CHIP_DEVICE, O_RDWR | O_CLOEXEC));
    if (!fdChip) {
        UPDATE_LOG("failed to open %s, error %s!\n", FLASH_CHIP_DEVICE, std::strerror(errno));
        return;
    }
    mtd_info_user stInfo{};
    if (ioctl(fdChip.get(), MEMGETINFO, &stInfo) != 0) {
        UPDATE_LOG("failed to get mtd info, error %s\n", std::strerror(errno));
        return;
    }
    erase_info_user stRange{0, stInfo.size};
    if (ioctl(fdChip.get(), MEMUNLOCK, &stRange) != 0) {
        UPDATE_LOG("failed to unlock flash, error %s\n", std::strerror(errno));
        return;
    }
    UPDATE_LOG("unlock flash success!");
}
