// Runs single flash operations inside the emulated recorder, without the update course.
//   flash_driver [--layout KEY] [--log FILE] OPERATION ARGS...
// Operations:
//   write-part SLOT|PATH FILE TYPE FILE_OFFSET LENGTH FLASH_OFFSET   FLASH_WritePart
//   write-image SLOT|PATH FILE TYPE FILE_OFFSET LENGTH FLASH_OFFSET  FLASH_WriteImage
//       (a number is the layout's own slot pointer, anything else a path of its own)
//   env-need INNER_VERSION PUB_VERSION                               UPDATE_EnvNeedUpdate
//   env-reseal PUB_VERSION                                           UPDATE_UpdateEnvCrc
//   load-image TRANS TYPES SERVER PATH|- USER PASSWORD               UPDATE_LoadImage
//   count-mtd | kill-gc | remount | unlock
// Prints the operation's result as "result N" on the last line.
#include "build_config.h"
#include "install/boot_env.h"
#include "install/direct.h"
#include "update/load_image.h"
#include "package/decision.h"
#include "flash/prepare.h"
#include "flash/writer.h"
#include "flash/layout.h"
#include "update_log.h"
#include "update_types.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int Usage()
{
    std::fprintf(stderr, "flash_driver: bad arguments (see the source)\n");
    return 2;
}

std::uint32_t Number(const char *psz)
{
    return static_cast<std::uint32_t>(std::strtoul(psz, nullptr, 0));
}

const char *Device(const FLASH_LAYOUT_S *pstLayout, const char *pszArg)
{
    char *pszEnd = nullptr;
    long lSlot = std::strtol(pszArg, &pszEnd, 10);
    if (*pszArg != '\0' && *pszEnd == '\0' && lSlot >= 0 && lSlot < FLASH_COMP_SLOTS) {
        return pstLayout->astComp[lSlot].pszDevice;
    }
    return pszArg;
}

} // namespace

int main(int argc, char *argv[])
{
    int iKey = UPDATE_BOARD_FAMILY;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-' && argv[i][1] == '-'; i += 2) {
        if (std::strcmp(argv[i], "--layout") == 0) {
            iKey = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--log") == 0) {
            if (UPDATE_OpenLog(argv[i + 1]) != 0) {
                std::perror(argv[i + 1]);
                return 2;
            }
        } else {
            return Usage();
        }
    }
    const FLASH_LAYOUT_S *pstLayout = nullptr;
    if (i >= argc || FLASH_InitLayoutKey(iKey, &pstLayout) != 0) {
        return Usage();
    }
    std::string strOp = argv[i];
    char **ppszArg = argv + i + 1;
    int iArgs = argc - i - 1;
    int iRet = 0;

    if ((strOp == "write-part" || strOp == "write-image") && iArgs == 6) {
        auto pfn = strOp == "write-part" ? FLASH_WritePart : FLASH_WriteImage;
        iRet = pfn(pstLayout, Device(pstLayout, ppszArg[0]), ppszArg[1], Number(ppszArg[2]), Number(ppszArg[3]),
                   Number(ppszArg[4]), Number(ppszArg[5]));
    } else if (strOp == "env-need" && iArgs == 2) {
        UPDATE_CopyField(g_szLocalInnerVersion, ppszArg[0]);
        UPDATE_CopyField(g_szImgPubVersion, ppszArg[1]);
        iRet = UPDATE_EnvNeedUpdate();
    } else if (strOp == "env-reseal" && iArgs == 1) {
        UPDATE_CopyField(g_szImgPubVersion, ppszArg[0]);
        iRet = UPDATE_UpdateEnvCrc();
    } else if (strOp == "load-image" && iArgs == 6) {
        UPDATE_PARAM_S stParam{};
        stParam.usTransType = static_cast<std::uint16_t>(Number(ppszArg[0]));
        stParam.usUpdateType = static_cast<std::uint16_t>(Number(ppszArg[1]));
        stParam.usDebugFlag = 1;
        UPDATE_CopyField(stParam.szRemote, ppszArg[2]);
        if (std::strcmp(ppszArg[3], "-") != 0) {
            stParam.usPathFlag = 1;
            UPDATE_CopyField(stParam.szPath, ppszArg[3]);
        }
        UPDATE_CopyField(stParam.szUser, ppszArg[4]);
        UPDATE_CopyField(stParam.szPassword, ppszArg[5]);
        iRet = UPDATE_LoadImage(&stParam, pstLayout);
    } else if (strOp == "count-mtd" && iArgs == 0) {
        iRet = FLASH_CountMtd();
    } else if (strOp == "kill-gc" && iArgs == 0) {
        FLASH_KillJffs2Gc();
    } else if (strOp == "remount" && iArgs == 0) {
        FLASH_RemountConfigRo(UPDATE_ConfigFsType());
    } else if (strOp == "unlock" && iArgs == 0) {
        FLASH_UnlockChip(pstLayout);
    } else {
        return Usage();
    }
    std::fflush(stdout);
    std::printf("result %d\n", iRet);
    UPDATE_CloseLog();
    return 0;
}
