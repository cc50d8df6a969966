// Drives the package acquisition on the recorder without the update course (which reboots).
//   acq_driver STEP...   with the steps, run in order:
//     version TYPE REMOTE USER PASSWORD FILE URL   obtain the package, read head and list
//     http URL                                     download into /tmp/Program.bin
//     rate N                                       report progress N
//     rm PATH                                      remove a file
// Each step prints one line: "version=R head=<...> compat=<...>", "http=R",
// "rate=<progress file> err=<shared error code>". Messages go to /var/log/update.log.
#include "acquire/fetch.h"
#include "acquire/http.h"
#include "packet_types.h"
#include "update_log.h"
#include "update_status.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

std::string ReadSmallFile(const char *pszPath)
{
    std::string strOut;
    FILE *pstFile = std::fopen(pszPath, "re");
    if (pstFile == nullptr) {
        return "(none)";
    }
    char szBuf[64];
    std::size_t n = std::fread(szBuf, 1, sizeof(szBuf), pstFile);
    strOut.assign(szBuf, n);
    std::fclose(pstFile);
    return strOut;
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: acq_driver version TYPE REMOTE USER PASSWORD FILE URL | http URL | rate N | rm PATH ...\n");
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    UPDATE_ResetStatus();
    if (UPDATE_InitStatusLock() != 0) {
        std::fprintf(stderr, "no status lock\n");
        return 2;
    }
    if (UPDATE_OpenLog(UPDATE_LOG_PATH) != 0) {
        std::fprintf(stderr, "cannot open %s\n", UPDATE_LOG_PATH);
        return 2;
    }
    int iLast = 0;
    for (int i = 1; i < argc;) {
        std::string strStep = argv[i];
        if (strStep == "version" && i + 6 < argc) {
            char szHead[PACKET_HEAD_TEXT_SIZE] = {};
            char szCompat[PACKET_COMPAT_LIST_SIZE] = {};
            auto usType = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
            iLast = UPDATE_GetImageVersion(usType, argv[i + 2], argv[i + 3], argv[i + 4], argv[i + 5], argv[i + 6],
                                           szHead, szCompat);
            std::printf("version=%d head=<%.*s> compat=<%.*s>\n", iLast,
                        static_cast<int>(strnlen(szHead, sizeof(szHead))), szHead,
                        static_cast<int>(strnlen(szCompat, sizeof(szCompat))), szCompat);
            i += 7;
        } else if (strStep == "http" && i + 1 < argc) {
            iLast = UPDATE_HttpDownload(argv[i + 1], nullptr);
            std::printf("http=%d\n", iLast);
            i += 2;
        } else if (strStep == "rate" && i + 1 < argc) {
            UPDATE_SetRate(static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10)));
            UPDATE_LockStatus();
            int iErr = g_stUpdateStatus.iErrCode;
            UPDATE_UnlockStatus();
            std::printf("rate=%s err=%d\n", ReadSmallFile(UPDATE_RATE_FILE).c_str(), iErr);
            i += 2;
        } else if (strStep == "rm" && i + 1 < argc) {
            unlink(argv[i + 1]);
            i += 2;
        } else {
            return Usage();
        }
        std::fflush(stdout);
    }
    UPDATE_CloseLog();
    return iLast == 0 ? 0 : 1;
}
