// Self relocation, the package's own update program, and the delegation course.
#pragma once

#include <cstddef>
#include <cstdint>

#include "packet_types.h"
#include "update_types.h"

constexpr const char *UPDATE_SELF_EXE = "/proc/self/exe";
constexpr const char *UPDATE_MEM_COPY = "/tmp/memupdate";
constexpr const char *UPDATE_TMP_BUSYBOX = "/tmp/busybox";

// Size of the parameter string buffers handed to the package's update program.
constexpr std::size_t UPDATE_PARA_SIZE = 512;

// The environment word that carries the FTP password to the relocated copy.
constexpr const char *UPDATE_PASSWORD_ENV = "UPDATE_FTP_PASSWORD";

// Re-executes the program from /tmp/memupdate (a new copy of its own) with the same arguments,
// and pszPassword, when given, in the environment word UPDATE_PASSWORD_ENV. 0 when already
// running from /tmp/memupdate or /tmp/busybox; does not return on success; otherwise non-zero.
int RelocateUpdate(char *argv[], const char *pszPassword = nullptr);

// Takes the password the relocating program left in the environment into pszPassword (ulSize
// bytes, cut to fit) and clears it from the environment. False when there is none.
bool UPDATE_TakeRelaunchPassword(char *pszPassword, std::size_t ulSize);

// Extracts the package's update program (its directory entry) to a new /tmp/busybox (mode 0700).
int UPDATE_UnpackUpdater(const SUB_IMAGE_S *pstEntry, const char *pszBinFile);

// Appends the component word of ulUpdateType (without the relaunch bit) to pszUpdatePara
// (UPDATE_PARA_SIZE bytes); selections without a word append "all " when bFallback is set.
void UPDATE_EncodeUpdateType(std::uint32_t ulUpdateType, int bFallback, char *pszUpdatePara);

// Appends " -f" for a forced request, then " -r" or " -w".
void UPDATE_EncodeFlags(std::uint16_t usForceFlag, std::uint16_t usRebootFlag, char *pszUpdatePara);

// The delegation course's parameter string: component word, "-f ", "-w ", the unknown words.
void UPDATE_BuildDelegatePara(const UPDATE_PARAM_S *pstParam, const char *pszUnknown, char *pszUpdatePara);

// Runs /tmp/busybox update -local DIR WORDS... -loop and waits: its exit status, or -1 (also when
// /tmp/busybox is not the program this process extracted there).
int UPDATE_LaunchUpdater(const char *pszBinDir, const char *pszUpdatePara);

// The delegation course for command lines with unrecognized words.
int UPDATE_Delegate(UPDATE_PARAM_S *pstParam, const char *pszUnknown);
