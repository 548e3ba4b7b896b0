/*
 * Signs CD-1.1 frames with a private key read from an unencrypted PEM file, and alters signed
 * frames for tests that must be refused. The FrameSigner constructor loads the key and, for DSA,
 * records the byte length of q. signature() signs the header and payload through OpenSSL's EVP
 * interface and turns DSA's DER output into fixed-width r||s. sign() writes that value and the key
 * identifier into the trailer, first rebuilding the frame when its trailer has the wrong size. The
 * three tamper functions each flip one bit of a frame that is already signed.
 */
#include "peer_sign.h"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "keld/byteorder.h"
#include "sealix/openssl_owners.h"

namespace peer {

namespace {

// A PEM key file is a few KiB at most; larger files are refused unread.
constexpr std::uintmax_t kMaxKeyFileBytes = 64 * 1024;
// Ed25519 signatures have exactly this length; signature() refuses any other length as a check on
// the library's output.
constexpr size_t kEd25519SignatureBytes = 64;

// Refuses every pass phrase, so that an encrypted key never prompts on a terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

// Every key error in this file passes through here, so OpenSSL's error queue is emptied each time
// and stale entries cannot show up in later, unrelated checks.
std::string keyError(const std::string& path, const std::string& what) {
    ERR_clear_error();
    return "key file '" + path + "' " + what;
}

// The private key of the file; throws std::runtime_error naming the file.
EVP_PKEY* readPrivateKey(const std::string& path) {
    // file_size reports failure through the error code instead of throwing, so a missing file or a
    // directory gives a message that names the path.
    std::error_code error;
    std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) throw std::runtime_error(keyError(path, "cannot be read: " + error.message()));
    if (size > kMaxKeyFileBytes)
        throw std::runtime_error(keyError(path, "is larger than " + std::to_string(kMaxKeyFileBytes) + " bytes"));
    // The size check comes before the file is opened, so an oversized file is never read.
    sealix_ssl::Bio bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) throw std::runtime_error(keyError(path, "cannot be read"));
    // Because noPassphrase is the callback, an encrypted key fails here and gets the same message
    // as a file with no key.
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr);
    if (!key) throw std::runtime_error(keyError(path, "holds no private key (PEM, not encrypted)"));
    return key;
}

// Bytes of each of r and s of a DSA key (the length of q); 0 when it cannot be read.
size_t dsaHalf(EVP_PKEY* key) {
    BIGNUM* q = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_FFC_Q, &q) != 1) return 0;
    // On success the parameter call hands back a newly allocated BIGNUM; Bn owns it so it is freed
    // on every return. Example: a 160-bit q gives 20, so each raw DSA signature is 40 bytes.
    sealix_ssl::Bn owned(q);
    return static_cast<size_t>(BN_num_bytes(q));
}

// OpenSSL's DER signature as r||s, each padded to half bytes; throws std::runtime_error.
std::vector<unsigned char> derToRaw(const std::vector<unsigned char>& der, size_t half) {
    const unsigned char* p = der.data();
    // d2i_DSA_SIG advances p past the parsed bytes; the DsaSig owner frees the result.
    sealix_ssl::DsaSig sig(d2i_DSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig) throw std::runtime_error("DSA signature not understood");
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    DSA_SIG_get0(sig.get(), &r, &s);
    std::vector<unsigned char> raw(2 * half);
    const int width = static_cast<int>(half);
    // BN_bn2binpad left-pads with zero bytes to width and returns -1 when the number does not fit.
    // With half 20, an r of 19 significant bytes gets one leading zero, and a 21-byte r throws.
    if (BN_bn2binpad(r, raw.data(), width) != width || BN_bn2binpad(s, raw.data() + half, width) != width)
        throw std::runtime_error("DSA signature longer than its key allows");
    return raw;
}

// A copy of the frame whose trailer holds room for an authentication value of length
// bytes (key identifier 0, value zero, CRC to match): the frame library sizes a trailer
// only when it reads one.
std::shared_ptr<CD11Frame> withTrailerRoom(const CD11Frame& frame, int length) {
    // Header and payload are the signed bytes; the old trailer is dropped.
    const int body = frame.headerSize() + frame.payloadSize();
    const int trailer = cd11lib::kMinTrailerSize + CD11Frame::pad4(length);
    std::string bytes(reinterpret_cast<const char*>(frame.frameBufPtr()), static_cast<size_t>(body));
    // The appended trailer is all zero; only the auth size and the CRC are filled in below, so the
    // key identifier and the value stay zero until sign() writes them.
    bytes.resize(static_cast<size_t>(body + trailer), '\0');
    unsigned char* start = reinterpret_cast<unsigned char*>(bytes.data());
    be32_put(start + body + cd11lib::kTrailerAuthSizeAt, static_cast<uint32_t>(length));
    be64_put(start + bytes.size() - cd11lib::kTrailerCrcSize, CD11FrameTrailer::calculateCRC(start, bytes.size()));
    // Parsing the bytes back is what makes the new CD11Frame size its trailer from the auth size
    // written above; a parse failure becomes a runtime_error.
    std::istringstream in(bytes);
    try {
        return std::make_shared<CD11Frame>(in);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("cannot make room for a signature: ") + e.what());
    }
}

}  // namespace

