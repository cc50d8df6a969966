#include "direct.h"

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

// Searched in this order: the first selected component is the one written.
constexpr INSTALL_IMAGE_S IMAGE_COMPS[] = {
    {UPDATE_TYPE_UIMAGE, "uImage", "/tmp/uImage", FLASH_SLOT_KERNEL},
    {UPDATE_TYPE_PROGRAM, "program.img", "/tmp/program.img", FLASH_SLOT_PROGRAM},
    {UPDATE_TYPE_ACTIVEX, "activex.img", "/tmp/activex.img", FLASH_SLOT_ACTIVEX},
    {UPDATE_TYPE_UBOOT, "u-boot.bin", "/tmp/u-boot.bin", FLASH_SLOT_UBOOT},
    {UPDATE_TYPE_SLAVE_UBOOT, "u-boot_slave.bin", "/tmp/u-boot_slave.bin", FLASH_SLOT_SLAVE_UBOOT},
    {UPDATE_TYPE_SLAVE_KERNEL, "uImage_slave", "/tmp/uImage_slave", FLASH_SLOT_SLAVE_KERNEL},
    {UPDATE_TYPE_SLAVE_PROGRAM, "program_slave.img", "/tmp/program_slave.img", FLASH_SLOT_SLAVE_PROGRAM},
};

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
int CheckWrite(const FLASH_WRITE_S &stWrite, const INSTALL_IMAGE_S *pstComp)
{
    UPDATE_FAULT_S stFault = FLASH_CheckFits(stWrite, FLASH_RowOfSlot(pstComp->iSlot));
    if (!stFault.Failed()) {
        stFault = FLASH_CheckWords(stWrite);
    }
    if (!stFault.Failed()) {
        for (const auto &strTool : FLASH_WriteTools(stWrite)) {
            if (access(strTool.c_str(), X_OK) != 0) {
                stFault = UPDATE_DeviceFault(stWrite.pszDevice, "the tool " + strTool + " is missing");
                break;
            }
        }
    }
    if (!stFault.Failed()) {
        return 0;
    }
    stFault.strComponent = pstComp->pszImage;
    UPDATE_LOG("%s cannot be written: %s.", stFault.strComponent.c_str(), stFault.strReason.c_str());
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

const INSTALL_IMAGE_S *INSTALL_FindImage(std::uint16_t usUpdateType)
{
    for (const auto &comp : IMAGE_COMPS) {
        if ((usUpdateType & comp.ulType) != 0) {
            return &comp;
        }
    }
    return nullptr;
}

int INSTALL_WriteImage(const INSTALL_IMAGE_S &stImage, const char *pszDevice, const char *pszLocal)
{
    if (CheckImage(pszLocal, pszDevice) < 0) {
        return -1;
    }
    std::int64_t llSize = FUNC_GetFileSize(pszLocal);
    FLASH_WRITE_S stWrite;
    FLASH_BuildWrite(true, pszDevice, pszLocal, g_pstFlashLayout->ulFlashType, 0,
                     static_cast<std::uint32_t>(llSize), 0, &stWrite);
    if (CheckWrite(stWrite, &stImage) != 0) {
        return -1;
    }
    int iRet = FLASH_RunWrite(stWrite);
    if (iRet != 0) {
        UPDATE_LOG("update uImage failed.");
        return iRet;
    }
    return 0;
}
