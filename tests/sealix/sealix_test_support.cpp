/*
 * Makes test keys with OpenSSL, writes them as PEM files, signs and verifies locally, and runs
 * sealixd as a child process. local_sign turns a DSA DER signature into a fixed-width r||s, and
 * local_verify rebuilds the DER from it, so both match the raw form the header says the daemon
 * uses. Daemon starts the process with its standard output on a pipe and reads the first line to
 * learn the bound address. It stops the process by signal and a bounded wait.
 */
#include "sealix_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace sealixtest {

namespace {

// A 160-bit q is 20 bytes, so a raw DSA signature r||s is 40 bytes.
constexpr int DSA_P_BITS = 1024;
constexpr int DSA_Q_BITS = 160;
// Ed25519 signatures have this fixed size. local_verify returns false for any other length before
// calling OpenSSL.
constexpr size_t ED25519_SIGNATURE = 64;
// One limit bounds both the wait for the daemon's first line and the wait for its exit. waitStatus
// takes the limit as seconds in a double.
constexpr auto HANG_LIMIT = std::chrono::seconds(30);
constexpr double HANG_LIMIT_SEC = std::chrono::duration<double>(HANG_LIMIT).count();
constexpr long CERT_SERIAL = 1;
// 3650 days in seconds, the offset from now that X509_gmtime_adj gives notAfter.
constexpr long CERT_DAYS_SEC = 3650L * 24 * 3600;
// This prefix starts the daemon's first standard output line. Everything after it is taken as
// "HOST:PORT".
constexpr const char* LISTENING = "sealixd listening on ";

using Ctx = sealix_ssl::PkeyCtx;
using sealix_ssl::MdCtx;

// Every failing OpenSSL step becomes an exception, so no helper returns a half-made key, file or
// signature.
void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("crypto test helper: ") + what);
}

sealix_ssl::Bio open_bio(const std::string& path) {
    sealix_ssl::Bio bio(BIO_new_file(path.c_str(), "w"));
    require(bio != nullptr, "cannot create key file");
    return bio;
}

bool is_dsa(EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_DSA; }

// EVP_PKEY_get_bn_param allocates q, and the Bn owner frees it on return. The byte count is the
// width of r and of s, for example 20 for a 160-bit q.
size_t q_bytes(EVP_PKEY* key) {
    BIGNUM* q = nullptr;
    require(EVP_PKEY_get_bn_param(key, "q", &q) == 1, "no DSA q");
    sealix_ssl::Bn owned(q);
    return static_cast<size_t>(BN_num_bytes(q));
}

// An empty span's data() may be null. The digest calls get this static byte instead, with length
// zero.
const unsigned char* nonnull(std::span<const uint8_t> data) {
    static const unsigned char empty = 0;
    return data.empty() ? &empty : data.data();
}

// Reads the daemon's first line of standard output within the hang limit.
std::string read_first_line(int fd) {
    std::string line;
    const auto limit = std::chrono::steady_clock::now() + HANG_LIMIT;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < limit) {
        // Polling in 100 ms steps lets the loop recheck the deadline. A timeout or interrupted
        // poll just loops again.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // End of file or a read error ends the wait early, and the partial text is returned. The
        // constructor then rejects it for lacking the prefix.
        if (n <= 0) break;
        line.append(buffer, static_cast<size_t>(n));
    }
    // Without a newline, find gives npos and substr keeps the whole text. Bytes after the first
    // newline are discarded.
    return line.substr(0, line.find('\n'));
}

}  // namespace

