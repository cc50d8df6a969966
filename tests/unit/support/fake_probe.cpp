#include "fake_probe.h"

#include <cerrno>
#include <map>
#include <optional>

namespace {

std::map<std::string, std::optional<FLASH_DEVICE_INFO_S>> g_mapDevices;

int FakeProbe(const char *pszDevice, FLASH_DEVICE_INFO_S *pstInfo)
{
    auto it = g_mapDevices.find(pszDevice);
    if (it == g_mapDevices.end()) {
        *pstInfo = FLASH_DEVICE_INFO_S{4, 0x8000000, 0x20000, 0x8000000, 0x8000000};
        return 0;
    }
    if (!it->second) {
        errno = ENOENT;
        return -1;
    }
    *pstInfo = *it->second;
    return 0;
}

} // namespace

void testenv::UseFakeProbe(TestDevice &device)
{
    g_mapDevices.clear();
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
