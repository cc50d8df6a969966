// Where the package lies, whether it lies in RAM, and its directory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "update_types.h"

constexpr std::size_t UPDATE_BIN_PATH_SIZE = 512;

// Fills the fetch name and the package path (UPDATE_BIN_PATH_SIZE bytes each) from the request.
void UPDATE_GetBinPath(const UPDATE_PARAM_S *pstParam, char *pszRemoteFile, char *pszBinFile);

// 1 when the file lies on tmpfs or ramfs, else 0 (also when the file system cannot be examined).
[[nodiscard]] int UPDATE_IsRamFs(const char *pszPath);

// 1 when the package must be copied to /tmp/Program.bin before a hand-over, else 0.
[[nodiscard]] int UPDATE_NeedRelocate(const char *pszBinFile);

// The directory part of the package path (up to its first "Program.bin", "." when empty)
// into pszDir of ulSize bytes: UPDATE_RET_OK, or UPDATE_RET_FAILED.
[[nodiscard]] int UPDATE_GetBinDir(const char *pszBinFile, char *pszDir, std::uint32_t ulSize);
