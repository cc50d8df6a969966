// Package signatures: an Ed25519 signature block appended after the payload, and the recorder's
// check of a package against its trusted keys.
#pragma once

#include "build_config.h"
#include "packet_types.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The block at the very end of a signed package, PACKET_SIG_BLOCK_SIZE bytes (layout in
// tools/fwpkg/README.md). Its last four bytes balance the payload checksum, so a signed
// package keeps the head's crcSum.
constexpr std::size_t PACKET_SIG_KEY_SIZE = 32;
constexpr std::size_t PACKET_SIG_SIZE = 64;
constexpr std::size_t PACKET_SIG_SIGNED_FIELDS = 56; // magic .. public key
constexpr std::size_t PACKET_SIG_DIGEST_SIZE = 32; // SHA-256
constexpr std::size_t PACKET_SIG_MESSAGE_SIZE = PACKET_SIG_SIGNED_FIELDS + PACKET_SIG_DIGEST_SIZE;
constexpr std::size_t PACKET_SIG_BALANCE_OFFSET = PACKET_SIG_BLOCK_SIZE - 4;
constexpr std::uint32_t PACKET_SIG_VERSION = 1;

// A package refused for want of a valid signature by a trusted key: UPDATE_RET_UNTRUSTED.
#include "update_result.h"

enum PACKET_SIG_STATE_E : int {
    PACKET_SIG_VALID = 0,
    PACKET_SIG_ABSENT, // the file does not end in a signature block
    PACKET_SIG_DAMAGED, // a block whose fields do not fit the file
    PACKET_SIG_OUTSIDE, // a directory entry reaches past the signed bytes
    PACKET_SIG_UNKNOWN_KEY, // signed by none of the keys given
    PACKET_SIG_MISMATCH, // the signature does not match the contents
    PACKET_SIG_UNREADABLE, // the file cannot be read
};

using PACKET_PUBKEY = std::array<unsigned char, PACKET_SIG_KEY_SIZE>;

struct PACKET_SIG_BLOCK_S {
    std::uint64_t ullSignedLength = 0; // bytes 0 .. length-1 of the file are signed; the block follows
    PACKET_PUBKEY aucKey{}; // the signer's public key
    std::array<unsigned char, PACKET_SIG_SIZE> aucSig{};
};

// Reads the block from the last ulLen bytes of a file of ullFileSize bytes: VALID (decoded),
// ABSENT or DAMAGED. *pstBlock is written only for VALID.
[[nodiscard]] PACKET_SIG_STATE_E PACKET_DecodeSigBlock(const unsigned char *pucBytes, std::size_t ulLen,
                                                       std::uint64_t ullFileSize, PACKET_SIG_BLOCK_S *pstBlock);
// The block's bytes, balance left zero.
void PACKET_EncodeSigBlock(const PACKET_SIG_BLOCK_S &stBlock, unsigned char (&aucOut)[PACKET_SIG_BLOCK_SIZE]);

// The block of the open package: VALID, ABSENT, DAMAGED or UNREADABLE.
[[nodiscard]] PACKET_SIG_STATE_E PACKET_ReadSigBlock(int iFd, PACKET_SIG_BLOCK_S *pstBlock);

// What the signature covers: the block's fields up to the key, then SHA-256 of the signed bytes.
// UPDATE_RET_OK, or UPDATE_RET_FAILED when the file cannot be read.
[[nodiscard]] int PACKET_SigMessage(int iFd, const PACKET_SIG_BLOCK_S &stBlock,
                                    std::array<unsigned char, PACKET_SIG_MESSAGE_SIZE> *paucMsg);

// Checks the open package against the keys, with the index of the key that signed it in *pulKey
// for VALID.
[[nodiscard]] PACKET_SIG_STATE_E PACKET_VerifyPackage(int iFd, const std::vector<PACKET_PUBKEY> &vecKeys,
                                                      std::size_t *pulKey = nullptr);

// Reads an Ed25519 public key (PEM) into *pKey: UPDATE_RET_OK, or UPDATE_RET_FAILED when the file
// holds none.
[[nodiscard]] int PACKET_LoadPublicKey(const char *pszPath, PACKET_PUBKEY *pKey);
// The same from text in memory.
[[nodiscard]] int PACKET_ParsePublicKey(const unsigned char *pucText, std::size_t ulLen, PACKET_PUBKEY *pKey);

// The entries of the trusted-key directory (every one but . and .., whatever it is): their
// number, 0 when nothing at all is at the directory's name, UPDATE_RET_FAILED with the error in
// *piErr when what is there is not a directory that can be read (a link to nothing, a file, a
// FIFO ...).
[[nodiscard]] int PACKET_CountTrustedKeys(const char *pszKeyDir, int *piErr);

// The key's fingerprint: the first 16 hex digits of SHA-256 over its 32 raw bytes.
std::string PACKET_KeyFingerprint(const PACKET_PUBKEY &aucKey);

// Why a package was refused, for messages.
const char *PACKET_SigStateText(PACKET_SIG_STATE_E eState);

// The recorder's gate: with no entry in pszKeyDir every package passes (0); otherwise a package
// without a valid signature by one of its keys is refused with UPDATE_RET_UNTRUSTED, reported,
// and so is every package when something at the directory's name is no directory that can be read.
[[nodiscard]] int PACKET_CheckTrust(const char *pszBinFile, const char *pszKeyDir = UPDATE_TRUSTED_KEY_DIR);
// The same for the open package (a negative iFd: it could not be opened); pszBinFile names it in
// messages.
[[nodiscard]] int PACKET_CheckTrustFd(int iFd, const char *pszBinFile, const char *pszKeyDir = UPDATE_TRUSTED_KEY_DIR);
