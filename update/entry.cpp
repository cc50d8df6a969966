#include "entry.h"
#include "update_result.h"

#include "closing.h"
#include "install/cmdline.h"
#include "flash/applets.h"
#include "download_limit.h"
#include "flash/layout.h"
#include "package/version.h"
#include "relaunch.h"
#include "request.h"
#include "run.h"
#include "update_status.h"
#include "update_status_file.h"
#include "update_types.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

char g_szUnknownWords[UPDATE_UNKNOWN_WORDS_SIZE];

namespace {

using APPLET_FN = int (*)(int, char *[]);

struct APPLET_S {
    std::string_view name;
    APPLET_FN pfnEntry;
};

constexpr APPLET_S g_astApplets[] = {
    {"update", UPDATE_Applet},
    {"flashcp", FLASH_CpApplet},
    {"flash_eraseall", FLASH_EraseAllApplet},
};

} // namespace

int UPDATE_Main(int argc, char *argv[])
{
    return UPDATE_Applet(argc, argv);
}

int UPDATE_Applet(int argc, char *argv[])
{
    // Taken at once, so that no program started from here inherits it.
    char szRelaunchPassword[sizeof(UPDATE_PARAM_S::szPassword)] = {};
    const bool bRelaunchPassword = UPDATE_TakeRelaunchPassword(szRelaunchPassword, sizeof(szRelaunchPassword));
    char szUrlUserInfo[sizeof(UPDATE_PARAM_S::szUrl)] = {};
    const bool bUrlUserInfo = UPDATE_TakeEnvSecret(UPDATE_URL_USERINFO_ENV, szUrlUserInfo, sizeof(szUrlUserInfo));
    std::memset(g_szUnknownWords, 0, sizeof(g_szUnknownWords));
    UPDATE_ResetStatus();
    UPDATE_ClearRunRecord();

    if (argc <= 1) {
        UPDATE_PrintUsage();
        return UPDATE_RET_FAILED;
    }
    if (argv[1][0] != '-') {
        for (const auto &applet : g_astApplets) {
            if (applet.name == argv[1]) {
                return applet.pfnEntry(argc - 1, argv + 1);
            }
        }
    }
    // Chosen once here; everything the run calls is given it.
    const FLASH_LAYOUT_S *pstLayout = nullptr;
    if (FLASH_InitLayout(&pstLayout) != 0) {
        return UPDATE_RET_FAILED;
    }
    // A package holds its partitions' images, its head area and a signature block, no more.
    UPDATE_SetPackageBound(FLASH_PartitionBytes(pstLayout) + PACKET_PAYLOAD_OFFSET + PACKET_SIG_BLOCK_SIZE);
    UPDATE_PARAM_PTR param = UPDATE_NewParam();
    if (!param) {
        UPDATE_Reboot();
        return UPDATE_RET_FAILED;
    }
    int iParsed = UPDATE_ParseArgs(argc, argv, param.get(), g_szUnknownWords, pstLayout);
    if (bRelaunchPassword) {
        UPDATE_CopyField(param->szPassword, szRelaunchPassword);
        std::memset(szRelaunchPassword, 0, sizeof(szRelaunchPassword));
    }
    if (bUrlUserInfo) {
        UPDATE_SetUrlUserInfo(param->szUrl, sizeof(param->szUrl), szUrlUserInfo);
        std::memset(szUrlUserInfo, 0, sizeof(szUrlUserInfo));
    }
    if (iParsed != 0) {
        UPDATE_StatusBegin(true);
        const int iRet = UPDATE_Delegate(param.get(), g_szUnknownWords, pstLayout);
        // A command line that got no further than the usage text has nothing to close.
        if (UPDATE_RunFault().Failed()) {
            UPDATE_LogClosingLine(iRet);
        }
        UPDATE_StatusFinish(iRet);
        return iRet;
    }
    if (param->usFixFlag == 1) {
        return 0;
    }
    if (param->usUpdateType == 0) {
        switch (param->usShowType) {
        case UPDATE_SHOW_INNER:
            UPDATE_ShowVersion(UPDATE_SHOW_INNER);
            break;
        case 1:
        case UPDATE_SHOW_VERSION:
            UPDATE_ShowVersion(UPDATE_SHOW_VERSION);
            break;
        case UPDATE_SHOW_USAGE:
            UPDATE_PrintUsage();
            break;
        default:
            break;
        }
        std::fflush(stdout);
        return 0;
    }
    return UPDATE_Run(argc, argv, std::move(param), pstLayout);
}
