/*
 * Decides whether a package is accepted by checking the Ed25519 signature block at its end against
 * the public keys in a directory. PACKET_CheckTrustFd loads the keys, asks for no signature when
 * the directory is absent or empty, and otherwise calls PACKET_VerifyPackage. That function reads
 * the block, finds its key among the loaded ones, builds a message from the block's leading fields
 * and a SHA-256 of the signed bytes, verifies it, and then checks that the sub-images lie inside
 * those bytes. A refusal is logged and noted as a fault.
 */
#include "signature.h"
#include "openssl_ptr.h"

#include "fd_io.h"
#include "package_file.h"
#include "packet.h"
#include "packet_types.h"
#include "unique_fd.h"
#include "update_fault.h"
#include "update_log.h"
#include "update_status_file.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Eight characters without a terminating NUL, so this is compared and copied by its size, never as
// a string.
constexpr char SIG_MAGIC[8] = {'F', 'W', 'P', 'K', 'G', 'S', 'I', 'G'};


std::uint64_t GetLe64(const unsigned char *p)
{
    // The low word comes first. The high word is widened before the shift, since shifting a 32-bit
    // value by 32 is undefined.
    return PACKET_GetLe32(p) | (static_cast<std::uint64_t>(PACKET_GetLe32(p + 4)) << 32);
}

void PutLe64(unsigned char *p, std::uint64_t ullValue)
{
    PACKET_PutLe32(p, static_cast<std::uint32_t>(ullValue));
    PACKET_PutLe32(p + 4, static_cast<std::uint32_t>(ullValue >> 32));
}


// Every sub-image the directory names lies inside the signed bytes: what is written or run
// is then exactly what was signed.
bool EntriesSigned(int iFd, std::uint64_t ullSigned)
{
    PACKET_HEAD_AREA_S stArea;
    // A partly filled head area is a failure here, while PACKET_ReadDirectoryFd accepts entries
    // cut off by a short read.
    if (!UPDATE_ReadHeadArea(iFd, &stArea) || stArea.ulRead != stArea.aucBytes.size()) {
        return false;
    }
    // The limit keeps EntryBytes inside the head area. PACKET_ReadDirectoryFd refuses a directory
    // with a larger count outright.
    std::uint32_t ulCount = std::min(stArea.CountWord(), PACKET_MAX_ENTRIES);
    for (std::uint32_t i = 0; i < ulCount; ++i) {
        SUB_IMAGE_S stEntry;
        PACKET_DecodeEntry(stArea.EntryBytes(i), &stEntry);
        // The sum needs 64 bits: offset 0xFFFFFFF0 plus length 0x20 is 0x100000010, but in 32 bits
        // it would wrap to 0x10 and pass. An entry of length 0 names no bytes, so its offset does
        // not matter.
        if (stEntry.FileLength != 0 &&
            static_cast<std::uint64_t>(stEntry.FileOffset) + stEntry.FileLength > ullSigned) {
            return false;
        }
    }
    return true;
}

bool VerifyWith(const PACKET_PUBKEY &aucKey, const PACKET_SIG_BLOCK_S &stBlock,
                const std::array<unsigned char, PACKET_SIG_MESSAGE_SIZE> &aucMsg)
{
    UniquePkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, aucKey.data(), aucKey.size()));
    UniqueMdCtx ctx(EVP_MD_CTX_new());
    // Ed25519 does its own hashing, so no digest is named here, and OpenSSL takes the message in
    // one call instead of in pieces. That is why PACKET_SigMessage first reduces the package to a
    // short message of fixed size.
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    // Only 1 means a match; 0 is a mismatch, and a negative value would be an error that must not
    // count as true.
    return EVP_DigestVerify(ctx.get(), stBlock.aucSig.data(), stBlock.aucSig.size(), aucMsg.data(), aucMsg.size()) == 1;
}

