// Device identity and the version report.
#pragma once

#include <cstdint>

void UPDATE_ShowVersion(std::uint16_t usShowType);
