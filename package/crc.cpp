#include "crc.h"

#include "packet_types.h"
#include "unique_fd.h"
#include "update_log.h"

#include "packet.h"

#include <array>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::array<std::uint32_t, 256> MakeMsbTable(std::uint32_t ulPoly)
{
    std::array<std::uint32_t, 256> aulTable{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t ulCrc = i << 24;
        for (int iBit = 0; iBit < 8; ++iBit) {
            ulCrc = (ulCrc & 0x80000000u) != 0 ? (ulCrc << 1) ^ ulPoly : ulCrc << 1;
        }
        aulTable[i] = ulCrc;
    }
    return aulTable;
}

constexpr std::array<std::uint32_t, 256> MakeReflectedTable(std::uint32_t ulPoly)
{
    std::array<std::uint32_t, 256> aulTable{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t ulCrc = i;
        for (int iBit = 0; iBit < 8; ++iBit) {
            ulCrc = (ulCrc & 1u) != 0 ? (ulCrc >> 1) ^ ulPoly : ulCrc >> 1;
        }
        aulTable[i] = ulCrc;
    }
    return aulTable;
}

constexpr auto g_aulPacketTable = MakeMsbTable(0x04C11DB7u);
constexpr auto g_aulCrc32Table = MakeReflectedTable(0xEDB88320u);
static_assert(g_aulPacketTable[1] == 0x04C11DB7u);
static_assert(g_aulCrc32Table[1] == 0x77073096u);

inline std::uint32_t Crc32Byte(std::uint32_t ulCrc, unsigned char ucByte)
{
    return g_aulCrc32Table[(ulCrc ^ ucByte) & 0xFFu] ^ (ulCrc >> 8);
}

} // namespace

std::uint32_t PACKET_CrcUpdate(const void *pBuf, std::size_t ulLen, std::uint32_t ulCrc)
{
    const auto *pucByte = static_cast<const unsigned char *>(pBuf);
    for (std::size_t i = 0; i < ulLen; ++i) {
        ulCrc = (ulCrc << 8) ^ g_aulPacketTable[((ulCrc >> 24) ^ pucByte[i]) & 0xFFu];
    }
    return ulCrc;
}

int PACKET_CountCrc(int fd, std::uint32_t *puCrc)
{
    UniqueMalloc<unsigned char> pucBuf(static_cast<unsigned char *>(std::calloc(1, PACKET_COPY_BUFFER_SIZE)));
    if (!pucBuf) {
        UPDATE_PRINT("malloc head memery failed!");
        return -1;
    }
    if (::lseek(fd, PACKET_PAYLOAD_OFFSET, SEEK_SET) < 0) {
        UPDATE_PRINT("lseek packet file failed!");
        return -1;
    }
    std::uint32_t ulCrc = 0xFFFFFFFFu;
    for (;;) {
        ssize_t n = ::read(fd, pucBuf.get(), PACKET_COPY_BUFFER_SIZE);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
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
    fd.reset();
    UPDATE_LOGF("Read head crc: %u, count file crc: %u.\n", static_cast<unsigned>(ulHeadCrc),
                static_cast<unsigned>(ulCrc));
    return ulHeadCrc == ulCrc ? 0 : -1;
}

std::uint32_t UPDATE_Crc32(std::uint32_t ulCrc, const void *pBuf, std::size_t ulLen)
{
    const auto *pucByte = static_cast<const unsigned char *>(pBuf);
    std::uint32_t ulReg = ~ulCrc;
    while (ulLen > 0 && (reinterpret_cast<std::uintptr_t>(pucByte) & 3u) != 0) {
        ulReg = Crc32Byte(ulReg, *pucByte++);
        --ulLen;
    }
    while (ulLen >= 4) {
        std::uint32_t ulWord;
        std::memcpy(&ulWord, pucByte, sizeof(ulWord)); // aligned here: one word load
        if constexpr (std::endian::native == std::endian::big) {
            ulWord = __builtin_bswap32(ulWord);
        }
        ulReg ^= ulWord;
        ulReg = g_aulCrc32Table[ulReg & 0xFFu] ^ (ulReg >> 8);
        ulReg = g_aulCrc32Table[ulReg & 0xFFu] ^ (ulReg >> 8);
        ulReg = g_aulCrc32Table[ulReg & 0xFFu] ^ (ulReg >> 8);
        ulReg = g_aulCrc32Table[ulReg & 0xFFu] ^ (ulReg >> 8);
        pucByte += 4;
        ulLen -= 4;
    }
    while (ulLen > 0) {
        ulReg = Crc32Byte(ulReg, *pucByte++);
        --ulLen;
    }
    return ~ulReg;
}
