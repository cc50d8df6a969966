// The hand-over to the package's own update program: extracted to /tmp/busybox and run
// with the parameter words of the selection.
#include "handover.h"

#include "flash/components.h"
#include "package/packet.h"
#include "tmp_file.h"
#include "update_argv.h"
#include "update_fault.h"
#include "cmd.h"
#include "update_log.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Appends a piece only when it fits whole, so a long string loses trailing words, never parts of one.
bool AppendWhole(char *pszPara, std::string_view piece)
{
    // Text without a NUL within the buffer counts as full, so nothing is appended to it.
    std::size_t ulUsed = strnlen(pszPara, UPDATE_PARA_SIZE);
    // The sum may reach at most UPDATE_PARA_SIZE - 1, which leaves the last byte for the NUL.
    if (ulUsed + piece.size() >= UPDATE_PARA_SIZE) {
        return false;
    }
    UPDATE_AppendText(pszPara, UPDATE_PARA_SIZE, piece);
    return true;
}

// Looks for exactly this selection, not for single bits: 0x003 has no row and gives nullptr, as
// does a row without a word, such as the boot logo.
const char *UpdateTypeWord(std::uint32_t ulType)
{
    const UPDATE_COMP_NAMES_S *pstNames = UPDATE_FindCompNames(ulType);
    return pstNames != nullptr ? pstNames->pszWord : nullptr;
}

} // namespace

int UPDATE_UnpackUpdater(const SUB_IMAGE_S *pstEntry, const char *pszBinFile)
{
    // This terminated copy serves only the log line, since the name in the entry may fill all 128
    // bytes without a NUL.
    char szName[sizeof(pstEntry->FileName)];
    UPDATE_CopyText(szName, sizeof(szName),
                    std::string_view(pstEntry->FileName, strnlen(pstEntry->FileName, sizeof(pstEntry->FileName))));
    UPDATE_LOGF("replace update ......\n");
    UPDATE_LOGF("read FileName:%s, FileLength:%d, FileOffset: %d, pszBinFile: %s\n", szName,
                static_cast<int>(pstEntry->FileLength), static_cast<int>(pstEntry->FileOffset), pszBinFile);
    // The file is created with mode 0700, because it is run later and only its owner should be
    // able to do so.
    int iRet = PACKET_UnpackFile(pszBinFile, pstEntry->FileOffset, pstEntry->FileLength, UPDATE_TMP_BUSYBOX, 0700);
    if (iRet != 0) {
        UPDATE_LOGF("unpack update to %s failed.\n", UPDATE_TMP_BUSYBOX);
    }
    return iRet;
}

// Appends to the text already in pszUpdatePara, which must be initialised. With bFallback set, a
// selection without a word of its own, such as 0x003, becomes "all "; otherwise it adds nothing.
void UPDATE_EncodeUpdateType(std::uint32_t ulUpdateType, int bFallback, char *pszUpdatePara)
{
    const char *pszWord = UpdateTypeWord(ulUpdateType);
    if (pszWord == nullptr && bFallback) {
        pszWord = "all ";
    }
    if (pszWord != nullptr) {
        AppendWhole(pszUpdatePara, pszWord);
    }
}

// One of -r and -w is chosen in every case. The blank comes first here but last in the component
// words, so "program " becomes "program  -f -w"; UPDATE_LaunchUpdater skips the doubled blank.
void UPDATE_EncodeFlags(std::uint16_t usForceFlag, std::uint16_t usRebootFlag, char *pszUpdatePara)
{
    if (usForceFlag == 1) {
        AppendWhole(pszUpdatePara, " -f");
    }
    AppendWhole(pszUpdatePara, usRebootFlag == 1 ? " -r" : " -w");
}

// A selection of 0x042 with force 1, reboot 0 and the unknown words "-x y" appends "program -f -w
// -x y". The relaunch bit is removed first because the lookup is exact and 0x042 has no row.
// Unlike UPDATE_EncodeFlags, a reboot request adds no word.
void UPDATE_BuildDelegatePara(const UPDATE_PARAM_S *pstParam, const char *pszUnknown, char *pszUpdatePara)
{
    UPDATE_EncodeUpdateType(pstParam->usUpdateType & ~static_cast<std::uint32_t>(UPDATE_TYPE_RELAUNCH), 0,
                            pszUpdatePara);
    if (pstParam->usForceFlag == 1) {
        AppendWhole(pszUpdatePara, "-f ");
    }
    if (pstParam->usRebootFlag == 0) {
        AppendWhole(pszUpdatePara, "-w ");
    }
    // Word by word, each with its blank, so that a cut never splits one.
    std::string_view svRest(pszUnknown, strnlen(pszUnknown, UPDATE_UNKNOWN_WORDS_SIZE));
    while (!svRest.empty()) {
        std::size_t ulEnd = svRest.find(' ');
        // The blank goes along with its word; the last word may have none and takes the rest.
        std::size_t ulTake = ulEnd == std::string_view::npos ? svRest.size() : ulEnd + 1;
        if (!AppendWhole(pszUpdatePara, svRest.substr(0, ulTake))) {
            // Stops at the first word that does not fit, so a later, shorter word cannot follow a
            // gap.
            break;
        }
        svRest.remove_prefix(ulTake);
    }
}

int UPDATE_LaunchUpdater(const char *pszBinDir, const char *pszUpdatePara)
{
    // Root runs only the program this update extracted there, never one another user put there.
    if (!UPDATE_MadeHere(UPDATE_TMP_BUSYBOX)) {
        UPDATE_LOG("%s was not extracted by this update, it is not run.\n", UPDATE_TMP_BUSYBOX);
        return UPDATE_RET_FAILED;
    }

    UpdateArgv argv{UPDATE_TMP_BUSYBOX, "update", "-local", pszBinDir};
    std::string_view svPara(pszUpdatePara, strnlen(pszUpdatePara, UPDATE_PARA_SIZE));
    while (!svPara.empty()) {
        std::size_t ulStart = svPara.find_first_not_of(' ');
        if (ulStart == std::string_view::npos) {
            break;
        }
        svPara.remove_prefix(ulStart);
        std::size_t ulEnd = svPara.find(' ');
        argv.Add(svPara.substr(0, ulEnd));
        svPara.remove_prefix(ulEnd == std::string_view::npos ? svPara.size() : ulEnd);
    }
    argv.Add("-loop");

    char szCmd[1024];
    UPDATE_CopyField(szCmd, argv.Join());
    UPDATE_LOGF("%s\n", szCmd);
    UPDATE_LOG("Launch update cmd (%s)\n", szCmd);
    int iRet = UPDATE_RunArgv(argv);
    if (iRet != 0) {
        UPDATE_LOG("Launch update cmd (%s) failed\n", szCmd);
        UPDATE_FAULT_S stFault = UPDATE_Fault(iRet, "");
        stFault.eKind = UPDATE_FAULT_PROGRAM;
        stFault.lValue = iRet;
        UPDATE_NoteFault(stFault);
    }
    return iRet;
}
