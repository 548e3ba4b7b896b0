// The one CRC-32C of lumo records and whole-packet compression frames: the check value,
// the bitwise definition along both of its ways at every length around the blocks the fast
// way takes, the two ways against each other, and the joining of the CRCs of two parts.
#include "keld/crc32c.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace {

using keld::crc32c;
namespace ways = keld::crc32c_ways;

std::vector<unsigned char> randomBytes(std::size_t n, unsigned seed) {
    std::vector<unsigned char> bytes(n);
    std::mt19937 random(seed);
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    return bytes;
}

// The CRC-32C bit by bit, as its definition gives it (continuing from crc, as crc32c does).
uint32_t bitwise(uint32_t crc, const unsigned char* p, std::size_t n) {
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78 : crc >> 1;
    }
    return ~crc;
}

// The CRC equals one taken bit by bit, for every length around the blocks that the fast
// way takes side by side, at every alignment, and from any starting CRC, both as crc32c
// gives it on this machine and by the table loop that machines without the instruction
// take; and the check value of the CRC-32C.
TEST(Crc32c, EqualsTheBitwiseDefinitionAlongEitherWay) {
    EXPECT_EQ(crc32c(0, "123456789", 9), 0xE3069283u);
    std::vector<unsigned char> bytes = randomBytes(8 * 1024, 5);
    for (std::size_t n :
         {0UL, 1UL, 7UL, 8UL, 9UL, 1535UL, 1536UL, 1537UL, 1544UL, 3071UL, 3072UL, 3073UL, 4608UL, 5252UL, 8000UL}) {
        for (std::size_t offset = 0; offset < 8; ++offset) {
            for (uint32_t start : {0u, 0xFFFFFFFFu, 0x1234ABCDu}) {
                const unsigned char* p = bytes.data() + offset;
                uint32_t expected = bitwise(start, p, n);
                EXPECT_EQ(crc32c(start, p, n), expected) << n << " bytes at " << offset << " from " << start;
                EXPECT_EQ(~ways::software(~start, p, n), expected)
                    << "table loop, " << n << " bytes at " << offset << " from " << start;
            }
        }
    }
}

// Machines without the CRC32 instruction take the table loop: it must give the same CRC
// as the instruction at every length and alignment, and the check value on its own.
TEST(Crc32c, SoftwareEqualsTheHardwareOne) {
    const auto* check = reinterpret_cast<const unsigned char*>("123456789");
    EXPECT_EQ(ways::software(0xFFFFFFFFu, check, 9) ^ 0xFFFFFFFFu, 0xE3069283u);
    if (!ways::haveHardware()) GTEST_SKIP() << "no CRC32 instruction here: only the check value was compared";

    std::vector<unsigned char> noise = randomBytes(4096 + 64, 11);
    std::vector<unsigned char> zeros(300, 0), ones(300, 0xFF);
    for (const std::vector<unsigned char>* bytes : {&noise, &zeros, &ones}) {
        for (std::size_t offset = 0; offset < 8; ++offset) {
            for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9},
                                  std::size_t{63}, std::size_t{64}, std::size_t{255}, bytes->size() - 8}) {
                EXPECT_EQ(ways::software(0xFFFFFFFFu, bytes->data() + offset, n),
                          ways::hardware(0xFFFFFFFFu, bytes->data() + offset, n))
                    << "offset " << offset << ", " << n << " bytes";
            }
        }
    }
    // Every byte value through every one of the eight table lanes.
    for (int lane = 0; lane < 8; ++lane) {
        for (int value = 0; value < 256; ++value) {
            unsigned char word[16] = {};
            word[lane] = static_cast<unsigned char>(value);
            word[8 + lane] = static_cast<unsigned char>(255 - value);
            ASSERT_EQ(ways::software(0xFFFFFFFFu, word, sizeof word), ways::hardware(0xFFFFFFFFu, word, sizeof word))
                << "lane " << lane << ", byte " << value;
        }
    }
}

// A record's CRC is joined from its head's and the rest's: the join equals the CRC taken
// over the whole, for empty, short, odd and long parts.
TEST(Crc32c, JoinedFromPartsEqualsTheWholeCrc) {
    std::vector<unsigned char> bytes = randomBytes(1 << 20, 11);
    const std::pair<std::size_t, std::size_t> cases[] = {
        {0, 0}, {24, 0}, {0, 7}, {24, 1}, {24, 2100}, {3, 65537}, {24, (1 << 20) - 24}};
    for (auto [a, b] : cases) {
        uint32_t whole = crc32c(0, bytes.data(), a + b);
        uint32_t joined =
            keld::crc32cConcat(crc32c(0, bytes.data(), a), crc32c(0, bytes.data() + a, b), keld::crc32cShiftFactor(b));
        EXPECT_EQ(joined, whole) << a << "+" << b;
    }
    // The factor of a + b bytes is the product of theirs, also for lengths beyond any record
    // (crc32cConcat(f, 0, g) is the product f g).
    const std::pair<uint64_t, uint64_t> lengths[] = {{0, 1},         {255, 1},           {256, 65280},
                                                     {65535, 1},     {70000, 16707216},  {(1 << 24) - 1, 1},
                                                     {1 << 24, 777}, {1ull << 40, 12345}};
    for (auto [a, b] : lengths) {
        EXPECT_EQ(keld::crc32cShiftFactor(a + b),
                  keld::crc32cConcat(keld::crc32cShiftFactor(a), 0, keld::crc32cShiftFactor(b)))
            << a << "+" << b;
    }
}

}  // namespace
