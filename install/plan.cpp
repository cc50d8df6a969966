#include "plan.h"
#include "update_result.h"

#include "handover.h"

#include "flash/components.h"
#include "flash/env.h"
#include "flash/layout.h"
#include "flash/target.h"
#include "package/decision.h"
#include "package/packet.h"
#include "tmp_file.h"
#include "update_fault.h"
#include "cmd.h"
#include "update_log.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *TMP_UPDATE = "/tmp/update";

// The steps of a direct pass in the order they run: the main components, then the slave
// processor's, each slave step only where its partition row has a size.
constexpr auto StepKey = [](const FLASH_COMPONENT_S &stComp) { return stComp.iStep; };
constexpr std::size_t STEP_COUNT = FLASH_CountComponents(StepKey);

constexpr std::array<INSTALL_STEP_DEF_S, STEP_COUNT> MakeSteps()
{
    std::array<INSTALL_STEP_DEF_S, STEP_COUNT> astSteps{};
    std::size_t i = 0;
    for (const FLASH_COMPONENT_S *pstComp : FLASH_OrderComponents<STEP_COUNT>(StepKey)) {
        astSteps[i++] = {pstComp->ulWriteBits, pstComp->iSlot,       pstComp->bSlave ? pstComp->iRow : -1,
                         pstComp->pszReport,   pstComp->pszAnnounce, pstComp->pszFailMsg,
                         pstComp->uiRate};
    }
    return astSteps;
}

constexpr std::array<INSTALL_STEP_DEF_S, STEP_COUNT> g_astSteps = MakeSteps();

// Never returns null: the name becomes pszCompName, which is formatted with %s into log lines and
// into the hard-link name of a hand-over.
const char *PassName(std::uint32_t ulBit)
{
    const UPDATE_COMP_NAMES_S *pstNames = UPDATE_FindCompNames(ulBit);
    return pstNames != nullptr && pstNames->pszPass != nullptr ? pstNames->pszPass : "unkonw";
}

const SUB_IMAGE_S &Entry(const UPDATE_JOB_S *pstJob, std::uint32_t ulIndex)
{
    return PACKET_GetEntry(pstJob->pstFileStruct, pstJob->ulSubImageCount, ulIndex);
}

std::uint32_t ActivexIndex(const UPDATE_JOB_S *pstJob, std::uint32_t ulFromActivex)
{
    return FLASH_ActivexRelIndex(pstJob->pstLayout, ulFromActivex);
}

// The index test comes first because an index at or past the count stands for an absent entry. A
// listed entry of length zero counts as absent too.
bool Carried(const UPDATE_JOB_S *pstJob, std::uint32_t ulIndex)
{
    return ulIndex < pstJob->ulSubImageCount && Entry(pstJob, ulIndex).FileLength != 0;
}

void Refused()
{
    UPDATE_LOG("install plan refused: nothing written, every partition left untouched.");
}

// The entries the run reads lie within the package file; entries it does not use are not judged.
bool EntriesInside(const UPDATE_JOB_S *pstJob, const std::set<std::uint32_t> &setUsed)
{
    struct stat st {};
    if (stat(pstJob->pszBinFile, &st) != 0) {
        UPDATE_LOG("Failed to stat %s.\n", pstJob->pszBinFile);
        return false;
    }
    const auto ullSize = static_cast<unsigned long long>(st.st_size);
    bool bInside = true;
    for (std::uint32_t i : setUsed) {
        const SUB_IMAGE_S &stEntry = Entry(pstJob, i);
        if (stEntry.FileLength != 0 &&
            static_cast<unsigned long long>(stEntry.FileOffset) + stEntry.FileLength > ullSize) {
            UPDATE_LOG("sub image %u lies beyond the end of the package.\n", static_cast<unsigned>(i));
            bInside = false;
        }
    }
    return bInside;
}

