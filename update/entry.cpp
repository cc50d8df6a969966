#include "entry.h"

#include "cmdline.h"
#include "flash/applets.h"
#include "flash_layout.h"
#include "package/version.h"
#include "relaunch.h"
#include "run.h"
#include "update_status.h"
#include "update_types.h"
#include "workdir.h"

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
    std::memset(g_szUnknownWords, 0, sizeof(g_szUnknownWords));
    UPDATE_ResetStatus();

    if (argc <= 1) {
        UPDATE_PrintUsage();
        return -1;
    }
    if (argv[1][0] != '-') {
        for (const auto &applet : g_astApplets) {
            if (applet.name == argv[1]) {
                return applet.pfnEntry(argc - 1, argv + 1);
            }
        }
    }
    if (FLASH_InitLayout(&g_pstFlashLayout) != 0) {
        return -1;
    }
    auto *pstParam = static_cast<UPDATE_PARAM_S *>(std::calloc(1, sizeof(UPDATE_PARAM_S)));
    if (pstParam == nullptr) {
        UPDATE_Reboot();
        return -1;
    }
    int iParsed = UPDATE_ParseArgs(argc, argv, pstParam, g_szUnknownWords);
    if (bRelaunchPassword) {
        UPDATE_CopyField(pstParam->szPassword, szRelaunchPassword);
        std::memset(szRelaunchPassword, 0, sizeof(szRelaunchPassword));
    }
    if (iParsed != 0) {
        int iRet = UPDATE_Delegate(pstParam, g_szUnknownWords);
        std::free(pstParam);
        UPDATE_RemoveWorkDir();
        return iRet;
    }
    if (pstParam->usFixFlag == 1) {
        std::free(pstParam);
        return 0;
    }
    if (pstParam->usUpdateType == 0) {
        switch (pstParam->usShowType) {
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
        std::free(pstParam);
        std::fflush(stdout);
        return 0;
    }
    // The run releases the request.
    int iRet = UPDATE_Run(argc, argv, pstParam);
    UPDATE_RemoveWorkDir();
    return iRet;
}
