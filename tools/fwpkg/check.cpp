// fwpkg check: the recorder's checks of a package, with the recorder's own code, on the host.
// What the recorder learns from its devices comes from the family's layout table instead.
#include "check.h"

#include "check_report.h"
#include "components.h"
#include "extent.h"
#include "options.h"

#include "flash/env.h"
#include "flash/layout.h"
#include "flash/target.h"
#include "install/check.h"
#include "install/plan.h"
#include "package/signature.h"
#include "package/version.h"
#include "package_file.h"
#include "unique_fd.h"
#include "install/cmdline.h"
#include "update_device.h"
#include "update_log.h"
#include "update_result.h"
#include "update_types.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mtd/mtd-abi.h>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The tool's own failures end with this status: bad arguments, an unusable key, no scratch
// directory. A finished check ends instead with the status kept in the report, so callers can tell
// the two apart.
constexpr int EXIT_ERROR = 2;

// The family's layout the check runs on: the probe of the host's device record answers from it
// (a record's probe takes no layout of its own).
const FLASH_LAYOUT_S *g_pstCheckLayout = nullptr;

// The parsed command line. ParseArgs fills it in place, and pszPackage points into strPackage of
// the same object, so a copied or moved struct would keep a pointer into the old one.
struct CHECK_ARGS_S {
    int iFamily = UPDATE_BOARD_FAMILY;
    const char *pszBoard = nullptr;
    const char *pszVersionFile = nullptr;
    // Passed on to the host record as it stands when --uboot-version is not given.
    const char *pszUboot = "Unknown";
    const char *pszKeyDir = nullptr;
    std::vector<std::string> vecPubKeys;
    // The selection words, followed by any -loop or -force. After a successful ParseArgs this is
    // not empty.
    std::vector<std::string> vecWords;
    std::string strPackage;
    const char *pszPackage = nullptr;
    bool bJson = false;
};

// Goes to standard error, so standard output carries nothing but the report and stays parseable
// with --json. It is also unaffected while a Capture holds standard output.
void Fail(const std::string &strWhy)
{
    std::fprintf(stderr, "fwpkg: check: %s\n", strWhy.c_str());
}

const option g_astCheckOptions[] = {
    {"family", required_argument, nullptr, 0},
    {"board", required_argument, nullptr, 0},
    {"version-file", required_argument, nullptr, 0},
    {"uboot-version", required_argument, nullptr, 0},
    {"key-dir", required_argument, nullptr, 0},
    {"pubkey", required_argument, nullptr, 0},
    {"json", no_argument, nullptr, 0},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// FWPKG_PARSE_GO, or the exit status to end with.
int ParseArgs(int argc, char *argv[], CHECK_ARGS_S *pst)
{
    // The recorder's own -loop and -force are selection words, not options of the tool.
    std::vector<char *> vecArgv;
    // Lifted out before the option parser runs, since a single dash followed by letters would be
    // read there as short options. They rejoin the words further down. The program name at index 0
    // is always kept.
    std::vector<std::string> vecRecorderOptions;
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (i > 0 && (arg == "-loop" || arg == "-force")) {
            vecRecorderOptions.emplace_back(arg);
        } else {
            vecArgv.push_back(argv[i]);
        }
    }
    std::vector<std::string> vecOperands;
    int iParse =
        FWPKG_ParseCommandLine("check", static_cast<int>(vecArgv.size()), vecArgv.data(), "", g_astCheckOptions,
                               &vecOperands, [&](std::string_view opt, const char *pszVal) {
                                   std::string strWhy;
                                   // An accepted family is already stored by the parse call in
                                   // this condition. Control then falls through the chain below,
                                   // which has no branch for --family, and returns true.
                                   if (opt == "--family" && !FWPKG_ParseFamily(pszVal, &pst->iFamily, &strWhy)) {
                                       Fail(strWhy);
                                       return false;
                                   }
                                   if (opt == "--board") {
                                       pst->pszBoard = pszVal;
                                   } else if (opt == "--version-file") {
                                       pst->pszVersionFile = pszVal;
                                   } else if (opt == "--uboot-version") {
                                       pst->pszUboot = pszVal;
                                   } else if (opt == "--key-dir") {
                                       pst->pszKeyDir = pszVal;
                                   } else if (opt == "--pubkey") {
                                       // May be repeated, each use adding a key, while for the
                                       // other options with a value the last use wins.
                                       pst->vecPubKeys.emplace_back(pszVal);
                                   } else if (opt == "--json") {
                                       pst->bJson = true;
                                   }
                                   return true;
                               });
    if (iParse != FWPKG_PARSE_GO) {
        return iParse;
    }
    // The package is the last operand and what precedes it is the selection, so with no operands
    // there is nothing to take from the back.
    if (vecOperands.empty()) {
        Fail("no PACKAGE (see fwpkg check --help)");
        return EXIT_ERROR;
    }
    pst->strPackage = vecOperands.back();
    pst->pszPackage = pst->strPackage.c_str();
    // For the operands "a b pkg.bin" the words become "a" and "b". With -force anywhere on the
    // line they become "a", "b" and "-force", whatever its place was.
    pst->vecWords.assign(vecOperands.begin(), vecOperands.end() - 1);
    pst->vecWords.insert(pst->vecWords.end(), vecRecorderOptions.begin(), vecRecorderOptions.end());
    for (const auto &strWord : pst->vecWords) {
        // Operands can still begin with a dash, for instance after "--". They are stopped here so
        // that the recorder's parser is not handed options of its own through the selection. The
        // package name itself is not tested.
        if (strWord.starts_with("-") && strWord != "-loop" && strWord != "-force") {
            Fail("unknown option " + strWord + " (see fwpkg check --help)");
            return EXIT_ERROR;
        }
    }
    // The default applies when there is neither a selection word nor -loop or -force, as those two
    // were added to the list above.
    if (pst->vecWords.empty()) {
        pst->vecWords.emplace_back("all");
    }
    return FWPKG_PARSE_GO;
}

