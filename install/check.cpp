#include "check.h"

#include "flash/layout.h"
#include "package/crc.h"
#include "package/packet.h"
#include "package/signature.h"
#include "package/version.h"
#include "update_fault.h"
#include "package_file.h"
#include "update_log.h"
#include "update_result.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void NoteChecksum(const char *pszBinFile)
{
    UPDATE_FAULT_S stFault = UPDATE_Fault(UPDATE_RET_BAD_CRC, "the checksum does not match the head");
    stFault.eKind = UPDATE_FAULT_CHECKSUM;
    stFault.strSubject = pszBinFile != nullptr ? pszBinFile : "";
    UPDATE_NoteFault(stFault);
}

// A file shorter than its own directory says is a copy cut short, whatever check it failed: the
// operator is told that before anything else. The directory is read for these words alone.
void NoteIfCutShort(int iFd, const char *pszBinFile)
{
    struct stat st {};
    PACKET_HEAD_AREA_S stArea;
    if (iFd < 0 || fstat(iFd, &st) != 0) {
        return;
    }
    // A read that fails part way leaves the entries read before it.
    (void)UPDATE_ReadHeadArea(iFd, &stArea);
    if (!stArea.HasCount()) {
        return;
    }
    const std::uint32_t ulCount = std::min(stArea.CountWord(), PACKET_MAX_ENTRIES);
    std::uint64_t ullNeed = 0;
    for (std::uint32_t i = 0; i < ulCount && stArea.HasEntry(i); ++i) {
        SUB_IMAGE_S stEntry{};
        PACKET_DecodeEntry(stArea.EntryBytes(i), &stEntry);
        if (stEntry.FileLength != 0) {
            ullNeed = std::max<std::uint64_t>(ullNeed, std::uint64_t{stEntry.FileOffset} + stEntry.FileLength);
        }
    }
    const auto ullHave = static_cast<std::uint64_t>(st.st_size);
    if (ullNeed > ullHave) {
        UPDATE_FAULT_S stFault = UPDATE_Fault(UPDATE_RET_FAILED, "cut short");
        stFault.eKind = UPDATE_FAULT_CUT;
        stFault.strSubject = pszBinFile != nullptr ? pszBinFile : "";
        stFault.ullHave = ullHave;
        stFault.ullNeed = ullNeed;
        UPDATE_ReplaceFault(stFault);
    }
}

// The head text and the compatibility list of the open package (areas the caller zeroed),
// logged only once they parse as a head.
int ReadHead(int iFd, const char *pszBinFile, char *pszHead, char *pszCompatList)
{
    PACKET_HEAD_AREA_S stArea;
    if (pszHead == nullptr || pszCompatList == nullptr || !UPDATE_ReadHeadArea(iFd, &stArea, PACKET_COUNT_OFFSET)) {
        UPDATE_LOG("Read version file failed!");
        return UPDATE_RET_FAILED;
    }
    std::memcpy(pszHead, stArea.HeadText(), PACKET_HEAD_TEXT_SIZE);
    std::memcpy(pszCompatList, stArea.CompatList(), PACKET_COMPAT_LIST_SIZE);
    if (!UPDATE_HeadHasFields(pszHead)) {
        UPDATE_LOG("package %s refused: its head is no package head.\n", pszBinFile);
        return UPDATE_RET_FAILED;
    }
    // Text other than printable ASCII (another character set) is the package's own business,
    // but not the log's.
    if (UPDATE_HeadParses(pszHead, pszCompatList)) {
        UPDATE_LogPackageHead(pszHead, pszCompatList);
    } else {
        UPDATE_LOGF("read head: not printable text, not logged.\n");
    }
    return 0;
}

