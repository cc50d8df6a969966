// Installation of a verified package's components, in passes.
#pragma once

#include "install/job.h"

// The hand-over record of one pass.
struct UPDATE_LINK_S {
    char szLinkName[513];
    char szBinFile[513];
    int bLinked;
};

struct INSTALL_PASS_S;

// Carries out the pass's planned steps of one kind (main or slave) in order: 0, or the result of
// the first failed step that stops the installation.
[[nodiscard]] int INSTALL_RunSteps(const INSTALL_PLAN_S &stPlan, const INSTALL_PASS_S &stPass, bool bSlave);
// Notes the partitions the plan writes itself, for the closing line of a run that fails on the way.
void INSTALL_NotePlannedWrites(const INSTALL_PLAN_S &stPlan);

// Every pass of the request: 0, or the result of the first failed pass.
[[nodiscard]] int UPDATE_UpdateComponents(UPDATE_JOB_S *pstJob);
// One pass of the job (pstRun->ulUpdateType, pstRun->pszCompName), whose final mask it sets in
// pstRun; restores the package after a hand-over.
[[nodiscard]] int UPDATE_UpdateOne(UPDATE_JOB_S *pstJob, INSTALL_PASS_RUN_S *pstRun);
// Checksum, temporary area, then the hand-over or the direct writes of the pass; UPDATE_RET_BAD_CRC
// for a wrong checksum.
[[nodiscard]] int UPDATE_InstallPacket(UPDATE_JOB_S *pstJob, const INSTALL_PASS_RUN_S &stRun, UPDATE_LINK_S *pstLink);
// The pass's slave processor's kernel, program and u-boot where the board has them.
[[nodiscard]] int UPDATE_InstallSlave(const INSTALL_PLAN_S &stPlan, const INSTALL_PASS_RUN_S &stRun);
// pstLink->szLinkName as a hard link to pstLink->szBinFile: 0 or -1.
[[nodiscard]] int UPDATE_CreateLink(UPDATE_LINK_S *pstLink);
