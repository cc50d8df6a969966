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

// The two devices a re-seal writes: the environment and its backup copy.
struct FLASH_ENV_DEVICES_S {
    const char *pszEnv;
    const char *pszBak;
};

// The devices of this recorder: the device record's where it names them, else the constants.
FLASH_ENV_DEVICES_S FLASH_EnvDevices();

// The environment block size the package's boot loader expects.
std::uint32_t FLASH_EnvBlockSize(const char *pszImgPubVersion);

// 1 when the environment must be re-sealed before the package's u-boot is written, else 0:
// decided on the device's internal version, the package's public version and the boot
// loader's own version (with its messages).
[[nodiscard]] int FLASH_EnvDecide(const char *pszLocalInner, const char *pszImgPub, const char *pszUbootRev);

// Re-seals both copies with a CRC over the block size the package's u-boot (of public
// version pszImgPubVersion) expects: UPDATE_RET_OK or UPDATE_RET_FAILED.
[[nodiscard]] int FLASH_UpdateEnvCrc(const char *pszImgPubVersion);
// The same on the given devices over ulSize bytes (at most FLASH_ENV_SIZE_LARGE).
[[nodiscard]] int FLASH_ResealEnv(const FLASH_ENV_DEVICES_S &stDevices, std::uint32_t ulSize);
