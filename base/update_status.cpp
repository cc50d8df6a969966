// Progress file, shared update status and the reader of the download status file.
#include "update_status.h"

#include "fd_io.h"
#include "tmp_file.h"
#include "unique_fd.h"
#include "cmd.h"
#include "update_log.h"
#include "update_result.h"
#include "update_status_file.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

UPDATE_STATUS_S g_stUpdateStatus;
DOWNLOAD_STAT_S g_stDownloadStat;

namespace {

pthread_mutex_t g_stStatusLock = PTHREAD_MUTEX_INITIALIZER;
// Guarded by the status lock.
char g_szFetchFile[128];

void WriteRateFile(std::uint32_t uiRate)
{
    UPDATE_StatusPercent(uiRate);
    // Other users may have put a link or a file of theirs under the name: only our own is kept.
    UniqueFd fd(UPDATE_OpenTmpFile(UPDATE_RATE_FILE, O_WRONLY | O_TRUNC, 0644));
    if (!fd) {
        UPDATE_LOGF("failed to open %s fd %d \n", UPDATE_RATE_FILE, fd.get());
        return;
    }
    char szValue[16];
    int iLen = std::snprintf(szValue, sizeof(szValue), "%u", uiRate);
    (void)UPDATE_WriteAll(fd.get(), szValue, static_cast<std::size_t>(iLen));
}

} // namespace

void UPDATE_ResetStatus()
{
    std::memset(&g_stUpdateStatus, 0, sizeof(g_stUpdateStatus));
    std::memset(&g_stDownloadStat, 0, sizeof(g_stDownloadStat));
    UPDATE_SetFetchFile(nullptr);
}

int UPDATE_InitStatusLock()
{
    return pthread_mutex_init(&g_stStatusLock, nullptr);
}

void UPDATE_LockStatus()
{
    pthread_mutex_lock(&g_stStatusLock);
}

void UPDATE_UnlockStatus()
{
    pthread_mutex_unlock(&g_stStatusLock);
}

void UPDATE_SetStatus(std::int32_t iErrCode, std::uint32_t uiRate, std::int32_t iFinish)
{
    UPDATE_LockStatus();
    if (iErrCode != 0) {
        g_stUpdateStatus.iErrCode = iErrCode;
    } else {
        g_stUpdateStatus.uiRate = uiRate;
        g_stUpdateStatus.iFinish = iFinish;
    }
    UPDATE_UnlockStatus();
}

void UPDATE_SetRate(std::uint32_t uiRate)
{
    if (uiRate <= 100 && g_stDownloadStat.szUrl[0] != '\0') {
        UPDATE_MergeDownloadRate(&uiRate);
    }
    WriteRateFile(uiRate);
    if (uiRate == UPDATE_RATE_FAILED) {
        UPDATE_SetStatus(UPDATE_RET_FAILED, 0, 0);
    } else {
        UPDATE_SetStatus(0, uiRate, 0);
    }
}

void UPDATE_ReportFail(std::int32_t iCode)
{
    if (iCode == 0) {
        // No code of its own: the failure stays the -1 of progress 101.
        UPDATE_SetRate(UPDATE_RATE_FAILED);
        UPDATE_SetStatus(iCode, 0, 0);
        return;
    }
    // The code is published in one step: a watch polling between a first -1 and the code
    // would end the run with the wrong result.
    WriteRateFile(UPDATE_RATE_FAILED);
    UPDATE_SetStatus(iCode, 0, 0);
}

void UPDATE_MergeDownloadRate(std::uint32_t *puiRate)
{
    if (puiRate == nullptr) {
        return;
    }
    std::uint32_t uiRate = 0;
    std::uint32_t uiStat = DL_STAT_UNREADABLE;
    UPDATE_GetDownloadStat(&uiRate, &uiStat);
    if (uiStat == DL_STAT_OK || uiStat == DL_STAT_INIT) {
        *puiRate = (*puiRate + uiRate) / 2;
        return;
    }
    UPDATE_LOG("Download failed err is[%u]\n", uiStat);
    UPDATE_RunCmd(UPDATE_DOWNLOAD_CLEAN_CMD);
    *puiRate = UPDATE_RATE_FAILED;
}

void UPDATE_SetFetchFile(const char *pszPath)
{
    UPDATE_LockStatus();
    std::snprintf(g_szFetchFile, sizeof(g_szFetchFile), "%s", pszPath != nullptr ? pszPath : "");
    UPDATE_UnlockStatus();
}

long long UPDATE_FetchFileSize()
{
    char szPath[sizeof(g_szFetchFile)];
    UPDATE_LockStatus();
    std::memcpy(szPath, g_szFetchFile, sizeof(szPath));
    UPDATE_UnlockStatus();
    struct stat st {};
    if (szPath[0] == '\0' || stat(szPath, &st) != 0) {
        return -1;
    }
    return static_cast<long long>(st.st_size);
}

void UPDATE_GetDownloadStat(std::uint32_t *puiRate, std::uint32_t *puiStat)
{
    struct stat st {};
    if (stat(UPDATE_DOWNLOAD_STAT_FILE, &st) != 0) {
        *puiRate = 0;
        *puiStat = DL_STAT_FAILED;
        return;
    }
    UniqueFile file(std::fopen(UPDATE_DOWNLOAD_STAT_FILE, "re"));
    if (!file) {
        UPDATE_LOG("failed to open");
        return;
    }
    unsigned int uiStat = 0;
    unsigned int uiRate = 0;
    int iGot = std::fscanf(file.get(), "Stat:%u,DownladRate:%u", &uiStat, &uiRate);
    (void)iGot;
    file.reset();
    *puiRate = uiRate;
    *puiStat = uiStat;
}
