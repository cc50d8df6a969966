#include "readback.h"

#include "fd_io.h"
#include "unique_fd.h"
#include "writer.h"
#include "update_result.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-abi.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

int Fail(std::string *pstrWhy, const char *pszFmt, ...) __attribute__((format(printf, 2, 3)));
int Fail(std::string *pstrWhy, const char *pszFmt, ...)
{
    char szBuf[256];
    va_list ap;
    va_start(ap, pszFmt);
    std::vsnprintf(szBuf, sizeof(szBuf), pszFmt, ap);
    va_end(ap);
    *pstrWhy = szBuf;
    return UPDATE_RET_FAILED;
}

// Reads exactly ulLen bytes at llAt; false on a short read or an error (errno set, or 0 at the end).
bool ReadAt(int iFd, char *pBuf, std::size_t ulLen, off_t llAt)
{
    errno = 0;
    return UPDATE_PreadFull(iFd, pBuf, ulLen, static_cast<std::uint64_t>(llAt));
}

} // namespace

int FLASH_ReadBack(const char *pszDevice, const char *pszFile, std::uint32_t ulFileOffset, std::uint32_t ulLength,
                   std::string *pstrWhy)
{
    UniqueFd fdDev(open(pszDevice, O_RDONLY | O_CLOEXEC));
    if (!fdDev) {
        return Fail(pstrWhy, "%s cannot be opened for the read-back (%s)", pszDevice, std::strerror(errno));
    }
    UniqueFd fdFile(open(pszFile, O_RDONLY | O_CLOEXEC));
    if (!fdFile) {
        return Fail(pstrWhy, "%s cannot be opened for the read-back (%s)", pszFile, std::strerror(errno));
    }
    mtd_info_user stInfo{};
    if (ioctl(fdDev.get(), MEMGETINFO, &stInfo) != 0 || stInfo.erasesize == 0) {
        return Fail(pstrWhy, "%s gives no flash geometry (%s)", pszDevice, std::strerror(errno));
    }
    // A read hands over the data of a page whether or not the ECC corrected it or could not
    // (EUCLEAN and EBADMSG stay inside the kernel); only the driver's counters tell. A driver
    // without them leaves the comparison to judge.
    mtd_ecc_stats stStats{};
    const bool bStats = ioctl(fdDev.get(), ECCGETSTATS, &stStats) == 0;

    std::vector<char> vecFlash(stInfo.erasesize);
    std::vector<char> vecImage(stInfo.erasesize);
    bool bBadBlockCheck = true;
    std::uint64_t ullBlock = 0;
    std::uint32_t ulDone = 0;
    while (ulDone < ulLength) {
        if (ullBlock >= stInfo.size) {
            return Fail(pstrWhy, "%s ends after 0x%x of the image's 0x%x bytes", pszDevice,
                        static_cast<unsigned>(ulDone), static_cast<unsigned>(ulLength));
        }
        if (bBadBlockCheck) {
            loff_t llAt = static_cast<loff_t>(ullBlock);
            int iBad = ioctl(fdDev.get(), MEMGETBADBLOCK, &llAt);
            if (iBad > 0) {
                ullBlock += stInfo.erasesize;
                continue;
            }
            if (iBad < 0) {
                if (errno != EOPNOTSUPP) {
                    return Fail(pstrWhy, "bad block query of %s at 0x%llx failed (%s)", pszDevice,
                                static_cast<unsigned long long>(ullBlock), std::strerror(errno));
                }
                bBadBlockCheck = false;
            }
        }
        const std::uint32_t ulChunk = ulLength - ulDone < stInfo.erasesize ? ulLength - ulDone : stInfo.erasesize;
        if (!ReadAt(fdDev.get(), vecFlash.data(), ulChunk, static_cast<off_t>(ullBlock))) {
            return Fail(pstrWhy, "%s cannot be read at 0x%llx (%s)", pszDevice,
                        static_cast<unsigned long long>(ullBlock), errno != 0 ? std::strerror(errno) : "end of device");
        }
        if (mtd_ecc_stats stNow{}; bStats && ioctl(fdDev.get(), ECCGETSTATS, &stNow) == 0) {
            if (stNow.failed != stStats.failed) {
                return Fail(pstrWhy, "%s cannot correct the ECC of its block at 0x%llx", pszDevice,
                            static_cast<unsigned long long>(ullBlock));
            }
            stStats = stNow;
        }
        if (!ReadAt(fdFile.get(), vecImage.data(), ulChunk, static_cast<off_t>(ulFileOffset) + ulDone)) {
            return Fail(pstrWhy, "%s cannot be read at 0x%llx (%s)", pszFile,
                        static_cast<unsigned long long>(ulFileOffset) + ulDone,
                        errno != 0 ? std::strerror(errno) : "end of file");
        }
        if (std::memcmp(vecFlash.data(), vecImage.data(), ulChunk) != 0) {
            std::uint32_t ulAt = 0;
            while (vecFlash[ulAt] == vecImage[ulAt]) {
                ++ulAt;
            }
            return Fail(pstrWhy, "%s at 0x%llx differs from byte 0x%x of the image", pszDevice,
                        static_cast<unsigned long long>(ullBlock + ulAt), static_cast<unsigned>(ulDone + ulAt));
        }
        ulDone += ulChunk;
        ullBlock += stInfo.erasesize;
        FLASH_ProgressBytes(ulDone);
    }
    return 0;
}
