// The command runners (shell commands and argument vectors) and the small operations built on
// them: the daemons stopped, the run's files in /tmp removed, the running instances counted.
#pragma once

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
