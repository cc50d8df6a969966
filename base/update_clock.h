// Every pause of the program goes through here, so tests can shorten them.
#pragma once

// Sleeps ulSeconds program seconds. A test build (UPDATE_TEST_CLOCK) scales every pause by
// the environment variable UPDATE_CLOCK_MS_PER_S (milliseconds per program second, 1..1000);
// the product's pauses are real seconds.
void UPDATE_Sleep(unsigned int ulSeconds);

// Sleeps ulMillis program milliseconds, scaled like UPDATE_Sleep (the hook is not called).
void UPDATE_SleepMs(unsigned int ulMillis);

// What the clock reaches: the sleeper of UPDATE_Sleep.
struct UPDATE_CLOCK_S {
    void (*pfnSleep)(unsigned int ulSeconds);
};
// Replaces the clock for in-process tests; nullptr restores the real one.
void UPDATE_SetClock(const UPDATE_CLOCK_S *pstClock);
