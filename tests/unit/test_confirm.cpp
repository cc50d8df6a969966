// The console confirmation on a pseudo-terminal: raw input, line editing, restored terminal.
#include "update/confirm.h"

#include "test_env.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

// Standard input on the slave side of a fresh pseudo-terminal for the duration of a test.
class PtyStdin {
public:
    // Puts the slave end in place of descriptor 0, so code that reads standard input meets a real
    // terminal while the test types on the master end.
    PtyStdin()
    {
        // A throw here skips the destructor, and nothing needs undoing yet: descriptor 0 is still
        // the old standard input.
        if (openpty(&m_iMaster, &m_iSlave, nullptr, nullptr, nullptr) != 0) {
            throw std::runtime_error("openpty");
        }
        // The old standard input must be duplicated before dup2 overwrites descriptor 0, or there
        // would be nothing left to restore.
        m_iSavedStdin = dup(STDIN_FILENO);
        dup2(m_iSlave, STDIN_FILENO);
    }
    // Descriptor 0 is restored before the saved copy is closed. A master of -1 means the typing
    // thread has closed it already.
    ~PtyStdin()
    {
        dup2(m_iSavedStdin, STDIN_FILENO);
        close(m_iSavedStdin);
        close(m_iSlave);
        if (m_iMaster >= 0) {
            close(m_iMaster);
        }
    }
    // Descriptor 0 duplicates the slave, so settings changed through standard input show up here
    // too.
    termios Attributes() const
    {
        termios st{};
        tcgetattr(m_iSlave, &st);
        return st;
    }
    // Types the keys once the confirmation has the terminal in raw mode (earlier input
    // would be discarded when it switches); with bHangUp the terminal closes afterwards.
    std::thread TypeWhenRaw(std::string strKeys, bool bHangUp = false)
    {
        // The lambda copies the keys but uses this object and may change m_iMaster, so a test must
        // join the thread before the object goes out of scope.
        return std::thread([this, strKeys, bHangUp] {
            testenv::WaitUntil([this] { return (Attributes().c_lflag & ICANON) == 0; }, 60);
            ssize_t n = write(m_iMaster, strKeys.data(), strKeys.size());
            (void)n;
            // The pause gives the reader time to take the keys before the hang-up. Storing -1
            // keeps the destructor from closing the same number twice.
            if (bHangUp) {
                usleep(20000);
                close(m_iMaster);
                m_iMaster = -1;
            }
        });
    }

private:
    int m_iMaster = -1;
    int m_iSlave = -1;
    int m_iSavedStdin = -1;
};

struct ANSWER_CASE_S {
    const char *pszName;
    std::string strKeys;
    int iExpect;
    std::string strEcho; // what the reader itself echoes
};

const std::string kPrompt =
    "\r\nplease make sure the device will not be powered off or rebooted while updating!\r\nplease confirm (y/n):";

} // namespace

TEST(Confirm, AnswersOnTerminal)
{
    // Exactly "y" or "yes" gives 0. In "n\by\r" the n is stored and echoed, the backspace drops it
    // and prints "\b \b", then y is stored: the answer is "y" and the echo "n\b \by".
    const ANSWER_CASE_S astCases[] = {
        {"y", "y\r", 0, "y"},
        {"yes", "yes\r", 0, "yes"},
        {"capital Y", "Y\r", -1, "Y"},
        {"yes with blank", "yes \r", -1, "yes "},
        {"empty", "\r", -1, ""},
        {"n backspace y", "n\by\r", 0, "n\b \by"},
        {"backspace on empty prints nothing", "\b\by\r", 0, "y"},
        {"cursor key ignored", "\x1b[Ay\r", 0, "y"},
        {"all four cursor keys", "\x1b[A\x1b[B\x1b[C\x1b[Dy\r", 0, "y"},
        {"lone bracket never stored", "[y\r", 0, "y"},
        {"escape without bracket keeps the letter",
         "\x1b"
         "Ay\r",
         -1, "Ay"},
        {"line feed is no end of line", "y\ny\r", -1, "yy"},
        {"control characters ignored", std::string("\x01y\x7f\r"), 0, "y"},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pszName);
        PtyStdin pty;
        termios stBefore = pty.Attributes();
        // If echo were off from the start, the comparison after the call could not show that it
        // was switched back on.
        ASSERT_NE(stBefore.c_lflag & ECHO, 0u);
        std::thread typist = pty.TypeWhenRaw(stCase.strKeys);
        // 99 is neither expected result, so a call that stored nothing would be noticed.
        int iRet = 99;
        std::string strOut = testenv::CaptureStdout([&] { iRet = UPDATE_ConfirmConsole(); });
        typist.join();
        EXPECT_EQ(iRet, stCase.iExpect);
        EXPECT_EQ(strOut, kPrompt + stCase.strEcho);
        // The terminal echoes and edits lines again, exactly as before.
        termios stAfter = pty.Attributes();
        // Local, input and output flags are compared; raw mode is left behind if one of them
        // differs.
        EXPECT_EQ(stAfter.c_lflag, stBefore.c_lflag);
        EXPECT_EQ(stAfter.c_iflag, stBefore.c_iflag);
        EXPECT_EQ(stAfter.c_oflag, stBefore.c_oflag);
    }
}

