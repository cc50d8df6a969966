#include "crc.h"

#include "packet_types.h"
#include "fd_io.h"
#include "unique_fd.h"
#include "update_log.h"
#include "update_status_file.h"

#include "packet.h"
#include "update_result.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool g_bCrcByRead = false;

// The payload is mapped a window at a time: a 32-bit recorder has little address space to spare,
// and a window prefaulted at once costs the kernel no page fault per page.
constexpr std::uint64_t MAP_WINDOW = 8u << 20;
// The status file hears of the count this often; a call per MiB costs nothing beside the count.
constexpr std::size_t REPORT_STEP = 1u << 20;

// The checksum of ulLen bytes, with the bytes counted so far published as it goes.
std::uint32_t CountReported(const unsigned char *puc, std::size_t ulLen, std::uint32_t ulCrc, std::uint64_t *pullDone)
{
    for (std::size_t ulAt = 0; ulAt < ulLen; ulAt += REPORT_STEP) {
        const std::size_t ulPiece = std::min(REPORT_STEP, ulLen - ulAt);
        ulCrc = PACKET_CrcUpdate(puc + ulAt, ulPiece, ulCrc);
        *pullDone += ulPiece;
        UPDATE_StatusBytes(*pullDone);
    }
    return ulCrc;
}

// The checksum of the payload through mappings: 1 counted, 0 when the file cannot be mapped (the
// caller reads it instead), -1 on a failure after the first window.
int CountMapped(int fd, std::uint32_t *puCrc)
{
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return 0;
    }
    const auto ullSize = static_cast<std::uint64_t>(st.st_size);
    std::uint32_t ulCrc = 0xFFFFFFFFu;
    std::uint64_t ullDone = 0;
    UPDATE_StatusComponent("");
    UPDATE_StatusPhase(UPDATE_PHASE_CHECKSUM, ullSize > PACKET_PAYLOAD_OFFSET ? ullSize - PACKET_PAYLOAD_OFFSET : 0);
    for (std::uint64_t ullAt = PACKET_PAYLOAD_OFFSET; ullAt < ullSize; ullAt += MAP_WINDOW) {
        auto ulLen = static_cast<std::size_t>(std::min(MAP_WINDOW, ullSize - ullAt));
        void *pv = mmap(nullptr, ulLen, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, static_cast<off_t>(ullAt));
        if (pv == MAP_FAILED) {
            return ullAt == PACKET_PAYLOAD_OFFSET ? UPDATE_RET_OK : UPDATE_RET_FAILED;
        }
        ulCrc = CountReported(static_cast<const unsigned char *>(pv), ulLen, ulCrc, &ullDone);
        munmap(pv, ulLen);
    }
    *puCrc = ulCrc;
    return 1;
}

} // namespace

int PACKET_CountCrcRead(int fd, std::uint32_t *puCrc, std::uint64_t *pullSizeAtStart, std::uint64_t *pullSizeAtEnd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return UPDATE_RET_FAILED;
    }
    const auto ullStart = static_cast<std::uint64_t>(st.st_size);
    UniqueMalloc<unsigned char> pucBuf(PACKET_AllocCopyBuffer());
    if (!pucBuf || ::lseek(fd, PACKET_PAYLOAD_OFFSET, SEEK_SET) < 0) {
        return UPDATE_RET_FAILED;
    }
    (void)posix_fadvise(fd, PACKET_PAYLOAD_OFFSET, 0, POSIX_FADV_SEQUENTIAL);
    std::uint32_t ulCrc = 0xFFFFFFFFu;
    std::uint64_t ullRead = 0;
    for (;;) {
        ssize_t n = UPDATE_ReadFull(fd, pucBuf.get(), PACKET_COPY_BUFFER_SIZE);
        if (n < 0) {
            return UPDATE_RET_FAILED;
        }
        if (n == 0) {
            break;
        }
        ulCrc = PACKET_CrcUpdate(pucBuf.get(), static_cast<std::size_t>(n), ulCrc);
        ullRead += static_cast<std::uint64_t>(n);
    }
    if (fstat(fd, &st) != 0) {
        return UPDATE_RET_FAILED;
    }
    const auto ullEnd = static_cast<std::uint64_t>(st.st_size);
    if (pullSizeAtStart != nullptr) {
        *pullSizeAtStart = ullStart;
    }
    if (pullSizeAtEnd != nullptr) {
        *pullSizeAtEnd = ullEnd;
    }
    const std::uint64_t ullPayload = ullStart > PACKET_PAYLOAD_OFFSET ? ullStart - PACKET_PAYLOAD_OFFSET : 0;
    if (S_ISREG(st.st_mode) && (ullEnd != ullStart || ullRead != ullPayload)) {
        return PACKET_CRC_CHANGED;
    }
    *puCrc = ulCrc;
    return 0;
}

