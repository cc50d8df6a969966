/*
 * Waits 6, 2 and 1 seconds, each time flushing file data before signalling process 1, so the reset
 * file is written after about nine seconds.
 */
#include "entry.h"

#include "fd_io.h"
#include "unique_fd.h"
#include "update_clock.h"

#include <csignal>
#include <fcntl.h>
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
