// Preloaded into a program in the emulated recorder: cuts the power at a chosen point of its
// flash erases and writes.
//   POWER_CUT=eraseN:before|eraseN:after|writeN:half|writeN:after|exit
//       N counts MEMERASE requests (and writes to erased devices) from 1; "half" lets the first
//       half of that write through; "exit" cuts when the program ends.
//   POWER_CUT_FLUSH=/dev/vda:/dev/vdb   block devices under block2mtd: what the program wrote
//       reaches them first, as NAND holds what was programmed before the power went
//   POWER_CUT_MARK=FILE                 gets the point's name just before the cut
// The cut is an immediate reset without sync (sysrq 'b'); the recorder runs QEMU with
// -no-reboot, so the guest just stops.
#include <mtd/mtd-abi.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>

namespace {

using IoctlFn = int (*)(int, unsigned long, void *);
using WriteFn = ssize_t (*)(int, const void *, size_t);

std::set<int> &ErasedFds()
{
    static std::set<int> s;
    return s;
}
int g_iErases = 0;
int g_iWrites = 0;

WriteFn RealWrite()
{
    static auto pfn = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
    return pfn;
}

bool Wanted(const char *pszPoint)
{
    const char *pszWant = std::getenv("POWER_CUT");
    return pszWant != nullptr && std::strcmp(pszWant, pszPoint) == 0;
}

[[noreturn]] void Cut(const char *pszPoint)
{
    if (const char *pszFlush = std::getenv("POWER_CUT_FLUSH")) {
        std::string strList = pszFlush;
        std::size_t ulPos = 0;
        while (ulPos <= strList.size()) {
            std::size_t ulEnd = strList.find(':', ulPos);
            std::string strDev = strList.substr(ulPos, ulEnd == std::string::npos ? std::string::npos : ulEnd - ulPos);
            int fd = ::open(strDev.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                ::fsync(fd);
                ::close(fd);
            }
            if (ulEnd == std::string::npos) {
                break;
            }
            ulPos = ulEnd + 1;
        }
    }
    if (const char *pszMark = std::getenv("POWER_CUT_MARK")) {
        int fd = ::open(pszMark, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            RealWrite()(fd, pszPoint, std::strlen(pszPoint));
            ::fsync(fd);
            ::close(fd);
        }
    }
    int fd = ::open("/proc/sysrq-trigger", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        RealWrite()(fd, "b", 1);
    }
    for (;;) {
        ::pause();
    }
}

void CutIf(const char *pszOp, int iCount, const char *pszPhase)
{
    char szPoint[64];
    std::snprintf(szPoint, sizeof(szPoint), "%s%d:%s", pszOp, iCount, pszPhase);
    if (Wanted(szPoint)) {
        Cut(szPoint);
    }
}

__attribute__((destructor)) void AtExit()
{
    if (Wanted("exit")) {
        Cut("exit");
    }
}

} // namespace

extern "C" int ioctl(int fd, unsigned long ulRequest, ...)
{
    static auto pfn = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    va_list ap;
    va_start(ap, ulRequest);
    void *pArg = va_arg(ap, void *);
    va_end(ap);
    if (ulRequest != MEMERASE) {
        return pfn(fd, ulRequest, pArg);
    }
    int iCount = ++g_iErases;
    CutIf("erase", iCount, "before");
    int iRet = pfn(fd, ulRequest, pArg);
    int iErr = errno;
    ErasedFds().insert(fd);
    CutIf("erase", iCount, "after");
    errno = iErr;
    return iRet;
}

extern "C" ssize_t write(int fd, const void *pBuf, size_t ulLen)
{
    if (ErasedFds().count(fd) == 0) {
        return RealWrite()(fd, pBuf, ulLen);
    }
    int iCount = ++g_iWrites;
    char szHalf[64];
    std::snprintf(szHalf, sizeof(szHalf), "write%d:half", iCount);
    if (Wanted(szHalf)) {
        RealWrite()(fd, pBuf, ulLen / 2);
        Cut(szHalf);
    }
    ssize_t lRet = RealWrite()(fd, pBuf, ulLen);
    int iErr = errno;
    CutIf("write", iCount, "after");
    errno = iErr;
    return lRet;
}
