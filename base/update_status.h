// Progress, shared update status and the HTTP download record.
#pragma once

#include <cstdint>

constexpr const char *UPDATE_RATE_FILE = "/tmp/update_rate.log";
constexpr const char *UPDATE_DOWNLOAD_STAT_FILE = "/tmp/download_stat.log";
constexpr std::uint32_t UPDATE_RATE_FAILED = 101;
// Removes the package and the download status file of a failed download.
constexpr const char *UPDATE_DOWNLOAD_CLEAN_CMD = "rm -rf /tmp/Program.bin /tmp/download_stat.log";

enum DL_STAT_E : std::uint32_t {
    DL_STAT_OK = 0,
    DL_STAT_INIT = 1,
    DL_STAT_TOO_SMALL = 2,
    DL_STAT_FAILED = 4,
    DL_STAT_UNREADABLE = 5,
};

struct DOWNLOAD_STAT_S {
    double dTotal;
    double dNow;
    std::uint32_t uiDownladRate;
    std::uint32_t uiStat;
    char szUrl[256];
    char szFile[128];
};

struct UPDATE_STATUS_S {
    std::int32_t iErrCode;
    std::uint32_t uiRate;
    std::int32_t iFinish;
};

extern UPDATE_STATUS_S g_stUpdateStatus;
extern DOWNLOAD_STAT_S g_stDownloadStat;

// Zeroes both records (start of the update applet).
void UPDATE_ResetStatus();

[[nodiscard]] int UPDATE_InitStatusLock();
void UPDATE_LockStatus();
void UPDATE_UnlockStatus();

void UPDATE_SetRate(std::uint32_t uiRate);
void UPDATE_SetStatus(std::int32_t iErrCode, std::uint32_t uiRate, std::int32_t iFinish);
void UPDATE_ReportFail(std::int32_t iCode);
// The file a fetch is filling that reports no progress of its own (nullptr: none). The watch
// counts its growth as progress: a slow link that still brings bytes is no stall.
void UPDATE_SetFetchFile(const char *pszPath);
// The size of that file now; -1 when none is set or it is not there.
long long UPDATE_FetchFileSize();

void UPDATE_GetDownloadStat(std::uint32_t *puiRate, std::uint32_t *puiStat);
void UPDATE_MergeDownloadRate(std::uint32_t *puiRate);
