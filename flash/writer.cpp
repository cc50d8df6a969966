#include "writer.h"

#include "flash/layout.h"
#include "unique_fd.h"
#include "update_clock.h"
#include "update_log.h"
#include "update_types.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr FLASH_TOOLS_S DEVICE_TOOLS = {UPDATE_TMP_BUSYBOX, "/bin/busybox", "/usr/sbin/nandwrite"};
constexpr std::size_t WORD_SLOT = FLASH_CMD_MAX_WORD_LEN + 1;

FLASH_TOOLS_S g_stTools = DEVICE_TOOLS;

// Runs a word list under the command limits; the length of the line the words make has
// already been checked by the caller.
int RunWordsChecked(const char *const *apszWords, std::size_t ulCount)
{
    UniqueMalloc<char> pBlock(static_cast<char *>(std::calloc(FLASH_CMD_MAX_WORDS + 1, WORD_SLOT)));
    if (!pBlock) {
        return errno;
    }
    std::array<char *, FLASH_CMD_MAX_WORDS + 1> apszArgv{};
    for (std::size_t i = 0; i < ulCount; ++i) {
        std::size_t ulLen = std::strlen(apszWords[i]);
        if (i >= static_cast<std::size_t>(FLASH_CMD_MAX_WORDS) || ulLen >= WORD_SLOT) {
            UPDATE_LOG("Invalid argument: arg num %d arg len %d\n", static_cast<int>(i), static_cast<int>(ulLen));
            return -1;
        }
        char *pszSlot = pBlock.get() + i * WORD_SLOT;
        std::memcpy(pszSlot, apszWords[i], ulLen + 1);
        apszArgv[i] = pszSlot;
    }
    apszArgv[ulCount < apszArgv.size() ? ulCount : apszArgv.size() - 1] = nullptr;
    return UPDATE_RunArgv(apszArgv.data());
}

std::size_t LineLength(const std::vector<std::string> &words)
{
    std::size_t ulLen = 0;
    for (const auto &word : words) {
        ulLen += word.size();
    }
    return ulLen + (words.empty() ? 0 : words.size() - 1);
}

std::string JoinWords(const std::vector<std::string> &words)
{
    std::string strLine;
    for (const auto &word : words) {
        if (!strLine.empty()) {
            strLine += ' ';
        }
        strLine += word;
    }
    return strLine;
}

// A word list built by the writer: each path and number stays exactly one argument.
int RunWords(const std::vector<std::string> &words)
{
    std::size_t ulLen = LineLength(words);
    if (ulLen > static_cast<std::size_t>(FLASH_CMD_MAX_LEN)) {
        UPDATE_LOG("Invalid argument: cmd len %d\n", static_cast<int>(ulLen));
        return -1;
    }
    std::vector<const char *> apszWords;
    apszWords.reserve(words.size());
    for (const auto &word : words) {
        apszWords.push_back(word.c_str());
    }
    return RunWordsChecked(apszWords.data(), apszWords.size());
}

bool SameText(const char *pszA, const char *pszB)
{
    return pszA != nullptr && pszB != nullptr && std::strcmp(pszA, pszB) == 0;
}

const char *SlotDevice(int iSlot)
{
    return g_pstFlashLayout != nullptr ? g_pstFlashLayout->astComp[iSlot].pszDevice : nullptr;
}

struct VARIANT_S {
    const char *pszTool;   // multi-call tool for flashcp and flash_eraseall
    bool bWholeChip;       // NOR images go to the whole-chip device at a chip offset
};

