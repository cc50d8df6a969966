/*
 * Opens the key that signs packages, reads the secret that unlocks it, and makes and checks
 * Ed25519 signatures with OpenSSL. FWPKG_OpenSigner sends a pkcs11: URI to the token code and
 * everything else to OpenPem, which lets the PEM reader call PassCallback for a pass-phrase and
 * wraps the key in a PemSigner. PassCallback gets the secret from FWPKG_ReadSecret and records
 * what happened in PASS_ASK_S, so that OpenPem can tell afterwards why a key did not open.
 */
#include "keys.h"
#include "package/openssl_ptr.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace {


// Overwrites the bytes before dropping them. OPENSSL_cleanse is used because a plain memset of
// memory that is not read again may be optimized away.
void Wipe(std::string *pstr)
{
    if (!pstr->empty()) {
        OPENSSL_cleanse(pstr->data(), pstr->size());
    }
    pstr->clear();
}

class PemSigner final : public FWPKG_Signer {
public:
    explicit PemSigner(UniquePkey key, const PACKET_PUBKEY &aucKey) : m_key(std::move(key))
    {
        m_aucKey = aucKey;
    }
    bool Sign(const unsigned char *pucMsg, std::size_t ulLen, FWPKG_SIGNATURE *paucSig, std::string *pstrWhy) override
    {
        UniqueMdCtx ctx(EVP_MD_CTX_new());
        // Holds the buffer's capacity on the way in and the bytes written on the way out, so it is
        // compared with the full signature size afterwards.
        std::size_t ulSigLen = paucSig->size();
        // The digest argument stays null because Ed25519 hashes the message itself; it also needs
        // the whole message in one call, not in updates.
        if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, m_key.get()) != 1 ||
            EVP_DigestSign(ctx.get(), paucSig->data(), &ulSigLen, pucMsg, ulLen) != 1 || ulSigLen != paucSig->size()) {
            *pstrWhy = "the Ed25519 signature could not be made";
            return false;
        }
        return true;
    }

private:
    UniquePkey m_key;
};

// What the PEM reader learnt from asking for the pass-phrase.
struct PASS_ASK_S {
    const std::optional<std::string> *pSource = nullptr;
    // Set before the secret is looked up, so it holds even when no source was given.
    bool bAsked = false; // the key is encrypted
    std::string strWhy; // the source could not give a pass-phrase
};

// The pass-phrase callback of the PEM reader: the source's secret, never a terminal prompt.
int PassCallback(char *pszBuf, int iSize, int /*rwflag*/, void *pUser)
{
    auto *pst = static_cast<PASS_ASK_S *>(pUser);
    pst->bAsked = true;
    // No source at all leaves strWhy empty; OpenPem recognizes this case by passSource itself and
    // suggests --key-pass.
    if (!pst->pSource->has_value()) {
        return -1;
    }
    std::string strSecret;
    if (!FWPKG_ReadSecret(**pst->pSource, &strSecret, &pst->strWhy)) {
        return -1;
    }
    // A secret of exactly iSize bytes still fits, because the length is returned and no terminator
    // is written.
    if (iSize < 0 || strSecret.size() > static_cast<std::size_t>(iSize)) {
        pst->strWhy = "--key-pass " + **pst->pSource + ": the pass-phrase is longer than " + std::to_string(iSize) +
                      " bytes, more than OpenSSL takes";
        Wipe(&strSecret);
        return -1;
    }
    std::memcpy(pszBuf, strSecret.data(), strSecret.size());
    int iLen = static_cast<int>(strSecret.size());
    Wipe(&strSecret);
    return iLen;
}

