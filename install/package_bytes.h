// The package of a run as one set of bytes: opened once by name, and from then on read only
// where no other user can change it, so that what was checked is what is written and run.
#pragma once

#include "unique_fd.h"

#include <string>

struct INSTALL_PACKAGE_S {
    UniqueFd fd; // the bytes every check reads
    std::string strPath; // a name of the same bytes, for the programs that take a path
    bool bCopied = false;
};

// Opens pszBinFile once. A regular file of root's that only root can change (no write bit for
// others, every directory above it root's and closed to others or sticky) on a file system in
// memory is used where it is: a package this run fetched into /tmp, the private copy a
// hand-over gives the package's own program. Anything else is copied through the descriptor
// into the run's work directory (pfnWorkDir, root's alone), within the download limit, and the
// copy is used. Without pfnWorkDir (a caller that writes and runs nothing) the file is only read
// through the descriptor. UPDATE_RET_OK, or UPDATE_RET_FAILED (logged).
[[nodiscard]] int INSTALL_OpenPackage(const char *pszBinFile, const char *(*pfnWorkDir)(), INSTALL_PACKAGE_S *pstPkg);
