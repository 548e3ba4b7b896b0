// The byte-order helpers against fixed bytes: each reader's value, and each writer giving
// back exactly those bytes and no more, at an odd address.
#include "keld/byteorder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

// Every byte has a different value and half of them the top bit set, so that a swapped
// pair, a lost byte or a sign-extended one all show.
constexpr std::array<uint8_t, 8> kBytes{0x81, 0x02, 0x83, 0x04, 0x85, 0x06, 0x87, 0x08};

struct Width {
    const char* name;
    int bytes;
    uint64_t (*get)(const void*);
    void (*put)(void*, uint64_t);
    uint64_t expected;
};

const Width kWidths[] = {
    {"be16", 2, [](const void* p) -> uint64_t { return be16_get(p); },
     [](void* p, uint64_t v) { be16_put(p, uint16_t(v)); }, 0x8102},
    {"be24", 3, [](const void* p) -> uint64_t { return be24_get(p); },
     [](void* p, uint64_t v) { be24_put(p, uint32_t(v)); }, 0x810283},
    {"be32", 4, [](const void* p) -> uint64_t { return be32_get(p); },
     [](void* p, uint64_t v) { be32_put(p, uint32_t(v)); }, 0x81028304},
    {"be64", 8, [](const void* p) -> uint64_t { return be64_get(p); }, [](void* p, uint64_t v) { be64_put(p, v); },
     0x8102830485068708},
    {"le16", 2, [](const void* p) -> uint64_t { return le16_get(p); },
     [](void* p, uint64_t v) { le16_put(p, uint16_t(v)); }, 0x0281},
    {"le32", 4, [](const void* p) -> uint64_t { return le32_get(p); },
     [](void* p, uint64_t v) { le32_put(p, uint32_t(v)); }, 0x04830281},
    {"le64", 8, [](const void* p) -> uint64_t { return le64_get(p); }, [](void* p, uint64_t v) { le64_put(p, v); },
     0x0887068504830281},
};

TEST(ByteOrder, ReadsAndWritesFixedBytesAtAnyAddress) {
    for (const Width& w : kWidths) {
        SCOPED_TRACE(w.name);
        std::array<uint8_t, 16> buffer{};
        for (size_t i = 0; i < kBytes.size(); ++i) buffer[1 + i] = kBytes[i];
        EXPECT_EQ(w.get(buffer.data() + 1), w.expected);

        std::array<uint8_t, 16> written;
        written.fill(0xEE);
        w.put(written.data() + 1, w.expected);
        EXPECT_EQ(written[0], 0xEE);
        for (int i = 0; i < w.bytes; ++i) EXPECT_EQ(written[1 + i], kBytes[i]) << "byte " << i;
        EXPECT_EQ(written[1 + w.bytes], 0xEE) << "wrote past the value";
    }
}

TEST(ByteOrder, TwentyFourBitsTakeTheLowBitsOnly) {
    std::array<uint8_t, 3> bytes{};
    be24_put(bytes.data(), 0xFFA1B2C3);
    EXPECT_EQ(bytes, (std::array<uint8_t, 3>{0xA1, 0xB2, 0xC3}));
    EXPECT_EQ(be24_get(bytes.data()), 0xA1B2C3u);
}

TEST(ByteOrder, FloatsAreTheirBigEndianBitPatterns) {
    const uint8_t single[] = {0xC0, 0x49, 0x0F, 0xDB};  // -3.14159274f
    EXPECT_EQ(befloat_get(single), -3.14159274f);
    const uint8_t twice[] = {0x3F, 0xF8, 0, 0, 0, 0, 0, 0};  // 1.5
    EXPECT_EQ(bedouble_get(twice), 1.5);
    uint8_t out[8] = {};
    befloat_put(out, -3.14159274f);
    EXPECT_EQ(0, std::memcmp(out, single, 4));
    bedouble_put(out, 1.5);
    EXPECT_EQ(0, std::memcmp(out, twice, 8));
}

}  // namespace
