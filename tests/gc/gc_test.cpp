// Generic sample compression: every int32 sequence round-trips within 5n + 23 bytes, the
// results are 0 or negative, and damaged or truncated bytes are refused.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <random>
#include <vector>

#include "gc/gc.h"

namespace {

// Runs gc_compress with no caller buffer (out null, capacity 0), so the library must allocate one.
// It copies the nbytes written only when rc is 0 and frees out on every path, so a refused call
// yields an empty vector. The last argument is 0, the only value the argument test below accepts.
std::vector<unsigned char> compress(const std::vector<int32_t>& v, int* rc) {
    unsigned char* out = nullptr;
    int nbytes = -1, size = 0;
    *rc = gc_compress(&out, &nbytes, &size, v.data(), static_cast<int>(v.size()), 0);
    std::vector<unsigned char> bytes;
    if (*rc == 0) bytes.assign(out, out + nbytes);
    std::free(out);
    return bytes;
}

// Mirrors compress for gc_expand. n starts at -1, so the check on the failure path proves that
// gc_expand itself set the count to 0. Every refused input in these tests therefore also checks
// that the count is cleared.
std::vector<int32_t> expand(const std::vector<unsigned char>& bytes, int* rc) {
    int32_t* data = nullptr;
    int n = -1, size = 0;
    *rc = gc_expand(&data, &n, &size, bytes.data(), static_cast<int>(bytes.size()));
    std::vector<int32_t> v;
    if (*rc == 0) v.assign(data, data + n);
    else EXPECT_EQ(n, 0);
    std::free(data);
    return v;
}

// Fixed edge cases (empty, one value, extremes, a long constant run) plus 200 random sequences,
// each compressed, held to the size bound and expanded back.
TEST(GenericCompression, EverySequenceRoundTripsWithinTheBound) {
    std::mt19937 random(5);
    std::vector<std::vector<int32_t>> cases = {
        {},
        {0},
        {INT32_MIN},
        {INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN},  // the largest steps: 5 bytes each
        {INT32_MIN, 0, INT32_MIN, -1, INT32_MAX, 1},
        std::vector<int32_t>(1000, -123456),
    };
    for (int trial = 0; trial < 200; ++trial) {
        // Lengths run from 0 to 1999, so empty and one-value sequences also come up at random.
        std::vector<int32_t> v(random() % 2000);
        // A width of 1 to 32 bits per trial, so both tiny and full-range steps between values are
        // drawn.
        int bits = 1 + static_cast<int>(random() % 32);
        for (auto& x : v) {
            // mt19937 yields 32-bit values, so for 32 bits the raw draw already covers the whole
            // range. Narrower widths take r in [0, 2^bits).
            int64_t r = bits == 32 ? static_cast<int64_t>(random()) : static_cast<int64_t>(random() % (1u << bits));
            // Subtracting 2^(bits-1) centres the range on zero. For bits 8 and r 200 the value is
            // 72, for r 0 it is -128. For bits 32 the uint32 cast wraps r - 2^31 into the full
            // int32 range.
            x = static_cast<int32_t>(static_cast<uint32_t>(r - (int64_t(1) << (bits - 1))));
        }
        cases.push_back(v);
    }
    for (const auto& v : cases) {
        int rc = 1;
        auto bytes = compress(v, &rc);
        ASSERT_EQ(rc, 0);
        // The bound is 5 bytes for each value plus at most 23 bytes more. It is computed in int64
        // so that 5 * n cannot overflow int.
        EXPECT_LE(static_cast<int64_t>(bytes.size()), 5 * static_cast<int64_t>(v.size()) + 23);
        EXPECT_EQ(expand(bytes, &rc), v);
        EXPECT_EQ(rc, 0);
    }
}

TEST(GenericCompression, WorstCaseAndSmoothSizes) {
    int rc = 0;
    std::vector<int32_t> alternating(100);
    for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = (i % 2) ? INT32_MAX : INT32_MIN;
    // Index 1 is also INT32_MAX, so step 1 is 0. Every later step is +1 or -1 modulo 2^32. The
    // expected 109 bytes are two 5-byte parts and 99 one-byte steps.
    alternating[0] = INT32_MAX;  // first step 2^31 - 1
    // Steps of -1 and 1 modulo 2^32 after the first: 1 byte each.
    EXPECT_EQ(compress(alternating, &rc).size(), 5u + 5u + 99u);
    std::vector<int32_t> wide = {INT32_MIN, 0, INT32_MIN, 0};  // every step is 2^31: 5 bytes each
    // Every step costs 5 bytes, so the output reaches gc_max_bytes(4) exactly; gc_max_bytes is the
    // worst case and not just a loose bound.
    EXPECT_EQ(compress(wide, &rc).size(), static_cast<size_t>(gc_max_bytes(4)));
}

TEST(GenericCompression, BadArgumentsAndDamagedBytesAreRefused) {
    int rc = 0;
    std::vector<int32_t> v = {1, 1000, -70000, 5, INT32_MIN};
    auto bytes = compress(v, &rc);
    ASSERT_EQ(rc, 0);

    // Every proper prefix, from empty up to one byte short, must be refused with a negative
    // result.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        expand(std::vector<unsigned char>(bytes.begin(), bytes.begin() + cut), &rc);
        EXPECT_LT(rc, 0) << cut;
    }
    // One extra byte after a complete stream is a format error, so expansion must consume exactly
    // the bytes given.
    auto longer = bytes;
    longer.push_back(0);
    expand(longer, &rc);
    EXPECT_EQ(rc, GC_EFORMAT);
    auto wrongTag = bytes;
    // Flipping the low bit of byte 0, the format tag, must be caught.
    wrongTag[0] ^= 1;
    expand(wrongTag, &rc);
    EXPECT_EQ(rc, GC_EFORMAT);
    // A count far beyond the bytes present is refused before any allocation.
    auto hugeCount = bytes;
    hugeCount[1] = 0x7F;
    expand(hugeCount, &rc);
    EXPECT_EQ(rc, GC_EFORMAT);
    // A varint longer than 32 bits.
    std::vector<unsigned char> overlong = {GC_FORMAT_TAG, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F};
    expand(overlong, &rc);
    EXPECT_EQ(rc, GC_EFORMAT);

