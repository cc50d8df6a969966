// Self relocation and the delegation course.
#pragma once

#include <cstddef>

#include "install/handover.h"
#include "update_types.h"

constexpr const char *UPDATE_MEM_COPY = "/tmp/memupdate";

// The environment words that carry the secrets of the command line, which every user can read,
// to the relocated copy; a caller may give them so too: the FTP password, and the user
// information (user:password) of the -nimbus URL.
constexpr const char *UPDATE_PASSWORD_ENV = "UPDATE_FTP_PASSWORD";
constexpr const char *UPDATE_URL_USERINFO_ENV = "UPDATE_URL_USERINFO";

// Re-executes the program from /tmp/memupdate (a new copy of its own) with the same arguments,
// pszPassword, when given, in the environment word UPDATE_PASSWORD_ENV and the user information of
// pszUrl, when it has one, in UPDATE_URL_USERINFO_ENV. 0 when already running from /tmp/memupdate
// or /tmp/busybox; does not return on success; otherwise non-zero.
[[nodiscard]] int RelocateUpdate(char *argv[], const char *pszPassword = nullptr, const char *pszUrl = nullptr);

// Takes the environment word pszName into pszValue (ulSize bytes, cut to fit) and clears it from
// the environment. False when there is none.
bool UPDATE_TakeEnvSecret(const char *pszName, char *pszValue, std::size_t ulSize);

// The FTP password the relocating program (or the caller) left in the environment.
bool UPDATE_TakeRelaunchPassword(char *pszPassword, std::size_t ulSize);

struct FLASH_LAYOUT_S;

// The delegation course for command lines with unrecognized words, on the board's layout pstLayout.
[[nodiscard]] int UPDATE_Delegate(UPDATE_PARAM_S *pstParam, const char *pszUnknown, const FLASH_LAYOUT_S *pstLayout);
