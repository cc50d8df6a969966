// Owners of the OpenSSL objects the signature code and the package tool hold.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <memory>

struct UPDATE_PkeyDeleter {
    void operator()(EVP_PKEY *p) const
    {
        EVP_PKEY_free(p);
    }
};
struct UPDATE_MdCtxDeleter {
    void operator()(EVP_MD_CTX *p) const
    {
        EVP_MD_CTX_free(p);
    }
};
struct UPDATE_BioDeleter {
    void operator()(BIO *p) const
    {
        BIO_free(p);
    }
};
using UniquePkey = std::unique_ptr<EVP_PKEY, UPDATE_PkeyDeleter>;
using UniqueMdCtx = std::unique_ptr<EVP_MD_CTX, UPDATE_MdCtxDeleter>;
using UniqueBio = std::unique_ptr<BIO, UPDATE_BioDeleter>;
