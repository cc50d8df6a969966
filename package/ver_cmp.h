// The version rule: is the package's public version newer than the device's?
#pragma once

#include <cstddef>

constexpr std::size_t VER_TYPE_LEN = 5;
constexpr std::size_t VER_VALUE_LEN = 9;
constexpr std::size_t VER_MAX_LEN = 127;

// 1 the image version is newer, 0 equal or unparsable, -1 older, of another line, or missing.
[[nodiscard]] int VER_Compare(const char *pszImgVersion, const char *pszBoardVersion);

// Parses a version into Type (VER_TYPE_LEN + 1 bytes) and Value (VER_VALUE_LEN + 1 bytes), both
// started here; sets *piC to 1 for a C section after the release or P section (never to 0).
// 1 valid, 0 invalid.
[[nodiscard]] int VER_Parse(const char *pszVersion, char *pszType, char *pszValue, int *piC);

// Compares the first ulTypeLen characters of the Types (any difference: -1), then the first
// ulValueLen characters of the Values: 1, 0 or -1.
[[nodiscard]] int VER_CompareParts(const char *pszImgType, const char *pszBoardType, const char *pszImgValue,
                                   const char *pszBoardValue, std::size_t ulTypeLen, std::size_t ulValueLen);
