/*
 * Decides whether a package may be installed: it splits the head text, matches the board type
 * against the package's compatibility list, then compares public versions. UPDATE_CheckUpdateValid
 * seeds a local record from the two globals, lets UPDATE_DecideUpdate fill it and publishes it
 * whatever the result. The board check comes before the force flag, so forcing skips only the
 * version comparison. Each refusal is noted as a fault before the code returns. The model group
 * tests stand apart from the decision and select the configuration file system.
 */
#include "decision.h"

#include "packet.h"
#include "update_result.h"
#include "update_fault.h"
#include "update_log.h"
#include "update_types.h"
#include "ver_cmp.h"
#include "version.h"

#include <cstring>
#include <span>
#include <string>
#include <string_view>

char g_szImgPubVersion[PACKET_PUB_VERSION_MAX + 1];
char g_szLocalInnerVersion[PACKET_INNER_VERSION_MAX + 1];

namespace {

constexpr std::string_view g_astGroupB[] = {
    "HXR-K200-C4@16",
    "HXR-K200-C4@32",
    "HXR-K200-C8@16",
    "HXR-K200-C8@32",
};

constexpr std::string_view g_astGroupC[] = {
    "HXR510-04M",   "HXR510-08M",    "HXR510-16M",    "HXR510-04-Q4",  "HXR510-08-Q8",
    "HXR510-16-Q8", "HXR510-04T-Q4", "HXR510-08T-Q8", "HXR510-16T-Q8",
};

int BoardInGroup(std::span<const std::string_view> group)
{
    // "Unknown" is in neither group, so a buffer left at this preset gives 0.
    char szBoardType[UPDATE_IDENT_SIZE] = "Unknown";
    UPDATE_GetBoardType(szBoardType, sizeof(szBoardType));
    for (std::string_view name : group) {
        // The whole name must match here, unlike the comparison with the compatibility list, which
        // looks at 19 characters.
        if (name == szBoardType) {
            return 1;
        }
    }
    return 0;
}

} // namespace

int UPDATE_CheckBoardCompat(char *pszCompatList, const char *pszBoardType, std::size_t ulListSize)
{
    // strchr below needs a NUL inside the area to stop at.
    PACKET_TerminateArea(pszCompatList, ulListSize);
    char *pszCursor = pszCompatList;
    std::string strList;
    // For "A$B" the first pass takes A and moves the cursor to B; the second finds no '$' and sets
    // the cursor to nullptr, which ends the loop.
    for (std::size_t i = 0; i < UPDATE_COMPAT_MAX_NAMES && pszCursor != nullptr; ++i) {
        char *pszName = pszCursor;
        char *pszSep = std::strchr(pszName, '$');
        if (pszSep != nullptr) {
            *pszSep = '\0';
            pszCursor = pszSep + 1;
        } else {
            pszCursor = nullptr;
        }
        char szName[UPDATE_COMPAT_NAME_LEN + 1];
        UPDATE_CopyField(szName, pszName);
        // An empty field, as in "A$$B", is kept out of the names reported with the fault. It is
        // still compared, and matches only an empty board type.
        if (szName[0] != '\0') {
            strList += (strList.empty() ? "" : ", ") + std::string(szName);
        }
        UPDATE_LOGF("Get compatible board type: %s, pszBoardType: %s\n", szName, pszBoardType);
        // The terminating NUL takes part in the comparison, so a listed name that is just a
        // shorter beginning of the board type does not match.
        if (std::strncmp(pszBoardType, szName, UPDATE_COMPAT_NAME_LEN) == 0) {
            UPDATE_LOGF("Board Compatible\n");
            return 0;
        }
    }
    UPDATE_LOG("Board type is not compatible.");
    UPDATE_FAULT_S stFault;
    stFault.iCode = UPDATE_RET_INCOMPATIBLE;
    stFault.eKind = UPDATE_FAULT_BOARD;
    stFault.strSubject = pszBoardType;
    stFault.strDetail = strList;
    UPDATE_NoteFault(stFault);
    return UPDATE_RET_FAILED;
}

