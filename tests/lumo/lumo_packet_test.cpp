// QelLumoPacket and the time text of packet lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "lumo/lumo_text.h"
#include "qel/exception.h"
#include "qel/lumo.h"

namespace {

// getString gives numeric fields as decimal text, so "nbytes" reads "5" for the five bytes passed
// and "pktid" reads "42".
TEST(LumoPacket, ParametersByName) {
    const char bytes[] = {1, 2, 3, 4, 5};
    QelLumoPacket p("tarvotake", 42, "IM_ABC/CD11", 1559841960.25, bytes, sizeof bytes);
    EXPECT_EQ(p.getString("srcname"), "IM_ABC/CD11");
    EXPECT_EQ(p.getString("src_program"), "tarvotake");
    EXPECT_EQ(p.getString("nbytes"), "5");
    EXPECT_EQ(p.getString("pktid"), "42");
    EXPECT_EQ(p.getInt("nbytes"), 5);
    EXPECT_EQ(p.getInt("pktid"), 42);
    EXPECT_DOUBLE_EQ(p.getDouble("time"), 1559841960.25);
    // Unknown keys read empty, like the parameter set.
    EXPECT_EQ(p.getString("nosuch"), "");
    EXPECT_EQ(p.getInt("nosuch"), 0);
    EXPECT_EQ(p.getDouble("nosuch"), 0.0);
}

// getPktBufCopy hands back memory that the caller releases with std::free; a packet of zero bytes
// still yields a non-null pointer.
TEST(LumoPacket, CopiesBytesAndGivesFreeableCopies) {
    char bytes[] = {'a', 'b', 'c'};
    QelLumoPacket p("x", 1, "S", 0, bytes, sizeof bytes);
    bytes[0] = 'z';  // the packet holds its own copy
    char* copy = p.getPktBufCopy();
    EXPECT_EQ(std::memcmp(copy, "abc", 3), 0);
    std::free(copy);

    QelLumoPacket empty("x", 2, "S", 0, nullptr, 0);
    char* none = empty.getPktBufCopy();
    EXPECT_NE(none, nullptr);
    std::free(none);
}

// A negative byte count, or a null buffer paired with a positive count, is refused with
// QelException.
TEST(LumoPacket, RefusesImpossibleByteCounts) {
    const char bytes[] = {1};
    EXPECT_THROW(QelLumoPacket("x", 1, "S", 0, bytes, -1), QelException);
    EXPECT_THROW(QelLumoPacket("x", 1, "S", 0, nullptr, 10), QelException);
}

// describe joins the id, the source name, the time as UTC calendar text to milliseconds, and the
// byte count followed by "bytes".
TEST(LumoPacket, DescribeGivesIdSourceUtcTimeAndSize) {
    std::vector<char> bytes(1234);
    QelLumoPacket p("x", 7, "IM_LBTB/CD11", 1559841960.0, bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_EQ(p.describe(), "7 IM_LBTB/CD11 2019-06-06 17:26:00.000 1234 bytes");
}

TEST(LumoPacket, UtcTextRoundsAndSurvivesOddTimes) {
    struct Case {
        double time;
        const char* text;
    };
    // Times are rounded to the millisecond before the calendar split, so 59.9996 becomes 60.000
    // and reads as the next minute. NaN, infinity and times outside the calendar range fall back
    // to plain number text.
    const Case cases[] = {
        {0.0, "1970-01-01 00:00:00.000"},
        {59.9996, "1970-01-01 00:01:00.000"},  // rounding carries into the minute
        {-0.001, "1969-12-31 23:59:59.999"},
        {951782400.5, "2000-02-29 00:00:00.500"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {1e12, "1000000000000.000"},  // beyond the calendar range
    };
    for (const Case& c : cases) {
        // Streaming the time names the failing case in the test output.
        EXPECT_EQ(lumo::utcText(c.time), c.text) << c.time;
    }
}

}  // namespace
