/*
 * Answers flash probes from one map of device names, so a test chooses geometry or failure per
 * device. UseFakeProbe() clears that map, so devices must be set after it.
 */
#include "fake_probe.h"

#include <cerrno>
#include <map>
#include <optional>

namespace {

std::map<std::string, std::optional<FLASH_DEVICE_INFO_S>> g_mapDevices;

// A missing device's error comes back as the probe's answer alone; errno tells another story.
int FakeProbe(const char *pszDevice, FLASH_DEVICE_INFO_S *pstInfo, int *piErr)
{
    auto it = g_mapDevices.find(pszDevice);
    if (it == g_mapDevices.end()) {
        *pstInfo = FLASH_DEVICE_INFO_S{4, 0x8000000, 0x20000, 0x8000000, 0x8000000};
        return UPDATE_RET_OK;
    }
    // An empty optional marks a device set missing; a name absent from the map succeeds above.
    if (!it->second) {
        *piErr = ENOENT;
        errno = EPERM;
        return UPDATE_RET_FAILED;
    }
    *pstInfo = *it->second;
    return UPDATE_RET_OK;
}

} // namespace

void testenv::UseFakeProbe(TestDevice &device)
{
    g_mapDevices.clear();
    // The record must hold the probe before Install() hands it to the guard.
    device.stRecord.pfnProbe = FakeProbe;
    device.Install();
}

void testenv::SetFakeDevice(const std::string &strDevice, const FLASH_DEVICE_INFO_S &stInfo)
{
    g_mapDevices[strDevice] = stInfo;
}

void testenv::SetFakeDeviceMissing(const std::string &strDevice)
{
    g_mapDevices[strDevice] = std::nullopt;
}

void testenv::ClearFakeDevices()
{
    g_mapDevices.clear();
}
