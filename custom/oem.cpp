// The OEM resource package: unpacked beside the archive, each item applied on its own.
#include "custom/oem.h"

#include "custom/language.h"
#include "custom/manuinfo.h"
#include "fd_io.h"
#include "tmp_file.h"
#include "unique_fd.h"
#include "cmd.h"
#include "update_log.h"
#include "update_result.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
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
constexpr std::uint32_t ZIP_LOCAL_SIG = 0x04034b50;
constexpr std::size_t ZIP_LOCAL_SIZE = 30;
constexpr std::size_t ZIP_EOCD_SIZE = 22;
constexpr std::size_t ZIP_CENTRAL_SIZE = 46;
constexpr std::uint16_t ZIP_UNICODE_PATH = 0x7075;
constexpr std::uint64_t ZIP_MAX_CENTRAL = 64u << 20; // far beyond any resource package
constexpr std::uint64_t ZIP_MAX_ENTRY = 1ull << 48; // keeps offset sums far from overflowing

std::uint16_t Le16(const unsigned char *p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t Le32(const unsigned char *p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t Le64(const unsigned char *p)
{
    return Le32(p) | (static_cast<std::uint64_t>(Le32(p + 4)) << 32);
}

bool ReadAt(int iFd, std::uint64_t ullOffset, void *pBuf, std::size_t ulLen)
{
    return UPDATE_PreadFull(iFd, pBuf, ulLen, ullOffset);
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
                 std::uint64_t *pullCount, std::uint64_t *pullShift)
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
    if (ullSize > ullEnd || ullSize > ZIP_MAX_CENTRAL || ullOffset > ullEnd - ullSize) {
        return false;
    }
    // Data in front of the archive shifts every offset; the unpacker then finds the directory
    // right before the end record, and so does this check.
    *pullStart = ullEnd - ullSize;
    *pullShift = *pullStart - ullOffset;
    *pullSize = ullSize;
    *pullCount = ullCount;
    return true;
}

// One entry as the central directory describes it.
struct ZIP_ENTRY_S {
    std::string_view name;
    std::uint64_t ullLocal; // offset of its local header in the file
    std::uint64_t ullCompressed; // bytes of data after the local header
    bool bDescriptor; // a data descriptor follows the data
};

// Sizes and offset that do not fit the 32-bit fields come from the zip64 extra field.
bool Zip64Fields(const unsigned char *p, std::size_t ulLen, const unsigned char *h, ZIP_ENTRY_S *pstEntry)
{
    bool bSize = Le32(h + 24) == 0xffffffff;
    bool bCompressed = Le32(h + 20) == 0xffffffff;
    bool bLocal = Le32(h + 42) == 0xffffffff;
    if (!bSize && !bCompressed && !bLocal) {
        return true;
    }
    while (ulLen >= 4) {
        std::size_t ulSize = Le16(p + 2);
        if (Le16(p) == 0x0001) {
            std::size_t ulNeed = 8 * (bSize + bCompressed + bLocal);
            if (ulSize < ulNeed || ulSize > ulLen - 4) {
                return false;
            }
            const unsigned char *q = p + 4 + (bSize ? 8 : 0);
            if (bCompressed) {
                pstEntry->ullCompressed = Le64(q);
                q += 8;
            }
            if (bLocal) {
                pstEntry->ullLocal = Le64(q);
            }
            return true;
        }
        if (ulSize > ulLen - 4) {
            return false;
        }
        p += 4 + ulSize;
        ulLen -= 4 + ulSize;
    }
    return false;
}

// Every entry's local header carries its central name, and the local entries follow each other
// from the first to the central directory with nothing between them: an unpacker that reads the
// local headers one after the other finds exactly the entries checked here.
bool LocalEntriesMatch(int iFd, std::vector<ZIP_ENTRY_S> vecEntries, std::uint64_t ullCentral, const char *pszZipPath)
{
    std::sort(vecEntries.begin(), vecEntries.end(),
              [](const ZIP_ENTRY_S &a, const ZIP_ENTRY_S &b) { return a.ullLocal < b.ullLocal; });
    std::vector<std::uint64_t> vecEnds;
    for (const ZIP_ENTRY_S &e : vecEntries) {
        unsigned char aucLocal[ZIP_LOCAL_SIZE];
        if (e.ullLocal > ullCentral || !ReadAt(iFd, e.ullLocal, aucLocal, sizeof(aucLocal)) ||
            Le32(aucLocal) != ZIP_LOCAL_SIG) {
            return false;
        }
        std::size_t ulName = Le16(aucLocal + 26);
        std::size_t ulExtra = Le16(aucLocal + 28);
        std::vector<unsigned char> vecRest(ulName + ulExtra);
        if (!ReadAt(iFd, e.ullLocal + ZIP_LOCAL_SIZE, vecRest.data(), vecRest.size())) {
            return false;
        }
        std::string_view localName(reinterpret_cast<const char *>(vecRest.data()), ulName);
        if (localName != e.name || !SafeExtraNames(vecRest.data() + ulName, ulExtra)) {
            UPDATE_LOGF("entry %.*s in %s has another name in its local header.\n", static_cast<int>(e.name.size()),
                        e.name.data(), pszZipPath);
            return false;
        }
        vecEnds.push_back(e.ullLocal + ZIP_LOCAL_SIZE + ulName + ulExtra + e.ullCompressed);
    }
    for (std::size_t i = 0; i < vecEntries.size(); ++i) {
        std::uint64_t ullNext = i + 1 < vecEntries.size() ? vecEntries[i + 1].ullLocal : ullCentral;
        std::uint64_t ullGap = ullNext - std::min(ullNext, vecEnds[i]);
        // A data descriptor: CRC and two sizes of 4 or 8 bytes, with or without its signature.
        bool bFits =
            vecEnds[i] <= ullNext &&
            (ullGap == 0 ? !vecEntries[i].bDescriptor
                         : vecEntries[i].bDescriptor && (ullGap == 12 || ullGap == 16 || ullGap == 20 || ullGap == 24));
        if (!bFits) {
            UPDATE_LOGF("entries of %s do not follow each other.\n", pszZipPath);
            return false;
        }
    }
    return true;
}

// Each item of the customization directory is optional.
bool OemItemPresent(const std::string &strDir, const char *pszName)
{
    return !strDir.empty() && access((strDir + "/" + pszName).c_str(), F_OK) == 0;
}

} // namespace

