// The update log: one stream, lines stamped with local date, time, source file and line.
#include "update_log.h"

#include "fd_io.h"
#include "unique_fd.h"
#include "update_types.h"
#include "update_result.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex g_logMutex; // keeps open/close apart from writers of both threads

// Never destroyed: a worker still running after the end of the process's main may log.
UniqueFile &LogFile()
{
    static auto *pLog = new UniqueFile;
    return *pLog;
}

void FormatStamp(char *pszOut, std::size_t ulSize, const char *pszFile, int iLine)
{
    std::time_t now = std::time(nullptr);
    std::tm tmNow{};
    localtime_r(&now, &tmNow);
    char szDate[12];
    char szTime[12];
    // Fields are clamped to their calendar ranges so each fits its 12-character buffer.
    auto clamp = [](int iValue, unsigned uMod) { return static_cast<unsigned>(iValue) % uMod; };
    std::snprintf(szDate, sizeof(szDate), "%.4u-%.2u-%.2u", clamp(tmNow.tm_year + 1900, 10000),
                  clamp(tmNow.tm_mon + 1, 100), clamp(tmNow.tm_mday, 100));
    std::snprintf(szTime, sizeof(szTime), "%.2u:%.2u:%.2u", clamp(tmNow.tm_hour, 100), clamp(tmNow.tm_min, 100),
                  clamp(tmNow.tm_sec, 100));
    std::snprintf(pszOut, ulSize, "%s %s[%s %d]", szDate, szTime, pszFile, iLine);
}

// The path the log was opened by, for its flush to flash.
std::string &LogPath()
{
    static auto *pstrPath = new std::string;
    return *pstrPath;
}

} // namespace

int UPDATE_OpenLogFile(const char *pszPath)
{
    // The log holds what root did and saw: no one else reads it, and no link or FIFO of
    // another user's turns its lines elsewhere.
    UniqueFd fd(open(pszPath, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) {
        return UPDATE_NO_FD;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        errno = EINVAL;
        return UPDATE_NO_FD;
    }
    int iFl = fcntl(fd.get(), F_GETFL);
    if ((st.st_mode & 07777) != 0600 && fchmod(fd.get(), 0600) != 0) {
        return UPDATE_NO_FD;
    }
    if (iFl < 0 || fcntl(fd.get(), F_SETFL, iFl & ~O_NONBLOCK) != 0) {
        return UPDATE_NO_FD;
    }
    return fd.release();
}

int UPDATE_OpenLog(const char *pszPath)
{
    std::lock_guard<std::mutex> guard(g_logMutex);
    LogFile().reset();
    UniqueFd fd(UPDATE_OpenLogFile(pszPath));
    if (!fd) {
        return UPDATE_RET_FAILED;
    }
    LogFile().reset(fdopen(fd.get(), "a+"));
    if (!LogFile()) {
        return UPDATE_RET_FAILED;
    }
    (void)fd.release();
    LogPath() = pszPath;
    return 0;
}

bool UPDATE_SyncLog()
{
    std::lock_guard<std::mutex> guard(g_logMutex);
    if (!LogFile()) {
        return false;
    }
    std::fflush(LogFile().get());
    return UPDATE_SyncPath(LogPath().c_str());
}

void UPDATE_CloseLog()
{
    std::lock_guard<std::mutex> guard(g_logMutex);
    LogFile().reset();
}

bool UPDATE_LogIsOpen()
{
    std::lock_guard<std::mutex> guard(g_logMutex);
    return static_cast<bool>(LogFile());
}

void UPDATE_LogWrite(int iKind, const char *pszFile, int iLine, const char *pszFmt, ...)
{
    char szText[4096];
    va_list args;
    va_start(args, pszFmt);
    std::vsnprintf(szText, sizeof(szText), pszFmt, args);
    va_end(args);

    if (iKind != UPDATE_MSG_CONSOLE) {
        std::lock_guard<std::mutex> guard(g_logMutex);
        if (FILE *pstLog = LogFile().get()) {
            char szStamp[160];
            FormatStamp(szStamp, sizeof(szStamp), pszFile, iLine);
            // One write per line so that lines of the two threads never mix.
            std::fprintf(pstLog, "%s%s", szStamp, szText);
            std::fflush(pstLog);
        }
    }
    if (iKind == UPDATE_MSG_FILE) {
        return;
    }
    std::size_t ulLen = std::strlen(szText);
    bool bNewline = iKind == UPDATE_MSG_LOG && (ulLen == 0 || szText[ulLen - 1] != '\n');
    std::fprintf(stdout, bNewline ? "%s\n" : "%s", szText);
    std::fflush(stdout);
}

bool UPDATE_UrlUserInfo(std::string_view url, std::size_t *pulStart, std::size_t *pulLen)
{
    std::size_t ulScheme = url.find("://");
    if (ulScheme == std::string_view::npos) {
        return false;
    }
    std::size_t ulAuthStart = ulScheme + 3;
    std::size_t ulAuthEnd = url.find_first_of("/?#", ulAuthStart);
    if (ulAuthEnd == std::string_view::npos) {
        ulAuthEnd = url.size();
    }
    std::size_t ulAt = url.substr(ulAuthStart, ulAuthEnd - ulAuthStart).rfind('@');
    if (ulAt == std::string_view::npos) {
        return false;
    }
    *pulStart = ulAuthStart;
    *pulLen = ulAt + 1;
    return true;
}

void UPDATE_MaskUrl(const char *pszUrl, char *pszOut, std::size_t ulSize)
{
    std::string_view url = pszUrl != nullptr ? pszUrl : "";
    std::size_t ulStart = 0;
    std::size_t ulLen = 0;
    std::size_t ulColon =
        UPDATE_UrlUserInfo(url, &ulStart, &ulLen) ? url.substr(ulStart, ulLen).find(':') : std::string_view::npos;
    if (ulColon == std::string_view::npos) {
        UPDATE_CopyText(pszOut, ulSize, url);
        return;
    }
    UPDATE_CopyText(pszOut, ulSize, url.substr(0, ulStart + ulColon + 1));
    UPDATE_AppendText(pszOut, ulSize, UPDATE_PASSWORD_MASK);
    UPDATE_AppendText(pszOut, ulSize, url.substr(ulStart + ulLen - 1));
}

void UPDATE_LogStart(int argc, char *argv[], const UPDATE_PARAM_S *pstParam)
{
    char szLine[512] = "";
    bool bMaskNext = false;
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
        // A download URL may carry a password too (scheme://user:password@host).
        char szWord[512];
        UPDATE_MaskUrl(argv[i], szWord, sizeof(szWord));
        UPDATE_AppendText(szLine, sizeof(szLine), bMaskNext ? UPDATE_PASSWORD_MASK : szWord);
        UPDATE_AppendText(szLine, sizeof(szLine), " ");
        bMaskNext = std::strcmp(argv[i], "-p") == 0 || std::strcmp(argv[i], "-password") == 0;
    }
    UPDATE_LOG("Start update process: %s\n", szLine);
    UPDATE_LOGF("TransType:%u, UpdateType:%u, ForceFlag:%u, remote:%s, user:%s, password:%s\n",
                static_cast<unsigned>(pstParam->usTransType), static_cast<unsigned>(pstParam->usUpdateType),
                static_cast<unsigned>(pstParam->usForceFlag), pstParam->szRemote, pstParam->szUser,
                UPDATE_PASSWORD_MASK);
}