void FrameSigner::KeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

// m_key is set in the initializer list, so an unreadable file throws before the type checks.
// m_dsaHalf stays 0 for Ed25519, and signature() tells the two kinds apart by it alone.
FrameSigner::FrameSigner(uint32_t keyId, const std::string& pemPath)
    : m_keyId(keyId), m_path(pemPath), m_key(readPrivateKey(pemPath)) {
    const int type = EVP_PKEY_get_base_id(m_key.get());
    if (type == EVP_PKEY_DSA) m_dsaHalf = dsaHalf(m_key.get());
    // A DSA key whose q cannot be read is refused in the same way as a key of another kind.
    if (type != EVP_PKEY_ED25519 && (type != EVP_PKEY_DSA || m_dsaHalf == 0))
        throw std::runtime_error(keyError(pemPath, "holds a key that is neither DSA nor Ed25519"));
}

std::vector<unsigned char> FrameSigner::signature(const unsigned char* data, size_t n) const {
    sealix_ssl::MdCtx ctx(EVP_MD_CTX_new());
    // Ed25519 signs the whole message in one pass and takes no digest, so the digest is null for
    // it; DSA hashes with SHA-1.
    const EVP_MD* digest = m_dsaHalf > 0 ? EVP_sha1() : nullptr;
    size_t length = 0;
    // The first EVP_DigestSign, with a null buffer, only reports the largest possible size. The
    // second call signs and sets length to the actual size, which for DSA's DER encoding can be
    // smaller; hence the resize.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, digest, nullptr, m_key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, data, n) != 1)
        throw std::runtime_error(keyError(m_path, "cannot sign"));
    std::vector<unsigned char> produced(length);
    if (EVP_DigestSign(ctx.get(), produced.data(), &length, data, n) != 1)
        throw std::runtime_error(keyError(m_path, "cannot sign"));
    produced.resize(length);
    std::vector<unsigned char> result = m_dsaHalf > 0 ? derToRaw(produced, m_dsaHalf) : produced;
    if (m_dsaHalf == 0 && result.size() != kEd25519SignatureBytes)
        throw std::runtime_error(keyError(m_path, "gave an Ed25519 signature of unexpected length"));
    // The value must fit the trailer's limit of kMaxAuthSize bytes.
    if (result.size() > static_cast<size_t>(cd11lib::kMaxAuthSize))
        throw std::runtime_error(keyError(m_path, "gives signatures longer than a frame can carry"));
    return result;
}

void FrameSigner::sign(std::shared_ptr<CD11Frame>& frame) const {
    const int body = frame->headerSize() + frame->payloadSize();
    // Only the header and payload are signed, so the trailer fields and the CRC can be rewritten
    // afterwards without breaking the signature.
    std::vector<unsigned char> value = signature(frame->frameBufPtr(), static_cast<size_t>(body));
    const int length = static_cast<int>(value.size());
    const int trailer = cd11lib::kMinTrailerSize + CD11Frame::pad4(length);
    // Both the frame's trailer size and the trailer object's size must equal the needed size, or
    // the frame is replaced by a rebuilt copy; this is why the shared_ptr is taken by reference.
    // Example: Ed25519 gives length 64 and a trailer of kMinTrailerSize + pad4(64) bytes.
    if (frame->trailerSize() != trailer || frame->trailer()->trailerSize() != trailer)
        frame = withTrailerRoom(*frame, length);
    unsigned char* field = frame->trailerBufPtr() + cd11lib::kTrailerAuthValueAt;
    // The whole padded field is zeroed first, so no bytes from an earlier, longer value remain
    // past the new one.
    std::fill(field, field + CD11Frame::pad4(length), 0);
    frame->trailer()->authKeyIdentifier(m_keyId);
    frame->trailer()->authSize(length);
    frame->trailer()->authValue(value.data(), length);
    // The CRC is computed last, after every trailer field has been written.
    frame->trailer()->addCRC();
}

void tamperSignature(CD11Frame& frame) {
    const int length = frame.trailer()->authSize();
    if (length <= 0) throw std::runtime_error("a frame without a signature has none to alter");
    // Flips the lowest bit of the value's last byte. A second XOR restores it, and addCRC keeps
    // the CRC valid, so only signature verification fails.
    frame.trailerBufPtr()[cd11lib::kTrailerAuthValueAt + length - 1] ^= 0x01;
    frame.trailer()->addCRC();
}

void damageKeyIdentifier(CD11Frame& frame) {
    // Flips the lowest bit of the key identifier's last byte and leaves the CRC alone, so the
    // receiver's CRC check fails.
    frame.trailerBufPtr()[cd11lib::kTrailerKeyIdAt + cd11lib::kTrailerKeyIdSize - 1] ^= 0x01;
}

void tamperHeader(CD11Frame& frame) {
    // XOR with 1 toggles bit 0 of the series number. The CRC is recomputed, but the signature,
    // which covers the header, no longer matches.
    frame.header()->seriesNumber(frame.header()->seriesNumber() ^ 0x01);
    frame.trailer()->addCRC();
}

}  // namespace peer
