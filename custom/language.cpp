// Language settings of the device: read from the capability file, handed to the loader tool.
#include "custom/language.h"
#include "update_device.h"

#include "tmp_file.h"
#include "unique_fd.h"
#include "cmd.h"
#include "update_log.h"
#include "update_result.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mxml.h>
#include <unistd.h>

const UPDATE_LANGUAGE_S g_astLanguageTable[UPDATE_LANGUAGE_ROWS] = {
    {0, "ZH"},  {1, "EN"},  {2, "ZH_TW"}, {3, "JA"},   {4, "KO"},   {5, "FR"},  {6, "ES"},  {7, "RU"},
    {8, "DE"},  {9, "FA"},  {10, "PL"},   {11, "ID"},  {12, "TH"},  {13, "PT"}, {14, "AR"}, {15, "IW"},
    {16, "IT"}, {17, "EL"}, {18, "CS"},   {19, "TR"},  {20, "DA"},  {21, "NO"}, {22, "RO"}, {23, "DU"},
    {24, "SK"}, {23, "DU"}, {25, "HU"},   {26, "BUL"}, {27, "CRO"}, {28, "LV"}, {0, ""},    {0, ""},
};

namespace {

struct XmlDeleter {
    void operator()(mxml_node_t *pst) const
    {
        mxmlDelete(pst);
    }
};
using UniqueXml = std::unique_ptr<mxml_node_t, XmlDeleter>;

// Decimal digits after leading blanks; stops at the first other character, saturates at 32 bits.
std::uint32_t ParseMask(const char *psz)
{
    while (*psz == ' ' || *psz == '\t' || *psz == '\n' || *psz == '\r' || *psz == '\v' || *psz == '\f') {
        ++psz;
    }
    std::uint64_t ullValue = 0;
    for (; *psz >= '0' && *psz <= '9'; ++psz) {
        ullValue = ullValue * 10 + static_cast<unsigned>(*psz - '0');
        if (ullValue > UINT32_MAX) {
            return UINT32_MAX;
        }
    }
    return static_cast<std::uint32_t>(ullValue);
}

// An unsigned decimal number at the start of the text (as scanf's %u reads it).
bool ScanUnsigned(const char *psz, unsigned long long *pullValue)
{
    char *pszEnd = nullptr;
    unsigned long long ullValue = std::strtoull(psz, &pszEnd, 10);
    if (pszEnd == psz) {
        return false;
    }
    *pullValue = ullValue;
    return true;
}

void WriteCfgInfo(FILE *pst, std::uint32_t ulSupport, std::uint8_t ucDefault)
{
    std::fputs("@@\r\n", pst);
    std::fputs("E_CONFIG_VER:1.00\r\n", pst);
    const char *pszCode = UPDATE_LanguageCode(ucDefault);
    if (pszCode != nullptr) {
        std::fprintf(pst, "DEFAULT_LANGUAGE:%s\r\n", pszCode);
    }
    if (ulSupport != 0) {
        std::fprintf(pst, "SUPPORT_LANGUAGE:%x\r\n", static_cast<unsigned>(ulSupport));
    }
    std::fputs("$$\r\n", pst);
}

} // namespace

const char *UPDATE_LanguageCode(std::uint8_t ucNumber)
{
    if (ucNumber >= UPDATE_LANGUAGE_ROWS) {
        return nullptr;
    }
    // A row that does not describe its own number (the rows after SK) yields no code rather than
    // another language's code or an empty one.
    const UPDATE_LANGUAGE_S &stRow = g_astLanguageTable[ucNumber];
    if (stRow.ulNumber != ucNumber || stRow.szCode[0] == '\0') {
        return nullptr;
    }
    return stRow.szCode;
}

