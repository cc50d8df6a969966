// A signing key in a PKCS#11 token (a hardware security module, a smart card, SoftHSM): the
// token's module is loaded and asked for an EdDSA signature; the key never leaves the token.
#include "keys.h"

#if FWPKG_PKCS11

// The header's own names (ck_..., struct fields in lower case), not the macros of its other form.
#define CRYPTOKI_GNU 1
#include <p11-kit/pkcs11.h>

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <map>
#include <vector>

namespace {

// Gives the code in hex, padded to at least eight digits: 160 becomes "CKR 0x000000a0". Even a
// 64-bit value fits the buffer.
std::string RvText(ck_rv_t rv)
{
    char sz[32];
    std::snprintf(sz, sizeof(sz), "CKR 0x%08lx", static_cast<unsigned long>(rv));
    return sz;
}

// A fixed-width, blank-padded text field of the token's information, without the blanks.
std::string Field(const unsigned char *puc, std::size_t ulLen)
{
    // The field has no terminating NUL, so the string is built from the given length.
    std::string str(reinterpret_cast<const char *>(puc), ulLen);
    // For a field of blanks only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the
    // whole string is erased.
    str.erase(str.find_last_not_of(' ') + 1);
    return str;
}

// The attributes of a pkcs11: URI, percent-decoded: path (before '?') and query (after it).
struct URI_S {
    // A name gets in here only if ParseUri lists it, so lookups with find tell a missing attribute
    // from one given as empty.
    std::map<std::string, std::string> path;
    std::map<std::string, std::string> query;
};

// Copies text and turns each %XX into one byte, so the result may hold any byte, NUL included. On
// false, pstr keeps what was decoded up to the bad escape.
bool Unescape(std::string_view text, std::string *pstr)
{
    pstr->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *pstr += text[i];
            continue;
        }
        // Both digits must be there: "%4" has size 2 and fails, while "%41" has size 3 and goes on
        // to give "A".
        if (i + 2 >= text.size()) {
            return false;
        }
        char sz[3] = {text[i + 1], text[i + 2], '\0'};
        char *pszEnd = nullptr;
        long l = std::strtol(sz, &pszEnd, 16);
        // strtol stops at the first character it cannot use; for "%4g" that is one short of the
        // end, so the escape is refused.
        if (pszEnd != sz + 2) {
            return false;
        }
        *pstr += static_cast<char>(l);
        // Skips the two digits; the loop's own step skips the percent sign.
        i += 2;
    }
    return true;
}

// Splits the URI at its first '?' and parses both halves with the same lambda, which differs only
// in separator and known names. strUri must start with "pkcs11:", as FWPKG_OpenSigner makes sure.
bool ParseUri(const std::string &strUri, URI_S *pst, std::string *pstrWhy)
{
    static const char *const apszPath[] = {"token",   "manufacturer", "serial", "model",
                                           "slot-id", "object",       "id",     "type"};
    static const char *const apszQuery[] = {"module-path", "pin-value", "pin-source"};
    // Drops the seven characters of "pkcs11:".
    std::string_view rest = std::string_view(strUri).substr(7);
    std::string_view query;
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    // Walks the name=value items of one half: "token=a;id=%01" puts token and the single byte 01
    // under id in the map. Values are percent-decoded, names are not, and a repeated name keeps
    // its last value.
    auto parse = [&](std::string_view part, char sep, const auto &known, std::map<std::string, std::string> *pmap) {
        while (!part.empty()) {
            auto end = part.find(sep);
            std::string_view item = part.substr(0, end);
            part = end == std::string_view::npos ? std::string_view() : part.substr(end + 1);
            // Doubled or trailing separators are harmless.
            if (item.empty()) {
                continue;
            }
            auto eq = item.find('=');
            std::string strName(item.substr(0, eq));
            std::string strValue;
            // The test for a missing '=' must come first, since eq + 1 would wrap to 0 and take
            // the whole item as the value.
            if (eq == std::string_view::npos || !Unescape(item.substr(eq + 1), &strValue)) {
                *pstrWhy = "PKCS#11 URI: attribute " + strName + " has no value or a bad %-escape";
                return false;
            }
            bool bKnown = false;
            for (const char *psz : known) {
                bKnown = bKnown || strName == psz;
            }
            // An unknown name is an error instead of being ignored: a misspelled attribute would
            // otherwise drop out of the match, and a different token or key could be picked.
            if (!bKnown) {
                *pstrWhy = "PKCS#11 URI: attribute " + strName + " is not one fwpkg knows";
                return false;
            }
            (*pmap)[strName] = strValue;
        }
        return true;
    };
    return parse(rest, ';', apszPath, &pst->path) && parse(query, '&', apszQuery, &pst->query);
}

