// HTTP download of the package: one stream across resumed requests, status file for the device.
#include "acquire/http.h"
#include "acquire/http_cause.h"
#include "download_limit.h"
#include "acquire/resume.h"
#include "fd_io.h"

#include "packet_types.h"
#include "tmp_file.h"
#include "unique_fd.h"
#include "update_clock.h"
#include "cmd.h"
#include "update_log.h"
#include "update_status_file.h"
#include "update_types.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <strings.h>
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
constexpr long LOW_SPEED_LIMIT = 1; // bytes per second
constexpr long LOW_SPEED_TIME = 30; // seconds
constexpr long MAX_REDIRECTS = 3;
// Times the file may start again from byte 0 (replaced on the server, range not granted).
constexpr int HTTP_MAX_RESTARTS = 3;
// The download is HTTP: other schemes (file://, ftp://, ...) must not be reachable by URL or redirect.
constexpr const char *ALLOWED_PROTOCOLS = "http,https";

// The download's size limit, for the write callback; one download per run, on the worker thread.
std::uint64_t g_ullDownloadLimit = 0;
bool g_bDownloadTooLarge = false;

static_assert(UPDATE_RET_DL_TOO_SMALL == DL_STAT_TOO_SMALL && UPDATE_RET_DL_FAILED == DL_STAT_FAILED,
              "the download's results are the status file's values");

struct CurlDeleter {
    void operator()(CURL *pstCurl) const
    {
        curl_easy_cleanup(pstCurl);
    }
};
using UniqueCurl = std::unique_ptr<CURL, CurlDeleter>;

// Formats the status record into szRecord; its length, or -1 (logged) when it does not fit.
int FormatStatRecord(std::uint32_t uiStat, std::uint32_t uiRate, char (&szRecord)[STAT_RECORD_MAX])
{
    int iLen = std::snprintf(szRecord, sizeof(szRecord), "Stat:%u,DownladRate:%u", static_cast<unsigned>(uiStat),
                             static_cast<unsigned>(uiRate));
    if (iLen < 0 || static_cast<std::size_t>(iLen) >= STAT_RECORD_MAX) {
        UPDATE_LOG("Invalid param, maxLen=%d, strLen=%d.", static_cast<int>(STAT_RECORD_MAX), iLen);
        return UPDATE_RET_FAILED;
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

} // namespace

int UPDATE_InitDownloadStat(DOWNLOAD_STAT_S *pstStat)
{
    if (pstStat == nullptr) {
        UPDATE_LOG("Invalid param.");
        return UPDATE_RET_FAILED;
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
        return UPDATE_RET_FAILED;
    }
    UniqueFd fd(OpenStatFile(true));
    if (!fd) {
        UPDATE_LOG("failed to open");
        return UPDATE_RET_FAILED;
    }
    if (!UPDATE_WriteAll(fd.get(), szRecord, static_cast<std::size_t>(iLen))) {
        UPDATE_LOG("failed to write");
        return UPDATE_RET_FAILED;
    }
    return UPDATE_RET_OK;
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
        return UPDATE_RET_FAILED;
    }
    // Truncated only once the lock is held, so a reader that locks never sees an empty record.
    UniqueFd fd(OpenStatFile(false));
    if (!fd) {
        UPDATE_LOG("failed to open");
        return UPDATE_RET_FAILED;
    }
    if (flock(fd.get(), LOCK_EX) == 0) {
        bool bWritten =
            ftruncate(fd.get(), 0) == 0 && UPDATE_WriteAll(fd.get(), szRecord, static_cast<std::size_t>(iLen));
        flock(fd.get(), LOCK_UN);
        if (!bWritten) {
            UPDATE_LOG("failed to write");
            return UPDATE_RET_FAILED;
        }
    }
    fd.reset();
    UPDATE_SetRate(0);
    return UPDATE_RET_OK;
}

std::size_t UPDATE_WriteData(void *pData, std::size_t ulSize, std::size_t ulCount, void *pStream)
{
    FILE *pstFile = static_cast<FILE *>(pStream);
    if (pstFile == nullptr) {
        return 0;
    }
    // A body without an announced length is stopped here once it would pass the limit.
    if (g_ullDownloadLimit != 0) {
        off_t llAt = ftello(pstFile);
        if (llAt < 0 || static_cast<std::uint64_t>(llAt) + ulSize * ulCount > g_ullDownloadLimit) {
            g_bDownloadTooLarge = true;
            return 0;
        }
    }
    std::size_t ulWritten = std::fwrite(pData, ulSize, ulCount, pstFile);
    std::fflush(pstFile);
    UPDATE_SleepMs(1);
    return ulWritten;
}

