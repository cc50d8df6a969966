// Confirmation at the console before a boot-loader update.
#pragma once

constexpr unsigned int UPDATE_ANSWER_SIZE = 512;

// Asks the operator on standard input; 0 for "yes" or "y", UPDATE_RET_FAILED for anything else.
[[nodiscard]] int UPDATE_ConfirmConsole();

// Reads one answer line (raw input, own line editing) into pszAnswer (UPDATE_ANSWER_SIZE
// bytes). 0 at a carriage return; UPDATE_RET_FAILED when input ends or fails first (the answer is then empty).
[[nodiscard]] int UPDATE_ReadAnswer(char *pszAnswer);

// Puts the terminal back if a confirmation still holds it in raw mode (end of run).
void UPDATE_RestoreConsole();