// The package entries a pass reads: its written components, the OEM archive and boot logo it
// applies, the update program it hands over to. The configuration is erased, never read.
void UsedEntries(const UPDATE_JOB_S *pstJob, const INSTALL_PASS_S &stPass, std::set<std::uint32_t> *psetUsed)
{
    for (const auto &stStep : stPass.vecSteps) {
        if (stStep.eState == INSTALL_STEP_WRITE && stStep.pstDef->iSlot != FLASH_SLOT_CONFIG) {
            psetUsed->insert(stStep.ulIndex);
        }
    }
    if (stPass.bCustom) {
        psetUsed->insert(ActivexIndex(pstJob, FLASH_OEM_FROM_ACTIVEX));
    }
    if (stPass.bLogo) {
        psetUsed->insert(pstJob->pstLayout->astComp[FLASH_SLOT_BOOTLOGO].ulImageIndex);
    }
    if (stPass.bHandOver) {
        psetUsed->insert(ActivexIndex(pstJob, FLASH_UPDATER_FROM_ACTIVEX));
    }
}

// The package under a name the command runner takes: a link in the run's scratch directory
// when the path is longer than one word may be. Otherwise (or when no link can be made) the
// path itself, which the check then refuses.
std::string ToolFile(const UPDATE_JOB_S *pstJob)
{
    std::string strPath = pstJob->pszBinFile;
    if (strPath.size() <= static_cast<std::size_t>(FLASH_CMD_MAX_WORD_LEN) || pstJob->pfnWorkDir == nullptr) {
        return strPath;
    }
    const char *pszDir = pstJob->pfnWorkDir();
    if (pszDir == nullptr) {
        return strPath;
    }
    char szReal[PATH_MAX];
    // A symlink's relative target is resolved from the link's own directory, so a relative package
    // path would dangle there. realpath supplies the absolute target.
    if (realpath(pstJob->pszBinFile, szReal) == nullptr) {
        UPDATE_LOG("failed to resolve %s, error: %s\n", pstJob->pszBinFile, std::strerror(errno));
        return strPath;
    }
    std::string strLink = std::string(pszDir) + "/" + PACKET_FILE_NAME;
    // symlink fails when the name already exists, so a link left from an earlier call is removed
    // first. The result is ignored because the name is usually free.
    unlink(strLink.c_str());
    if (symlink(szReal, strLink.c_str()) != 0) {
        UPDATE_LOG("failed to link %s to %s, error: %s\n", strLink.c_str(), szReal, std::strerror(errno));
        return strPath;
    }
    UPDATE_LOGF("the flash tools read %s as %s\n", pstJob->pszBinFile, strLink.c_str());
    return strLink;
}

bool Executable(const char *pszPath)
{
    return access(pszPath, R_OK | X_OK) == 0;
}

// The partition writer's tool is ready, or the installation can place it before it writes.
bool ToolReady(const std::string &strTool, bool bPlacesTool)
{
    if (!bPlacesTool) {
        return access(strTool.c_str(), X_OK) == 0;
    }
    if (Executable(strTool.c_str())) {
        return true;
    }
    if (strTool != UPDATE_TMP_BUSYBOX) {
        return false;
    }
    if (Executable(TMP_UPDATE)) {
        return true;
    }
    char szTarget[UPDATE_SELF_LINK_SIZE];
    return UPDATE_ReadSelfLink(szTarget, sizeof(szTarget)) == 0 && szTarget[0] != '\0';
}

