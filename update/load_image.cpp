#include "load_image.h"
#include "update_result.h"


#include "acquire/fetch.h"
#include "download_limit.h"
#include "flash/layout.h"
#include "flash/target.h"
#include "install/direct.h"
#include "update_clock.h"
#include "update_fault.h"
#include "cmd.h"
#include "update_log.h"
#include "update_status.h"

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool IsTftp(std::uint16_t usType)
{
    return usType == TRANS_TYPE_TFTP || usType == TRANS_TYPE_TFTP2;
}

// The image can be no larger than its partition, nor than /tmp (the recorder's memory) can hold.
UPDATE_DL_LIMIT_S ImageLimit(const FLASH_LAYOUT_S *pstLayout, const INSTALL_IMAGE_S *pstComp, const char *pszDevice)
{
    UPDATE_DL_LIMIT_S stLimit = UPDATE_DownloadLimit();
    const FLASH_PART_S *pstRow = FLASH_SlotPart(pstLayout, pstComp->iSlot).pstRow;
    if (pstRow != nullptr && pstRow->ulSize < stLimit.ullBytes) {
        stLimit.ullBytes = pstRow->ulSize;
        stLimit.pszWhy = "the size of the image's partition";
    }
    UPDATE_LOGF("image limit %llu bytes for %s: %s.\n", static_cast<unsigned long long>(stLimit.ullBytes), pszDevice,
                stLimit.pszWhy);
    return stLimit;
}

void ReportTooLarge(const UPDATE_DL_LIMIT_S &stLimit)
{
    UPDATE_LOG("image refused: more than %llu bytes, the limit set by %s.\n",
               static_cast<unsigned long long>(stLimit.ullBytes), stLimit.pszWhy);
    UPDATE_NoteFault(UPDATE_Fault(UPDATE_RET_FAILED, "the image is larger than " + std::to_string(stLimit.ullBytes) +
                                                         " bytes, the limit set by " + stLimit.pszWhy));
}

int Fetch(const UPDATE_LOAD_CMD_S &stCmd, const UPDATE_DL_LIMIT_S &stLimit)
{
    UPDATE_LOGF("loadinging....");
    UPDATE_LOGF("loading cmd: %s\n", UPDATE_FetchLine(stCmd).c_str());
    UPDATE_PRINT("\n");
    if (stLimit.ullBytes == 0) {
        ReportTooLarge(stLimit);
        return UPDATE_RET_FAILED;
    }
    bool bAtLimit = false;
    if (UPDATE_FetchWithAttempts(stCmd, false, stLimit.ullBytes, nullptr, &bAtLimit) == UPDATE_RET_OK) {
        UPDATE_LOGF("loading done!");
        return 0;
    }
    if (bAtLimit) {
        ReportTooLarge(stLimit);
    } else {
        UPDATE_LOG("load image file failed! please try again!");
    }
    return UPDATE_RET_FAILED;
}

} // namespace

int UPDATE_LoadImage(UPDATE_PARAM_S *pstParam, const FLASH_LAYOUT_S *pstLayout)
{
    const INSTALL_IMAGE_S *pstComp = INSTALL_FindImage(pstParam->usUpdateType);
    const char *pszDevice =
        pstComp != nullptr && pstLayout != nullptr ? pstLayout->astComp[pstComp->iSlot].pszDevice : nullptr;
    if (pszDevice == nullptr) {
        UPDATE_LOG("not support this type, please check you param!");
        UPDATE_NoteFault(
            UPDATE_Fault(UPDATE_RET_FAILED, "this board has no partition for the image of that component"));
        return UPDATE_RET_FAILED;
    }

    const bool bFetch = IsTftp(pstParam->usTransType) || pstParam->usTransType == TRANS_TYPE_FTP;
    std::string strRemote = pstComp->pszImage;
    if (pstParam->usPathFlag != 0) {
        strRemote = std::string(pstParam->szPath) + "/" + pstComp->pszImage;
    }
    std::string strLocal = pstParam->usPathFlag != 0 && !bFetch ? "" : pstComp->pszLocal;
    UPDATE_LOAD_CMD_S stFetch;
    UPDATE_BuildFetch(pstParam->usTransType, pstParam->szRemote, pstParam->szUser, pstParam->szPassword,
                      strRemote.c_str(), strLocal.c_str(), &stFetch);

    UPDATE_SetRate(5);
    if (!UPDATE_DaemonsStopped()) {
        UPDATE_StopDaemons();
    }
    UPDATE_SetRate(10);

    if (bFetch && Fetch(stFetch, ImageLimit(pstLayout, pstComp, pszDevice)) != 0) {
        return UPDATE_RET_FAILED;
    }
    UPDATE_SetRate(40);

    if (strLocal.empty()) {
        UPDATE_LOG("no local image file for %s, %s left untouched.", pstComp->pszImage, pszDevice);
        UPDATE_NoteFault(UPDATE_Fault(UPDATE_RET_FAILED, std::string("no local image file for ") + pstComp->pszImage));
        return UPDATE_RET_FAILED;
    }
    return INSTALL_WriteImage(pstLayout, *pstComp, pszDevice, strLocal.c_str());
}