// Holds one session with one token from Open until destruction. Open is called once, and Sign may
// be called only after it returned true, because Sign uses the session and key handle unchecked.
// The flags record how far Open got, so the destructor undoes just those steps, in reverse order,
// even after a failed Open.
class Pkcs11Signer final : public FWPKG_Signer {
public:
    ~Pkcs11Signer() override
    {
        if (m_pf != nullptr) {
            if (m_bLoggedIn) {
                m_pf->C_Logout(m_session);
            }
            if (m_bSession) {
                m_pf->C_CloseSession(m_session);
            }
            if (m_bInitialized) {
                m_pf->C_Finalize(nullptr);
            }
        }
        // The module itself stays loaded until the tool ends: a module may leave exit handlers
        // or threads behind C_Finalize, which would run in unmapped code.
    }

    bool Open(const std::string &strUri, const std::optional<std::string> &passSource, std::string *pstrWhy);

    bool Sign(const unsigned char *pucMsg, std::size_t ulLen, FWPKG_SIGNATURE *paucSig, std::string *pstrWhy) override
    {
        // No mechanism parameter is passed, which for an Ed25519 key selects the plain scheme
        // without context or prehash.
        ck_mechanism stMech{CKM_EDDSA, nullptr, 0};
        unsigned long ulSigLen = paucSig->size();
        ck_rv_t rv = m_pf->C_SignInit(m_session, &stMech, m_key);
        if (rv == CKR_OK) {
            // The cast is there because the PKCS#11 interface declares its input pointer without
            // const.
            rv = m_pf->C_Sign(m_session, const_cast<unsigned char *>(pucMsg), ulLen, paucSig->data(), &ulSigLen);
        }
        if (rv != CKR_OK || ulSigLen != paucSig->size()) {
            *pstrWhy = "the token did not make the EdDSA signature (" + RvText(rv) + ")";
            return false;
        }
        return true;
    }

private:
    // The objects of class ulClass with the given attributes.
    std::vector<ck_object_handle_t> Find(unsigned long ulClass, const std::string *pstrLabel, const std::string *pstrId)
    {
        // The entries point at ulClass and at the caller's strings instead of copying them, so
        // these must outlive C_FindObjectsInit. A null label or ID adds no entry and so matches
        // any; entries that are present must all match.
        std::vector<ck_attribute> vecTemplate;
        vecTemplate.push_back({CKA_CLASS, &ulClass, sizeof(ulClass)});
        if (pstrLabel != nullptr) {
            vecTemplate.push_back({CKA_LABEL, const_cast<char *>(pstrLabel->data()), pstrLabel->size()});
        }
        if (pstrId != nullptr) {
            vecTemplate.push_back({CKA_ID, const_cast<char *>(pstrId->data()), pstrId->size()});
        }
        std::vector<ck_object_handle_t> vec;
        // A search that cannot start looks to the caller like one without matches.
        if (m_pf->C_FindObjectsInit(m_session, vecTemplate.data(), vecTemplate.size()) != CKR_OK) {
            return vec;
        }
        ck_object_handle_t aObjects[8];
        unsigned long ulFound = 0;
        // Handles come in batches of up to eight, and an empty batch ends the search: 20 objects
        // arrive as 8, 8, 4 and then 0.
        while (m_pf->C_FindObjects(m_session, aObjects, 8, &ulFound) == CKR_OK && ulFound > 0) {
            vec.insert(vec.end(), aObjects, aObjects + ulFound);
        }
        // A session allows one search at a time, and Open searches twice, so the first must be
        // closed before the second starts.
        m_pf->C_FindObjectsFinal(m_session);
        return vec;
    }

    // An attribute's bytes: true, or false when the object has none.
    bool Attribute(ck_object_handle_t object, ck_attribute_type_t type, std::string *pstr)
    {
        // With a null value pointer the first call only reports the length; the second fills a
        // buffer of that size.
        ck_attribute st{type, nullptr, 0};
        // A length of all one bits is how PKCS#11 marks an attribute that is absent or may not be
        // revealed.
        if (m_pf->C_GetAttributeValue(m_session, object, &st, 1) != CKR_OK ||
            st.value_len == static_cast<unsigned long>(-1)) {
            return false;
        }
        pstr->assign(st.value_len, '\0');
        st.value = pstr->data();
        return m_pf->C_GetAttributeValue(m_session, object, &st, 1) == CKR_OK;
    }