INSTALL_PASS_S BuildPass(const UPDATE_JOB_S *pstJob, std::uint32_t ulPassType, bool bHandOver,
                         const std::string &strToolFile, int *piCarried)
{
    const FLASH_LAYOUT_S &stLayout = *pstJob->pstLayout;
    INSTALL_PASS_S stPass{};
    stPass.ulPassType = ulPassType;
    stPass.pszName = PassName(ulPassType);
    stPass.ulMask = INSTALL_PassMask(&stLayout, ulPassType, pstJob->pstParam->usUpdateType);
    stPass.bHandOver = bHandOver;

    std::uint32_t ulOem = ActivexIndex(pstJob, FLASH_OEM_FROM_ACTIVEX);
    stPass.stOem = Entry(pstJob, ulOem);
    stPass.bCustom = Carried(pstJob, ulOem) && (stPass.ulMask & UPDATE_TYPE_UBOOT) == 0;
    if (stPass.bCustom) {
        ++*piCarried;
        // A board without a boot-logo slot has no logo entry: its index would name entry 0.
        const FLASH_COMP_S &stLogoSlot = stLayout.astComp[FLASH_SLOT_BOOTLOGO];
        if (stLogoSlot.pszDevice != nullptr && Carried(pstJob, stLogoSlot.ulImageIndex)) {
            stPass.stLogo = Entry(pstJob, stLogoSlot.ulImageIndex);
            stPass.bLogo = true;
        } else if (!stPass.bHandOver) {
            UPDATE_LOGF("no boot logo for this board in the package: flash_tool is not run for it.\n");
        }
    }

    for (const auto &stDef : g_astSteps) {
        INSTALL_STEP_S stStep{};
        stStep.pstDef = &stDef;
        const char *pszDevice = stLayout.astComp[stDef.iSlot].pszDevice;
        stStep.stPart = FLASH_SlotPart(&stLayout, stDef.iSlot);
        // A slave step is gated by its own slot's row: written only where that row has a size.
        bool bSelected = (stPass.ulMask & stDef.ulBits) != 0 && pszDevice != nullptr &&
                         (stDef.iGateRow < 0 || stStep.stPart.pstRow != nullptr);
        if (bSelected && stStep.stPart.bNoPartition) {
            // Like a failed activex write: the rest of the run goes on.
            UPDATE_LOG("%s has no partition on this board, skipped.", stDef.pszComp);
        } else if (bSelected) {
            stStep.ulIndex = stLayout.astComp[stDef.iSlot].ulImageIndex;
            stStep.stEntry = Entry(pstJob, stStep.ulIndex);
            // The configuration step is an erase, the settings' reset: it reads no entry.
            if (stDef.iSlot != FLASH_SLOT_CONFIG && !Carried(pstJob, stStep.ulIndex)) {
                stStep.eState = INSTALL_STEP_ABSENT;
                UPDATE_LOG("%s is not in the package, %s left untouched.", stDef.pszComp, pszDevice);
            } else {
                stStep.eState = INSTALL_STEP_WRITE;
                ++*piCarried;
                FLASH_BuildWrite(&stLayout, false, pszDevice, strToolFile.c_str(), stLayout.ulFlashType,
                                 stStep.stEntry.FileOffset, stStep.stEntry.FileLength, stStep.stEntry.FlashOffset,
                                 &stStep.stWrite);
                if (stDef.iSlot == FLASH_SLOT_UBOOT && !stPass.bHandOver) {
                    const INSTALL_PLAN_FACTS_S &stFacts = pstJob->stFacts;
                    stPass.bEnvReseal = FLASH_EnvDecide(stFacts.stVersions.szLocalInner, stFacts.stVersions.szImgPub,
                                                        stFacts.szUbootRev) == 1;
                }
            }
        }
        stPass.vecSteps.push_back(std::move(stStep));
    }
    return stPass;
}

} // namespace

std::span<const INSTALL_STEP_DEF_S> INSTALL_Steps()
{
    return g_astSteps;
}

std::uint32_t INSTALL_PassMask(const FLASH_LAYOUT_S *pstLayout, std::uint32_t ulPassType, std::uint16_t usRequestType)
{
    std::uint32_t ulMask = ulPassType;
    if (ulMask == UPDATE_TYPE_ALL) {
        ulMask = pstLayout->ulUpdateMask & UPDATE_TYPE_ALL;
    }
    if ((usRequestType & UPDATE_TYPE_RELAUNCH) != 0) {
        ulMask |= UPDATE_TYPE_RELAUNCH;
    }
    return ulMask;
}

