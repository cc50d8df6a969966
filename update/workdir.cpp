#include "workdir.h"

#include "update_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ftw.h>
#include <mutex>
#include <stdlib.h>
#include <unistd.h>

namespace {

std::mutex g_workDirMutex;
char g_szWorkDir[32] = "";

int RemoveEntry(const char *pszPath, const struct stat *, int iFlag, struct FTW *)
{
    return iFlag == FTW_DP ? rmdir(pszPath) : unlink(pszPath);
}

} // namespace

const char *UPDATE_WorkDir()
{
    std::lock_guard<std::mutex> guard(g_workDirMutex);
    if (g_szWorkDir[0] == '\0') {
        char szTemplate[] = "/tmp/update.XXXXXX";
        // mkdtemp makes the directory with mode 0700.
        if (mkdtemp(szTemplate) == nullptr) {
            UPDATE_LOG("failed to make a work directory under /tmp, error: %s\n", std::strerror(errno));
            return nullptr;
        }
        std::snprintf(g_szWorkDir, sizeof(g_szWorkDir), "%s", szTemplate);
    }
    return g_szWorkDir;
}

void UPDATE_RemoveWorkDir()
{
    std::lock_guard<std::mutex> guard(g_workDirMutex);
    if (g_szWorkDir[0] == '\0') {
        return;
    }
    // Depth first, never following a link out of the directory.
    if (nftw(g_szWorkDir, RemoveEntry, 8, FTW_DEPTH | FTW_PHYS) != 0) {
        UPDATE_LOGF("failed to remove %s, error: %s\n", g_szWorkDir, std::strerror(errno));
    }
    g_szWorkDir[0] = '\0';
}
