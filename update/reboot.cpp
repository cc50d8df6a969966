#include "entry.h"

#include "fd_io.h"
#include "unique_fd.h"
#include "update_clock.h"
#include "cmd.h"
#include "update_log.h"
#include "update_result.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

void UPDATE_Reboot()
{
    static const unsigned int aulDelays[] = {6, 2, 1};
    for (unsigned int ulDelay : aulDelays) {
        UPDATE_Sleep(ulDelay);
        sync();
        kill(1, SIGTERM);
    }
    UniqueFd fd(open("/proc/rmc/test", O_WRONLY | O_CLOEXEC));
    if (fd) {
        (void)UPDATE_WriteAll(fd.get(), "r", 1);
    }
}

int UPDATE_RunRootProgram(const char *pszPath)
{
    // Judged on the file opened, not on the name: the name may be given another file meanwhile.
    // No link is followed and a FIFO does not block the open.
    UniqueFd fd(open(pszPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd) {
        if (errno != ENOENT) {
            UPDATE_LOG("%s cannot be opened (%s), not run.\n", pszPath, std::strerror(errno));
        }
        return UPDATE_RET_FAILED;
    }
    // One link only: a second name of some other program of root's is not the board's file.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_nlink != 1) {
        UPDATE_LOG("%s is not root's own file that no one else can write, not run.\n", pszPath);
        return UPDATE_RET_FAILED;
    }
    // The child runs the opened file through its descriptor (one without close-on-exec, so that a
    // script's interpreter can open it again).
    UniqueFd fdExec(fcntl(fd.get(), F_DUPFD, 3));
    if (!fdExec) {
        return UPDATE_RET_FAILED;
    }
    std::string strExec = "/proc/self/fd/" + std::to_string(fdExec.get());
    char *apszArgv[] = {strExec.data(), nullptr};
    return UPDATE_RunArgv(apszArgv);
}

void UPDATE_DebugReboot()
{
    UPDATE_Sleep(3);
    (void)UPDATE_RunRootProgram(UPDATE_DEBUG_REBOOT_PROGRAM);
    UPDATE_Sleep(1);
    (void)UPDATE_RunCmd("reboot");
    UPDATE_Sleep(2);
    (void)UPDATE_RunCmd("echo r > /proc/rmc/test");
}
