// Process entry of the three applets.
#pragma once

// The applet dispatch and the update applet; returns the result whose low 8 bits are the exit status.
int UPDATE_Main(int argc, char *argv[]);

// The update applet itself (argv[0] is its own name).
int UPDATE_Applet(int argc, char *argv[]);

// Three rounds of sync and SIGTERM to process 1, then 'r' to the board's reset file.
void UPDATE_Reboot();

// The unrecognized-words buffer filled by the parser and read by the delegation course.
extern char g_szUnknownWords[];
