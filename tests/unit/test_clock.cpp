// The clock seam: a test build shortens pauses by UPDATE_CLOCK_MS_PER_S, the product never.
// Built twice: with the layer's clock (as configured) and, as test_clock_product, with the
// clock compiled as the product compiles it.
#include "update_clock.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

// Real milliseconds that UPDATE_SleepMs(20) takes with the scale set to pszScale.
long long PauseMs(const char *pszScale)
{
    if (pszScale != nullptr) {
        setenv("UPDATE_CLOCK_MS_PER_S", pszScale, 1);
    } else {
        unsetenv("UPDATE_CLOCK_MS_PER_S");
    }
    auto t0 = std::chrono::steady_clock::now();
    UPDATE_SleepMs(20);
    auto t1 = std::chrono::steady_clock::now();
    unsetenv("UPDATE_CLOCK_MS_PER_S");
    return std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count();
}

} // namespace

TEST(Clock, ScaleFromTheEnvironmentOnlyInTestBuilds)
{
    EXPECT_GE(PauseMs(nullptr), 20);
    if (CLOCK_SCALED) {
        EXPECT_LT(PauseMs("1"), 10) << "1 ms per program second";
    } else {
        EXPECT_GE(PauseMs("1"), 20) << "the product's pauses are real";
    }
    // No scale makes a pause vanish, nor does a word that is no scale.
    for (const char *pszScale : {"0", "-5", "1001", "10x", ""}) {
        EXPECT_GE(PauseMs(pszScale), 20) << pszScale;
    }
}

TEST(Clock, TableReplacesTheSleeperOfWholeSeconds)
{
    static unsigned s_uSlept = 0;
    const UPDATE_CLOCK_S stClock{[](unsigned int uSeconds) { s_uSlept += uSeconds; }};
    UPDATE_SetClock(&stClock);
    auto t0 = std::chrono::steady_clock::now();
    UPDATE_Sleep(5);
    UPDATE_SetClock(nullptr);
    EXPECT_EQ(s_uSlept, 5u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}
