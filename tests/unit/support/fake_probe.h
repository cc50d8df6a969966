// A stand-in for the MTD probe of the host tests, which have no flash devices.
#pragma once

#include "flash/target.h"
#include "test_env.h"

#include <string>

namespace testenv {

// Installs the test's record with a probe under which every device answers as a NAND partition
// of 128 MiB with 128 KiB blocks and no bad block, except those given to SetFakeDevice; a device
// set missing fails with ENOENT.
void UseFakeProbe(TestDevice &device);
void SetFakeDevice(const std::string &strDevice, const FLASH_DEVICE_INFO_S &stInfo);
void SetFakeDeviceMissing(const std::string &strDevice);
// Forgets the devices set.
void ClearFakeDevices();

} // namespace testenv
