// Whole reads and writes on descriptors, retrying interrupted and partial calls.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <unistd.h>

// Reads until ulLen bytes or the end of the file: the count read, or -1 on a read error.
inline ssize_t UPDATE_ReadFull(int iFd, void *pBuf, std::size_t ulLen)
{
    auto *p = static_cast<unsigned char *>(pBuf);
    std::size_t ulDone = 0;
    while (ulDone < ulLen) {
        ssize_t n = ::read(iFd, p + ulDone, ulLen - ulDone);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        ulDone += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(ulDone);
}

// Writes all ulLen bytes; false when a write fails or writes nothing.
inline bool UPDATE_WriteAll(int iFd, const void *pBuf, std::size_t ulLen)
{
    const auto *p = static_cast<const unsigned char *>(pBuf);
    while (ulLen > 0) {
        ssize_t n = ::write(iFd, p, ulLen);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        ulLen -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads exactly ulLen bytes at ullOffset without moving the file position; false on a read
// error or when the file ends first.
inline bool UPDATE_PreadFull(int iFd, void *pBuf, std::size_t ulLen, std::uint64_t ullOffset)
{
    auto *p = static_cast<unsigned char *>(pBuf);
    while (ulLen > 0) {
        ssize_t n = ::pread(iFd, p, ulLen, static_cast<off_t>(ullOffset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        ulLen -= static_cast<std::size_t>(n);
        ullOffset += static_cast<std::uint64_t>(n);
    }
    return true;
}
