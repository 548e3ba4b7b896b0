// A test peer that lays out signed CD-1.1 frames byte by byte, independently of the frame
// library's building path: it signs header and payload with the crypto library, writes the
// trailer (key identifier, authentication size, signature padded to 4 bytes, CRC-64), and
// offers the alterations a forger or a damaged link would make.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>

namespace signpeer {

using Bytes = std::vector<uint8_t>;

// Field offsets of a frame on the wire (from the frame start or the trailer start).
inline constexpr size_t kHeaderSize = 36;
inline constexpr size_t kTrailerOffsetAt = 4;  // in the header
inline constexpr size_t kSequenceAt = 24;      // in the header, 8 bytes
inline constexpr size_t kKeyIdAt = 0;          // in the trailer
inline constexpr size_t kAuthSizeAt = 4;       // in the trailer
inline constexpr size_t kAuthValueAt = 8;      // in the trailer
inline constexpr size_t kCrcSize = 8;

uint32_t get32(const Bytes& bytes, size_t at);
void put32(Bytes& bytes, size_t at, uint32_t value);

// The header's trailer offset: the length of the signed range (header and payload).
// Throws std::runtime_error when the bytes are too short to be a frame.
size_t signedLength(const Bytes& frame);

// Header and payload of the frame followed by a trailer carrying the signature under the
// key identifier, and a correct CRC. The frame's own trailer is dropped.
Bytes withTrailer(const Bytes& frame, uint32_t keyId, const Bytes& signature);

// The frame signed under keyId with the private key (DSA: SHA-1, 40-byte r||s; Ed25519).
Bytes signFrame(const Bytes& frame, uint32_t keyId, EVP_PKEY* key);

// The signature bytes in a frame's trailer (authentication size bytes).
Bytes signatureOf(const Bytes& frame);

// Rewrites the CRC field (the last 8 bytes) for the frame as it stands.
void fixCRC(Bytes& frame);

// The frame with its signature removed: the key identifier stays, the authentication size
// is 0, and the CRC is computed with the key-identifier field at 0 (the form such frames
// take on the wire), so that only the signature check can refuse it.
Bytes withoutSignature(const Bytes& frame);

// The whole contents of a file; throws std::runtime_error when it cannot be read.
Bytes readFile(const std::string& path);

inline std::string asString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace signpeer
