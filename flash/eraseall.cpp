// The flash_eraseall applet: erases a whole MTD device block by block, skipping bad blocks.
#include "applets.h"

#include "unique_fd.h"
#include "update_status_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-abi.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void ShowProgress(std::uint32_t ulEraseSize, std::uint32_t ulStart, std::uint32_t ulSize)
{
    // Widened before multiplying, because 32 bits overflow beyond about 42 MB: at 0x4000000 of
    // 0x8000000 the product is 6710886400, which gives 50%.
    std::uint64_t ullPercent = static_cast<std::uint64_t>(ulStart) * 100u;
    if (ulSize != 0) {
        ullPercent /= ulSize;
    }
    std::printf("\rErasing %u Kibyte @ %x - %2u%% complete.", static_cast<unsigned>(ulEraseSize / 1024),
                static_cast<unsigned>(ulStart), static_cast<unsigned>(ullPercent));
    std::fflush(nullptr);
}

// Must be called straight after the failed ioctl, as it prints the current errno. The 1 it returns
// serves as the applet's exit status.
int IoctlFailed(unsigned long ulRequest)
{
    std::fprintf(stderr, "update: ioctl %#x failed (error %s)\n", static_cast<unsigned>(ulRequest),
                 std::strerror(errno));
    return 1;
}

} // namespace

int FLASH_EraseAllApplet(int argc, char *argv[])
{
    // A missing operand is reported as a device that cannot be opened, named by an empty path.
    const char *pszDevice = argc > 1 ? argv[1] : "";
    UniqueFd fdDevice(open(pszDevice, O_RDWR | O_CLOEXEC));
    if (!fdDevice) {
        std::fprintf(stderr, "update: can't open '%s' (error %s)\n", pszDevice, std::strerror(errno));
        return 1;
    }
    struct stat st {};
    if (fstat(fdDevice.get(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        std::fprintf(stderr, "update: %s: not a char device\n", pszDevice);
        return 1;
    }
    mtd_info_user stInfo{};
    if (ioctl(fdDevice.get(), MEMGETINFO, &stInfo) != 0) {
        return IoctlFailed(MEMGETINFO);
    }
    if (stInfo.erasesize == 0) {
        // No real MTD device reports this; stepping by 0 would never end.
        errno = EINVAL;
        return IoctlFailed(MEMGETINFO);
    }
    // Run by an update's writer: its status record shows the erase.
    UPDATE_StatusBegin(false);
    UPDATE_StatusPhase(UPDATE_PHASE_ERASE, stInfo.size);
    const bool bNand = stInfo.type == MTD_NANDFLASH;
    bool bBadBlockCheck = true;
    erase_info_user stErase{0, stInfo.erasesize};
    std::uint64_t ullStart = 0;
    for (; ullStart < stInfo.size; ullStart += stInfo.erasesize) {
        stErase.start = static_cast<std::uint32_t>(ullStart);
        if (bBadBlockCheck) {
            loff_t llOffset = static_cast<loff_t>(ullStart);
            int iRet = ioctl(fdDevice.get(), MEMGETBADBLOCK, &llOffset);
            if (iRet > 0) {
                std::printf("update: \nSkipping bad block at 0x%08x\n", static_cast<unsigned>(stErase.start));
                std::fflush(stdout);
                continue;
            }
            if (iRet < 0) {
                if (errno != EOPNOTSUPP) {
                    std::fprintf(stderr, "update: MEMGETBADBLOCK error (error %s)\n", std::strerror(errno));
                    return 1;
                }
                bBadBlockCheck = false;
                if (bNand) {
                    std::fprintf(stderr, "update: bad block check not available\n");
                    return 1;
                }
            }
        }
        ShowProgress(stInfo.erasesize, stErase.start, stInfo.size);
        if (ioctl(fdDevice.get(), MEMERASE, &stErase) != 0) {
            // A NAND block that fails its erase is worn: marked bad, it is skipped by every
            // later erase, write and read, so that one worn block does not stop the next update.
            const int iErr = errno;
            loff_t llOffset = static_cast<loff_t>(ullStart);
            if (!bNand || iErr != EIO || ioctl(fdDevice.get(), MEMSETBADBLOCK, &llOffset) != 0) {
                errno = iErr;
                return IoctlFailed(MEMERASE);
            }
            std::printf("update: \nErase failed, marked bad block at 0x%08x\n", static_cast<unsigned>(stErase.start));
            std::fflush(stdout);
        }
        UPDATE_StatusBytes(ullStart + stInfo.erasesize);
    }
    UPDATE_StatusBytes(stInfo.size);
    ShowProgress(stInfo.erasesize, static_cast<std::uint32_t>(ullStart), stInfo.size);
    std::printf("\n");
    return 0;
}
