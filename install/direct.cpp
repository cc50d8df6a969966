#include "direct.h"
#include "update_result.h"

#include "install.h"
#include "plan.h"

#include "flash/components.h"
#include "flash/target.h"
#include "flash/writer.h"
#include "flash/layout.h"
#include "package/signature.h"
#include "unique_fd.h"
#include "update_clock.h"
#include "update_log.h"
#include "update_status.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Searched in this order: the first selected component is the one written.
constexpr auto ImageKey = [](const FLASH_COMPONENT_S &stComp) { return stComp.iImage; };
constexpr std::size_t IMAGE_COUNT = FLASH_CountComponents(ImageKey);

constexpr std::array<INSTALL_IMAGE_S, IMAGE_COUNT> MakeImages()
{
    std::array<INSTALL_IMAGE_S, IMAGE_COUNT> astImages{};
    std::size_t i = 0;
    for (const FLASH_COMPONENT_S *pstComp : FLASH_OrderComponents<IMAGE_COUNT>(ImageKey)) {
        astImages[i++] = {pstComp->ulBit, pstComp->pszImage, pstComp->pszLocal, pstComp->iSlot};
    }
    return astImages;
}

constexpr std::array<INSTALL_IMAGE_S, IMAGE_COUNT> IMAGE_COMPS = MakeImages();

// An image that is missing, unreadable or empty never reaches the writer, which would erase
// the partition first.
std::int64_t CheckImage(const char *pszLocal, const char *pszDevice)
{
    UniqueFd fdImage(open(pszLocal, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fdImage || fstat(fdImage.get(), &st) != 0) {
        UPDATE_LOG("image file %s cannot be read (%s), %s left untouched.", pszLocal, std::strerror(errno), pszDevice);
        return UPDATE_RET_FAILED;
    }
    // Compared as unsigned 64-bit values: on a 32-bit target off_t may be as narrow as the limit.
    if (!S_ISREG(st.st_mode) || st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > UINT32_MAX) {
        UPDATE_LOG("image file %s is not a usable image, %s left untouched.", pszLocal, pszDevice);
        return UPDATE_RET_FAILED;
    }
    return st.st_size;
}

// The image's write as a plan of one pass: one step, the whole file from its start to the
// partition's start.
void PlanImage(const FLASH_LAYOUT_S *pstLayout, const INSTALL_IMAGE_S &stImage, const INSTALL_STEP_DEF_S &stDef,
               const char *pszDevice, const char *pszLocal, std::uint32_t ulSize, INSTALL_PLAN_S *pstPlan)
{
    INSTALL_STEP_S stStep{};
    stStep.pstDef = &stDef;
    stStep.eState = INSTALL_STEP_WRITE;
    stStep.stEntry.FileOffset = 0;
    stStep.stEntry.FileLength = ulSize;
    stStep.stEntry.FlashOffset = 0;
    stStep.stPart = FLASH_SlotPart(pstLayout, stImage.iSlot);
    FLASH_BuildWrite(pstLayout, true, pszDevice, pszLocal, pstLayout->ulFlashType, 0, ulSize, 0, &stStep.stWrite);
    INSTALL_PASS_S stPass{};
    stPass.ulPassType = stImage.ulType;
    stPass.pszName = stImage.pszImage;
    stPass.ulMask = stImage.ulType;
    stPass.bBareImage = true;
    stPass.vecSteps.push_back(std::move(stStep));
    pstPlan->vecPasses.push_back(std::move(stPass));
    pstPlan->pstLayout = pstLayout;
    pstPlan->strToolFile = pszLocal;
    // Nothing places /tmp/busybox for a bare image: the tools are there or the write is refused.
    pstPlan->bPlacesTool = false;
}

// The whole write is known to be able to finish before the partition is erased: the plan's own
// checks, the first fault worded as a refused write.
int CheckWrite(const INSTALL_PLAN_S &stPlan, const char *pszDevice)
{
    const std::vector<INSTALL_PLAN_FAULT_S> vecFaults = INSTALL_PlanFaults(stPlan);
    if (vecFaults.empty()) {
        return 0;
    }
    const UPDATE_FAULT_S &stFault = vecFaults.front().stFault;
    UPDATE_LOG("%s cannot be written: %s.", stFault.strComponent.c_str(), stFault.strReason.c_str());
    UPDATE_LOG("Write refused, %s left untouched.", pszDevice);
    return UPDATE_RET_FAILED;
}

} // namespace

int UPDATE_CheckDirectAllowed(const char *pszKeyDir)
{
    int iErr = 0;
    int iKeys = PACKET_CountTrustedKeys(pszKeyDir, &iErr);
    if (iKeys < 0) {
        UPDATE_LOG("-debug refused: trusted keys in %s cannot be read (%s).\n", pszKeyDir, std::strerror(iErr));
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
    struct stat st {};
    if (pszPath == nullptr || stat(pszPath, &st) != 0) {
        return UPDATE_RET_FAILED;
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

int INSTALL_WriteImage(const FLASH_LAYOUT_S *pstLayout, const INSTALL_IMAGE_S &stImage, const char *pszDevice,
                       const char *pszLocal)
{
    if (CheckImage(pszLocal, pszDevice) < 0) {
        return UPDATE_RET_FAILED;
    }
    std::int64_t llSize = FUNC_GetFileSize(pszLocal);
    const INSTALL_STEP_DEF_S stDef{stImage.ulType, stImage.iSlot,           -1, stImage.pszImage,
                                   nullptr,        "update uImage failed.", 0};
    INSTALL_PLAN_S stPlan{};
    PlanImage(pstLayout, stImage, stDef, pszDevice, pszLocal, static_cast<std::uint32_t>(llSize), &stPlan);
    if (CheckWrite(stPlan, pszDevice) != 0) {
        return UPDATE_RET_FAILED;
    }
    INSTALL_NotePlannedWrites(stPlan);
    return INSTALL_RunSteps(stPlan, stPlan.vecPasses.front(), false);
}
