/*
 * Encodes and decodes the length-prefixed messages of the signing protocol. Encoders reserve the
 * four-byte prefix up front, append big-endian fields with put_u32 and append, then fill the
 * prefix with seal_length once the body is complete. Decoders take a body without its prefix and
 * read it through a WireReader, whose failed state sticks, so several reads can be made before one
 * check. The spans in a decoded Request or Response point into that body, so the body must outlive
 * them.
 */
#include "sealix/sealix_protocol.h"

#include <algorithm>

#include "keld/byteorder.h"

namespace sealix {

namespace {

// Statuses are numbered densely from Ok, so parse_response treats any value above Truncated (9) as
// unknown and rejects the body.
constexpr uint32_t HIGHEST_STATUS = static_cast<uint32_t>(Status::Truncated);

void append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Writes the body length into the first four bytes, reserved by the caller.
void seal_length(std::vector<uint8_t>& message) {
    // The message must already hold the four reserved bytes, which every encoder guarantees by
    // constructing it with them. A 26-byte message gets the prefix 22.
    be32_put(message.data(), static_cast<uint32_t>(message.size() - LENGTH_PREFIX_SIZE));
}

// The signature part of a verify request, or the error status.
Status parse_signature(WireReader& reader, Request& request) {
    // Called only for verify, after the data. The length is compared with the limit before any
    // bytes are read, so an oversized claim gives TooLarge whether or not that many bytes follow.
    auto sigsize = reader.u32();
    if (!sigsize) return Status::Malformed;
    if (*sigsize > static_cast<uint32_t>(SEALIX_MAX_SIGNATURE)) return Status::TooLarge;
    auto signature = reader.bytes(*sigsize);
    if (!signature) return Status::Malformed;
    request.signature = *signature;
    return Status::Ok;
}

}  // namespace

std::optional<uint32_t> WireReader::u32() {
    auto raw = bytes(4);
    if (!raw) return std::nullopt;
    return be32_get(raw->data());
}

std::optional<std::span<const uint8_t>> WireReader::bytes(size_t n) {
    // Compares n with the bytes left instead of adding n to m_pos, so a huge n cannot wrap around;
    // m_pos never exceeds the span size. Once set, m_failed makes every later read fail.
    if (m_failed || n > m_bytes.size() - m_pos) {
        m_failed = true;
        return std::nullopt;
    }
    auto out = m_bytes.subspan(m_pos, n);
    m_pos += n;
    return out;
}

void put_u32(std::vector<uint8_t>& out, uint32_t value) {
    out.resize(out.size() + 4);
    be32_put(out.data() + out.size() - 4, value);
}

std::vector<uint8_t> encode_request(Op op, uint32_t keyid, std::span<const uint8_t> data,
                                    std::span<const uint8_t> signature) {
    std::vector<uint8_t> out(LENGTH_PREFIX_SIZE);
    // This is the exact size for verify. For sign, the four bytes meant for the signature length
    // are reserved but never used.
    out.reserve(LENGTH_PREFIX_SIZE + REQUEST_FIXED_SIZE + data.size() + 4 + signature.size());
    put_u32(out, SEALIX_PROTOCOL_VERSION);
    put_u32(out, static_cast<uint32_t>(op));
    put_u32(out, keyid);
    put_u32(out, static_cast<uint32_t>(data.size()));
    append(out, data);
    if (op == Op::Verify) {
        put_u32(out, static_cast<uint32_t>(signature.size()));
        append(out, signature);
    }
    seal_length(out);
    return out;
}

std::vector<uint8_t> encode_response(Status status, uint32_t verdict, std::span<const uint8_t> blob) {
    // The cut is silent. The blob length written below is the cut length, so the message stays
    // self-consistent.
    blob = blob.first(std::min(blob.size(), static_cast<size_t>(SEALIX_MAX_SIGNATURE)));
    std::vector<uint8_t> out(LENGTH_PREFIX_SIZE);
    put_u32(out, static_cast<uint32_t>(status));
    put_u32(out, verdict);
    put_u32(out, static_cast<uint32_t>(blob.size()));
    append(out, blob);
    seal_length(out);
    return out;
}

std::vector<uint8_t> encode_error(Status status, const std::string& text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    return encode_response(status, 0, std::span<const uint8_t>(bytes, text.size()));
}

RequestParse parse_request(std::span<const uint8_t> body) {
    WireReader reader(body);
    Request request;
    // All four fields are read before any check, so a short body only fails the later reads.
    // Version is checked first: a 4-byte body holding 2 gets BadVersion, while one holding 1 gets
    // Malformed.
    auto version = reader.u32();
    auto op = reader.u32();
    auto keyid = reader.u32();
    auto datasize = reader.u32();
    if (!version) return {std::nullopt, Status::Malformed};
    if (*version != SEALIX_PROTOCOL_VERSION) return {std::nullopt, Status::BadVersion};
    if (!op) return {std::nullopt, Status::Malformed};
    if (*op != static_cast<uint32_t>(Op::Sign) && *op != static_cast<uint32_t>(Op::Verify)) {
        return {std::nullopt, Status::UnknownOp};
    }
    if (!keyid || !datasize) return {std::nullopt, Status::Malformed};
    // The limit is checked before reading the data, so an oversized length gives TooLarge even
    // when the body is shorter than it claims.
    if (*datasize > SEALIX_MAX_DATA) return {std::nullopt, Status::TooLarge};
    auto data = reader.bytes(*datasize);
    if (!data) return {std::nullopt, Status::Malformed};
    request.op = *op;
    request.keyid = *keyid;
    request.data = *data;
    if (*op == static_cast<uint32_t>(Op::Verify)) {
        Status status = parse_signature(reader, request);
        if (status != Status::Ok) return {std::nullopt, status};
    }
    // Leftover bytes, such as a signature sent with a sign request, make the body Malformed.
    if (reader.remaining() != 0) return {std::nullopt, Status::Malformed};
    return {request, Status::Ok};
}

std::optional<Response> parse_response(std::span<const uint8_t> body) {
    WireReader reader(body);
    auto status = reader.u32();
    auto verdict = reader.u32();
    auto blobsize = reader.u32();
    if (!status || !verdict || !blobsize) return std::nullopt;
    // A verdict other than 0 or 1 is rejected for every status, not only for verify responses.
    if (*status > HIGHEST_STATUS || *verdict > 1) return std::nullopt;
    if (*blobsize > static_cast<uint32_t>(SEALIX_MAX_SIGNATURE)) return std::nullopt;
    auto blob = reader.bytes(*blobsize);
    if (!blob || reader.remaining() != 0) return std::nullopt;
    return Response{static_cast<Status>(*status), *verdict, *blob};
}

const char* status_name(Status status) {
    switch (status) {
    case Status::Ok: return "ok";
    case Status::Malformed: return "malformed request";
    case Status::TooLarge: return "request too large";
    case Status::UnknownOp: return "unknown operation";
    case Status::UnknownKey: return "unknown key identifier";
    case Status::KeyUnusable: return "key unusable";
    case Status::CryptoFailure: return "crypto failure";
    case Status::Busy: return "service busy";
    case Status::BadVersion: return "unsupported protocol version";
    case Status::Truncated: return "truncated request";
    }
    return "unknown status";
}

}  // namespace sealix
