// Files under fixed names in /tmp, where any user of the device may have put something first.
#pragma once

#include <cstddef>

#include <sys/types.h>

// Frees pszPath as UPDATE_MoveAside does (a tree another user put there is moved into the run's
// work directory, not walked; on another file system it is removed within a bound), then creates a new file there with O_CREAT|O_EXCL|O_NOFOLLOW plus iFlags (an
// access mode, O_SYNC ...) and gives it uiMode with fchmod. The descriptor (close-on-exec), or
// UPDATE_NO_FD with errno set. The file is remembered as made by this process (UPDATE_MadeHere).
[[nodiscard]] int UPDATE_CreateTmpFile(const char *pszPath, int iFlags, mode_t uiMode);

// Opens pszPath for writing as UPDATE_CreateTmpFile would, but keeps a file that is already this
// process's own: a regular file of this user with one link (given uiMode again), or this user's
// FIFO. Anything else there is replaced. O_TRUNC in iFlags truncates only a kept regular file.
[[nodiscard]] int UPDATE_OpenTmpFile(const char *pszPath, int iFlags, mode_t uiMode);

// True when pszPath is still the file this process made there with UPDATE_CreateTmpFile.
bool UPDATE_MadeHere(const char *pszPath);

// True when pszPath itself (not a link's target) is a regular file owned by this process's user.
bool UPDATE_OwnRegularFile(const char *pszPath);

// Copies the file pszSrc to pszDest, which is made with UPDATE_CreateTmpFile and uiMode.
// UPDATE_RET_OK, or UPDATE_RET_FAILED with errno set (a partial copy is removed).
[[nodiscard]] int UPDATE_CopyToTmp(const char *pszSrc, const char *pszDest, mode_t uiMode);

// The running executable, and room for the path it names.
constexpr const char *UPDATE_SELF_EXE = "/proc/self/exe";
constexpr std::size_t UPDATE_SELF_LINK_SIZE = 64;

// The path of the running executable into pszOut (ulSize bytes): UPDATE_RET_OK, or UPDATE_RET_FAILED with errno set
// (ENAMETOOLONG for a path that does not fit).
[[nodiscard]] int UPDATE_ReadSelfLink(char *pszOut, std::size_t ulSize);

// Copies the running executable to pszDest (mode 0700): the program's own flash tool and
// relocated copy.
[[nodiscard]] int UPDATE_CopySelf(const char *pszDest);

// Removes pszPath; a directory with everything below it, however deep. Links are removed, never
// followed. 0 (also when nothing is there), or UPDATE_RET_FAILED with errno set.
[[nodiscard]] int UPDATE_RemovePath(const char *pszPath);

// What one removal of a tree another user may still be filling costs at most.
constexpr std::size_t UPDATE_REMOVE_MAX_ENTRIES = 50000;
constexpr unsigned int UPDATE_REMOVE_MAX_MS = 500;

// The same within a bound of time and entries (UPDATE_REMOVE_MAX_MS, UPDATE_REMOVE_MAX_ENTRIES),
// for trees another user may still be filling. UPDATE_RET_OK, or UPDATE_RET_FAILED with errno
// set (ETIMEDOUT: the bound; what is left stays).
[[nodiscard]] int UPDATE_RemoveBounded(const char *pszPath);
