// Device identity (board type, boot loader version, firmware versions) and the version report.
#pragma once

#include <cstddef>
#include <cstdint>

// Capacities of the identity values, terminator included.
constexpr std::size_t UPDATE_IDENT_SIZE = 128; // board type, boot loader, public and internal version
constexpr std::size_t UPDATE_BUILD_DATE_SIZE = 11;
constexpr std::size_t UPDATE_BUILD_TIME_SIZE = 9;

// The identity readers store "Unknown" when the source cannot be read: that text is what every
// caller then uses, so the result may be left.
// Board type from /proc/board_type: UPDATE_RET_OK, or UPDATE_RET_FAILED with "Unknown" stored.
int UPDATE_GetBoardType(char *pszBoardType, std::size_t ulSize = UPDATE_IDENT_SIZE);

// Boot loader version from /proc/uboot_rev: UPDATE_RET_OK, or UPDATE_RET_FAILED with "Unknown" stored.
int UPDATE_GetUbootVersion(char *pszOut, std::size_t ulSize = UPDATE_IDENT_SIZE);

// Versions and build date/time from /.version. Outputs of keys that are missing keep what the
// caller set. UPDATE_RET_OK, or UPDATE_RET_FAILED with "Unknown" stored in both versions (date and time untouched).
// Buffers: UPDATE_IDENT_SIZE, UPDATE_IDENT_SIZE, UPDATE_BUILD_DATE_SIZE, UPDATE_BUILD_TIME_SIZE bytes.
int UPDATE_GetVersion(char *pszPubVersion, char *pszInnerVersion, char *pszBuildDate, char *pszBuildTime);

// Prints the version report on the console: UPDATE_SHOW_INNER the internal version,
// UPDATE_SHOW_VERSION the full report.
void UPDATE_ShowVersion(std::uint16_t usShowType);
