#include "confirm.h"

#include "update_log.h"
#include "update_result.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <termios.h>
#include <unistd.h>

namespace {

char g_szAnswer[UPDATE_ANSWER_SIZE];

// The attributes to put back; held while a confirmation has the terminal in raw mode.
std::mutex g_termMutex;
termios g_stSavedTerm{};
bool g_bTermSaved = false;

constexpr char CHAR_CR = 13;
constexpr char CHAR_BS = 8;
constexpr char CHAR_ESC = 27;

void Echo(const char *pszText, std::size_t ulLen)
{
    std::fwrite(pszText, 1, ulLen, stdout);
    std::fflush(stdout);
}

} // namespace

void UPDATE_RestoreConsole()
{
    // Clearing the flag makes a second call do nothing, so the confirmation and the end of run may
    // get here in either order.
    std::lock_guard<std::mutex> guard(g_termMutex);
    if (g_bTermSaved) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_stSavedTerm);
        g_bTermSaved = false;
    }
}

int UPDATE_ReadAnswer(char *pszAnswer)
{
    std::size_t ulLen = 0;
    bool bEscSeen = false;
    bool bSeqOpen = false;
    pszAnswer[0] = '\0';
    for (;;) {
        char c = 0;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n != 1) {
            // End of input before the carriage return: no answer.
            pszAnswer[0] = '\0';
            return UPDATE_RET_FAILED;
        }
        if (c == CHAR_CR) {
            pszAnswer[ulLen] = '\0';
            return 0;
        }
        if (c == CHAR_BS) {
            if (ulLen > 0) {
                --ulLen;
                Echo("\b \b", 3);
            }
            continue;
        }
        if (c == CHAR_ESC) {
            bEscSeen = true;
            continue;
        }
        if (c == '[') {
            if (bEscSeen) {
                bSeqOpen = true;
            }
            continue;
        }
        if (c >= 'A' && c <= 'D' && bSeqOpen) {
            // A cursor key.
            bEscSeen = false;
            bSeqOpen = false;
            continue;
        }
        if (c >= 32 && c <= 126) {
            // Beyond the buffer, characters are neither stored nor echoed.
            if (ulLen < UPDATE_ANSWER_SIZE - 1) {
                pszAnswer[ulLen++] = c;
                Echo(&c, 1);
            }
        }
    }
}

int UPDATE_ConfirmConsole()
{
    termios stSaved{};
    bool bHaveTerm = tcgetattr(STDIN_FILENO, &stSaved) == 0;
    termios stWork = stSaved;
    stWork.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);

    UPDATE_PRINT("\r\nplease make sure the device will not be powered off or rebooted while updating!");
    UPDATE_PRINT("\r\nplease confirm (y/n):");

    if (bHaveTerm) {
        std::lock_guard<std::mutex> guard(g_termMutex);
        g_stSavedTerm = stSaved;
        g_bTermSaved = true;
    }
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &stWork) != 0) {
        UPDATE_LOGF("Set Attributes First Failed!\n");
    }
    cfmakeraw(&stWork);
    stWork.c_cc[VMIN] = 1;
    stWork.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &stWork) != 0) {
        UPDATE_LOGF("Set Attributes Second Failed!\n");
    }

    int iRead = UPDATE_ReadAnswer(g_szAnswer);
    UPDATE_RestoreConsole();

    g_szAnswer[UPDATE_ANSWER_SIZE - 1] = '\0';
    if (iRead != 0) {
        return UPDATE_RET_FAILED;
    }
    if (std::strcmp(g_szAnswer, "yes") == 0 || std::strcmp(g_szAnswer, "y") == 0) {
        return 0;
    }
    return UPDATE_RET_FAILED;
}
