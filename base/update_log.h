// The update log, its three message kinds, and the command runners.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

enum UPDATE_MSG_KIND_E {
    UPDATE_MSG_LOG = 0, // log file and console (console copy ends with one newline)
    UPDATE_MSG_LOG_NONL = 1, // log file and console, console copy keeps the cursor on its line
    UPDATE_MSG_FILE = 2, // log file only
    UPDATE_MSG_CONSOLE = 3, // console only, printed exactly as formatted
};

// Stands in wherever a message would carry a password.
#define UPDATE_PASSWORD_MASK "******"

// Copies pszUrl into pszOut (ulSize bytes, cut to fit) with a password given as
// scheme://user:password@host replaced by six asterisks; other text is copied unchanged.
void UPDATE_MaskUrl(const char *pszUrl, char *pszOut, std::size_t ulSize);

// Where the user information of a URL (scheme://user:password@host/...) lies: its first
// character and its length with the '@'. False when the URL carries none.
bool UPDATE_UrlUserInfo(std::string_view url, std::size_t *pulStart, std::size_t *pulLen);

void UPDATE_LogWrite(int iKind, const char *pszFile, int iLine, const char *pszFmt, ...)
    __attribute__((format(printf, 4, 5)));

#define UPDATE_LOG(...) UPDATE_LogWrite(UPDATE_MSG_LOG, __FILE_NAME__, __LINE__, __VA_ARGS__)
#define UPDATE_LOG_NONL(...) UPDATE_LogWrite(UPDATE_MSG_LOG_NONL, __FILE_NAME__, __LINE__, __VA_ARGS__)
#define UPDATE_LOGF(...) UPDATE_LogWrite(UPDATE_MSG_FILE, __FILE_NAME__, __LINE__, __VA_ARGS__)
#define UPDATE_PRINT(...) UPDATE_LogWrite(UPDATE_MSG_CONSOLE, __FILE_NAME__, __LINE__, __VA_ARGS__)

// Opens the update log for appending ("a+"); closes a log that is already open. 0 or -1.
[[nodiscard]] int UPDATE_OpenLog(const char *pszPath);
// Opens a log file for appending, for root alone: created with mode 0600 (an existing file is
// given 0600 too), never through a link, and only a regular file of this user is written. The
// descriptor (close-on-exec), or -1 with errno set.
[[nodiscard]] int UPDATE_OpenLogFile(const char *pszPath);
void UPDATE_CloseLog();
// Writes what the open log holds to the storage below (the file and its directory entry):
// false when no log is open or the flush failed.
bool UPDATE_SyncLog();
bool UPDATE_LogIsOpen();

constexpr const char *UPDATE_LOG_PATH = "/var/log/update.log";

// Runs one shell command: 0, the non-zero exit status, or -1 (not started, killed). The status is
// the last command's of the line, and for some (killall of a process that is not there, rm -rf)
// no failure: callers that run a command for its effect alone may leave it.
int UPDATE_RunCmd(const char *pszCmd);

// Runs argv[0] with argv (NULL-terminated) without a shell and without a path search:
// the exit status (0..255), 1 when the program cannot be executed, -1 when it was killed or
// could not be started (no child process, no pipe for its report) or waiting for it failed.
[[nodiscard]] int UPDATE_RunArgv(char *const apszArgv[]);

struct UPDATE_RUN_OPT_S {
    const char *pszStdout = nullptr; // file for standard output, or none (inherited)
    bool bStdoutAppend = false; // append instead of truncating
    const char *pszStderr = nullptr; // file for standard error, or none (inherited)
    bool bStderrAppend = true;
    bool bSearchPath = false; // find argv[0] through PATH when it has no '/'
    unsigned long long ullFileSizeLimit = 0; // largest file the child may write (RLIMIT_FSIZE), 0 none
};

// UPDATE_RunArgv with redirections and an optional PATH search.
[[nodiscard]] int UPDATE_RunArgvEx(char *const apszArgv[], const UPDATE_RUN_OPT_S &stOpt);

// Whether the program an UPDATE_RunArgv call of this process waits for is working: a value that
// changes while it, or a program it started, uses the processor (the clock ticks of all of them,
// plus one); 0 while no such program runs. Safe to call from any thread.
unsigned long long UPDATE_CommandActivity();

// Whether pszName names an executable program, found through PATH when it has no '/'.
bool UPDATE_ProgramFound(const char *pszName);

// The status of killall; the update goes on whether or not the daemons were running.
int UPDATE_StopDaemons();
bool UPDATE_DaemonsStopped();
// Removals of the run's files in /tmp (a tree another user put there moved into the private
// directory, not walked): 0, or 1 as rm fails; nothing a caller could do remains.
int UPDATE_CleanPkgTmp();
int UPDATE_CleanTmp();
// The running instances of this program: processes of this process's effective user whose
// executable is this one's or the relocated copy pszCopy (when that is this user's own file no one
// else can write), this process and the ones it was started from counting as one. pszName names
// them in the log. The count, or -1.
[[nodiscard]] int FUNC_CountPid(const char *pszName, const char *pszCopy = nullptr);

struct UPDATE_PARAM_S;
void UPDATE_LogStart(int argc, char *argv[], const UPDATE_PARAM_S *pstParam);
