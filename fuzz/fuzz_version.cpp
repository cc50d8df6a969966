// Two version texts (split at the first NUL) through the version parser and the version rule.
#include "fuzz_quiet.h"
#include "package/ver_cmp.h"

#include <cstdint>
#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// A heap copy of exactly the text and its NUL, so a read past the end is caught.
std::unique_ptr<char[]> Exact(const std::string &s)
{
    std::unique_ptr<char[]> p(new char[s.size() + 1]);
    std::memcpy(p.get(), s.data(), s.size() + 1);
    return p;
}

bool EndsWithT(const char *psz)
{
    std::size_t n = strnlen(psz, VER_MAX_LEN);
    return n > 0 && psz[n - 1] == 'T';
}

void CheckParse(const char *psz)
{
    // Exactly sized outputs: a write past either is caught by the address checker.
    std::unique_ptr<char[]> type(new char[VER_TYPE_LEN + 1]);
    std::unique_ptr<char[]> value(new char[VER_VALUE_LEN + 1]);
    int iC = 7;
    int iRet = VER_Parse(psz, type.get(), value.get(), &iC);
    if ((iRet != 0 && iRet != 1) || (iC != 7 && iC != 1) || type[VER_TYPE_LEN] != '\0' ||
        value[VER_VALUE_LEN] != '\0') {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *pData, std::size_t ulSize)
{
    FuzzQuietStdout();
    const char *p = reinterpret_cast<const char *>(pData);
    const void *pNul = std::memchr(p, 0, ulSize);
    std::size_t ulFirst = pNul ? static_cast<const char *>(pNul) - p : ulSize;
    std::string first(p, ulFirst);
    std::string second = ulFirst < ulSize ? std::string(p + ulFirst + 1, ulSize - ulFirst - 1) : std::string();
    second = second.substr(0, second.find('\0'));
    auto img = Exact(first);
    auto board = Exact(second);

    CheckParse(img.get());
    CheckParse(board.get());
    int iRet = VER_Compare(img.get(), board.get());
    if (iRet < -1 || iRet > 1) {
        __builtin_trap();
    }
    // A version is never newer or older than itself, except that a trial build is always taken.
    if (VER_Compare(img.get(), img.get()) != (EndsWithT(img.get()) ? 1 : 0)) {
        __builtin_trap();
    }
    return 0;
}