// The partition row of the checked family's layout that a device of the recorder is, or none.
const FLASH_PART_S *RowOfDevice(const char *pszDevice)
{
    // Valid only after FWPKG_Check has set the layout, which it does before it parses the
    // selection or runs the checks.
    const FLASH_LAYOUT_S &stLayout = *g_pstCheckLayout;
    int iRow = -1;
    // Component slots are searched first and the first match ends the loop through its iRow < 0
    // condition. The environment and whole-chip names are tried only when no slot has the device.
    for (int iSlot = 0; iSlot < FLASH_COMP_SLOTS && iRow < 0; ++iSlot) {
        const char *pszSlotDevice = stLayout.astComp[iSlot].pszDevice;
        const FLASH_SLOT_PART_S stPart = FLASH_SlotPart(&stLayout, iSlot);
        if (pszSlotDevice != nullptr && stPart.pstRow != nullptr && std::strcmp(pszSlotDevice, pszDevice) == 0) {
            iRow = stPart.iRow;
        }
    }
    if (iRow < 0) {
        // The environment's devices as a re-seal takes them.
        const FLASH_ENV_DEVICES_S stEnv = FLASH_EnvDevices();
        if (std::strcmp(pszDevice, stEnv.pszEnv) == 0) {
            iRow = FLASH_ROW_ENV;
        } else if (std::strcmp(pszDevice, stEnv.pszBak) == 0) {
            iRow = FLASH_ROW_BACKENV;
        } else if (std::strcmp(pszDevice, FLASH_CHIP_DEVICE) == 0) {
            iRow = FLASH_ROW_CHIP;
        }
    }
    // A row of size zero counts as absent in this family, so it gives the same answer as an
    // unknown device name.
    return iRow >= 0 && stLayout.pstPart[iRow].ulSize != 0 ? &stLayout.pstPart[iRow] : nullptr;
}

// The plan's device checks answered from the layout table: each device as large as its row,
// with no bad block (the host cannot know a recorder's).
int LayoutProbe(const char *pszDevice, FLASH_DEVICE_INFO_S *pstInfo, int *piErr)
{
    // Stands in for opening the device. A name without a row is reported as ENODEV, the error a
    // missing device gives, so the plan's checks fail as for absent hardware.
    const FLASH_PART_S *pstRow = RowOfDevice(pszDevice);
    if (pstRow == nullptr) {
        *piErr = ENODEV;
        return UPDATE_RET_FAILED;
    }
    std::uint32_t ulType = g_pstCheckLayout->ulFlashType == FLASH_TYPE_NOR ? MTD_NORFLASH : MTD_NANDFLASH;
    *pstInfo = FLASH_DEVICE_INFO_S{ulType, pstRow->ulSize, pstRow->ulEraseSize, pstRow->ulSize, pstRow->ulSize};
    return 0;
}

// Replaces the planning step in the recorder's check operations. A plan that could not be built is
// not checked: its error is returned at once.
int HostPlan(const UPDATE_JOB_S *pstJob, INSTALL_PLAN_S *pstPlan)
{
    int iRet = INSTALL_BuildPlan(pstJob, pstPlan);
    return iRet != 0 ? iRet : INSTALL_CheckPlan(*pstPlan, false);
}