int UPDATE_DownloadProgress(void *pUser, curl_off_t llDlTotal, curl_off_t llDlNow, curl_off_t llUlTotal,
                            curl_off_t llUlNow)
{
    (void)llUlTotal;
    (void)llUlNow;
    UPDATE_LockStatus();
    // Over the whole file when the transfer names it: a resumed request adds to what arrived before.
    const auto *pstFile = static_cast<const HTTP_FILE_S *>(pUser);
    curl_off_t llTotal = pstFile != nullptr ? pstFile->llLength : llDlTotal;
    curl_off_t llNow = pstFile != nullptr ? pstFile->llReceived : llDlNow;
    g_stDownloadStat.uiStat = DL_STAT_OK;
    g_stDownloadStat.dTotal = static_cast<double>(llTotal > 0 ? llTotal : 0);
    g_stDownloadStat.dNow = static_cast<double>(llNow);
    // Never back: a file started again from byte 0 holds the rate until it passes it.
    g_stDownloadStat.uiDownladRate = std::max(g_stDownloadStat.uiDownladRate, UPDATE_FileRate(llTotal, llNow));
    UPDATE_UnlockStatus();
    UPDATE_StatusBytes(static_cast<std::uint64_t>(llNow > 0 ? llNow : 0),
                       static_cast<std::uint64_t>(llTotal > 0 ? llTotal : 0));
    UPDATE_WriteDownloadStat();
    return 0;
}

