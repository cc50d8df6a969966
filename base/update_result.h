// The results of the run and of its checks: 0 or one of these, and the exit status each gives.
#pragma once

constexpr int UPDATE_RET_OK = 0;
constexpr int UPDATE_RET_FAILED = -1; // any failure without a result of its own
constexpr int UPDATE_RET_NO_UPDATE = -2; // the package is not newer, or the device's version is unreadable
constexpr int UPDATE_RET_INCOMPATIBLE = -3; // the board is not in the package's compatibility list
constexpr int UPDATE_RET_BAD_CRC = -4; // the package's checksum does not match its head
constexpr int UPDATE_RET_STALLED = -5; // the watch saw no progress for its whole time-out
constexpr int UPDATE_RET_UNTRUSTED = -6; // the package's signature is refused
// The HTTP download's own results, which reach the exit status as they are (the status file's
// values of the same meaning).
constexpr int UPDATE_RET_DL_TOO_SMALL = 2; // the answer is too small for a package
constexpr int UPDATE_RET_DL_FAILED = 4; // the transfer failed

// What the child runner returns for a program it could not execute: the exit status a shell
// gives it (a program's own exit status travels as it is).
constexpr int UPDATE_RUN_NOT_EXECUTED = 1;

// The exit status of a process that ends with iResult: its low 8 bits (-1 is 255, -6 is 250).
[[nodiscard]] constexpr int UPDATE_ExitStatus(int iResult)
{
    return iResult & 0xff;
}
