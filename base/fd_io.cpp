#include "fd_io.h"

#include "unique_fd.h"

#include <fcntl.h>
#include <string>

bool UPDATE_SyncPath(const char *pszPath)
{
    bool bOk = false;
    {
        UniqueFd fd(open(pszPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        bOk = fd && fsync(fd.get()) == 0;
    }
    // The directory's own entry for the file: a new file is found after a power cut only then.
    std::string strDir = pszPath;
    const std::size_t ulSlash = strDir.rfind('/');
    strDir = ulSlash == std::string::npos ? "." : ulSlash == 0 ? "/" : strDir.substr(0, ulSlash);
    UniqueFd fdDir(open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fdDir && fsync(fdDir.get()) == 0 && bOk;
}
