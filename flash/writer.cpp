#include "writer.h"
#include "update_result.h"

#include "update_device.h"

#include "flash/layout.h"
#include "flash/readback.h"
#include "unique_fd.h"
#include "update_clock.h"
#include "cmd.h"
#include "update_log.h"
#include "update_status_file.h"
#include "update_types.h"

#include <array>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One word of up to 63 characters plus its terminator.
constexpr std::size_t WORD_SLOT = FLASH_CMD_MAX_WORD_LEN + 1;

// The device record's tool, or the device's own.
const char *Tool(const char *pszRecord, const char *pszOwn)
{
    return pszRecord != nullptr ? pszRecord : pszOwn;
}

// Runs a word list under the command limits; the length of the line the words make has
// already been checked by the caller.
int RunWordsChecked(const char *const *apszWords, std::size_t ulCount)
{
    UniqueMalloc<char> pBlock(static_cast<char *>(std::calloc(FLASH_CMD_MAX_WORDS + 1, WORD_SLOT)));
    if (!pBlock) {
        // Callers are given the system's error number here, as a failed attempt of its own.
        return errno;
    }
    std::array<char *, FLASH_CMD_MAX_WORDS + 1> apszArgv{};
    for (std::size_t i = 0; i < ulCount; ++i) {
        std::size_t ulLen = std::strlen(apszWords[i]);
        if (i >= static_cast<std::size_t>(FLASH_CMD_MAX_WORDS) || ulLen >= WORD_SLOT) {
            UPDATE_LOG("Invalid argument: arg num %d arg len %d\n", static_cast<int>(i), static_cast<int>(ulLen));
            return UPDATE_RET_FAILED;
        }
        char *pszSlot = pBlock.get() + i * WORD_SLOT;
        std::memcpy(pszSlot, apszWords[i], ulLen + 1);
        apszArgv[i] = pszSlot;
    }
    apszArgv[ulCount < apszArgv.size() ? ulCount : apszArgv.size() - 1] = nullptr;
    return UPDATE_RunArgv(apszArgv.data());
}

// A word list built by the writer: each path and number stays exactly one argument.
int RunWords(const UpdateArgv &words)
{
    std::size_t ulLen = words.Join().size();
    if (ulLen > static_cast<std::size_t>(FLASH_CMD_MAX_LEN)) {
        UPDATE_LOG("Invalid argument: cmd len %d\n", static_cast<int>(ulLen));
        return UPDATE_RET_FAILED;
    }
    std::vector<char *> apszWords = words.Pointers();
    return RunWordsChecked(apszWords.data(), words.Size());
}

// A null on either side never matches, so without a layout no device is taken for one of its
// slots.
bool SameText(const char *pszA, const char *pszB)
{
    return pszA != nullptr && pszB != nullptr && std::strcmp(pszA, pszB) == 0;
}

const char *SlotDevice(const FLASH_LAYOUT_S *pstLayout, int iSlot)
{
    return pstLayout != nullptr ? pstLayout->astComp[iSlot].pszDevice : nullptr;
}

// The runner's refusal of a word list, as it logs it; empty when it takes the list.
std::string WordsRefusal(const UpdateArgv &words)
{
    // Repeats the limits of RunWords and RunWordsChecked without running anything, so a change to
    // either has to be made here as well. A 64-character word at index 2 gives "Invalid argument:
    // arg num 2 arg len 64". An empty list is accepted.
    char szWhy[96] = "";
    std::size_t ulLen = words.Join().size();
    if (ulLen > static_cast<std::size_t>(FLASH_CMD_MAX_LEN)) {
        std::snprintf(szWhy, sizeof(szWhy), "Invalid argument: cmd len %d", static_cast<int>(ulLen));
        return szWhy;
    }
    for (std::size_t i = 0; i < words.Size(); ++i) {
        if (i >= static_cast<std::size_t>(FLASH_CMD_MAX_WORDS) || words[i].size() >= WORD_SLOT) {
            std::snprintf(szWhy, sizeof(szWhy), "Invalid argument: arg num %d arg len %d", static_cast<int>(i),
                          static_cast<int>(words[i].size()));
            return szWhy;
        }
    }
    return {};
}

