// The package file as a local path names it: whether it is taken, and its head areas.
#pragma once

// The package in /tmp is taken only when it is root's own file: another user may have put a file
// or a link of theirs under its name. True (reported) when pszFile is that package and is not.
[[nodiscard]] bool UPDATE_TmpPackageRefused(const char *pszFile);

// Reads the head (pszHead, PACKET_HEAD_TEXT_SIZE bytes) and the compatibility list
// (pszCompatList, PACKET_COMPAT_LIST_SIZE bytes) of the package file; both zero-filled by the
// caller and not necessarily NUL-terminated afterwards. 0, or -1 (reported).
[[nodiscard]] int UPDATE_ReadPackageHead(const char *pszFile, char *pszHead, char *pszCompatList);
