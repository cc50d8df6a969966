// Arbitrary argument vectors through the command line parser: words split at NUL bytes.
#include "flash/layout.h"
#include "install/cmdline.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *pData, std::size_t ulSize)
{
    static const FLASH_LAYOUT_S *s_pstLayout = nullptr;
    // A static initialiser runs once, on the first input; later inputs reuse the layout.
    static bool s_bInit = FLASH_InitLayout(&s_pstLayout) == 0;
    (void)s_bInit;
    std::vector<std::string> words = {"update"};
    std::string cur;
    // The cap of 64 counts the leading "update". Consecutive NUL bytes give empty words, so "-a",
    // NUL, NUL, "b" becomes "update", "-a", "", "b".
    for (std::size_t i = 0; i < ulSize && words.size() < 64; ++i) {
        if (pData[i] == 0) {
            words.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(pData[i]));
        }
    }
    if (!cur.empty()) {
        words.push_back(cur);
    }
    std::vector<char *> argv;
    // Pointers are taken only after the last word is added, since a growing vector moves its
    // strings and would leave earlier pointers dangling.
    for (auto &w : words) {
        argv.push_back(w.data());
    }
    // As in main, the null pointer ends the vector but is not part of the count passed to the
    // parser.
    argv.push_back(nullptr);
    UPDATE_PARAM_S st{};
    char szUnknown[UPDATE_UNKNOWN_WORDS_SIZE] = {};
    // Accepted or refused, nothing else.
    const int iRet = UPDATE_ParseArgs(static_cast<int>(words.size()), argv.data(), &st, szUnknown, s_pstLayout);
    if (iRet != 0 && iRet != -1) {
        __builtin_trap();
    }
    // Every text field stays terminated within its size.
    if (memchr(st.szRemote, 0, sizeof(st.szRemote)) == nullptr || memchr(st.szUser, 0, sizeof(st.szUser)) == nullptr ||
        memchr(st.szPassword, 0, sizeof(st.szPassword)) == nullptr ||
        memchr(st.szPath, 0, sizeof(st.szPath)) == nullptr || memchr(st.szUrl, 0, sizeof(st.szUrl)) == nullptr ||
        memchr(szUnknown, 0, sizeof(szUnknown)) == nullptr) {
        __builtin_trap();
    }
    return 0;
}