int ReadPublicKey(BIO *pstBio, PACKET_PUBKEY *pKey)
{
    UniquePkey key(PEM_read_bio_PUBKEY(pstBio, nullptr, nullptr, nullptr));
    std::size_t ulLen = pKey->size();
    // The type is tested as well as the length, because other key types, X25519 for one, also have
    // raw public keys of 32 bytes. ulLen goes in as the buffer's size and comes back as the number
    // of bytes written.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519 ||
        EVP_PKEY_get_raw_public_key(key.get(), pKey->data(), &ulLen) != 1 || ulLen != pKey->size()) {
        return UPDATE_RET_FAILED;
    }
    return UPDATE_RET_OK;
}

// A usable key with the name of the directory entry it came from; the name serves to report which
// key signed a package.
struct TRUSTED_KEY_S {
    std::string strName;
    PACKET_PUBKEY aucKey;
};

// A key file is a few hundred bytes of PEM; anything far larger is no key.
constexpr std::size_t KEY_FILE_MAX = 64 * 1024;

enum KEY_DIR_E {
    KEY_DIR_READ, // its entries listed
    KEY_DIR_ABSENT, // nothing at all at its name
    KEY_DIR_UNREADABLE, // something there that is not a directory that can be read
};

// Every entry of the key directory but . and .., sorted. Not only regular files: a dangling
// link, a FIFO or a directory put there must not turn the check off. The directory is judged by
// its own name first: only nothing at all there means no keys; a link that leads nowhere, a file
// or anything else that is not a directory that can be read is UNREADABLE (the error in *piErr),
// which trusts nothing.
KEY_DIR_E KeyDirEntries(const char *pszKeyDir, UniqueFd *pDirFd, std::vector<std::string> *pvecNames, int *piErr)
{
    struct stat st {};
    // lstat does not follow links. A dangling link succeeds here and fails at the open below,
    // whereas stat would give ENOENT and make it look like an absent directory.
    if (::lstat(pszKeyDir, &st) != 0) {
        *piErr = errno;
        return errno == ENOENT ? KEY_DIR_ABSENT : KEY_DIR_UNREADABLE;
    }
    // Not blocking: a FIFO there must not hold the run.
    UniqueFd fdDir(::open(pszKeyDir, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fdDir) {
        *piErr = errno;
        return KEY_DIR_UNREADABLE;
    }
    // fdopendir takes over the descriptor it is given, so the listing gets one of its own and
    // fdDir stays available for opening the entries later.
    int iFd = ::openat(fdDir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    UniqueDir dir(iFd >= 0 ? fdopendir(iFd) : nullptr);
    if (!dir) {
        *piErr = errno;
        // A failed fdopendir leaves the descriptor with the caller. errno is saved before this
        // close, which could change it.
        if (iFd >= 0) {
            ::close(iFd);
        }
        return KEY_DIR_UNREADABLE;
    }
    // readdir returns nullptr both at the end and on an error, and only errno tells them apart. It
    // is cleared before each call so that an older value is not taken for a failed listing.
    errno = 0;
    while (const dirent *pstEnt = readdir(dir.get())) {
        if (std::strcmp(pstEnt->d_name, ".") != 0 && std::strcmp(pstEnt->d_name, "..") != 0) {
            pvecNames->push_back(pstEnt->d_name);
        }
        errno = 0;
    }
    if (errno != 0) {
        *piErr = errno;
        return KEY_DIR_UNREADABLE;
    }
    // readdir gives no fixed order. Sorting makes the order of the keys, and of the messages about
    // unusable ones, repeatable.
    std::sort(pvecNames->begin(), pvecNames->end());
    *pDirFd = std::move(fdDir);
    return KEY_DIR_READ;
}

// The key in the entry: UPDATE_RET_OK, or UPDATE_RET_FAILED when it is not a regular file that
// holds an Ed25519 public key. Opened without blocking, so that a FIFO cannot hold the run.
int LoadKeyEntry(int iDirFd, const std::string &strName, PACKET_PUBKEY *pKey)
{
    UniqueFd fd(::openat(iDirFd, strName.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    // Type and size are taken from the open descriptor, so they belong to the very file that is
    // read. A link to a regular file is followed and accepted. An empty file fails, 65536 bytes
    // pass and 65537 do not.
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<std::uint64_t>(st.st_size) > KEY_FILE_MAX) {
        return UPDATE_RET_FAILED;
    }
    std::vector<unsigned char> vecText(static_cast<std::size_t>(st.st_size));
    ssize_t n = UPDATE_ReadFull(fd.get(), vecText.data(), vecText.size());
    // A file that became shorter after fstat gives fewer bytes than planned; just the n bytes read
    // are parsed.
    if (n <= 0) {
        return UPDATE_RET_FAILED;
    }
    return PACKET_ParsePublicKey(vecText.data(), static_cast<std::size_t>(n), pKey);
}

// The keys of the directory. Every entry counts as a key file, also one that holds no usable
// key: it trusts nothing. false (the error in *piErr) when the directory is there but cannot be
// read.
bool LoadTrustedKeys(const char *pszKeyDir, std::vector<TRUSTED_KEY_S> *pvecKeys, std::size_t *pulFiles, int *piErr)
{
    *pulFiles = 0;
    UniqueFd fdDir;
    std::vector<std::string> vecNames;
    KEY_DIR_E eDir = KeyDirEntries(pszKeyDir, &fdDir, &vecNames, piErr);
    if (eDir != KEY_DIR_READ) {
        // An absent directory is a success with no keys and a file count of 0.
        return eDir == KEY_DIR_ABSENT;
    }
    for (const std::string &strName : vecNames) {
        // Counted before the key is loaded, so an entry that fails below still makes the signature
        // required.
        ++*pulFiles;
        TRUSTED_KEY_S stKey{strName, {}};
        if (LoadKeyEntry(fdDir.get(), strName, &stKey.aucKey) != UPDATE_RET_OK) {
            UPDATE_LOGF("trusted key %s/%s is not an Ed25519 public key.\n", pszKeyDir, strName.c_str());
            continue;
        }
        pvecKeys->push_back(stKey);
    }
    return true;
}

} // namespace

PACKET_SIG_STATE_E PACKET_DecodeSigBlock(const unsigned char *pucBytes, std::size_t ulLen, std::uint64_t ullFileSize,
                                         PACKET_SIG_BLOCK_S *pstBlock)
{
    // pucBytes holds the last ulLen bytes of the file, which may be just the block, while
    // ullFileSize is the size of the whole file.
    if (ulLen < PACKET_SIG_BLOCK_SIZE || ullFileSize < PACKET_SIG_BLOCK_SIZE) {
        return PACKET_SIG_ABSENT;
    }
    const unsigned char *p = pucBytes + ulLen - PACKET_SIG_BLOCK_SIZE;
    if (std::memcmp(p, SIG_MAGIC, sizeof(SIG_MAGIC)) != 0) {
        return PACKET_SIG_ABSENT;
    }
    // Behind the magic come the version at 8, the block size at 12, the signed length at 16, the
    // key at 24, the signature at 56 and four zero bytes at 120.
    std::uint64_t ullSigned = GetLe64(p + 16);
    static const unsigned char aucZero[4] = {};
    // Once the magic has matched, a wrong field means DAMAGED and no longer ABSENT. The signed
    // length must be exactly what precedes the block, so bytes added or removed there without
    // updating the block are noticed before anything is hashed.
    if (PACKET_GetLe32(p + 8) != PACKET_SIG_VERSION || PACKET_GetLe32(p + 12) != PACKET_SIG_BLOCK_SIZE ||
        ullSigned != ullFileSize - PACKET_SIG_BLOCK_SIZE || ullSigned < PACKET_PAYLOAD_OFFSET ||
        std::memcmp(p + 120, aucZero, sizeof(aucZero)) != 0) {
        return PACKET_SIG_DAMAGED;
    }
    // *pstBlock is written only after every test has passed; with any other result it keeps its
    // old contents.
    pstBlock->ullSignedLength = ullSigned;
    std::memcpy(pstBlock->aucKey.data(), p + 24, PACKET_SIG_KEY_SIZE);
    std::memcpy(pstBlock->aucSig.data(), p + 56, PACKET_SIG_SIZE);
    return PACKET_SIG_VALID;
}

void PACKET_EncodeSigBlock(const PACKET_SIG_BLOCK_S &stBlock, unsigned char (&aucOut)[PACKET_SIG_BLOCK_SIZE])
{
    // This also sets the four bytes at 120 that PACKET_DecodeSigBlock requires to be zero.
    std::memset(aucOut, 0, sizeof(aucOut));
    std::memcpy(aucOut, SIG_MAGIC, sizeof(SIG_MAGIC));
    PACKET_PutLe32(aucOut + 8, PACKET_SIG_VERSION);
    PACKET_PutLe32(aucOut + 12, PACKET_SIG_BLOCK_SIZE);
    PutLe64(aucOut + 16, stBlock.ullSignedLength);
    std::memcpy(aucOut + 24, stBlock.aucKey.data(), PACKET_SIG_KEY_SIZE);
    std::memcpy(aucOut + 56, stBlock.aucSig.data(), PACKET_SIG_SIZE);
}

PACKET_SIG_STATE_E PACKET_ReadSigBlock(int iFd, PACKET_SIG_BLOCK_S *pstBlock)
{
    struct stat st {};
    // The block is found from the file's size, which says nothing useful for a pipe or a device.
    if (fstat(iFd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return PACKET_SIG_UNREADABLE;
    }
    auto ullSize = static_cast<std::uint64_t>(st.st_size);
    // Without this test the subtraction below would wrap to a huge offset for a file shorter than
    // the block.
    if (ullSize < PACKET_SIG_BLOCK_SIZE) {
        return PACKET_SIG_ABSENT;
    }
    unsigned char aucBlock[PACKET_SIG_BLOCK_SIZE];
    if (!UPDATE_PreadFull(iFd, aucBlock, sizeof(aucBlock), ullSize - PACKET_SIG_BLOCK_SIZE)) {
        return PACKET_SIG_UNREADABLE;
    }
    return PACKET_DecodeSigBlock(aucBlock, sizeof(aucBlock), ullSize, pstBlock);
}

int PACKET_SigMessage(int iFd, const PACKET_SIG_BLOCK_S &stBlock,
                      std::array<unsigned char, PACKET_SIG_MESSAGE_SIZE> *paucMsg)
{
    unsigned char aucBlock[PACKET_SIG_BLOCK_SIZE];
    // The fields come from the encoder and not from the file's raw bytes, so equal block values
    // give an equal message whether it is built for signing or for checking.
    PACKET_EncodeSigBlock(stBlock, aucBlock);
    std::memcpy(paucMsg->data(), aucBlock, PACKET_SIG_SIGNED_FIELDS);

    UniqueMalloc<unsigned char> pucBuf(PACKET_AllocCopyBuffer());
    UniqueMdCtx ctx(EVP_MD_CTX_new());
    if (!pucBuf || !ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return UPDATE_RET_FAILED;
    }
    std::uint64_t ullDone = 0;
    UPDATE_StatusComponent("");
    // The total given here is the number of bytes to hash; UPDATE_StatusBytes in the loop reports
    // how many of them are done.
    UPDATE_StatusPhase(UPDATE_PHASE_SIGNATURE, stBlock.ullSignedLength);
    while (ullDone < stBlock.ullSignedLength) {
        // The minimum is taken in 64 bits and narrowed afterwards, so a length beyond a 32-bit
        // size_t is not cut. A signed length of 0x90000 is hashed as 0x40000, 0x40000 and 0x10000
        // bytes.
        auto ulWant = static_cast<std::size_t>(
            std::min<std::uint64_t>(PACKET_COPY_BUFFER_SIZE, stBlock.ullSignedLength - ullDone));
        if (!UPDATE_PreadFull(iFd, pucBuf.get(), ulWant, ullDone) ||
            EVP_DigestUpdate(ctx.get(), pucBuf.get(), ulWant) != 1) {
            return UPDATE_RET_FAILED;
        }
        ullDone += ulWant;
        UPDATE_StatusBytes(ullDone);
    }
    unsigned int uiLen = 0;
    // The digest goes straight behind the copied fields and fills the rest of the message.
    if (EVP_DigestFinal_ex(ctx.get(), paucMsg->data() + PACKET_SIG_SIGNED_FIELDS, &uiLen) != 1 ||
        uiLen != PACKET_SIG_DIGEST_SIZE) {
        return UPDATE_RET_FAILED;
    }
    return UPDATE_RET_OK;
}

PACKET_SIG_STATE_E PACKET_VerifyPackage(int iFd, const std::vector<PACKET_PUBKEY> &vecKeys, std::size_t *pulKey)
{
    PACKET_SIG_BLOCK_S stBlock;
    PACKET_SIG_STATE_E eState = PACKET_ReadSigBlock(iFd, &stBlock);
    if (eState != PACKET_SIG_VALID) {
        return eState;
    }
    // The key in the block only selects an entry of vecKeys. A package signed with a key of its
    // own ends here, before its contents are hashed.
    auto it = std::find(vecKeys.begin(), vecKeys.end(), stBlock.aucKey);
    if (it == vecKeys.end()) {
        return PACKET_SIG_UNKNOWN_KEY;
    }
    std::array<unsigned char, PACKET_SIG_MESSAGE_SIZE> aucMsg{};
    if (PACKET_SigMessage(iFd, stBlock, &aucMsg) != UPDATE_RET_OK) {
        return PACKET_SIG_UNREADABLE;
    }
    if (!VerifyWith(*it, stBlock, aucMsg)) {
        return PACKET_SIG_MISMATCH;
    }
    // This comes after the signature check, so the directory is examined only once the signature
    // has matched.
    if (!EntriesSigned(iFd, stBlock.ullSignedLength)) {
        return PACKET_SIG_OUTSIDE;
    }
    // The index is stored on success alone. If the same key is present twice, it is that of the
    // first.
    if (pulKey != nullptr) {
        *pulKey = static_cast<std::size_t>(it - vecKeys.begin());
    }
    return PACKET_SIG_VALID;
}

int PACKET_LoadPublicKey(const char *pszPath, PACKET_PUBKEY *pKey)
{
    UniqueBio bio(BIO_new_file(pszPath, "r"));
    return bio ? ReadPublicKey(bio.get(), pKey) : UPDATE_RET_FAILED;
}

int PACKET_ParsePublicKey(const unsigned char *pucText, std::size_t ulLen, PACKET_PUBKEY *pKey)
{
    // BIO_new_mem_buf takes an int and treats a negative length as a NUL-terminated string, so a
    // larger length must not reach the cast.
    if (ulLen > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return UPDATE_RET_FAILED;
    }
    UniqueBio bio(BIO_new_mem_buf(pucText, static_cast<int>(ulLen)));
    return bio ? ReadPublicKey(bio.get(), pKey) : UPDATE_RET_FAILED;
}

int PACKET_CountTrustedKeys(const char *pszKeyDir, int *piErr)
{
    UniqueFd fdDir;
    std::vector<std::string> vecNames;
    KEY_DIR_E eDir = KeyDirEntries(pszKeyDir, &fdDir, &vecNames, piErr);
    if (eDir != KEY_DIR_READ) {
        return eDir == KEY_DIR_ABSENT ? 0 : UPDATE_RET_FAILED;
    }
    // The entries are counted without being opened, so files that hold no usable key are included,
    // as in LoadTrustedKeys. The limit keeps the count from turning negative in an int.
    return static_cast<int>(std::min<std::size_t>(vecNames.size(), std::numeric_limits<int>::max()));
}

std::string PACKET_KeyFingerprint(const PACKET_PUBKEY &aucKey)
{
    unsigned char aucDigest[EVP_MAX_MD_SIZE];
    unsigned int uiLen = 0;
    // The first 8 digest bytes are used, which gives 16 hex digits, the high half of each byte
    // first: 0x3f becomes "3f".
    if (EVP_Digest(aucKey.data(), aucKey.size(), aucDigest, &uiLen, EVP_sha256(), nullptr) != 1 || uiLen < 8) {
        return "unknown";
    }
    static const char HEX[] = "0123456789abcdef";
    std::string str;
    for (unsigned int i = 0; i < 8; ++i) {
        str += HEX[aucDigest[i] >> 4];
        str += HEX[aucDigest[i] & 0xf];
    }
    return str;
}

const char *PACKET_SigStateText(PACKET_SIG_STATE_E eState)
{
    // There is no default label, so a compiler can warn when a new state has no text. UNREADABLE
    // and values outside the enum share the text after the switch.
    switch (eState) {
    case PACKET_SIG_VALID:
        return "signature valid";
    case PACKET_SIG_ABSENT:
        return "not signed";
    case PACKET_SIG_DAMAGED:
        return "signature block damaged";
    case PACKET_SIG_OUTSIDE:
        return "a sub image lies outside the signed part";
    case PACKET_SIG_UNKNOWN_KEY:
        return "signed by a key that is not trusted";
    case PACKET_SIG_MISMATCH:
        return "signature does not match the contents";
    case PACKET_SIG_UNREADABLE:
        break;
    }
    return "cannot be read";
}

int PACKET_CheckTrust(const char *pszBinFile, const char *pszKeyDir)
{
    UniqueFd fd(UPDATE_OpenPackageFile(pszBinFile));
    // A failed open is passed on instead of returned, because it matters only when the key
    // directory has entries. Without any, PACKET_CheckTrustFd returns UPDATE_RET_OK before it
    // looks at the descriptor.
    return PACKET_CheckTrustFd(fd ? fd.get() : UPDATE_NO_FD, pszBinFile, pszKeyDir);
}

int PACKET_CheckTrustFd(int iFd, const char *pszBinFile, const char *pszKeyDir)
{
    std::vector<TRUSTED_KEY_S> vecTrusted;
    std::size_t ulFiles = 0;
    int iErr = 0;
    // With an unreadable directory it is unknown whether a signature is required, so the package
    // is refused.
    if (!LoadTrustedKeys(pszKeyDir, &vecTrusted, &ulFiles, &iErr)) {
        UPDATE_LOG("package %s refused: trusted keys in %s cannot be read (%s).\n", pszBinFile, pszKeyDir,
                   std::strerror(iErr));
        UPDATE_FAULT_S stFault =
            UPDATE_Fault(UPDATE_RET_UNTRUSTED, std::string("the trusted keys in ") + pszKeyDir + " cannot be read (" +
                                                   std::strerror(iErr) + ")");
        stFault.eKind = UPDATE_FAULT_SIGNATURE;
        stFault.strSubject = pszBinFile;
        stFault.strDetail = pszKeyDir;
        UPDATE_NoteFault(stFault);
        return UPDATE_RET_UNTRUSTED;
    }
    // This tests the number of entries, not of loaded keys. One broken key file gives ulFiles 1
    // and an empty vecTrusted, and every package is then refused, signed or not.
    if (ulFiles == 0) {
        UPDATE_LOGF("no trusted key in %s: package signature not required.\n", pszKeyDir);
        return UPDATE_RET_OK;
    }
    std::vector<PACKET_PUBKEY> vecKeys;
    // The order of vecTrusted is kept, so the index PACKET_VerifyPackage returns also finds the
    // key's name.
    for (const TRUSTED_KEY_S &stKey : vecTrusted) {
        vecKeys.push_back(stKey.aucKey);
    }
    std::size_t ulKey = 0;
    // Without a descriptor the state is UNREADABLE, so a package that could not be opened is
    // refused and reported like any other failed check.
    const PACKET_SIG_STATE_E eState = iFd >= 0 ? PACKET_VerifyPackage(iFd, vecKeys, &ulKey) : PACKET_SIG_UNREADABLE;
    if (eState != PACKET_SIG_VALID) {
        UPDATE_LOG("package %s refused: %s.\n", pszBinFile, PACKET_SigStateText(eState));
        UPDATE_FAULT_S stFault = UPDATE_Fault(UPDATE_RET_UNTRUSTED, PACKET_SigStateText(eState));
        stFault.eKind = UPDATE_FAULT_SIGNATURE;
        stFault.strSubject = pszBinFile;
        stFault.strDetail = pszKeyDir;
        UPDATE_NoteFault(stFault);
        return UPDATE_RET_UNTRUSTED;
    }
    UPDATE_LOG("package %s signed by trusted key %s (fingerprint %s).\n", pszBinFile, vecTrusted[ulKey].strName.c_str(),
               PACKET_KeyFingerprint(vecTrusted[ulKey].aucKey).c_str());
    return UPDATE_RET_OK;
}
