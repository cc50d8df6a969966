// The OEM resource package: unpacked to /tmp/oem, each item applied on its own.
#include "custom/oem.h"

#include "custom/language.h"
#include "custom/manuinfo.h"
#include "tmp_file.h"
#include "unique_fd.h"
#include "update_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t OEM_CMD_SIZE = 512;

constexpr std::uint32_t ZIP_EOCD_SIG = 0x06054b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIG = 0x07064b50;
constexpr std::uint32_t ZIP64_EOCD_SIG = 0x06064b50;
constexpr std::uint32_t ZIP_CENTRAL_SIG = 0x02014b50;
constexpr std::size_t ZIP_EOCD_SIZE = 22;
constexpr std::size_t ZIP_CENTRAL_SIZE = 46;
constexpr std::uint16_t ZIP_UNICODE_PATH = 0x7075;
constexpr std::uint64_t ZIP_MAX_CENTRAL = 64u << 20; // far beyond any resource package

std::uint16_t Le16(const unsigned char *p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Le32(const unsigned char *p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t Le64(const unsigned char *p) { return Le32(p) | (static_cast<std::uint64_t>(Le32(p + 4)) << 32); }

bool ReadAt(int iFd, std::uint64_t ullOffset, void *pBuf, std::size_t ulLen)
{
    auto *p = static_cast<unsigned char *>(pBuf);
    while (ulLen > 0) {
        ssize_t n = pread(iFd, p, ulLen, static_cast<off_t>(ullOffset));
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        ulLen -= static_cast<std::size_t>(n);
        ullOffset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// A name stays below the directory it is unpacked into: relative, no ".." component.
// Backslashes count as separators too, as the unpacker turns them into slashes for some hosts.
bool SafeEntryName(std::string_view name)
{
    if (name.empty() || name.find('\0') != std::string_view::npos || name[0] == '/' || name[0] == '\\') {
        return false;
    }
    std::size_t ulStart = 0;
    while (ulStart <= name.size()) {
        std::size_t ulEnd = name.find_first_of("/\\", ulStart);
        if (ulEnd == std::string_view::npos) {
            ulEnd = name.size();
        }
        if (name.substr(ulStart, ulEnd - ulStart) == "..") {
            return false;
        }
        ulStart = ulEnd + 1;
    }
    return true;
}

// Checks the name the unpacker may prefer: the UTF-8 path of the Unicode path extra field.
bool SafeExtraNames(const unsigned char *p, std::size_t ulLen)
{
    while (ulLen >= 4) {
        std::uint16_t usId = Le16(p);
        std::size_t ulSize = Le16(p + 2);
        if (ulSize > ulLen - 4) {
            return false;
        }
        if (usId == ZIP_UNICODE_PATH) {
            if (ulSize < 5 || !SafeEntryName(std::string_view(reinterpret_cast<const char *>(p + 9), ulSize - 5))) {
                return false;
            }
        }
        p += 4 + ulSize;
        ulLen -= 4 + ulSize;
    }
    return true;
}

// Finds the end record and the central directory's place, size and entry count.
bool FindCentral(int iFd, std::uint64_t ullFileSize, std::uint64_t *pullStart, std::uint64_t *pullSize,
                 std::uint64_t *pullCount)
{
    if (ullFileSize < ZIP_EOCD_SIZE) {
        return false;
    }
    std::size_t ulTail = static_cast<std::size_t>(std::min<std::uint64_t>(ullFileSize, ZIP_EOCD_SIZE + 0xffff));
    std::vector<unsigned char> tail(ulTail);
    std::uint64_t ullTailStart = ullFileSize - ulTail;
    if (!ReadAt(iFd, ullTailStart, tail.data(), ulTail)) {
        return false;
    }
    std::size_t ulPos = ulTail - ZIP_EOCD_SIZE;
    while (Le32(&tail[ulPos]) != ZIP_EOCD_SIG) {
        if (ulPos == 0) {
            return false;
        }
        --ulPos;
    }
    const unsigned char *e = &tail[ulPos];
    std::uint64_t ullEocd = ullTailStart + ulPos;
    if (Le16(e + 4) != 0 || Le16(e + 6) != 0) {
        return false; // split archives are not unpacked
    }
    std::uint64_t ullCount = Le16(e + 10);
    std::uint64_t ullSize = Le32(e + 12);
    std::uint64_t ullOffset = Le32(e + 16);
    std::uint64_t ullEnd = ullEocd; // where the central directory ends
    if (ullCount == 0xffff || ullSize == 0xffffffff || ullOffset == 0xffffffff) {
        unsigned char loc[20];
        unsigned char z64[56];
        if (ullEocd < sizeof(loc) || !ReadAt(iFd, ullEocd - sizeof(loc), loc, sizeof(loc)) ||
            Le32(loc) != ZIP64_LOCATOR_SIG) {
            return false;
        }
        std::uint64_t ullZ64 = Le64(loc + 8);
        if (!ReadAt(iFd, ullZ64, z64, sizeof(z64)) || Le32(z64) != ZIP64_EOCD_SIG) {
            return false;
        }
        ullCount = Le64(z64 + 32);
        ullSize = Le64(z64 + 40);
        ullOffset = Le64(z64 + 48);
        ullEnd = ullZ64;
    }
    if (ullSize > ullEnd || ullSize > ZIP_MAX_CENTRAL) {
        return false;
    }
    // Data in front of the archive shifts every offset; the unpacker then finds the directory
    // right before the end record, and so does this check.
    *pullStart = ullEnd - ullSize;
    (void)ullOffset;
    *pullSize = ullSize;
    *pullCount = ullCount;
    return true;
}

// Each item of the customization directory is optional.
bool OemItemPresent(const char *pszName)
{
    char szPath[OEM_CMD_SIZE];
    std::snprintf(szPath, sizeof(szPath), "%s/%s", UPDATE_OEM_DIR, pszName);
    return access(szPath, F_OK) == 0;
}

} // namespace

int UPDATE_CheckZipEntries(const char *pszZipPath)
{
    UniqueFd fd(open(pszZipPath, O_RDONLY | O_CLOEXEC));
    struct stat st{};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    std::uint64_t ullStart = 0;
    std::uint64_t ullSize = 0;
    std::uint64_t ullCount = 0;
    if (!FindCentral(fd.get(), static_cast<std::uint64_t>(st.st_size), &ullStart, &ullSize, &ullCount)) {
        return -1;
    }
    std::vector<unsigned char> dir(static_cast<std::size_t>(ullSize));
    if (!ReadAt(fd.get(), ullStart, dir.data(), dir.size())) {
        return -1;
    }
    std::size_t ulPos = 0;
    for (std::uint64_t i = 0; i < ullCount; ++i) {
        if (dir.size() - ulPos < ZIP_CENTRAL_SIZE || Le32(&dir[ulPos]) != ZIP_CENTRAL_SIG) {
            return -1;
        }
        const unsigned char *h = &dir[ulPos];
        std::size_t ulName = Le16(h + 28);
        std::size_t ulExtra = Le16(h + 30);
        std::size_t ulComment = Le16(h + 32);
        std::uint32_t ulAttr = Le32(h + 38);
        if (dir.size() - ulPos - ZIP_CENTRAL_SIZE < ulName + ulExtra + ulComment) {
            return -1;
        }
        std::string_view name(reinterpret_cast<const char *>(h + ZIP_CENTRAL_SIZE), ulName);
        if (!SafeEntryName(name)) {
            UPDATE_LOGF("unsafe entry %.*s in %s.\n", static_cast<int>(ulName), name.data(), pszZipPath);
            return -1;
        }
        if (!SafeExtraNames(h + ZIP_CENTRAL_SIZE + ulName, ulExtra)) {
            UPDATE_LOGF("unsafe entry %.*s in %s.\n", static_cast<int>(ulName), name.data(), pszZipPath);
            return -1;
        }
        // A link could lead a later entry, or an item read from /tmp/oem, out of the directory.
        if (((ulAttr >> 16) & S_IFMT) == S_IFLNK) {
            UPDATE_LOGF("link entry %.*s in %s.\n", static_cast<int>(ulName), name.data(), pszZipPath);
            return -1;
        }
        ulPos += ZIP_CENTRAL_SIZE + ulName + ulExtra + ulComment;
    }
    return 0;
}

int UPDATE_LoadCustom(const char *pszZipPath)
{
    char szCmd[OEM_CMD_SIZE];
    std::snprintf(szCmd, sizeof(szCmd), "mkdir -p %s;unzip %s -d %s", UPDATE_OEM_DIR, pszZipPath, "/tmp");
    UPDATE_LOGF("%s .\n", szCmd);
    // The archive comes from the package: it is unpacked only when no entry can land outside /tmp.
    if (UPDATE_CheckZipEntries(pszZipPath) != 0) {
        UPDATE_LOGF("tar file %s failed.\n", pszZipPath);
        return -1;
    }
    int iRet = UPDATE_RunCmd(szCmd);
    if (iRet != 0) {
        UPDATE_LOGF("tar file %s failed.\n", pszZipPath);
        return iRet;
    }

    char szPath[OEM_CMD_SIZE];
    std::snprintf(szPath, sizeof(szPath), "%s/%s", UPDATE_OEM_DIR, "manuinfo.txt");
    if (UPDATE_LoadManuInfo(szPath) != 0) {
        UPDATE_LOGF("UPDATE_LoadManuInfo failed.\n");
    }
    std::snprintf(szPath, sizeof(szPath), "%s/%s", UPDATE_OEM_DIR, "cfginfo.txt");
    if (UPDATE_LoadCfgInfo(szPath) != 0) {
        UPDATE_LOGF("UPDATE_LoadCfgInfo failed.\n");
    }
    if (UPDATE_LoadLogoFile(UPDATE_OEM_LOGO) != 0) {
        UPDATE_LOGF("UPDATE_LoadLogoFile %s failed.\n", UPDATE_OEM_LOGO);
    }
    if (UPDATE_LoadResFile(UPDATE_OEM_RES) != 0) {
        UPDATE_LOGF("UPDATE_LoadLogoFile %s failed.\n", UPDATE_OEM_RES);
    }
    return 0;
}

int UPDATE_LoadLogoFile(const char *pszName)
{
    if (!OemItemPresent(pszName)) {
        return 0;
    }
    char szCmd[OEM_CMD_SIZE];
    // Another user's directory under the name would take the logo in instead of the name.
    std::snprintf(szCmd, sizeof(szCmd), "/tmp/%s", pszName);
    UPDATE_RemovePath(szCmd);
    std::snprintf(szCmd, sizeof(szCmd), "mv %s/%s /tmp/", UPDATE_OEM_DIR, pszName);
    UPDATE_RunCmd(szCmd);
    std::snprintf(szCmd, sizeof(szCmd), "flash_tool w /tmp/%s", pszName);
    UPDATE_LOGF("%s\n", szCmd);
    return UPDATE_RunCmd(szCmd);
}

int UPDATE_LoadResFile(const char *pszName)
{
    if (!OemItemPresent(pszName)) {
        return 0;
    }
    char szCmd[OEM_CMD_SIZE];
    // tar writes the pack by its name: it finds root's own new file there, never another user's link.
    std::snprintf(szCmd, sizeof(szCmd), "/tmp/%s", UPDATE_OEM_RES_PACK);
    UniqueFd fdPack(UPDATE_CreateTmpFile(szCmd, O_WRONLY, 0644));
    fdPack.reset();
    std::snprintf(szCmd, sizeof(szCmd), "cd %s;tar zcvf /tmp/%s %s;cd -", UPDATE_OEM_DIR, UPDATE_OEM_RES_PACK, pszName);
    UPDATE_RunCmd(szCmd);
    std::snprintf(szCmd, sizeof(szCmd), "flash_tool w /tmp/%s", UPDATE_OEM_RES_PACK);
    UPDATE_LOGF("%s\n", szCmd);
    return UPDATE_RunCmd(szCmd);
}
