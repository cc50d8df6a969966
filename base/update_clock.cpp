#include "update_clock.h"

#include "update_device.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

#if UPDATE_TEST_CLOCK
// Test builds: UPDATE_CLOCK_MS_PER_S (1..1000 milliseconds per program second) shortens every
// pause. 0 is refused: pauses of no length turn the watch's ten minutes into no time at all.
long MillisPerSecond()
{
    const char *pszScale = std::getenv("UPDATE_CLOCK_MS_PER_S");
    if (pszScale == nullptr || *pszScale == '\0') {
        return 1000;
    }
    char *pszEnd = nullptr;
    long lValue = std::strtol(pszScale, &pszEnd, 10);
    if (*pszEnd != '\0' || lValue < 1 || lValue > 1000) {
        return 1000;
    }
    return lValue;
}
#else
constexpr long MillisPerSecond()
{
    return 1000;
}
#endif

void SleepMicros(long long llUs)
{
    timespec stWait{static_cast<time_t>(llUs / 1000000), static_cast<long>((llUs % 1000000) * 1000L)};
    while (nanosleep(&stWait, &stWait) != 0 && errno == EINTR) {
    }
}

} // namespace

void UPDATE_SleepMs(unsigned int ulMillis)
{
    SleepMicros(static_cast<long long>(ulMillis) * MillisPerSecond());
}

void UPDATE_Sleep(unsigned int ulSeconds)
{
    if (auto pfnSleep = UPDATE_Device().pfnSleep; pfnSleep != nullptr) {
        pfnSleep(ulSeconds);
        return;
    }
    SleepMicros(static_cast<long long>(ulSeconds) * MillisPerSecond() * 1000);
}
