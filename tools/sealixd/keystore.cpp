#include "keystore.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "sealix/openssl_owners.h"

namespace sealixd {

using sealix::Status;

namespace {

constexpr off_t MAX_KEY_FILE = 64 * 1024;
constexpr size_t ED25519_SIGNATURE = 64;
constexpr size_t OPENSSL_ERROR_TEXT = 256;

using sealix_ssl::Bio;
using sealix_ssl::Bn;
using sealix_ssl::DsaSig;
using sealix_ssl::MdCtx;
using sealix_ssl::Pkey;

// A key, or the error status with its text.
struct LoadedKey {
    Pkey key;
    Status status = Status::Ok;
    std::string error;
};

// Refuses every pass phrase, so that an encrypted key never prompts on a terminal.
int no_passphrase(char*, int, int, void*) { return -1; }

// The last OpenSSL error as text; clears the thread's error queue.
std::string openssl_error() {
    char text[OPENSSL_ERROR_TEXT] = "unknown error";
    const unsigned long code = ERR_peek_last_error();
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

// A pointer that is never null, for a range of zero bytes.
const unsigned char* data_pointer(std::span<const uint8_t> data) {
    static const unsigned char empty = 0;
    return data.empty() ? &empty : data.data();
}

Bio memory_bio(const std::string& text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// The first key of the wanted kind in the PEM text: a private key, else (when only
// verifying) a public key, else a certificate's public key.
Pkey parse_key(const std::string& pem, bool need_private) {
    Pkey key(PEM_read_bio_PrivateKey(memory_bio(pem).get(), nullptr, no_passphrase, nullptr));
    if (key || need_private) return key;
    ERR_clear_error();
    key.reset(PEM_read_bio_PUBKEY(memory_bio(pem).get(), nullptr, no_passphrase, nullptr));
    if (key) return key;
    ERR_clear_error();
    sealix_ssl::X509Ptr cert(PEM_read_bio_X509(memory_bio(pem).get(), nullptr, no_passphrase, nullptr));
    if (cert) key.reset(X509_get_pubkey(cert.get()));
    return key;
}

// Reads the key file of keyid, bounded in size.
LoadedKey load_key(const std::string& path, bool need_private) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {nullptr, Status::UnknownKey, "no key file"};
        return {nullptr, Status::KeyUnusable, "key file not readable"};
    }
    if (!S_ISREG(st.st_mode) || st.st_size > MAX_KEY_FILE) {
        return {nullptr, Status::KeyUnusable, "key file not a regular file of at most 64 KiB"};
    }
    std::ifstream in(path, std::ios::binary);
    std::string pem(static_cast<size_t>(MAX_KEY_FILE) + 1, '\0');
    in.read(pem.data(), static_cast<std::streamsize>(pem.size()));
    if (in.bad() || !in.is_open()) return {nullptr, Status::KeyUnusable, "key file not readable"};
    pem.resize(static_cast<size_t>(in.gcount()));
    if (pem.size() > static_cast<size_t>(MAX_KEY_FILE)) return {nullptr, Status::KeyUnusable, "key file too large"};
    Pkey key = parse_key(pem, need_private);
    ERR_clear_error();
    if (!key) return {nullptr, Status::KeyUnusable, need_private ? "no private key in key file" : "no key in key file"};
    const int type = EVP_PKEY_get_base_id(key.get());
    if (type != EVP_PKEY_DSA && type != EVP_PKEY_ED25519) {
        return {nullptr, Status::KeyUnusable, "key type not supported (DSA or Ed25519 only)"};
    }
    return {std::move(key), Status::Ok, ""};
}

bool is_dsa(EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_DSA; }

// The byte length of the DSA key's q (each of r and s takes that many bytes), 0 on failure.
size_t dsa_q_bytes(EVP_PKEY* key) {
    BIGNUM* q = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_FFC_Q, &q) != 1) return 0;
    Bn owned(q);
    return static_cast<size_t>(BN_num_bytes(q));
}

Outcome crypto_failure(const char* what) {
    Outcome out;
    out.status = Status::CryptoFailure;
    out.error = std::string(what) + ": " + openssl_error();
    return out;
}

