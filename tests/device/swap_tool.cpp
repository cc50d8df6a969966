// What another user of the recorder does to a package in a directory they can write, while root
// checks and installs it:
//   swap_tool force-crc FILE CRC
//       appends four bytes so that the payload checksum of FILE is CRC (decimal): a tampered
//       package that still fits the head of the one it replaces
//   swap_tool swap-after PATH NEW OPENS LOG NEEDLE SECONDS
//       renames NEW over PATH once the file at PATH has been opened OPENS times, or once LOG
//       holds NEEDLE, whichever comes first; prints what it waited for
//   swap_tool fifo-head PATH HEAD NEW SECONDS
//       makes PATH a FIFO; when a reader opens it, feeds it the 2048 bytes of HEAD except the
//       last, renames NEW over PATH, then gives the last byte: the reader has read a head of
//       one file and finds another under the name
#include "checksum.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t POLY = 0x04C11DB7u;
constexpr std::size_t PAYLOAD = 0x1000;
constexpr std::size_t HEAD_AREA = 2048;

std::string ReadAll(const char *pszPath)
{
    std::ifstream in(pszPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The register before 32 more zero bits that end at ulCrc (the checksum shifts MSB first).
std::uint32_t Unshift32(std::uint32_t ulCrc)
{
    for (int i = 0; i < 32; ++i) {
        ulCrc = (ulCrc & 1u) != 0 ? ((ulCrc ^ POLY) >> 1) | 0x80000000u : ulCrc >> 1;
    }
    return ulCrc;
}

int ForceCrc(const char *pszFile, const char *pszCrc)
{
    std::string strData = ReadAll(pszFile);
    if (strData.size() < PAYLOAD) {
        std::fprintf(stderr, "swap_tool: %s has no payload\n", pszFile);
        return 1;
    }
    auto ulWant = static_cast<std::uint32_t>(std::strtoull(pszCrc, nullptr, 10));
    std::uint32_t ulReg = PACKET_CrcUpdate(strData.data() + PAYLOAD, strData.size() - PAYLOAD, 0xFFFFFFFFu);
    std::uint32_t ulWord = ulReg ^ Unshift32(ulWant);
    unsigned char aucTail[4];
    for (int i = 0; i < 4; ++i) {
        aucTail[i] = static_cast<unsigned char>(ulWord >> (24 - 8 * i));
    }
    std::string strOut = strData + std::string(reinterpret_cast<char *>(aucTail), 4);
    if (PACKET_CrcUpdate(strOut.data() + PAYLOAD, strOut.size() - PAYLOAD, 0xFFFFFFFFu) != ulWant) {
        std::fprintf(stderr, "swap_tool: checksum not forced\n");
        return 1;
    }
    std::ofstream out(pszFile, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<char *>(aucTail), 4);
    return out ? 0 : 1;
}

bool LogHas(const char *pszLog, const char *pszNeedle)
{
    return ReadAll(pszLog).find(pszNeedle) != std::string::npos;
}

int SwapAfter(char **argv)
{
    const char *pszPath = argv[0];
    const char *pszNew = argv[1];
    const int iOpens = std::atoi(argv[2]);
    const char *pszLog = argv[3];
    const char *pszNeedle = argv[4];
    alarm(static_cast<unsigned>(std::atoi(argv[5])));
    int iFd = inotify_init1(IN_CLOEXEC);
    if (iFd < 0 || inotify_add_watch(iFd, pszPath, IN_OPEN) < 0) {
        std::perror("swap_tool: inotify");
        return 1;
    }
    std::printf("watching\n");
    std::fflush(stdout);
    int iSeen = 0;
    for (;;) {
        pollfd stPoll{iFd, POLLIN, 0};
        if (poll(&stPoll, 1, 20) > 0) {
            alignas(inotify_event) char acBuf[4096];
            ssize_t n = read(iFd, acBuf, sizeof(acBuf));
            for (ssize_t at = 0; at < n;) {
                auto *pstEv = reinterpret_cast<inotify_event *>(acBuf + at);
                iSeen += (pstEv->mask & IN_OPEN) != 0 ? 1 : 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + pstEv->len);
            }
        }
        bool bLog = LogHas(pszLog, pszNeedle);
        if (iSeen >= iOpens || bLog) {
            if (rename(pszNew, pszPath) != 0) {
                std::perror("swap_tool: rename");
                return 1;
            }
            std::printf("swapped after %s\n", iSeen >= iOpens ? "the opens" : "the log line");
            return 0;
        }
    }
}

int FifoHead(char **argv)
{
    const char *pszPath = argv[0];
    std::string strHead = ReadAll(argv[1]).substr(0, HEAD_AREA);
    const char *pszNew = argv[2];
    alarm(static_cast<unsigned>(std::atoi(argv[3])));
    if (strHead.size() != HEAD_AREA || mkfifo(pszPath, 0644) != 0) {
        std::perror("swap_tool: fifo");
        return 1;
    }
    std::printf("waiting\n");
    std::fflush(stdout);
    int iFd = open(pszPath, O_WRONLY | O_CLOEXEC); // until a reader comes
    if (iFd < 0) {
        std::perror("swap_tool: open");
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    bool bFed = write(iFd, strHead.data(), HEAD_AREA - 1) == static_cast<ssize_t>(HEAD_AREA - 1);
    if (rename(pszNew, pszPath) != 0) {
        std::perror("swap_tool: rename");
        return 1;
    }
    bFed = bFed && write(iFd, strHead.data() + HEAD_AREA - 1, 1) == 1;
    close(iFd);
    std::printf("%s\n", bFed ? "head fed, package swapped" : "reader left early, package swapped");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::string strCmd = argc > 1 ? argv[1] : "";
    if (strCmd == "force-crc" && argc == 4) {
        return ForceCrc(argv[2], argv[3]);
    }
    if (strCmd == "swap-after" && argc == 8) {
        return SwapAfter(argv + 2);
    }
    if (strCmd == "fifo-head" && argc == 6) {
        return FifoHead(argv + 2);
    }
    std::fprintf(stderr, "usage: swap_tool force-crc FILE CRC | swap-after PATH NEW OPENS LOG NEEDLE SECONDS |"
                         " fifo-head PATH HEAD NEW SECONDS\n");
    return 2;
}