void INSTALL_DecideRun(const UPDATE_JOB_S *pstJob, INSTALL_PLAN_S *pstPlan)
{
    const UPDATE_PARAM_S *pstParam = pstJob->pstParam;
    pstPlan->pstLayout = pstJob->pstLayout;
    // The relaunch bit hands over only to a program the package carries; without one this
    // program installs the package itself.
    pstPlan->bHandOver = (pstParam->usUpdateType & UPDATE_TYPE_RELAUNCH) != 0 &&
                         Carried(pstJob, ActivexIndex(pstJob, FLASH_UPDATER_FROM_ACTIVEX));
    // A forced request skips the checksum only where this program writes the flash itself: the
    // package's own program never runs from a package that does not match its head. A download
    // joined without validators is checked in any case.
    pstPlan->bCrcRequired = pstParam->usForceFlag != 1 || pstPlan->bHandOver || pstJob->bJoinedUnchecked;
    pstPlan->stEnv = FLASH_EnvDevices();
}

int INSTALL_BuildPlan(const UPDATE_JOB_S *pstJob, INSTALL_PLAN_S *pstPlan)
{
    const std::uint16_t usType = pstJob->pstParam->usUpdateType;

    INSTALL_PLAN_S stPlan{};
    INSTALL_DecideRun(pstJob, &stPlan);
    const bool bHandOver = stPlan.bHandOver;
    stPlan.strToolFile = bHandOver ? std::string(pstJob->pszBinFile) : ToolFile(pstJob);

    std::vector<std::uint32_t> vecPassTypes;
    std::uint32_t ulRest = usType & ~static_cast<std::uint32_t>(UPDATE_TYPE_RELAUNCH);
    if (UPDATE_IsFullUpdate(pstJob->pstLayout->ulUpdateMask, ulRest)) {
        vecPassTypes.push_back(UPDATE_TYPE_ALL);
        ulRest &= ~static_cast<std::uint32_t>(UPDATE_TYPE_ALL);
    }
    // One pass per further component, in the order of their bits (the table's).
    for (const auto &stComp : g_astComponents) {
        if (stComp.eKind != FLASH_COMP_SET && (ulRest & stComp.ulBit) != 0) {
            vecPassTypes.push_back(stComp.ulBit);
        }
    }
    int iCarried = 0;
    for (std::uint32_t ulPassType : vecPassTypes) {
        stPlan.vecPasses.push_back(BuildPass(pstJob, ulPassType, bHandOver, stPlan.strToolFile, &iCarried));
        if (stPlan.vecPasses.back().bEnvReseal) {
            stPlan.ulEnvSize = FLASH_EnvBlockSize(pstJob->stFacts.stVersions.szImgPub);
        }
    }
    if (iCarried == 0) {
        UPDATE_LOG("none of the selected components is in the package.");
        Refused();
        return UPDATE_RET_FAILED;
    }
    std::set<std::uint32_t> setUsed;
    for (const auto &stPass : stPlan.vecPasses) {
        UsedEntries(pstJob, stPass, &setUsed);
    }
    if (!EntriesInside(pstJob, setUsed)) {
        Refused();
        return UPDATE_RET_FAILED;
    }
    *pstPlan = std::move(stPlan);
    return 0;
}

