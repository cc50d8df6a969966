// HTTP download of the package: one stream across resumed requests, status file for the device.
#include "acquire/http.h"
#include "fd_io.h"

#include "packet_types.h"
#include "tmp_file.h"
#include "unique_fd.h"
#include "update_clock.h"
#include "update_log.h"
#include "update_types.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// The protocol limit below needs the string form of the protocol options.
#if LIBCURL_VERSION_NUM < 0x075500
#error "libcurl 7.85.0 or later is required"
#endif

namespace {

constexpr std::size_t STAT_RECORD_MAX = 1000;
constexpr curl_off_t MIN_PACKAGE_LENGTH = 10240;
constexpr long LOW_SPEED_LIMIT = 1;  // bytes per second
constexpr long LOW_SPEED_TIME = 30;  // seconds
constexpr long MAX_REDIRECTS = 3;
// The download is HTTP: other schemes (file://, ftp://, ...) must not be reachable by URL or redirect.
constexpr const char *ALLOWED_PROTOCOLS = "http,https";

struct CurlDeleter {
    void operator()(CURL *pstCurl) const { curl_easy_cleanup(pstCurl); }
};
using UniqueCurl = std::unique_ptr<CURL, CurlDeleter>;

// Formats the status record into szRecord; its length, or -1 (logged) when it does not fit.
int FormatStatRecord(std::uint32_t uiStat, std::uint32_t uiRate, char (&szRecord)[STAT_RECORD_MAX])
{
    int iLen = std::snprintf(szRecord, sizeof(szRecord), "Stat:%u,DownladRate:%u", static_cast<unsigned>(uiStat),
                             static_cast<unsigned>(uiRate));
    if (iLen < 0 || static_cast<std::size_t>(iLen) >= STAT_RECORD_MAX) {
        UPDATE_LOG("Invalid param, maxLen=%d, strLen=%d.", static_cast<int>(STAT_RECORD_MAX), iLen);
        return -1;
    }
    return iLen;
}

// Synchronous writes: the record is on the file system when write returns. Made anew for each
// download, then kept only while it is this program's own; readable by all, written by root alone.
int OpenStatFile(bool bNew)
{
    constexpr mode_t STAT_FILE_MODE = 0644;
    return bNew ? UPDATE_CreateTmpFile(UPDATE_DOWNLOAD_STAT_FILE, O_WRONLY | O_SYNC, STAT_FILE_MODE)
                : UPDATE_OpenTmpFile(UPDATE_DOWNLOAD_STAT_FILE, O_WRONLY | O_SYNC, STAT_FILE_MODE);
}


void SetStat(DOWNLOAD_STAT_S *pstStat, std::uint32_t uiStat)
{
    UPDATE_LockStatus();
    pstStat->uiStat = uiStat;
    UPDATE_UnlockStatus();
}

// Rate of the current request in percent; 0 while no length is announced.
std::uint32_t RequestRate(curl_off_t llTotal, curl_off_t llNow)
{
    if (llTotal <= 0) {
        return 0;
    }
    double dRate = static_cast<double>(llNow) * 100.0 / static_cast<double>(llTotal);
    if (std::isnan(dRate) || dRate <= 0.0) {
        return 0;
    }
    if (dRate >= 100.0) {
        return 100;
    }
    return static_cast<std::uint32_t>(dRate);
}

} // namespace

void UPDATE_MaskUrl(const char *pszUrl, char *pszOut, std::size_t ulSize)
{
    std::string_view url = pszUrl != nullptr ? pszUrl : "";
    std::size_t ulScheme = url.find("://");
    if (ulScheme == std::string_view::npos) {
        UPDATE_CopyText(pszOut, ulSize, url);
        return;
    }
    std::size_t ulAuthStart = ulScheme + 3;
    std::size_t ulAuthEnd = url.find_first_of("/?#", ulAuthStart);
    if (ulAuthEnd == std::string_view::npos) {
        ulAuthEnd = url.size();
    }
    std::string_view authority = url.substr(ulAuthStart, ulAuthEnd - ulAuthStart);
    std::size_t ulAt = authority.rfind('@');
    std::size_t ulColon = ulAt == std::string_view::npos ? std::string_view::npos : authority.find(':');
    if (ulColon == std::string_view::npos || ulColon > ulAt) {
        UPDATE_CopyText(pszOut, ulSize, url);
        return;
    }
    UPDATE_CopyText(pszOut, ulSize, url.substr(0, ulAuthStart + ulColon + 1));
    UPDATE_AppendText(pszOut, ulSize, UPDATE_PASSWORD_MASK);
    UPDATE_AppendText(pszOut, ulSize, url.substr(ulAuthStart + ulAt));
}

