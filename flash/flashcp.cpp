// The flashcp applet: copies a region of a file into an MTD device, erasing the blocks it
// covers first and reading it back afterwards.
#include "applets.h"

#include "fd_io.h"
#include "unique_fd.h"
#include "update_status_file.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <mtd/mtd-abi.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Size of both buffers and the largest step of the copy and compare loops; it is independent of
// the erase size.
constexpr std::size_t CP_CHUNK = 8192;

void ShowProgress(const char *pszLabel, std::uint32_t ulCur, std::uint32_t ulTotal)
{
    // 32 bits are enough for the KiB figures: a length just under 4 GiB is 4194303 KiB, and 100
    // times that is 419430300. A total of 0, as for data under 1 KiB, skips the division.
    std::uint32_t uiPercent = ulCur * 100u;
    if (ulTotal != 0) {
        uiPercent /= ulTotal;
    }
    std::printf("\r%s: %lu/%lu (%u%%) ", pszLabel, static_cast<unsigned long>(ulCur),
                static_cast<unsigned long>(ulTotal), static_cast<unsigned>(uiPercent));
    std::fflush(nullptr);
}

// Automatic base like the C library; anything that is no number reads as 0.
std::uint32_t ParseNumber(const char *pszText)
{
    // Base 0 lets the prefix decide: "0x20000" is 131072, "131072" is the same value, and "010" is
    // 8.
    return static_cast<std::uint32_t>(std::strtoul(pszText, nullptr, 0));
}

int Usage(const char *pszName)
{
    std::fprintf(stderr, "Usage: %s [-v] -g file_offset -l file_length -o flash_offset\n", pszName);
    return 1;
}

} // namespace

