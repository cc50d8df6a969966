// Process entry of the three applets.
#pragma once

// The applet dispatch and the update applet; returns the result whose low 8 bits are the exit status.
[[nodiscard]] int UPDATE_Main(int argc, char *argv[]);

// The update applet itself (argv[0] is its own name).
[[nodiscard]] int UPDATE_Applet(int argc, char *argv[]);

// Three rounds of sync and SIGTERM to process 1, then 'r' to the board's reset file.
void UPDATE_Reboot();

// The board's own reboot program a failed direct loading runs first, where present.
constexpr const char *UPDATE_DEBUG_REBOOT_PROGRAM = "/tmp/reboot";

// Runs the program at pszPath only when it is a regular file of root's with one link that
// neither group nor others may write (any user can put a file in /tmp); otherwise logs why and
// runs nothing. Its exit status, or -1 when it was not run or could not be waited for.
[[nodiscard]] int UPDATE_RunRootProgram(const char *pszPath);

// After a failed direct loading: 3 s, /tmp/reboot (under the rule above), 1 s, the reboot
// command, 2 s, 'r' to the board's reset file.
void UPDATE_DebugReboot();

// The unrecognized-words buffer filled by the parser and read by the delegation course.
extern char g_szUnknownWords[];
