// Every pause of the program goes through here, so tests can shorten them.
#pragma once

// Sleeps ulSeconds program seconds. A test build (UPDATE_TEST_CLOCK) scales every pause by
// the environment variable UPDATE_CLOCK_MS_PER_S (milliseconds per program second, 1..1000);
// the product's pauses are real seconds.
void UPDATE_Sleep(unsigned int ulSeconds);

// Sleeps ulMillis program milliseconds, scaled like UPDATE_Sleep (the hook is not called).
void UPDATE_SleepMs(unsigned int ulMillis);

// Replaces the sleeper (nullptr restores the real one); for in-process tests.
using UPDATE_SLEEP_FN = void (*)(unsigned int ulSeconds);
void UPDATE_SetSleepHook(UPDATE_SLEEP_FN pfnHook);
