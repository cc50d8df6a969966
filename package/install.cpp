/*
 * Installs a package component by component, either by writing the flash from this process or by
 * starting the updater carried in the package. UPDATE_UpdateComponents splits the request into
 * passes, UPDATE_UpdateOne settles the mask of one pass and restores the package name afterwards,
 * and UPDATE_InstallPacket does the checks and picks the route. The job structure carries the
 * state between them: ulUpdateType is rewritten for each pass and read again by
 * UPDATE_InstallSlave. Checks of the package come before the first removal or write, and the main
 * partitions are written before the slave ones.
 */
#include "install.h"

#include "custom/language.h"
#include "custom/oem.h"
#include "flash/prepare.h"
#include "flash/writer.h"
#include "flash_layout.h"
#include "package/binpath.h"
#include "package/crc.h"
#include "package/packet.h"
#include "tmp_file.h"
#include "update/relaunch.h"
#include "update/workdir.h"
#include "update_log.h"
#include "update_status.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every sub-image the directory names lies within the package file: a package whose directory
// points past its end would have its partitions erased and then fail to be written.
bool EntriesInside(const UPDATE_JOB_S *pstJob)
{
    struct stat st {};
    if (stat(pstJob->pszBinFile, &st) != 0) {
        UPDATE_LOG("Failed to stat %s.\n", pstJob->pszBinFile);
        return false;
    }
    const auto ullSize = static_cast<unsigned long long>(st.st_size);
    for (std::uint32_t i = 0; i < pstJob->ulSubImageCount; ++i) {
        const SUB_IMAGE_S &stEntry = PACKET_GetEntry(pstJob->pstFileStruct, pstJob->ulSubImageCount, i);
        // The sum is made in 64 bits, since in 32 bits it could wrap and look small: offset
        // 0xFFFFF000 plus length 0x2000 is 0x100001000, not 0x1000. An entry of length zero is
        // absent, so its offset does not matter.
        if (stEntry.FileLength != 0 &&
            static_cast<unsigned long long>(stEntry.FileOffset) + stEntry.FileLength > ullSize) {
            UPDATE_LOG("sub image %u lies beyond the end of the package.\n", static_cast<unsigned>(i));
            return false;
        }
    }
    return true;
}

constexpr const char *BOOTLOGO_NAME = "bootlogo_non.gz";
constexpr const char *BOOTLOGO_PATH = "/tmp/bootlogo_non.gz";
constexpr const char *CUSTOM_ZIP_NAME = "custom.zip";
// A pass with at least one of the low six bits set calls FLASH_KillJffs2Gc before the main writes.
constexpr std::uint32_t MAIN_FLASH_MASK = 0x3f;

// An index beyond the directory is an absent (all zero) entry.
const SUB_IMAGE_S &Entry(const UPDATE_JOB_S *pstJob, std::uint32_t ulIndex)
{
    return PACKET_GetEntry(pstJob->pstFileStruct, pstJob->ulSubImageCount, ulIndex);
}

// A slot is a position in the flash layout, not in the package; the layout's ulImageIndex
// translates it into a directory index.
const SUB_IMAGE_S &SlotEntry(const UPDATE_JOB_S *pstJob, int iSlot)
{
    return Entry(pstJob, g_pstFlashLayout->astComp[iSlot].ulImageIndex);
}

// Finds entries that have no slot of their own by their distance from the ActiveX image. If that
// image has index 3, a distance of 2 gives entry 5. An index past the directory yields the absent
// entry, whose length is zero.
const SUB_IMAGE_S &ActivexRelEntry(const UPDATE_JOB_S *pstJob, std::uint32_t ulFromActivex)
{
    return Entry(pstJob, g_pstFlashLayout->astComp[FLASH_SLOT_ACTIVEX].ulImageIndex + ulFromActivex);
}

