// The text of the read positions kept in a state file.
#include <gtest/gtest.h>

#include "lumo/lumo_positions.h"

namespace {

using lumo::PositionKey;
using lumo::SavedPosition;

TEST(LumoPositions, TextRoundTripsOddNames) {
    std::map<PositionKey, SavedPosition> entries = {
        {{"tarvosend", "/data/ring", 0}, {0x0123456789ABCDEFULL, 17}},
        {{"tarvosend", "/data/ring", 1}, {1, 0}},
        {{"my prog", "/with space/and%percent\nnewline", 3}, {~0ULL, 1LL << 40}},
        {{"", "", 0}, {5, 6}},
    };
    int skipped = -1;
    EXPECT_EQ(lumo::parsePositions(lumo::formatPositions(entries), &skipped), entries);
    EXPECT_EQ(skipped, 0);
}

TEST(LumoPositions, UnsoundLinesAreSkippedAndCounted) {
    const char* bad[] = {
        "position tarvosend 0 00ff 12",                          // a word short
        "position tarvosend 0 00ff 12 /r extra",                 // a word too many
        "place tarvosend 0 00ff 12 /r",                          // unknown entry
        "position tarvosend -1 00ff 12 /r",                      // negative order
        "position tarvosend 99999999 00ff 12 /r",                // order out of range
        "position tarvosend 0 xyz 12 /r",                        // generation not hex
        "position tarvosend 0 00ff -4 /r",                       // negative id
        "position tarvosend 0 00ff 12x /r",                      // trailing junk
        "position tar%2 0 00ff 12 /r",                           // cut escape
        "position tarvosend 0 00ff 99999999999999999999999 /r",  // id out of range
    };
    std::string text = "# comment\nposition good 0 0a 5 /r\n\n";
    for (const char* line : bad) {
        text += std::string(line) + "\n";
    }
    int skipped = 0;
    auto entries = lumo::parsePositions(text, &skipped);
    EXPECT_EQ(skipped, static_cast<int>(std::size(bad)));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.begin()->first.program, "good");
    EXPECT_EQ(entries.begin()->second.next, 5);
    EXPECT_EQ(entries.begin()->second.generation, 10u);
}

TEST(LumoPositions, OrdersAreTheLowestFreeNumbers) {
    auto& book = lumo::PositionBook::instance();
    book.resetForTests();
    EXPECT_EQ(book.claim("p", "/l"), 0);
    EXPECT_EQ(book.claim("p", "/l"), 1);
    EXPECT_EQ(book.claim("p", "/other"), 0);
    book.release({"p", "/l", 0});
    EXPECT_EQ(book.claim("p", "/l"), 0);
    EXPECT_EQ(book.claim("p", "/l"), 2);
    book.resetForTests();
}

}  // namespace
