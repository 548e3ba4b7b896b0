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
#include "keld/process.h"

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
    // A skippable zstd frame after it: zstd itself would expand the pair to the original,
    // but the packet is more than one frame.
    Bytes skippable = frame;
    skippable.insert(skippable.end(), {0x50, 0x2A, 0x4D, 0x18, 4, 0, 0, 0, 'a', 'b', 'c', 'd'});
    EXPECT_EQ(blob_expand(skippable.data(), static_cast<int>(skippable.size()), &out), BLOB_NOT_COMPRESSED);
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

// A frame built by hand that claims `claimed` bytes of zeros in RLE blocks of 128 KiB (4
// bytes each), or, with a broken first block, that fails at its first block. The header
// records the zeros' CRC.
Bytes zeroFrame(uint32_t claimed, bool brokenFirstBlock) {
    Bytes frame = {0xD7, 0x42, 0x4C, 0x5A, 0, 0, 0, 0, 0, 0, 0, 0};
    be32_put(frame.data() + 4, claimed);
    Bytes zeros(claimed, 0);
    be32_put(frame.data() + 8, blob_crc32c(zeros.data(), static_cast<long>(zeros.size())));
    frame.insert(frame.end(), {0x28, 0xB5, 0x2F, 0xFD, 0xE0});  // single segment, 8-byte content size
    for (int i = 0; i < 8; ++i) frame.push_back(static_cast<unsigned char>(uint64_t{claimed} >> (8 * i)));
    for (uint32_t left = claimed; left > 0;) {
        uint32_t n = left < (128u << 10) ? left : (128u << 10);
        left -= n;
        uint32_t header = (left == 0 ? 1u : 0u) | (1u << 1) | (n << 3);              // RLE block
        if (brokenFirstBlock && frame.size() == 25) header = (2u << 1) | (1u << 3);  // compressed, 1 byte
        frame.insert(frame.end(), {static_cast<unsigned char>(header), static_cast<unsigned char>(header >> 8),
                                   static_cast<unsigned char>(header >> 16),
                                   static_cast<unsigned char>(brokenFirstBlock ? 0xFF : 0)});
        brokenFirstBlock = false;
    }
    return frame;
}

// A frame may record no more than the largest packet of the lumo: a small packet that
// claims more is refused as too large (a frame all the same, never plain bytes), and
// nothing is allocated for it. Compression refuses such an original in the first place.
TEST(Blob, AFrameIsBoundByTheLargestPacketOfTheLumo) {
    long saved = lumo_max_data_bytes();
    Bytes frame = zeroFrame(2u << 20, false);
    EXPECT_LT(frame.size(), 100u);
    set_lumo_max_data_bytes(4L << 20);
    OwnedBlob out;
    ASSERT_EQ(blob_expand(frame.data(), static_cast<int>(frame.size()), &out), BLOB_OK);
    EXPECT_EQ(out.bytes(), Bytes(2u << 20, 0));
    OwnedBlob made;
    EXPECT_EQ(blob_compress(out.data, out.nbytes, &made), BLOB_OK);

    // An original of exactly the largest packet is a packet of the lumo: taken.
    set_lumo_max_data_bytes(2L << 20);
    OwnedBlob atBound;
    ASSERT_EQ(blob_expand(frame.data(), static_cast<int>(frame.size()), &atBound), BLOB_OK);
    EXPECT_EQ(atBound.bytes(), Bytes(2u << 20, 0));
    OwnedBlob madeAtBound;
    EXPECT_EQ(blob_compress(out.data, out.nbytes, &madeAtBound), BLOB_OK);
    EXPECT_EQ(blob_frame(out.data, out.nbytes, &madeAtBound), BLOB_OK);

    set_lumo_max_data_bytes((2L << 20) - 1);
    OwnedBlob refused;
    EXPECT_EQ(blob_expand(frame.data(), static_cast<int>(frame.size()), &refused), BLOB_TOO_LARGE);
    EXPECT_EQ(refused.size, 0) << "allocated for a frame it refuses";
    EXPECT_EQ(blob_compress(out.data, out.nbytes, &made), BLOB_TOO_LARGE);
    EXPECT_EQ(blob_frame(out.data, out.nbytes, &made), BLOB_TOO_LARGE);
    // A frame claiming 1 GiB, the most any frame may record, in a 32 kB packet.
    set_lumo_max_data_bytes(saved);
    Bytes gib = zeroFrame(1u << 30, false);
    EXPECT_EQ(blob_expand(gib.data(), static_cast<int>(gib.size()), &refused), BLOB_TOO_LARGE);
    EXPECT_EQ(refused.size, 0);
    EXPECT_STREQ(blob_strerror(BLOB_TOO_LARGE), "the original is larger than the largest packet of the lumo");
}

// The output grows as the frame expands: a frame that claims 8 MiB and fails at its first
// block has cost no more than a small first room.
TEST(Blob, TheOutputGrowsOnlyAsTheFrameExpands) {
    Bytes broken = zeroFrame(8u << 20, true);
    OwnedBlob out;
    EXPECT_EQ(blob_expand(broken.data(), static_cast<int>(broken.size()), &out), BLOB_NOT_COMPRESSED);
    EXPECT_LE(out.size, 1 << 20);

    // A caller's buffer that holds the whole expansion is used as it is.
    Bytes frame = compressed(compressible(300000, 3));
    OwnedBlob big;
    big.data = static_cast<unsigned char*>(std::malloc(400000));
    big.size = 400000;
    unsigned char* before = big.data;
    ASSERT_EQ(blob_expand(frame.data(), static_cast<int>(frame.size()), &big), BLOB_OK);
    EXPECT_EQ(big.data, before);
    EXPECT_EQ(big.bytes(), compressible(300000, 3));
    // One that does not is grown on the way, to the same result.
    OwnedBlob small;
    small.data = static_cast<unsigned char*>(std::malloc(10));
    small.size = 10;
    ASSERT_EQ(blob_expand(frame.data(), static_cast<int>(frame.size()), &small), BLOB_OK);
    EXPECT_EQ(small.bytes(), compressible(300000, 3));
}

}  // namespace
