// The check of an obtained package before anything is written, the same for a run with and
// without -check, for the delegation course and for the package tool on a host: trust, head,
// directory, the update decision, the checksum and the install plan, all of one set of bytes
// (the package opened once, see INSTALL_OpenPackage).
#pragma once

#include "build_config.h"
#include "install/job.h"
#include "install/package_bytes.h"
#include "install/plan.h"
#include "package/decision.h"
#include "packet_types.h"
#include "unique_fd.h"
#include "update_types.h"

#include <cstdint>

// The decision, the checksum and the plan as the check runs them.
struct INSTALL_CHECK_OPS_S {
    int (*pfnCheckUpdateValid)(std::uint16_t usForceFlag, char *pszHead, char *pszCompatList, std::uint32_t *puCrcNum,
                               UPDATE_DECISION_S *pstVersions);
    // The checksum of the open package's bytes against the head's.
    int (*pfnCheckCrc)(std::uint32_t ulHeadCrc, int iPkgFd);
    // Builds and checks the install plan of the job: 0, or -1 when the run cannot finish.
    int (*pfnPlanInstall)(const UPDATE_JOB_S *pstJob, INSTALL_PLAN_S *pstPlan);
};

// The recorder's own: the update decision, the checksum, the plan checked against the device.
const INSTALL_CHECK_OPS_S &INSTALL_RealCheckOps();

// What the check is for.
enum INSTALL_CHECK_COURSE_E {
    INSTALL_CHECK_INSTALL = 0, // an installation here (or by the package's program, per pass)
    INSTALL_CHECK_DELEGATE, // the whole run handed to the package's program: no decision, no plan
};

struct INSTALL_PACKAGE_CHECK_S {
    // The inputs.
    char *pszBinFile = nullptr;
    const FLASH_LAYOUT_S *pstLayout = nullptr; // the board's flash layout
    char *pszHead = nullptr; // the head area, read once the signature holds, split in place
    char *pszCompatList = nullptr; // the compatibility list area, the same
    const char *pszKeyDir = UPDATE_TRUSTED_KEY_DIR;
    const char *(*pfnWorkDir)() = nullptr;
    // The package came by a download joined without validators: its checksum is checked in any case.
    bool bJoinedUnchecked = false;
    INSTALL_CHECK_COURSE_E eCourse = INSTALL_CHECK_INSTALL;
    // Filled as far as the checks got.
    INSTALL_PACKAGE_S stPkg; // the bytes the job's writers read (stJob.pszBinFile names them)
    UniqueMalloc<SUB_IMAGE_S> dir;
    std::uint32_t ulCount = 0;
    std::uint32_t ulHeadCrc = 0;
    bool bNoUpdater = false; // delegation: the package carries no update program
    UPDATE_JOB_S stJob{};
    INSTALL_PLAN_S stPlan;
};

// Runs the checks with the given operations, each failure reported as the run reports it: 0, or
// the run's result (UPDATE_RET_UNTRUSTED, UPDATE_RET_FAILED, UPDATE_RET_NO_UPDATE,
// UPDATE_RET_INCOMPATIBLE, UPDATE_RET_BAD_CRC). Fills the decision's versions into
// g_szLocalInnerVersion and g_szImgPubVersion as the run's later steps read them.
[[nodiscard]] int INSTALL_CheckPackage(const INSTALL_CHECK_OPS_S &stOps, UPDATE_PARAM_S *pstParam,
                                       INSTALL_PACKAGE_CHECK_S *pstCheck);
