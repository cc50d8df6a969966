// Manufacturing information of an OEM package, loaded with the device's own items kept.
#pragma once

#include <cstddef>
#include <functional>

// The adapted copy, made beside the file it adapts (in the OEM directory).
constexpr const char *UPDATE_MANUINFO_TMP_NAME = "manuinfoTmp.txt";

// Reads the first line (with its line end, at most ulSize-1 characters) that the device's
// parameter pipeline pszPipeline prints. Returns the number of characters, or -1 when no line came.
using UPDATE_NVRAM_READ_F = std::function<long(const char *pszPipeline, char *pszLine, std::size_t ulSize)>;

// The device's own source: runs the pipeline through the shell over /proc/nvram.
long UPDATE_ReadNvramLine(const char *pszPipeline, char *pszLine, std::size_t ulSize);

// Where the device's parameters come from.
struct UPDATE_NVRAM_SRC_S {
    UPDATE_NVRAM_READ_F fnRead;
};
// Replaces the source for in-process tests; nullptr restores the device's own.
void UPDATE_SetNvramSource(const UPDATE_NVRAM_SRC_S *pstSource);

// Adapts the file at pszIn into pszOut, preserved items taken from the device: 0 or -1.
[[nodiscard]] int UPDATE_AdaptManuInfo(const char *pszIn, const char *pszOut);

// Adapts the file at pszPath and hands the copy to the loader: 0 (also when missing), -1, or the loader's result.
[[nodiscard]] int UPDATE_LoadManuInfo(const char *pszPath);
