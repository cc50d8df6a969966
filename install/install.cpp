#include "install.h"

#include "handover.h"
#include "plan.h"

#include "custom/language.h"
#include "custom/oem.h"
#include "flash/env.h"
#include "flash/prepare.h"
#include "flash/writer.h"
#include "flash/layout.h"
#include "package/binpath.h"
#include "package/crc.h"
#include "package/decision.h"
#include "package/packet.h"
#include "tmp_file.h"
#include "update_fault.h"
#include "cmd.h"
#include "update_log.h"
#include "update_result.h"
#include "update_status.h"
#include "update_status_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *BOOTLOGO_NAME = "bootlogo_non.gz";
constexpr const char *BOOTLOGO_PATH = "/tmp/bootlogo_non.gz";
constexpr const char *CUSTOM_ZIP_NAME = "custom.zip";
constexpr std::uint32_t MAIN_FLASH_MASK = 0x3f;

// An index beyond the directory is an absent (all zero) entry.
const SUB_IMAGE_S &ActivexRelEntry(const UPDATE_JOB_S *pstJob, std::uint32_t ulFromActivex)
{
    return PACKET_GetEntry(pstJob->pstFileStruct, pstJob->ulSubImageCount,
                           FLASH_ActivexRelIndex(pstJob->pstLayout, ulFromActivex));
}

struct NameBuf {
    char sz[sizeof(SUB_IMAGE_S::FileName)];
};

// The entry's name as a terminated string, even when the file holds no NUL inside it.
NameBuf EntryName(const SUB_IMAGE_S &stEntry)
{
    NameBuf stName;
    UPDATE_CopyText(stName.sz, sizeof(stName.sz),
                    std::string_view(stEntry.FileName, strnlen(stEntry.FileName, sizeof(stEntry.FileName))));
    return stName;
}

// Carries out the step's planned write; bReport puts the entry line on the console too.
int WriteStep(const INSTALL_STEP_S &stStep, bool bReport)
{
    const SUB_IMAGE_S &stEntry = stStep.stEntry;
    NameBuf stName = EntryName(stEntry);
    if (bReport) {
        UPDATE_LOG("read FileName:%s, FileLength:%d, FileOffset: %d, FlashOffset:%d\n", stName.sz,
                   static_cast<int>(stEntry.FileLength), static_cast<int>(stEntry.FileOffset),
                   static_cast<int>(stEntry.FlashOffset));
    } else {
        UPDATE_LOGF("read FileName:%s, FileLength:%d, FileOffset: %d, FlashOffset:%d\n", stName.sz,
                    static_cast<int>(stEntry.FileLength), static_cast<int>(stEntry.FileOffset),
                    static_cast<int>(stEntry.FlashOffset));
    }
    return FLASH_RunWrite(stStep.stWrite);
}

// Re-seals the boot environment for the package's u-boot just before it is written: the devices
// and the block size the plan checked.
int ResealEnvironment(const INSTALL_PLAN_S &stPlan, const INSTALL_PASS_S &stPass)
{
    if (!stPass.bEnvReseal) {
        UPDATE_LOG("\nno need to update envcrc bakenvcrc. ");
        return 0;
    }
    int iRet = FLASH_ResealEnv(stPlan.stEnv, stPlan.ulEnvSize);
    if (iRet != 0) {
        UPDATE_LOG("\nfailed to update back env iRet %d.\n", iRet);
        return UPDATE_RET_FAILED;
    }
    UPDATE_LOG("\nsuccess to update envcrc bakenvcrc. ");
    return 0;
}

