/*
 * Builds and takes apart signed CD-1.1 frames byte by byte for tests. Every function first finds
 * the signed range through signedLength, which reads the big-endian trailer offset from the header
 * and checks it against the frame size. withTrailer cuts the frame at that offset and writes a
 * fresh trailer, then fixCRC recomputes the last 8 bytes. signFrame and withoutSignature both go
 * through withTrailer, so their frames carry a CRC over their own bytes; withoutSignature then
 * rewrites the key identifier after that CRC.
 */
#include "signing_peer.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>

#include "cd11.h"
#include "sealix_test_support.h"

namespace signpeer {

namespace {

// The trailer with an empty signature: key identifier (4), authentication size (4) and CRC (8).
constexpr size_t kMinTrailerSize = 16;

// Rounds up to a multiple of 4: 0 stays 0, 40 stays 40, 41 becomes 44.
size_t pad4(size_t n) { return (n + 3) / 4 * 4; }

}  // namespace

// Big-endian; vector::at throws std::out_of_range when fewer than 4 bytes remain at the given
// offset.
uint32_t get32(const Bytes& bytes, size_t at) {
    return (uint32_t{bytes.at(at)} << 24) | (uint32_t{bytes.at(at + 1)} << 16) | (uint32_t{bytes.at(at + 2)} << 8) |
           uint32_t{bytes.at(at + 3)};
}

void put32(Bytes& bytes, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<uint8_t>(value >> (24 - 8 * i));
}

size_t signedLength(const Bytes& frame) {
    // At least 36 + 16 = 52 bytes: a header and an empty trailer.
    if (frame.size() < kHeaderSize + kMinTrailerSize) throw std::runtime_error("too short for a CD-1.1 frame");
    size_t length = get32(frame, kTrailerOffsetAt);
    // The offset may not point into the header, and it must leave room for at least an empty
    // trailer.
    if (length < kHeaderSize || length + kMinTrailerSize > frame.size())
        throw std::runtime_error("trailer offset outside the frame");
    return length;
}

void fixCRC(Bytes& frame) {
    const size_t at = frame.size() - kCrcSize;
    // The field is zeroed first, so the old CRC never feeds into the new one; the high 32 bits are
    // written first.
    std::fill(frame.begin() + static_cast<long>(at), frame.end(), uint8_t{0});
    uint64_t crc = CD11FrameTrailer::calculateCRC(frame.data(), frame.size());
    put32(frame, at, static_cast<uint32_t>(crc >> 32));
    put32(frame, at + 4, static_cast<uint32_t>(crc));
}

Bytes withTrailer(const Bytes& frame, uint32_t keyId, const Bytes& signature) {
    const size_t body = signedLength(frame);
    Bytes out(frame.begin(), frame.begin() + static_cast<long>(body));
    // With a 100-byte body and a 41-byte signature, the output is 100 + 16 + 44 = 160 bytes: key
    // identifier at 100, size at 104, signature at 108, three zero pad bytes, CRC at 152.
    out.resize(body + kMinTrailerSize + pad4(signature.size()), 0);
    put32(out, body + kKeyIdAt, keyId);
    put32(out, body + kAuthSizeAt, static_cast<uint32_t>(signature.size()));
    std::copy(signature.begin(), signature.end(), out.begin() + static_cast<long>(body + kAuthValueAt));
    fixCRC(out);
    return out;
}

Bytes signFrame(const Bytes& frame, uint32_t keyId, EVP_PKEY* key) {
    const size_t body = signedLength(frame);
    // Only header and payload are signed; the trailer is not covered.
    Bytes signature = sealixtest::local_sign(key, std::span<const uint8_t>(frame.data(), body));
    return withTrailer(frame, keyId, signature);
}

Bytes signatureOf(const Bytes& frame) {
    const size_t body = signedLength(frame);
    const size_t size = get32(frame, body + kAuthSizeAt);
    const size_t at = body + kAuthValueAt;
    // The check leaves out the padding, so an unpadded trailer is still read.
    if (at + size + kCrcSize > frame.size()) throw std::runtime_error("authentication size outside the frame");
    return Bytes(frame.begin() + static_cast<long>(at), frame.begin() + static_cast<long>(at + size));
}

Bytes withoutSignature(const Bytes& frame) {
    const size_t body = signedLength(frame);
    const uint32_t keyId = get32(frame, body + kKeyIdAt);
    Bytes out = withTrailer(frame, 0, {});
    put32(out, body + kKeyIdAt, keyId);  // after the CRC: it was computed over key identifier 0
    return out;
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    // Binary mode keeps every byte as stored, with no newline translation.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace signpeer