// Keygen needs domain parameters first, so they are generated, then the key is made from them.
// owned_params frees the parameter object on return; only the key is handed out.
Pkey make_dsa_key() {
    Ctx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    require(pctx && EVP_PKEY_paramgen_init(pctx.get()) == 1, "DSA paramgen init");
    require(EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), DSA_P_BITS) == 1, "DSA p bits");
    require(EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx.get(), DSA_Q_BITS) == 1, "DSA q bits");
    EVP_PKEY* params = nullptr;
    require(EVP_PKEY_paramgen(pctx.get(), &params) == 1, "DSA paramgen");
    Pkey owned_params(params);
    Ctx kctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr));
    EVP_PKEY* key = nullptr;
    require(kctx && EVP_PKEY_keygen_init(kctx.get()) == 1 && EVP_PKEY_keygen(kctx.get(), &key) == 1, "DSA keygen");
    return Pkey(key);
}

// Ed25519 keys need no domain parameters, unlike DSA.
Pkey make_ed25519_key() {
    Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "ED25519", nullptr));
    EVP_PKEY* key = nullptr;
    require(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_keygen(ctx.get(), &key) == 1, "Ed25519 keygen");
    return Pkey(key);
}

// The key is written without a cipher or passphrase.
void write_private_pem(const std::string& path, EVP_PKEY* key) {
    auto bio = open_bio(path);
    require(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
}

void write_public_pem(const std::string& path, EVP_PKEY* key) {
    auto bio = open_bio(path);
    require(PEM_write_bio_PUBKEY(bio.get(), key) == 1, "write public key");
}

// The certificate is self-signed: issuer and subject are the same name, and it is signed by the
// key it certifies.
void write_certificate_pem(const std::string& path, EVP_PKEY* key) {
    sealix_ssl::X509Ptr cert(X509_new());
    require(cert != nullptr, "new certificate");
    // Version value 2 denotes an X.509 v3 certificate.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), CERT_SERIAL);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), CERT_DAYS_SEC);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test station"), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    require(X509_set_pubkey(cert.get(), key) == 1, "certificate key");
    // DSA certificates are signed with SHA-256. Ed25519 requires a null digest because it hashes
    // internally.
    const EVP_MD* md = is_dsa(key) ? EVP_sha256() : nullptr;
    require(X509_sign(cert.get(), key, md) > 0, "certificate signature");
    auto bio = open_bio(path);
    require(PEM_write_bio_X509(bio.get(), cert.get()) == 1, "write certificate");
}

void write_file(const std::string& path, const std::string& text) { testharness::writeFile(path, text); }

// A first call with a null buffer learns the maximum length. resize then trims, because DER DSA
// signatures vary in length. DSA signs with SHA-1, and Ed25519 with no separate digest.
std::vector<uint8_t> local_sign(EVP_PKEY* key, std::span<const uint8_t> data) {
    MdCtx ctx(EVP_MD_CTX_new());
    require(ctx && EVP_DigestSignInit(ctx.get(), nullptr, is_dsa(key) ? EVP_sha1() : nullptr, nullptr, key) == 1,
            "sign init");
    size_t length = 0;
    require(EVP_DigestSign(ctx.get(), nullptr, &length, nonnull(data), data.size()) == 1, "sign length");
    std::vector<uint8_t> sig(length);
    require(EVP_DigestSign(ctx.get(), sig.data(), &length, nonnull(data), data.size()) == 1, "sign");
    sig.resize(length);
    if (!is_dsa(key)) return sig;
    // d2i_DSA_SIG reads the DER and advances p. The parsed object is freed by the DsaSig owner.
    const unsigned char* p = sig.data();
    sealix_ssl::DsaSig parsed(d2i_DSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
    require(parsed != nullptr, "DER signature");
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    DSA_SIG_get0(parsed.get(), &r, &s);
    const size_t q = q_bytes(key);
    // BN_bn2binpad left-pads with zeros, so r and s each fill exactly q bytes whatever their
    // leading zeros. For a 20-byte q the result is always 40 bytes.
    std::vector<uint8_t> raw(2 * q);
    require(BN_bn2binpad(r, raw.data(), static_cast<int>(q)) == static_cast<int>(q), "r");
    require(BN_bn2binpad(s, raw.data() + q, static_cast<int>(q)) == static_cast<int>(q), "s");
    return raw;
}

// This reverses local_sign. For DSA the raw halves become r and s, which are then DER-encoded,
// since OpenSSL verifies DER.
bool local_verify(EVP_PKEY* key, std::span<const uint8_t> data, std::span<const uint8_t> signature) {
    std::vector<unsigned char> native(signature.begin(), signature.end());
    if (is_dsa(key)) {
        const size_t q = q_bytes(key);
        // A wrong length is a bad signature and gives false rather than an exception.
        if (signature.size() != 2 * q) return false;
        sealix_ssl::DsaSig sig(DSA_SIG_new());
        BIGNUM* r = BN_bin2bn(signature.data(), static_cast<int>(q), nullptr);
        BIGNUM* s = BN_bin2bn(signature.data() + q, static_cast<int>(q), nullptr);
        // On success DSA_SIG_set0 takes ownership of r and s, so only sig is freed.
        require(sig && r && s && DSA_SIG_set0(sig.get(), r, s) == 1, "DSA_SIG");
        unsigned char* der = nullptr;
        const int len = i2d_DSA_SIG(sig.get(), &der);
        require(len > 0, "DER encoding");
        // native now holds the DER form. The buffer allocated by i2d_DSA_SIG is released with
        // OPENSSL_free.
        native.assign(der, der + len);
        OPENSSL_free(der);
    } else if (signature.size() != ED25519_SIGNATURE) {
        return false;
    }
    MdCtx ctx(EVP_MD_CTX_new());
    require(ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, is_dsa(key) ? EVP_sha1() : nullptr, nullptr, key) == 1,
            "verify init");
    // Only a return of 1 counts. A mismatch (0) and an error (negative) both give false.
    return EVP_DigestVerify(ctx.get(), native.data(), native.size(), nonnull(data), data.size()) == 1;
}

Daemon::Daemon(const std::string& keydir, std::vector<std::string> extra, const std::string& address,
               const std::string& log_path) {
    int out[2];
    // Both pipe ends are close-on-exec. The child gets out[1] as its standard output through
    // ChildOutput.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args = {SEALIXD_PROGRAM, "-k", keydir, "-a", address};
    args.insert(args.end(), extra.begin(), extra.end());
    testharness::ChildOutput output;
    output.stdoutFd = out[1];
    output.stderrPath = log_path;
    try {
        // If the process cannot be started, both pipe ends are closed before the error is
        // rethrown.
        m_process = std::make_unique<testharness::Process>(args, output);
    } catch (const std::runtime_error&) {
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error("cannot start sealixd");
    }
    ::close(out[1]);
    const std::string line = read_first_line(out[0]);
    ::close(out[0]);
    // rfind at position 0 tests for the prefix. The destructor will not run after a throw here, so
    // stop is called first.
    if (line.rfind(LISTENING, 0) != 0) {
        stop(SIGKILL);
        throw std::runtime_error("sealixd did not report its address: '" + line + "'");
    }
    m_address = line.substr(std::string(LISTENING).size());
    // The port is taken after the last colon, so "[::1]:7000" gives 7000. atoi yields 0 for text
    // that is not a number.
    m_port = static_cast<uint16_t>(std::atoi(m_address.substr(m_address.rfind(':') + 1).c_str()));
}

Daemon::~Daemon() { stop(SIGTERM); }

std::optional<int> Daemon::stop(int signo) {
    // An already-stopped daemon gives nullopt. The destructor's stop after an explicit stop then
    // does nothing.
    if (!m_process) return std::nullopt;
    m_process->signal(signo);
    // The wait status is empty when the process did not end within HANG_LIMIT_SEC.
    std::optional<int> status = m_process->waitStatus(HANG_LIMIT_SEC);
    m_process.reset();  // kills and reaps a daemon that did not end
    return status;
}

}  // namespace sealixtest
