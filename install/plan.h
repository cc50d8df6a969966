// The install plan: every write of a run, worked out and checked before the first erase.
#pragma once

#include "flash/env.h"
#include "flash/target.h"
#include "flash/writer.h"
#include "packet_types.h"
#include "install/job.h"
#include "update_fault.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// One installation step of a pass, in the order the pass runs them.
struct INSTALL_STEP_DEF_S {
    std::uint32_t ulBits; // the pass's mask selects the step with any of these
    int iSlot; // layout slot: the entry and the device
    int iGateRow; // slave steps: the partition row whose size gates the step; -1
    const char *pszComp; // the component as messages name it
    const char *pszAnnounce;
    const char *pszFailMsg; // null: a failed write does not stop the installation
    std::uint32_t uiRate; // progress after the step; 0 none
};

// The steps of a direct pass in the order they run, built from the component table.
std::span<const INSTALL_STEP_DEF_S> INSTALL_Steps();

enum INSTALL_STEP_STATE_E {
    INSTALL_STEP_SKIPPED = 0, // not selected by the pass, or no partition for it on this board
    INSTALL_STEP_ABSENT, // selected, but the package does not carry it: left untouched
    INSTALL_STEP_WRITE, // written as stWrite says
};

struct INSTALL_STEP_S {
    const INSTALL_STEP_DEF_S *pstDef;
    INSTALL_STEP_STATE_E eState;
    std::uint32_t ulIndex; // the package entry
    FLASH_SLOT_PART_S stPart; // the partition the layout gives the slot
    SUB_IMAGE_S stEntry;
    FLASH_WRITE_S stWrite;
};

struct INSTALL_PASS_S {
    std::uint32_t ulPassType; // what the pass installs: UPDATE_TYPE_ALL or one component bit
    const char *pszName; // "All.bin", "uImage.bin", ...
    std::uint32_t ulMask; // its components (with the relaunch bit when the request has it)
    bool bHandOver; // the package's own update program installs the pass
    bool bCustom; // the OEM archive is applied (never in a u-boot pass)
    bool bLogo; // the boot logo goes to flash_tool first
    SUB_IMAGE_S stOem;
    SUB_IMAGE_S stLogo;
    bool bEnvReseal; // the boot environment is re-sealed just before u-boot is written
    bool bBareImage; // a bare image loaded directly: no entry to report, nothing re-sealed
    std::vector<INSTALL_STEP_S> vecSteps; // main components, then the slave processor's
};

struct INSTALL_PLAN_S {
    // Decided once for the whole run from the layout and the job (INSTALL_DecideRun); every
    // pass, the check of the package and the worker read them here.
    const FLASH_LAYOUT_S *pstLayout = nullptr;
    bool bHandOver = false; // the package's own update program installs every pass
    // The package's checksum is checked before a pass writes or hands over: always but for a
    // forced request that this program installs itself from a download that needs no check.
    bool bCrcRequired = true;
    FLASH_ENV_DEVICES_S stEnv{}; // the devices a re-seal writes: the ones the plan checks
    std::vector<INSTALL_PASS_S> vecPasses;
    std::string strToolFile; // the name the flash tools read the package by
    std::uint32_t ulEnvSize; // block size of the re-seal, where a pass re-seals
    // The installation places /tmp/busybox before it writes: the tool need not be there yet.
    bool bPlacesTool = true;
};

// Which check of a planned write failed.
enum INSTALL_CHECK_E {
    INSTALL_CHECK_FITS = 0, // the write against its target
    INSTALL_CHECK_WORDS, // the command words against the runner
    INSTALL_CHECK_TOOL, // the programs the write runs
    INSTALL_CHECK_ENV, // the boot environment a re-seal erases
};

struct INSTALL_PLAN_FAULT_S {
    INSTALL_CHECK_E eCheck;
    UPDATE_FAULT_S stFault; // the component named; the reason as the check gives it
};

// The run's decisions of the job (its request, package directory and layout) into the plan:
// the hand-over, whether the checksum is required, the boot environment's devices. Passes are
// left as they are.
void INSTALL_DecideRun(const UPDATE_JOB_S *pstJob, INSTALL_PLAN_S *pstPlan);

// Works out every pass and write of the job's request from the package and the job's layout,
// on the decisions of INSTALL_DecideRun.
// Logs each selected component the package does not carry and each the board has no partition
// for (both left out). The configuration is erased whatever the package carries for it. 0, or -1
// (logged) when an entry the run reads lies outside the package file or the package carries none
// of the selected components.
[[nodiscard]] int INSTALL_BuildPlan(const UPDATE_JOB_S *pstJob, INSTALL_PLAN_S *pstPlan);

// Checks every planned write against its target, the command runner and the tools, and the
// boot environment a re-seal will erase. 0, or -1 after one message per fault (each naming the
// component) and a last line saying that nothing was written. Without bDeviceEnv only what the
// package and the layout decide is checked: not the programs of the device, nor the command
// words, which carry the package's path on the device (a host that checks a package has neither).
[[nodiscard]] int INSTALL_CheckPlan(const INSTALL_PLAN_S &stPlan, bool bDeviceEnv = true);

// The faults INSTALL_CheckPlan reports, in the order found, unlogged: for callers that word them.
[[nodiscard]] std::vector<INSTALL_PLAN_FAULT_S> INSTALL_PlanFaults(const INSTALL_PLAN_S &stPlan,
                                                                   bool bDeviceEnv = true);

// Build and check: what a run does before anything is written.
[[nodiscard]] int INSTALL_PlanRun(const UPDATE_JOB_S *pstJob, INSTALL_PLAN_S *pstPlan);

// Whether this process itself writes u-boot when it carries the plan out.
bool INSTALL_WritesUboot(const INSTALL_PLAN_S &stPlan);

// The mask a pass installs: the layout's share of the full set for UPDATE_TYPE_ALL, with the
// relaunch bit when the request carries it.
std::uint32_t INSTALL_PassMask(const FLASH_LAYOUT_S *pstLayout, std::uint32_t ulPassType, std::uint16_t usRequestType);
