// The CA store an https download reads, and a failed download's cause in the fault record.
#include "acquire/http_cause.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Fills in what the cases share, so a test sets just the field its cause depends on. Host, port
// and store are the same in each record, which lets one loop check the subject and the port of the
// fault for the whole table.
HTTP_FAILURE_S Failure(CURLcode eRes, long lResponse = 0)
{
    HTTP_FAILURE_S stFailure;
    stFailure.eRes = eRes;
    stFailure.lResponse = lResponse;
    stFailure.strHost = "fw.example";
    stFailure.iPort = 8443;
    stFailure.strStore = UPDATE_CA_BUNDLE;
    return stFailure;
}

TEST(HttpCause, EachFailureHasItsCause)
{
    struct CASE_S {
        const char *pszName;
        HTTP_FAILURE_S stFailure;
        int iCause;
    };
    // A timeout code alone does not tell two causes apart. With bConnected set it is a stall;
    // stNoConnect leaves the flag at its default and must come out as a failed connection.
    HTTP_FAILURE_S stStall = Failure(CURLE_OPERATION_TIMEDOUT);
    stStall.bConnected = true;
    HTTP_FAILURE_S stNoConnect = Failure(CURLE_OPERATION_TIMEDOUT);
    HTTP_FAILURE_S stByVerify = Failure(CURLE_PEER_FAILED_VERIFICATION);
    // The same curl code has three outcomes here. A verify result of 62 without any text means a
    // name mismatch, stByText gets there by its message alone, and stUntrusted, with 20 and
    // another message, is an unknown issuer.
    stByVerify.lVerify = 62;
    HTTP_FAILURE_S stByText = Failure(CURLE_PEER_FAILED_VERIFICATION);
    stByText.strError = "SSL: no alternative certificate subject name matches target host name 'fw.example'";
    HTTP_FAILURE_S stUntrusted = Failure(CURLE_PEER_FAILED_VERIFICATION);
    stUntrusted.lVerify = 20;
    stUntrusted.strError = "SSL certificate problem: unable to get local issuer certificate";
    HTTP_FAILURE_S stSmall = Failure(CURLE_OK);
    stSmall.bTooSmall = true;
    // Both conditions hold here: a 404 and a body that is too small. The status has to win, since
    // an error page is usually short and its size would hide the real cause.
    HTTP_FAILURE_S stSmall404 = Failure(CURLE_OK, 404);
    stSmall404.bTooSmall = true;
    const CASE_S astCases[] = {
        {"no address", Failure(CURLE_COULDNT_RESOLVE_HOST), UPDATE_DL_RESOLVE},
        {"refused", Failure(CURLE_COULDNT_CONNECT), UPDATE_DL_CONNECT},
        {"no connection in time", stNoConnect, UPDATE_DL_CONNECT},
        {"stall", stStall, UPDATE_DL_STALL},
        {"other host, OpenSSL's check", stByVerify, UPDATE_DL_CA_NAME},
        {"other host, libcurl's check", stByText, UPDATE_DL_CA_NAME},
        {"unknown issuer", stUntrusted, UPDATE_DL_CA_UNTRUSTED},
        {"store unreadable", Failure(CURLE_SSL_CACERT_BADFILE), UPDATE_DL_CA_MISSING},
        {"closed in the body", Failure(CURLE_PARTIAL_FILE), UPDATE_DL_DROPPED},
        {"reset", Failure(CURLE_RECV_ERROR), UPDATE_DL_DROPPED},
        {"empty reply", Failure(CURLE_GOT_NOTHING), UPDATE_DL_DROPPED},
        {"error page", stSmall404, UPDATE_DL_STATUS},
        {"short answer", stSmall, UPDATE_DL_TOO_SMALL},
        {"anything else", Failure(CURLE_TOO_MANY_REDIRECTS), UPDATE_DL_OTHER},
    };
    for (const auto &stCase : astCases) {
        const UPDATE_FAULT_S stFault = UPDATE_DownloadFault(stCase.stFailure);
        EXPECT_EQ(stFault.iCause, stCase.iCause) << stCase.pszName;
        EXPECT_EQ(stFault.eKind, UPDATE_FAULT_DOWNLOAD) << stCase.pszName;
        EXPECT_TRUE(stFault.Failed()) << stCase.pszName;
        EXPECT_EQ(stFault.strSubject, "fw.example") << stCase.pszName;
        EXPECT_EQ(stFault.iPort, 8443) << stCase.pszName;
    }
    // The fault also carries the HTTP status itself, not just the status cause.
    EXPECT_EQ(UPDATE_DownloadFault(stSmall404).lValue, 404);
}

TEST(HttpCause, DroppedKeepsTheBytesReceived)
{
    HTTP_FAILURE_S stFailure = Failure(CURLE_PARTIAL_FILE);
    stFailure.llReceived = 500000;
    stFailure.llLength = 2097152;
    const UPDATE_FAULT_S stFault = UPDATE_DownloadFault(stFailure);
    EXPECT_EQ(stFault.ullHave, 500000U);
    EXPECT_EQ(stFault.ullNeed, 2097152U);
}

TEST(HttpCause, UrlHostAndPort)
{
    std::string strHost;
    int iPort = 0;
    // Without a port in the URL the scheme's default is used, 443 for https.
    ASSERT_TRUE(UPDATE_UrlHostPort("https://fw.example/Program.bin", &strHost, &iPort));
    EXPECT_EQ(strHost, "fw.example");
    EXPECT_EQ(iPort, 443);
    // The colon in "op:pw@" belongs to the login. The host begins after the "@", and the port is
    // the number behind the host's own colon.
    ASSERT_TRUE(UPDATE_UrlHostPort("http://op:pw@127.0.0.1:8080/a/Program.bin", &strHost, &iPort));
    EXPECT_EQ(strHost, "127.0.0.1");
    EXPECT_EQ(iPort, 8080);
}

// The bundle when there is one, else the hashed directory, else nothing.
TEST(HttpCause, StoreIsTheBundleOrElseTheDirectory)
{
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char szDir[] = "/tmp/castore.XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    const std::string strCerts = std::string(szDir) + "/certs";
    const std::string strBundle = strCerts + "/ca-certificates.crt";

    UPDATE_CA_STORE_S stStore = UPDATE_FindCaStore(strBundle.c_str(), strCerts.c_str());
    EXPECT_EQ(stStore.Name(), "");

    ASSERT_EQ(mkdir(strCerts.c_str(), 0755), 0);
    stStore = UPDATE_FindCaStore(strBundle.c_str(), strCerts.c_str());
    EXPECT_EQ(stStore.strFile, "");
    EXPECT_EQ(stStore.strDir, strCerts);

    // An empty file is enough to be chosen. The directory still exists at this point, yet strDir
    // must come back empty, so the two are never both set.
    std::FILE *pst = std::fopen(strBundle.c_str(), "w");
    ASSERT_NE(pst, nullptr);
    std::fclose(pst);
    stStore = UPDATE_FindCaStore(strBundle.c_str(), strCerts.c_str());
    EXPECT_EQ(stStore.strFile, strBundle);
    EXPECT_EQ(stStore.strDir, "");

    // Innermost first, because rmdir removes empty directories only.
    unlink(strBundle.c_str());
    rmdir(strCerts.c_str());
    rmdir(szDir);
}

} // namespace
