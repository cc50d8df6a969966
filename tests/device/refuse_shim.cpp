// Preloaded into the programs of an update run in the emulated recorder: the kernel refuses
// writes to one MTD device, as it refuses them to a partition that cannot be written.
//   REFUSE_DEVICE=/dev/mtdN   the device (its character device number is compared)
//   REFUSE_COUNT=FILE         holds N: the next N processes that write to the device have
//                             their first write refused with EROFS (each then fails);
//                             "always": every write is refused
// Writes are write(), pwrite() and MEMWRITE, the ways the flash tools program a device.
#include <mtd/mtd-abi.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using IoctlFn = int (*)(int, unsigned long, void *);
using WriteFn = ssize_t (*)(int, const void *, size_t);
using PwriteFn = ssize_t (*)(int, const void *, size_t, off_t);

// This process's verdict once it has been asked: 0 not yet, 1 refused, 2 let through.
int g_iVerdict = 0;

bool IsTarget(int iFd)
{
    const char *pszDevice = std::getenv("REFUSE_DEVICE");
    struct stat stDev {};
    struct stat stFd {};
    return pszDevice != nullptr && stat(pszDevice, &stDev) == 0 && fstat(iFd, &stFd) == 0 && S_ISCHR(stFd.st_mode) &&
           stFd.st_rdev == stDev.st_rdev;
}

// Whether this write is refused; takes one from the count at this process's first write.
bool Refused(int iFd)
{
    if (!IsTarget(iFd)) {
        return false;
    }
    const char *pszCount = std::getenv("REFUSE_COUNT");
    if (pszCount == nullptr) {
        return false;
    }
    if (g_iVerdict == 0) {
        g_iVerdict = 2;
        char szCount[32] = "";
        if (FILE *pf = std::fopen(pszCount, "re")) {
            if (std::fgets(szCount, sizeof(szCount), pf) == nullptr) {
                szCount[0] = '\0';
            }
            std::fclose(pf);
        }
        if (std::strncmp(szCount, "always", 6) == 0) {
            g_iVerdict = 1;
        } else if (long lLeft = std::strtol(szCount, nullptr, 10); lLeft > 0) {
            g_iVerdict = 1;
            if (FILE *pf = std::fopen(pszCount, "we")) {
                std::fprintf(pf, "%ld\n", lLeft - 1);
                std::fclose(pf);
            }
        }
    }
    if (g_iVerdict == 1) {
        errno = EROFS;
        return true;
    }
    return false;
}

} // namespace

extern "C" ssize_t write(int iFd, const void *pBuf, size_t ulLen)
{
    static auto pfn = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
    return Refused(iFd) ? -1 : pfn(iFd, pBuf, ulLen);
}

// With 64-bit file offsets this is the program's pwrite64.
extern "C" ssize_t pwrite(int iFd, const void *pBuf, size_t ulLen, off_t llAt)
{
    static auto pfn = reinterpret_cast<PwriteFn>(dlsym(RTLD_NEXT, sizeof(off_t) == 8 ? "pwrite64" : "pwrite"));
    return Refused(iFd) ? -1 : pfn(iFd, pBuf, ulLen, llAt);
}

extern "C" int ioctl(int iFd, unsigned long ulRequest, ...)
{
    static auto pfn = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    va_list ap;
    va_start(ap, ulRequest);
    void *pArg = va_arg(ap, void *);
    va_end(ap);
    if (ulRequest == MEMWRITE && Refused(iFd)) {
        return -1;
    }
    return pfn(iFd, ulRequest, pArg);
}