// Runs the pass's steps of one kind (main or slave) in order, with their progress points.
int RunSteps(const INSTALL_PLAN_S &stPlan, const INSTALL_PASS_S &stPass, bool bSlave)
{
    for (const auto &stStep : stPass.vecSteps) {
        const INSTALL_STEP_DEF_S &stDef = *stStep.pstDef;
        if ((stDef.iGateRow >= 0) != bSlave) {
            continue;
        }
        if (stStep.eState == INSTALL_STEP_WRITE) {
            UPDATE_StatusComponent(stDef.pszComp);
            if (stDef.ulBits == UPDATE_TYPE_CONFIG) {
                FLASH_RemountConfigRo(UPDATE_ConfigFsType());
            }
            if (stDef.pszAnnounce != nullptr) {
                UPDATE_LOG("%s", stDef.pszAnnounce);
            }
            const std::string strDevice = stStep.stWrite.pszDevice != nullptr ? stStep.stWrite.pszDevice : "";
            UPDATE_NoteWriteStarted(strDevice);
            int iRet = stDef.iSlot == FLASH_SLOT_UBOOT && !stPass.bBareImage ? ResealEnvironment(stPlan, stPass) : 0;
            if (iRet == 0) {
                iRet = stPass.bBareImage ? FLASH_RunWrite(stStep.stWrite) : WriteStep(stStep, !bSlave);
            }
            if (iRet == 0) {
                UPDATE_NoteWriteDone(strDevice);
            }
            if (iRet != 0 && stDef.pszFailMsg != nullptr) {
                UPDATE_FAULT_S stFault = UPDATE_DeviceFault(strDevice.c_str(), "");
                stFault.iCode = iRet;
                stFault.strComponent = stDef.pszComp != nullptr ? stDef.pszComp : "";
                stFault.eKind = UPDATE_FAULT_WRITE;
                UPDATE_NoteFault(stFault);
                // A bare image's failure is the whole run's: the console shows it.
                if (stPass.bBareImage) {
                    UPDATE_LOG("%s", stDef.pszFailMsg);
                } else {
                    UPDATE_LOGF("%s", stDef.pszFailMsg);
                }
                return iRet;
            }
            if (iRet != 0 && stDef.ulBits == UPDATE_TYPE_ACTIVEX) {
                // The run goes on without it, but the operator must not read "success" alone.
                UPDATE_LOG("activex (%s) was not written: the web plug-in and logo partition holds no "
                           "whole image; the rest of the update goes on, run it again to write activex.\n",
                           strDevice.c_str());
            }
        }
        if (stDef.uiRate != 0) {
            UPDATE_SetRate(stDef.uiRate);
        }
    }
    return 0;
}

bool Exists(const char *pszPath)
{
    struct stat st {};
    return lstat(pszPath, &st) == 0;
}

// Makes /tmp/busybox the multi-call flash tool of the partition writer: the program this process
// placed there (its own copy, or the package's program of an earlier pass) or, when this process
// runs from there, itself. Anything else under the name, and /tmp/update, may be another user's.
int PlaceFlashTool()
{
    struct stat stTool {};
    struct stat stSelf {};
    if (UPDATE_MadeHere(UPDATE_TMP_BUSYBOX) ||
        (lstat(UPDATE_TMP_BUSYBOX, &stTool) == 0 && stat(UPDATE_SELF_EXE, &stSelf) == 0 && S_ISREG(stTool.st_mode) &&
         stTool.st_dev == stSelf.st_dev && stTool.st_ino == stSelf.st_ino)) {
        return 0;
    }
    char szTarget[UPDATE_SELF_LINK_SIZE] = {};
    if (UPDATE_ReadSelfLink(szTarget, sizeof(szTarget)) != 0) {
        UPDATE_LOG("read update link failed, error: %s\n", std::strerror(errno));
        return UPDATE_RET_FAILED;
    }
    if (UPDATE_CopySelf(UPDATE_TMP_BUSYBOX) != 0) {
        char szCmd[256];
        std::snprintf(szCmd, sizeof(szCmd), "cp  -f %s %s", szTarget, UPDATE_TMP_BUSYBOX);
        UPDATE_LOG("exec cmd %s failed\n", szCmd);
        return UPDATE_RET_FAILED;
    }
    return 0;
}