namespace {

// The download across its requests: the file being received and the answer of the current request.
struct TRANSFER_S {
    CURL *pstCurl = nullptr;
    FILE *pstFile = nullptr;
    HTTP_FILE_S stFile;
    HTTP_ANSWER_S stAnswer;
    HTTP_VERDICT_E eVerdict = HTTP_VERDICT_NONE;
    curl_off_t llGot = 0; // bytes this request wrote
    int iRestarts = 0;
    bool bGiveUp = false; // the file is not to be started again
    bool bJoinedUnchecked = false; // a resumed answer was appended to a file without validators
};

// Starts the target again at byte 0; false (logged) when it cannot be emptied.
bool EmptyTarget(TRANSFER_S *pstXfer)
{
    if (std::fflush(pstXfer->pstFile) != 0 || ftruncate(fileno(pstXfer->pstFile), 0) != 0 ||
        std::fseek(pstXfer->pstFile, 0, SEEK_SET) != 0) {
        UPDATE_LOG("Fail to empty %s: %s\n", PACKET_TMP_PATH, std::strerror(errno));
        pstXfer->bGiveUp = true;
        return false;
    }
    pstXfer->stFile.llReceived = 0;
    return true;
}

// A server's text fit for the log and the console: printable characters only, cut short.
std::string Printable(const std::string &strText)
{
    std::string strOut = strText.substr(0, 80);
    for (char &c : strOut) {
        if (c < 0x20 || c > 0x7e) {
            c = '?';
        }
    }
    return strOut;
}

// Counts a start from byte 0; false (logged) once the file has started again too often.
bool MayRestart(TRANSFER_S *pstXfer)
{
    if (pstXfer->bGiveUp) {
        return false;
    }
    if (++pstXfer->iRestarts <= HTTP_MAX_RESTARTS) {
        return true;
    }
    UPDATE_LOG("Http file started again %d times, giving up.\n", HTTP_MAX_RESTARTS);
    pstXfer->bGiveUp = true;
    return false;
}

// Judges the current request's answer once, before its first byte is written.
void JudgeOnce(TRANSFER_S *pstXfer)
{
    if (pstXfer->eVerdict != HTTP_VERDICT_NONE) {
        return;
    }
    const curl_off_t llOffset = pstXfer->stFile.llReceived;
    HTTP_VERDICT_E eVerdict = UPDATE_JudgeAnswer(pstXfer->stFile, pstXfer->stAnswer);
    if (eVerdict != HTTP_VERDICT_APPEND && llOffset > 0) {
        UPDATE_LOG("Http answer %ld to the range from %lld (Content-Range '%s') does not continue the file: "
                   "restart from byte 0.\n",
                   pstXfer->stAnswer.lCode, static_cast<long long>(llOffset),
                   Printable(pstXfer->stAnswer.strRange).c_str());
    }
    // An answer with the whole file is the new start at once; any other is asked for again.
    if (eVerdict == HTTP_VERDICT_BEGIN && llOffset > 0 && (!MayRestart(pstXfer) || !EmptyTarget(pstXfer))) {
        eVerdict = HTTP_VERDICT_REFUSE;
        pstXfer->bGiveUp = true;
    }
    if (eVerdict == HTTP_VERDICT_BEGIN) {
        UPDATE_BeginFile(&pstXfer->stFile, pstXfer->stAnswer);
    }
    if (eVerdict == HTTP_VERDICT_APPEND && UPDATE_ResumeValidator(pstXfer->stFile).empty()) {
        pstXfer->bJoinedUnchecked = true;
    }
    pstXfer->eVerdict = eVerdict;
}

std::size_t TransferHeader(char *pData, std::size_t ulSize, std::size_t ulCount, void *pvXfer)
{
    auto *pstXfer = static_cast<TRANSFER_S *>(pvXfer);
    UPDATE_NoteHeader(&pstXfer->stAnswer, std::string_view(pData, ulSize * ulCount));
    return ulSize * ulCount;
}

// Bytes reach the target only from an answer that begins or continues the file.
std::size_t TransferWrite(char *pData, std::size_t ulSize, std::size_t ulCount, void *pvXfer)
{
    auto *pstXfer = static_cast<TRANSFER_S *>(pvXfer);
    JudgeOnce(pstXfer);
    if (pstXfer->eVerdict == HTTP_VERDICT_REFUSE) {
        return 0; // ends the request; the loop asks again
    }
    std::size_t ulWritten = UPDATE_WriteData(pData, ulSize, ulCount, pstXfer->pstFile);
    auto llBytes = static_cast<curl_off_t>(ulWritten * ulSize);
    pstXfer->stFile.llReceived += llBytes;
    pstXfer->llGot += llBytes;
    return ulWritten;
}

// Sets up the next request: the whole file, or the rest of it from the received count, only
// if it is still the file the first answer described.
void PrepareRequest(TRANSFER_S *pstXfer, curl_slist **ppstHeaders)
{
    curl_slist_free_all(*ppstHeaders);
    *ppstHeaders = nullptr;
    pstXfer->stAnswer = HTTP_ANSWER_S{};
    pstXfer->eVerdict = HTTP_VERDICT_NONE;
    pstXfer->llGot = 0;
    const curl_off_t llOffset = pstXfer->stFile.llReceived;
    char szRange[32] = "";
    if (llOffset > 0) {
        std::snprintf(szRange, sizeof(szRange), "%lld-", static_cast<long long>(llOffset));
        std::string strValidator = UPDATE_ResumeValidator(pstXfer->stFile);
        if (!strValidator.empty()) {
            std::string strHeader = "If-Range: " + strValidator;
            *ppstHeaders = curl_slist_append(nullptr, strHeader.c_str());
        }
    }
    curl_easy_setopt(pstXfer->pstCurl, CURLOPT_RANGE, llOffset > 0 ? szRange : nullptr);
    curl_easy_setopt(pstXfer->pstCurl, CURLOPT_HTTPHEADER, *ppstHeaders);
}

// The cause of a failed download, for the run's closing line.
void NoteFailure(CURL *pstCurl, CURLcode eRes, const HTTP_FILE_S &stFile, std::string strStore, const char *pszError,
                 bool bTooSmall)
{
    HTTP_FAILURE_S stFailure;
    stFailure.eRes = eRes;
    curl_easy_getinfo(pstCurl, CURLINFO_RESPONSE_CODE, &stFailure.lResponse);
    curl_easy_getinfo(pstCurl, CURLINFO_SSL_VERIFYRESULT, &stFailure.lVerify);
    curl_off_t llConnect = 0;
    curl_easy_getinfo(pstCurl, CURLINFO_CONNECT_TIME_T, &llConnect);
    stFailure.bConnected = llConnect > 0 || stFile.llReceived > 0;
    stFailure.strError = pszError != nullptr ? pszError : "";
    char *pszUrl = nullptr;
    curl_easy_getinfo(pstCurl, CURLINFO_EFFECTIVE_URL, &pszUrl);
    if (pszUrl == nullptr || !UPDATE_UrlHostPort(pszUrl, &stFailure.strHost, &stFailure.iPort)) {
        stFailure.strHost = "the server";
    }
    stFailure.strStore = std::move(strStore);
    stFailure.llReceived = stFile.llReceived;
    stFailure.llLength = stFile.llLength;
    stFailure.bTooSmall = bTooSmall;
    UPDATE_NoteFault(UPDATE_DownloadFault(stFailure));
}

} // namespace