std::vector<INSTALL_PLAN_FAULT_S> INSTALL_PlanFaults(const INSTALL_PLAN_S &stPlan, bool bDeviceEnv)
{
    std::vector<INSTALL_PLAN_FAULT_S> vecFaults;
    auto fault = [&vecFaults](INSTALL_CHECK_E eCheck, UPDATE_FAULT_S stFault, const char *pszComp) {
        stFault.strComponent = pszComp;
        vecFaults.push_back({eCheck, std::move(stFault)});
    };
    std::set<std::string> setMissing;
    bool bEnv = false;
    for (const auto &stPass : stPlan.vecPasses) {
        bEnv = bEnv || stPass.bEnvReseal;
        for (const auto &stStep : stPass.vecSteps) {
            if (stStep.eState != INSTALL_STEP_WRITE) {
                continue;
            }
            const char *pszComp = stStep.pstDef->pszComp;
            const char *pszDevice = stStep.stWrite.pszDevice;
            if (UPDATE_FAULT_S stFault = FLASH_CheckFits(stStep.stWrite, stStep.stPart.pstRow); stFault.Failed()) {
                fault(INSTALL_CHECK_FITS, std::move(stFault), pszComp);
            }
            if (stPass.bHandOver || !bDeviceEnv) {
                continue; // the package's own program runs its own commands; a host has no device
            }
            if (UPDATE_FAULT_S stFault = FLASH_CheckWords(stStep.stWrite); stFault.Failed()) {
                fault(INSTALL_CHECK_WORDS, std::move(stFault), pszComp);
            }
            for (const auto &strTool : FLASH_WriteTools(stStep.stWrite)) {
                if (!ToolReady(strTool, stPlan.bPlacesTool) && setMissing.insert(strTool).second) {
                    fault(INSTALL_CHECK_TOOL, UPDATE_DeviceFault(pszDevice, "the tool " + strTool + " is missing"),
                          pszComp);
                }
            }
        }
        if (bDeviceEnv && !stPass.bHandOver && stPass.bLogo && !UPDATE_ProgramFound("flash_tool") &&
            setMissing.insert("flash_tool").second) {
            fault(INSTALL_CHECK_TOOL, UPDATE_DeviceFault(nullptr, "the tool flash_tool is missing"), "bootlogo");
        }
    }
    if (bEnv) {
        // The devices the re-seal will write, as the plan holds them.
        for (const char *pszDevice : {stPlan.stEnv.pszEnv, stPlan.stEnv.pszBak}) {
            if (UPDATE_FAULT_S stFault = FLASH_CheckClean(pszDevice, stPlan.ulEnvSize); stFault.Failed()) {
                fault(INSTALL_CHECK_ENV, std::move(stFault), "uboot");
            }
        }
    }
    return vecFaults;
}

int INSTALL_CheckPlan(const INSTALL_PLAN_S &stPlan, bool bDeviceEnv)
{
    const std::vector<INSTALL_PLAN_FAULT_S> vecFaults = INSTALL_PlanFaults(stPlan, bDeviceEnv);
    for (const auto &stEntry : vecFaults) {
        const UPDATE_FAULT_S &stFault = stEntry.stFault;
        std::string strReason = stFault.strReason;
        if (stEntry.eCheck == INSTALL_CHECK_WORDS) {
            strReason = "the command for " + stFault.strDevice + " is refused (" + strReason + ")";
        } else if (stEntry.eCheck == INSTALL_CHECK_ENV) {
            strReason = "the boot environment cannot be re-sealed: " + strReason;
        }
        UPDATE_LOG("%s cannot be installed: %s.", stFault.strComponent.c_str(), strReason.c_str());
        UPDATE_FAULT_S stNoted = stFault;
        stNoted.eKind = UPDATE_FAULT_PLAN;
        stNoted.strReason = strReason;
        UPDATE_NoteFault(stNoted);
    }
    if (!vecFaults.empty()) {
        Refused();
        return UPDATE_RET_FAILED;
    }
    return 0;
}

// When the check fails, *pstPlan already holds the built plan, so callers must go by the result
// and not by its contents.
int INSTALL_PlanRun(const UPDATE_JOB_S *pstJob, INSTALL_PLAN_S *pstPlan)
{
    int iRet = INSTALL_BuildPlan(pstJob, pstPlan);
    return iRet != 0 ? iRet : INSTALL_CheckPlan(*pstPlan);
}

bool INSTALL_WritesUboot(const INSTALL_PLAN_S &stPlan)
{
    for (const auto &stPass : stPlan.vecPasses) {
        for (const auto &stStep : stPass.vecSteps) {
            // Needs a direct pass and a u-boot entry that is really carried. The slave's u-boot
            // has its own slot and does not count.
            if (!stPass.bHandOver && stStep.pstDef->iSlot == FLASH_SLOT_UBOOT && stStep.eState == INSTALL_STEP_WRITE) {
                return true;
            }
        }
    }
    return false;
}
