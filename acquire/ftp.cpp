// FTP fetch through libcurl: the user name and password go to the library, not to a program.
#include "acquire/ftp.h"

#include "fd_io.h"
#include "update_log.h"
#include "update_result.h"

#include <cstdint>
#include <curl/curl.h>
#include <memory>
#include <string>
#include <string_view>

namespace {

constexpr long FTP_CONNECT_TIMEOUT_S = 120;

struct CurlDeleter {
    void operator()(CURL *pstCurl) const
    {
        curl_easy_cleanup(pstCurl);
    }
};
using UniqueCurl = std::unique_ptr<CURL, CurlDeleter>;

struct FTP_TARGET_S {
    int iFd;
    std::uint64_t ullLeft; // bytes the file may still take
    UPDATE_FETCH_PROGRESS_FN pfnProgress;
};

int ReportProgress(void *pUser, curl_off_t llDlTotal, curl_off_t llDlNow, curl_off_t, curl_off_t)
{
    auto *pstTarget = static_cast<FTP_TARGET_S *>(pUser);
    // libcurl reports 0 until the server has given the size (SIZE, or the RETR reply).
    pstTarget->pfnProgress(llDlTotal > 0 ? static_cast<long long>(llDlTotal) : -1, static_cast<long long>(llDlNow));
    return 0;
}

// Writes a block; a block past the limit is written up to it and then ends the transfer, as the
// kernel's file size limit stops the TFTP client.
std::size_t WriteToFd(char *pData, std::size_t ulSize, std::size_t ulCount, void *pUser)
{
    auto *pstTarget = static_cast<FTP_TARGET_S *>(pUser);
    std::size_t ulLen = ulSize * ulCount;
    std::size_t ulTake = ulLen <= pstTarget->ullLeft ? ulLen : static_cast<std::size_t>(pstTarget->ullLeft);
    if (!UPDATE_WriteAll(pstTarget->iFd, pData, ulTake)) {
        return 0;
    }
    pstTarget->ullLeft -= ulTake;
    return ulTake;
}

// ftp://SERVER/ and the path with each of its parts percent-encoded, so that no character of a
// name (blank, ';', '?', '#', '%') changes what the URL says; the slashes stay.
bool RemoteUrl(CURL *pstCurl, const char *pszServer, std::string_view remote, std::string *pstrUrl)
{
    *pstrUrl = std::string("ftp://") + pszServer + "/";
    std::size_t ulStart = 0;
    for (;;) {
        std::size_t ulEnd = remote.find('/', ulStart);
        std::string_view part = remote.substr(ulStart, ulEnd == std::string_view::npos ? ulEnd : ulEnd - ulStart);
        if (!part.empty()) {
            char *pszPart = curl_easy_escape(pstCurl, part.data(), static_cast<int>(part.size()));
            if (pszPart == nullptr) {
                return false;
            }
            pstrUrl->append(pszPart);
            curl_free(pszPart);
        }
        if (ulEnd == std::string_view::npos) {
            return true;
        }
        pstrUrl->push_back('/');
        ulStart = ulEnd + 1;
    }
}

} // namespace

int UPDATE_FtpGet(const char *pszServer, const char *pszUser, const char *pszPassword, const char *pszRemote, int iFd,
                  std::uint64_t ullLimit, UPDATE_FETCH_PROGRESS_FN pfnProgress)
{
    std::string_view remote = pszRemote != nullptr ? pszRemote : "";
    // A path that ends in a slash names a directory: its listing is no package.
    if (remote.empty() || remote.back() == '/') {
        UPDATE_LOGF("ftp: no file name in %.*s\n", static_cast<int>(remote.size()), remote.data());
        return UPDATE_RET_FAILED;
    }
    UniqueCurl curl(curl_easy_init());
    std::string strUrl;
    if (!curl || !RemoteUrl(curl.get(), pszServer, remote, &strUrl)) {
        UPDATE_LOGF("ftp: no transfer could be set up\n");
        return UPDATE_RET_FAILED;
    }
    char szError[CURL_ERROR_SIZE] = {};
    CURL *pstCurl = curl.get();
    curl_easy_setopt(pstCurl, CURLOPT_URL, strUrl.c_str());
    curl_easy_setopt(pstCurl, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(pstCurl, CURLOPT_USERNAME, pszUser != nullptr ? pszUser : "");
    curl_easy_setopt(pstCurl, CURLOPT_PASSWORD, pszPassword != nullptr ? pszPassword : "");
    // The whole path in one RETR, passive mode as PASV: what the device's ftpget asks a server.
    curl_easy_setopt(pstCurl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    curl_easy_setopt(pstCurl, CURLOPT_FTP_USE_EPSV, 0L);
    // An unreachable server gives up about when the kernel's own connect would.
    curl_easy_setopt(pstCurl, CURLOPT_CONNECTTIMEOUT, FTP_CONNECT_TIMEOUT_S);
    curl_easy_setopt(pstCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(pstCurl, CURLOPT_WRITEFUNCTION, WriteToFd);
    FTP_TARGET_S stTarget{iFd, ullLimit != 0 ? ullLimit : UINT64_MAX, pfnProgress};
    curl_easy_setopt(pstCurl, CURLOPT_WRITEDATA, &stTarget);
    curl_easy_setopt(pstCurl, CURLOPT_NOPROGRESS, pfnProgress != nullptr ? 0L : 1L);
    if (pfnProgress != nullptr) {
        curl_easy_setopt(pstCurl, CURLOPT_XFERINFOFUNCTION, ReportProgress);
        curl_easy_setopt(pstCurl, CURLOPT_XFERINFODATA, &stTarget);
    }
    curl_easy_setopt(pstCurl, CURLOPT_ERRORBUFFER, szError);
    CURLcode eRes = curl_easy_perform(pstCurl);
    if (eRes != CURLE_OK) {
        UPDATE_LOGF("ftp: %s\n", szError[0] != '\0' ? szError : curl_easy_strerror(eRes));
        return 1;
    }
    return 0;
}
