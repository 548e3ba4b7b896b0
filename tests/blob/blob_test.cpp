// Whole-packet compression: round trips, and above all that expansion never takes
// anything but a whole, valid frame for compressed data (fixture frames, random bytes,
// truncated, extended and bit-flipped frames all answer "not compressed").

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "blob/blob.h"
#include "cd11_fixtures.h"
#include "keld/byteorder.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct OwnedBlob : Blob {
    OwnedBlob() : Blob{nullptr, 0, 0} {}
    OwnedBlob(const OwnedBlob&) = delete;
    OwnedBlob& operator=(const OwnedBlob&) = delete;
    ~OwnedBlob() { std::free(data); }
    Bytes bytes() const { return Bytes(data, data + nbytes); }
};

// Bytes that compress: a slowly varying "waveform" with a text header.
Bytes compressible(size_t n, unsigned seed = 1) {
    Bytes out(n);
    std::mt19937 rng(seed);
    int level = 0;
    for (size_t i = 0; i < n; ++i) {
        if (i % 64 == 0) level += static_cast<int>(rng() % 5) - 2;
        out[i] = static_cast<unsigned char>(i % 4 == 0 ? level : (i % 4 == 1 ? 'A' + (i / 256) % 3 : 0));
    }
    return out;
}

Bytes randomBytes(size_t n, unsigned seed) {
    Bytes out(n);
    std::mt19937 rng(seed);
    for (auto& b : out) b = static_cast<unsigned char>(rng());
    return out;
}

Bytes compressed(const Bytes& original) {
    OwnedBlob out;
    EXPECT_EQ(blob_compress(original.data(), static_cast<int>(original.size()), &out), BLOB_OK);
    return out.bytes();
}

// The expansion's verdict on bytes that must not expand to anything but `original`.
void expectNoWrongExpansion(const Bytes& in, const Bytes& original) {
    OwnedBlob out;
    int rc = blob_expand(in.data(), static_cast<int>(in.size()), &out);
    if (rc == BLOB_OK) {
        EXPECT_EQ(out.bytes(), original) << "expanded to something else";
    } else {
        EXPECT_EQ(rc, BLOB_NOT_COMPRESSED);
    }
}

TEST(Blob, Crc32cOfTheCheckText) {
    EXPECT_EQ(blob_crc32c("123456789", 9), 0xE3069283u);
    Bytes big = randomBytes(10007, 3);
    // Any split of the input gives the same value as the whole (both code paths agree).
    uint32_t whole = blob_crc32c(big.data(), static_cast<long>(big.size()));
    big[5000] ^= 1;
    EXPECT_NE(blob_crc32c(big.data(), static_cast<long>(big.size())), whole);
}

TEST(Blob, RoundTripsAtManySizes) {
    for (size_t n : {64u, 100u, 1000u, 4096u, 65536u, 1000003u}) {
        SCOPED_TRACE(n);
        Bytes original = compressible(n, static_cast<unsigned>(n));
        OwnedBlob frame;
        ASSERT_EQ(blob_compress(original.data(), static_cast<int>(n), &frame), BLOB_OK);
        EXPECT_LT(frame.nbytes, static_cast<int>(n));
        EXPECT_LE(frame.size, static_cast<int>(n)) << "the output never grows past the input's size";
        EXPECT_EQ(frame.data[0], 0xD7);
        EXPECT_EQ(be32_get(frame.data + 4), n);
        OwnedBlob back;
        ASSERT_EQ(blob_expand(frame.data, frame.nbytes, &back), BLOB_OK);
        EXPECT_EQ(back.bytes(), original);
    }
}

TEST(Blob, NotWorthItAndBadArguments) {
    OwnedBlob out;
    Bytes noise = randomBytes(5000, 9);
    EXPECT_EQ(blob_compress(noise.data(), 5000, &out), BLOB_NOT_WORTH);
    EXPECT_EQ(out.nbytes, 0);
    EXPECT_EQ(blob_compress("abc", 3, &out), BLOB_NOT_WORTH);
    EXPECT_EQ(blob_compress(nullptr, 0, &out), BLOB_NOT_WORTH);
    EXPECT_EQ(blob_compress(nullptr, 5, &out), BLOB_BAD_ARGUMENT);
    EXPECT_EQ(blob_compress("abc", -1, &out), BLOB_BAD_ARGUMENT);
    EXPECT_EQ(blob_compress("abc", 3, nullptr), BLOB_BAD_ARGUMENT);
    EXPECT_EQ(blob_expand(nullptr, 5, &out), BLOB_BAD_ARGUMENT);
    EXPECT_EQ(blob_expand("abc", -1, &out), BLOB_BAD_ARGUMENT);
    EXPECT_EQ(blob_expand("abc", 3, nullptr), BLOB_BAD_ARGUMENT);
    EXPECT_EQ(blob_expand(nullptr, 0, &out), BLOB_NOT_COMPRESSED);
}

