/*
 * Checks a package by running a checksum over its payload and comparing the result with the number
 * its head gave. PACKET_CheckCrc opens the file and lends the descriptor to PACKET_CountCrc, which
 * seeks past the head and reads to the end block by block.
 */
#include "crc.h"

#include "packet_types.h"
#include "fd_io.h"
#include "unique_fd.h"
#include "update_log.h"

#include "packet.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

int PACKET_CountCrc(int fd, std::uint32_t *puCrc)
{
    UniqueMalloc<unsigned char> pucBuf(PACKET_AllocCopyBuffer());
    if (!pucBuf) {
        UPDATE_PRINT("malloc head memery failed!");
        return -1;
    }
    if (::lseek(fd, PACKET_PAYLOAD_OFFSET, SEEK_SET) < 0) {
        UPDATE_PRINT("lseek packet file failed!");
        return -1;
    }
    // The running value is carried from block to block and stored as it stands at the end. With no
    // payload bytes the result is therefore this seed, 0xFFFFFFFF.
    std::uint32_t ulCrc = 0xFFFFFFFFu;
    for (;;) {
        ssize_t n = UPDATE_ReadFull(fd, pucBuf.get(), PACKET_COPY_BUFFER_SIZE);
        if (n < 0) {
            UPDATE_PRINT("read head file failed!");
            return -1;
        }
        if (n == 0) {
            *puCrc = ulCrc;
            return 0;
        }
        ulCrc = PACKET_CrcUpdate(pucBuf.get(), static_cast<std::size_t>(n), ulCrc);
    }
}

int PACKET_CheckCrc(std::uint32_t ulHeadCrc, const char *pszBinFile)
{
    UniqueFd fd(::open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        UPDATE_LOGF("open file %s failed!\n", pszBinFile);
        return -1;
    }
    std::uint32_t ulCrc = 0;
    if (PACKET_CountCrc(fd.get(), &ulCrc) != 0) {
        fd.reset();
        UPDATE_LOGF("Count crc failed!\n");
        return -1;
    }
    // The descriptor is closed before logging, as on the failure path above.
    fd.reset();
    UPDATE_LOGF("Read head crc: %u, count file crc: %u.\n", static_cast<unsigned>(ulHeadCrc),
                static_cast<unsigned>(ulCrc));
    return ulHeadCrc == ulCrc ? 0 : -1;
}