int UPDATE_InitDownloadStat(DOWNLOAD_STAT_S *pstStat)
{
    if (pstStat == nullptr) {
        UPDATE_LOG("Invalid param.");
        return -1;
    }
    UPDATE_LockStatus();
    pstStat->dTotal = 0;
    pstStat->dNow = 0;
    pstStat->uiDownladRate = 0;
    pstStat->uiStat = DL_STAT_INIT;
    std::memset(pstStat->szUrl, 0, sizeof(pstStat->szUrl));
    std::memset(pstStat->szFile, 0, sizeof(pstStat->szFile));
    UPDATE_UnlockStatus();

    char szRecord[STAT_RECORD_MAX];
    int iLen = FormatStatRecord(DL_STAT_INIT, 0, szRecord);
    if (iLen < 0) {
        return -1;
    }
    UniqueFd fd(OpenStatFile(true));
    if (!fd) {
        UPDATE_LOG("failed to open");
        return -1;
    }
    if (!UPDATE_WriteAll(fd.get(), szRecord, static_cast<std::size_t>(iLen))) {
        UPDATE_LOG("failed to write");
        return -1;
    }
    return 0;
}

int UPDATE_WriteDownloadStat()
{
    UPDATE_LockStatus();
    std::uint32_t uiStat = g_stDownloadStat.uiStat;
    std::uint32_t uiRate = g_stDownloadStat.uiDownladRate;
    UPDATE_UnlockStatus();

    char szRecord[STAT_RECORD_MAX];
    int iLen = FormatStatRecord(uiStat, uiRate, szRecord);
    if (iLen < 0) {
        return -1;
    }
    // Truncated only once the lock is held, so a reader that locks never sees an empty record.
    UniqueFd fd(OpenStatFile(false));
    if (!fd) {
        UPDATE_LOG("failed to open");
        return -1;
    }
    if (flock(fd.get(), LOCK_EX) == 0) {
        bool bWritten = ftruncate(fd.get(), 0) == 0 && UPDATE_WriteAll(fd.get(), szRecord, static_cast<std::size_t>(iLen));
        flock(fd.get(), LOCK_UN);
        if (!bWritten) {
            UPDATE_LOG("failed to write");
            return -1;
        }
    }
    fd.reset();
    UPDATE_SetRate(0);
    return 0;
}

std::size_t UPDATE_WriteData(void *pData, std::size_t ulSize, std::size_t ulCount, void *pStream)
{
    FILE *pstFile = static_cast<FILE *>(pStream);
    if (pstFile == nullptr) {
        return 0;
    }
    std::size_t ulWritten = std::fwrite(pData, ulSize, ulCount, pstFile);
    std::fflush(pstFile);
    UPDATE_SleepMs(1);
    return ulWritten;
}

int UPDATE_DownloadProgress(void *pUser, curl_off_t llDlTotal, curl_off_t llDlNow, curl_off_t llUlTotal,
                            curl_off_t llUlNow)
{
    (void)pUser;
    (void)llUlTotal;
    (void)llUlNow;
    UPDATE_LockStatus();
    g_stDownloadStat.uiStat = DL_STAT_OK;
    g_stDownloadStat.dTotal = static_cast<double>(llDlTotal);
    g_stDownloadStat.dNow = static_cast<double>(llDlNow);
    g_stDownloadStat.uiDownladRate = RequestRate(llDlTotal, llDlNow);
    UPDATE_UnlockStatus();
    UPDATE_WriteDownloadStat();
    return 0;
}