int UPDATE_GetXmlLanguage(std::uint32_t *pulSupport, std::uint8_t *pucDefault)
{
    const char *pszXmlPath =
        UPDATE_Device().pszDevcapPath != nullptr ? UPDATE_Device().pszDevcapPath : UPDATE_DEVCAP_PATH;
    std::uint32_t ulSupport = 0;
    std::uint8_t ucDefault = UPDATE_LANGUAGE_NONE;

    if (access(pszXmlPath, F_OK) != 0) {
        UPDATE_LOG("%s inexistence\n", pszXmlPath);
        return UPDATE_RET_FAILED;
    }
    UniqueXml tree;
    {
        UniqueFile file(std::fopen(pszXmlPath, "re"));
        if (!file) {
            UPDATE_LOG("Failed to open file(%s)\n", pszXmlPath);
            return UPDATE_RET_FAILED;
        }
        tree.reset(mxmlLoadFile(nullptr, file.get(), MXML_TEXT_CALLBACK));
    }
    if (!tree) {
        UPDATE_LOG("XmlNode is NULL.");
        return UPDATE_RET_FAILED;
    }

    mxml_node_t *pstCustom = mxmlFindElement(tree.get(), tree.get(), "ACustomCfg", nullptr, nullptr, MXML_DESCEND);
    if (pstCustom == nullptr) {
        UPDATE_LOG("A custom node is NULL.");
    } else {
        const char *pszMask = mxmlElementGetAttr(pstCustom, "SupportLanguage");
        if (pszMask != nullptr) {
            ulSupport = ParseMask(pszMask);
        }
    }

    mxml_node_t *pstCur = mxmlFindElement(tree.get(), tree.get(), "CurLanguage", nullptr, nullptr, MXML_DESCEND);
    if (pstCur == nullptr) {
        UPDATE_LOG("Current language node is NULL.");
    } else {
        const char *pszText = mxmlGetText(pstCur, nullptr);
        if (pszText != nullptr) {
            unsigned long long ullValue = 0;
            if (ScanUnsigned(pszText, &ullValue)) {
                ucDefault = static_cast<std::uint8_t>(ullValue);
            } else {
                UPDATE_LOG("Failed to change current language(%s).\n", pszText);
                ucDefault = UPDATE_LANGUAGE_NONE;
            }
        }
    }

    if (ulSupport == 0 && ucDefault == UPDATE_LANGUAGE_NONE) {
        UPDATE_LOG("Default and support language are inexistence.");
        return UPDATE_RET_FAILED;
    }
    bool bSupported = ucDefault < 32 && (ulSupport & (1u << ucDefault)) != 0;
    if (ulSupport != 0 && ucDefault != UPDATE_LANGUAGE_NONE && !bSupported) {
        UPDATE_LOG("Default language(%u) is not in support language(%u).\n", static_cast<unsigned>(ucDefault),
                   static_cast<unsigned>(ulSupport));
        return UPDATE_RET_FAILED;
    }
    *pulSupport = ulSupport;
    *pucDefault = ucDefault;
    return 0;
}

void UPDATE_LoadLanguageCfg()
{
    std::uint32_t ulSupport = 0;
    std::uint8_t ucDefault = UPDATE_LANGUAGE_NONE;
    if (UPDATE_GetXmlLanguage(&ulSupport, &ucDefault) != 0) {
        return;
    }
    UPDATE_LOG("Get xml language default:%u, support:%d.\n", static_cast<unsigned>(ucDefault),
               static_cast<int>(ulSupport));
    {
        // Made anew for root's loader: never through a link or into a file another user put there.
        UniqueFd fd(UPDATE_CreateTmpFile(UPDATE_CFGINFO_PATH, O_WRONLY, 0600));
        UniqueFile file(fd ? fdopen(fd.get(), "w") : nullptr);
        if (!file) {
            UPDATE_LOG("Failed to open %s.\n", UPDATE_CFGINFO_PATH);
            return;
        }
        fd.release();
        WriteCfgInfo(file.get(), ulSupport, ucDefault);
    }
    int iRet = UPDATE_LoadCfgInfo(UPDATE_CFGINFO_PATH);
    if (iRet != 0) {
        UPDATE_LOG("Failed to load %s, %ld.\n", UPDATE_CFGINFO_PATH, static_cast<long>(iRet));
    }
    UPDATE_RunCmd("rm -f /tmp/cfginfo.txt");
}

int UPDATE_LoadCfgInfo(const char *pszPath)
{
    char szCmd[512];
    std::snprintf(szCmd, sizeof(szCmd), "loadtools %s CfgInfo", pszPath);
    if (access(pszPath, F_OK) != 0) {
        return 0;
    }
    UPDATE_LOGF("%s\n", szCmd);
    return UPDATE_RunCmd(szCmd);
}
