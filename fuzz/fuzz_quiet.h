// Shared by the fuzz targets whose code reports on the console.
#pragma once

#include <fcntl.h>
#include <unistd.h>

// Sends standard output to /dev/null once per process: console reports would flood the run.
inline void FuzzQuietStdout()
{
    static const int s_iNull = [] {
        int iNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(iNull, STDOUT_FILENO);
        return iNull;
    }();
    (void)s_iNull;
}
