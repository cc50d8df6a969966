// The run's private scratch directory.
#pragma once

#include "tmp_file.h"

// The run's private scratch directory, made on first use with mkdtemp under /tmp (mode 0700).
// nullptr (after a log line) when it cannot be made.
const char *UPDATE_WorkDir();

// Removes the directory and what it holds, within a bound of time and entries (what another
// user's tree renamed into it still holds past the bound is left, logged); the next
// UPDATE_WorkDir() makes a new one.
void UPDATE_RemoveWorkDir();

// The same for a process that ends at once (a signal, a stalled worker): no lock, no memory
// allocated, only system calls, so that a signal handler may call it; bounded the same way, and
// in depth.
void UPDATE_DropWorkDirNow();

// Frees the name pszPath: a file, a link or an empty directory is removed, anything else moved
// into the work directory with one rename, whatever it holds, so that nothing there is walked
// while the run waits (UPDATE_RemoveWorkDir removes it, bounded): 0 when the name is free,
// UPDATE_RET_FAILED with errno set when it cannot be moved (EXDEV: another file system; ENOENT: no work
// directory; EBUSY: a mount point).
[[nodiscard]] int UPDATE_MoveAside(const char *pszPath);
