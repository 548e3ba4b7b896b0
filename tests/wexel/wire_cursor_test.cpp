// WireCursor: the bounds of every read (the last byte of the range can be read, the one
// after cannot), big-endian values, and the range check.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cd11.h"

namespace {

using cd11lib::WireCursor;

const unsigned char kBytes[] = {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xFF, 0xFE};

// Each field read at every start offset of a 10-byte range: it succeeds exactly when its
// last byte is the range's last byte or before it, and a refused read moves nothing.
TEST(WireCursor, EachFieldReadsUpToTheLastByteAndNoFurther) {
    struct Field {
        const char* name;
        long width;
        std::function<void(WireCursor&)> read;
    };
    const std::vector<Field> fields = {
        {"i16", 2, [](WireCursor& c) { c.i16("f"); }},         {"u16", 2, [](WireCursor& c) { c.u16("f"); }},
        {"i32", 4, [](WireCursor& c) { c.i32("f"); }},         {"u32", 4, [](WireCursor& c) { c.u32("f"); }},
        {"i64", 8, [](WireCursor& c) { c.i64("f"); }},         {"bytes(3)", 3, [](WireCursor& c) { c.bytes(3, "f"); }},
        {"skip(1)", 1, [](WireCursor& c) { c.skip(1, "f"); }},
    };
    const long size = sizeof kBytes;
    for (const Field& field : fields) {
        for (long start = 0; start <= size; ++start) {
            WireCursor cursor(kBytes, size, "test");
            cursor.skip(start, "lead");
            bool fits = start + field.width <= size;
            if (fits) {
                EXPECT_NO_THROW(field.read(cursor)) << field.name << " at " << start;
                EXPECT_EQ(cursor.offset(), start + field.width) << field.name;
                EXPECT_EQ(cursor.remaining(), size - start - field.width) << field.name;
            } else {
                EXPECT_THROW(field.read(cursor), Cd11SocketErrorException) << field.name << " at " << start;
                EXPECT_EQ(cursor.offset(), start) << field.name << ": a refused read moved the cursor";
            }
        }
    }
}

TEST(WireCursor, RefusesNegativeCountsAndEmptyRanges) {
    WireCursor cursor(kBytes, sizeof kBytes, "test");
    EXPECT_THROW(cursor.bytes(-1, "f"), Cd11SocketErrorException);
    EXPECT_NO_THROW(cursor.bytes(0, "f"));
    WireCursor empty(kBytes, 0, "test");
    EXPECT_THROW(empty.u16("f"), Cd11SocketErrorException);
    WireCursor negative(kBytes, -5, "test");  // a negative size is an empty range
    EXPECT_EQ(negative.remaining(), 0);
    EXPECT_THROW(negative.skip(1, "f"), Cd11SocketErrorException);
}

TEST(WireCursor, ReadsBigEndianAndNamesTheFieldWhenShort) {
    WireCursor cursor(kBytes, sizeof kBytes, "AckNack");
    EXPECT_EQ(cursor.i16("a"), static_cast<int16_t>(0x8001));
    EXPECT_EQ(cursor.u32("b"), 0x02030405u);
    EXPECT_EQ(cursor.u16("c"), 0x0607u);
    EXPECT_EQ(cursor.u16("d"), 0xFFFEu);
    try {
        cursor.u16("frame_set_length");
        FAIL() << "read past the end";
    } catch (const Cd11SocketErrorException& e) {
        std::string text = e.what();
        EXPECT_NE(text.find("AckNack"), std::string::npos) << text;
        EXPECT_NE(text.find("frame_set_length"), std::string::npos) << text;
    }
}

TEST(WireCursor, RangeCheckKeepsBothEnds) {
    WireCursor cursor(kBytes, sizeof kBytes, "test");
    EXPECT_NO_THROW(cursor.requireRange(1, 1, 3, "f"));
    EXPECT_NO_THROW(cursor.requireRange(3, 1, 3, "f"));
    EXPECT_THROW(cursor.requireRange(0, 1, 3, "f"), Cd11SocketErrorException);
    EXPECT_THROW(cursor.requireRange(4, 1, 3, "f"), Cd11SocketErrorException);
}

}  // namespace