// The recorder's steps for a local package (taken, its head read), then its checks with the plan
// checked as far as the host can: 0, or the recorder's result.
int RecorderChecks(UPDATE_PARAM_S *pstParam, INSTALL_PACKAGE_CHECK_S *pstCheck)
{
    // Starts as a failure, so a refused package takes the same exit below as an unreadable head
    // and leaves both log lines.
    int iRet = UPDATE_RET_FAILED;
    if (UPDATE_TmpPackageRefused(pstCheck->pszBinFile)) {
        UPDATE_LOG("Get remote bin file failed.");
    } else {
        // Fills the head and compatibility buffers of pstCheck, which must happen before
        // INSTALL_CheckPackage is given the same object.
        iRet = UPDATE_ReadPackageHead(pstCheck->pszBinFile, pstCheck->pszHead, pstCheck->pszCompatList);
    }
    if (iRet != 0) {
        UPDATE_LOG("compare version failed.");
        return iRet;
    }
    // The recorder's own operations with one member changed: the planning step then works from
    // HostPlan, while the other checks run unaltered.
    INSTALL_CHECK_OPS_S stOps = INSTALL_RealCheckOps();
    stOps.pfnPlanInstall = HostPlan;
    return INSTALL_CheckPackage(stOps, pstParam, pstCheck);
}

// Standard output of the recorder's code, kept to be shown as its messages.
class Capture {
public:
    bool Start()
    {
        // Text still buffered belongs to the real standard output. Without this flush it would
        // come out later, into the temporary file, and be taken for a message of the recorder.
        std::fflush(stdout);
        m_pstFile = std::tmpfile();
        // The saved duplicate is the only way back to the real output once dup2 has replaced it.
        m_iSaved = m_pstFile != nullptr ? dup(STDOUT_FILENO) : -1;
        if (m_iSaved < 0 || dup2(fileno(m_pstFile), STDOUT_FILENO) < 0) {
            return false;
        }
        return true;
    }
    // Gives back the real output and returns the captured text as lines. After a Start that got no
    // temporary file it returns an empty list, so the pair can be used without testing Start.
    std::vector<std::string> Stop()
    {
        std::vector<std::string> vecLines;
        // Must come before the descriptor is put back, or the last buffered messages would reach
        // the terminal instead of the file.
        std::fflush(stdout);
        if (m_iSaved >= 0) {
            dup2(m_iSaved, STDOUT_FILENO);
            close(m_iSaved);
            m_iSaved = -1;
        }
        if (m_pstFile == nullptr) {
            return vecLines;
        }
        // The redirected descriptor shares its file position with this stream, so after the
        // recorder's writes it stands at the end of the text.
        std::rewind(m_pstFile);
        std::string strLine;
        int c;
        while ((c = std::fgetc(m_pstFile)) != EOF) {
            // A carriage return ends a line too, so text redrawn in place becomes separate lines.
            // Empty lines are dropped: "a\r\n\nb" gives "a" and "b".
            if (c == '\n' || c == '\r') {
                if (!strLine.empty()) {
                    vecLines.push_back(strLine);
                }
                strLine.clear();
            } else {
                strLine.push_back(static_cast<char>(c));
            }
        }
        // Keeps a last message that had no line end.
        if (!strLine.empty()) {
            vecLines.push_back(strLine);
        }
        std::fclose(m_pstFile);
        m_pstFile = nullptr;
        return vecLines;
    }

private:
    std::FILE *m_pstFile = nullptr;
    int m_iSaved = -1;
};

// A private directory for the scratch files of the check, removed with its files at the end.
class ScratchDir {
public:
    ~ScratchDir()
    {
        // Goes backwards because a directory is added before the files in it: "keys/x" is unlinked
        // first, and "keys" is then empty when its turn comes.
        for (auto it = m_vecFiles.rbegin(); it != m_vecFiles.rend(); ++it) {
            // Linux answers EISDIR when unlink is given a directory, which picks out the entries
            // that need rmdir. Names that were added but never created fail harmlessly.
            if (unlink(it->c_str()) != 0 && errno == EISDIR) {
                rmdir(it->c_str());
            }
        }
        // Empty when Make was not called or failed, so there is nothing to remove.
        if (!m_strDir.empty()) {
            rmdir(m_strDir.c_str());
        }
    }
    bool Make()
    {
        const char *pszTmp = std::getenv("TMPDIR");
        std::string strTemplate =
            std::string(pszTmp != nullptr && *pszTmp != '\0' ? pszTmp : "/tmp") + "/fwpkg-check.XXXXXX";
        // mkdtemp writes the final name over the X characters in place, hence the writable data().
        // The directory it makes is open to its owner alone.
        if (mkdtemp(strTemplate.data()) == nullptr) {
            return false;
        }
        m_strDir = strTemplate;
        return true;
    }
    const std::string &Dir() const
    {
        return m_strDir;
    }
    // Records a path inside the directory and returns it; the caller creates the file. Since the
    // path is recorded first, a caller that fails afterwards still has its file removed. A
    // directory must be added before its contents.
    std::string Add(const std::string &strName)
    {
        m_vecFiles.push_back(m_strDir + "/" + strName);
        return m_vecFiles.back();
    }

private:
    std::string m_strDir;
    std::vector<std::string> m_vecFiles;
};