void LogAttemptFailed(bool bNor, int iAttempt, int iRet)
{
    if (bNor) {
        UPDATE_LOG("NOR flash write failed[%d] error [%d]\n", iAttempt, iRet);
    } else {
        UPDATE_LOG("NAND flash write failed[%d].\n", iAttempt);
    }
}

// Runs the NOR write command up to ten times with the procedure's messages; 0 or -1. The
// flashcp applet verifies what it wrote itself.
int RunNorAttempts(const UpdateArgv &words)
{
    for (int i = 0; i < FLASH_WRITE_ATTEMPTS; ++i) {
        int iRet = RunWords(words);
        if (iRet == 0) {
            return 0;
        }
        LogAttemptFailed(true, i, iRet);
        if (i == FLASH_WRITE_ATTEMPTS - 1) {
            UPDATE_LOG("NOR flash write final failed.");
            return UPDATE_RET_FAILED;
        }
        UPDATE_Sleep(1);
    }
    return UPDATE_RET_FAILED;
}

// The NAND erase with its messages: 0, or the erase command's result.
int RunErase(const FLASH_WRITE_S &stWrite)
{
    UPDATE_LOG("%s", stWrite.argvErase.Join().c_str());
    FLASH_ProgressPhase(UPDATE_PHASE_ERASE, 0);
    int iRet = RunWords(stWrite.argvErase);
    if (iRet != 0) {
        UPDATE_LOGF("Erase flash failed, err=%d\n", iRet);
        UPDATE_LOG("Erase flash failed.");
    }
    return iRet;
}

long long MsSince(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// Whether the partition now reads back as the image region; logs why not.
bool ReadsBack(const FLASH_WRITE_S &stWrite)
{
    auto pfnReadBack = UPDATE_Device().pfnReadBack != nullptr ? UPDATE_Device().pfnReadBack : FLASH_ReadBack;
    std::string strWhy;
    FLASH_ProgressPhase(UPDATE_PHASE_VERIFY, stWrite.ulFileLength);
    if (pfnReadBack(stWrite.pszDevice, stWrite.strFile.c_str(), stWrite.ulFileOffset, stWrite.ulFileLength, &strWhy) ==
        0) {
        return true;
    }
    UPDATE_LOG("Read back of %s failed: %s.", stWrite.pszDevice, strWhy.c_str());
    return false;
}

// The NAND write after the erase: up to ten attempts, each one the write and its read-back;
// after a read-back that failed the partition is erased again, since NAND pages that hold
// data cannot be programmed anew. 0, -1, or the result of an erase that failed.
int RunNandAttempts(const FLASH_WRITE_S &stWrite)
{
    bool bErase = false;
    for (int i = 0; i < FLASH_WRITE_ATTEMPTS; ++i) {
        if (bErase) {
            if (int iErase = RunErase(stWrite); iErase != 0) {
                return iErase;
            }
        }
        // The device's tool tells nothing on the way: its start and its end.
        FLASH_ProgressPhase(UPDATE_PHASE_WRITE, stWrite.ulFileLength);
        const auto tWrite = std::chrono::steady_clock::now();
        int iRet = RunWords(stWrite.argvWrite);
        bErase = false;
        if (iRet == 0) {
            FLASH_ProgressBytes(stWrite.ulFileLength);
            const long long llWriteMs = MsSince(tWrite);
            const auto tRead = std::chrono::steady_clock::now();
            if (ReadsBack(stWrite)) {
                // What the read-back costs against the write, for the log file.
                UPDATE_LOGF("%s read back in %lld ms, written in %lld ms\n", stWrite.pszDevice, MsSince(tRead),
                            llWriteMs);
                return 0;
            }
            iRet = UPDATE_RET_FAILED;
            bErase = true;
        }
        LogAttemptFailed(false, i, iRet);
        if (i == FLASH_WRITE_ATTEMPTS - 1) {
            UPDATE_LOG("NAND flash write final failed.");
            return UPDATE_RET_FAILED;
        }
        UPDATE_Sleep(1);
    }
    return UPDATE_RET_FAILED;
}

// A write built and refused before anything is erased when the runner would not take it.
int BuildAndRun(const FLASH_LAYOUT_S *pstLayout, bool bImage, const char *pszDevice, const char *pszFile,
                std::uint32_t ulFlashType, std::uint32_t ulFileOffset, std::uint32_t ulFileLength,
                std::uint32_t ulFlashOffset)
{
    FLASH_WRITE_S stWrite;
    FLASH_BuildWrite(pstLayout, bImage, pszDevice, pszFile, ulFlashType, ulFileOffset, ulFileLength, ulFlashOffset,
                     &stWrite);
    const UPDATE_FAULT_S stFault = FLASH_CheckWords(stWrite);
    if (stFault.Failed()) {
        UPDATE_LOG("Begin write flash, mtd:%s\n", pszDevice);
        UPDATE_LOG("%s", stFault.strReason.c_str());
        UPDATE_LOG("Write refused, %s left untouched.", pszDevice);
        return UPDATE_RET_FAILED;
    }
    return FLASH_RunWrite(stWrite);
}

} // namespace

