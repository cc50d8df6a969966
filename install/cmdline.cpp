#include "cmdline.h"
#include "update_result.h"

#include "build_config.h"

#include "flash/components.h"
#include "flash/layout.h"
#include "update_log.h"

#include <cstdio>
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

namespace {

struct COUNT_RULE_S {
    std::string_view word;
    int iMin;
    int iMax; // -1: no upper bound
};

constexpr COUNT_RULE_S g_astCountRules[] = {
    {"-tftp", 4, 10}, {"-ftp", 4, 14}, {"-web", 3, -1}, {"-local", 3, -1}, {"-nimbus", 4, 10}, {"-fix", 3, 3},
};

enum WORD_ACTION_E {
    ACT_SHOW_VERSION,
    ACT_SHOW_INNER,
    ACT_DEBUG,
    ACT_SHOW_HELP,
    ACT_TFTP,
    ACT_FTP,
    ACT_LOCAL,
    ACT_NIMBUS,
    ACT_CHECK,
    ACT_REBOOT,
    ACT_WAIT,
    ACT_FORCE,
    ACT_PATH,
    ACT_SELECT,
    ACT_LOOP,
    ACT_USER,
    ACT_PASSWORD,
    ACT_FIX,
    ACT_FIX0,
    ACT_FIX1,
};

struct WORD_RULE_S {
    std::string_view word;
    WORD_ACTION_E action;
    std::uint32_t ulBit; // component bit for ACT_SELECT
};

// The options, searched in order; the first match applies. The component words follow them
// (from the component table, below).
constexpr WORD_RULE_S g_astWords[] = {
    {"-version", ACT_SHOW_VERSION, 0},
    {"-ver", ACT_SHOW_VERSION, 0},
    {"-v", ACT_SHOW_VERSION, 0},
    {"-i", ACT_SHOW_INNER, 0},
    {"-innerversion", ACT_SHOW_INNER, 0},
    {"-d", ACT_DEBUG, 0},
    {"-debug", ACT_DEBUG, 0},
    {"-help", ACT_SHOW_HELP, 0},
    {"-h", ACT_SHOW_HELP, 0},
    {"-tftp", ACT_TFTP, 0},
    {"-ftp", ACT_FTP, 0},
    {"-local", ACT_LOCAL, 0},
    {"-nimbus", ACT_NIMBUS, 0},
    {"-check", ACT_CHECK, 0},
    {"-c", ACT_CHECK, 0},
    {"-reboot", ACT_REBOOT, 0},
    {"-r", ACT_REBOOT, 0},
    {"-wait", ACT_WAIT, 0},
    {"-w", ACT_WAIT, 0},
    {"-force", ACT_FORCE, 0},
    {"-f", ACT_FORCE, 0},
    {"-path", ACT_PATH, 0},
    {"-P", ACT_PATH, 0},
    {"-loop", ACT_LOOP, 0},
    {"-u", ACT_USER, 0},
    {"-username", ACT_USER, 0},
    {"-p", ACT_PASSWORD, 0},
    {"-password", ACT_PASSWORD, 0},
    {"-fix", ACT_FIX, 0},
    {"0", ACT_FIX0, 0},
    {"1", ACT_FIX1, 0},
};

constexpr std::size_t CompWordCount()
{
    std::size_t n = 0;
    for (const auto &stComp : g_astComponents) {
        for (const char *pszWord : stComp.apszWords) {
            n += pszWord != nullptr ? 1 : 0;
        }
    }
    return n;
}

// Each component word selects its component.
constexpr std::array<WORD_RULE_S, CompWordCount()> MakeCompWords()
{
    std::array<WORD_RULE_S, CompWordCount()> astWords{};
    std::size_t i = 0;
    for (const auto &stComp : g_astComponents) {
        for (const char *pszWord : stComp.apszWords) {
            if (pszWord != nullptr) {
                astWords[i++] = {pszWord, ACT_SELECT, stComp.ulBit};
            }
        }
    }
    return astWords;
}

constexpr std::array<WORD_RULE_S, CompWordCount()> g_astCompWords = MakeCompWords();

// A component word that were also an option, or another component's word, would never select.
constexpr bool WordsDistinct()
{
    for (std::size_t i = 0; i < g_astCompWords.size(); ++i) {
        for (const auto &rule : g_astWords) {
            if (rule.word == g_astCompWords[i].word) {
                return false;
            }
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (g_astCompWords[j].word == g_astCompWords[i].word) {
                return false;
            }
        }
    }
    return true;
}
static_assert(WordsDistinct(), "every command-line word has one meaning");

bool TakesValue(WORD_ACTION_E action)
{
    switch (action) {
    case ACT_TFTP:
    case ACT_FTP:
    case ACT_LOCAL:
    case ACT_NIMBUS:
    case ACT_PATH:
    case ACT_USER:
    case ACT_PASSWORD:
        return true;
    default:
        return false;
    }
}

const WORD_RULE_S *FindWord(std::string_view word)
{
    for (const auto &rule : g_astWords) {
        if (rule.word == word) {
            return &rule;
        }
    }
    for (const auto &rule : g_astCompWords) {
        if (rule.word == word) {
            return &rule;
        }
    }
    return nullptr;
}

bool CountRuleBroken(int argc, const char *pszFirst)
{
    for (const auto &rule : g_astCountRules) {
        if (rule.word == pszFirst) {
            return argc < rule.iMin || (rule.iMax >= 0 && argc > rule.iMax);
        }
    }
    return false;
}

// The buffer keeps whole words only: a word that does not fit is dropped with the rest.
void AppendUnknown(char *pszUnknown, const char *pszWord)
{
    std::size_t ulUsed = strnlen(pszUnknown, UPDATE_UNKNOWN_WORDS_SIZE);
    std::size_t ulNeed = std::strlen(pszWord) + 1;
    if (ulUsed + ulNeed > UPDATE_UNKNOWN_WORDS_SIZE - 1) {
        return;
    }
    std::memcpy(pszUnknown + ulUsed, pszWord, ulNeed - 1);
    pszUnknown[ulUsed + ulNeed - 1] = ' ';
    pszUnknown[ulUsed + ulNeed] = '\0';
}

} // namespace

