// The installation job handed from the worker to the installation.
#pragma once

#include <cstdint>

#include "package/decision.h"
#include "package/version.h"
#include "packet_types.h"
#include "update_types.h"

struct FLASH_LAYOUT_S;
struct INSTALL_PLAN_S;

// The versions the update decision found and the device's facts the plan needs, gathered
// before the plan is built: the plan reads no process-wide state for them.
struct INSTALL_PLAN_FACTS_S {
    UPDATE_DECISION_S stVersions; // the device's internal and the package's public version
    char szUbootRev[UPDATE_IDENT_SIZE]; // the running u-boot's revision
};
struct INSTALL_PASS_S;

struct UPDATE_JOB_S {
    UPDATE_PARAM_S *pstParam;
    // The board's flash layout the plan is worked out on.
    const FLASH_LAYOUT_S *pstLayout = nullptr;
    char *pszBinFile;
    SUB_IMAGE_S *pstFileStruct;
    std::uint32_t ulHeadCrc;
    // Entries in pstFileStruct; an index at or beyond it is an absent entry.
    std::uint32_t ulSubImageCount;
    // The checked plan the installation carries out (none: nothing is written).
    const INSTALL_PLAN_S *pstPlan;
    // The run's scratch directory, made on first use; none where the caller has no such place.
    const char *(*pfnWorkDir)();
    // The package's open bytes (pszBinFile names the same, unchangeable by anyone but root); -1
    // where the job reads the package by pszBinFile.
    int iPkgFd = -1;
    // The checksum of these bytes has been found right: once is enough, they cannot change.
    bool bCrcChecked = false;
    // The package came by a download joined to an earlier part without validators: its
    // checksum is checked even where a forced request would skip it.
    bool bJoinedUnchecked = false;
    // What the plan is decided on besides the package and the request.
    INSTALL_PLAN_FACTS_S stFacts{};
};

// The pass being installed: what one pass of a job sets for itself, never shared with the next.
struct INSTALL_PASS_RUN_S {
    std::uint32_t ulUpdateType; // the pass's components; its final mask once the pass starts
    const char *pszCompName; // "All.bin", "uImage.bin", ...
    const INSTALL_PASS_S *pstPass; // the pass within the job's plan
};
