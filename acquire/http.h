// HTTP download of the package with resume after a stall.
#pragma once

#include "update_result.h"
#include "update_status.h"

#include <cstddef>
#include <curl/curl.h>

// What a download learned beside its result.
struct UPDATE_DOWNLOAD_INFO_S {
    // A resumed answer was joined to a file that had neither ETag nor Last-Modified: only the
    // total showed it was the same file, so the package checksum must decide, forced or not.
    bool bJoinedUnchecked = false;
};

// Downloads pszUrl into /tmp/Program.bin: UPDATE_RET_OK (package in place, also when it already
// was), UPDATE_RET_FAILED (record or target not set up), UPDATE_RET_DL_TOO_SMALL or
// UPDATE_RET_DL_FAILED. *pstInfo (when not null) is set on every return.
[[nodiscard]] int UPDATE_HttpDownload(const char *pszUrl, UPDATE_DOWNLOAD_INFO_S *pstInfo);

// Resets the record and writes the initial status file (status 1, rate 0): UPDATE_RET_OK or
// UPDATE_RET_FAILED.
[[nodiscard]] int UPDATE_InitDownloadStat(DOWNLOAD_STAT_S *pstStat);

// Writes the process-wide record's status and rate to the status file, then reports progress 0.
// The file only informs other processes: a failed write changes nothing of the download.
int UPDATE_WriteDownloadStat();

// Runs the transfer of pstStat->szUrl into pstStat->szFile with its resume loop: the results of
// UPDATE_HttpDownload, *pstInfo (when not null) set on every return.
[[nodiscard]] int UPDATE_HttpTransfer(DOWNLOAD_STAT_S *pstStat, UPDATE_DOWNLOAD_INFO_S *pstInfo);

// Write callback: pStream is the target FILE*. Returns the number of items written.
std::size_t UPDATE_WriteData(void *pData, std::size_t ulSize, std::size_t ulCount, void *pStream);

// Progress callback: records the download's byte counts and rate, which never falls. pUser is
// the HTTP_FILE_S being received (counts over the whole file across resumed requests) or null
// (the counts given are the whole file's). Always 0.
int UPDATE_DownloadProgress(void *pUser, curl_off_t llDlTotal, curl_off_t llDlNow, curl_off_t llUlTotal,
                            curl_off_t llUlNow);
