// Whole reads and writes on descriptors, retrying interrupted and partial calls. Every loop of
// the program over read, write, pread or pwrite is one of these.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <unistd.h>

namespace fd_io {

// Calls step(done) until ulLen bytes are done, retrying interrupted calls; stops at a call that
// moves nothing (end of file) or fails (*pbFailed set, errno kept). Returns the bytes done.
template <typename STEP>
std::size_t Transfer(std::size_t ulLen, STEP step, bool *pbFailed)
{
    std::size_t ulDone = 0;
    *pbFailed = false;
    while (ulDone < ulLen) {
        ssize_t n = step(ulDone);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            *pbFailed = n < 0;
            break;
        }
        ulDone += static_cast<std::size_t>(n);
    }
    return ulDone;
}

} // namespace fd_io

// Flushes the file and the directory entry that names it to the storage below (fsync of both):
// true when both reached it.
bool UPDATE_SyncPath(const char *pszPath);

// Reads until ulLen bytes or the end of the file: the count read, or -1 on a read error.
inline ssize_t UPDATE_ReadFull(int iFd, void *pBuf, std::size_t ulLen)
{
    auto *p = static_cast<unsigned char *>(pBuf);
    bool bFailed = false;
    std::size_t ulDone = fd_io::Transfer(
        ulLen, [&](std::size_t ulAt) { return ::read(iFd, p + ulAt, ulLen - ulAt); }, &bFailed);
    return bFailed ? -1 : static_cast<ssize_t>(ulDone);
}

// Reads exactly ulLen bytes at ullOffset without moving the file position; false on a read
// error or when the file ends first.
inline bool UPDATE_PreadFull(int iFd, void *pBuf, std::size_t ulLen, std::uint64_t ullOffset)
{
    auto *p = static_cast<unsigned char *>(pBuf);
    bool bFailed = false;
    auto step = [&](std::size_t ulAt) {
        return ::pread(iFd, p + ulAt, ulLen - ulAt, static_cast<off_t>(ullOffset + ulAt));
    };
    return fd_io::Transfer(ulLen, step, &bFailed) == ulLen;
}

// Writes until ulLen bytes or the first failing write: the count written, or -1 when nothing
// was written (errno tells why).
inline ssize_t UPDATE_WriteFull(int iFd, const void *pBuf, std::size_t ulLen)
{
    const auto *p = static_cast<const unsigned char *>(pBuf);
    bool bFailed = false;
    std::size_t ulDone = fd_io::Transfer(
        ulLen, [&](std::size_t ulAt) { return ::write(iFd, p + ulAt, ulLen - ulAt); }, &bFailed);
    return ulDone == 0 && ulLen != 0 ? -1 : static_cast<ssize_t>(ulDone);
}

// Writes all ulLen bytes; false when a write fails or writes nothing.
inline bool UPDATE_WriteAll(int iFd, const void *pBuf, std::size_t ulLen)
{
    return UPDATE_WriteFull(iFd, pBuf, ulLen) == static_cast<ssize_t>(ulLen);
}

// Writes all ulLen bytes at llOffset; false when a write fails or writes nothing.
inline bool UPDATE_WriteAllAt(int iFd, const void *pBuf, std::size_t ulLen, off_t llOffset)
{
    const auto *p = static_cast<const unsigned char *>(pBuf);
    bool bFailed = false;
    auto step = [&](std::size_t ulAt) {
        return ::pwrite(iFd, p + ulAt, ulLen - ulAt, llOffset + static_cast<off_t>(ulAt));
    };
    return fd_io::Transfer(ulLen, step, &bFailed) == ulLen;
}
