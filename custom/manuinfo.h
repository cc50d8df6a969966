// Manufacturing information of an OEM package, loaded with the device's own items kept.
#pragma once

#include <cstddef>

// The adapted copy, made beside the file it adapts (in the OEM directory).
constexpr const char *UPDATE_MANUINFO_TMP_NAME = "manuinfoTmp.txt";

// The device's own parameter reader (UPDATE_DEVICE_S::pfnReadNvram replaces it): the first
// line (with its line end, at most ulSize-1 characters) that the pipeline pszPipeline prints
// over /proc/nvram through the shell. Returns the number of characters, or UPDATE_RET_FAILED when
// no line came.
[[nodiscard]] long UPDATE_ReadNvramLine(const char *pszPipeline, char *pszLine, std::size_t ulSize);

// Adapts the file at pszIn into pszOut, preserved items taken from the device: UPDATE_RET_OK or UPDATE_RET_FAILED.
[[nodiscard]] int UPDATE_AdaptManuInfo(const char *pszIn, const char *pszOut);

// Adapts the file at pszPath and hands the copy to the loader: 0 (also when missing),
// UPDATE_RET_FAILED, or the loader's result.
[[nodiscard]] int UPDATE_LoadManuInfo(const char *pszPath);
