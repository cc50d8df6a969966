#include "env.h"
#include "update_device.h"
#include "fd_io.h"

#include "checksum.h"
#include "unique_fd.h"
#include "update_log.h"
#include "update_result.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-abi.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Equals FLASH_ENV_SIZE_LARGE, so one buffer holds either block size; the two must grow together.
constexpr std::uint32_t ENV_BUFFER_SIZE = 0x80000;
constexpr const char *ENV_TAG_FIRST = "GHXRV610R205B07";
constexpr const char *ENV_TAG_SECOND = "EHXRV610R101B12";
constexpr std::size_t ENV_TAG_LEN = 15;

static_assert(sizeof(FLASH_ERASE_INFO_S) == sizeof(erase_info_user), "the kernel's erase request");

// Two characters of a version from iPos on, NUL beyond its end, compared as unsigned bytes.
int ComparePair(const char *pszVersion, std::size_t ulPos, const char *pszPair)
{
    // A version that ends before ulPos yields NUL for both characters, which sorts below the
    // digits: "V5" compared at position 3 with "22" gives -1.
    std::size_t ulLen = strnlen(pszVersion, ulPos + 2);
    for (std::size_t i = 0; i < 2; ++i) {
        unsigned char ucA = ulPos + i < ulLen ? static_cast<unsigned char>(pszVersion[ulPos + i]) : 0;
        unsigned char ucB = static_cast<unsigned char>(pszPair[i]);
        if (ucA != ucB) {
            return ucA < ucB ? -1 : 1;
        }
    }
    return 0;
}

bool SeekStart(int iFd)
{
    if (lseek(iFd, 0, SEEK_SET) != 0) {
        UPDATE_LOG("Failed to opt file postion");
        return false;
    }
    return true;
}

void StoreCrc(unsigned char *pBuf, std::uint32_t ulSize)
{
    // The CRC leaves out its own 4 bytes and is stored lowest byte first on any CPU: 0x11223344
    // becomes 44 33 22 11. ulSize must be at least 4, or the subtraction wraps.
    std::uint32_t ulCrc = UPDATE_Crc32(0, pBuf + 4, ulSize - 4);
    for (int i = 0; i < 4; ++i) {
        pBuf[i] = static_cast<unsigned char>(ulCrc >> (8 * i));
    }
}

// Erases and writes one copy completely, so the other copy stays intact meanwhile.
bool ResealDevice(int iFd, const char *pszWho, FLASH_ERASE_INFO_S *pstErase, const unsigned char *pBuf)
{
    if (!SeekStart(iFd)) {
        return false;
    }
    // The write below starts at offset 0, so ulStart has to be 0 for the erased and the written
    // range to match.
    erase_info_user stReq{pstErase->ulStart, pstErase->ulLength};
    int iRet = ioctl(iFd, MEMERASE, &stReq);
    if (iRet != 0) {
        UPDATE_LOG("%s Failed to erase flash stFhEraseInfo (0x%x, 0x%x), lRet=%d\n", pszWho,
                   static_cast<unsigned>(pstErase->ulStart), static_cast<unsigned>(pstErase->ulLength), iRet);
        return false;
    }
    if (!SeekStart(iFd)) {
        return false;
    }
    if (!UPDATE_WriteAll(iFd, pBuf, pstErase->ulLength)) {
        UPDATE_LOG_NONL("Failed to wirte bakenv");
        return false;
    }
    return true;
}

} // namespace

std::uint32_t FLASH_EnvBlockSize(const char *pszImgPubVersion)
{
    int iMajor = ComparePair(pszImgPubVersion, 3, "22");
    // The second pair counts only when the first is equal: "V5.22.14" gives the large size,
    // "V5.22.15" and "V5.23.01" the small one.
    if (iMajor > 0 || (iMajor == 0 && ComparePair(pszImgPubVersion, 6, "15") >= 0)) {
        return FLASH_ENV_SIZE_SMALL;
    }
    return FLASH_ENV_SIZE_LARGE;
}

int FLASH_EnvDecide(const char *pszLocalInner, const char *pszImgPub, const char *pszUbootRev)
{
    if (std::strncmp(pszLocalInner, ENV_TAG_FIRST, ENV_TAG_LEN) != 0 &&
        std::strncmp(pszLocalInner, ENV_TAG_SECOND, ENV_TAG_LEN) != 0) {
        return 0;
    }
    if (FLASH_EnvBlockSize(pszImgPub) == FLASH_ENV_SIZE_LARGE) {
        UPDATE_LOG("Image need to update env");
        return 1;
    }
    // Reached only for a package with the small block size. A boot loader version "1.57" asks for
    // the re-seal, "1.58" does not.
    if (ComparePair(pszUbootRev, 2, "58") < 0) {
        UPDATE_LOG("Local need to update env");
        return 1;
    }
    return 0;
}