// The DER signature of OpenSSL as r||s, or nothing when it does not fit qbytes each.
std::vector<uint8_t> der_to_raw(const std::vector<unsigned char>& der, size_t qbytes) {
    const unsigned char* p = der.data();
    DsaSig sig(d2i_DSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig) return {};
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    DSA_SIG_get0(sig.get(), &r, &s);
    std::vector<uint8_t> raw(2 * qbytes);
    const int width = static_cast<int>(qbytes);
    if (BN_bn2binpad(r, raw.data(), width) != width || BN_bn2binpad(s, raw.data() + qbytes, width) != width) {
        return {};
    }
    return raw;
}

// r||s as the DER signature OpenSSL verifies, or nothing on failure.
std::vector<unsigned char> raw_to_der(std::span<const uint8_t> raw) {
    const size_t half = raw.size() / 2;
    const int width = static_cast<int>(half);
    Bn r(BN_bin2bn(raw.data(), width, nullptr));
    Bn s(BN_bin2bn(raw.data() + half, width, nullptr));
    DsaSig sig(DSA_SIG_new());
    if (!r || !s || !sig || DSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return {};
    r.release();  // now owned by sig
    s.release();
    unsigned char* der = nullptr;
    const int len = i2d_DSA_SIG(sig.get(), &der);
    if (len <= 0) return {};
    sealix_ssl::Bytes owned(der);
    return std::vector<unsigned char>(der, der + len);
}

// Digest for the key type: SHA-1 for DSA, none (the pure scheme) for Ed25519.
const EVP_MD* digest_for(EVP_PKEY* key) { return is_dsa(key) ? EVP_sha1() : nullptr; }

Outcome sign_with(EVP_PKEY* key, std::span<const uint8_t> data) {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, digest_for(key), nullptr, key) != 1) {
        return crypto_failure("signing set-up failed");
    }
    size_t length = 0;
    if (EVP_DigestSign(ctx.get(), nullptr, &length, data_pointer(data), data.size()) != 1) {
        return crypto_failure("signing failed");
    }
    std::vector<unsigned char> produced(length);
    if (EVP_DigestSign(ctx.get(), produced.data(), &length, data_pointer(data), data.size()) != 1) {
        return crypto_failure("signing failed");
    }
    produced.resize(length);
    Outcome out;
    out.signature = produced;
    if (is_dsa(key)) out.signature = der_to_raw(produced, dsa_q_bytes(key));
    if (out.signature.empty() || out.signature.size() > static_cast<size_t>(SEALIX_MAX_SIGNATURE)) {
        return crypto_failure("signature conversion failed");
    }
    return out;
}

// The signature as the crypto library takes it, or nothing when its length cannot be
// that of a signature under key.
std::vector<unsigned char> native_signature(EVP_PKEY* key, std::span<const uint8_t> signature) {
    if (!is_dsa(key)) {
        if (signature.size() != ED25519_SIGNATURE) return {};
        return std::vector<unsigned char>(signature.begin(), signature.end());
    }
    const size_t qbytes = dsa_q_bytes(key);
    if (qbytes == 0 || signature.size() != 2 * qbytes) return {};
    return raw_to_der(signature);
}

Outcome verify_with(EVP_PKEY* key, std::span<const uint8_t> data, std::span<const uint8_t> signature) {
    Outcome out;  // verdict 0 unless the signature checks
    const std::vector<unsigned char> native = native_signature(key, signature);
    if (native.empty()) return out;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, digest_for(key), nullptr, key) != 1) {
        return crypto_failure("verification set-up failed");
    }
    const int rc = EVP_DigestVerify(ctx.get(), native.data(), native.size(), data_pointer(data), data.size());
    ERR_clear_error();
    out.verdict = rc == 1 ? 1 : 0;
    return out;
}

Outcome failure(Status status, std::string text) {
    Outcome out;
    out.status = status;
    out.error = std::move(text);
    return out;
}

}  // namespace

std::string KeyStore::path(uint32_t keyid) const { return m_directory + "/" + std::to_string(keyid) + ".pem"; }

Outcome KeyStore::sign(uint32_t keyid, std::span<const uint8_t> data) const {
    LoadedKey loaded = load_key(path(keyid), true);
    if (!loaded.key) return failure(loaded.status, loaded.error);
    return sign_with(loaded.key.get(), data);
}

Outcome KeyStore::verify(uint32_t keyid, std::span<const uint8_t> data, std::span<const uint8_t> signature) const {
    LoadedKey loaded = load_key(path(keyid), false);
    if (!loaded.key) return failure(loaded.status, loaded.error);
    return verify_with(loaded.key.get(), data, signature);
}

}  // namespace sealixd
