#include "direct.h"

#include "acquire/fetch.h"
#include "acquire/limit.h"
#include "flash/target.h"
#include "flash/writer.h"
#include "flash/layout.h"
#include "package/signature.h"
#include "unique_fd.h"
#include "update_clock.h"
#include "update_log.h"
#include "update_status.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct IMAGE_COMP_S {
    std::uint32_t ulType;
    const char *pszImage;
    const char *pszLocal;
    int iSlot;
};

// Searched in this order: the first selected component is the one written.
constexpr IMAGE_COMP_S IMAGE_COMPS[] = {
    {UPDATE_TYPE_UIMAGE, "uImage", "/tmp/uImage", FLASH_SLOT_KERNEL},
    {UPDATE_TYPE_PROGRAM, "program.img", "/tmp/program.img", FLASH_SLOT_PROGRAM},
    {UPDATE_TYPE_ACTIVEX, "activex.img", "/tmp/activex.img", FLASH_SLOT_ACTIVEX},
    {UPDATE_TYPE_UBOOT, "u-boot.bin", "/tmp/u-boot.bin", FLASH_SLOT_UBOOT},
    {UPDATE_TYPE_SLAVE_UBOOT, "u-boot_slave.bin", "/tmp/u-boot_slave.bin", FLASH_SLOT_SLAVE_UBOOT},
    {UPDATE_TYPE_SLAVE_KERNEL, "uImage_slave", "/tmp/uImage_slave", FLASH_SLOT_SLAVE_KERNEL},
    {UPDATE_TYPE_SLAVE_PROGRAM, "program_slave.img", "/tmp/program_slave.img", FLASH_SLOT_SLAVE_PROGRAM},
};

bool IsTftp(std::uint16_t usType)
{
    return usType == TRANS_TYPE_TFTP || usType == TRANS_TYPE_TFTP2;
}

// The image can be no larger than its partition, nor than /tmp (the recorder's memory) can hold.
UPDATE_DL_LIMIT_S ImageLimit(const IMAGE_COMP_S *pstComp, const char *pszDevice)
{
    UPDATE_DL_LIMIT_S stLimit = UPDATE_DownloadLimit();
    int iRow = FLASH_RowOfSlot(pstComp->iSlot);
    if (iRow >= 0 && g_pstFlashLayout->pstPart != nullptr && g_pstFlashLayout->pstPart[iRow].ulSize != 0 &&
        g_pstFlashLayout->pstPart[iRow].ulSize < stLimit.ullBytes) {
        stLimit.ullBytes = g_pstFlashLayout->pstPart[iRow].ulSize;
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
}

int Fetch(const UPDATE_LOAD_CMD_S &stCmd, const UPDATE_DL_LIMIT_S &stLimit)
{
    UPDATE_LOGF("loadinging....");
    UPDATE_LOGF("loading cmd: %s\n", UPDATE_FetchLine(stCmd).c_str());
    UPDATE_PRINT("\n");
    if (stLimit.ullBytes == 0) {
        ReportTooLarge(stLimit);
        return -1;
    }
    for (int i = 0; i < FLASH_FETCH_ATTEMPTS; ++i) {
        if (UPDATE_RunFetch(stCmd, false, stLimit.ullBytes) == 0) {
            UPDATE_LOGF("loading done!");
            return 0;
        }
        // Stopped at the limit: the part that came is removed, and asking again brings no less.
        struct stat st{};
        if (lstat(stCmd.strLocal.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) >= stLimit.ullBytes) {
            ReportTooLarge(stLimit);
            unlink(stCmd.strLocal.c_str());
            return -1;
        }
        UPDATE_Sleep(1);
    }
    UPDATE_LOG("load image file failed! please try again!");
    return -1;
}

// An image that is missing, unreadable or empty never reaches the writer, which would erase
// the partition first.
std::int64_t CheckImage(const char *pszLocal, const char *pszDevice)
{
    UniqueFd fdImage(open(pszLocal, O_RDONLY | O_CLOEXEC));
    struct stat st{};
    if (!fdImage || fstat(fdImage.get(), &st) != 0) {
        UPDATE_LOG("image file %s cannot be read (%s), %s left untouched.", pszLocal, std::strerror(errno),
                   pszDevice);
        return -1;
    }
    // Compared as unsigned 64-bit values: on a 32-bit target off_t may be as narrow as the limit.
    if (!S_ISREG(st.st_mode) || st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > UINT32_MAX) {
        UPDATE_LOG("image file %s is not a usable image, %s left untouched.", pszLocal, pszDevice);
        return -1;
    }
    return st.st_size;
}

// The whole write is known to be able to finish before the partition is erased.
int CheckWrite(const FLASH_WRITE_S &stWrite, const IMAGE_COMP_S *pstComp)
{
    std::string strWhy;
    if (FLASH_CheckFits(stWrite, FLASH_RowOfSlot(pstComp->iSlot), &strWhy) != 0) {
    } else if (strWhy = FLASH_CheckWords(stWrite); strWhy.empty()) {
        for (const auto &strTool : FLASH_WriteTools(stWrite)) {
            if (access(strTool.c_str(), X_OK) != 0) {
                strWhy = "the tool " + strTool + " is missing";
                break;
            }
        }
    }
    if (strWhy.empty()) {
        return 0;
    }
    UPDATE_LOG("%s cannot be written: %s.", pstComp->pszImage, strWhy.c_str());
    UPDATE_LOG("Write refused, %s left untouched.", stWrite.pszDevice);
    return -1;
}

} // namespace