// The result is used in log lines and also as the tail of the hard link's name in HandOver, so
// changing a text here changes a file name. Bits without a case, such as the slave ones, share the
// default text.
const char *PassName(std::uint32_t ulBit)
{
    switch (ulBit) {
    case UPDATE_TYPE_UIMAGE:
        return "uImage.bin";
    case UPDATE_TYPE_PROGRAM:
        return "Program.bin";
    case UPDATE_TYPE_UBOOT:
        return "Uboot.bin";
    case UPDATE_TYPE_CONFIG:
        return "Config.bin";
    case UPDATE_TYPE_BOOTLOGO:
        return "Bootlog.bin";
    case UPDATE_TYPE_ACTIVEX:
        return "Activex.bin";
    case UPDATE_TYPE_RELAUNCH:
        return "Update.bin";
    case UPDATE_TYPE_OEM:
        return "Oem.bin";
    default:
        return "unkonw";
    }
}

// Wrapping the array in a struct lets EntryName return it by value, so no static buffer is shared
// between calls.
struct NameBuf {
    char sz[sizeof(SUB_IMAGE_S::FileName)];
};

// The entry's name as a terminated string, even when the file holds no NUL inside it.
NameBuf EntryName(const SUB_IMAGE_S &stEntry)
{
    NameBuf stName;
    UPDATE_CopyText(stName.sz, sizeof(stName.sz),
                    std::string_view(stEntry.FileName, strnlen(stEntry.FileName, sizeof(stEntry.FileName))));
    return stName;
}

// Writes the slot's entry to the slot's device; bReport puts the entry line on the console too.
int WriteSlot(const UPDATE_JOB_S *pstJob, int iSlot, bool bReport)
{
    const SUB_IMAGE_S &stEntry = SlotEntry(pstJob, iSlot);
    NameBuf stName = EntryName(stEntry);
    if (bReport) {
        UPDATE_LOG("read FileName:%s, FileLength:%d, FileOffset: %d, FlashOffset:%d\n", stName.sz,
                   static_cast<int>(stEntry.FileLength), static_cast<int>(stEntry.FileOffset),
                   static_cast<int>(stEntry.FlashOffset));
    } else {
        UPDATE_LOGF("read FileName:%s, FileLength:%d, FileOffset: %d, FlashOffset:%d\n", stName.sz,
                    static_cast<int>(stEntry.FileLength), static_cast<int>(stEntry.FileOffset),
                    static_cast<int>(stEntry.FlashOffset));
    }
    // The layout supplies the device and flash type, the package entry supplies the offsets and
    // length. The result goes back unchanged, and the caller decides whether a failure ends the
    // installation.
    return FLASH_WritePart(g_pstFlashLayout->astComp[iSlot].pszDevice, pstJob->pszBinFile,
                           g_pstFlashLayout->ulFlashType, stEntry.FileOffset, stEntry.FileLength,
                           stEntry.FlashOffset);
}

bool Exists(const char *pszPath)
{
    // lstat does not follow links, so a symbolic link with a missing target still counts as an
    // existing name.
    struct stat st{};
    return lstat(pszPath, &st) == 0;
}

// Makes /tmp/busybox the multi-call flash tool of the partition writer: the program this process
// placed there (its own copy, or the package's program of an earlier pass) or, when this process
// runs from there, itself. Anything else under the name, and /tmp/update, may be another user's.
int PlaceFlashTool()
{
    struct stat stTool{};
    struct stat stSelf{};
    // Either this process made the file, or the name is a regular file with the same device and
    // inode as the running executable. The lstat on the name keeps a symbolic link from passing as
    // the file it points to.
    if (UPDATE_MadeHere(UPDATE_TMP_BUSYBOX) ||
        (lstat(UPDATE_TMP_BUSYBOX, &stTool) == 0 && stat(UPDATE_SELF_EXE, &stSelf) == 0 &&
         S_ISREG(stTool.st_mode) && stTool.st_dev == stSelf.st_dev && stTool.st_ino == stSelf.st_ino)) {
        return 0;
    }
    char szTarget[64] = {};
    ssize_t n = readlink(UPDATE_SELF_EXE, szTarget, sizeof(szTarget));
    // readlink adds no NUL and cuts a long target silently. A result of all 64 bytes may be cut
    // and leaves no room for the terminator, so it is treated as too long.
    if (n < 0 || n >= static_cast<ssize_t>(sizeof(szTarget))) {
        UPDATE_LOG("read update link failed, error: %s\n", std::strerror(n < 0 ? errno : ENAMETOOLONG));
        return -1;
    }
    szTarget[n] = '\0';
    if (UPDATE_CopySelf(UPDATE_TMP_BUSYBOX) != 0) {
        char szCmd[256];
        std::snprintf(szCmd, sizeof(szCmd), "cp  -f %s %s", szTarget, UPDATE_TMP_BUSYBOX);
        UPDATE_LOG("exec cmd %s failed\n", szCmd);
        return -1;
    }
    return 0;
}