// Needed for the key links: a relative link target is resolved from the directory holding the
// link, not from where the tool was started. Started in /work, "k.pem" becomes "/work/k.pem". If
// the working directory cannot be had, the path is returned unchanged.
std::string Absolute(const std::string &strPath)
{
    if (!strPath.empty() && strPath[0] == '/') {
        return strPath;
    }
    char szCwd[4096];
    return getcwd(szCwd, sizeof(szCwd)) != nullptr ? std::string(szCwd) + "/" + strPath : strPath;
}

// The package's compatibility list as its bytes give it, the names '$'-separated.
std::string CompatList(const char *pszPackage)
{
    UniqueFd fd(open(pszPackage, O_RDONLY | O_CLOEXEC));
    PACKET_HEAD_AREA_S stArea;
    // A read that fails part way leaves the list as far as it was read.
    if (fd) {
        (void)UPDATE_ReadHeadArea(fd.get(), &stArea, PACKET_COUNT_OFFSET);
    }
    // The list follows the head text, so a read that got no further than the head has no byte of
    // it.
    if (stArea.ulRead <= PACKET_HEAD_TEXT_SIZE) {
        return "";
    }
    // The length is bounded by the field, as a full list need not end in a zero byte.
    return std::string(stArea.CompatList(), strnlen(stArea.CompatList(), PACKET_COMPAT_LIST_SIZE));
}

// The board the check assumes when none is given. "A$B" gives "A", and a list without '$' is taken
// whole, because find then returns npos. An empty list gives an empty name, which FWPKG_Check
// reports as having no board.
std::string FirstCompatName(const char *pszPackage)
{
    std::string strList = CompatList(pszPackage);
    return strList.substr(0, strList.find('$'));
}

// Spells out a bit mask by the report names of the component table. The entry for all types is
// passed over, so a full selection is listed component by component.
std::string SelectionText(std::uint16_t usType)
{
    std::string strText;
    for (const auto &stNames : g_astCompNames) {
        if (stNames.ulBits != UPDATE_TYPE_ALL && (usType & stNames.ulBits) != 0 && stNames.pszReport != nullptr) {
            if (!strText.empty()) {
                strText += ' ';
            }
            strText += stNames.pszReport;
        }
    }
    return strText.empty() ? "nothing" : strText;
}

// The name may fill its field without a terminating zero, so the search for the end is bounded by
// the field size.
std::string EntryName(const SUB_IMAGE_S &stEntry)
{
    return std::string(stEntry.FileName, strnlen(stEntry.FileName, sizeof(stEntry.FileName)));
}