int UPDATE_ParseArgs(int argc, char *argv[], UPDATE_PARAM_S *pstParam, char *pszUnknown,
                     const FLASH_LAYOUT_S *pstLayout)
{
    const std::uint32_t ulLayoutMask = pstLayout != nullptr ? pstLayout->ulUpdateMask : 0;
    pstParam->usUpdateType = 0;
    pstParam->usShowType = UPDATE_SHOW_USAGE;
    pstParam->usTransType = TRANS_TYPE_TFTP;
    pstParam->usPathFlag = 0;
    pstParam->usCheckFlag = 0;
    pstParam->usRebootFlag = 1;
    pstParam->usDebugFlag = 0;
    UPDATE_CopyField(pstParam->szUser, UPDATE_DEFAULT_FTP_USER);
    UPDATE_CopyField(pstParam->szPassword, UPDATE_DEFAULT_FTP_PASSWORD);
    pstParam->szRemote[0] = '\0';
    pstParam->szPath[0] = '\0';

    if (argc > 1 && CountRuleBroken(argc, argv[1])) {
        return UPDATE_RET_FAILED;
    }

    bool bShowSeen = false;
    bool bUnknown = false;
    for (int i = 1; i < argc; ++i) {
        const WORD_RULE_S *pstRule = FindWord(argv[i]);
        if (pstRule == nullptr || (TakesValue(pstRule->action) && i + 1 >= argc)) {
            AppendUnknown(pszUnknown, argv[i]);
            bUnknown = true;
            continue;
        }
        const char *pszValue = TakesValue(pstRule->action) ? argv[++i] : nullptr;
        switch (pstRule->action) {
        case ACT_SHOW_VERSION:
            pstParam->usUpdateType = 0;
            pstParam->usShowType = UPDATE_SHOW_VERSION;
            bShowSeen = true;
            break;
        case ACT_SHOW_INNER:
            pstParam->usUpdateType = 0;
            pstParam->usShowType = UPDATE_SHOW_INNER;
            bShowSeen = true;
            break;
        case ACT_DEBUG:
            pstParam->usDebugFlag = 1;
            break;
        case ACT_SHOW_HELP:
            pstParam->usUpdateType = 0;
            pstParam->usShowType = UPDATE_SHOW_USAGE;
            bShowSeen = true;
            break;
        case ACT_TFTP:
            pstParam->usTransType = TRANS_TYPE_TFTP;
            UPDATE_CopyField(pstParam->szRemote, pszValue);
            break;
        case ACT_FTP:
            pstParam->usTransType = TRANS_TYPE_FTP;
            UPDATE_CopyField(pstParam->szRemote, pszValue);
            break;
        case ACT_LOCAL:
            pstParam->usTransType = TRANS_TYPE_LOCAL;
            pstParam->usRebootFlag = 1;
            pstParam->usPathFlag = 1;
            UPDATE_CopyField(pstParam->szPath, pszValue);
            break;
        case ACT_NIMBUS:
            pstParam->usTransType = TRANS_TYPE_CLOUD;
            UPDATE_CopyField(pstParam->szUrl, pszValue);
            UPDATE_BlankUrlUserInfo(argv[i]);
            break;
        case ACT_CHECK:
            pstParam->usCheckFlag = 1;
            break;
        case ACT_REBOOT:
            pstParam->usRebootFlag = 1;
            break;
        case ACT_WAIT:
            pstParam->usRebootFlag = 0;
            break;
        case ACT_FORCE:
            pstParam->usForceFlag = 1;
            break;
        case ACT_PATH:
            pstParam->usPathFlag = 1;
            UPDATE_CopyField(pstParam->szPath, pszValue);
            break;
        case ACT_SELECT:
            pstParam->usUpdateType =
                static_cast<std::uint16_t>(pstParam->usUpdateType | (pstRule->ulBit & ulLayoutMask));
            break;
        case ACT_LOOP:
            bShowSeen = true;
            break;
        case ACT_USER:
            UPDATE_CopyField(pstParam->szUser, pszValue);
            break;
        case ACT_PASSWORD:
            UPDATE_CopyField(pstParam->szPassword, pszValue);
            // Every user of the device can read the argument vector in /proc.
            std::memset(argv[i], 0, std::strlen(argv[i]));
            break;
        case ACT_FIX:
            pstParam->usFixFlag = 1;
            break;
        case ACT_FIX0:
            pstParam->usFixValue = 0;
            break;
        case ACT_FIX1:
            pstParam->usFixValue = 1;
            break;
        }
    }
    if (!bShowSeen) {
        pstParam->usUpdateType = static_cast<std::uint16_t>(pstParam->usUpdateType | UPDATE_TYPE_RELAUNCH);
    }
    return bUnknown ? UPDATE_RET_FAILED : UPDATE_RET_OK;
}