int InstallCustom(const UPDATE_JOB_S *pstJob, const INSTALL_PASS_S &stPass)
{
    UPDATE_LOGF("customization length: %d.\n", static_cast<int>(stPass.stOem.FileLength));
    if (!stPass.bCustom) {
        return 0;
    }
    int iRet = 0;
    if (stPass.bLogo) {
        iRet = PACKET_UnpackFile(pstJob->pszBinFile, stPass.stLogo.FileOffset, stPass.stLogo.FileLength, BOOTLOGO_PATH);
        if (iRet != 0) {
            UPDATE_LOGF("update unpack custom file failed.\n");
            return iRet;
        }
        char szCmd[512];
        std::snprintf(szCmd, sizeof(szCmd), "flash_tool w %s", BOOTLOGO_PATH);
        iRet = UPDATE_RunCmd(szCmd);
        if (iRet != 0) {
            UPDATE_LOGF("UPDATE_LoadLogoFile %s failed.\n", BOOTLOGO_NAME);
            return iRet;
        }
    }
    UPDATE_LOGF("update custom file.\n");
    // A scratch file in the run's private directory, where the archive's items land too.
    const char *pszWorkDir = pstJob->pfnWorkDir != nullptr ? pstJob->pfnWorkDir() : nullptr;
    if (pszWorkDir == nullptr) {
        UPDATE_LOGF("update unpack custom file failed.\n");
        return UPDATE_RET_FAILED;
    }
    char szZip[256];
    std::snprintf(szZip, sizeof(szZip), "%s/%s", pszWorkDir, CUSTOM_ZIP_NAME);
    iRet = PACKET_UnpackFile(pstJob->pszBinFile, stPass.stOem.FileOffset, stPass.stOem.FileLength, szZip, 0600);
    if (iRet != 0) {
        UPDATE_LOGF("update unpack custom file failed.\n");
        return iRet;
    }
    UPDATE_LOGF("update UPDATE_LoadCustom.\n");
    if (UPDATE_LoadCustom(szZip) != 0) {
        UPDATE_LOGF("load custom failed.\n");
    }
    return 0;
}

int HandOver(const UPDATE_JOB_S *pstJob, const INSTALL_PASS_RUN_S &stRun, UPDATE_LINK_S *pstLink)
{
    int iRet = UPDATE_UnpackUpdater(&ActivexRelEntry(pstJob, FLASH_UPDATER_FROM_ACTIVEX), pstJob->pszBinFile);
    if (iRet != 0) {
        return iRet;
    }
    const std::uint32_t ulMask = stRun.ulUpdateType & ~static_cast<std::uint32_t>(UPDATE_TYPE_RELAUNCH);
    char szUpdatePara[UPDATE_PARA_SIZE] = {};
    UPDATE_EncodeUpdateType(ulMask, 1, szUpdatePara);
    UPDATE_EncodeFlags(pstJob->pstParam->usForceFlag, 0, szUpdatePara);
    UPDATE_LOG("after encode, szUpdatePara: %s\n", szUpdatePara);

    char szBinDir[512] = {};
    if (UPDATE_NeedRelocate(pstJob->pszBinFile) != 0) {
        UPDATE_LOG("update relocate %s -> %s\n", pstJob->pszBinFile, PACKET_TMP_PATH);
        // Copied in-process into a new file: a copy onto what another user put at the name could
        // go through their link, or leave them a file of theirs to change.
        if (UPDATE_CopyToTmp(pstJob->pszBinFile, PACKET_TMP_PATH, 0644) != 0) {
            UPDATE_LOGF("relocate cmd cp -f %s %s failed.\n", pstJob->pszBinFile, PACKET_TMP_PATH);
            return UPDATE_RET_FAILED;
        }
        UPDATE_CopyField(szBinDir, "/tmp");
    } else {
        iRet = UPDATE_GetBinDir(pstJob->pszBinFile, szBinDir, sizeof(szBinDir));
        if (iRet != 0) {
            return iRet;
        }
    }

    // A cut name would link, and later rename, some other file.
    const int iLinkLen =
        std::snprintf(pstLink->szLinkName, sizeof(pstLink->szLinkName), "%s/ln%s", szBinDir, stRun.pszCompName);
    const int iBinLen =
        std::snprintf(pstLink->szBinFile, sizeof(pstLink->szBinFile), "%s/%s", szBinDir, PACKET_FILE_NAME);
    if (iLinkLen < 0 || iBinLen < 0 || static_cast<std::size_t>(iLinkLen) >= sizeof(pstLink->szLinkName) ||
        static_cast<std::size_t>(iBinLen) >= sizeof(pstLink->szBinFile)) {
        UPDATE_LOG("the package's directory %s is too long for its links.\n", szBinDir);
        return UPDATE_RET_FAILED;
    }
    if (!Exists(pstLink->szLinkName)) {
        if (UPDATE_CreateLink(pstLink) != 0) {
            return UPDATE_RET_FAILED;
        }
        pstLink->bLinked = 1;
    }
    UPDATE_SetRate(20);
    UPDATE_StatusComponent(stRun.pszCompName);
    UPDATE_StatusPhase(UPDATE_PHASE_HANDOVER, 0);
    iRet = UPDATE_LaunchUpdater(szBinDir, szUpdatePara);
    // The package's program published its own phases: its last percentage is where this one goes on.
    UPDATE_StatusRejoin();
    UPDATE_StatusComponent(stRun.pszCompName);
    UPDATE_StatusPhase(UPDATE_PHASE_HANDOVER, 0);
    return iRet;
}

} // namespace