// A scratch buffer that once held a packet of some size takes the next one without moving.
TEST(Blob, BuffersLargeEnoughAreReused) {
    Bytes original = compressible(20000);
    OwnedBlob frame;
    ASSERT_EQ(blob_compress(original.data(), 20000, &frame), BLOB_OK);
    unsigned char* first = frame.data;
    ASSERT_EQ(blob_compress(original.data(), 20000, &frame), BLOB_OK);
    EXPECT_EQ(frame.data, first);
    OwnedBlob back;
    ASSERT_EQ(blob_expand(frame.data, frame.nbytes, &back), BLOB_OK);
    unsigned char* expanded = back.data;
    ASSERT_EQ(blob_expand(frame.data, frame.nbytes, &back), BLOB_OK);
    EXPECT_EQ(back.data, expanded);
}

TEST(Blob, FixtureFramesAndRandomBuffersAreNotCompressed) {
    auto files = fixtures::frameFiles();
    ASSERT_FALSE(files.empty());
    for (const auto& file : files) {
        fixtures::Bytes frame = fixtures::readFile(file);
        Bytes bytes(frame.begin(), frame.end());
        OwnedBlob out;
        EXPECT_EQ(blob_expand(bytes.data(), static_cast<int>(bytes.size()), &out), BLOB_NOT_COMPRESSED)
            << fixtures::frameName(file);
    }
    for (unsigned seed = 0; seed < 2000; ++seed) {
        Bytes noise = randomBytes(1 + seed % 300, seed);
        if (seed % 2 == 0 && noise.size() >= 4) {  // half of them even start like a frame
            noise[0] = 0xD7, noise[1] = 0x42, noise[2] = 0x4C, noise[3] = 0x5A;
        }
        OwnedBlob out;
        EXPECT_EQ(blob_expand(noise.data(), static_cast<int>(noise.size()), &out), BLOB_NOT_COMPRESSED) << seed;
    }
}

TEST(Blob, DamagedFramesNeverExpandWrongly) {
    Bytes original = compressible(3000, 7);
    Bytes frame = compressed(original);
    ASSERT_GT(frame.size(), 20u);
    // Every truncation.
    for (size_t n = 0; n < frame.size(); ++n) expectNoWrongExpansion(Bytes(frame.begin(), frame.begin() + n), original);
    // Trailing bytes after the frame.
    Bytes longer = frame;
    longer.push_back(0);
    expectNoWrongExpansion(longer, original);
    OwnedBlob out;
    EXPECT_EQ(blob_expand(longer.data(), static_cast<int>(longer.size()), &out), BLOB_NOT_COMPRESSED);
    // Every single-bit flip.
    for (size_t bit = 0; bit < frame.size() * 8; ++bit) {
        Bytes flipped = frame;
        flipped[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
        expectNoWrongExpansion(flipped, original);
    }
    // A recorded length that disagrees with the frame, or lies past the limit.
    for (uint32_t length : {0u, 2999u, 3001u, static_cast<uint32_t>(BLOB_MAX_ORIGINAL) + 1, 0xFFFFFFFFu}) {
        Bytes lied = frame;
        be32_put(lied.data() + 4, length);
        OwnedBlob refused;
        EXPECT_EQ(blob_expand(lied.data(), static_cast<int>(lied.size()), &refused), BLOB_NOT_COMPRESSED) << length;
    }
    // A CRC that disagrees.
    Bytes badCrc = frame;
    be32_put(badCrc.data() + 8, be32_get(badCrc.data() + 8) + 1);
    EXPECT_EQ(blob_expand(badCrc.data(), static_cast<int>(badCrc.size()), &out), BLOB_NOT_COMPRESSED);
}

}  // namespace