int UPDATE_CheckDirectAllowed(const char *pszKeyDir)
{
    int iKeys = PACKET_CountTrustedKeys(pszKeyDir);
    if (iKeys < 0) {
        UPDATE_LOG("-debug refused: trusted keys in %s cannot be read (%s).\n", pszKeyDir, std::strerror(errno));
        return UPDATE_RET_UNTRUSTED;
    }
    if (iKeys > 0) {
        UPDATE_LOG("-debug refused: this recorder installs only packages signed by a key in %s, and a bare "
                   "image carries no signature.\n",
                   pszKeyDir);
        return UPDATE_RET_UNTRUSTED;
    }
    return 0;
}

std::int64_t FUNC_GetFileSize(const char *pszPath)
{
    struct stat st{};
    if (pszPath == nullptr || stat(pszPath, &st) != 0) {
        return -1;
    }
    return st.st_size;
}

int UPDATE_LoadImage(UPDATE_PARAM_S *pstParam)
{
    const IMAGE_COMP_S *pstComp = nullptr;
    for (const auto &comp : IMAGE_COMPS) {
        if ((pstParam->usUpdateType & comp.ulType) != 0) {
            pstComp = &comp;
            break;
        }
    }
    const char *pszDevice =
        pstComp != nullptr && g_pstFlashLayout != nullptr ? g_pstFlashLayout->astComp[pstComp->iSlot].pszDevice : nullptr;
    if (pszDevice == nullptr) {
        UPDATE_LOG("not support this type, please check you param!");
        return -1;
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

    if (bFetch && Fetch(stFetch, ImageLimit(pstComp, pszDevice)) != 0) {
        return -1;
    }
    UPDATE_SetRate(40);

    if (strLocal.empty()) {
        UPDATE_LOG("no local image file for %s, %s left untouched.", pstComp->pszImage, pszDevice);
        return -1;
    }
    if (CheckImage(strLocal.c_str(), pszDevice) < 0) {
        return -1;
    }
    std::int64_t llSize = FUNC_GetFileSize(strLocal.c_str());
    FLASH_WRITE_S stWrite;
    FLASH_BuildWrite(true, pszDevice, strLocal.c_str(), g_pstFlashLayout->ulFlashType, 0,
                     static_cast<std::uint32_t>(llSize), 0, &stWrite);
    if (CheckWrite(stWrite, pstComp) != 0) {
        return -1;
    }
    int iRet = FLASH_RunWrite(stWrite);
    if (iRet != 0) {
        UPDATE_LOG("update uImage failed.");
        return iRet;
    }
    return 0;
}