void INSTALL_NotePlannedWrites(const INSTALL_PLAN_S &stPlan)
{
    for (const auto &stPass : stPlan.vecPasses) {
        if (stPass.bHandOver) {
            continue;
        }
        for (const auto &stStep : stPass.vecSteps) {
            if (stStep.eState == INSTALL_STEP_WRITE && stStep.stWrite.pszDevice != nullptr) {
                UPDATE_NotePlannedWrite(stStep.pstDef->pszComp != nullptr ? stStep.pstDef->pszComp : "",
                                        stStep.stWrite.pszDevice);
            }
        }
    }
}

int INSTALL_RunSteps(const INSTALL_PLAN_S &stPlan, const INSTALL_PASS_S &stPass, bool bSlave)
{
    return RunSteps(stPlan, stPass, bSlave);
}

int UPDATE_UpdateComponents(UPDATE_JOB_S *pstJob)
{
    // Nothing is written before the whole run is known to be able to finish.
    const INSTALL_PLAN_S *pstPlan = pstJob->pstPlan;
    if (pstPlan == nullptr) {
        UPDATE_LOG("no install plan: nothing written.");
        return UPDATE_RET_FAILED;
    }
    INSTALL_NotePlannedWrites(*pstPlan);
    for (const auto &stPass : pstPlan->vecPasses) {
        INSTALL_PASS_RUN_S stRun{stPass.ulPassType, stPass.pszName, &stPass};
        int iRet = UPDATE_UpdateOne(pstJob, &stRun);
        if (iRet != 0) {
            UPDATE_LOG("update %s failed! ulRet=%d\n", stRun.pszCompName, iRet);
            return iRet;
        }
    }
    return 0;
}

int UPDATE_UpdateOne(UPDATE_JOB_S *pstJob, INSTALL_PASS_RUN_S *pstRun)
{
    UPDATE_LINK_S stLink{};
    pstRun->ulUpdateType = INSTALL_PassMask(pstJob->pstLayout, pstRun->ulUpdateType, pstJob->pstParam->usUpdateType);

    int iRet = UPDATE_InstallPacket(pstJob, *pstRun, &stLink);
    if (stLink.bLinked == 1) {
        if (rename(stLink.szLinkName, stLink.szBinFile) != 0) {
            UPDATE_LOGF("failed to rename %s to %s, error: %s\n", stLink.szLinkName, stLink.szBinFile,
                        std::strerror(errno));
        } else if (Exists(stLink.szLinkName)) {
            // The package was still there: renaming one name of a file onto another changes nothing.
            unlink(stLink.szLinkName);
        }
    }
    return iRet;
}

