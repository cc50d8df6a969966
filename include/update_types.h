// The update request and the enumerations it carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

enum TRANS_TYPE_E : std::uint16_t {
    TRANS_TYPE_TFTP = 0,
    TRANS_TYPE_FTP = 1,
    TRANS_TYPE_WEB = 2,
    TRANS_TYPE_LOCAL = 3,
    TRANS_TYPE_TFTP2 = 4,
    TRANS_TYPE_CLOUD = 5,
};

enum UPDATE_TYPE_E : std::uint32_t {
    UPDATE_TYPE_UIMAGE = 0x001,
    UPDATE_TYPE_PROGRAM = 0x002,
    UPDATE_TYPE_UBOOT = 0x004,
    UPDATE_TYPE_CONFIG = 0x008,
    UPDATE_TYPE_BOOTLOGO = 0x010,
    UPDATE_TYPE_ACTIVEX = 0x020,
    UPDATE_TYPE_RELAUNCH = 0x040,
    UPDATE_TYPE_OEM = 0x080,
    UPDATE_TYPE_SLAVE_UBOOT = 0x100,
    UPDATE_TYPE_SLAVE_KERNEL = 0x200,
    UPDATE_TYPE_SLAVE_PROGRAM = 0x400,
    UPDATE_TYPE_ALL = 0x0a3,
};

// Show types of the request when no component is selected.
constexpr std::uint16_t UPDATE_SHOW_INNER = 0;
constexpr std::uint16_t UPDATE_SHOW_VERSION = 20;
constexpr std::uint16_t UPDATE_SHOW_USAGE = 30;

constexpr std::size_t UPDATE_UNKNOWN_WORDS_SIZE = 512;

// The multi-call tool of the flash writes and the package's own update program, both placed here.
constexpr const char *UPDATE_TMP_BUSYBOX = "/tmp/busybox";

struct UPDATE_PARAM_S {
    std::uint16_t usUpdateType;
    std::uint16_t usShowType;
    std::uint16_t usTransType;
    std::uint16_t usForceFlag;
    std::uint16_t usRebootFlag;
    std::uint16_t usDebugFlag;
    std::uint16_t usPathFlag;
    std::uint16_t usCheckFlag;
    std::uint16_t usReserved;
    std::uint16_t usFixFlag;
    std::uint16_t usFixValue;
    char szRemote[32];
    char szUser[32];
    char szPassword[32];
    char szPath[512];
    char szUrl[256];
};

// Copies src into a fixed field of dstSize bytes: cut to dstSize-1 characters, always terminated.
inline void UPDATE_CopyText(char *dst, std::size_t dstSize, std::string_view src)
{
    if (dstSize == 0) {
        return;
    }
    std::size_t n = src.size() < dstSize - 1 ? src.size() : dstSize - 1;
    if (n > 0) {
        std::memmove(dst, src.data(), n);
    }
    dst[n] = '\0';
}

template <std::size_t N>
inline void UPDATE_CopyField(char (&dst)[N], std::string_view src)
{
    UPDATE_CopyText(dst, N, src);
}

// Appends src to the NUL-terminated text in dst (dstSize bytes), cutting what does not fit.
inline void UPDATE_AppendText(char *dst, std::size_t dstSize, std::string_view src)
{
    std::size_t used = strnlen(dst, dstSize);
    if (used >= dstSize) {
        return;
    }
    UPDATE_CopyText(dst + used, dstSize - used, src);
}

// Masks the full-update test: the selection covers the layout's share of the full set.
inline bool UPDATE_IsFullUpdate(std::uint32_t ulUpdateMask, std::uint32_t ulSelection)
{
    return ((ulUpdateMask ^ ulSelection) & UPDATE_TYPE_ALL) == 0;
}
