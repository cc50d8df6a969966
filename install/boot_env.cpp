/*
 * Feeds the flash layer's environment check and re-seal with the versions the update works on.
 */
#include "boot_env.h"

#include "flash/env.h"
#include "package/decision.h"
#include "package/version.h"

int UPDATE_EnvNeedUpdate()
{
    char szUboot[UPDATE_IDENT_SIZE] = "";
    UPDATE_GetUbootVersion(szUboot, sizeof(szUboot));
    // Keeps the text terminated even if the buffer was filled to its last byte.
    szUboot[sizeof(szUboot) - 1] = '\0';
    return FLASH_EnvDecide(g_szLocalInnerVersion, g_szImgPubVersion, szUboot);
}

int UPDATE_UpdateEnvCrc()
{
    return FLASH_UpdateEnvCrc(g_szImgPubVersion);
}
