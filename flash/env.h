// Re-sealing the boot loader's environment and its backup copy before u-boot is replaced.
#pragma once

#include <cstdint>

// The erase request handed to the MTD erase request.
struct FLASH_ERASE_INFO_S {
    std::uint32_t ulStart;
    std::uint32_t ulLength;
};

constexpr std::uint32_t FLASH_ENV_SIZE_LARGE = 0x80000;
constexpr std::uint32_t FLASH_ENV_SIZE_SMALL = 0x20000;
constexpr const char *FLASH_ENV_DEVICE = "/dev/mtd2";
constexpr const char *FLASH_ENV_BAK_DEVICE = "/dev/mtd7";

// The environment block size the package's boot loader expects.
std::uint32_t FLASH_EnvBlockSize(const char *pszImgPubVersion);

// The decision of UPDATE_EnvNeedUpdate on given versions (with its messages): 1 or 0.
int FLASH_EnvDecide(const char *pszLocalInner, const char *pszImgPub, const char *pszUbootRev);

// 1 when the environment must be re-sealed before the package's u-boot is written, else 0.
int UPDATE_EnvNeedUpdate();

// Re-seals both copies with a CRC over the block size of the package's u-boot: 0 or -1.
int UPDATE_UpdateEnvCrc();

// The same on two other devices (tests of this process).
int FLASH_UpdateEnvCrcOn(const char *pszEnvDevice, const char *pszBakDevice);
