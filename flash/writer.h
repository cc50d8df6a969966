// The partition writer: every component reaches flash through here.
#pragma once

#include "update_argv.h"
#include "update_fault.h"
#include "update_status_file.h"

#include <cstdint>
#include <string>
#include <vector>

struct FLASH_LAYOUT_S;

// Limits of a command run word by word without a shell.
constexpr int FLASH_CMD_MAX_LEN = 511; // characters of the whole line
constexpr int FLASH_CMD_MAX_WORDS = 30;
constexpr int FLASH_CMD_MAX_WORD_LEN = 63; // characters of one word
constexpr int FLASH_WRITE_ATTEMPTS = 10;

// Splits pszCmd at blanks and tabs and runs it without a shell: the exit status, -1 when the
// line or a word is too long or the command did not exit normally, or the system error number
// when the word buffer cannot be allocated.
[[nodiscard]] int FUNC_ExecCmdLine(const char *pszCmd);

// One write as the writer carries it out: every word is fixed before anything runs, so that
// the whole write can be checked before the partition is erased.
struct FLASH_WRITE_S {
    const char *pszDevice = nullptr; // the partition (the layout's own pointer where it has one)
    const char *pszTarget = nullptr; // the device the tool writes: the partition or the whole chip
    std::uint32_t ulFlashType = 0;
    std::uint32_t ulFileOffset = 0;
    std::uint32_t ulFileLength = 0;
    std::uint32_t ulFlashOffset = 0; // NOR: the offset on pszTarget
    std::string strFile; // the image the region is read from
    UpdateArgv argvErase; // NAND: run once before the write; empty on NOR
    UpdateArgv argvWrite; // run up to ten times; empty: the partition is only erased
};

// The words of FLASH_WritePart (bImage false) or FLASH_WriteImage (bImage true) for a write;
// pstLayout's slots tell the configuration, program and activex partitions by their pointers.
void FLASH_BuildWrite(const FLASH_LAYOUT_S *pstLayout, bool bImage, const char *pszDevice, const char *pszFile,
                      std::uint32_t ulFlashType, std::uint32_t ulFileOffset, std::uint32_t ulFileLength,
                      std::uint32_t ulFlashOffset, FLASH_WRITE_S *pstWrite);

// Whether the command runner takes every command of the write: no fault, or the runner's own
// refusal ("Invalid argument: ...") as the reason.
[[nodiscard]] UPDATE_FAULT_S FLASH_CheckWords(const FLASH_WRITE_S &stWrite);

// The programs the write starts, in order.
std::vector<std::string> FLASH_WriteTools(const FLASH_WRITE_S &stWrite);

// Carries the write out with the writer's messages and attempts; the results of FLASH_WritePart.
// A NAND write counts only when it reads back as the image: a read-back that fails is a failed
// attempt, and the next attempt erases the partition again first.
[[nodiscard]] int FLASH_RunWrite(const FLASH_WRITE_S &stWrite);

// The writer's progress in the status file, for each piece of work on a partition (erase, write,
// the read-back of what was written): a phase of ullTotal bytes (0: not known yet), then the bytes
// done; the component is the installation step's.
void FLASH_ProgressPhase(UPDATE_PHASE_E ePhase, std::uint64_t ullTotal);
void FLASH_ProgressBytes(std::uint64_t ullDone, std::uint64_t ullTotal = 0);

// Erases the target and writes ulFileLength bytes of pszFile from ulFileOffset; pszDevice is the
// layout's own slot pointer. NOR writes go to the whole chip at ulFlashOffset. Commands
// the runner would refuse are refused before the erase.
[[nodiscard]] int FLASH_WritePart(const FLASH_LAYOUT_S *pstLayout, const char *pszDevice, const char *pszFile,
                                  std::uint32_t ulFlashType, std::uint32_t ulFileOffset, std::uint32_t ulFileLength,
                                  std::uint32_t ulFlashOffset);

// The same with the device's own multi-call tool; NOR writes go to pszDevice at ulFlashOffset.
[[nodiscard]] int FLASH_WriteImage(const FLASH_LAYOUT_S *pstLayout, const char *pszDevice, const char *pszFile,
                                   std::uint32_t ulFlashType, std::uint32_t ulFileOffset, std::uint32_t ulFileLength,
                                   std::uint32_t ulFlashOffset);
