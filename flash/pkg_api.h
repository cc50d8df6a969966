// What the flash steps need from the package subsystem.
#pragma once

#include "package/crc.h"
#include "package/decision.h"
#include "package/version.h"