std::unique_ptr<FWPKG_Signer> OpenPem(const std::string &strPath, const std::optional<std::string> &passSource,
                                      std::string *pstrWhy)
{
    UniqueBio bio(BIO_new_file(strPath.c_str(), "r"));
    if (!bio) {
        *pstrWhy = "cannot read " + strPath + ": " + std::strerror(errno);
        ERR_clear_error();
        return nullptr;
    }
    PASS_ASK_S stAsk;
    stAsk.pSource = &passSource;
    UniquePkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, PassCallback, &stAsk));
    // The reason is worked out from stAsk, not from OpenSSL's error queue, so the queue is emptied
    // here for later calls.
    ERR_clear_error();
    if (!key) {
        // The order of the tests matters: a file that never caused a question is not an encrypted
        // key, and a wrong pass-phrase is blamed only when the source did deliver one.
        if (!stAsk.bAsked) {
            *pstrWhy = strPath + " holds no Ed25519 private key";
        } else if (!passSource) {
            *pstrWhy = strPath + " is encrypted: give its pass-phrase with --key-pass file:FILE or --key-pass env:VAR";
        } else if (!stAsk.strWhy.empty()) {
            *pstrWhy = stAsk.strWhy;
        } else {
            *pstrWhy = "the pass-phrase from --key-pass " + *passSource + " does not decrypt " + strPath +
                       " (a wrong pass-phrase, or a damaged key)";
        }
        return nullptr;
    }
    PACKET_PUBKEY aucKey{};
    std::size_t ulLen = aucKey.size();
    // The PEM reader accepts other key types such as RSA, so the type is checked before the raw
    // public half is taken.
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519 ||
        EVP_PKEY_get_raw_public_key(key.get(), aucKey.data(), &ulLen) != 1 || ulLen != aucKey.size()) {
        ERR_clear_error();
        *pstrWhy = strPath + " holds no Ed25519 private key";
        return nullptr;
    }
    return std::make_unique<PemSigner>(std::move(key), aucKey);
}

} // namespace

bool FWPKG_ReadSecret(const std::string &strSource, std::string *pstrSecret, std::string *pstrWhy)
{
    // Cleared first, so each failure below leaves the caller with an empty secret.
    pstrSecret->clear();
    std::string strWhat = "--key-pass " + strSource;
    if (strSource.starts_with("file:")) {
        std::string strPath = strSource.substr(5);
        std::ifstream in(strPath, std::ios::binary);
        if (strPath.empty() || !in) {
            *pstrWhy = strWhat + ": cannot read " + (strPath.empty() ? "(no file named)" : strPath) +
                       (strPath.empty() ? "" : std::string(": ") + std::strerror(errno));
            return false;
        }
        std::getline(in, *pstrSecret);
        // A file with Windows line ends gives "secret\r" here, since getline removes only the
        // newline.
        if (!pstrSecret->empty() && pstrSecret->back() == '\r') {
            pstrSecret->pop_back();
        }
        if (pstrSecret->empty()) {
            *pstrWhy = strWhat + ": " + strPath + " holds no pass-phrase (its first line is empty)";
            return false;
        }
        return true;
    }
    if (strSource.starts_with("env:")) {
        std::string strVar = strSource.substr(4);
        const char *psz = strVar.empty() ? nullptr : std::getenv(strVar.c_str());
        // An empty variable is refused like an unset one; only the message differs.
        if (psz == nullptr || *psz == '\0') {
            *pstrWhy = strWhat + ": the environment variable " + (strVar.empty() ? "(none named)" : strVar) +
                       (psz == nullptr ? " is not set" : " is empty");
            return false;
        }
        *pstrSecret = psz;
        return true;
    }
    // Recognized only to explain the refusal; the message leaves out what followed the prefix.
    if (strSource.starts_with("pass:")) {
        *pstrWhy = "--key-pass pass:... would show the secret to every user of the machine (ps, /proc): "
                   "use file:FILE or env:VAR";
        return false;
    }
    // Not echoed: what was given may be the secret itself.
    *pstrWhy = "--key-pass: unknown source (file:FILE or env:VAR; what was given is not shown)";
    return false;
}

std::unique_ptr<FWPKG_Signer> FWPKG_OpenSigner(const std::string &strKey, const std::optional<std::string> &passSource,
                                               std::string *pstrWhy)
{
    // ParseUri cuts off these seven characters without checking them, so this test is its
    // precondition.
    if (strKey.starts_with("pkcs11:")) {
        return FWPKG_OpenPkcs11Signer(strKey, passSource, pstrWhy);
    }
    return OpenPem(strKey, passSource, pstrWhy);
}

bool FWPKG_VerifySignature(const PACKET_PUBKEY &aucKey, const unsigned char *pucMsg, std::size_t ulLen,
                           const FWPKG_SIGNATURE &aucSig)
{
    UniquePkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, aucKey.data(), aucKey.size()));
    UniqueMdCtx ctx(EVP_MD_CTX_new());
    // A key or context that could not be made counts as a failed check, the same as a signature
    // that does not match.
    bool bOk = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
               EVP_DigestVerify(ctx.get(), aucSig.data(), aucSig.size(), pucMsg, ulLen) == 1;
    // A mismatch may leave entries in OpenSSL's error queue, which a later call could take for its
    // own.
    ERR_clear_error();
    return bOk;
}