int UPDATE_HttpTransfer(DOWNLOAD_STAT_S *pstStat, UPDATE_DOWNLOAD_INFO_S *pstInfo)
{
    if (pstInfo != nullptr) {
        *pstInfo = UPDATE_DOWNLOAD_INFO_S{};
    }
    if (pstStat == nullptr) {
        UPDATE_LOG("Invalid param.");
        return UPDATE_RET_FAILED;
    }
    // The package file is made anew: never another user's file or link under its name.
    UniqueFd fdFile(UPDATE_CreateTmpFile(pstStat->szFile, O_RDWR, 0644));
    UniqueFile file(fdFile ? fdopen(fdFile.get(), "w+b") : nullptr);
    if (file) {
        fdFile.release();
    }
    if (!file) {
        UPDATE_LOG("Fail to open file");
        return UPDATE_RET_FAILED;
    }
    // Unbuffered before any I/O: every block reaches the file as it arrives.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    UniqueCurl curl(curl_easy_init());
    if (!curl) {
        file.reset();
        UPDATE_LOG("NULL pointer");
        return UPDATE_RET_FAILED;
    }
    char szUrl[sizeof(pstStat->szUrl)];
    UPDATE_CopyField(szUrl, pstStat->szUrl);

    TRANSFER_S stXfer;
    stXfer.pstCurl = curl.get();
    stXfer.pstFile = file.get();
    CURL *pstCurl = curl.get();
    curl_easy_setopt(pstCurl, CURLOPT_URL, szUrl);
    curl_easy_setopt(pstCurl, CURLOPT_WRITEFUNCTION, TransferWrite);
    curl_easy_setopt(pstCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(pstCurl, CURLOPT_LOW_SPEED_LIMIT, LOW_SPEED_LIMIT);
    curl_easy_setopt(pstCurl, CURLOPT_LOW_SPEED_TIME, LOW_SPEED_TIME);
    curl_easy_setopt(pstCurl, CURLOPT_WRITEDATA, &stXfer);
    curl_easy_setopt(pstCurl, CURLOPT_HEADERFUNCTION, TransferHeader);
    curl_easy_setopt(pstCurl, CURLOPT_HEADERDATA, &stXfer);
    curl_easy_setopt(pstCurl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(pstCurl, CURLOPT_XFERINFOFUNCTION, UPDATE_DownloadProgress);
    curl_easy_setopt(pstCurl, CURLOPT_XFERINFODATA, &stXfer.stFile);
    curl_easy_setopt(pstCurl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(pstCurl, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    curl_easy_setopt(pstCurl, CURLOPT_PROTOCOLS_STR, ALLOWED_PROTOCOLS);
    // What starts encrypted stays encrypted: an https download is redirected only to https.
    curl_easy_setopt(pstCurl, CURLOPT_REDIR_PROTOCOLS_STR,
                     strncasecmp(szUrl, "https://", 8) == 0 ? "https" : ALLOWED_PROTOCOLS);
    UPDATE_DL_LIMIT_S stLimit = UPDATE_DownloadLimit();
    g_ullDownloadLimit = stLimit.ullBytes;
    g_bDownloadTooLarge = stLimit.ullBytes == 0;
    const UPDATE_CA_STORE_S stStore = UPDATE_FindCaStore();
    UPDATE_UseCaStore(pstCurl, stStore);
    // Without a store no server can be checked: refused before any request.
    const bool bNoStore = strncasecmp(szUrl, "https://", 8) == 0 && stStore.Name().empty();
    char szError[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(pstCurl, CURLOPT_ERRORBUFFER, szError);

    UPDATE_StatusComponent("");
    UPDATE_StatusPhase(UPDATE_PHASE_FETCH, 0);
    curl_slist *pstHeaders = nullptr;
    CURLcode eRes = CURLE_OK;
    for (;;) {
        PrepareRequest(&stXfer, &pstHeaders);
        // An announced length beyond what is left of the limit is refused before the body.
        const auto ullReceived = static_cast<std::uint64_t>(stXfer.stFile.llReceived);
        std::uint64_t ullLeft = g_ullDownloadLimit - std::min<std::uint64_t>(g_ullDownloadLimit, ullReceived);
        const auto ullMax = static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max());
        curl_easy_setopt(pstCurl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min(ullLeft, ullMax)));
        szError[0] = '\0';
        eRes = g_bDownloadTooLarge ? CURLE_FILESIZE_EXCEEDED
               : bNoStore          ? CURLE_SSL_CACERT_BADFILE
                                   : curl_easy_perform(pstCurl);
        long lResponse = 0;
        curl_easy_getinfo(pstCurl, CURLINFO_RESPONSE_CODE, &lResponse);
        if (eRes != CURLE_OK || lResponse != 200) {
            UPDATE_LOG("Http breakpoint transmission fails. err is %d/%d\n", static_cast<int>(eRes),
                       static_cast<int>(lResponse));
        }
        if (eRes == CURLE_OK) {
            JudgeOnce(&stXfer); // an answer without a body
        }
        HTTP_NEXT_E eNext = UPDATE_NextRequest(eRes, stXfer.eVerdict, stXfer.llGot, stXfer.stFile);
        if (eNext == HTTP_NEXT_RESTART && MayRestart(&stXfer) && EmptyTarget(&stXfer)) {
            continue;
        }
        if (eNext != HTTP_NEXT_RESUME) {
            break;
        }
    }
    curl_slist_free_all(pstHeaders);
    if (pstInfo != nullptr) {
        pstInfo->bJoinedUnchecked = stXfer.bJoinedUnchecked;
    }
    eRes = UPDATE_FileOutcome(eRes, stXfer.eVerdict, stXfer.stFile);
    const bool bTooSmall = eRes == CURLE_OK && UPDATE_FileTooSmall(stXfer.stFile, MIN_PACKAGE_LENGTH);
    if (eRes != CURLE_OK || bTooSmall) {
        NoteFailure(pstCurl, eRes, stXfer.stFile,
                    bNoStore ? std::string(UPDATE_CA_BUNDLE) + " or " + UPDATE_CA_DIR : stStore.Name(),
                    bNoStore ? "" : szError, bTooSmall);
    }

    if (eRes == CURLE_FILESIZE_EXCEEDED || g_bDownloadTooLarge) {
        UPDATE_ReportTooLarge(stLimit, static_cast<std::uint64_t>(std::max<curl_off_t>(stXfer.stFile.llLength, 0)));
    }
    g_ullDownloadLimit = 0;
    if (eRes != CURLE_OK) {
        curl.reset();
        SetStat(pstStat, DL_STAT_FAILED);
        file.reset();
        UPDATE_WriteDownloadStat();
        UPDATE_RunCmd(UPDATE_DOWNLOAD_CLEAN_CMD);
        UPDATE_LOG("Fail to call curl_easy_perform, err:%d", static_cast<int>(eRes));
        return UPDATE_RET_DL_FAILED;
    }

    int iResult = UPDATE_RET_OK;
    if (!bTooSmall) {
        SetStat(pstStat, DL_STAT_OK);
    } else {
        iResult = UPDATE_RET_DL_TOO_SMALL;
        SetStat(pstStat, DL_STAT_TOO_SMALL);
        UPDATE_WriteDownloadStat();
        UPDATE_LOG("File too small, maybe no file on website.");
    }
    curl.reset();
    file.reset();
    return iResult;
}

int UPDATE_HttpDownload(const char *pszUrl, UPDATE_DOWNLOAD_INFO_S *pstInfo)
{
    if (pstInfo != nullptr) {
        *pstInfo = UPDATE_DOWNLOAD_INFO_S{};
    }
    // A package already in place is taken only when it is root's own file, not another user's
    // (nor another name of some file of root's).
    struct stat st {};
    if (UPDATE_OwnRegularFile(PACKET_TMP_PATH) && lstat(PACKET_TMP_PATH, &st) == 0 && st.st_nlink == 1) {
        UPDATE_LOG("%s found from an earlier run, not downloaded.\n", PACKET_TMP_PATH);
        return UPDATE_RET_OK;
    }
    int iRet = UPDATE_InitDownloadStat(&g_stDownloadStat);
    if (iRet != UPDATE_RET_OK) {
        UPDATE_LOG("failed to init download stat");
        return iRet;
    }
    UPDATE_LockStatus();
    UPDATE_CopyField(g_stDownloadStat.szUrl, pszUrl != nullptr ? pszUrl : "");
    UPDATE_CopyField(g_stDownloadStat.szFile, PACKET_TMP_PATH);
    UPDATE_UnlockStatus();
    return UPDATE_HttpTransfer(&g_stDownloadStat, pstInfo);
}
