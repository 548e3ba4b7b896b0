// The daemon's keys: one PEM file per key identifier, KEYDIR/<key id>.pem (the key
// identifier in decimal). A private key signs and verifies; a public key or a
// certificate only verifies. Key types: DSA (SHA-1 digest, signature r||s, each padded
// to the byte length of q: 40 bytes for the usual 160-bit q) and Ed25519 (64 bytes).
// Files are read at every request, so keys can be added or replaced while running.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sealix/sealix_protocol.h"

namespace sealixd {

// What a sign or verify request gave: status Ok with the signature (sign) or the verdict
// (verify), or an error status with a text for the client.
struct Outcome {
    sealix::Status status = sealix::Status::Ok;
    uint32_t verdict = 0;
    std::vector<uint8_t> signature;
    std::string error;
};

class KeyStore {
public:
    explicit KeyStore(std::string directory) : m_directory(std::move(directory)) {}

    // Signs data under the private key of keyid. Status UnknownKey when there is no file,
    // KeyUnusable when it holds no usable private key, CryptoFailure when signing fails.
    Outcome sign(uint32_t keyid, std::span<const uint8_t> data) const;
    // Verifies signature over data under keyid: status Ok with verdict 1 (good) or 0 (bad,
    // a signature of the wrong length included); UnknownKey or KeyUnusable as for sign.
    Outcome verify(uint32_t keyid, std::span<const uint8_t> data, std::span<const uint8_t> signature) const;

    // The file of a key identifier.
    std::string path(uint32_t keyid) const;

private:
    std::string m_directory;
};

}  // namespace sealixd