int UPDATE_InstallPacket(UPDATE_JOB_S *pstJob, const INSTALL_PASS_RUN_S &stRun, UPDATE_LINK_S *pstLink)
{
    const INSTALL_PLAN_S *pstPlan = pstJob->pstPlan;
    const INSTALL_PASS_S *pstPass = stRun.pstPass;
    if (pstPlan == nullptr || pstPass == nullptr) {
        UPDATE_LOG("no install plan for %s: nothing written.", stRun.pszCompName);
        return UPDATE_RET_FAILED;
    }
    const std::uint32_t ulMask = stRun.ulUpdateType;

    // As the plan decided; bytes already found right cannot have changed.
    if (pstPlan->bCrcRequired && !pstJob->bCrcChecked) {
        if ((pstJob->iPkgFd >= 0 ? PACKET_CheckCrcFd(pstJob->ulHeadCrc, pstJob->iPkgFd)
                                 : PACKET_CheckCrc(pstJob->ulHeadCrc, pstJob->pszBinFile)) != 0) {
            UPDATE_LOG("update check crc failed.");
            UPDATE_FAULT_S stFault = UPDATE_Fault(UPDATE_RET_BAD_CRC, "the checksum does not match the head");
            stFault.eKind = UPDATE_FAULT_CHECKSUM;
            stFault.strSubject = pstJob->pszBinFile;
            UPDATE_NoteFault(stFault);
            UPDATE_CleanTmp();
            return UPDATE_RET_BAD_CRC;
        }
        pstJob->bCrcChecked = pstJob->iPkgFd >= 0;
    }

    UPDATE_LOGF("rm oem \n");
    // The archive's items of an earlier pass, in the run's private directory (without one,
    // nothing of this run can be there).
    int iRet = 0;
    if (const char *pszWorkDir = pstJob->pfnWorkDir != nullptr ? pstJob->pfnWorkDir() : nullptr) {
        char szCmd[512];
        std::snprintf(szCmd, sizeof(szCmd), "rm -rf %s/%s", pszWorkDir, UPDATE_OEM_DIR_NAME);
        iRet = UPDATE_RunCmd(szCmd);
        if (iRet != 0) {
            UPDATE_LOGF("rm oem : %s failed.\n", szCmd);
            return iRet;
        }
    }

    if (pstPass->bHandOver) {
        return HandOver(pstJob, stRun, pstLink);
    }

    UPDATE_LoadLanguageCfg();

    iRet = PlaceFlashTool();
    if (iRet != 0) {
        return iRet;
    }

    iRet = InstallCustom(pstJob, *pstPass);
    if (iRet != 0) {
        return iRet;
    }

    if ((ulMask & MAIN_FLASH_MASK) != 0) {
        FLASH_KillJffs2Gc();
    }

    iRet = RunSteps(*pstPlan, *pstPass, false);
    if (iRet != 0) {
        return iRet;
    }
    return UPDATE_InstallSlave(*pstPlan, stRun);
}

int UPDATE_InstallSlave(const INSTALL_PLAN_S &stPlan, const INSTALL_PASS_RUN_S &stRun)
{
    if (stRun.pstPass == nullptr) {
        UPDATE_LOG("no install plan for %s: nothing written.", stRun.pszCompName);
        return UPDATE_RET_FAILED;
    }
    return RunSteps(stPlan, *stRun.pstPass, true);
}

int UPDATE_CreateLink(UPDATE_LINK_S *pstLink)
{
    if (link(pstLink->szBinFile, pstLink->szLinkName) != 0) {
        UPDATE_LOG("failed to create hard link %s for %s, error %s\n", pstLink->szLinkName, pstLink->szBinFile,
                   std::strerror(errno));
        return UPDATE_RET_FAILED;
    }
    UPDATE_LOGF("create hard link %s success\n", pstLink->szLinkName);
    return 0;
}
