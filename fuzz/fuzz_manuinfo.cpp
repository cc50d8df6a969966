// Manufacturing information files through the adapter, the device's parameters given by the input.
// Input: one byte saying which items the device answers, one byte for the answers' length, the file.
#include "custom/manuinfo.h"
#include "update_device.h"

#include "update_log.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// The position in this table is also the item's bit in the answer mask and picks its fill letter,
// so all three follow the order here.
constexpr const char *g_apszItems[] = {"DEVICE_SERIAL_NUMBER", "MAC_ADDRESS", "BOARD_SERIAL_NUMBER"};
constexpr std::size_t PIECE_MAX = 511; // the adapter judges a line by its first 511 characters

// A file that cannot be opened reads as empty text.
std::string ReadAll(const std::string &path)
{
    std::string s;
    FILE *pst = std::fopen(path.c_str(), "re");
    if (pst == nullptr) {
        return s;
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), pst)) > 0) {
        s.append(buf, n);
    }
    std::fclose(pst);
    return s;
}

// ulLen counts the newline, and the resize either pads or cuts the text before it. Item 1 with
// length 15 gives "MAC_ADDRESS:bb" and a newline; with length 5 only "MAC_" and a newline are
// left.
std::string DeviceLine(std::size_t ulItem, std::size_t ulLen)
{
    std::string line = std::string(g_apszItems[ulItem]) + ":";
    line.resize(ulLen > 0 ? ulLen - 1 : 0, static_cast<char>('a' + ulItem));
    return ulLen > 0 ? line + "\n" : std::string();
}

// What the adapted copy must be: lines whose key starts with an answered item become the answer.
std::string Expected(const std::string &file, unsigned uMask, std::size_t ulAnswer)
{
    std::string out;
    std::size_t ulPos = 0;
    while (ulPos < file.size()) {
        std::size_t ulEnd = file.find('\n', ulPos);
        // The line keeps its newline, so copied lines come out byte for byte; a last line without
        // one runs to the end of the file.
        ulEnd = ulEnd == std::string::npos ? file.size() : ulEnd + 1;
        std::string line = file.substr(ulPos, ulEnd - ulPos);
        ulPos = ulEnd;
        std::string piece = line.substr(0, PIECE_MAX);
        // Leading colons do not count as part of the key, so "::MAC_ADDRESS:x" is still a line of
        // MAC_ADDRESS. A piece made only of colons has no key and matches nothing.
        std::size_t ulStart = piece.find_first_not_of(':');
        bool bReplaced = false;
        for (std::size_t i = 0; i < 3 && ulStart != std::string::npos; ++i) {
            if (piece.compare(ulStart, std::strlen(g_apszItems[i]), g_apszItems[i]) == 0) {
                // A line whose item the device does not answer is recognised but kept, and the
                // search stops there because no item name is the start of another.
                if ((uMask & (1u << i)) != 0 && ulAnswer > 0) {
                    out += DeviceLine(i, ulAnswer);
                    bReplaced = true;
                }
                break;
            }
        }
        if (!bReplaced) {
            // The whole line is kept, not the piece, so text after the first 511 characters
            // survives.
            out += line;
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *pData, std::size_t ulSize)
{
    static std::string s_dir = [] {
        int iNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(iNull, STDOUT_FILENO);
        // Under TMPDIR: scripts/fuzz.sh gives each target a directory it removes afterwards.
        const char *pszTmp = std::getenv("TMPDIR");
        std::string strTemplate =
            std::string(pszTmp != nullptr && *pszTmp != '\0' ? pszTmp : "/tmp") + "/fuzz_manuinfo.XXXXXX";
        const char *psz = mkdtemp(strTemplate.data());
        return std::string(psz ? psz : "/tmp");
    }();
    if (ulSize < 2) {
        return 0;
    }
    // Static: the device's reader is a plain function.
    static unsigned uMask;
    static std::size_t ulAnswer;
    uMask = pData[0];
    ulAnswer = static_cast<std::size_t>(pData[1]) * 2 + (pData[0] >> 7); // 0..511
    std::string file(reinterpret_cast<const char *>(pData + 2), ulSize - 2);
    std::string in = s_dir + "/in.txt";
    std::string out = s_dir + "/out.txt";
    {
        FILE *pst = std::fopen(in.c_str(), "we");
        if (pst == nullptr) {
            return 0;
        }
        std::fwrite(file.data(), 1, file.size(), pst);
        std::fclose(pst);
    }
    auto fnRead = [](const char *pszPipeline, char *pszLine, std::size_t ulLineSize) -> long {
        for (std::size_t i = 0; i < 3; ++i) {
            // The pipeline names its item last.
            std::string pipeline(pszPipeline);
            std::string name(g_apszItems[i]);
            if (pipeline.size() >= name.size() &&
                pipeline.compare(pipeline.size() - name.size(), name.size(), name) == 0) {
                if ((uMask & (1u << i)) == 0 || ulAnswer == 0 || ulLineSize <= ulAnswer) {
                    return -1;
                }
                std::string line = DeviceLine(i, ulAnswer);
                std::memcpy(pszLine, line.c_str(), line.size() + 1);
                return static_cast<long>(line.size());
            }
        }
        __builtin_trap(); // asked for an item the device does not keep
    };
    UPDATE_DEVICE_S stDevice{};
    stDevice.pfnReadNvram = fnRead;
    int iRet = 0;
    {
        const UpdateDeviceGuard device(stDevice);
        iRet = UPDATE_AdaptManuInfo(in.c_str(), out.c_str());
    }
    if (iRet != 0) {
        __builtin_trap();
    }
    if (ReadAll(out) != Expected(file, uMask, ulAnswer)) {
        __builtin_trap();
    }
    return 0;
}