    void *m_pModule = nullptr;
    // Null until the module has handed over its function table; the destructor makes no token call
    // while it is null.
    ck_function_list *m_pf = nullptr;
    bool m_bInitialized = false;
    bool m_bSession = false;
    // True only if this object's own C_Login succeeded, not when the user was logged in already.
    bool m_bLoggedIn = false;
    ck_session_handle_t m_session = 0;
    ck_object_handle_t m_key = 0;
};

// Goes from the URI to the module, the one matching token, a session, the login, the one matching
// private key and its public half. Each step needs the one before, and a false return at any point
// leaves the cleanup to the destructor.
bool Pkcs11Signer::Open(const std::string &strUri, const std::optional<std::string> &passSource, std::string *pstrWhy)
{
    // Messages show the URI without its query, which may hold the PIN.
    const std::string strShown = strUri.substr(0, strUri.find('?'));
    URI_S stUri;
    if (!ParseUri(strUri, &stUri, pstrWhy)) {
        return false;
    }
    // A URI without type is accepted, since the search below asks for private keys anyway.
    if (auto it = stUri.path.find("type"); it != stUri.path.end() && it->second != "private") {
        *pstrWhy = "PKCS#11 URI: type=" + it->second + ": signing needs the private key (type=private)";
        return false;
    }
    std::string strModule = "p11-kit-proxy.so";
    // The URI's module-path wins over the environment variable, and an empty variable counts as
    // unset, which leaves p11-kit's proxy module.
    if (auto it = stUri.query.find("module-path"); it != stUri.query.end()) {
        strModule = it->second;
    } else if (const char *psz = std::getenv("PKCS11_MODULE_PATH"); psz != nullptr && *psz != '\0') {
        strModule = psz;
    }
    // RTLD_NOW makes a module with unresolved symbols fail here instead of in a later call;
    // RTLD_LOCAL keeps its symbols from being used to resolve those of other libraries.
    m_pModule = ::dlopen(strModule.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_pModule == nullptr) {
        const char *pszErr = ::dlerror();
        *pstrWhy = "cannot load the PKCS#11 module " + strModule + ": " + (pszErr != nullptr ? pszErr : "?") +
                   " (module-path in the URI, or PKCS11_MODULE_PATH, names it)";
        return false;
    }
    auto getList = reinterpret_cast<ck_rv_t (*)(ck_function_list **)>(::dlsym(m_pModule, "C_GetFunctionList"));
    if (getList == nullptr || getList(&m_pf) != CKR_OK || m_pf == nullptr) {
        // getList may have failed after writing to m_pf, and the destructor would call through
        // whatever is left there.
        m_pf = nullptr;
        *pstrWhy = strModule + " is not a PKCS#11 module (no C_GetFunctionList)";
        return false;
    }
    ck_rv_t rv = m_pf->C_Initialize(nullptr);
    if (rv != CKR_OK) {
        *pstrWhy = "the PKCS#11 module " + strModule + " does not start (" + RvText(rv) + ")";
        return false;
    }
    // Set only after success, so that C_Finalize is paired with a C_Initialize that worked.
    m_bInitialized = true;

    // The token: the one whose information matches the URI's token attributes.
    unsigned long ulSlots = 0;
    std::vector<ck_slot_id_t> vecSlots;
    // The first argument limits the list to slots with a token in them. A null list asks for the
    // count alone.
    if (m_pf->C_GetSlotList(1, nullptr, &ulSlots) == CKR_OK && ulSlots > 0) {
        vecSlots.resize(ulSlots);
        if (m_pf->C_GetSlotList(1, vecSlots.data(), &ulSlots) != CKR_OK) {
            ulSlots = 0;
        }
        // The second call may report fewer slots than the first, for instance when a token was
        // pulled out in between.
        vecSlots.resize(ulSlots);
    }
    // The information is kept beside the slot because its label and login flag are needed after
    // the choice.
    std::vector<std::pair<ck_slot_id_t, ck_token_info>> vecMatch;
    for (ck_slot_id_t slot : vecSlots) {
        ck_token_info stInfo{};
        // A token that cannot be read is passed over, so it does not block the use of another.
        if (m_pf->C_GetTokenInfo(slot, &stInfo) != CKR_OK) {
            continue;
        }
        const std::pair<const char *, std::string> aFields[] = {
            {"token", Field(stInfo.label, sizeof(stInfo.label))},
            {"manufacturer", Field(stInfo.manufacturer_id, sizeof(stInfo.manufacturer_id))},
            {"serial", Field(stInfo.serial_number, sizeof(stInfo.serial_number))},
            {"model", Field(stInfo.model, sizeof(stInfo.model))},
            {"slot-id", std::to_string(slot)}};
        bool bMatch = true;
        for (const auto &[pszName, strValue] : aFields) {
            auto it = stUri.path.find(pszName);
            // An attribute the URI leaves out matches every token; one it names must be equal in
            // full. With token=rel alone, two tokens labelled rel both match and are refused
            // below.
            bMatch = bMatch && (it == stUri.path.end() || it->second == strValue);
        }
        if (bMatch) {
            vecMatch.emplace_back(slot, stInfo);
        }
    }
    if (vecMatch.size() != 1) {
        *pstrWhy = vecMatch.empty()
                       ? "no token of " + strModule + " matches " + strShown
                       : std::to_string(vecMatch.size()) + " tokens match " + strShown + ": name one (token=, serial=)";
        return false;
    }
    const auto &[slot, stInfo] = vecMatch.front();
    std::string strToken = Field(stInfo.label, sizeof(stInfo.label));
    // Without CKF_RW_SESSION the session is read-only, which is enough to find keys and sign.
    rv = m_pf->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &m_session);
    if (rv != CKR_OK) {
        *pstrWhy = "cannot open a session with token " + strToken + " (" + RvText(rv) + ")";
        return false;
    }
    m_bSession = true;

    // The PIN: from the URI, else from the pass-phrase source; never from a terminal.
    if ((stInfo.flags & CKF_LOGIN_REQUIRED) != 0) {
        std::string strPin;
        std::string strFrom;
        if (auto it = stUri.query.find("pin-value"); it != stUri.query.end()) {
            strPin = it->second;
            strFrom = "pin-value of the URI";
        } else if (auto src = stUri.query.find("pin-source"); src != stUri.query.end()) {
            // Both "file:/run/pin" and plain "/run/pin" are taken; the prefix is removed here and
            // put back for FWPKG_ReadSecret.
            std::string strPath = src->second.starts_with("file:") ? src->second.substr(5) : src->second;
            // The reason from FWPKG_ReadSecret starts with "--key-pass", which the user did not
            // give here, so the text up to its first ": " is replaced.
            if (!FWPKG_ReadSecret("file:" + strPath, &strPin, pstrWhy)) {
                *pstrWhy = "pin-source of the PKCS#11 URI: " + pstrWhy->substr(pstrWhy->find(": ") + 2);
                return false;
            }
            strFrom = "pin-source " + strPath;
        } else if (passSource) {
            if (!FWPKG_ReadSecret(*passSource, &strPin, pstrWhy)) {
                return false;
            }
            strFrom = "--key-pass " + *passSource;
        } else {
            *pstrWhy = "token " + strToken +
                       " needs its PIN: give it with --key-pass file:FILE or --key-pass env:VAR "
                       "(or pin-source in the URI)";
            return false;
        }
        rv = m_pf->C_Login(m_session, CKU_USER, reinterpret_cast<unsigned char *>(strPin.data()), strPin.size());
        // Wiped before the result is looked at, so the failure return does not leave the PIN in
        // this buffer.
        if (!strPin.empty()) {
            OPENSSL_cleanse(strPin.data(), strPin.size());
        }
        // The login state belongs to the whole process, not to one session, so an earlier login is
        // good enough.
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
            *pstrWhy = rv == CKR_PIN_INCORRECT ? "the PIN from " + strFrom + " is wrong for token " + strToken
                       : rv == CKR_PIN_LOCKED  ? "the PIN of token " + strToken + " is locked"
                                               : "cannot log in to token " + strToken + " (" + RvText(rv) + ")";
            return false;
        }
        // Stays false for a login that was there before, so the destructor does not end it.
        m_bLoggedIn = rv == CKR_OK;
    }

    auto label = stUri.path.find("object");
    auto id = stUri.path.find("id");
    // These point into stUri, which lives until the end of this method. The ID is already raw
    // bytes: id=%01%02 looks for a two-byte CKA_ID.
    const std::string *pstrLabel = label != stUri.path.end() ? &label->second : nullptr;
    const std::string *pstrId = id != stUri.path.end() ? &id->second : nullptr;
    // Must follow the login: tokens hide private objects from a session that is not logged in.
    std::vector<ck_object_handle_t> vecKeys = Find(CKO_PRIVATE_KEY, pstrLabel, pstrId);
    // With several matches none is chosen, so a package is not signed with a key the user did not
    // single out.
    if (vecKeys.size() != 1) {
        *pstrWhy = vecKeys.empty() ? "token " + strToken + " holds no private key that matches " + strShown
                                   : "token " + strToken + " holds " + std::to_string(vecKeys.size()) +
                                         " private keys that match " + strShown + ": name one (object=, id=)";
        return false;
    }
    m_key = vecKeys.front();
    std::string strType;
    unsigned long ulType = 0;
    // If the type cannot be read or has another size, ulType stays 0, which is not CKK_EC_EDWARDS,
    // and the key is refused below.
    if (Attribute(m_key, CKA_KEY_TYPE, &strType) && strType.size() == sizeof(ulType)) {
        std::memcpy(&ulType, strType.data(), sizeof(ulType));
    }
    // Its public half, from the public key object of the same ID (or label), as the block names it.
    std::string strKeyId;
    std::string strKeyLabel;
    // An empty ID says nothing about which keys belong together, so it counts as none and the
    // label is used.
    bool bId = Attribute(m_key, CKA_ID, &strKeyId) && !strKeyId.empty();
    bool bLabel = Attribute(m_key, CKA_LABEL, &strKeyLabel);
    // With neither ID nor label the search covers all public keys, and its result is used only if
    // there is exactly one.
    std::vector<ck_object_handle_t> vecPub =
        Find(CKO_PUBLIC_KEY, bId ? nullptr : (bLabel ? &strKeyLabel : nullptr), bId ? &strKeyId : nullptr);
    std::string strPoint;
    if (vecPub.size() != 1 || !Attribute(vecPub.front(), CKA_EC_POINT, &strPoint)) {
        // Some tokens keep the point on the private key object as well. The result is not tested
        // here because the length check below decides.
        Attribute(m_key, CKA_EC_POINT, &strPoint);
    }
    // A DER OCTET STRING of 32 bytes, or the 32 bytes themselves.
    if (strPoint.size() == 34 && strPoint[0] == 0x04 && strPoint[1] == 0x20) {
        strPoint.erase(0, 2);
    }
    if (ulType != CKK_EC_EDWARDS || strPoint.size() != m_aucKey.size()) {
        *pstrWhy = "the key " + strShown + " in token " + strToken +
                   (ulType != CKK_EC_EDWARDS ? " is not an EdDSA key" : " has no Ed25519 public key beside it") +
                   ": packages are signed with Ed25519";
        return false;
    }
    // PublicKey returns these bytes from now on; the comparison above made sure that both sides
    // have the same length.
    std::memcpy(m_aucKey.data(), strPoint.data(), m_aucKey.size());
    return true;
}

} // namespace

std::unique_ptr<FWPKG_Signer> FWPKG_OpenPkcs11Signer(const std::string &strUri,
                                                     const std::optional<std::string> &passSource, std::string *pstrWhy)
{
    auto signer = std::make_unique<Pkcs11Signer>();
    // On failure the signer is destroyed on return, and its destructor closes whatever Open had
    // opened.
    if (!signer->Open(strUri, passSource, pstrWhy)) {
        return nullptr;
    }
    return signer;
}

#else

// Takes the place of the real function when FWPKG_PKCS11 is 0 or undefined, so that
// FWPKG_OpenSigner links either way and a pkcs11: key gets a reason instead of a signer.
std::unique_ptr<FWPKG_Signer> FWPKG_OpenPkcs11Signer(const std::string & /*strUri*/,
                                                     const std::optional<std::string> & /*passSource*/,
                                                     std::string *pstrWhy)
{
    *pstrWhy = "this fwpkg was built without PKCS#11 support: a key in a token needs a host build of fwpkg with "
               "p11-kit's pkcs11.h";
    return nullptr;
}

#endif
