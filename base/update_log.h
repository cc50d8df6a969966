// The update log, its three message kinds, URL masking and the entry that opens a run.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

enum UPDATE_MSG_KIND_E {
    UPDATE_MSG_LOG = 0, // log file and console (console copy ends with one newline)
    UPDATE_MSG_LOG_NONL = 1, // log file and console, console copy keeps the cursor on its line
    UPDATE_MSG_FILE = 2, // log file only
    UPDATE_MSG_CONSOLE = 3, // console only, printed exactly as formatted
};

// Stands in wherever a message would carry a password.
#define UPDATE_PASSWORD_MASK "******"

// Copies pszUrl into pszOut (ulSize bytes, cut to fit) with a password given as
// scheme://user:password@host replaced by six asterisks; other text is copied unchanged.
void UPDATE_MaskUrl(const char *pszUrl, char *pszOut, std::size_t ulSize);

// Where the user information of a URL (scheme://user:password@host/...) lies: its first
// character and its length with the '@'. False when the URL carries none.
bool UPDATE_UrlUserInfo(std::string_view url, std::size_t *pulStart, std::size_t *pulLen);

void UPDATE_LogWrite(int iKind, const char *pszFile, int iLine, const char *pszFmt, ...)
    __attribute__((format(printf, 4, 5)));

#define UPDATE_LOG(...) UPDATE_LogWrite(UPDATE_MSG_LOG, __FILE_NAME__, __LINE__, __VA_ARGS__)
#define UPDATE_LOG_NONL(...) UPDATE_LogWrite(UPDATE_MSG_LOG_NONL, __FILE_NAME__, __LINE__, __VA_ARGS__)
#define UPDATE_LOGF(...) UPDATE_LogWrite(UPDATE_MSG_FILE, __FILE_NAME__, __LINE__, __VA_ARGS__)
#define UPDATE_PRINT(...) UPDATE_LogWrite(UPDATE_MSG_CONSOLE, __FILE_NAME__, __LINE__, __VA_ARGS__)

// Opens the update log for appending ("a+"); closes a log that is already open. 0 or -1.
[[nodiscard]] int UPDATE_OpenLog(const char *pszPath);
// Opens a log file for appending, for root alone: created with mode 0600 (an existing file is
// given 0600 too), never through a link, and only a regular file of this user is written. The
// descriptor (close-on-exec), or -1 with errno set.
[[nodiscard]] int UPDATE_OpenLogFile(const char *pszPath);
void UPDATE_CloseLog();
// Writes what the open log holds to the storage below (the file and its directory entry):
// false when no log is open or the flush failed.
bool UPDATE_SyncLog();
bool UPDATE_LogIsOpen();

constexpr const char *UPDATE_LOG_PATH = "/var/log/update.log";

struct UPDATE_PARAM_S;
void UPDATE_LogStart(int argc, char *argv[], const UPDATE_PARAM_S *pstParam);
