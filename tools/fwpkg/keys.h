// Signing keys of fwpkg: an Ed25519 private key in a PEM file (encrypted or not) or in a
// PKCS#11 token, and the pass-phrase or PIN a release process hands the tool without a terminal.
#pragma once

#include "package/signature.h"

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

using FWPKG_SIGNATURE = std::array<unsigned char, PACKET_SIG_SIZE>;

// The secret a --key-pass SOURCE names: "file:PATH" (its first line, without the line end)
// or "env:VAR" (the variable's value). false and the reason (never the secret) otherwise.
bool FWPKG_ReadSecret(const std::string &strSource, std::string *pstrSecret, std::string *pstrWhy);

// A private key that signs: its public half and the signature of a message.
class FWPKG_Signer {
public:
    virtual ~FWPKG_Signer() = default;
    const PACKET_PUBKEY &PublicKey() const
    {
        return m_aucKey;
    }
    // The Ed25519 signature of the message: true, or false and the reason.
    virtual bool Sign(const unsigned char *pucMsg, std::size_t ulLen, FWPKG_SIGNATURE *paucSig,
                      std::string *pstrWhy) = 0;

protected:
    PACKET_PUBKEY m_aucKey{};
};

// The key strKey names: a "pkcs11:" URI (the token's key, its PIN from the URI's pin-value or
// pin-source or from the pass-phrase source) or a PEM file (decrypted with the pass-phrase of
// passSource when it is encrypted; never a prompt). Null and the reason otherwise.
std::unique_ptr<FWPKG_Signer> FWPKG_OpenSigner(const std::string &strKey, const std::optional<std::string> &passSource,
                                               std::string *pstrWhy);

// Whether sig is pubkey's Ed25519 signature of the message.
bool FWPKG_VerifySignature(const PACKET_PUBKEY &aucKey, const unsigned char *pucMsg, std::size_t ulLen,
                           const FWPKG_SIGNATURE &aucSig);

// The token part: a signer for a "pkcs11:" URI (keys_pkcs11.cpp).
std::unique_ptr<FWPKG_Signer>
FWPKG_OpenPkcs11Signer(const std::string &strUri, const std::optional<std::string> &passSource, std::string *pstrWhy);
