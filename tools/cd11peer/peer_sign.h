// Signing of the frames that cd11peer sends: a private key from a PEM file signs each
// frame's header and payload under a key identifier, locally, as a station would; and the
// alterations that a forger or a damaged link would make to a signed frame.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cd11.h"

struct evp_pkey_st;

namespace peer {

// The largest key identifier (the trailer's field is unsigned 32-bit; 0 means unsigned).
inline constexpr long kMaxKeyIdentifier = 0xFFFFFFFFL;

class FrameSigner {
public:
    // Reads the private key (DSA or Ed25519, PEM, not encrypted). Throws std::runtime_error
    // naming the file when it cannot be read, holds no private key, or holds another kind.
    FrameSigner(uint32_t keyId, const std::string& pemPath);

    // Signs the frame's header and payload (DSA: SHA-1, r||s; Ed25519) and writes the key
    // identifier, the signature and a matching CRC into its trailer. A frame whose trailer
    // has no room for the signature is replaced by a copy that has. Throws std::runtime_error
    // when signing fails.
    void sign(std::shared_ptr<CD11Frame>& frame) const;

private:
    std::vector<unsigned char> signature(const unsigned char* data, size_t n) const;

    uint32_t m_keyId;
    std::string m_path;
    struct KeyFree {
        void operator()(evp_pkey_st* key) const;
    };
    std::unique_ptr<evp_pkey_st, KeyFree> m_key;
    size_t m_dsaHalf = 0;  // bytes of each of r and s (DSA), 0 for Ed25519
};

// Flips one bit of the frame's signature and gives the frame a CRC to match, so that only
// the signature check can refuse it; doing it again restores the frame. Throws
// std::runtime_error when the frame carries no signature.
void tamperSignature(CD11Frame& frame);
// Flips one bit of a signed header field (the series number) and gives the frame a CRC to
// match; doing it again restores the frame.
void tamperHeader(CD11Frame& frame);
// Flips one bit of the key identifier and leaves the CRC as it was, as damage in transit
// would; a second call undoes it.
void damageKeyIdentifier(CD11Frame& frame);

}  // namespace peer
