// The request/response codec and the address grammar shared by client and daemon.
#include <gtest/gtest.h>

#include <initializer_list>

#include "keld/byteorder.h"
#include "sealix/sealix_net.h"
#include "sealix/sealix_protocol.h"

using namespace sealix;

namespace {

// A body made of 32-bit fields followed by raw bytes.
std::vector<uint8_t> body(std::initializer_list<uint32_t> fields, std::vector<uint8_t> tail = {}) {
    std::vector<uint8_t> out;
    for (uint32_t f : fields) put_u32(out, f);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// encode_request and encode_response return messages that begin with a length prefix, but
// parse_request and parse_response take only the body. This helper drops the first
// LENGTH_PREFIX_SIZE bytes. The span points into message, so the vector must outlive it.
std::span<const uint8_t> without_prefix(const std::vector<uint8_t>& message) {
    return std::span<const uint8_t>(message).subspan(LENGTH_PREFIX_SIZE);
}

// These are raw operation numbers for hand-built bodies. The malformed cases expect UnknownOp for
// 0 and 3 but not for these two.
constexpr uint32_t SIGN = 1;
constexpr uint32_t VERIFY = 2;
// This is the largest 32-bit length. The cases that use it expect TooLarge even though no bytes
// follow. So a length above the limit must be reported as TooLarge before any check of the bytes
// actually present, which would say Malformed.
constexpr uint32_t HUGE_LENGTH = 0xFFFFFFFFu;

}  // namespace

// A null or empty text takes both defaults, and a bare number or ":port" keeps the default host. A
// bracketed host loses its brackets. Anything else needs a nonempty host without spaces and a
// plain decimal port from 0 to 65535. "localhost" alone is rejected rather than read as a host.
TEST(SealixEndpoint, ParsesHostPortForms) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
    };
    const Case cases[] = {
        {nullptr, true, "127.0.0.1", 6511},
        {"", true, "127.0.0.1", 6511},
        {"7000", true, "127.0.0.1", 7000},
        {":7000", true, "127.0.0.1", 7000},
        {"signer.example:7000", true, "signer.example", 7000},
        {"10.1.2.3:0", true, "10.1.2.3", 0},
        {"host:65535", true, "host", 65535},
        {"[::1]:7000", true, "::1", 7000},
        {"host:", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:123456", false, "", 0},
        {"host:-1", false, "", 0},
        {"host:7e3", false, "", 0},
        {"::1:7000", false, "", 0},
        {"[::1]7000", false, "", 0},
        {"[]:7000", false, "", 0},
        {"[::1]", false, "", 0},
        {"host name:7000", false, "", 0},
        {"localhost", false, "", 0},
    };
    // Host and port of the rejected cases are never read, because only has_value is compared for
    // them.
    for (const Case& c : cases) {
        // nullptr cannot be passed to SCOPED_TRACE as a string, so "(null)" labels that case.
        SCOPED_TRACE(c.text ? c.text : "(null)");
        auto endpoint = parse_endpoint(c.text, SEALIX_DEFAULT_HOST, SEALIX_DEFAULT_PORT);
        ASSERT_EQ(endpoint.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(endpoint->host, c.host);
        EXPECT_EQ(endpoint->port, c.port);
    }
    // endpoint_text puts the brackets back around an IPv6 host, giving the same form that the
    // "[::1]:7000" case parses.
    EXPECT_EQ(endpoint_text(Endpoint{"::1", 7000}), "[::1]:7000");
    EXPECT_EQ(endpoint_text(Endpoint{"127.0.0.1", 6511}), "127.0.0.1:6511");
}

// This is a round trip for both operations. The prefix must equal the body length, and op, keyid,
// data and signature must come back equal.
TEST(SealixProtocol, RequestsSurviveEncodeAndParse) {
    const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
    const std::vector<uint8_t> sig = {9, 8, 7};
    for (Op op : {Op::Sign, Op::Verify}) {
        SCOPED_TRACE(static_cast<int>(op));
        const auto message = encode_request(op, 0x01020304, data, sig);
        ASSERT_GE(message.size(), LENGTH_PREFIX_SIZE);
        // The prefix is read with be32_get as a 32-bit big-endian count. It must equal the number
        // of bytes after it.
        EXPECT_EQ(be32_get(message.data()), message.size() - LENGTH_PREFIX_SIZE);
        RequestParse parsed = parse_request(without_prefix(message));
        ASSERT_TRUE(parsed.request) << status_name(parsed.error);
        EXPECT_EQ(parsed.request->op, static_cast<uint32_t>(op));
        EXPECT_EQ(parsed.request->keyid, 0x01020304u);
        EXPECT_EQ(std::vector<uint8_t>(parsed.request->data.begin(), parsed.request->data.end()), data);
        // The parsed Sign request has an empty signature although sig was passed to
        // encode_request. Only Verify is expected to carry sig through.
        const std::vector<uint8_t> expected_sig = op == Op::Verify ? sig : std::vector<uint8_t>{};
        EXPECT_EQ(std::vector<uint8_t>(parsed.request->signature.begin(), parsed.request->signature.end()),
                  expected_sig);
    }
}

// Bodies go to parse_request without a length prefix. As the cases read, a body holds version,
// operation, key id, data length and data, and for Verify also a signature length and signature.
// Short fields and extra bytes are Malformed.
TEST(SealixProtocol, MalformedRequestsGetTheirStatus) {
    struct Case {
        const char* name;
        std::vector<uint8_t> body;
        Status expected;
    };
    // These lengths are one past each limit. The request carries only the length claim, so the
    // limit check alone must yield TooLarge.
    const uint32_t too_much_data = static_cast<uint32_t>(SEALIX_MAX_DATA + 1);
    const uint32_t too_long_sig = static_cast<uint32_t>(SEALIX_MAX_SIGNATURE + 1);
    const Case cases[] = {
        {"empty", {}, Status::Malformed},
        {"version only", body({1}), Status::Malformed},
        {"half a field", {0, 0, 0, 1, 0, 0}, Status::Malformed},
        {"other version", body({2, SIGN, 7, 0}), Status::BadVersion},
        {"operation 0", body({1, 0, 7, 0}), Status::UnknownOp},
        {"operation 3", body({1, 3, 7, 0}), Status::UnknownOp},
        {"no data length", body({1, SIGN, 7}), Status::Malformed},
        {"data shorter than said", body({1, SIGN, 7, 5}, {1, 2, 3, 4}), Status::Malformed},
        {"data length above the limit", body({1, SIGN, 7, too_much_data}), Status::TooLarge},
        {"data length 2^32-1", body({1, VERIFY, 7, HUGE_LENGTH}), Status::TooLarge},
        {"sign with trailing bytes", body({1, SIGN, 7, 1}, {1, 2}), Status::Malformed},
        {"verify without signature length", body({1, VERIFY, 7, 1}, {1}), Status::Malformed},
        {"signature shorter than said", body({1, VERIFY, 7, 0, 10}, {1, 2, 3}), Status::Malformed},
        {"signature above the limit", body({1, VERIFY, 7, 0, too_long_sig}), Status::TooLarge},
        {"signature length 2^32-1", body({1, VERIFY, 7, 0, HUGE_LENGTH}), Status::TooLarge},
        {"verify with trailing bytes", body({1, VERIFY, 7, 0, 1}, {5, 6}), Status::Malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestParse parsed = parse_request(c.body);
        // A failed parse must leave request empty and report the reason in error.
        EXPECT_FALSE(parsed.request);
        EXPECT_EQ(parsed.error, c.expected) << status_name(parsed.error);
    }
}

TEST(SealixProtocol, ResponsesSurviveEncodeAndParse) {
    // Parsed responses point into their message, which must outlive them.
    const std::vector<uint8_t> sig(SEALIX_MAX_SIGNATURE, 0xAB);
    // This signature is exactly SEALIX_MAX_SIGNATURE bytes. It must parse, while one byte more is
    // rejected in MalformedResponsesAreRejected.
    const auto signed_message = encode_response(Status::Ok, 0, sig);
    auto parsed = parse_response(without_prefix(signed_message));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->status, Status::Ok);
    EXPECT_EQ(std::vector<uint8_t>(parsed->blob.begin(), parsed->blob.end()), sig);

    // With no blob argument, only the verdict travels, and the parsed blob is empty.
    const auto verdict_message = encode_response(Status::Ok, 1);
    auto verdict = parse_response(without_prefix(verdict_message));
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->verdict, 1u);
    EXPECT_TRUE(verdict->blob.empty());

    // An error response carries its text in the blob, which is compared as a string.
    const auto error_message = encode_error(Status::UnknownKey, "no key file");
    auto error = parse_response(without_prefix(error_message));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status, Status::UnknownKey);
    EXPECT_EQ(std::string(error->blob.begin(), error->blob.end()), "no key file");

    // An over-long error text is cut so that the response stays within its limit.
    const auto long_error = encode_error(Status::KeyUnusable, std::string(5000, 'x'));
    // 5000 characters would exceed the limit. The encoded message must fit in prefix plus
    // SEALIX_MAX_RESPONSE and still parse, so the cut text keeps a consistent blob length.
    EXPECT_LE(long_error.size(), LENGTH_PREFIX_SIZE + SEALIX_MAX_RESPONSE);
    EXPECT_TRUE(parse_response(without_prefix(long_error)));
}

// As the cases read, a response body is status, verdict, blob length, blob. A status the codec
// does not know, a verdict of 2, and short, over-limit or trailing blobs are each rejected.
TEST(SealixProtocol, MalformedResponsesAreRejected) {
    struct Case {
        const char* name;
        std::vector<uint8_t> body;
    };
    // The response blob limit tested here is SEALIX_MAX_SIGNATURE, the same bound the encode test
    // fills exactly.
    const uint32_t too_long = static_cast<uint32_t>(SEALIX_MAX_SIGNATURE + 1);
    const Case cases[] = {
        {"empty", {}},
        {"no blob length", body({0, 1})},
        {"unknown status", body({99, 0, 0})},
        {"verdict 2", body({0, 2, 0})},
        {"blob shorter than said", body({0, 0, 4}, {1, 2})},
        {"blob above the limit", body({0, 0, too_long})},
        {"blob length 2^32-1", body({0, 0, HUGE_LENGTH})},
        {"trailing bytes", body({0, 0, 1}, {1, 2})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // parse_response's result tests false for each malformed body. No status is reported,
        // unlike parse_request.
        EXPECT_FALSE(parse_response(c.body));
    }
}