// The same "y" followed by a return would be accepted, so the refusal comes from the missing
// return alone.
TEST(Confirm, EndOfInputBeforeReturnRefuses)
{
    // The terminal hangs up after "y": the reader stops there instead of reading on.
    PtyStdin pty;
    std::thread typist = pty.TypeWhenRaw("y", true);
    int iRet = 99;
    testenv::CaptureStdout([&] { iRet = UPDATE_ConfirmConsole(); });
    typist.join();
    EXPECT_EQ(iRet, -1);
}

TEST(Confirm, InputFromPipeStillAnswers)
{
    int aiPipe[2];
    ASSERT_EQ(pipe(aiPipe), 0);
    int iSaved = dup(STDIN_FILENO);
    dup2(aiPipe[0], STDIN_FILENO);
    ASSERT_EQ(write(aiPipe[1], "y\r", 2), 2);
    int iRet = 99;
    testenv::CaptureStdout([&] { iRet = UPDATE_ConfirmConsole(); });
    EXPECT_EQ(iRet, 0);
    // Closing the write end before the call turns the wait for a return into end of input; left
    // open, the read would block.
    ASSERT_EQ(write(aiPipe[1], "y", 1), 1);
    close(aiPipe[1]);
    testenv::CaptureStdout([&] { iRet = UPDATE_ConfirmConsole(); });
    EXPECT_EQ(iRet, -1);
    dup2(iSaved, STDIN_FILENO);
    close(iSaved);
    close(aiPipe[0]);
}

// The kept text is "y" and 510 x, and 510 backspaces reduce it to "y". With no limit 90 characters
// would remain, with a limit of 512 "yx".
TEST(Confirm, LongAnswerIsCutAt511)
{
    // 600 characters typed: only 511 are kept, so 510 backspaces leave the first one.
    int aiPipe[2];
    ASSERT_EQ(pipe(aiPipe), 0);
    int iSaved = dup(STDIN_FILENO);
    dup2(aiPipe[0], STDIN_FILENO);
    std::string strKeys = "y" + std::string(599, 'x') + std::string(510, '\b') + "\r";
    std::thread writer([&] {
        ssize_t n = write(aiPipe[1], strKeys.data(), strKeys.size());
        (void)n;
    });
    // The 16 extra bytes are a guard zone: a write past UPDATE_ANSWER_SIZE would replace a 'Z'.
    char szAnswer[UPDATE_ANSWER_SIZE + 16];
    std::memset(szAnswer, 'Z', sizeof(szAnswer));
    int iRet = 99;
    std::string strOut = testenv::CaptureStdout([&] { iRet = UPDATE_ReadAnswer(szAnswer); });
    writer.join();
    EXPECT_EQ(iRet, 0);
    EXPECT_STREQ(szAnswer, "y");
    for (std::size_t i = UPDATE_ANSWER_SIZE; i < sizeof(szAnswer); ++i) {
        EXPECT_EQ(szAnswer[i], 'Z') << i;
    }
    // Echoed: the 511 stored characters, then one erase per backspace.
    EXPECT_EQ(strOut.size(), 511u + 510u * 3u);

    // Without backspaces the full 511 characters stay, and the terminating NUL must still land
    // inside UPDATE_ANSWER_SIZE.
    std::string strFull(700, 'a');
    strFull += "\r";
    ASSERT_EQ(write(aiPipe[1], strFull.data(), strFull.size()), static_cast<ssize_t>(strFull.size()));
    std::memset(szAnswer, 'Z', sizeof(szAnswer));
    testenv::CaptureStdout([&] { iRet = UPDATE_ReadAnswer(szAnswer); });
    EXPECT_EQ(iRet, 0);
    EXPECT_EQ(std::strlen(szAnswer), 511u);
    EXPECT_EQ(szAnswer[UPDATE_ANSWER_SIZE], 'Z');
    dup2(iSaved, STDIN_FILENO);
    close(iSaved);
    close(aiPipe[0]);
    close(aiPipe[1]);
}
