// Language settings of the device: read from the capability file, handed to the loader tool.
#pragma once

#include <cstdint>

constexpr const char *UPDATE_DEVCAP_PATH = "/var/devcap/devcap.xml";
constexpr const char *UPDATE_CFGINFO_PATH = "/tmp/cfginfo.txt";
constexpr unsigned int UPDATE_LANGUAGE_ROWS = 32;
constexpr std::uint8_t UPDATE_LANGUAGE_NONE = 255;

// One row of the language code table, indexed by language number.
struct UPDATE_LANGUAGE_S {
    std::uint32_t ulNumber;
    char szCode[20];
};

extern const UPDATE_LANGUAGE_S g_astLanguageTable[UPDATE_LANGUAGE_ROWS];

// The code written for language ucNumber, or nullptr when the number has none.
const char *UPDATE_LanguageCode(std::uint8_t ucNumber);

// Reads the supported-language mask and the default language; UPDATE_RET_OK or
// UPDATE_RET_FAILED (outputs untouched on failure).
[[nodiscard]] int UPDATE_GetXmlLanguage(std::uint32_t *pulSupport, std::uint8_t *pucDefault);

// Writes the device's language setting to the configuration file and loads it.
void UPDATE_LoadLanguageCfg();

// Hands a configuration information file to the loader: 0 (also when missing) or the loader's result.
[[nodiscard]] int UPDATE_LoadCfgInfo(const char *pszPath);