int FLASH_CpApplet(int argc, char *argv[])
{
    UniqueMalloc<unsigned char> pSrcBuf(static_cast<unsigned char *>(std::malloc(CP_CHUNK)));
    UniqueMalloc<unsigned char> pFlashBuf(static_cast<unsigned char *>(std::malloc(CP_CHUNK)));
    if (!pSrcBuf || !pFlashBuf) {
        std::fprintf(stderr, "update: out-of-memory\n");
        return 1;
    }

    std::uint32_t ulFileOffset = 0;
    std::uint32_t ulLength = 0;
    std::uint32_t ulFlashOffset = 0;
    optind = 0; // full restart of the option scanner
    int iOpt;
    while ((iOpt = getopt(argc, argv, ":hg:l:o:")) != -1) {
        switch (iOpt) {
        case 'g':
            ulFileOffset = ParseNumber(optarg);
            break;
        case 'l':
            ulLength = ParseNumber(optarg);
            break;
        case 'o':
            ulFlashOffset = ParseNumber(optarg);
            break;
        default:
            return Usage(argv[0]);
        }
    }
    // A missing operand is reported as a file that cannot be opened, named by an empty path.
    const char *pszSource = optind < argc ? argv[optind] : "";
    const char *pszDevice = optind + 1 < argc ? argv[optind + 1] : "";

    UniqueFd fdSource(open(pszSource, O_RDONLY | O_CLOEXEC));
    if (!fdSource) {
        std::fprintf(stderr, "update: can't open '%s' (error %s)\n", pszSource, std::strerror(errno));
        return 1;
    }
    struct stat stSource {};
    if (fstat(fdSource.get(), &stSource) != 0) {
        std::fprintf(stderr, "update: can't open '%s' (error %s)\n", pszSource, std::strerror(errno));
        return 1;
    }
    UniqueFd fdDevice(open(pszDevice, O_RDWR | O_SYNC | O_CLOEXEC));
    if (!fdDevice) {
        std::fprintf(stderr, "update: can't open '%s' (error %s)\n", pszDevice, std::strerror(errno));
        return 1;
    }
    mtd_info_user stInfo{};
    // An erase size of 0 would make the block count meaningless: no real MTD device reports it.
    if (ioctl(fdDevice.get(), MEMGETINFO, &stInfo) != 0 || stInfo.erasesize == 0) {
        std::fprintf(stderr, "update: %s is not a MTD flash device\n", pszDevice);
        return 1;
    }
    if (ulLength == 0) {
        ulLength = static_cast<std::uint32_t>(stSource.st_size);
    }

    // Counted in 64 bits so that a length near 4 GiB cannot wrap to too few blocks.
    std::uint32_t ulBlocks =
        static_cast<std::uint32_t>((static_cast<std::uint64_t>(ulLength) + stInfo.erasesize - 1) / stInfo.erasesize);
    // Run by an update's writer: its status record shows the erase, the write and the read-back.
    UPDATE_StatusBegin(false);
    UPDATE_StatusPhase(UPDATE_PHASE_ERASE, static_cast<std::uint64_t>(ulBlocks) * stInfo.erasesize);
    erase_info_user stErase{ulFlashOffset, stInfo.erasesize};
    for (std::uint32_t i = 1; i <= ulBlocks; ++i) {
        ShowProgress("Erasing block", i, ulBlocks);
        if (ioctl(fdDevice.get(), MEMERASE, &stErase) != 0) {
            std::fprintf(stderr, "update: erase error at 0x%llx on %s (error %s)\n",
                         static_cast<unsigned long long>(stErase.start), pszDevice, std::strerror(errno));
            return 1;
        }
        stErase.start += stInfo.erasesize;
        UPDATE_StatusBytes(static_cast<std::uint64_t>(i) * stInfo.erasesize);
    }
    std::printf("\n");

    for (int iPass = 1; iPass <= 2; ++iPass) {
        if (lseek(fdSource.get(), ulFileOffset, SEEK_SET) < 0) {
            std::fprintf(stderr, "update: lseek(%lu) (error %s)\n", static_cast<unsigned long>(ulFileOffset),
                         std::strerror(errno));
            return 1;
        }
        if (lseek(fdDevice.get(), ulFlashOffset, SEEK_SET) < 0) {
            std::fprintf(stderr, "update: lseek(%lu) (error %s)\n", static_cast<unsigned long>(ulFlashOffset),
                         std::strerror(errno));
            return 1;
        }
        std::uint32_t ulDone = 0;
        std::size_t ulChunk = CP_CHUNK;
        UPDATE_StatusPhase(iPass == 1 ? UPDATE_PHASE_WRITE : UPDATE_PHASE_VERIFY, ulLength);
        while (ulDone < ulLength) {
            if (ulLength - ulDone < CP_CHUNK) {
                ulChunk = ulLength - ulDone;
            }
            ShowProgress(iPass == 1 ? "Writing kb" : "Verifying kb", ulDone / 1024, ulLength / 1024);
            if (UPDATE_ReadFull(fdSource.get(), pSrcBuf.get(), ulChunk) != static_cast<ssize_t>(ulChunk)) {
                std::fprintf(stderr, "update: short read\n");
                return 1;
            }
            if (iPass == 1) {
                errno = 0;
                long lWritten = UPDATE_WriteFull(fdDevice.get(), pSrcBuf.get(), ulChunk);
                if (lWritten != static_cast<long>(ulChunk)) {
                    std::fprintf(stderr, "update: write error at 0x%lx on %s, write returned %d (error %s)\n",
                                 static_cast<unsigned long>(ulDone), pszDevice, static_cast<int>(lWritten),
                                 std::strerror(errno));
                    return 1;
                }
            } else {
                if (UPDATE_ReadFull(fdDevice.get(), pFlashBuf.get(), ulChunk) != static_cast<ssize_t>(ulChunk)) {
                    std::fprintf(stderr, "update: short read\n");
                    return 1;
                }
                if (std::memcmp(pSrcBuf.get(), pFlashBuf.get(), ulChunk) != 0) {
                    std::fprintf(stderr, "update: verification mismatch at 0x%lx\n",
                                 static_cast<unsigned long>(ulDone));
                    return 1;
                }
            }
            ulDone += static_cast<std::uint32_t>(ulChunk);
            UPDATE_StatusBytes(ulDone);
        }
        std::printf("\n");
    }
    return 0;
}
