// Canadian compression: the real station frames decode and re-encode byte for byte,
// random sample runs (32-bit extremes included) survive a round trip, and short or
// malformed input is refused.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <random>
#include <vector>

#include "canada/canada.h"
#include "cd11_fixtures.h"

namespace {

// One Canadian-compressed channel of a fixture frame.
struct CompressedChannel {
    std::string name;
    int samples;
    std::vector<unsigned char> data;
};

// Walks the subframes of a frame body and collects their compressed sample bytes.
std::vector<CompressedChannel> compressedChannels(const fixtures::Bytes& body) {
    std::vector<CompressedChannel> out;
    int32_t n = static_cast<int32_t>(be32_get(body.data()));
    int64_t strings = static_cast<int32_t>(be32_get(body.data() + 28));
    int64_t pos = (32 + strings + 3) / 4 * 4;
    for (int32_t c = 0; c < n; ++c) {
        const char* sf = body.data() + pos;
        int32_t length = static_cast<int32_t>(be32_get(sf));
        int32_t samples = static_cast<int32_t>(be32_get(sf + 56));
        int32_t status = static_cast<int32_t>(be32_get(sf + 60));
        int32_t dataSize = static_cast<int32_t>(be32_get(sf + 64 + status));
        const unsigned char* data = reinterpret_cast<const unsigned char*>(sf + 68 + status);
        out.push_back({std::string(sf + 12, 10), samples, std::vector<unsigned char>(data, data + dataSize)});
        pos += 4 + length;
    }
    return out;
}

std::vector<int32_t> unpack(const std::vector<unsigned char>& bytes, int count, int* rc) {
    int32_t* samples = nullptr;
    int size = 0;
    *rc = canada_unpack(bytes.data(), static_cast<int>(bytes.size()), &samples, &count, &size);
    std::vector<int32_t> out;
    if (*rc == 0) out.assign(samples, samples + count);
    std::free(samples);
    return out;
}

std::vector<unsigned char> pack(const std::vector<int32_t>& samples, int* rc) {
    unsigned char* out = nullptr;
    int nbytes = 0, size = 0;
    *rc = canada_pack(samples.data(), static_cast<int>(samples.size()), &out, &nbytes, &size);
    std::vector<unsigned char> bytes;
    if (*rc == 0) bytes.assign(out, out + nbytes);
    std::free(out);
    return bytes;
}

TEST(Canada, EveryFixtureChannelDecodesAndReencodesToTheSameBytes) {
    int channels = 0;
    for (const auto& path : fixtures::frameFiles()) {
        auto frame = fixtures::readFile(path);
        for (const auto& ch : compressedChannels(fixtures::bodyOf(frame))) {
            SCOPED_TRACE(fixtures::frameName(path) + " " + ch.name);
            ASSERT_EQ(ch.samples, 400);
            int rc = 0;
            auto samples = unpack(ch.data, ch.samples, &rc);
            ASSERT_EQ(rc, 0);
            ASSERT_EQ(samples.size(), 400u);
            auto again = pack(samples, &rc);
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(again, ch.data);
            ++channels;
        }
    }
    EXPECT_EQ(channels, 23 * 4);
}

TEST(Canada, RandomRunsRoundTripAtEveryWidthAndTheExtremes) {
    std::mt19937 random(1234);
    const std::vector<int32_t> extremes = {INT32_MIN, INT32_MAX, 0, -1, 1, INT32_MIN + 1, INT32_MAX - 1};
    for (int trial = 0; trial < 400; ++trial) {
        int n = 20 * (1 + static_cast<int>(random() % 30));
        int bits = 1 + static_cast<int>(random() % 32);  // size of the steps
        std::vector<int32_t> x(n);
        uint32_t v = random();
        for (int i = 0; i < n; ++i) {
            if (random() % 17 == 0) {
                x[i] = extremes[random() % extremes.size()];
                v = static_cast<uint32_t>(x[i]);
                continue;
            }
            uint32_t step = bits == 32 ? random() : (random() & ((1u << bits) - 1)) - (1u << (bits - 1));
            v += step;
            x[i] = static_cast<int32_t>(v);
        }
        int rc = 0;
        auto bytes = pack(x, &rc);
        ASSERT_EQ(rc, 0);
        ASSERT_LE(static_cast<int64_t>(bytes.size()), canada_max_bytes(n));
        auto back = unpack(bytes, n, &rc);
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(back, x) << "trial " << trial << " bits " << bits;
    }
}

TEST(Canada, TableOneAndFullWidthsAreUsedForLargeCodes) {
    // Steps of +-2^30 make second differences of -2^31: table 1, k = 7 in every group.
    std::vector<int32_t> x(20);
    for (int i = 0; i < 20; ++i) x[i] = (i % 2) ? 0x40000000 : INT32_MIN;
    int rc = 0;
    auto bytes = pack(x, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(bytes.size(), 2u + 4u + 5u * 16u);
    EXPECT_EQ(unpack(bytes, 20, &rc), x);

    // A constant run: table 0, 4-bit groups, 10 bytes of codes, all zero.
    std::vector<int32_t> flat(40, -77);
    bytes = pack(flat, &rc);
    ASSERT_EQ(bytes.size(), 4u + 4u + 20u);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 0);
    EXPECT_EQ(unpack(bytes, 40, &rc), flat);
}

// Every group at table 0's widest, 18 bits (index 7FFF): four codes take 72 bits, more
// than a 64-bit word holds. Codes at both ends of the 18-bit range, byte for byte.
TEST(Canada, EighteenBitGroupsEncodeByteExactly) {
    const std::vector<int32_t> x = {1000,    132071, 132070, 132070, 132069, 996,    -130077, -261150, -261152, -261149,
                                    -130075, 993,    132068, 263143, 394218, 394221, 394224,  525298,  656371,  656372};
    const std::vector<unsigned char> expected = {
        0x7F, 0xFF, 0x00, 0x00, 0x03, 0xE8,                     // index, first sample
        0x7F, 0xFF, 0xE0, 0x00, 0x00, 0x00, 0x07, 0xFF, 0xFF,   // 131071 -131072 1 -1
        0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF,   // -131072 0 0 131071
        0x00, 0x01, 0x5F, 0xFF, 0xFF, 0xFF, 0xE8, 0x00, 0x07,   // 5 131071 -6 7
        0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00,   // 0 0 -131072 0
        0x7F, 0xFF, 0xFF, 0xFF, 0xF8, 0x00, 0x00, 0x00, 0x00};  // 131071 -1 -131072 (0)
    int rc = 0;
    EXPECT_EQ(pack(x, &rc), expected);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(unpack(expected, 20, &rc), x);
    EXPECT_EQ(rc, 0);
}

TEST(Canada, CountsThatAreNotMultiplesOfTwentyPadWithZeros) {
    // The callers pad to whole blocks; the padded run must come back with the padding.
    for (int n : {1, 19, 21, 45, 399}) {
        std::vector<int32_t> x(n);
        for (int i = 0; i < n; ++i) x[i] = (i % 3 == 0) ? INT32_MIN : i * 1000003;
        std::vector<int32_t> padded = x;
        padded.resize((n + 19) / 20 * 20, 0);
        int rc = 0;
        EXPECT_EQ(canada_pack(x.data(), n, nullptr, nullptr, nullptr), CANADA_EARG);
        auto bytes = pack(padded, &rc);
        ASSERT_EQ(rc, 0);
        auto back = unpack(bytes, static_cast<int>(padded.size()), &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(std::vector<int32_t>(back.begin(), back.begin() + n), x) << n;
    }
}

TEST(Canada, ShortMalformedAndWrongArgumentsAreRefused) {
    std::vector<int32_t> x(60);
    for (int i = 0; i < 60; ++i) x[i] = i * i * 37 - 5000;
    int rc = 0;
    auto bytes = pack(x, &rc);
    ASSERT_EQ(rc, 0);
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        std::vector<unsigned char> prefix(bytes.begin(), bytes.begin() + cut);
        unpack(prefix, 60, &rc);
        EXPECT_EQ(rc, CANADA_ESHORT) << cut;
    }
    // Extra bytes after the packed codes are ignored.
    auto longer = bytes;
    longer.push_back(0xAB);
    EXPECT_EQ(unpack(longer, 60, &rc), x);

    int32_t* samples = nullptr;
    int size = 0, count = 30, negative = -20;
    EXPECT_EQ(canada_unpack(bytes.data(), static_cast<int>(bytes.size()), &samples, &count, &size), CANADA_EARG);
    EXPECT_EQ(canada_unpack(bytes.data(), static_cast<int>(bytes.size()), &samples, &negative, &size), CANADA_EARG);
    EXPECT_EQ(canada_unpack(bytes.data(), -1, &samples, &count, &size), CANADA_EARG);
    EXPECT_EQ(samples, nullptr);

    // A fixed buffer that is too small is replaced by one that fits, and the size says so.
    count = 60;
    size = 40 * 4;
    samples = static_cast<int32_t*>(std::malloc(size));
    ASSERT_EQ(canada_unpack(bytes.data(), static_cast<int>(bytes.size()), &samples, &count, &size), 0);
    EXPECT_EQ(size, 240);
    EXPECT_EQ(std::vector<int32_t>(samples, samples + 60), x);
    std::free(samples);
}

TEST(Canada, ABufferThatIsLargeEnoughIsKept) {
    std::vector<int32_t> x(20, 5);
    int rc = 0;
    auto bytes = pack(x, &rc);
    int count = 20, size = 400;
    int32_t* samples = static_cast<int32_t*>(std::malloc(size));
    int32_t* before = samples;
    ASSERT_EQ(canada_unpack(bytes.data(), static_cast<int>(bytes.size()), &samples, &count, &size), 0);
    EXPECT_EQ(samples, before);
    EXPECT_EQ(size, 400);
    std::free(samples);

    // The packer grows a caller's small buffer and keeps a large one.
    unsigned char* out = static_cast<unsigned char*>(std::malloc(4));
    int nbytes = 0, outSize = 4;
    ASSERT_EQ(canada_pack(x.data(), 20, &out, &nbytes, &outSize), 0);
    EXPECT_EQ(outSize, static_cast<int>(canada_max_bytes(20)));
    EXPECT_EQ(std::vector<unsigned char>(out, out + nbytes), bytes);
    std::free(out);
}

}  // namespace