int WriteWith(const VARIANT_S &stVariant, const char *pszDevice, const char *pszFile, std::uint32_t ulFlashType,
              std::uint32_t ulFileOffset, std::uint32_t ulFileLength, std::uint32_t ulFlashOffset)
{
    const bool bBigPart = SameText(pszDevice, SlotDevice(FLASH_SLOT_PROGRAM)) ||
                          SameText(pszDevice, SlotDevice(FLASH_SLOT_ACTIVEX));
    UPDATE_LOG("Begin write flash, mtd:%s\n", pszDevice);

    if (ulFlashType == FLASH_TYPE_NOR) {
        std::vector<std::string> words;
        // Only the layout's own pointer marks the configuration partition here.
        if (pszDevice == SlotDevice(FLASH_SLOT_CONFIG)) {
            words = {stVariant.pszTool, "flash_eraseall", pszDevice};
        } else {
            words = {stVariant.pszTool, "flashcp", "-g", std::to_string(ulFileOffset), "-l",
                     std::to_string(ulFileLength), "-o", std::to_string(ulFlashOffset), pszFile,
                     stVariant.bWholeChip ? FLASH_CHIP_DEVICE : pszDevice};
        }
        UPDATE_LOG("%s", JoinWords(words).c_str());
        for (int i = 0; i < FLASH_WRITE_ATTEMPTS; ++i) {
            int iRet = RunWords(words);
            if (iRet == 0) {
                break;
            }
            UPDATE_LOG("NOR flash write failed[%d] error [%d]\n", i, iRet);
            if (i == FLASH_WRITE_ATTEMPTS - 1) {
                UPDATE_LOG("NOR flash write final failed.");
                return -1;
            }
            UPDATE_Sleep(1);
        }
    } else {
        std::vector<std::string> erase = {stVariant.pszTool, "flash_eraseall", pszDevice};
        UPDATE_LOG("%s", JoinWords(erase).c_str());
        int iRet = RunWords(erase);
        if (iRet != 0) {
            UPDATE_LOGF("Erase flash failed, err=%d\n", iRet);
            UPDATE_LOG("Erase flash failed.");
            return iRet;
        }
        if (!SameText(pszDevice, SlotDevice(FLASH_SLOT_CONFIG))) {
            std::vector<std::string> words = {g_stTools.pszNandWrite, bBigPart ? "-o" : "-p", pszDevice, "-g",
                                              std::to_string(ulFileOffset), "-l", std::to_string(ulFileLength),
                                              "-m", pszFile};
            UPDATE_LOG("%s", JoinWords(words).c_str());
            for (int i = 0; i < FLASH_WRITE_ATTEMPTS; ++i) {
                iRet = RunWords(words);
                if (iRet == 0) {
                    break;
                }
                UPDATE_LOG("NAND flash write failed[%d].\n", i);
                if (i == FLASH_WRITE_ATTEMPTS - 1) {
                    UPDATE_LOG("NAND flash write final failed.");
                    return -1;
                }
                UPDATE_Sleep(1);
            }
        }
    }
    UPDATE_LOG("Write flash over.");
    return 0;
}

} // namespace

void FLASH_SetTools(const FLASH_TOOLS_S *pstTools)
{
    g_stTools = pstTools != nullptr ? *pstTools : DEVICE_TOOLS;
}

int FUNC_ExecCmdLine(const char *pszCmd)
{
    std::size_t ulLen = std::strlen(pszCmd);
    if (ulLen > static_cast<std::size_t>(FLASH_CMD_MAX_LEN)) {
        UPDATE_LOG("Invalid argument: cmd len %d\n", static_cast<int>(ulLen));
        return -1;
    }
    std::array<char, FLASH_CMD_MAX_LEN + 1> szWork{};
    std::memcpy(szWork.data(), pszCmd, ulLen);
    // A line of 511 characters holds at most 256 words.
    std::array<const char *, (FLASH_CMD_MAX_LEN + 1) / 2 + 1> apszWords{};
    std::size_t ulCount = 0;
    char *pszSave = nullptr;
    for (char *pszWord = strtok_r(szWork.data(), " \t", &pszSave); pszWord != nullptr;
         pszWord = strtok_r(nullptr, " \t", &pszSave)) {
        apszWords[ulCount++] = pszWord;
    }
    return RunWordsChecked(apszWords.data(), ulCount);
}

int FLASH_WritePart(const char *pszDevice, const char *pszFile, std::uint32_t ulFlashType,
                    std::uint32_t ulFileOffset, std::uint32_t ulFileLength, std::uint32_t ulFlashOffset)
{
    return WriteWith(VARIANT_S{g_stTools.pszPartTool, true}, pszDevice, pszFile, ulFlashType, ulFileOffset,
                     ulFileLength, ulFlashOffset);
}

int FLASH_WriteImage(const char *pszDevice, const char *pszFile, std::uint32_t ulFlashType,
                     std::uint32_t ulFileOffset, std::uint32_t ulFileLength, std::uint32_t ulFlashOffset)
{
    return WriteWith(VARIANT_S{g_stTools.pszImageTool, false}, pszDevice, pszFile, ulFlashType, ulFileOffset,
                     ulFileLength, ulFlashOffset);
}
