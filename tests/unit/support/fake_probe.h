// A stand-in for the MTD probe of the host tests, which have no flash devices.
#pragma once

#include "flash/target.h"

#include <string>

namespace testenv {

// From now on every device answers as a NAND partition of 128 MiB with 128 KiB blocks and no
// bad block, except those given to SetFakeDevice; a device set missing fails with ENOENT.
void UseFakeProbe();
void SetFakeDevice(const std::string &strDevice, const FLASH_DEVICE_INFO_S &stInfo);
void SetFakeDeviceMissing(const std::string &strDevice);
// The real probe again, with no devices set.
void UseRealProbe();

} // namespace testenv