// The plan's passes and the partitions no pass writes, as the report shows them.
void PlanReport(const INSTALL_PLAN_S &stPlan, CHECK_REPORT_S *pstReport)
{
    const FLASH_LAYOUT_S &stLayout = *stPlan.pstLayout;
    const bool bNor = stLayout.ulFlashType == FLASH_TYPE_NOR;
    pstReport->ulEnvSize = stPlan.ulEnvSize;
    pstReport->strEnvDevice = stPlan.stEnv.pszEnv;
    pstReport->strEnvBakDevice = stPlan.stEnv.pszBak;
    // Layout rows that some pass writes. What is left out of it is listed as untouched at the end,
    // apart from the environment and logo rows, which are tracked by the two flags below.
    std::set<int> setWritten;
    bool bEnv = false;
    bool bLogo = false;
    for (const auto &stPass : stPlan.vecPasses) {
        CHECK_PASS_S stOut;
        stOut.strName = stPass.pszName;
        stOut.strSelection = SelectionText(static_cast<std::uint16_t>(stPass.ulMask));
        if (stPass.bHandOver) {
            stOut.updaterEntry = FLASH_ActivexRelIndex(&stLayout, FLASH_UPDATER_FROM_ACTIVEX);
        }
        for (const auto &stStep : stPass.vecSteps) {
            // Skipped steps leave no trace in the report, while absent ones are listed but marked.
            if (stStep.eState == INSTALL_STEP_SKIPPED) {
                continue;
            }
            const int iRow = stStep.stPart.iRow;
            const FLASH_PART_S &stRow = *stStep.stPart.pstRow;
            CHECK_COMP_S stComp;
            stComp.strComp = stStep.pstDef->pszComp;
            stComp.ulEntry = stStep.ulIndex;
            stComp.strDevice = stLayout.astComp[stStep.pstDef->iSlot].pszDevice;
            stComp.strPartition = stRow.szName;
            stComp.ulPartSize = stRow.ulSize;
            stComp.bAbsent = stStep.eState == INSTALL_STEP_ABSENT;
            if (!stComp.bAbsent) {
                // Only steps that really write get here, so the partition of an absent component
                // still appears among the untouched ones.
                setWritten.insert(iRow);
                // On NOR the partition is used from its start to the end of the component.
                const std::uint64_t ullFlash = stStep.stEntry.FlashOffset;
                // Example for NOR: a partition at 0x100000 of size 0x200000 and a component at
                // 0x140000 of length 0xC0000. The gap of 0x40000 is added to the length, giving
                // 0x100000 used, a fill of 50 percent. The min keeps the unsigned subtraction from
                // wrapping when the offset lies before the partition: the gap is then 0. On other
                // flash the length alone counts.
                const std::uint64_t ullUsed = static_cast<std::uint64_t>(stStep.stEntry.FileLength) +
                                              (bNor ? ullFlash - std::min<std::uint64_t>(ullFlash, stRow.ulOffset) : 0);
                stComp.ulBytes = stStep.stEntry.FileLength;
                stComp.dFill = stRow.ulSize != 0 ? 100.0 * static_cast<double>(ullUsed) / stRow.ulSize : 0.0;
                if (bNor) {
                    stComp.flashOffset = stStep.stEntry.FlashOffset;
                }
                stComp.strFileName = EntryName(stStep.stEntry);
            }
            stOut.vecComps.push_back(stComp);
        }
        if (stPass.bCustom) {
            stOut.oemBytes = stPass.stOem.FileLength;
        }
        stOut.bLogo = stPass.bLogo;
        stOut.bEnvReseal = stPass.bEnvReseal;
        pstReport->vecPasses.push_back(stOut);
        // Gathered over all passes, because a partition is untouched only if no pass at all writes
        // it.
        bEnv = bEnv || stPass.bEnvReseal;
        bLogo = bLogo || stPass.bLogo;
    }
    // Starts after the whole-chip row, which is not a partition of its own.
    for (int iRow = FLASH_ROW_CHIP + 1; iRow < FLASH_PART_ROWS; ++iRow) {
        const FLASH_PART_S &stRow = stLayout.pstPart[iRow];
        // The rows a logo pass accounts for. Such a pass is no component step, so these rows never
        // enter setWritten through it and need this test; the indices must follow the layout
        // table's row order.
        bool bLogoRow = iRow >= 12 && iRow <= 14;
        if (stRow.ulSize == 0 || setWritten.count(iRow) != 0 || (bLogo && bLogoRow) ||
            (bEnv && (iRow == FLASH_ROW_ENV || iRow == FLASH_ROW_BACKENV))) {
            continue;
        }
        std::string strDevice;
        for (int iSlot = 0; iSlot < FLASH_COMP_SLOTS; ++iSlot) {
            if (FLASH_RowOfSlot(iSlot) == iRow && stLayout.astComp[iSlot].pszDevice != nullptr) {
                strDevice = stLayout.astComp[iSlot].pszDevice;
            }
        }
        // The environment rows show the devices this plan settled on, replacing any name found
        // through the slots.
        if (iRow == FLASH_ROW_ENV) {
            strDevice = stPlan.stEnv.pszEnv;
        } else if (iRow == FLASH_ROW_BACKENV) {
            strDevice = stPlan.stEnv.pszBak;
        }
        pstReport->vecUntouched.push_back({stRow.szName, strDevice});
    }
}

// Prints the report in the form asked for; the exit status it gives.
int Report(const CHECK_REPORT_S &stReport, bool bJson)
{
    // The temporary strings live until the whole fputs call is done, so their c_str() pointers are
    // valid here. A line end is added to the JSON form alone. Standard output must have been given
    // back by Capture before this runs.
    std::fputs(bJson ? (FWPKG_CheckJson(stReport) + "\n").c_str() : FWPKG_CheckText(stReport).c_str(), stdout);
    return stReport.iStatus;
}

} // namespace

