// Head texts, compatibility lists and board types through the head split and the board check.
// Areas are exactly as large as in the package and need not hold a NUL.
#include "fuzz_quiet.h"
#include "package/decision.h"
#include "package/packet.h"

#include <cstdint>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The fields the head area yields: cut at its last byte when it holds no NUL, split at '$'.
std::vector<std::string> ExpectedFields(const std::string &area)
{
    std::string text = area.substr(0, area.find('\0'));
    if (text.size() == area.size() && !area.empty()) {
        text.pop_back();
    }
    std::vector<std::string> fields;
    std::size_t ulPos = 0;
    // The fourth field ends at the next '$' and anything after it is dropped: "a$b$c$d$e" gives a,
    // b, c and d. Empty text still gives one empty field.
    while (fields.size() < 4) {
        std::size_t ulSep = text.find('$', ulPos);
        fields.push_back(text.substr(ulPos, ulSep == std::string::npos ? std::string::npos : ulSep - ulPos));
        if (ulSep == std::string::npos) {
            break;
        }
        ulPos = ulSep + 1;
    }
    return fields;
}

// Models the board check: whether one of the first UPDATE_COMPAT_MAX_NAMES names of the
// '$'-separated list equals the board type within UPDATE_COMPAT_NAME_LEN characters. The list text
// is cut as in ExpectedFields.
bool ExpectedCompat(const std::string &area, std::string_view board)
{
    std::string text = area.substr(0, area.find('\0'));
    if (text.size() == area.size() && !area.empty()) {
        text.pop_back();
    }
    std::size_t ulPos = 0;
    for (std::size_t i = 0; i < UPDATE_COMPAT_MAX_NAMES; ++i) {
        std::size_t ulSep = text.find('$', ulPos);
        std::string_view name(text);
        name = name.substr(ulPos, ulSep == std::string::npos ? std::string::npos : ulSep - ulPos);
        // Cutting both sides makes names that differ only past the limit equal. An empty name
        // matches only an empty board type.
        if (name.substr(0, UPDATE_COMPAT_NAME_LEN) == board.substr(0, UPDATE_COMPAT_NAME_LEN)) {
            return true;
        }
        if (ulSep == std::string::npos) {
            break;
        }
        ulPos = ulSep + 1;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *pData, std::size_t ulSize)
{
    FuzzQuietStdout();
    // Input: head area, compatibility list area, board type (the rest, up to a NUL).
    std::string in(reinterpret_cast<const char *>(pData), ulSize);
    std::string head = in.substr(0, PACKET_HEAD_TEXT_SIZE);
    // Short input is padded with NUL bytes; a full head area may have none, which exercises the
    // cut at the last byte.
    head.resize(PACKET_HEAD_TEXT_SIZE, '\0');
    std::string list =
        in.size() > PACKET_HEAD_TEXT_SIZE ? in.substr(PACKET_HEAD_TEXT_SIZE, PACKET_COMPAT_LIST_SIZE) : std::string();
    list.resize(PACKET_COMPAT_LIST_SIZE, '\0');
    std::string board = in.size() > PACKET_HEAD_TEXT_SIZE + PACKET_COMPAT_LIST_SIZE
                            ? in.substr(PACKET_HEAD_TEXT_SIZE + PACKET_COMPAT_LIST_SIZE)
                            : std::string("NVR");
    // The check gets the board type as a C string, so the model must see the same text up to the
    // first NUL.
    board = board.substr(0, board.find('\0'));

    // A heap block of exactly the area's size, with no terminator added, lets a memory checker
    // catch a read past its end.
    std::unique_ptr<char[]> headArea(new char[PACKET_HEAD_TEXT_SIZE]);
    std::memcpy(headArea.get(), head.data(), PACKET_HEAD_TEXT_SIZE);
    PACKET_HEAD_FIELDS_S stFields;
    PACKET_SplitHead(headArea.get(), PACKET_HEAD_TEXT_SIZE, &stFields);
    std::vector<std::string> want = ExpectedFields(head);
    const char *apszGot[] = {stFields.szInnerVersion, stFields.szUnnamed, stFields.szPubVersion, stFields.szCrcSum};
    const std::size_t aulMax[] = {PACKET_INNER_VERSION_MAX, PACKET_UNNAMED_MAX, PACKET_PUB_VERSION_MAX,
                                  PACKET_CRC_SUM_MAX};
    if (stFields.iFieldCount != static_cast<int>(want.size())) {
        __builtin_trap();
    }
    for (std::size_t i = 0; i < 4; ++i) {
        std::size_t n = strnlen(apszGot[i], aulMax[i] + 1);
        std::string expect = i < want.size() ? want[i].substr(0, aulMax[i]) : std::string();
        // The length test comes first: without a terminator in the allowed room, the comparison
        // would read on past the field. Fields beyond the count must be empty.
        if (n > aulMax[i] || expect != apszGot[i]) {
            __builtin_trap();
        }
    }
    // The value is not compared; the call only has to survive any text.
    PACKET_CrcSumValue(stFields.szCrcSum);

    std::unique_ptr<char[]> listArea(new char[PACKET_COMPAT_LIST_SIZE]);
    std::memcpy(listArea.get(), list.data(), PACKET_COMPAT_LIST_SIZE);
    int iRet = UPDATE_CheckBoardCompat(listArea.get(), board.c_str(), PACKET_COMPAT_LIST_SIZE);
    if (iRet != (ExpectedCompat(list, board) ? 0 : -1)) {
        __builtin_trap();
    }
    return 0;
}
