// The run's private scratch directory: files no other user of the device can see or plant.
#include "workdir.h"

#include "tmp_file.h"
#include "update_log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

namespace {

constexpr char WORK_DIR_TEMPLATE[] = "/tmp/update.XXXXXX";

std::mutex g_stWorkDirLock;
char g_szWorkDir[sizeof(WORK_DIR_TEMPLATE)];

} // namespace

const char *UPDATE_WorkDir()
{
    std::lock_guard<std::mutex> lock(g_stWorkDirLock);
    if (g_szWorkDir[0] == '\0') {
        char szDir[sizeof(WORK_DIR_TEMPLATE)];
        std::memcpy(szDir, WORK_DIR_TEMPLATE, sizeof(szDir));
        // mkdtemp makes the directory with mode 0700 under a name nobody could have taken.
        if (mkdtemp(szDir) == nullptr || chmod(szDir, 0700) != 0) {
            UPDATE_LOG("failed to make a work directory in /tmp: %s\n", std::strerror(errno));
            return nullptr;
        }
        std::memcpy(g_szWorkDir, szDir, sizeof(g_szWorkDir));
    }
    return g_szWorkDir;
}

void UPDATE_RemoveWorkDir()
{
    std::lock_guard<std::mutex> lock(g_stWorkDirLock);
    if (g_szWorkDir[0] == '\0') {
        return;
    }
    if (UPDATE_RemovePath(g_szWorkDir) != 0) {
        UPDATE_LOGF("failed to remove the work directory %s: %s\n", g_szWorkDir, std::strerror(errno));
    }
    g_szWorkDir[0] = '\0';
}
