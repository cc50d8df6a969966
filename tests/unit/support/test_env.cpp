#include "test_env.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testenv {

namespace {
int g_iSavedStdout = -1;
std::string g_strCapturePath;

// Where the stand-ins record their calls and find their failures (tests/standin/standin.sh).
std::string StandinDir(const char *pszVar, const char *pszDefault)
{
    const char *psz = std::getenv(pszVar);
    return psz != nullptr ? psz : pszDefault;
}

std::string CallsDir()
{
    return StandinDir("STANDIN_CALLS", "/tmp/standin-calls");
}

std::string ControlDir()
{
    return StandinDir("STANDIN_CONTROL", "/tmp/standin-calls/control");
}
} // namespace

std::string ReadFile(const std::string &strPath)
{
    std::ifstream in(strPath, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool FileExists(const std::string &strPath)
{
    struct stat st{};
    return lstat(strPath.c_str(), &st) == 0;
}

void WriteFile(const std::string &strPath, const std::string &strData, unsigned int uiMode)
{
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    out << strData;
    out.close();
    chmod(strPath.c_str(), uiMode);
}

std::string BeginCapture()
{
    std::fflush(stdout);
    char szTemplate[] = "/tmp/capture.XXXXXX";
    int iFd = mkstemp(szTemplate);
    if (iFd < 0) {
        throw std::runtime_error("mkstemp");
    }
    g_strCapturePath = szTemplate;
    g_iSavedStdout = dup(STDOUT_FILENO);
    dup2(iFd, STDOUT_FILENO);
    close(iFd);
    return g_strCapturePath;
}

std::string EndCapture()
{
    std::fflush(stdout);
    dup2(g_iSavedStdout, STDOUT_FILENO);
    close(g_iSavedStdout);
    g_iSavedStdout = -1;
    std::string strOut = ReadFile(g_strCapturePath);
    unlink(g_strCapturePath.c_str());
    return strOut;
}

std::vector<std::string> StandinCalls()
{
    std::vector<std::string> lines;
    std::ifstream in(CallsDir() + "/calls.log");
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

void ClearStandinCalls()
{
    // The records, not the failures set up (they live in their own directory).
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(CallsDir(), ec)) {
        if (entry.is_regular_file()) {
            std::filesystem::remove(entry.path(), ec);
        }
    }
}

void SetStandinExit(const std::string &strName, int iStatus)
{
    std::string strPath = ControlDir() + "/" + strName;
    if (iStatus < 0) {
        unlink(strPath.c_str());
    } else {
        mkdir(CallsDir().c_str(), 0755);
        mkdir(ControlDir().c_str(), 0755);
        WriteFile(strPath, "always " + std::to_string(iStatus) + "\n");
    }
}

void PlaceStandin(const std::string &strPath, const std::string &strThen)
{
    WriteFile(strPath,
              "#!/bin/sh\n. \"$STANDIN_LIB\"\nstandin_call \"$(basename \"$0\")\" \"\" \"$@\" || exit $?\n" + strThen +
                  "\nexit 0\n",
              0755);
}

int RunProgram(const std::vector<std::string> &args, std::string *pstrOut, const std::string &strStdin)
{
    char szOut[] = "/tmp/runout.XXXXXX";
    int iOut = mkstemp(szOut);
    char szIn[] = "/tmp/runin.XXXXXX";
    int iIn = mkstemp(szIn);
    if (iOut < 0 || iIn < 0) {
        throw std::runtime_error("mkstemp");
    }
    if (!strStdin.empty()) {
        ssize_t n = write(iIn, strStdin.data(), strStdin.size());
        (void)n;
    }
    lseek(iIn, 0, SEEK_SET);
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(iIn, STDIN_FILENO);
        dup2(iOut, STDOUT_FILENO);
        dup2(iOut, STDERR_FILENO);
        std::vector<char *> argv;
        for (const auto &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    close(iOut);
    close(iIn);
    if (pstrOut != nullptr) {
        *pstrOut = ReadFile(szOut);
    }
    unlink(szOut);
    unlink(szIn);
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
}

std::string MakeTempDir(const std::string &strTag)
{
    std::string strTemplate = "/tmp/" + strTag + ".XXXXXX";
    std::vector<char> buf(strTemplate.begin(), strTemplate.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        throw std::runtime_error("mkdtemp");
    }
    return buf.data();
}

} // namespace testenv
