// Helpers shared by the host tests (they run inside the sandbox: private /tmp and /var).
#pragma once

#include <string>
#include <vector>

namespace testenv {

// Whole file as bytes; empty when missing.
std::string ReadFile(const std::string &strPath);
bool FileExists(const std::string &strPath);
void WriteFile(const std::string &strPath, const std::string &strData, unsigned int uiMode = 0644);

// Runs fn with standard output captured; returns what it printed.
template <typename F>
std::string CaptureStdout(F &&fn);

std::string BeginCapture();
std::string EndCapture();

// The lines the stand-in tools recorded in this sandbox, and a reset.
std::vector<std::string> StandinCalls();
void ClearStandinCalls();
// Makes the stand-in NAME exit with iStatus from now on (negative: succeed again).
void SetStandinExit(const std::string &strName, int iStatus);
// Writes a stand-in tool at strPath: it records its call under its base name and answers a
// failure set up for it; otherwise it runs the shell text strThen and succeeds.
void PlaceStandin(const std::string &strPath, const std::string &strThen = "");

// Runs a program with arguments; returns exit status, output in *pstrOut (stdout+stderr).
int RunProgram(const std::vector<std::string> &args, std::string *pstrOut = nullptr, const std::string &strStdin = "");

// A fresh empty directory under /tmp.
std::string MakeTempDir(const std::string &strTag);

// Installs a module's table for the life of the object: pfnSet(&table), then pfnSet(nullptr).
template <typename T>
class ScopedTable {
public:
    ScopedTable(void (*pfnSet)(const T *), const T &stTable) : m_pfnSet(pfnSet), m_stTable(stTable)
    {
        m_pfnSet(&m_stTable);
    }
    ScopedTable(const ScopedTable &) = delete;
    ScopedTable &operator=(const ScopedTable &) = delete;
    ~ScopedTable() { m_pfnSet(nullptr); }

private:
    void (*m_pfnSet)(const T *);
    T m_stTable;
};

// Program seconds "slept" through CountingClock(); nothing really sleeps.
inline int g_iSleptSeconds = 0;
inline void CountSleep(unsigned int uiSeconds)
{
    g_iSleptSeconds += static_cast<int>(uiSeconds);
}

} // namespace testenv

template <typename F>
std::string testenv::CaptureStdout(F &&fn)
{
    BeginCapture();
    fn();
    return EndCapture();
}