// Appends the keys named one by one, then those of the directory. The two are treated differently:
// a named key that does not load fails the call, while a directory file that does not load is kept
// and marked unusable. On failure, keys already appended stay in the list.
bool FWPKG_LoadKeys(const std::vector<std::string> &vecPubKeys, const char *pszKeyDir,
                    std::vector<FWPKG_KEY_S> *pvecKeys, std::string *pstrWhy)
{
    for (const auto &strPath : vecPubKeys) {
        FWPKG_KEY_S stKey;
        stKey.strPath = strPath;
        // Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole path is the
        // name.
        stKey.strName = strPath.substr(strPath.rfind('/') + 1);
        // A key that is not there would trust nothing, or with no other key turn the check off.
        if (PACKET_LoadPublicKey(strPath.c_str(), &stKey.aucKey) != 0) {
            *pstrWhy = "--pubkey " + strPath + ": no Ed25519 public key (PEM) in that file";
            return false;
        }
        stKey.bUsable = true;
        pvecKeys->push_back(stKey);
    }
    if (pszKeyDir == nullptr) {
        return true;
    }
    DIR *pstDir = opendir(pszKeyDir);
    if (pstDir == nullptr) {
        *pstrWhy = "--key-dir " + std::string(pszKeyDir) + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> vecNames;
    while (const dirent *pstEnt = readdir(pstDir)) {
        struct stat st {};
        std::string strPath = std::string(pszKeyDir) + "/" + pstEnt->d_name;
        // stat follows symbolic links, so a link to a regular file is taken as a key file.
        // Subdirectories, "." and ".." drop out here.
        if (stat(strPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            vecNames.emplace_back(pstEnt->d_name);
        }
    }
    closedir(pstDir);
    // readdir gives names in no fixed order. Sorting makes the report, and the renaming of equal
    // names in FWPKG_Check, the same on each run.
    std::sort(vecNames.begin(), vecNames.end());
    for (const auto &strName : vecNames) {
        FWPKG_KEY_S stKey;
        stKey.strName = strName;
        stKey.strPath = std::string(pszKeyDir) + "/" + strName;
        stKey.bUsable = PACKET_LoadPublicKey(stKey.strPath.c_str(), &stKey.aucKey) == 0;
        pvecKeys->push_back(stKey);
    }
    return true;
}

// Runs in a fixed order: arguments, layout, scratch directory, the recorder's parser, version file
// and keys, signature, then the recorder's checks under capture and the report. The scratch
// directory is a local object, so each early return also cleans it up.
int FWPKG_Check(int argc, char *argv[])
{
    CHECK_ARGS_S stArgs;
    // Not always an error: the status to end with is handed through as the parser gave it.
    if (int iParse = ParseArgs(argc, argv, &stArgs); iParse != FWPKG_PARSE_GO) {
        return iParse;
    }
    struct stat st {};
    if (stat(stArgs.pszPackage, &st) != 0 || !S_ISREG(st.st_mode) || access(stArgs.pszPackage, R_OK) != 0) {
        Fail(std::string(stArgs.pszPackage) + ": not a readable file");
        return EXIT_ERROR;
    }
    // Sets the layout that the selection parser below and LayoutProbe both depend on, so it has to
    // come before either.
    if (FLASH_InitLayoutKey(stArgs.iFamily, &g_pstCheckLayout) != 0) {
        Fail("no layout for family " + std::to_string(stArgs.iFamily));
        return EXIT_ERROR;
    }

    ScratchDir scratch;
    if (!scratch.Make()) {
        Fail(std::string("cannot make a scratch directory: ") + std::strerror(errno));
        return EXIT_ERROR;
    }
    // The recorder's request: its own parser of its own words, -check as on the recorder.
    std::vector<std::string> vecWords = {"update", "-local", scratch.Dir()};
    // With the default selection the full list is: update, -local, the scratch directory, all,
    // -check.
    vecWords.insert(vecWords.end(), stArgs.vecWords.begin(), stArgs.vecWords.end());
    vecWords.emplace_back("-check");
    std::vector<char *> vecArgv;
    // The pointers lead into the strings of vecWords, which must not be changed or added to until
    // the parser has returned.
    for (auto &strWord : vecWords) {
        vecArgv.push_back(strWord.data());
    }
    // Ends the vector as a C argv does. The count passed below comes from vecWords and so leaves
    // it out.
    vecArgv.push_back(nullptr);
    UPDATE_PARAM_S stParam{};
    char szUnknown[UPDATE_UNKNOWN_WORDS_SIZE] = {};
    Capture parse;
    parse.Start();
    int iParse =
        UPDATE_ParseArgs(static_cast<int>(vecWords.size()), vecArgv.data(), &stParam, szUnknown, g_pstCheckLayout);
    // The parser's output is dropped on purpose: a refusal is told by Fail, with the words the
    // parser did not know.
    parse.Stop();
    if (iParse != 0) {
        Fail(std::string("the recorder does not take the selection (unknown: ") + szUnknown + ")");
        return EXIT_ERROR;
    }

    std::string strBoard = stArgs.pszBoard != nullptr ? stArgs.pszBoard : FirstCompatName(stArgs.pszPackage);
    std::string strVersionFile;
    if (stArgs.pszVersionFile != nullptr) {
        strVersionFile = stArgs.pszVersionFile;
    } else {
        // No versions of a recorder: the version rule is left out, as -force does.
        strVersionFile = scratch.Add("version");
        // The x makes the creation exclusive: it fails if the name already exists, rather than
        // emptying a file.
        std::FILE *pstEmpty = std::fopen(strVersionFile.c_str(), "wx");
        if (pstEmpty == nullptr) {
            Fail(std::string("cannot make ") + strVersionFile + ": " + std::strerror(errno));
            return EXIT_ERROR;
        }
        std::fclose(pstEmpty);
        // Has to come after UPDATE_ParseArgs, which fills stParam from the words.
        stParam.usForceFlag = 1;
    }
    // The given keys and the key directory's files as the recorder's key directory holds
    // them, each under its own file name (the name the recorder reports); none: no signature.
    std::vector<FWPKG_KEY_S> vecKeys;
    std::string strWhy;
    if (!FWPKG_LoadKeys(stArgs.vecPubKeys, stArgs.pszKeyDir, &vecKeys, &strWhy)) {
        Fail(strWhy);
        return EXIT_ERROR;
    }
    // Made even when no key was given, so the recorder's code always has a key directory to read.
    // It is added before the links in it, as the removal order of ScratchDir requires.
    std::string strKeyDir = scratch.Add("keys");
    if (mkdir(strKeyDir.c_str(), 0700) != 0) {
        Fail("cannot make " + strKeyDir + ": " + std::strerror(errno));
        return EXIT_ERROR;
    }
    std::set<std::string> setNames;
    for (auto &stKey : vecKeys) {
        std::string strName = stKey.strName;
        // Keys from different places can share a file name. Three files called k.pem become k.pem,
        // 2-k.pem and 3-k.pem.
        for (int i = 2; !setNames.insert(strName).second; ++i) {
            strName = std::to_string(i) + "-" + stKey.strName;
        }
        // Written back so that the report's key list uses the same names as the recorder's
        // messages.
        stKey.strName = strName;
        std::string strLink = scratch.Add("keys/" + strName);
        if (symlink(Absolute(stKey.strPath).c_str(), strLink.c_str()) != 0) {
            Fail("cannot use " + stKey.strPath + ": " + std::strerror(errno));
            return EXIT_ERROR;
        }
    }
    CHECK_REPORT_S stReport;
    stReport.strPackage = stArgs.pszPackage;
    stReport.iFamily = stArgs.iFamily;
    stReport.bNor = g_pstCheckLayout->ulFlashType == FLASH_TYPE_NOR;
    stReport.strBoard = strBoard;
    stReport.bBoardGiven = stArgs.pszBoard != nullptr;
    // Force is reported only along with a version file. Without one the flag was set above by this
    // function, and says nothing about what the user asked for.
    if (stArgs.pszVersionFile != nullptr) {
        stReport.versionFile = stArgs.pszVersionFile;
        stReport.bForce = stParam.usForceFlag == 1;
    }
    stReport.strSelection = SelectionText(stParam.usUpdateType);
    stReport.bRelaunch = (stParam.usUpdateType & UPDATE_TYPE_RELAUNCH) != 0;
    for (const auto &stKey : vecKeys) {
        // An unusable file is listed without a fingerprint, since no key was loaded from it.
        stReport.vecKeys.push_back({stKey.strName, stKey.strPath,
                                    stKey.bUsable ? std::optional(PACKET_KeyFingerprint(stKey.aucKey)) : std::nullopt});
    }
    if (stArgs.pszKeyDir != nullptr) {
        stReport.keyDir = stArgs.pszKeyDir;
    }
    // Who signed the package, named by the given key that matches.
    {
        // Read here apart from the recorder's checks, so the report can name the signer even when
        // those checks refuse the package.
        int iFd = open(stArgs.pszPackage, O_RDONLY | O_CLOEXEC);
        PACKET_SIG_BLOCK_S stBlock;
        int iState = iFd >= 0 ? PACKET_ReadSigBlock(iFd, &stBlock) : PACKET_SIG_UNREADABLE;
        if (iFd >= 0) {
            close(iFd);
        }
        if (iState == PACKET_SIG_VALID) {
            stReport.eSignature = CHECK_SIG_VALID;
            stReport.strSignerFingerprint = PACKET_KeyFingerprint(stBlock.aucKey);
            const FWPKG_KEY_S *pstKey = nullptr;
            for (const auto &stKey : vecKeys) {
                // If the same key was given more than once, the last one names the signer. As
                // LoadKeys appends the directory after the named keys, the directory's name then
                // wins.
                pstKey = stKey.bUsable && stKey.aucKey == stBlock.aucKey ? &stKey : pstKey;
            }
            if (pstKey != nullptr) {
                stReport.signerKey = CHECK_KEY_S{pstKey->strName, pstKey->strPath, stReport.strSignerFingerprint};
            }
        } else if (iState == PACKET_SIG_DAMAGED) {
            stReport.eSignature = CHECK_SIG_DAMAGED;
        }
    }

    // No board takes a package whose compatibility list names none: refused as the recorder
    // refuses a board not in the list.
    if (stArgs.pszBoard == nullptr && strBoard.empty()) {
        stReport.eVerdict = CHECK_NO_BOARD;
        stReport.iStatus = 253;
        stReport.reason = "compatibility list empty";
        // The extent is optional in the report: if it cannot be read the field stays unset and the
        // verdict is unchanged.
        if (FWPKG_EXTENT_S stExtent; FWPKG_ReadExtent(stArgs.pszPackage, &stExtent)) {
            stReport.extent = stExtent;
        }
        return Report(stReport, stArgs.bJson);
    }

    // The host's record: the identity from the options (no command of the recorder runs) and a
    // probe that answers from the layout; the recorder's own for the rest.
    UPDATE_DEVICE_S stHost{};
    // The record borrows these strings, so strVersionFile and strBoard must outlive the checks and
    // stay unmodified.
    stHost.pszVersionFile = strVersionFile.c_str();
    stHost.pszBoardType = strBoard.c_str();
    stHost.pszUbootVersion = stArgs.pszUboot;
    stHost.pfnProbe = LayoutProbe;
    // Has to stay in scope while RecorderChecks runs, as the recorder's code gets its identity and
    // probe from the host record.
    const UpdateDeviceGuard host(stHost);

    char szBinFile[512] = {};
    UPDATE_CopyText(szBinFile, sizeof(szBinFile), stArgs.pszPackage);
    char szHead[PACKET_HEAD_TEXT_SIZE] = {};
    std::vector<char> vecCompat(PACKET_COMPAT_LIST_SIZE, '\0');
    INSTALL_PACKAGE_CHECK_S stCheck;
    stCheck.pszBinFile = szBinFile;
    stCheck.pstLayout = g_pstCheckLayout;
    stCheck.pszHead = szHead;
    stCheck.pszCompatList = vecCompat.data();
    stCheck.pszKeyDir = strKeyDir.c_str();

    Capture capture;
    if (!capture.Start()) {
        Fail(std::string("cannot keep the recorder's messages: ") + std::strerror(errno));
        return EXIT_ERROR;
    }
    const int iRet = RecorderChecks(&stParam, &stCheck);
    // Gives standard output back before Report prints. Up to here anything printed becomes a
    // message in the report.
    stReport.vecMessages = capture.Stop();

    FWPKG_EXTENT_S stExtent;
    const bool bExtent = FWPKG_ReadExtent(stArgs.pszPackage, &stExtent);
    if (bExtent) {
        stReport.extent = stExtent;
    }
    if (iRet == 0) {
        stReport.eVerdict = CHECK_PASSED;
        // The plan is reported only after a result of 0, when it has been both built and checked.
        PlanReport(stCheck.stPlan, &stReport);
        return Report(stReport, stArgs.bJson);
    }
    stReport.iStatus = UPDATE_ExitStatus(iRet);
    // What the recorder's own lines leave out: the cut file, or the board and the list.
    if (bExtent && stExtent.Truncated()) {
        // Takes precedence over the compatibility text: a cut file explains the failure whichever
        // check noticed it.
        stReport.reason = FWPKG_TruncationText(stExtent);
    } else if (iRet == UPDATE_RET_INCOMPATIBLE) {
        std::string strList = CompatList(stArgs.pszPackage);
        // Turns "A$B" into "A, B". The search goes on from the same position, which now holds a
        // comma, so it moves to the next separator and the loop ends.
        for (std::size_t ulAt = strList.find('$'); ulAt != std::string::npos; ulAt = strList.find('$', ulAt)) {
            strList.replace(ulAt, 1, ", ");
        }
        stReport.reason = "board " + strBoard + " is not in the package's compatibility list: " + strList;
    }
    return Report(stReport, stArgs.bJson);
}