// The expected package checksum from the head text of the package file.
int ReadHeadCrc(int iFd, std::uint32_t *pulCrc)
{
    PACKET_HEAD_AREA_S stArea;
    if (!UPDATE_ReadHeadArea(iFd, &stArea, PACKET_HEAD_TEXT_SIZE)) {
        return UPDATE_RET_FAILED;
    }
    char szHead[PACKET_HEAD_TEXT_SIZE];
    std::memcpy(szHead, stArea.HeadText(), sizeof(szHead));
    PACKET_HEAD_FIELDS_S stFields{};
    PACKET_SplitHead(szHead, sizeof(szHead), &stFields);
    *pulCrc = PACKET_CrcSumValue(stFields.szCrcSum);
    return 0;
}

// The delegation course's checks after the directory: the package's program is there, and runs
// only from a package whose checksum matches its head.
int CheckDelegate(INSTALL_PACKAGE_CHECK_S *pstCheck)
{
    const int iFd = pstCheck->stPkg.fd.get();
    const SUB_IMAGE_S &stUpdater = PACKET_GetEntry(
        pstCheck->dir.get(), pstCheck->ulCount, FLASH_ActivexRelIndex(pstCheck->pstLayout, FLASH_UPDATER_FROM_ACTIVEX));
    if (stUpdater.FileLength == 0) {
        UPDATE_LOG("RelocateUpdate failed.");
        pstCheck->bNoUpdater = true;
        return UPDATE_RET_FAILED;
    }
    if (ReadHeadCrc(iFd, &pstCheck->ulHeadCrc) != 0 || PACKET_CheckCrcFd(pstCheck->ulHeadCrc, iFd) != 0) {
        UPDATE_LOG("update check crc failed.");
        NoteChecksum(pstCheck->pszBinFile);
        return UPDATE_RET_BAD_CRC;
    }
    return 0;
}

// The job of the checked package: its bytes, directory and checksum, the layout, and the plan's
// facts as far as they are known.
void MakeJob(UPDATE_PARAM_S *pstParam, const INSTALL_PLAN_FACTS_S &stFacts, INSTALL_PACKAGE_CHECK_S *pstCheck)
{
    UPDATE_JOB_S &stJob = pstCheck->stJob;
    stJob = UPDATE_JOB_S{};
    stJob.pstParam = pstParam;
    stJob.pstLayout = pstCheck->pstLayout;
    stJob.pszBinFile = pstCheck->stPkg.strPath.data();
    stJob.iPkgFd = pstCheck->stPkg.fd.get();
    stJob.bJoinedUnchecked = pstCheck->bJoinedUnchecked;
    stJob.stFacts = stFacts;
    stJob.pstFileStruct = pstCheck->dir.get();
    stJob.ulHeadCrc = pstCheck->ulHeadCrc;
    stJob.ulSubImageCount = pstCheck->ulCount;
    stJob.pfnWorkDir = pstCheck->pfnWorkDir;
}

int RealDecide(std::uint16_t usForceFlag, char *pszHead, char *pszCompatList, std::uint32_t *puCrcNum,
               UPDATE_DECISION_S *pstVersions)
{
    return UPDATE_DecideUpdate(usForceFlag, pszHead, pszCompatList, puCrcNum, pstVersions);
}

const INSTALL_CHECK_OPS_S g_stRealCheckOps = {RealDecide, PACKET_CheckCrcFd, INSTALL_PlanRun};

int CheckPackage(const INSTALL_CHECK_OPS_S &stOps, UPDATE_PARAM_S *pstParam, INSTALL_PACKAGE_CHECK_S *pstCheck);

} // namespace

const INSTALL_CHECK_OPS_S &INSTALL_RealCheckOps()
{
    return g_stRealCheckOps;
}

int INSTALL_CheckPackage(const INSTALL_CHECK_OPS_S &stOps, UPDATE_PARAM_S *pstParam, INSTALL_PACKAGE_CHECK_S *pstCheck)
{
    const int iRet = CheckPackage(stOps, pstParam, pstCheck);
    if (iRet != 0) {
        NoteIfCutShort(pstCheck->stPkg.fd.get(), pstCheck->pszBinFile);
    }
    return iRet;
}