FLASH_ENV_DEVICES_S FLASH_EnvDevices()
{
    const UPDATE_DEVICE_S &stDev = UPDATE_Device();
    return {stDev.pszEnvDevice != nullptr ? stDev.pszEnvDevice : FLASH_ENV_DEVICE,
            stDev.pszBakDevice != nullptr ? stDev.pszBakDevice : FLASH_ENV_BAK_DEVICE};
}

int FLASH_UpdateEnvCrc(const char *pszImgPubVersion)
{
    return FLASH_ResealEnv(FLASH_EnvDevices(), FLASH_EnvBlockSize(pszImgPubVersion));
}

int FLASH_ResealEnv(const FLASH_ENV_DEVICES_S &stDevices, std::uint32_t ulSize)
{
    const char *pszEnvDevice = stDevices.pszEnv;
    const char *pszBakDevice = stDevices.pszBak;
    if (ulSize > ENV_BUFFER_SIZE || ulSize < 4) {
        UPDATE_LOG("environment block size 0x%x refused.", static_cast<unsigned>(ulSize));
        return UPDATE_RET_FAILED;
    }

    UniqueMalloc<unsigned char> pEnv(static_cast<unsigned char *>(std::malloc(ENV_BUFFER_SIZE)));
    if (!pEnv) {
        UPDATE_LOG("malloc environment failed.");
        return UPDATE_RET_FAILED;
    }
    UniqueMalloc<unsigned char> pBak(static_cast<unsigned char *>(std::malloc(ENV_BUFFER_SIZE)));
    if (!pBak) {
        UPDATE_LOG("malloc environment_bak failed.");
        return UPDATE_RET_FAILED;
    }
    UniqueMalloc<FLASH_ERASE_INFO_S> pstErase(
        static_cast<FLASH_ERASE_INFO_S *>(std::malloc(sizeof(FLASH_ERASE_INFO_S))));
    if (!pstErase) {
        UPDATE_LOG("malloc FLASH_ERASE_INFO_S failed.");
        return UPDATE_RET_FAILED;
    }
    std::memset(pEnv.get(), 0, ulSize);
    std::memset(pBak.get(), 0, ulSize);
    std::memset(pstErase.get(), 0, sizeof(FLASH_ERASE_INFO_S));

    UniqueFd fdEnv(open(pszEnvDevice, O_RDWR | O_SYNC | O_CLOEXEC));
    if (!fdEnv) {
        UPDATE_LOG("Failed to open %s", pszEnvDevice);
        return UPDATE_RET_FAILED;
    }
    UniqueFd fdBak(open(pszBakDevice, O_RDWR | O_SYNC | O_CLOEXEC));
    if (!fdBak) {
        UPDATE_LOG("Failed to open %s", pszBakDevice);
        return UPDATE_RET_FAILED;
    }

    if (!SeekStart(fdEnv.get())) {
        return UPDATE_RET_FAILED;
    }
    if (UPDATE_ReadFull(fdEnv.get(), pEnv.get(), ulSize) < 0) {
        UPDATE_LOG("Env Failed to read flash");
        return UPDATE_RET_FAILED;
    }
    if (!SeekStart(fdBak.get())) {
        return UPDATE_RET_FAILED;
    }
    if (UPDATE_ReadFull(fdBak.get(), pBak.get(), ulSize) < 0) {
        UPDATE_LOG("BakEnv Failed to read flash");
        return UPDATE_RET_FAILED;
    }

    // Each copy is sealed over its own data.
    StoreCrc(pEnv.get(), ulSize);
    StoreCrc(pBak.get(), ulSize);
    pstErase->ulStart = 0;
    pstErase->ulLength = ulSize;
    if (!ResealDevice(fdEnv.get(), "Env", pstErase.get(), pEnv.get())) {
        return UPDATE_RET_FAILED;
    }
    if (!ResealDevice(fdBak.get(), "BakEnv", pstErase.get(), pBak.get())) {
        return UPDATE_RET_FAILED;
    }
    return 0;
}
