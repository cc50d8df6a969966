// Fills an MTD device with a pattern of its own and checks, byte for byte, what an update left:
// images where they were written, erased bytes after them, the pattern everywhere else.
//
//   chip_tool fill DEVICE SEED
//   chip_tool check DEVICE SEED [--image OFFSET:FILE] [--erased OFFSET:LENGTH] ...
//
// fill erases the whole device and writes the pattern of SEED over it. check reads all of it:
// each --image range must hold FILE, each --erased range 0xff, every other byte the pattern; it
// prints one line per region that differs (first offset, bytes that differ) and exits 1 then.
#include "unique_fd.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-abi.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

// Must stay a multiple of 8, since chunk offsets are passed to Pattern.
constexpr std::size_t CHUNK = 1 << 20;

// Every step can be undone (adding, xor with a right shift, multiplying by an odd number modulo
// 2^64), so different inputs never give the same word.
std::uint64_t Mix(std::uint64_t x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// The pattern's bytes at [ullOffset, ullOffset + ulLen); ullOffset a multiple of 8.
void Pattern(std::uint64_t ullSeed, std::uint64_t ullOffset, unsigned char *puc, std::size_t ulLen)
{
    // Each word depends only on the seed and its index on the device, not on how the range is cut
    // up: offset 16 with i = 8 is word 3. That lets check recompute what fill wrote without
    // storing it. Words are copied in the processor's byte order, so both runs need the same one.
    for (std::size_t i = 0; i < ulLen; i += 8) {
        std::uint64_t w = Mix(ullSeed ^ ((ullOffset + i) >> 3));
        // The last word is cut when the length is no multiple of 8, so nothing is written past the
        // buffer.
        std::memcpy(puc + i, &w, ulLen - i < 8 ? ulLen - i : 8);
    }
}

// A range of the device with its expected contents and the tally of bytes that differ. Check also
// uses one with length 0 for everything outside the given ranges.
struct REGION_S {
    std::uint64_t ullStart = 0;
    std::uint64_t ullLen = 0;
    std::string strFile; // empty: erased
    // The image's bytes, ullLen of them; left empty for an erased range.
    std::vector<unsigned char> data;
    std::uint64_t ullBad = 0;
    // An offset on the device, not within the region; it means something only when ullBad is not
    // 0.
    std::uint64_t ullFirstBad = 0;
};

// Prints the text for errno, so call it before anything else can change errno. Status 2 keeps a
// failed run apart from status 1, which reports differences.
[[noreturn]] void Die(const char *pszWhat, const std::string &strArg)
{
    std::fprintf(stderr, "chip_tool: %s %s: %s\n", pszWhat, strArg.c_str(), std::strerror(errno));
    std::exit(2);
}

std::uint64_t Number(const std::string &str)
{
    // strtoull reports overflow only through errno and does not clear it on success, so an old
    // error would otherwise look like a bad number.
    errno = 0;
    char *pszEnd = nullptr;
    // Base 0 takes the prefix into account: 0x20000 is 131072, and 010 is 8.
    std::uint64_t ull = std::strtoull(str.c_str(), &pszEnd, 0);
    // An empty text needs its own test, because strtoull stops at its terminator just as it does
    // after a complete number.
    if (str.empty() || *pszEnd != '\0' || errno != 0) {
        errno = EINVAL;
        Die("not a number:", str);
    }
    return ull;
}

std::vector<unsigned char> ReadWhole(const std::string &strFile)
{
    UniqueFd fd(::open(strFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        Die("cannot open", strFile);
    }
    std::vector<unsigned char> data;
    unsigned char buf[65536];
    for (;;) {
        // A read may return less than asked for, so bytes are appended until one returns 0, the
        // end of the file.
        ssize_t n = ::read(fd.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            Die("cannot read", strFile);
        }
        if (n == 0) {
            return data;
        }
        data.insert(data.end(), buf, buf + n);
    }
}

mtd_info_user Info(int iFd, const std::string &strDev)
{
    mtd_info_user st{};
    // Also turns away paths that are not MTD devices, as the request fails on them.
    if (::ioctl(iFd, MEMGETINFO, &st) != 0) {
        Die("not an MTD device:", strDev);
    }
    return st;
}

int Fill(const std::string &strDev, std::uint64_t ullSeed)
{
    UniqueFd fd(::open(strDev.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) {
        Die("cannot open", strDev);
    }
    const mtd_info_user stInfo = Info(fd.get(), strDev);
    // Flash has to be erased before it is written, one erase block per request. The 64-bit counter
    // cannot wrap when the step passes the end of a size near 4 GiB.
    for (std::uint64_t ull = 0; ull < stInfo.size; ull += stInfo.erasesize) {
        erase_info_user stErase{static_cast<std::uint32_t>(ull), stInfo.erasesize};
        if (::ioctl(fd.get(), MEMERASE, &stErase) != 0) {
            Die("cannot erase", strDev);
        }
    }
    std::vector<unsigned char> buf(CHUNK);
    for (std::uint64_t ull = 0; ull < stInfo.size; ull += CHUNK) {
        // The last chunk is shorter when the size is no multiple of CHUNK.
        std::size_t ulLen = stInfo.size - ull < CHUNK ? stInfo.size - ull : CHUNK;
        Pattern(ullSeed, ull, buf.data(), ulLen);
        // A partial write counts as a failure; it is not continued.
        if (::pwrite(fd.get(), buf.data(), ulLen, static_cast<off_t>(ull)) != static_cast<ssize_t>(ulLen)) {
            Die("cannot write", strDev);
        }
    }
    return 0;
}

int Check(const std::string &strDev, std::uint64_t ullSeed, std::vector<REGION_S> regions)
{
    UniqueFd fd(::open(strDev.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        Die("cannot open", strDev);
    }
    const std::uint64_t ullSize = Info(fd.get(), strDev).size;
    for (auto &r : regions) {
        if (r.ullStart + r.ullLen > ullSize) {
            std::fprintf(stderr, "chip_tool: region at 0x%" PRIx64 " of 0x%" PRIx64 " bytes ends past %s\n", r.ullStart,
                         r.ullLen, strDev.c_str());
            return 2;
        }
    }
    // Counts differing bytes that lie in none of the regions.
    REGION_S stRest; // the pattern
    std::vector<unsigned char> buf(CHUNK);
    std::vector<unsigned char> want(CHUNK);
    for (std::uint64_t ull = 0; ull < ullSize; ull += CHUNK) {
        std::size_t ulLen = ullSize - ull < CHUNK ? ullSize - ull : CHUNK;
        ssize_t n = ::pread(fd.get(), buf.data(), ulLen, static_cast<off_t>(ull));
        if (n != static_cast<ssize_t>(ulLen)) {
            Die("cannot read", strDev);
        }
        // What the chunk should hold: the pattern, with the regions laid over it.
        Pattern(ullSeed, ull, want.data(), ulLen);
        // Regions are laid down in command-line order, so where two overlap the later one sets the
        // expected bytes.
        for (const auto &r : regions) {
            // Cuts the region to this chunk. A region at 0x180000 of 0x100000 bytes covers
            // 0x180000 to 0x200000 in the second chunk; in the third it covers 0x200000 to
            // 0x280000, copied from 0x80000 in the file.
            std::uint64_t ullFrom = r.ullStart > ull ? r.ullStart : ull;
            std::uint64_t ullTo = r.ullStart + r.ullLen < ull + ulLen ? r.ullStart + r.ullLen : ull + ulLen;
            if (ullFrom >= ullTo) {
                continue;
            }
            if (r.strFile.empty()) {
                std::memset(want.data() + (ullFrom - ull), 0xff, ullTo - ullFrom);
            } else {
                std::memcpy(want.data() + (ullFrom - ull), r.data.data() + (ullFrom - r.ullStart), ullTo - ullFrom);
            }
        }
        // Matching chunks end here, so the search through the regions for each byte is paid only
        // where something differs.
        if (std::memcmp(buf.data(), want.data(), ulLen) == 0) {
            continue;
        }
        for (std::size_t i = 0; i < ulLen; ++i) {
            if (buf[i] == want[i]) {
                continue;
            }
            const std::uint64_t ullAt = ull + i;
            REGION_S *pst = &stRest;
            // Each differing byte is counted once, for the first region that contains it.
            for (auto &r : regions) {
                if (ullAt >= r.ullStart && ullAt < r.ullStart + r.ullLen) {
                    pst = &r;
                    break;
                }
            }
            // Offsets only rise during the scan, so the first one noted is the lowest.
            if (pst->ullBad++ == 0) {
                pst->ullFirstBad = ullAt;
            }
        }
    }
    int iRet = 0;
    // Added after the scan so that it is reported last; its length of 0 selects its label below.
    regions.push_back(std::move(stRest));
    for (const auto &r : regions) {
        if (r.ullBad != 0) {
            std::printf("%s: %s differs: %" PRIu64 " bytes, the first at 0x%" PRIx64 "\n", strDev.c_str(),
                        r.ullLen == 0 ? "the rest of the device (pattern)"
                                      : (r.strFile.empty() ? "an erased range" : r.strFile.c_str()),
                        r.ullBad, r.ullFirstBad);
            iRet = 1;
        }
    }
    return iRet;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: chip_tool fill DEVICE SEED | check DEVICE SEED [--image OFF:FILE] "
                             "[--erased OFF:LEN]...\n");
        return 2;
    }
    const std::string strCmd = argv[1];
    const std::string strDev = argv[2];
    const std::uint64_t ullSeed = Number(argv[3]);
    if (strCmd == "fill" && argc == 4) {
        return Fill(strDev, ullSeed);
    }
    // After the first four arguments, each option must come with its value, so the rest must be
    // even in number.
    if (strCmd != "check" || (argc - 4) % 2 != 0) {
        std::fprintf(stderr, "chip_tool: bad command line\n");
        return 2;
    }
    std::vector<REGION_S> regions;
    for (int i = 4; i < argc; i += 2) {
        const std::string strOpt = argv[i];
        const std::string strArg = argv[i + 1];
        // Only the first colon separates, so a file name may contain more of them.
        std::size_t ulColon = strArg.find(':');
        if ((strOpt != "--image" && strOpt != "--erased") || ulColon == std::string::npos) {
            std::fprintf(stderr, "chip_tool: bad region %s %s\n", strOpt.c_str(), strArg.c_str());
            return 2;
        }
        REGION_S r;
        r.ullStart = Number(strArg.substr(0, ulColon));
        if (strOpt == "--image") {
            r.strFile = strArg.substr(ulColon + 1);
            r.data = ReadWhole(r.strFile);
            // An image's length is the size of its file, which is read completely before the
            // device is opened.
            r.ullLen = r.data.size();
        } else {
            r.ullLen = Number(strArg.substr(ulColon + 1));
        }
        // Empty regions cover no byte, and Check takes a length of 0 to mean the rest of the
        // device, so they must not reach it.
        if (r.ullLen != 0) {
            regions.push_back(std::move(r));
        }
    }
    return Check(strDev, ullSeed, std::move(regions));
}