    unsigned char* out = nullptr;
    // nbytes starts at 7, so the next check shows that a refused call resets it to 0.
    int nbytes = 7, size = 0;
    EXPECT_EQ(gc_compress(&out, &nbytes, &size, v.data(), -1, 0), GC_EARG);
    EXPECT_EQ(nbytes, 0);
    // A nonzero last argument is refused like a negative count or a null pointer.
    EXPECT_EQ(gc_compress(&out, &nbytes, &size, v.data(), 5, 1), GC_EARG);
    EXPECT_EQ(gc_compress(&out, &nbytes, &size, nullptr, 5, 0), GC_EARG);
    EXPECT_EQ(gc_compress(nullptr, &nbytes, &size, v.data(), 5, 0), GC_EARG);
    // None of the refused calls allocated anything into out.
    EXPECT_EQ(out, nullptr);
    int32_t* data = nullptr;
    int n = 3;
    // A negative byte count and a null data slot are refused before any bytes are read.
    EXPECT_EQ(gc_expand(&data, &n, &size, bytes.data(), -1), GC_EARG);
    EXPECT_EQ(gc_expand(nullptr, &n, &size, bytes.data(), 5), GC_EARG);
    EXPECT_EQ(data, nullptr);
}

TEST(GenericCompression, CallersBuffersAreGrownOrKept) {
    std::vector<int32_t> v(50, 9);
    // The caller's 2-byte buffer is too small for 50 values. gc_compress replaces it, and size
    // then reports the worst-case capacity gc_max_bytes(50), not the bytes used.
    unsigned char* out = static_cast<unsigned char*>(std::malloc(2));
    int nbytes = 0, size = 2;
    ASSERT_EQ(gc_compress(&out, &nbytes, &size, v.data(), 50, 0), 0);
    EXPECT_EQ(size, static_cast<int>(gc_max_bytes(50)));

    // 400 bytes hold 100 int32 values, room for the 50 to come, so this buffer must be kept as it
    // is.
    int32_t* data = static_cast<int32_t*>(std::malloc(400));
    int32_t* before = data;
    int n = 0, dataSize = 400;
    ASSERT_EQ(gc_expand(&data, &n, &dataSize, out, nbytes), 0);
    EXPECT_EQ(data, before);
    EXPECT_EQ(dataSize, 400);
    EXPECT_EQ(n, 50);
    // dataSize counts bytes: 40 bytes hold only 10 values. A new buffer of exactly 50 * 4 = 200
    // bytes is given back.
    dataSize = 40;  // too small: replaced
    ASSERT_EQ(gc_expand(&data, &n, &dataSize, out, nbytes), 0);
    EXPECT_EQ(dataSize, 200);
    EXPECT_EQ(std::vector<int32_t>(data, data + n), v);
    std::free(data);
    std::free(out);
}

}  // namespace