int UPDATE_DecideUpdate(std::uint16_t usForceFlag, char *pszHead, char *pszCompatList, std::uint32_t *puCrcNum,
                        UPDATE_DECISION_S *pstVersions, std::size_t ulHeadSize, std::size_t ulListSize)
{
    char szLocalPub[UPDATE_IDENT_SIZE] = "";
    char szLocalInner[UPDATE_IDENT_SIZE] = "";
    char szBuildDate[UPDATE_BUILD_DATE_SIZE] = "";
    char szBuildTime[UPDATE_BUILD_TIME_SIZE] = "";
    // A failure here leaves *pstVersions as the caller filled it, so the published globals keep
    // their earlier values.
    if (UPDATE_GetVersion(szLocalPub, szLocalInner, szBuildDate, szBuildTime) != 0) {
        UPDATE_LOGF("get Currentversion failed!\n");
        UPDATE_NoteFault(UPDATE_Fault(UPDATE_RET_NO_UPDATE, "the recorder's own version cannot be read"));
        return UPDATE_RET_NO_UPDATE;
    }
    UPDATE_CopyField(pstVersions->szLocalInner, szLocalInner);

    PACKET_HEAD_FIELDS_S stFields;
    // This writes NULs into pszHead, so the caller's text afterwards ends at its first field.
    PACKET_SplitHead(pszHead, ulHeadSize, &stFields);
    UPDATE_CopyField(pstVersions->szImgPub, stFields.szPubVersion);
    // The checksum is the fourth field; with fewer fields *puCrcNum keeps the caller's value.
    if (stFields.iFieldCount >= 4) {
        *puCrcNum = PACKET_CrcSumValue(stFields.szCrcSum);
        UPDATE_LOGF("crcSum:%s, *puCrcNum:%u\n", stFields.szCrcSum, static_cast<unsigned>(*puCrcNum));
    }

    char szBoardType[UPDATE_IDENT_SIZE] = "Unknown";
    UPDATE_GetBoardType(szBoardType, sizeof(szBoardType));
    if (UPDATE_CheckBoardCompat(pszCompatList, szBoardType, ulListSize) != 0) {
        return UPDATE_RET_INCOMPATIBLE;
    }
    // Only the value 1 forces; any other flag goes on to the version comparison.
    if (usForceFlag == 1) {
        return 0;
    }
    UPDATE_LOGF("BoardType:%s, \nLocal InnerVersion: %s, \nImage InnerVersion: %s, \nLocal PubVersion: %s, \n"
                "Image PubVersion: %s\n",
                szBoardType, szLocalInner, stFields.szInnerVersion, szLocalPub, stFields.szPubVersion);
    // An equal version is refused, so installing the same public version again needs the force
    // flag. The inner versions are logged but do not count.
    if (VER_Compare(stFields.szPubVersion, szLocalPub) > 0) {
        return 0;
    }
    UPDATE_LOG("Local version bigger than or equal as update version, not need update!");
    UPDATE_FAULT_S stFault;
    stFault.iCode = UPDATE_RET_NO_UPDATE;
    stFault.eKind = UPDATE_FAULT_NOT_NEWER;
    stFault.strSubject = szLocalPub;
    stFault.strDetail = stFields.szPubVersion;
    UPDATE_NoteFault(stFault);
    return UPDATE_RET_NO_UPDATE;
}

void UPDATE_PublishDecision(const UPDATE_DECISION_S &stVersions)
{
    UPDATE_CopyField(g_szLocalInnerVersion, stVersions.szLocalInner);
    UPDATE_CopyField(g_szImgPubVersion, stVersions.szImgPub);
}

int UPDATE_CheckUpdateValid(std::uint16_t usForceFlag, char *pszHead, char *pszCompatList, std::uint32_t *puCrcNum,
                            std::size_t ulHeadSize, std::size_t ulListSize)
{
    // Each global keeps its value until the decision finds the version it holds.
    UPDATE_DECISION_S stVersions{};
    UPDATE_CopyField(stVersions.szLocalInner, g_szLocalInnerVersion);
    UPDATE_CopyField(stVersions.szImgPub, g_szImgPubVersion);
    const int iRet =
        UPDATE_DecideUpdate(usForceFlag, pszHead, pszCompatList, puCrcNum, &stVersions, ulHeadSize, ulListSize);
    // This runs for refusals too: a package refused for its board type still leaves its public
    // version in the global.
    UPDATE_PublishDecision(stVersions);
    return iRet;
}

int UPDATE_IsGroupBBoard()
{
    return BoardInGroup(g_astGroupB);
}

int UPDATE_IsGroupCBoard()
{
    return BoardInGroup(g_astGroupC);
}

const char *UPDATE_ConfigFsType()
{
    return UPDATE_IsGroupBBoard() == 1 || UPDATE_IsGroupCBoard() == 1 ? "jffs2" : "yaffs2";
}