void UPDATE_BlankUrlUserInfo(char *pszUrl)
{
    std::size_t ulStart = 0;
    std::size_t ulLen = 0;
    if (!UPDATE_UrlUserInfo(pszUrl, &ulStart, &ulLen)) {
        return;
    }
    // Every user of the device can read the argument vector in /proc: the rest moves up over the
    // user information, and the bytes freed at the end are cleared.
    std::size_t ulSize = std::strlen(pszUrl);
    std::memmove(pszUrl + ulStart, pszUrl + ulStart + ulLen, ulSize - ulStart - ulLen);
    std::memset(pszUrl + ulSize - ulLen, 0, ulLen);
}

void UPDATE_SetUrlUserInfo(char *pszUrl, std::size_t ulSize, const char *pszUserInfo)
{
    std::string strUrl = pszUrl;
    std::size_t ulStart = 0;
    std::size_t ulLen = 0;
    if (UPDATE_UrlUserInfo(strUrl, &ulStart, &ulLen)) {
        strUrl.erase(ulStart, ulLen);
    } else {
        std::size_t ulScheme = strUrl.find("://");
        if (ulScheme == std::string::npos) {
            return;
        }
        ulStart = ulScheme + 3;
    }
    strUrl.insert(ulStart, std::string(pszUserInfo) + "@");
    UPDATE_CopyText(pszUrl, ulSize, strUrl);
    std::fill(strUrl.begin(), strUrl.end(), '\0');
}

void UPDATE_PrintUsage()
{
    static const char *const apszLines[] = {
        "update software of device.\n",
        "Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n",
        "Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n",
        "PROTOCOL:",
        "        -tftp           load remote file with tftp protocol",
        "        -ftp            load remote file with  ftp protocol",
        "        -local          load file from local path",
        "        -nimbus        load file from cloud",
        "FILE:",
        "        all             update uImage, program and webctrl of device",
        "        uImage          update uImage  of device",
        "        program         update program of device",
        "        config          update config of device",
        "        u-boot          update u-boot  of device",
        "        activex         update activex and logo of device",
        "        slvaeuboot      update slave uboot of device",
        "        slavekernel     update slave kernel of device",
        "        slaveprogram    update slave program of device",
        "OPTION:",
        "        -username ftp username to be used",
        "        -password ftp password to be used",
        "        -reboot   reboot  device after update",
        "        -wait     not reboot device after update",
        "        -force    force update and ignore version",
        "        -path     path of files in tftp or ftp server",
        "        -help     print help",
    };
    std::printf("Update %s\n", UPDATE_TOOL_VERSION);
    for (const char *pszLine : apszLines) {
        std::printf("%s\n", pszLine);
    }
    std::fflush(stdout);
}

int UPDATE_CheckRemote(const UPDATE_PARAM_S *pstParam)
{
    if (pstParam->usTransType == TRANS_TYPE_LOCAL || pstParam->usTransType == TRANS_TYPE_WEB ||
        pstParam->usTransType == TRANS_TYPE_CLOUD) {
        return 0;
    }
    if (pstParam->szRemote[0] == '\0') {
        UPDATE_PrintUsage();
        return UPDATE_RET_FAILED;
    }
    if (UPDATE_CheckIpAddr(pstParam->szRemote) != 0) {
        UPDATE_LOG("invalid remote address: %s\n", pstParam->szRemote);
        return UPDATE_RET_FAILED;
    }
    return 0;
}

int UPDATE_CheckIpAddr(const char *pszAddr)
{
    int iDots = 0;
    int iDigits = 0;
    for (const char *p = pszAddr; *p != '\0'; ++p) {
        if (*p == '.') {
            if (iDigits == 0 || iDigits > 3) {
                UPDATE_LOG("ip address  error(j)");
                return UPDATE_RET_FAILED;
            }
            ++iDots;
            iDigits = 0;
        } else if (*p >= '0' && *p <= '9') {
            ++iDigits;
        } else {
            return UPDATE_RET_FAILED;
        }
    }
    if (iDots != 3 || iDigits < 1 || iDigits > 3) {
        UPDATE_LOG("ip address  error(i)");
        return UPDATE_RET_FAILED;
    }
    return 0;
}
