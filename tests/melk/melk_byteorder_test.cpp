// The exported byte-order routines: what each writes and reads, and which of them leave
// their source reversed.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "melk_byteorder.h"

namespace {

using Bytes = std::vector<unsigned char>;

TEST(ByteOrderRoutines, WritersProduceTheirByteOrder) {
    const uint32_t u32[] = {0x01020304u, 0xFFFFFFFEu};
    const int32_t i32[] = {-2, 0x11223344};
    const int ints[] = {0x12345678, -1, 300};
    // 4294967296 + 7 is 2^32 + 7, whose low byte is 7.
    const double doubles[] = {65.9, -1.5, 256.0, 1e12, NAN, 4294967296.0 + 7};

    Bytes b(8);
    // Two 32-bit values written little-endian; the next call overwrites the same 8 bytes.
    HUI2IUI(b.data(), u32, 2);
    EXPECT_EQ(b, (Bytes{4, 3, 2, 1, 0xFE, 0xFF, 0xFF, 0xFF}));
    HI2II(b.data(), i32, 2);
    EXPECT_EQ(b, (Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0x44, 0x33, 0x22, 0x11}));

    Bytes s(6);
    // Each int keeps its low 16 bits: 0x12345678 gives 78 56, -1 gives FF FF, and 300 = 0x012C
    // gives 2C 01.
    HI2IS(s.data(), ints, 3);
    EXPECT_EQ(s, (Bytes{0x78, 0x56, 0xFF, 0xFF, 0x2C, 0x01}));
    // The signed and unsigned writers give the same bytes for the same low 16 bits.
    HI2IUS(s.data(), ints, 3);
    EXPECT_EQ(s, (Bytes{0x78, 0x56, 0xFF, 0xFF, 0x2C, 0x01}));
    HI2NUS(s.data(), ints, 3);
    EXPECT_EQ(s, (Bytes{0x56, 0x78, 0xFF, 0xFF, 0x01, 0x2C}));

    Bytes c(3);
    // Only the low byte of each int is kept.
    HI2NUC(c.data(), ints, 3);
    EXPECT_EQ(c, (Bytes{0x78, 0xFF, 0x2C}));
    Bytes d(6);
    HD2NUC(d.data(), doubles, 6);
    // 65.9 -> 65; -1.5 -> -1 -> FF; 256 -> 0; 1e12 -> its low byte; not a number -> 0.
    EXPECT_EQ(d, (Bytes{65, 0xFF, 0, uint8_t(1000000000000LL & 0xFF), 0, 7}));
}

TEST(ByteOrderRoutines, LittleEndianReadersReverseTheirSourceInPlace) {
    Bytes four = {4, 3, 2, 1, 0xFE, 0xFF, 0xFF, 0xFF};
    uint32_t u32[2];
    // The reader leaves the source in big-endian order, so reading the same buffer again would not
    // give the same values.
    IUI2HUI(u32, four.data(), 2);
    EXPECT_EQ(u32[0], 0x01020304u);
    EXPECT_EQ(u32[1], 0xFFFFFFFEu);
    EXPECT_EQ(four, (Bytes{1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFE}));

    four = {4, 3, 2, 1, 0xFE, 0xFF, 0xFF, 0xFF};
    int32_t i32[2];
    II2HI(i32, four.data(), 2);
    EXPECT_EQ(i32[0], 0x01020304);
    EXPECT_EQ(i32[1], -2);
    EXPECT_EQ(four, (Bytes{1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFE}));

    Bytes two = {0x34, 0x12, 0xFE, 0xFF};
    int ints[2];
    // FE FF reads as -2 here and as 0xFFFE in the unsigned reader below.
    IS2HI(ints, two.data(), 2);
    EXPECT_EQ(ints[0], 0x1234);
    EXPECT_EQ(ints[1], -2);
    EXPECT_EQ(two, (Bytes{0x12, 0x34, 0xFF, 0xFE}));

    two = {0x34, 0x12, 0xFE, 0xFF};
    IUS2HI(ints, two.data(), 2);
    EXPECT_EQ(ints[0], 0x1234);
    EXPECT_EQ(ints[1], 0xFFFE);
    EXPECT_EQ(two, (Bytes{0x12, 0x34, 0xFF, 0xFE}));
}

TEST(ByteOrderRoutines, OtherReadersLeaveTheirSource) {
    const Bytes two = {0xFF, 0xFE, 0x00, 0x01};
    int ints[2];
    NUS2HI(ints, two.data(), 2);
    // A big-endian read without sign, so FF FE gives 65534.
    EXPECT_EQ(ints[0], 0xFFFE);
    EXPECT_EQ(ints[1], 1);

    const Bytes one = {0, 127, 255};
    int i3[3];
    NUC2HI(i3, one.data(), 3);
    EXPECT_EQ(i3[0], 0);
    EXPECT_EQ(i3[1], 127);
    EXPECT_EQ(i3[2], 255);
    double d3[3];
    NUC2HD(d3, one.data(), 3);
    EXPECT_EQ(d3[2], 255.0);

    // A count of 0 or less converts nothing.
    int untouched = 42;
    NUC2HI(&untouched, one.data(), 0);
    NUC2HI(&untouched, one.data(), -3);
    EXPECT_EQ(untouched, 42);
}

TEST(ByteOrderRoutines, WriteThenReadIsTheIdentity) {
    const int32_t values[] = {0, 1, -1, INT32_MIN, INT32_MAX, 0x00ABCDEF};
    Bytes b(4 * 6);
    // A round trip through four little-endian bytes each, including both int32 extremes.
    HI2II(b.data(), values, 6);
    int32_t back[6];
    II2HI(back, b.data(), 6);
    EXPECT_TRUE(std::equal(std::begin(values), std::end(values), back));

    const int shorts[] = {-32768, 32767, -1, 0};
    Bytes s(8);
    HI2IS(s.data(), shorts, 4);
    int sback[4];
    IS2HI(sback, s.data(), 4);
    EXPECT_TRUE(std::equal(std::begin(shorts), std::end(shorts), sback));
    // Read again, the now big-endian bytes as big-endian: the unsigned values.
    NUS2HI(sback, s.data(), 4);
    EXPECT_EQ(sback[0], 32768);
    EXPECT_EQ(sback[2], 65535);
}

}  // namespace
