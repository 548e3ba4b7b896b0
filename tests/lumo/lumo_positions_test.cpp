// The text of the read positions kept in a state file.
#include <gtest/gtest.h>

#include "lumo/lumo_positions.h"
#include "lumo_test_util.h"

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

// A program's notes travel beside the positions; a file without notes, as older programs
// wrote it, reads back the same positions and no note; an unsound note line is counted.
TEST(LumoPositions, NotesTravelBesideThePositions) {
    std::map<PositionKey, SavedPosition> entries = {{{"tarvosend", "/data/ring", 0}, {7, 17}}};
    std::map<lumo::NoteKey, std::string> notes = {
        {{"tarvosend", "/data/ring", "resend"}, "12 13 40"},
        {{"odd name", "/with space", "a note"}, "text with\nnewline and %"},
    };
    int skipped = -1;
    std::map<lumo::NoteKey, std::string> read;
    EXPECT_EQ(lumo::parsePositions(lumo::formatPositions(entries, notes), &skipped, &read), entries);
    EXPECT_EQ(skipped, 0);
    EXPECT_EQ(read, notes);

    const std::string older = lumo::formatPositions(entries);
    EXPECT_EQ(older.find("note"), std::string::npos);
    read.clear();
    EXPECT_EQ(lumo::parsePositions(older, &skipped, &read), entries);
    EXPECT_EQ(skipped, 0);
    EXPECT_TRUE(read.empty());

    const std::string bad = older + "note tarvosend resend /data/ring\n" +                // a word short
                            "note tarvosend resend 1%2 /data/ring\n" +                    // cut escape
                            "note tarvosend resend " + std::string(5000, 'x') + " /r\n";  // too long
    read.clear();
    EXPECT_EQ(lumo::parsePositions(bad, &skipped, &read), entries);
    EXPECT_EQ(skipped, 3);
    EXPECT_TRUE(read.empty());
}

// A note kept with writeNow is in the state file at once, with the positions, and a fresh
// process finds it there.
TEST(LumoPositions, NoteWrittenNowIsFoundByTheNextProcess) {
    lumotest::TempDir dir;
    const std::string statefile = dir.sub("state");
    auto& book = lumo::PositionBook::instance();
    book.resetForTests();
    const lumo::NoteKey key{"p", "/l", "resend"};
    book.save({"p", "/l", 0}, {3, 9}, statefile, 100.0);   // the first write of this process
    book.save({"p", "/l", 0}, {3, 10}, statefile, 100.0);  // held back by the interval
    book.setNote(key, "later", statefile, false);
    book.resetForTests();
    EXPECT_EQ(book.note(key, statefile), std::nullopt);
    book.setNote(key, "5 6 7", statefile, true);
    book.resetForTests();
    EXPECT_EQ(book.note(key, statefile), "5 6 7");
    EXPECT_EQ(book.load({"p", "/l", 0}, statefile)->next, 9);
    book.resetForTests();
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