int FUNC_ExecCmdLine(const char *pszCmd)
{
    std::size_t ulLen = std::strlen(pszCmd);
    if (ulLen > static_cast<std::size_t>(FLASH_CMD_MAX_LEN)) {
        UPDATE_LOG("Invalid argument: cmd len %d\n", static_cast<int>(ulLen));
        return UPDATE_RET_FAILED;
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

void FLASH_BuildWrite(const FLASH_LAYOUT_S *pstLayout, bool bImage, const char *pszDevice, const char *pszFile,
                      std::uint32_t ulFlashType, std::uint32_t ulFileOffset, std::uint32_t ulFileLength,
                      std::uint32_t ulFlashOffset, FLASH_WRITE_S *pstWrite)
{
    const UPDATE_DEVICE_S &stDev = UPDATE_Device();
    const char *pszTool =
        bImage ? Tool(stDev.pszImageTool, "/bin/busybox") : Tool(stDev.pszPartTool, UPDATE_TMP_BUSYBOX);
    FLASH_WRITE_S stWrite;
    stWrite.pszDevice = pszDevice;
    stWrite.pszTarget = pszDevice;
    stWrite.ulFlashType = ulFlashType;
    stWrite.ulFileOffset = ulFileOffset;
    stWrite.ulFileLength = ulFileLength;
    stWrite.ulFlashOffset = ulFlashOffset;
    stWrite.strFile = pszFile != nullptr ? pszFile : "";
    if (ulFlashType == FLASH_TYPE_NOR) {
        // Only the layout's own pointer marks the configuration partition here.
        if (pszDevice == SlotDevice(pstLayout, FLASH_SLOT_CONFIG)) {
            stWrite.argvWrite = {pszTool, "flash_eraseall", pszDevice};
        } else {
            if (!bImage) {
                stWrite.pszTarget = FLASH_CHIP_DEVICE;
            }
            stWrite.argvWrite = {pszTool, "flashcp",
                                 "-g",    std::to_string(ulFileOffset),
                                 "-l",    std::to_string(ulFileLength),
                                 "-o",    std::to_string(ulFlashOffset),
                                 pszFile, stWrite.pszTarget};
        }
    } else {
        const bool bBigPart = SameText(pszDevice, SlotDevice(pstLayout, FLASH_SLOT_PROGRAM)) ||
                              SameText(pszDevice, SlotDevice(pstLayout, FLASH_SLOT_ACTIVEX));
        stWrite.argvErase = {pszTool, "flash_eraseall", pszDevice};
        if (!SameText(pszDevice, SlotDevice(pstLayout, FLASH_SLOT_CONFIG))) {
            stWrite.argvWrite = {Tool(stDev.pszNandWrite, "/usr/sbin/nandwrite"),
                                 bBigPart ? "-o" : "-p",
                                 pszDevice,
                                 "-g",
                                 std::to_string(ulFileOffset),
                                 "-l",
                                 std::to_string(ulFileLength),
                                 "-m",
                                 pszFile};
        }
    }
    *pstWrite = std::move(stWrite);
}

UPDATE_FAULT_S FLASH_CheckWords(const FLASH_WRITE_S &stWrite)
{
    std::string strWhy = WordsRefusal(stWrite.argvErase);
    if (strWhy.empty()) {
        strWhy = WordsRefusal(stWrite.argvWrite);
    }
    return strWhy.empty() ? UPDATE_FAULT_S{} : UPDATE_DeviceFault(stWrite.pszDevice, std::move(strWhy));
}

std::vector<std::string> FLASH_WriteTools(const FLASH_WRITE_S &stWrite)
{
    std::vector<std::string> vecTools;
    for (const UpdateArgv *pArgv : {&stWrite.argvErase, &stWrite.argvWrite}) {
        if (!pArgv->Empty()) {
            vecTools.push_back((*pArgv)[0]);
        }
    }
    return vecTools;
}

int FLASH_RunWrite(const FLASH_WRITE_S &stWrite)
{
    UPDATE_LOG("Begin write flash, mtd:%s\n", stWrite.pszDevice);
    if (stWrite.ulFlashType == FLASH_TYPE_NOR) {
        UPDATE_LOG("%s", stWrite.argvWrite.Join().c_str());
        // The applet erases (and writes and reads back), telling the status file as it goes.
        FLASH_ProgressPhase(UPDATE_PHASE_ERASE, 0);
        if (RunNorAttempts(stWrite.argvWrite) != 0) {
            return UPDATE_RET_FAILED;
        }
    } else {
        if (int iRet = RunErase(stWrite); iRet != 0) {
            return iRet;
        }
        if (!stWrite.argvWrite.Empty()) {
            UPDATE_LOG("%s", stWrite.argvWrite.Join().c_str());
            if (int iRet = RunNandAttempts(stWrite); iRet != 0) {
                return iRet;
            }
        }
    }
    UPDATE_LOG("Write flash over.");
    return 0;
}

void FLASH_ProgressPhase(UPDATE_PHASE_E ePhase, std::uint64_t ullTotal)
{
    UPDATE_StatusPhase(ePhase, ullTotal);
}

void FLASH_ProgressBytes(std::uint64_t ullDone, std::uint64_t ullTotal)
{
    UPDATE_StatusBytes(ullDone, ullTotal);
}

int FLASH_WritePart(const FLASH_LAYOUT_S *pstLayout, const char *pszDevice, const char *pszFile,
                    std::uint32_t ulFlashType, std::uint32_t ulFileOffset, std::uint32_t ulFileLength,
                    std::uint32_t ulFlashOffset)
{
    return BuildAndRun(pstLayout, false, pszDevice, pszFile, ulFlashType, ulFileOffset, ulFileLength, ulFlashOffset);
}

int FLASH_WriteImage(const FLASH_LAYOUT_S *pstLayout, const char *pszDevice, const char *pszFile,
                     std::uint32_t ulFlashType, std::uint32_t ulFileOffset, std::uint32_t ulFileLength,
                     std::uint32_t ulFlashOffset)
{
    return BuildAndRun(pstLayout, true, pszDevice, pszFile, ulFlashType, ulFileOffset, ulFileLength, ulFlashOffset);
}