// Writes the boot logo and loads the customization archive. Nothing happens when the package has
// no such archive or when the pass includes the boot loader. Failing to unpack or to write the
// logo stops the installation, while a failure to load the archive is just logged.
int InstallCustom(const UPDATE_JOB_S *pstJob, std::uint32_t ulMask)
{
    const SUB_IMAGE_S &stOem = ActivexRelEntry(pstJob, FLASH_OEM_FROM_ACTIVEX);
    UPDATE_LOGF("customization length: %d.\n", static_cast<int>(stOem.FileLength));
    if (stOem.FileLength == 0 || (ulMask & UPDATE_TYPE_UBOOT) != 0) {
        return 0;
    }
    const SUB_IMAGE_S &stLogo = SlotEntry(pstJob, FLASH_SLOT_BOOTLOGO);
    int iRet = PACKET_UnpackFile(pstJob->pszBinFile, stLogo.FileOffset, stLogo.FileLength, BOOTLOGO_PATH);
    if (iRet != 0) {
        UPDATE_LOGF("update unpack custom file failed.\n");
        return iRet;
    }
    char szCmd[512];
    std::snprintf(szCmd, sizeof(szCmd), "flash_tool w %s", BOOTLOGO_PATH);
    iRet = UPDATE_RunCmd(szCmd);
    if (iRet != 0) {
        UPDATE_LOGF("UPDATE_LoadLogoFile %s failed.\n", BOOTLOGO_NAME);
        return iRet;
    }
    UPDATE_LOGF("update custom file.\n");
    // A scratch file: in the run's private directory.
    const char *pszWorkDir = UPDATE_WorkDir();
    if (pszWorkDir == nullptr) {
        UPDATE_LOGF("update unpack custom file failed.\n");
        return -1;
    }
    char szZip[256];
    std::snprintf(szZip, sizeof(szZip), "%s/%s", pszWorkDir, CUSTOM_ZIP_NAME);
    // The mode 0600 keeps the archive readable by its owner alone.
    iRet = PACKET_UnpackFile(pstJob->pszBinFile, stOem.FileOffset, stOem.FileLength, szZip, 0600);
    if (iRet != 0) {
        UPDATE_LOGF("update unpack custom file failed.\n");
        return iRet;
    }
    UPDATE_LOGF("update UPDATE_LoadCustom.\n");
    if (UPDATE_LoadCustom(szZip) != 0) {
        UPDATE_LOGF("load custom failed.\n");
    }
    return 0;
}

