// The clock seam: a test build shortens pauses by UPDATE_CLOCK_MS_PER_S, the product never.
// Built twice: with the layer's clock (as configured) and, as test_clock_product, with the
// clock compiled as the product compiles it.
#include "update_clock.h"
#include "update_device.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

// Real milliseconds that UPDATE_SleepMs(ulMillis) takes with the scale set to pszScale.
long long PauseMs(const char *pszScale, unsigned int ulMillis = 20)
{
    if (pszScale != nullptr) {
        setenv("UPDATE_CLOCK_MS_PER_S", pszScale, 1);
    } else {
        unsetenv("UPDATE_CLOCK_MS_PER_S");
    }
    auto t0 = std::chrono::steady_clock::now();
    UPDATE_SleepMs(ulMillis);
    auto t1 = std::chrono::steady_clock::now();
    unsetenv("UPDATE_CLOCK_MS_PER_S");
    return std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count();
}

} // namespace

TEST(Clock, ScaleFromTheEnvironmentOnlyInTestBuilds)
{
    EXPECT_GE(PauseMs(nullptr), 20);
    if (CLOCK_SCALED) {
        // A minute of program time at 1 ms per program second is 60 ms; half the real minute
        // is a bound no loaded scheduler reaches and no unscaled pause passes.
        long long llScaled = PauseMs("1", 60000);
        EXPECT_GE(llScaled, 60) << "1 ms per program second";
        EXPECT_LT(llScaled, 30000) << "1 ms per program second";
    } else {
        EXPECT_GE(PauseMs("1"), 20) << "the product's pauses are real";
    }
    // No scale makes a pause vanish, nor does a word that is no scale.
    for (const char *pszScale : {"0", "-5", "1001", "10x", ""}) {
        EXPECT_GE(PauseMs(pszScale), 20) << pszScale;
    }
}

TEST(Clock, DeviceRecordReplacesTheSleeperWhileItsGuardLives)
{
    static unsigned s_uOuter = 0;
    static unsigned s_uInner = 0;
    auto t0 = std::chrono::steady_clock::now();
    {
        UPDATE_DEVICE_S stOuter{};
        stOuter.pfnSleep = [](unsigned int uSeconds) { s_uOuter += uSeconds; };
        stOuter.pszVersionFile = "/outer";
        const UpdateDeviceGuard outer(stOuter);
        stOuter.pszVersionFile = "/changed"; // the guard holds its own copy
        UPDATE_Sleep(5);
        {
            UPDATE_DEVICE_S stInner{};
            stInner.pfnSleep = [](unsigned int uSeconds) { s_uInner += uSeconds; };
            const UpdateDeviceGuard inner(stInner);
            UPDATE_Sleep(7);
            EXPECT_EQ(UPDATE_Device().pszVersionFile, nullptr);
        }
        UPDATE_Sleep(2);
        EXPECT_STREQ(UPDATE_Device().pszVersionFile, "/outer");
    }
    EXPECT_EQ(s_uOuter, 7u);
    EXPECT_EQ(s_uInner, 7u);
    // The 14 program seconds were not slept as well (half of them is far above any delay of a busy machine).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(7));
    // The device's own record is back: every member null.
    EXPECT_EQ(UPDATE_Device().pfnSleep, nullptr);
    EXPECT_EQ(UPDATE_Device().pszVersionFile, nullptr);
}
