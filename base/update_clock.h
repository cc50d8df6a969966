// Every pause of the program goes through here, so tests can shorten them.
#pragma once

// Sleeps ulSeconds program seconds. A test build (UPDATE_TEST_CLOCK) scales every pause by
// the environment variable UPDATE_CLOCK_MS_PER_S (milliseconds per program second, 1..1000);
// the product's pauses are real seconds.
void UPDATE_Sleep(unsigned int ulSeconds);

// The sleeper of the device record (UPDATE_DEVICE_S::pfnSleep) replaces it when set.
//
// Sleeps ulMillis program milliseconds, scaled like UPDATE_Sleep (the record's sleeper is not called).
void UPDATE_SleepMs(unsigned int ulMillis);