// Prepares the package's own updater and starts it in place of the flash writes in this process.
// The updater is unpacked first, then the parameter text is built, the package is moved to RAM if
// needed, and a second name for it is made before the launch. pstLink tells UPDATE_UpdateOne
// afterwards whether that second name has to be turned back.
int HandOver(UPDATE_JOB_S *pstJob, UPDATE_LINK_S *pstLink, std::uint32_t ulMask)
{
    int iRet = UPDATE_UnpackUpdater(&ActivexRelEntry(pstJob, FLASH_UPDATER_FROM_ACTIVEX), pstJob->pszBinFile);
    if (iRet != 0) {
        return iRet;
    }
    // The hand-over bit is dropped before encoding, so the started updater is not asked to hand
    // over again.
    ulMask &= ~static_cast<std::uint32_t>(UPDATE_TYPE_RELAUNCH);
    char szUpdatePara[UPDATE_PARA_SIZE] = {};
    UPDATE_EncodeUpdateType(ulMask, 1, szUpdatePara);
    UPDATE_EncodeFlags(pstJob->pstParam->usForceFlag, 0, szUpdatePara);
    UPDATE_LOG("after encode, szUpdatePara: %s\n", szUpdatePara);

    char szBinDir[512] = {};
    // A package that already lies in RAM stays where it is, and its own directory is used below.
    if (UPDATE_NeedRelocate(pstJob->pszBinFile) != 0) {
        UPDATE_LOG("update relocate %s -> %s\n", pstJob->pszBinFile, PACKET_TMP_PATH);
        // Copied in-process into a new file: a copy onto what another user put at the name could
        // go through their link, or leave them a file of theirs to change.
        if (UPDATE_CopyToTmp(pstJob->pszBinFile, PACKET_TMP_PATH, 0644) != 0) {
            UPDATE_LOGF("relocate cmd cp -f %s %s failed.\n", pstJob->pszBinFile, PACKET_TMP_PATH);
            return -1;
        }
        UPDATE_CopyField(szBinDir, "/tmp");
    } else {
        iRet = UPDATE_GetBinDir(pstJob->pszBinFile, szBinDir, sizeof(szBinDir));
        if (iRet != 0) {
            return iRet;
        }
    }

    // For "/tmp" and "All.bin" the link is "/tmp/lnAll.bin". It sits in the package's directory
    // because a hard link cannot cross file systems.
    std::snprintf(pstLink->szLinkName, sizeof(pstLink->szLinkName), "%s/ln%s", szBinDir, pstJob->pszCompName);
    std::snprintf(pstLink->szBinFile, sizeof(pstLink->szBinFile), "%s/%s", szBinDir, PACKET_FILE_NAME);
    // A link name that already exists is left alone and bLinked stays 0, so UPDATE_UpdateOne will
    // not rename a file that this pass did not create.
    if (!Exists(pstLink->szLinkName)) {
        if (UPDATE_CreateLink(pstLink) != 0) {
            return -1;
        }
        pstLink->bLinked = 1;
    }
    UPDATE_SetRate(20);
    return UPDATE_LaunchUpdater(szBinDir, szUpdatePara);
}

// One write to a main partition, done when ulBit is in the pass mask.
struct MAIN_STEP_S {
    std::uint32_t ulBit;
    const char *pszAnnounce;
    int iSlot;
    const char *pszFailMsg; // null: a failed write does not stop the installation
    std::uint32_t uiRate;   // 0: no progress point
};

// The order of the rows is the order of writing, and the rates rise with it, so a new row needs a
// rate between those of its neighbours. ActiveX and configuration have no failure text, which
// makes their failed writes non-fatal.
constexpr MAIN_STEP_S g_astMainSteps[] = {
    {UPDATE_TYPE_UIMAGE, "update uImage......", FLASH_SLOT_KERNEL, "update uImage failed.\n", 60},
    {UPDATE_TYPE_PROGRAM, "update program......", FLASH_SLOT_PROGRAM, "update program failed.\n", 70},
    {UPDATE_TYPE_ACTIVEX, "update web oem activex & logo......", FLASH_SLOT_ACTIVEX, nullptr, 80},
    {UPDATE_TYPE_UBOOT, "loading u-boot.bin....", FLASH_SLOT_UBOOT, "update uboot failed.\n", 85},
    {UPDATE_TYPE_CONFIG, "loading config....", FLASH_SLOT_CONFIG, nullptr, 0},
};

// One write to a slave partition. ulBits joins the main bit with the slave bit, so asking for
// either one selects the step; iRow is the layout row that tells whether the partition exists.
struct SLAVE_STEP_S {
    std::uint32_t ulBits;
    int iRow;
    const char *pszAnnounce;
    int iSlot;
    const char *pszFailMsg;
    std::uint32_t uiRate; // 0: no progress point
};

constexpr SLAVE_STEP_S g_astSlaveSteps[] = {
    {UPDATE_TYPE_UIMAGE | UPDATE_TYPE_SLAVE_KERNEL, FLASH_ROW_SLAVE_KERNEL, "update slave uImage......",
     FLASH_SLOT_SLAVE_KERNEL, "update slave uImage failed.\n", 90},
    {UPDATE_TYPE_PROGRAM | UPDATE_TYPE_SLAVE_PROGRAM, FLASH_ROW_SLAVE_PROGRAM, "update slave program......",
     FLASH_SLOT_SLAVE_PROGRAM, "update slave program failed.\n", 95},
    {UPDATE_TYPE_UBOOT | UPDATE_TYPE_SLAVE_UBOOT, FLASH_ROW_SLAVE_UBOOT, "loading slave u-boot.bin....",
     FLASH_SLOT_SLAVE_UBOOT, "update uboot failed.\n", 0},
};

} // namespace

