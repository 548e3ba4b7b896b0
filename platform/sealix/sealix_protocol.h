// Wire protocol between the signing client and the signing daemon sealixd.
//
// One TCP connection carries any number of request/response exchanges, one at a time.
// Every message is a 4-byte big-endian length L followed by a body of L bytes; all
// integers in a body are unsigned 32-bit big-endian.
//
// Request body:
//   version      1 (SEALIX_PROTOCOL_VERSION)
//   operation    1 sign, 2 verify
//   key id       the key identifier (the daemon's KEYDIR/<key id>.pem)
//   data length  n, at most SEALIX_MAX_DATA
//   data         n bytes: the bytes signed or verified
//   -- verify only:
//   sig length   s, at most SEALIX_MAX_SIGNATURE
//   signature    s bytes
// The body ends exactly there; a body of any other length is malformed.
//
// Response body:
//   status       0 ok, else one of the error statuses below
//   verdict      verify: 1 the signature is good, 0 it is bad; 0 otherwise
//   blob length  b, at most SEALIX_MAX_SIGNATURE
//   blob         b bytes: the signature (sign, status 0) or a text saying what went
//                wrong (status not 0); empty otherwise
//
// A request whose length prefix exceeds SEALIX_MAX_REQUEST, or that ends before its
// length prefix says, gets an error response, after which the daemon closes the
// connection (the stream cannot be resynchronised). Any other malformed request gets an
// error response and the connection stays usable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sealix/sealix.h"

namespace sealix {

inline constexpr uint32_t SEALIX_PROTOCOL_VERSION = 1;
// The largest byte range that can be signed or verified (a CD-1.1 frame is far smaller).
inline constexpr size_t SEALIX_MAX_DATA = size_t{8} << 20;
inline constexpr size_t LENGTH_PREFIX_SIZE = 4;
inline constexpr size_t REQUEST_FIXED_SIZE = 16;   // version, operation, key id, data length
inline constexpr size_t RESPONSE_FIXED_SIZE = 12;  // status, verdict, blob length
inline constexpr size_t SEALIX_MAX_REQUEST =
    REQUEST_FIXED_SIZE + SEALIX_MAX_DATA + 4 + static_cast<size_t>(SEALIX_MAX_SIGNATURE);
inline constexpr size_t SEALIX_MAX_RESPONSE = RESPONSE_FIXED_SIZE + static_cast<size_t>(SEALIX_MAX_SIGNATURE);

enum class Op : uint32_t { Sign = 1, Verify = 2 };

enum class Status : uint32_t {
    Ok = 0,
    Malformed = 1,  // fields inconsistent with the body length
    TooLarge = 2,   // length prefix or data length above the limits
    UnknownOp = 3,
    UnknownKey = 4,     // no KEYDIR/<key id>.pem
    KeyUnusable = 5,    // key file unreadable, of an unsupported type, or without a private key for signing
    CryptoFailure = 6,  // the crypto library failed while signing
    Busy = 7,           // too many clients, or no room for the request; the daemon closes the connection
    BadVersion = 8,
    Truncated = 9,  // the request ended before its length prefix said
};

// A decoded request; data and signature point into the body it was parsed from.
struct Request {
    uint32_t version = SEALIX_PROTOCOL_VERSION;
    uint32_t op = 0;
    uint32_t keyid = 0;
    std::span<const uint8_t> data;
    std::span<const uint8_t> signature;
};

// A decoded response; blob points into the body it was parsed from.
struct Response {
    Status status = Status::Ok;
    uint32_t verdict = 0;
    std::span<const uint8_t> blob;
};

// Outcome of parsing a request body: the request, or the status of the error response.
struct RequestParse {
    std::optional<Request> request;
    Status error = Status::Ok;
};

// Bounded reader over untrusted bytes: every read checks the bytes left, and after the
// first failed read all reads fail.
class WireReader {
public:
    explicit WireReader(std::span<const uint8_t> bytes) : m_bytes(bytes) {}
    // The next big-endian 32-bit value, or nothing when fewer than 4 bytes are left.
    std::optional<uint32_t> u32();
    // The next n bytes, or nothing when fewer are left.
    std::optional<std::span<const uint8_t>> bytes(size_t n);
    size_t remaining() const { return m_failed ? 0 : m_bytes.size() - m_pos; }
    bool failed() const { return m_failed; }

private:
    std::span<const uint8_t> m_bytes;
    size_t m_pos = 0;
    bool m_failed = false;
};

// Appends a big-endian 32-bit value (keld/byteorder.h reads one back).
void put_u32(std::vector<uint8_t>& out, uint32_t value);

// A whole request message (length prefix included). data and signature must respect
// SEALIX_MAX_DATA and SEALIX_MAX_SIGNATURE; the caller checks them.
std::vector<uint8_t> encode_request(Op op, uint32_t keyid, std::span<const uint8_t> data,
                                    std::span<const uint8_t> signature = {});
// A whole response message (length prefix included); a blob longer than
// SEALIX_MAX_SIGNATURE is cut to that length.
std::vector<uint8_t> encode_response(Status status, uint32_t verdict, std::span<const uint8_t> blob = {});
// An error response carrying a short text.
std::vector<uint8_t> encode_error(Status status, const std::string& text);

// Parses a request body (without its length prefix). Returns the request, or the error
// status for a body that is not a well-formed request of a known version and operation.
RequestParse parse_request(std::span<const uint8_t> body);
// Parses a response body (without its length prefix). Returns nothing when the body is
// malformed (inconsistent lengths, unknown status, verdict other than 0 or 1).
std::optional<Response> parse_response(std::span<const uint8_t> body);

// A short English name of a status, for log lines.
const char* status_name(Status status);

}  // namespace sealix
