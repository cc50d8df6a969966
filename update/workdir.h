// The run's private scratch directory.
#pragma once

// The run's private scratch directory, made on first use with mkdtemp under /tmp (mode 0700).
// nullptr (after a log line) when it cannot be made.
const char *UPDATE_WorkDir();
// Removes the directory and what it holds; the next UPDATE_WorkDir() makes a new one.
void UPDATE_RemoveWorkDir();
