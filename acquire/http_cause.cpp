#include "acquire/http_cause.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

constexpr long LOW_SPEED_SECONDS = 30;
// OpenSSL's verify result of a certificate that names another host.
constexpr long VERIFY_HOSTNAME_MISMATCH = 62;

bool IsRegular(const char *pszPath)
{
    struct stat st {};
    return pszPath != nullptr && stat(pszPath, &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDir(const char *pszPath)
{
    struct stat st {};
    return pszPath != nullptr && stat(pszPath, &st) == 0 && S_ISDIR(st.st_mode);
}

bool NamesOtherHost(const HTTP_FAILURE_S &stFailure)
{
    // Checked by OpenSSL (its verify result) or by libcurl itself (its error text).
    return stFailure.lVerify == VERIFY_HOSTNAME_MISMATCH ||
           stFailure.strError.find("subject name") != std::string::npos ||
           stFailure.strError.find("does not match target host") != std::string::npos;
}

} // namespace

UPDATE_CA_STORE_S UPDATE_FindCaStore(const char *pszBundle, const char *pszDir)
{
    UPDATE_CA_STORE_S stStore;
    if (IsRegular(pszBundle)) {
        stStore.strFile = pszBundle;
    } else if (IsDir(pszDir)) {
        stStore.strDir = pszDir;
    }
    return stStore;
}

void UPDATE_UseCaStore(CURL *pstCurl, const UPDATE_CA_STORE_S &stStore)
{
    // Null turns the library's compiled-in default off: a missing bundle would fail every request.
    curl_easy_setopt(pstCurl, CURLOPT_CAINFO, stStore.strFile.empty() ? nullptr : stStore.strFile.c_str());
    curl_easy_setopt(pstCurl, CURLOPT_CAPATH, stStore.strDir.empty() ? nullptr : stStore.strDir.c_str());
}

bool UPDATE_UrlHostPort(const char *pszUrl, std::string *pstrHost, int *piPort)
{
    CURLU *pstUrl = curl_url();
    if (pstUrl == nullptr) {
        return false;
    }
    bool bOk = false;
    char *pszHost = nullptr;
    char *pszPort = nullptr;
    if (curl_url_set(pstUrl, CURLUPART_URL, pszUrl, 0) == CURLUE_OK &&
        curl_url_get(pstUrl, CURLUPART_HOST, &pszHost, 0) == CURLUE_OK &&
        curl_url_get(pstUrl, CURLUPART_PORT, &pszPort, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        *pstrHost = pszHost;
        *piPort = std::atoi(pszPort);
        bOk = true;
    }
    curl_free(pszHost);
    curl_free(pszPort);
    curl_url_cleanup(pstUrl);
    return bOk;
}

UPDATE_FAULT_S UPDATE_DownloadFault(const HTTP_FAILURE_S &stFailure)
{
    UPDATE_FAULT_S stFault;
    stFault.iCode = UPDATE_RET_FAILED;
    stFault.eKind = UPDATE_FAULT_DOWNLOAD;
    stFault.strSubject = stFailure.strHost;
    stFault.iPort = stFailure.iPort;
    stFault.strDetail = stFailure.strStore;
    stFault.ullHave = static_cast<std::uint64_t>(stFailure.llReceived > 0 ? stFailure.llReceived : 0);
    stFault.ullNeed = static_cast<std::uint64_t>(stFailure.llLength > 0 ? stFailure.llLength : 0);
    stFault.strReason = !stFailure.strError.empty() ? stFailure.strError : curl_easy_strerror(stFailure.eRes);
    int iCause = UPDATE_DL_OTHER;
    switch (stFailure.eRes) {
    case CURLE_COULDNT_RESOLVE_HOST:
        iCause = UPDATE_DL_RESOLVE;
        break;
    case CURLE_COULDNT_CONNECT:
        iCause = UPDATE_DL_CONNECT;
        break;
    case CURLE_OPERATION_TIMEDOUT:
        iCause = stFailure.bConnected ? UPDATE_DL_STALL : UPDATE_DL_CONNECT;
        stFault.lValue = LOW_SPEED_SECONDS;
        break;
    case CURLE_PEER_FAILED_VERIFICATION:
        iCause = NamesOtherHost(stFailure) ? UPDATE_DL_CA_NAME : UPDATE_DL_CA_UNTRUSTED;
        break;
    case CURLE_SSL_CACERT_BADFILE:
        iCause = UPDATE_DL_CA_MISSING;
        break;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
        iCause = UPDATE_DL_DROPPED;
        break;
    default:
        break;
    }
    // An answer that is no package: the server's status says why.
    if (stFailure.lResponse >= 400 && iCause != UPDATE_DL_RESOLVE && iCause != UPDATE_DL_CONNECT) {
        iCause = UPDATE_DL_STATUS;
        stFault.lValue = stFailure.lResponse;
    } else if (stFailure.bTooSmall) {
        iCause = UPDATE_DL_TOO_SMALL;
    }
    stFault.iCause = iCause;
    return stFault;
}
