// The hand-over to the package's own update program.
#pragma once

#include <cstddef>
#include <cstdint>

#include "packet_types.h"
#include "update_types.h"


// Size of the parameter string buffers handed to the package's update program.
constexpr std::size_t UPDATE_PARA_SIZE = 512;

// Extracts the package's update program (its directory entry) to a new /tmp/busybox (mode 0700).
[[nodiscard]] int UPDATE_UnpackUpdater(const SUB_IMAGE_S *pstEntry, const char *pszBinFile);

// Appends the component word of ulUpdateType (without the relaunch bit) to pszUpdatePara
// (UPDATE_PARA_SIZE bytes); selections without a word append "all " when bFallback is set.
void UPDATE_EncodeUpdateType(std::uint32_t ulUpdateType, int bFallback, char *pszUpdatePara);

// Appends " -f" for a forced request, then " -r" or " -w".
void UPDATE_EncodeFlags(std::uint16_t usForceFlag, std::uint16_t usRebootFlag, char *pszUpdatePara);

// The delegation course's parameter string: component word, "-f ", "-w ", the unknown words.
void UPDATE_BuildDelegatePara(const UPDATE_PARAM_S *pstParam, const char *pszUnknown, char *pszUpdatePara);

// Runs /tmp/busybox update -local DIR WORDS... -loop and waits: its exit status, or UPDATE_RET_FAILED (also when
// /tmp/busybox is not the program this process extracted there).
[[nodiscard]] int UPDATE_LaunchUpdater(const char *pszBinDir, const char *pszUpdatePara);