int UPDATE_CheckZipEntries(const char *pszZipPath)
{
    UniqueFd fd(open(pszZipPath, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return UPDATE_RET_FAILED;
    }
    std::uint64_t ullStart = 0;
    std::uint64_t ullSize = 0;
    std::uint64_t ullCount = 0;
    std::uint64_t ullShift = 0;
    if (!FindCentral(fd.get(), static_cast<std::uint64_t>(st.st_size), &ullStart, &ullSize, &ullCount, &ullShift)) {
        return UPDATE_RET_FAILED;
    }
    std::vector<unsigned char> dir(static_cast<std::size_t>(ullSize));
    if (!ReadAt(fd.get(), ullStart, dir.data(), dir.size())) {
        return UPDATE_RET_FAILED;
    }
    // The whole directory, not just as many entries as the end record claims: the unpacker
    // goes on as long as it finds entries.
    std::vector<ZIP_ENTRY_S> vecEntries;
    std::size_t ulPos = 0;
    while (ulPos < dir.size()) {
        if (dir.size() - ulPos < ZIP_CENTRAL_SIZE || Le32(&dir[ulPos]) != ZIP_CENTRAL_SIG) {
            UPDATE_LOGF("central directory of %s holds something else after %zu entries.\n", pszZipPath,
                        vecEntries.size());
            return UPDATE_RET_FAILED;
        }
        const unsigned char *h = &dir[ulPos];
        std::size_t ulName = Le16(h + 28);
        std::size_t ulExtra = Le16(h + 30);
        std::size_t ulComment = Le16(h + 32);
        std::uint32_t ulAttr = Le32(h + 38);
        if (dir.size() - ulPos - ZIP_CENTRAL_SIZE < ulName + ulExtra + ulComment) {
            return UPDATE_RET_FAILED;
        }
        std::string_view name(reinterpret_cast<const char *>(h + ZIP_CENTRAL_SIZE), ulName);
        if (!SafeEntryName(name)) {
            UPDATE_LOGF("unsafe entry %.*s in %s.\n", static_cast<int>(ulName), name.data(), pszZipPath);
            return UPDATE_RET_FAILED;
        }
        if (!SafeExtraNames(h + ZIP_CENTRAL_SIZE + ulName, ulExtra)) {
            UPDATE_LOGF("unsafe entry %.*s in %s.\n", static_cast<int>(ulName), name.data(), pszZipPath);
            return UPDATE_RET_FAILED;
        }
        // A link could lead a later entry, or an item read from /tmp/oem, out of the directory.
        if (((ulAttr >> 16) & S_IFMT) == S_IFLNK) {
            UPDATE_LOGF("link entry %.*s in %s.\n", static_cast<int>(ulName), name.data(), pszZipPath);
            return UPDATE_RET_FAILED;
        }
        ZIP_ENTRY_S stEntry{name, Le32(h + 42), Le32(h + 20), (Le16(h + 8) & 0x0008) != 0};
        if (!Zip64Fields(h + ZIP_CENTRAL_SIZE + ulName, ulExtra, h, &stEntry) ||
            stEntry.ullLocal > std::numeric_limits<std::uint64_t>::max() - ullShift ||
            stEntry.ullCompressed > ZIP_MAX_ENTRY) {
            return UPDATE_RET_FAILED;
        }
        stEntry.ullLocal += ullShift;
        vecEntries.push_back(stEntry);
        ulPos += ZIP_CENTRAL_SIZE + ulName + ulExtra + ulComment;
    }
    if (vecEntries.size() != ullCount) {
        UPDATE_LOGF("%s holds %zu entries, its end record %llu.\n", pszZipPath, vecEntries.size(),
                    static_cast<unsigned long long>(ullCount));
        return UPDATE_RET_FAILED;
    }
    return LocalEntriesMatch(fd.get(), vecEntries, ullStart, pszZipPath) ? UPDATE_RET_OK : UPDATE_RET_FAILED;
}

int UPDATE_LoadCustom(const char *pszZipPath)
{
    const std::string strZip = pszZipPath;
    const std::size_t ulSlash = strZip.rfind('/');
    const std::string strParent = ulSlash == std::string::npos ? "." : ulSlash == 0 ? "/" : strZip.substr(0, ulSlash);
    const std::string strDir = strParent + (strParent == "/" ? "" : "/") + UPDATE_OEM_DIR_NAME;
    char szCmd[OEM_CMD_SIZE];
    // -n and no terminal: a file already there is kept, and unzip never stops to ask about it.
    std::snprintf(szCmd, sizeof(szCmd), "mkdir -p %s;unzip -n %s -d %s </dev/null", strDir.c_str(), pszZipPath,
                  strParent.c_str());
    UPDATE_LOGF("%s .\n", szCmd);
    // The archive comes from the package: it is unpacked only when no entry can land outside /tmp.
    if (UPDATE_CheckZipEntries(pszZipPath) != 0) {
        UPDATE_LOGF("tar file %s failed.\n", pszZipPath);
        return UPDATE_RET_FAILED;
    }
    int iRet = UPDATE_RunCmd(szCmd);
    if (iRet != 0) {
        UPDATE_LOGF("tar file %s failed.\n", pszZipPath);
        return iRet;
    }

    if (UPDATE_LoadManuInfo((strDir + "/manuinfo.txt").c_str()) != 0) {
        UPDATE_LOGF("UPDATE_LoadManuInfo failed.\n");
    }
    if (UPDATE_LoadCfgInfo((strDir + "/cfginfo.txt").c_str()) != 0) {
        UPDATE_LOGF("UPDATE_LoadCfgInfo failed.\n");
    }
    if (UPDATE_LoadLogoFile(UPDATE_OEM_LOGO, strDir.c_str()) != 0) {
        UPDATE_LOGF("UPDATE_LoadLogoFile %s failed.\n", UPDATE_OEM_LOGO);
    }
    if (UPDATE_LoadResFile(UPDATE_OEM_RES, strDir.c_str()) != 0) {
        UPDATE_LOGF("UPDATE_LoadLogoFile %s failed.\n", UPDATE_OEM_RES);
    }
    return 0;
}

int UPDATE_LoadLogoFile(const char *pszName, const char *pszOemDir)
{
    const std::string strDir = pszOemDir;
    if (!OemItemPresent(strDir, pszName)) {
        return 0;
    }
    char szCmd[OEM_CMD_SIZE];
    // flash_tool gets a new file of root's under the name, made by this run, or nothing: not
    // another user's file, link or directory that could not be removed.
    std::snprintf(szCmd, sizeof(szCmd), "/tmp/%s", pszName);
    const std::string strItem = strDir + "/" + pszName;
    if (UPDATE_CopyToTmp(strItem.c_str(), szCmd, 0644) != 0) {
        UPDATE_LOGF("failed to make %s: %s\n", szCmd, std::strerror(errno));
        return UPDATE_RET_FAILED;
    }
    (void)unlink(strItem.c_str());
    std::snprintf(szCmd, sizeof(szCmd), "flash_tool w /tmp/%s", pszName);
    UPDATE_LOGF("%s\n", szCmd);
    return UPDATE_RunCmd(szCmd);
}

int UPDATE_LoadResFile(const char *pszName, const char *pszOemDir)
{
    const std::string strDir = pszOemDir;
    if (!OemItemPresent(strDir, pszName)) {
        return 0;
    }
    char szCmd[OEM_CMD_SIZE];
    // tar writes the pack by its name: it finds root's own new file there, never another user's link.
    std::snprintf(szCmd, sizeof(szCmd), "/tmp/%s", UPDATE_OEM_RES_PACK);
    UniqueFd fdPack(UPDATE_CreateTmpFile(szCmd, O_WRONLY, 0644));
    if (!fdPack) {
        UPDATE_LOGF("failed to make %s: %s\n", szCmd, std::strerror(errno));
        return UPDATE_RET_FAILED;
    }
    fdPack.reset();
    std::snprintf(szCmd, sizeof(szCmd), "cd %s;tar zcvf /tmp/%s %s;cd -", strDir.c_str(), UPDATE_OEM_RES_PACK, pszName);
    UPDATE_RunCmd(szCmd);
    std::snprintf(szCmd, sizeof(szCmd), "flash_tool w /tmp/%s", UPDATE_OEM_RES_PACK);
    UPDATE_LOGF("%s\n", szCmd);
    return UPDATE_RunCmd(szCmd);
}
