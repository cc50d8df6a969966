// Runs one customization step inside the emulated recorder, for the device tests:
//   custom_probe manuinfo PATH | oem ZIP | language
// Logs to the update log and prints "result N".
#include "custom/language.h"
#include "custom/manuinfo.h"
#include "custom/oem.h"
#include "update_log.h"

#include <cstdio>
#include <cstring>

int main(int argc, char *argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: custom_probe manuinfo PATH | oem ZIP | language\n");
        return 2;
    }
    if (UPDATE_OpenLog(UPDATE_LOG_PATH) != 0) {
        std::fprintf(stderr, "cannot open %s\n", UPDATE_LOG_PATH);
        return 2;
    }
    int iRet = 0;
    if (std::strcmp(argv[1], "manuinfo") == 0 && argc == 3) {
        iRet = UPDATE_LoadManuInfo(argv[2]);
    } else if (std::strcmp(argv[1], "oem") == 0 && argc == 3) {
        iRet = UPDATE_LoadCustom(argv[2]);
    } else if (std::strcmp(argv[1], "language") == 0 && argc == 2) {
        UPDATE_LoadLanguageCfg();
    } else {
        std::fprintf(stderr, "custom_probe: unknown step\n");
        return 2;
    }
    UPDATE_CloseLog();
    std::printf("result %d\n", iRet);
    return 0;
}