namespace {

int CheckPackage(const INSTALL_CHECK_OPS_S &stOps, UPDATE_PARAM_S *pstParam, INSTALL_PACKAGE_CHECK_S *pstCheck)
{
    const std::uint16_t usForceFlag = pstParam->usForceFlag;
    const bool bDelegate = pstCheck->eCourse == INSTALL_CHECK_DELEGATE;
    // One open of the package: every check below and every writer after it read these bytes.
    if (INSTALL_OpenPackage(pstCheck->pszBinFile, pstCheck->pfnWorkDir, &pstCheck->stPkg) != 0) {
        return UPDATE_RET_FAILED;
    }
    const int iFd = pstCheck->stPkg.fd.get();
    // Before anything of the package is believed: not even the boot environment is touched.
    int iRet = PACKET_CheckTrustFd(iFd, pstCheck->pszBinFile, pstCheck->pszKeyDir);
    if (iRet != 0) {
        return iRet;
    }
    // Versions and compatibility only from bytes the signature has covered.
    if (!bDelegate && ReadHead(iFd, pstCheck->pszBinFile, pstCheck->pszHead, pstCheck->pszCompatList) != 0) {
        return UPDATE_RET_FAILED;
    }

    std::uint32_t ulCount = 0;
    UniqueMalloc<SUB_IMAGE_S> dir(PACKET_ReadDirectoryFd(iFd, pstCheck->pszBinFile, &ulCount));
    if (!dir) {
        UPDATE_LOG("update failed! please try again!");
        return UPDATE_RET_FAILED;
    }
    if (bDelegate) {
        pstCheck->dir = std::move(dir);
        pstCheck->ulCount = ulCount;
        return CheckDelegate(pstCheck);
    }

    std::uint32_t ulHeadCrc = 0;
    INSTALL_PLAN_FACTS_S stFacts{};
    iRet = stOps.pfnCheckUpdateValid(usForceFlag, pstCheck->pszHead, pstCheck->pszCompatList, &ulHeadCrc,
                                     &stFacts.stVersions);
    UPDATE_PublishDecision(stFacts.stVersions);
    if (iRet != 0) {
        UPDATE_LOG("check update valid failed.");
        return iRet;
    }
    pstCheck->dir = std::move(dir);
    pstCheck->ulCount = ulCount;
    pstCheck->ulHeadCrc = ulHeadCrc;
    MakeJob(pstParam, stFacts, pstCheck);
    UPDATE_JOB_S &stJob = pstCheck->stJob;
    // The run's decisions, which the steps below and the plan read.
    INSTALL_DecideRun(&stJob, &pstCheck->stPlan);
    const INSTALL_PLAN_S &stDecided = pstCheck->stPlan;

    // Only a u-boot write of this program asks whether the boot environment must be re-sealed; a
    // revision that cannot be read is "Unknown", which the boot environment decision takes as old.
    if ((pstParam->usUpdateType & UPDATE_TYPE_UBOOT) != 0 && !stDecided.bHandOver) {
        UPDATE_GetUbootVersion(stJob.stFacts.szUbootRev, sizeof(stJob.stFacts.szUbootRev));
    }

    // The run's checks, the same with and without -check: the package's checksum (a forced
    // request that installs here skips it, as its passes do), then the install plan.
    if (pstParam->usCheckFlag == 1 || stDecided.bCrcRequired) {
        if (stOps.pfnCheckCrc(ulHeadCrc, iFd) != 0) {
            UPDATE_LOG("update check crc failed.");
            NoteChecksum(pstCheck->pszBinFile);
            return UPDATE_RET_BAD_CRC;
        }
        stJob.bCrcChecked = true;
    }
    if (stOps.pfnPlanInstall(&pstCheck->stJob, &pstCheck->stPlan) != 0) {
        return UPDATE_RET_FAILED;
    }
    return 0;
}

} // namespace
