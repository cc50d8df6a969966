// The partition writer: every component reaches flash through here.
#pragma once

#include <cstdint>

// Limits of a command run word by word without a shell.
constexpr int FLASH_CMD_MAX_LEN = 511;      // characters of the whole line
constexpr int FLASH_CMD_MAX_WORDS = 30;
constexpr int FLASH_CMD_MAX_WORD_LEN = 63;  // characters of one word
constexpr int FLASH_WRITE_ATTEMPTS = 10;

// Splits pszCmd at blanks and tabs and runs it without a shell: the exit status, -1 when the
// line or a word is too long or the command did not exit normally, or the system error number
// when the word buffer cannot be allocated.
int FUNC_ExecCmdLine(const char *pszCmd);

// Erases the target and writes ulFileLength bytes of pszFile from ulFileOffset; pszDevice is the
// active layout's own slot pointer. NOR writes go to the whole chip at ulFlashOffset.
int FLASH_WritePart(const char *pszDevice, const char *pszFile, std::uint32_t ulFlashType,
                    std::uint32_t ulFileOffset, std::uint32_t ulFileLength, std::uint32_t ulFlashOffset);

// The same with the device's own multi-call tool; NOR writes go to pszDevice at ulFlashOffset.
int FLASH_WriteImage(const char *pszDevice, const char *pszFile, std::uint32_t ulFlashType,
                     std::uint32_t ulFileOffset, std::uint32_t ulFileLength, std::uint32_t ulFlashOffset);

// The programs the writer starts. Tests of this process may point them elsewhere; nothing
// from outside the program can.
struct FLASH_TOOLS_S {
    const char *pszPartTool;   // multi-call tool of FLASH_WritePart
    const char *pszImageTool;  // multi-call tool of FLASH_WriteImage
    const char *pszNandWrite;
};
// nullptr restores the device's paths.
void FLASH_SetTools(const FLASH_TOOLS_S *pstTools);