int UPDATE_UpdateComponents(UPDATE_JOB_S *pstJob)
{
    // The hand-over bit modifies passes and is not a pass itself; UPDATE_UpdateOne adds it back
    // from the request.
    std::uint32_t ulRest = pstJob->pstParam->usUpdateType & ~static_cast<std::uint32_t>(UPDATE_TYPE_RELAUNCH);
    if (UPDATE_IsFullUpdate(g_pstFlashLayout->ulUpdateMask, ulRest)) {
        // The full pass covers these bits, so they are cleared to keep the loop below from
        // installing the same parts again. Bits outside UPDATE_TYPE_ALL remain and still get their
        // own pass.
        ulRest &= ~static_cast<std::uint32_t>(UPDATE_TYPE_ALL);
        pstJob->ulUpdateType = UPDATE_TYPE_ALL;
        pstJob->pszCompName = "All.bin";
        int iRet = UPDATE_UpdateOne(pstJob);
        if (iRet != 0) {
            UPDATE_LOG("update %s failed! ulRet=%d\n", pstJob->pszCompName, iRet);
            return iRet;
        }
    }
    // One pass per requested bit, from the lowest upwards. The first failure ends the run, so
    // components of later bits stay untouched.
    for (std::uint32_t ulBit = UPDATE_TYPE_UIMAGE; ulBit <= UPDATE_TYPE_SLAVE_PROGRAM; ulBit <<= 1) {
        if ((ulRest & ulBit) == 0) {
            continue;
        }
        pstJob->ulUpdateType = ulBit;
        pstJob->pszCompName = PassName(ulBit);
        int iRet = UPDATE_UpdateOne(pstJob);
        if (iRet != 0) {
            UPDATE_LOG("update %s failed! ulRet=%d\n", pstJob->pszCompName, iRet);
            return iRet;
        }
    }
    return 0;
}

int UPDATE_UpdateOne(UPDATE_JOB_S *pstJob)
{
    UPDATE_LINK_S stLink{};
    std::uint32_t ulMask = pstJob->ulUpdateType;
    // "All" is narrowed to the components this flash layout supports. The resolved mask is stored
    // back in the job because the functions below read it from there.
    if (ulMask == UPDATE_TYPE_ALL) {
        ulMask = g_pstFlashLayout->ulUpdateMask & UPDATE_TYPE_ALL;
    }
    if ((pstJob->pstParam->usUpdateType & UPDATE_TYPE_RELAUNCH) != 0) {
        ulMask |= UPDATE_TYPE_RELAUNCH;
    }
    pstJob->ulUpdateType = ulMask;

    int iRet = UPDATE_InstallPacket(pstJob, &stLink);
    // This runs whatever the result was, so the package gets its name back after a failed
    // installation too. bLinked is 1 only if HandOver created the link in this pass.
    if (stLink.bLinked == 1) {
        // If the package name was removed meanwhile, the link still holds the data, and renaming
        // "/tmp/lnAll.bin" to "/tmp/Program.bin" brings the package back without a copy.
        if (rename(stLink.szLinkName, stLink.szBinFile) != 0) {
            UPDATE_LOGF("failed to rename %s to %s, error: %s\n", stLink.szLinkName, stLink.szBinFile,
                        std::strerror(errno));
        } else if (Exists(stLink.szLinkName)) {
            // The package was still there: renaming one name of a file onto another changes nothing.
            unlink(stLink.szLinkName);
        }
    }
    return iRet;
}

