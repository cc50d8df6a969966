// Placeholder definitions until the package subsystem provides them; removed when it lands.
#include "flash/pkg_api.h"

#include <cstdio>
#include <cstring>

char g_szImgPubVersion[129];
char g_szLocalInnerVersion[129];

// Bitwise CRC-32 with the reflected polynomial. The inversions on entry and on return cancel out
// between calls, so data can be summed in pieces: start with 0 and pass each result back in for
// the next piece.
std::uint32_t UPDATE_Crc32(std::uint32_t ulCrc, const void *pBuf, std::uint32_t ulLen)
{
    const auto *p = static_cast<const unsigned char *>(pBuf);
    std::uint32_t c = ~ulCrc;
    for (std::uint32_t i = 0; i < ulLen; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) {
            // The subtraction turns the low bit into a mask: 1 gives 0xFFFFFFFF and applies the
            // polynomial, 0 gives 0 and leaves a plain shift.
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
    }
    return ~c;
}

namespace {
// pszOut must hold 128 bytes. It reads "Unknown" on failure, so InList can ignore the result.
int ReadLine(const char *pszPath, char *pszOut)
{
    std::strcpy(pszOut, "Unknown");
    FILE *pst = std::fopen(pszPath, "re");
    if (pst == nullptr) {
        return -1;
    }
    char szLine[256];
    bool bOk = std::fgets(szLine, sizeof(szLine), pst) != nullptr;
    std::fclose(pst);
    if (!bOk) {
        return -1;
    }
    szLine[std::strcspn(szLine, "\n")] = '\0';
    std::snprintf(pszOut, 128, "%.127s", szLine);
    return 0;
}
int InList(const char *const *apsz, int n)
{
    char sz[128];
    ReadLine("/proc/board_type", sz);
    for (int i = 0; i < n; ++i) {
        if (std::strcmp(sz, apsz[i]) == 0) {
            return 1;
        }
    }
    return 0;
}
} // namespace

int UPDATE_GetUbootVersion(char *pszOut)
{
    return ReadLine("/proc/uboot_rev", pszOut);
}

int UPDATE_IsGroupBBoard()
{
    static const char *const group[] = {"HXR-K200-C4@16", "HXR-K200-C4@32", "HXR-K200-C8@16", "HXR-K200-C8@32"};
    return InList(group, 4);
}

int UPDATE_IsGroupCBoard()
{
    return 0;
}
