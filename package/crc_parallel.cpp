#include "crc.h"
#include "update_result.h"

#include "fd_io.h"
#include "packet.h"
#include "unique_fd.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// Below this a piece costs more to start than it saves.
constexpr std::uint64_t PIECE_MIN = 4u << 20;

struct PIECE_S {
    std::uint64_t ullAt;
    std::uint64_t ullLen;
    std::uint32_t ulCrc;
    bool bOk;
};

// Reads and counts one piece from register 0 (the first from the start value), through a buffer
// of the copy size: small enough to stay in the processor's cache between read and count.
void CountPiece(int fd, PIECE_S *pstPiece, std::uint32_t ulStart)
{
    UniqueMalloc<unsigned char> pucBuf(PACKET_AllocCopyBuffer());
    pstPiece->bOk = false;
    if (!pucBuf) {
        return;
    }
    std::uint32_t ulCrc = ulStart;
    for (std::uint64_t ullDone = 0; ullDone < pstPiece->ullLen;) {
        const auto ulLen =
            static_cast<std::size_t>(std::min<std::uint64_t>(PACKET_COPY_BUFFER_SIZE, pstPiece->ullLen - ullDone));
        // A short read is a file cut meanwhile: the sizes at the end say so.
        if (!UPDATE_PreadFull(fd, pucBuf.get(), ulLen, pstPiece->ullAt + ullDone)) {
            return;
        }
        ulCrc = PACKET_CrcUpdate(pucBuf.get(), ulLen, ulCrc);
        ullDone += ulLen;
    }
    pstPiece->ulCrc = ulCrc;
    pstPiece->bOk = true;
}

} // namespace

int PACKET_CountCrcReadParallel(int fd, unsigned uiThreads, std::uint32_t *puCrc, std::uint64_t *pullSizeAtStart,
                                std::uint64_t *pullSizeAtEnd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return UPDATE_RET_FAILED;
    }
    const auto ullStart = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t ullPayload = ullStart > PACKET_PAYLOAD_OFFSET ? ullStart - PACKET_PAYLOAD_OFFSET : 0;
    const std::uint64_t ullMost = std::max<std::uint64_t>(1, ullPayload / PIECE_MIN);
    const auto uiPieces = static_cast<unsigned>(std::min<std::uint64_t>(std::max(1u, uiThreads), ullMost));
    if (!S_ISREG(st.st_mode) || uiPieces == 1) {
        return PACKET_CountCrcRead(fd, puCrc, pullSizeAtStart, pullSizeAtEnd);
    }
    (void)posix_fadvise(fd, PACKET_PAYLOAD_OFFSET, 0, POSIX_FADV_SEQUENTIAL);
    // Pieces of whole copy buffers, the last taking the rest.
    std::uint64_t ullStep = (ullPayload / uiPieces) / PACKET_COPY_BUFFER_SIZE * PACKET_COPY_BUFFER_SIZE;
    std::vector<PIECE_S> vecPieces(uiPieces);
    for (unsigned i = 0; i < uiPieces; ++i) {
        vecPieces[i].ullAt = PACKET_PAYLOAD_OFFSET + i * ullStep;
        vecPieces[i].ullLen = i + 1 < uiPieces ? ullStep : ullPayload - i * ullStep;
    }
    std::vector<std::thread> vecThreads;
    vecThreads.reserve(uiPieces - 1);
    for (unsigned i = 1; i < uiPieces; ++i) {
        vecThreads.emplace_back(CountPiece, fd, &vecPieces[i], 0u);
    }
    CountPiece(fd, &vecPieces[0], 0xFFFFFFFFu);
    for (auto &thread : vecThreads) {
        thread.join();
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
    const bool bAllRead = std::all_of(vecPieces.begin(), vecPieces.end(), [](const PIECE_S &p) { return p.bOk; });
    if (ullEnd != ullStart) {
        return PACKET_CRC_CHANGED;
    }
    if (!bAllRead) {
        return UPDATE_RET_FAILED;
    }
    std::uint32_t ulCrc = vecPieces[0].ulCrc;
    for (unsigned i = 1; i < uiPieces; ++i) {
        ulCrc = PACKET_CrcShift(ulCrc, vecPieces[i].ullLen) ^ vecPieces[i].ulCrc;
    }
    *puCrc = ulCrc;
    return 0;
}
