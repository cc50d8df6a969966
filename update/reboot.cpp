#include "entry.h"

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
    int iFd = open("/proc/rmc/test", O_WRONLY | O_CLOEXEC);
    if (iFd >= 0) {
        ssize_t n = write(iFd, "r", 1);
        (void)n;
        close(iFd);
    }
}
