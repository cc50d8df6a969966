// Self relocation and the delegation course.
#pragma once

#include <cstddef>

#include "install/handover.h"
#include "update_types.h"

constexpr const char *UPDATE_MEM_COPY = "/tmp/memupdate";

// The environment word that carries the FTP password to the relocated copy.
constexpr const char *UPDATE_PASSWORD_ENV = "UPDATE_FTP_PASSWORD";

// Re-executes the program from /tmp/memupdate (a new copy of its own) with the same arguments,
// and pszPassword, when given, in the environment word UPDATE_PASSWORD_ENV. 0 when already
// running from /tmp/memupdate or /tmp/busybox; does not return on success; otherwise non-zero.
int RelocateUpdate(char *argv[], const char *pszPassword = nullptr);

// Takes the password the relocating program left in the environment into pszPassword (ulSize
// bytes, cut to fit) and clears it from the environment. False when there is none.
bool UPDATE_TakeRelaunchPassword(char *pszPassword, std::size_t ulSize);

// The delegation course for command lines with unrecognized words.
int UPDATE_Delegate(UPDATE_PARAM_S *pstParam, const char *pszUnknown);
