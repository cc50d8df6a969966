#include "test_env.h"
#include "update_log.h"
#include "update_types.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char *LOG = "/tmp/test-update.log";

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        unlink(LOG);
        ASSERT_EQ(UPDATE_OpenLog(LOG), 0);
    }
    void TearDown() override
    {
        UPDATE_CloseLog();
    }
};

} // namespace

TEST_F(LogTest, LineFormatAndKinds)
{
    std::string out = testenv::CaptureStdout([] {
        UPDATE_LOG("first %d\n", 1);
        UPDATE_LOG("no newline");
        UPDATE_LOGF("file only %s\n", "x");
        UPDATE_PRINT("console only\n");
        UPDATE_LOG_NONL("keep cursor");
    });
    // The console and the file differ: UPDATE_LOG ends "no newline" with a line end on the
    // console, while UPDATE_LOG_NONL leaves the cursor where it is.
    EXPECT_EQ(out, "first 1\nno newline\nconsole only\nkeep cursor");
    std::string log = testenv::ReadFile(LOG);
    // A message without "\n" leaves the next log line on the same line of the file.
    std::regex line(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\[test_log\.cpp \d+\]first 1\n)"
                    R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\[test_log\.cpp \d+\]no newline)"
                    R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\[test_log\.cpp \d+\]file only x\n)"
                    R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\[test_log\.cpp \d+\]keep cursor$)");
    // regex_match must cover the whole file, so text meant for the console alone would make it
    // fail.
    EXPECT_TRUE(std::regex_match(log, line)) << log;
}

TEST(Log, ClosedLogGoesToConsoleOnly)
{
    // This test runs without the fixture, so it sets the closed state itself.
    UPDATE_CloseLog();
    std::string out = testenv::CaptureStdout([] {
        UPDATE_LOG("shown\n");
        UPDATE_LOGF("nowhere\n");
    });
    EXPECT_EQ(out, "shown\n");
}

TEST_F(LogTest, LinesOfTwoThreadsNeverMix)
{
    testenv::CaptureStdout([] {
        auto writer = [](char c) {
            for (int i = 0; i < 200; ++i) {
                // Long lines of one repeated letter make any mixing visible, since a torn line no
                // longer holds 300 equal letters after its prefix.
                UPDATE_LOGF("%s\n", std::string(300, c).c_str());
            }
        };
        std::thread a(writer, 'a');
        std::thread b(writer, 'b');
        a.join();
        b.join();
    });
    std::string log = testenv::ReadFile(LOG);
    // The bracket before the run and the anchor after it demand one complete message per line.
    std::regex whole(R"(\[test_log\.cpp \d+\](a{300}|b{300})$)");
    std::size_t start = 0;
    int lines = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        std::string one = log.substr(start, end - start);
        EXPECT_TRUE(std::regex_search(one, whole)) << one.substr(0, 80);
        start = end + 1;
        ++lines;
    }
    // 2 threads times 200 lines; fewer would mean lost lines.
    EXPECT_EQ(lines, 400);
}

TEST_F(LogTest, StartEntryMasksThePassword)
{
    UPDATE_PARAM_S st{};
    st.usTransType = 1;
    st.usUpdateType = 0xe3;
    UPDATE_CopyField(st.szRemote, "10.1.1.1");
    UPDATE_CopyField(st.szUser, "op");
    UPDATE_CopyField(st.szPassword, "hunter2");
    const char *words[] = {"update", "-ftp", "10.1.1.1", "all", "-p", "hunter2", "-password", "hunter3", "-u", "op"};
    std::vector<char *> argv;
    for (const char *w : words) {
        argv.push_back(const_cast<char *>(w));
    }
    argv.push_back(nullptr);
    std::string out =
        testenv::CaptureStdout([&] { UPDATE_LogStart(static_cast<int>(argv.size() - 1), argv.data(), &st); });
    EXPECT_EQ(out, "Start update process: update -ftp 10.1.1.1 all -p ****** -password ****** -u op \n");
    std::string log = testenv::ReadFile(LOG);
    EXPECT_EQ(log.find("hunter"), std::string::npos);
    EXPECT_NE(log.find("]TransType:1, UpdateType:227, ForceFlag:0, remote:10.1.1.1, user:op, password:******\n"),
              std::string::npos);
    // Without any password option the summary still masks the default one.
    UPDATE_PARAM_S plain{};
    char *noPw[] = {argv[0], nullptr};
    testenv::CaptureStdout([&] { UPDATE_LogStart(1, noPw, &plain); });
    EXPECT_NE(testenv::ReadFile(LOG).find("user:, password:******\n"), std::string::npos);
}

// The log is root's alone: made 0600, an older file given 0600, never written through a link
// or into a FIFO of someone else's.
TEST(Log, FileForRootAlone)
{
    UPDATE_CloseLog();
    const std::string strDir = testenv::MakeTempDir("logs");
    const std::string strNew = strDir + "/new.log";
    ASSERT_EQ(UPDATE_OpenLog(strNew.c_str()), 0);
    UPDATE_LOGF("line\n");
    UPDATE_CloseLog();
    struct stat st {};
    ASSERT_EQ(stat(strNew.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const std::string strOld = strDir + "/old.log";
    testenv::WriteFile(strOld, "before\n");
    ASSERT_EQ(chmod(strOld.c_str(), 0644), 0);
    ASSERT_EQ(UPDATE_OpenLog(strOld.c_str()), 0);
    UPDATE_LOGF("after\n");
    UPDATE_CloseLog();
    ASSERT_EQ(stat(strOld.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(testenv::ReadFile(strOld).rfind("before\n", 0), 0u) << "appended to";

    const std::string strSecret = strDir + "/secret";
    testenv::WriteFile(strSecret, "keep\n");
    ASSERT_EQ(symlink(strSecret.c_str(), (strDir + "/link.log").c_str()), 0);
    EXPECT_NE(UPDATE_OpenLog((strDir + "/link.log").c_str()), 0);
    EXPECT_EQ(testenv::ReadFile(strSecret), "keep\n");
    ASSERT_EQ(mkfifo((strDir + "/fifo.log").c_str(), 0666), 0);
    EXPECT_EQ(UPDATE_OpenLogFile((strDir + "/fifo.log").c_str()), -1);
}
