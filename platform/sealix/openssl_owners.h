// Owning pointers for the crypto library's objects, each freed with the library's own free
// function. For the pieces that do their own signing or verification with the library (the
// signing daemon, the test station's signer, the tests); the signing client itself does not
// use the library, so only code that links it includes this.
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace sealix_ssl {

template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};

inline void freeBio(BIO* p) { BIO_free(p); }
inline void freeBytes(unsigned char* p) { OPENSSL_free(p); }

using Pkey = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO, freeBio>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Bn = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using DsaSig = std::unique_ptr<DSA_SIG, Freer<DSA_SIG, DSA_SIG_free>>;
using Bytes = std::unique_ptr<unsigned char, Freer<unsigned char, freeBytes>>;  // OPENSSL_malloc'ed

}  // namespace sealix_ssl
