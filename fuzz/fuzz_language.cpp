// Arbitrary capability files through the language reader.
#include "custom/language.h"
#include "update_device.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *pData, std::size_t ulSize)
{
    static std::string s_path = [] {
        int iNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(iNull, STDOUT_FILENO);
        // Under TMPDIR: scripts/fuzz.sh gives each target a directory it removes afterwards.
        const char *pszTmp = std::getenv("TMPDIR");
        std::string strTemplate =
            std::string(pszTmp != nullptr && *pszTmp != '\0' ? pszTmp : "/tmp") + "/fuzz_language.XXXXXX";
        const char *psz = mkdtemp(strTemplate.data());
        return std::string(psz ? psz : "/tmp") + "/devcap.xml";
    }();
    static const UpdateDeviceGuard s_device([] {
        UPDATE_DEVICE_S stDevice{};
        stDevice.pszDevcapPath = s_path.c_str();
        return stDevice;
    }());
    FILE *pst = std::fopen(s_path.c_str(), "we");
    if (pst == nullptr) {
        return 0;
    }
    std::fwrite(pData, 1, ulSize, pst);
    std::fclose(pst);

    constexpr std::uint32_t SUPPORT_UNSET = 0xA5A5A5A5u;
    constexpr std::uint8_t DEFAULT_UNSET = 0x5A;
    std::uint32_t ulSupport = SUPPORT_UNSET;
    std::uint8_t ucDefault = DEFAULT_UNSET;
    int iRet = UPDATE_GetXmlLanguage(&ulSupport, &ucDefault);
    if (iRet == -1) {
        if (ulSupport != SUPPORT_UNSET || ucDefault != DEFAULT_UNSET) {
            __builtin_trap(); // a failure leaves the outputs as they were
        }
    } else if (iRet == 0) {
        // Something is set, and a default that is set lies in a mask that is set.
        if (ulSupport == 0 && ucDefault == UPDATE_LANGUAGE_NONE) {
            __builtin_trap();
        }
        if (ulSupport != 0 && ucDefault != UPDATE_LANGUAGE_NONE &&
            (ucDefault >= 32 || (ulSupport & (1u << ucDefault)) == 0)) {
            __builtin_trap();
        }
    } else {
        __builtin_trap();
    }
    return 0;
}
