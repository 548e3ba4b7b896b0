// Time texts and the text helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "keld/ktime.h"
#include "keld/text.h"

namespace {

// Takes ownership of a malloc'd text; a null result becomes "(null)" so a failed call shows as a
// readable mismatch instead of a null dereference.
std::string owned(char* text) {
    std::string out = text != nullptr ? text : "(null)";
    std::free(text);
    return out;
}

// 2026-12-12 13:45:01 UTC.
constexpr double kDay346 = 1797083101.0;

// The span is rounded to the millisecond before it is split: 93784.5 s is 86400 (1 day) plus
// 7384.5, which is 2 h (7200) plus 184.5, which is 3 min plus 4.5 s; days are padded to three
// places, hours to two, and a negative span gets a leading "-".
TEST(Time, SpanTextSplitsDaysHoursMinutesSeconds) {
    struct Case {
        double seconds;
        const char* text;
    };
    const Case cases[] = {
        {0.0, " 0:00:00.000"},
        {59.9996, " 0:01:00.000"},  // rounding carries into the minute
        {3723.5, " 1:02:03.500"},
        {86399.9994, "23:59:59.999"},
        {86400.0, "  1 day  0:00:00.000"},
        {93784.5, "  1 day  2:03:04.500"},
        {2 * 86400.0 + 7, "  2 days  0:00:07.000"},
        {1000 * 86400.0, "1000 days  0:00:00.000"},
        {-90.0, "- 0:01:30.000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(owned(span_text(c.seconds)), c.text) << c.seconds;
    }
    // Spans that are not finite give no text.
    EXPECT_EQ(span_text(NAN), nullptr);
    EXPECT_EQ(span_text(INFINITY), nullptr);

    // The state manager trims the text for its "too old" complaint.
    char* age = span_text(864000.0 + 3661.25);
    // The trimmed text is compared before age is freed, as the result is read out of that buffer.
    EXPECT_STREQ(trim_blanks(age), "10 days  1:01:01.250");
    std::free(age);
}

TEST(Time, TextsWithMilliseconds) {
    EXPECT_EQ(owned(ydtime_text(kDay346 + 0.123)), "2026-346 13:45:01.123");
    EXPECT_EQ(owned(time_text(kDay346 + 0.123)), "12/12/2026 (346) 13:45:01.123");
    // Rounding to the millisecond carries into the next year.
    EXPECT_EQ(owned(ydtime_text(1798761599.9996)), "2027-001 00:00:00.000");
    // In the format "%s" gives the milliseconds and "%%" a literal percent; -0.5 lands on the
    // second before the epoch with .500, not on second zero.
    EXPECT_EQ(owned(time2text(-0.5, "%Y-%m-%d %H:%M:%S.%s %%s")), "1969-12-31 23:59:59.500 %s");
    // An empty format gives an empty text, while a NaN time or a null format gives null.
    EXPECT_EQ(owned(time2text(0.0, "")), "");
    EXPECT_EQ(time2text(NAN, "%Y"), nullptr);
    EXPECT_EQ(time2text(0.0, nullptr), nullptr);
}

// Accepted forms are year-month-day with "-" or "/", year-doy with or without "-", a "T" before
// the time, a date alone for midnight, and a plain epoch number with white space around it; a
// missing seconds field counts as 0, hence kDay346 - 1 for "13:45".
TEST(Time, Utctext2timeForms) {
    struct Case {
        const char* text;
        int rc;
        double epoch;
    };
    const Case cases[] = {
        {"2026-12-12 13:45:01.123", 0, kDay346 + 0.123},
        {"2026-346 13:45:01.123", 0, kDay346 + 0.123},
        {"2026346 13:45:01.123", 0, kDay346 + 0.123},  // CD-1.1 time text
        {"2026/12/12 13:45:01", 0, kDay346},
        {"2026-12-12T13:45", 0, kDay346 - 1.0},
        {"2026-12-12", 0, kDay346 - 13 * 3600 - 45 * 60 - 1},
        {"2024-366 00:00:00.000", 0, 1735603200.0},  // leap day of year
        {"1797083101.5", 0, kDay346 + 0.5},
        {"  -12.25 ", 0, -12.25},
        {"2025-366 00:00:00", -1, 0},
        {"2026-13-01 00:00:00", -1, 0},
        {"2026-02-29 00:00:00", -1, 0},
        {"2026-346 24:00:00", -1, 0},
        {"2026-346 13:60:00", -1, 0},
        {"2026-346 13:45:01.5x", -1, 0},
        {"2026-346 1:45:01", -1, 0},
        {"26-346 13:45:01", -1, 0},
        {"", -1, 0},
        {"nan", -1, 0},
        {"garbage", -1, 0},
    };
    for (const Case& c : cases) {
        double epoch = -1.0;
        // Only the sign of the result is checked, as failures may return any negative value.
        EXPECT_EQ(utctext2time(c.text, &epoch) < 0 ? -1 : 0, c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_NEAR(epoch, c.epoch, 1e-6) << c.text;
        }
    }
    double epoch = 0.0;
    EXPECT_LT(utctext2time(nullptr, &epoch), 0);
}

TEST(Time, PartsAndLeapYears) {
    TimeParts parts{};
    // second keeps the fraction, so 01 s plus 0.25 gives 1.25.
    time2parts(kDay346 + 0.25, &parts);
    EXPECT_EQ(parts.year, 2026);
    EXPECT_EQ(parts.month, 12);
    EXPECT_EQ(parts.day, 12);
    EXPECT_EQ(parts.doy, 346);
    EXPECT_EQ(parts.hour, 13);
    EXPECT_EQ(parts.minute, 45);
    EXPECT_DOUBLE_EQ(parts.second, 1.25);

    // Half a second before the epoch falls in the year before, on its last day, 365, as that year
    // is not a leap year.
    time2parts(-0.5, &parts);  // before the epoch
    EXPECT_EQ(parts.year, 1969);
    EXPECT_EQ(parts.doy, 365);
    EXPECT_EQ(parts.hour, 23);
    EXPECT_DOUBLE_EQ(parts.second, 59.5);

    // Years divisible by 400 are leap years, other century years are not.
    for (int year : {1600, 2000, 2024, 2028}) {
        EXPECT_TRUE(is_leap_year(year)) << year;
    }
    for (int year : {1900, 2023, 2026, 2100}) {
        EXPECT_FALSE(is_leap_year(year)) << year;
    }
    // clock_now gives epoch seconds as a double that does not go back between calls.
    double before = clock_now();
    EXPECT_GT(before, 1.7e9);
    EXPECT_GE(clock_now(), before);
}

// trim_blanks drops leading and trailing white space of any kind, while strip_eol drops only
// trailing carriage returns and newlines, so a tab before "\n" stays.
TEST(Text, TrimAndStrip) {
    struct Case {
        const char* text;
        const char* trimmed;
        const char* stripped;
    };
    const Case cases[] = {
        {"  a b \t\n", "a b", "  a b \t"},
        {"line\r\n", "line", "line"},
        {"\n\n", "", ""},
        {"", "", ""},
        {"x", "x", "x"},
    };
    for (const Case& c : cases) {
        // Two copies because each call may edit the text it is given.
        std::string a = c.text;
        std::string b = c.text;
        EXPECT_STREQ(trim_blanks(a.data()), c.trimmed) << c.text;
        EXPECT_STREQ(strip_eol(b.data()), c.stripped) << c.text;
    }
    EXPECT_EQ(trim_blanks(nullptr), nullptr);
}

// 1 is a match of the whole text, 0 none, and -1 an expression that does not compile; "a|ab"
// matching "ab" shows the match is tried against the whole text, not just the first alternative
// found.
TEST(Text, WholeTextRegexMatch) {
    struct Case {
        const char* text;
        const char* regex;
        int result;
    };
    const Case cases[] = {
        {"IM_ABC/CD11", ".*/CD11", 1},
        {"IM_ABC/CD11S", ".*/CD11", 0},  // the whole text must match
        {"x/CD11", "/CD11", 0},
        {"ab", "a|ab", 1},  // an alternative that is not the first
        {"", "a*", 1},
        {"abc", "(", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text_matches(c.text, c.regex), c.result) << c.text << " ~ " << c.regex;
    }
    // text_contains is a case-sensitive substring test.
    EXPECT_EQ(text_contains("IM_ABC/CD11", "ABC"), 1);
    EXPECT_EQ(text_contains("IM_ABC/CD11", "abc"), 0);
    // A length of -1 checks up to the terminator; tabs and newlines count as printable, and a
    // length of 3 leaves the control byte unchecked.
    EXPECT_EQ(printable_text("ok \t\n", -1), 1);
    EXPECT_EQ(printable_text("bad\x01", 4), 0);
    EXPECT_EQ(printable_text("cut\x01", 3), 1);
}

TEST(Text, HexDumpAndRounding) {
    const unsigned char bytes[18] = {'A', 'B', 0, 0xff, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 'z', '~'};
    std::string dump = owned(dump_hex_text(bytes, sizeof bytes));
    // Each line holds an eight-digit hex offset, sixteen bytes, and their characters with "." for
    // bytes that are not printable; a short last line is padded so its bar lines up.
    EXPECT_EQ(dump,
              "00000000  41 42 00 ff 01 02 03 04 05 06 07 08 09 0a 0b 0c  |AB..............|\n"
              "00000010  7a 7e                                            |z~|\n");
    EXPECT_EQ(owned(dump_hex_text(bytes, 0)), "");
    // Halves round away from zero, both ways.
    EXPECT_DOUBLE_EQ(nearest_whole(2.5), 3.0);
    EXPECT_DOUBLE_EQ(nearest_whole(-2.5), -3.0);
    EXPECT_DOUBLE_EQ(nearest_whole(-2.4), -2.0);

    // mem_clone returns a malloc'd copy, released with std::free; a null source gives null.
    void* copy = mem_clone(bytes, sizeof bytes);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::memcmp(copy, bytes, sizeof bytes), 0);
    std::free(copy);
    EXPECT_EQ(mem_clone(nullptr, 4), nullptr);
}

}  // namespace