int UPDATE_HttpTransfer(DOWNLOAD_STAT_S *pstStat)
{
    if (pstStat == nullptr) {
        UPDATE_LOG("Invalid param.");
        return -1;
    }
    // The package file is made anew: never another user's file or link under its name.
    UniqueFd fdFile(UPDATE_CreateTmpFile(pstStat->szFile, O_RDWR, 0644));
    UniqueFile file(fdFile ? fdopen(fdFile.get(), "w+b") : nullptr);
    if (file) {
        fdFile.release();
    }
    if (!file) {
        UPDATE_LOG("Fail to open file");
        return -1;
    }
    // Unbuffered before any I/O: every block reaches the file as it arrives.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    UniqueCurl curl(curl_easy_init());
    if (!curl) {
        file.reset();
        UPDATE_LOG("NULL pointer");
        return -1;
    }
    char szUrl[sizeof(pstStat->szUrl)];
    UPDATE_CopyField(szUrl, pstStat->szUrl);

    CURL *pstCurl = curl.get();
    curl_easy_setopt(pstCurl, CURLOPT_URL, szUrl);
    curl_easy_setopt(pstCurl, CURLOPT_WRITEFUNCTION, UPDATE_WriteData);
    curl_easy_setopt(pstCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(pstCurl, CURLOPT_LOW_SPEED_LIMIT, LOW_SPEED_LIMIT);
    curl_easy_setopt(pstCurl, CURLOPT_LOW_SPEED_TIME, LOW_SPEED_TIME);
    curl_easy_setopt(pstCurl, CURLOPT_WRITEDATA, file.get());
    curl_easy_setopt(pstCurl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(pstCurl, CURLOPT_XFERINFOFUNCTION, UPDATE_DownloadProgress);
    curl_easy_setopt(pstCurl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(pstCurl, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    curl_easy_setopt(pstCurl, CURLOPT_PROTOCOLS_STR, ALLOWED_PROTOCOLS);
    curl_easy_setopt(pstCurl, CURLOPT_REDIR_PROTOCOLS_STR, ALLOWED_PROTOCOLS);

    curl_off_t llReceived = 0;
    CURLcode eRes = CURLE_OK;
    for (;;) {
        eRes = curl_easy_perform(pstCurl);
        long lResponse = 0;
        curl_easy_getinfo(pstCurl, CURLINFO_RESPONSE_CODE, &lResponse);
        if (eRes != CURLE_OK || lResponse != 200) {
            UPDATE_LOG("Http breakpoint transmission fails. err is %d/%d\n", static_cast<int>(eRes),
                       static_cast<int>(lResponse));
        }
        curl_off_t llAnnounced = -1;
        curl_off_t llGot = 0;
        curl_easy_getinfo(pstCurl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &llAnnounced);
        curl_easy_getinfo(pstCurl, CURLINFO_SIZE_DOWNLOAD_T, &llGot);
        llReceived += llGot;
        curl_easy_setopt(pstCurl, CURLOPT_RESUME_FROM_LARGE, llReceived);
        // Only a stall that brought new bytes of an unfinished request is resumed.
        bool bResume = eRes == CURLE_OPERATION_TIMEDOUT && llGot >= 1 &&
                       static_cast<std::uint64_t>(llAnnounced) != static_cast<std::uint64_t>(llGot);
        if (!bResume) {
            break;
        }
    }

    if (eRes != CURLE_OK) {
        curl.reset();
        SetStat(pstStat, DL_STAT_FAILED);
        file.reset();
        UPDATE_WriteDownloadStat();
        UPDATE_RunCmd("rm -rf /tmp/Program.bin /tmp/download_stat.log");
        UPDATE_LOG("Fail to call curl_easy_perform, err:%d", static_cast<int>(eRes));
        return DL_STAT_FAILED;
    }

    curl_off_t llLength = -1;
    curl_easy_getinfo(pstCurl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &llLength);
    std::uint32_t uiResult = DL_STAT_OK;
    if (llLength >= MIN_PACKAGE_LENGTH) {
        SetStat(pstStat, DL_STAT_OK);
    } else {
        uiResult = DL_STAT_TOO_SMALL;
        SetStat(pstStat, DL_STAT_TOO_SMALL);
        UPDATE_WriteDownloadStat();
        UPDATE_LOG("File too small, maybe no file on website.");
    }
    curl.reset();
    file.reset();
    return static_cast<int>(uiResult);
}

int UPDATE_HttpDownload(const char *pszUrl)
{
    // A package already in place is taken only when it is root's own file, not another user's
    // (nor another name of some file of root's).
    struct stat st{};
    if (UPDATE_OwnRegularFile(PACKET_TMP_PATH) && lstat(PACKET_TMP_PATH, &st) == 0 && st.st_nlink == 1) {
        return 0;
    }
    int iRet = UPDATE_InitDownloadStat(&g_stDownloadStat);
    if (iRet != 0) {
        UPDATE_LOG("failed to init download stat");
        return iRet;
    }
    UPDATE_LockStatus();
    UPDATE_CopyField(g_stDownloadStat.szUrl, pszUrl != nullptr ? pszUrl : "");
    UPDATE_CopyField(g_stDownloadStat.szFile, PACKET_TMP_PATH);
    UPDATE_UnlockStatus();
    return UPDATE_HttpTransfer(&g_stDownloadStat);
}