int UPDATE_InstallPacket(UPDATE_JOB_S *pstJob, UPDATE_LINK_S *pstLink)
{
    const UPDATE_PARAM_S *pstParam = pstJob->pstParam;
    std::uint32_t ulMask = pstJob->ulUpdateType;
    // A hand-over needs both the request bit and an updater inside the package. Without the
    // updater entry this process installs the components itself.
    bool bHandOver = (ulMask & UPDATE_TYPE_RELAUNCH) != 0 &&
                     ActivexRelEntry(pstJob, FLASH_UPDATER_FROM_ACTIVEX).FileLength != 0;

    // A forced request skips the checksum only where this program writes the flash itself:
    // the package's own program never runs from a package that does not match its head.
    if (pstParam->usForceFlag != 1 || bHandOver) {
        // The separate code -4 lets a caller tell a checksum mismatch from other failures.
        if (PACKET_CheckCrc(pstJob->ulHeadCrc, pstJob->pszBinFile) != 0) {
            UPDATE_LOG("update check crc failed.");
            UPDATE_CleanTmp();
            return -4;
        }
    }
    // This also applies to forced requests, which may have skipped the checksum, and it has to
    // come before the first write.
    if (!EntriesInside(pstJob)) {
        UPDATE_CleanTmp();
        return -1;
    }

    UPDATE_LOGF("rm oem \n");
    char szCmd[512];
    // The pointer from c_str() belongs to a temporary string that lives until the end of this
    // statement, so it must be used within the call.
    std::snprintf(szCmd, sizeof(szCmd), "rm -rf %s", UPDATE_OemDir().c_str());
    int iRet = UPDATE_RunCmd(szCmd);
    if (iRet != 0) {
        UPDATE_LOGF("rm oem : %s failed.\n", szCmd);
        return iRet;
    }

    // The customization directory is already gone here, on both routes.
    if (bHandOver) {
        return HandOver(pstJob, pstLink, ulMask);
    }

    UPDATE_LoadLanguageCfg();

    // The tool has to be in place before the partition writes below.
    iRet = PlaceFlashTool();
    if (iRet != 0) {
        return iRet;
    }

    iRet = InstallCustom(pstJob, ulMask);
    if (iRet != 0) {
        return iRet;
    }

    if ((ulMask & MAIN_FLASH_MASK) != 0) {
        FLASH_KillJffs2Gc();
    }

    for (const auto &stStep : g_astMainSteps) {
        if ((ulMask & stStep.ulBit) != 0) {
            // The configuration partition is remounted read-only before its image is written, so
            // nothing else writes to it through the mount.
            if (stStep.ulBit == UPDATE_TYPE_CONFIG) {
                FLASH_RemountConfigRo();
            }
            UPDATE_LOG("%s", stStep.pszAnnounce);
            iRet = WriteSlot(pstJob, stStep.iSlot, true);
            // With no failure text the error is dropped and the next step runs; the next write
            // overwrites iRet.
            if (iRet != 0 && stStep.pszFailMsg != nullptr) {
                UPDATE_LOGF("%s", stStep.pszFailMsg);
                return iRet;
            }
        }
        // The rate is set even for a step that was not selected, so progress rises the same way
        // for a partial update.
        if (stStep.uiRate != 0) {
            UPDATE_SetRate(stStep.uiRate);
        }
    }
    return UPDATE_InstallSlave(pstJob);
}

int UPDATE_InstallSlave(UPDATE_JOB_S *pstJob)
{
    std::uint32_t ulMask = pstJob->ulUpdateType;
    for (const auto &stStep : g_astSlaveSteps) {
        // A row of size zero means this layout has no such slave partition. The step is then
        // skipped without an error, although the main bit selected it.
        if ((ulMask & stStep.ulBits) != 0 && g_pstFlashLayout->pstPart[stStep.iRow].ulSize != 0) {
            UPDATE_LOG("%s", stStep.pszAnnounce);
            int iRet = WriteSlot(pstJob, stStep.iSlot, false);
            if (iRet != 0) {
                UPDATE_LOGF("%s", stStep.pszFailMsg);
                return iRet;
            }
        }
        if (stStep.uiRate != 0) {
            UPDATE_SetRate(stStep.uiRate);
        }
    }
    return 0;
}

int UPDATE_CreateLink(UPDATE_LINK_S *pstLink)
{
    // link() fails if the new name exists, which is why HandOver tests for it first. After success
    // both names refer to the same file, and removing one leaves the data reachable through the
    // other.
    if (link(pstLink->szBinFile, pstLink->szLinkName) != 0) {
        UPDATE_LOG("failed to create hard link %s for %s, error %s\n", pstLink->szLinkName, pstLink->szBinFile,
                   std::strerror(errno));
        return -1;
    }
    UPDATE_LOGF("create hard link %s success\n", pstLink->szLinkName);
    return 0;
}