void PACKET_SetCrcByRead(bool bByRead)
{
    g_bCrcByRead = bByRead;
}

int PACKET_CountCrc(int fd, std::uint32_t *puCrc)
{
    if (g_bCrcByRead) {
        int iRet = PACKET_CountCrcRead(fd, puCrc);
        if (iRet != 0) {
            UPDATE_PRINT(iRet == PACKET_CRC_CHANGED ? "the package changed while it was read!"
                                                    : "read head file failed!");
            return UPDATE_RET_FAILED;
        }
        return 0;
    }
    int iMapped = CountMapped(fd, puCrc);
    if (iMapped != 0) {
        if (iMapped < 0) {
            UPDATE_PRINT("read head file failed!");
            return UPDATE_RET_FAILED;
        }
        return 0;
    }
    UniqueMalloc<unsigned char> pucBuf(PACKET_AllocCopyBuffer());
    if (!pucBuf) {
        UPDATE_PRINT("malloc head memery failed!");
        return UPDATE_RET_FAILED;
    }
    if (::lseek(fd, PACKET_PAYLOAD_OFFSET, SEEK_SET) < 0) {
        UPDATE_PRINT("lseek packet file failed!");
        return UPDATE_RET_FAILED;
    }
    std::uint32_t ulCrc = 0xFFFFFFFFu;
    std::uint64_t ullDone = 0;
    UPDATE_StatusComponent("");
    UPDATE_StatusPhase(UPDATE_PHASE_CHECKSUM, 0);
    for (;;) {
        ssize_t n = UPDATE_ReadFull(fd, pucBuf.get(), PACKET_COPY_BUFFER_SIZE);
        if (n < 0) {
            UPDATE_PRINT("read head file failed!");
            return UPDATE_RET_FAILED;
        }
        if (n == 0) {
            *puCrc = ulCrc;
            return 0;
        }
        ulCrc = CountReported(pucBuf.get(), static_cast<std::size_t>(n), ulCrc, &ullDone);
    }
}

int PACKET_CheckCrcFd(std::uint32_t ulHeadCrc, int fd)
{
    std::uint32_t ulCrc = 0;
    if (PACKET_CountCrc(fd, &ulCrc) != 0) {
        UPDATE_LOGF("Count crc failed!\n");
        return UPDATE_RET_FAILED;
    }
    UPDATE_LOGF("Read head crc: %u, count file crc: %u.\n", static_cast<unsigned>(ulHeadCrc),
                static_cast<unsigned>(ulCrc));
    return ulHeadCrc == ulCrc ? UPDATE_RET_OK : UPDATE_RET_FAILED;
}

int PACKET_CheckCrc(std::uint32_t ulHeadCrc, const char *pszBinFile)
{
    UniqueFd fd(::open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        UPDATE_LOGF("open file %s failed!\n", pszBinFile);
        return UPDATE_RET_FAILED;
    }
    return PACKET_CheckCrcFd(ulHeadCrc, fd.get());
}
