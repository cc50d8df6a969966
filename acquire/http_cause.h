// The CA store of an https download, and a failed download's cause in the run's fault record.
#pragma once

#include "update_fault.h"

#include <curl/curl.h>
#include <string>

constexpr const char *UPDATE_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char *UPDATE_CA_DIR = "/etc/ssl/certs";

// Where the CA certificates are read from: the bundle file when it is there, otherwise the
// hashed directory; both empty when there is neither.
struct UPDATE_CA_STORE_S {
    std::string strFile;
    std::string strDir;
    // The store as messages name it.
    std::string Name() const
    {
        return !strFile.empty() ? strFile : strDir;
    }
};
UPDATE_CA_STORE_S UPDATE_FindCaStore(const char *pszBundle = UPDATE_CA_BUNDLE, const char *pszDir = UPDATE_CA_DIR);

// Puts the store in force on pstCurl (no compiled-in path is used beside it).
void UPDATE_UseCaStore(CURL *pstCurl, const UPDATE_CA_STORE_S &stStore);

// What a failed transfer tells of its cause.
struct HTTP_FAILURE_S {
    CURLcode eRes = CURLE_OK;
    long lResponse = 0; // the last HTTP status; 0 none
    long lVerify = 0; // the TLS certificate check's result (CURLINFO_SSL_VERIFYRESULT)
    bool bConnected = false; // a connection was made
    std::string strError; // libcurl's error text of the last request
    std::string strHost;
    int iPort = 0;
    std::string strStore; // the CA store used, "" when none
    long long llReceived = 0; // bytes of the file received
    long long llLength = -1; // its announced length; -1 unknown
    bool bTooSmall = false; // the answer was too small to be a package
};

// The download's fault record: UPDATE_FAULT_DOWNLOAD with its cause.
UPDATE_FAULT_S UPDATE_DownloadFault(const HTTP_FAILURE_S &stFailure);

// The host and port of pszUrl (the scheme's port when none is given); false when it does not parse.
bool UPDATE_UrlHostPort(const char *pszUrl, std::string *pstrHost, int *piPort);
