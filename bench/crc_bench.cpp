// Throughput of the package checksum.
//   crc_bench count FILE [REPS]        the package check itself (PACKET_CountCrc)
//   crc_bench count-status FILE [REPS] the same with the run's status file published as it goes
//   crc_bench read PATH FILE [REPS]    a 256 KiB read loop from offset 0x1000 through one path
//   crc_bench mem PATH MIB [REPS]      one path over a buffer in memory
//   crc_bench info                     the path this processor takes
// Prints "CRC BYTES SECONDS" (best of REPS runs), PATH being a name like "slice8" or "auto".
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <memory>
#include <vector>

#include "crc_fast.h"
#ifndef CRC_BENCH_ENGINE_ONLY
#include "package/crc.h"
#include "update_status_file.h"
#endif

namespace {

constexpr std::size_t kChunk = 0x40000;
constexpr off_t kPayload = 0x1000;

bool ParsePath(const char *pszName, CRC_PATH_E *penPath)
{
    if (std::strcmp(pszName, "auto") == 0) {
        *penPath = CRC_SelectedPath();
        return true;
    }
    for (int i = 0; i < CRC_PATH_BUTT; ++i) {
        if (std::strcmp(pszName, CRC_PathName(static_cast<CRC_PATH_E>(i))) == 0) {
            *penPath = static_cast<CRC_PATH_E>(i);
            return CRC_PathAvailable(*penPath);
        }
    }
    return false;
}

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Run {
    std::uint32_t uiCrc = 0;
    std::uint64_t ullBytes = 0;
    bool bOk = false;
};

Run ReadLoop(const char *pszFile, CRC_PATH_E enPath)
{
    Run r;
    int fd = ::open(pszFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::lseek(fd, kPayload, SEEK_SET) < 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return r;
    }
    // On a page boundary, as the package check's own buffer.
    void *pRaw = nullptr;
    if (posix_memalign(&pRaw, 4096, kChunk) != 0) {
        ::close(fd);
        return r;
    }
    std::unique_ptr<std::uint8_t, decltype(&std::free)> buf(static_cast<std::uint8_t *>(pRaw), &std::free);
    std::uint32_t crc = 0xFFFFFFFFu;
    for (;;) {
        ssize_t n = ::read(fd, buf.get(), kChunk);
        if (n < 0) {
            ::close(fd);
            return r;
        }
        if (n == 0) {
            break;
        }
        crc = CRC_MpegUpdatePath(enPath, buf.get(), static_cast<std::size_t>(n), crc);
        r.ullBytes += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    r.uiCrc = crc;
    r.bOk = true;
    return r;
}

#ifndef CRC_BENCH_ENGINE_ONLY
Run CountLoop(const char *pszFile)
{
    Run r;
    int fd = ::open(pszFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return r;
    }
    off_t end = ::lseek(fd, 0, SEEK_END);
    r.bOk = PACKET_CountCrc(fd, &r.uiCrc) == 0;
    ::close(fd);
    r.ullBytes = end > kPayload ? static_cast<std::uint64_t>(end - kPayload) : 0;
    return r;
}
#endif

int Usage()
{
    std::fprintf(stderr, "usage: crc_bench count FILE [REPS] | read PATH FILE [REPS] | mem PATH MIB [REPS] | info\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "info") == 0) {
        std::printf("%s\n", CRC_PathName(CRC_SelectedPath()));
        return 0;
    }
    if (argc < 3) {
        return Usage();
    }
    const std::string strMode = argv[1];
    int iReps = 1;
    auto repsAt = [&](int i) {
        if (argc > i) {
            iReps = std::max(1, std::atoi(argv[i]));
        }
    };
    CRC_PATH_E enPath = CRC_PATH_SLICE;
    std::vector<std::uint8_t> mem;
    if (strMode == "count" || strMode == "count-status") {
#ifdef CRC_BENCH_ENGINE_ONLY
        return Usage();
#else
        if (strMode == "count-status") {
            UPDATE_StatusBegin(true);
        }
#endif
        repsAt(3);
    } else if (strMode == "read" || strMode == "mem") {
        if (argc < 4) {
            return Usage();
        }
        if (!ParsePath(argv[2], &enPath)) {
            std::fprintf(stderr, "crc_bench: path %s is not available here\n", argv[2]);
            return 2;
        }
        repsAt(4);
        if (strMode == "mem") {
            mem.resize(static_cast<std::size_t>(std::atoi(argv[3])) << 20);
            std::uint32_t x = 12345;
            for (auto &b : mem) {
                x = x * 1103515245u + 12345u;
                b = static_cast<std::uint8_t>(x >> 24);
            }
        }
    } else {
        return Usage();
    }

    Run best;
    double dBest = 1e30;
    for (int i = 0; i < iReps; ++i) {
        double t0 = Now();
        Run r;
        if (strMode == "mem") {
            r.uiCrc = CRC_MpegUpdatePath(enPath, mem.data(), mem.size(), 0xFFFFFFFFu);
            r.ullBytes = mem.size();
            r.bOk = true;
        } else if (strMode == "read") {
            r = ReadLoop(argv[3], enPath);
        } else {
#ifndef CRC_BENCH_ENGINE_ONLY
            r = CountLoop(argv[2]);
#endif
        }
        double dt = Now() - t0;
        if (!r.bOk) {
            std::fprintf(stderr, "crc_bench: cannot read %s\n", argv[strMode.starts_with("count") ? 2 : 3]);
            return 1;
        }
        if (dt < dBest) {
            dBest = dt;
            best = r;
        }
    }
    std::printf("0x%08" PRIx32 " %" PRIu64 " %.6f\n", best.uiCrc, best.ullBytes, dBest);
#ifndef CRC_BENCH_ENGINE_ONLY
    if (strMode == "count-status") {
        ::unlink(UPDATE_STATUS_FILE);
    }
#endif
    return 0;
}
