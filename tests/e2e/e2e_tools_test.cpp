// The pieces of cd11check and cd11proxy that need no process: reading the frame of a CD11
// packet, the comparison counts, and the relay's command line and control commands.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Pkt.h"
#include "frame_compare.h"
#include "keld/byteorder.h"
#include "keld/tbl.h"
#include "relay.h"

namespace {

// Length of a CD-1.1 frame header. The trailer offset stored in the header counts from the frame's
// first byte, so the body runs from this offset up to the trailer offset.
constexpr int kFrameHeaderSize = 36;
// Fixture frame files are looked up under TARVO_TEST_DATA. The cases name their files relative to
// this folder.
const std::string kFrames = std::string(TARVO_TEST_DATA) + "/cd11-frames/";

// Returns the file's bytes as they are, with no newline handling. A file that cannot be opened is
// recorded as a test failure, but reading still goes on and yields an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The Data-frame body of a fixture frame file (between the header and the trailer).
std::string fixtureBody(const std::string& name) {
    std::string frame = readFile(kFrames + name);
    // Bytes 4 to 7 of the frame hold the big-endian trailer offset. For example, an offset of 1036
    // gives a 1000-byte body starting at byte 36.
    uint32_t trailerOffset = be32_get(frame.data() + 4);
    return frame.substr(kFrameHeaderSize, trailerOffset - kFrameHeaderSize);
}

// A CD11 packet holding the body, with one made-up channel record per channel.
std::string packetOf(const std::string& body) {
    // Channel names for cd11_stuff. The list holds pointers into the strings of names, so names
    // must stay alive until cd11_stuff has returned.
    Tbl* codes = list_new(1);
    std::vector<std::string> names;
    // The body's first four bytes are read as a big-endian channel count. A count of 3 gives the
    // names XX_STA_C0, XX_STA_C1 and XX_STA_C2.
    int32_t channels = static_cast<int32_t>(be32_get(body.data()));
    for (int i = 0; i < channels; ++i) {
        names.push_back("XX_STA_C" + std::to_string(i));
    }
    // Pointers are pushed only after names is complete. Growing the vector could move its strings
    // and leave earlier pointers dangling.
    for (auto& n : names) {
        list_push(codes, n.data());
    }
    char* packet = nullptr;
    int nbytes = 0;
    int size = 0;
    // cd11_stuff hands back a packet buffer and its length in nbytes. The bytes are copied into a
    // string, and the buffer is then released with free.
    int result = cd11_stuff(body.data(), static_cast<int>(body.size()), codes, &packet, &nbytes, &size);
    // The list is freed with no function for its elements, because the strings it points to belong
    // to names.
    list_free(codes, nullptr);
    EXPECT_EQ(result, 0);
    std::string bytes(packet, static_cast<std::size_t>(nbytes));
    free(packet);
    return bytes;
}

// Each fixture body is wrapped in a packet, and frameOfPacket must hand back exactly those body
// bytes. Per the seq comment, the number is the nominal time's whole seconds divided by ten:
// 00:02:50 is 170 s, which gives 17.
TEST(FrameOfPacket, FindsTheBodyAndTheSequenceNumberOfItsNominalTime) {
    struct Case {
        const char* file;
        int64_t seq;  // whole seconds of the nominal time / 10
    };
    const Case cases[] = {
        {"BOSA-3min/6224716.cd11", 0},     // 1970001 00:00:00.000
        {"BOSA-3min/6224733.cd11", 17},    // 1970001 00:02:50.000
        {"LBTB/9720700.cd11", 155984196},  // 2019157 17:26:00.000
    };
    for (const Case& c : cases) {
        std::string body = fixtureBody(c.file);
        std::string packet = packetOf(body);
        std::string_view found;
        int64_t seq = -1;
        // ASSERT ends the test at the first case that cannot be read, since found and seq mean
        // nothing after a refusal.
        ASSERT_TRUE(cd11check::frameOfPacket(packet.data(), static_cast<int>(packet.size()), found, seq)) << c.file;
        EXPECT_EQ(seq, c.seq) << c.file;
        EXPECT_EQ(found, body) << c.file;
    }
}

TEST(FrameOfPacket, RefusesPacketsWithoutAReadableFrame) {
    std::string good = packetOf(fixtureBody("BOSA-3min/6224716.cd11"));
    // The body starts after the packet header plus one channel record per channel. The packet's
    // channel count is read from bytes 4 to 7.
    const std::size_t bodyStart = CD11_PKT_HEADER_SIZE + be32_get(good.data() + 4) * CD11_CHANNEL_RECORD_SIZE;
    std::string badTime = good;
    // Changing a single character keeps the packet's length and layout, so only the check of the
    // nominal time can refuse it.
    badTime[bodyStart + CD11_BODY_NOMINAL_TIME_OFFSET + 4] = '9';  // day 900 of the year
    std::string noChannels = good;
    // The packet header now claims zero channels. The test expects such a packet to be refused
    // too.
    be32_put(noChannels.data() + 4, 0);
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty", ""},
        {"header only", good.substr(0, CD11_PKT_HEADER_SIZE)},
        {"cut in the body", good.substr(0, good.size() / 2)},
        {"no channel", noChannels},
        {"impossible nominal time", badTime},
    };
    // Every broken packet must be refused with seq left at its starting value of -1, so a refusal
    // writes no sequence number.
    for (const Case& c : cases) {
        std::string_view body;
        int64_t seq = -1;
        EXPECT_FALSE(cd11check::frameOfPacket(c.bytes.data(), static_cast<int>(c.bytes.size()), body, seq)) << c.what;
        EXPECT_EQ(seq, -1) << c.what;
    }
    // addPacket returns false for a packet whose time cannot be read. It counts that packet under
    // unreadable, not under frames.
    cd11check::FrameIndex index;
    EXPECT_FALSE(cd11check::addPacket(index, badTime.data(), static_cast<int>(badTime.size()), 7));
    EXPECT_EQ(index.unreadable, 1);
    EXPECT_EQ(index.frames, 0);
}

// An index of frames given as (number, body id) pairs: the body id stands for the bytes.
cd11check::FrameIndex indexOf(const std::vector<std::pair<int64_t, int>>& frames) {
    // Each pair becomes one entry filed under its number. Several pairs with the same number give
    // several entries under that number.
    cd11check::FrameIndex index;
    int pktid = 0;
    for (auto [seq, body] : frames) {
        cd11check::FrameEntry e;
        e.seq = seq;
        // Every entry gets the same size, so in these cases length never tells two bodies apart
        // and only the fingerprint or the comparer can.
        e.size = 100;
        e.fingerprint = static_cast<uint64_t>(body);
        // Packet ids count up from 0 in list order, so a test can name a packet by its position in
        // the list.
        e.pktid = pktid++;
        index.bySeq[seq].push_back(e);
        ++index.frames;
    }
    return index;
}

// In "a copy sent twice", B holds number 2 three times, and the two copies beyond the first count
// as duplicates. Numbers that only B holds are counted nowhere. When A holds two versions of one
// number, a copy in B that matches either of them is enough.
TEST(Compare, CountsMissingDifferingAndDuplicateFrames) {
    struct Case {
        const char* what;
        std::vector<std::pair<int64_t, int>> a, b;
        std::string line;
        std::vector<int64_t> missing, differing;
    };
    const Case cases[] = {
        {"equal",
         {{1, 1}, {2, 2}},
         {{2, 2}, {1, 1}},
         "frames A 2, frames B 2, missing 0, differing 0, duplicates 0",
         {},
         {}},
        {"both empty", {}, {}, "frames A 0, frames B 0, missing 0, differing 0, duplicates 0", {}, {}},
        {"B empty", {{5, 5}, {6, 6}}, {}, "frames A 2, frames B 0, missing 2, differing 0, duplicates 0", {5, 6}, {}},
        {"a hole",
         {{1, 1}, {2, 2}, {3, 3}},
         {{1, 1}, {3, 3}},
         "frames A 3, frames B 2, missing 1, differing 0, duplicates 0",
         {2},
         {}},
        {"a copy sent twice",
         {{1, 1}, {2, 2}},
         {{1, 1}, {2, 2}, {2, 2}, {2, 2}},
         "frames A 2, frames B 4, missing 0, differing 0, duplicates 2",
         {},
         {}},
        {"other bytes",
         {{1, 1}, {2, 2}},
         {{1, 1}, {2, 9}},
         "frames A 2, frames B 2, missing 0, differing 1, duplicates 0",
         {},
         {2}},
        {"a bad copy beside a good one",
         {{4, 4}},
         {{4, 4}, {4, 8}},
         "frames A 1, frames B 2, missing 0, differing 1, duplicates 1",
         {},
         {4}},
        {"frames that only B holds",
         {{1, 1}},
         {{1, 1}, {70, 70}},
         "frames A 1, frames B 2, missing 0, differing 0, duplicates 0",
         {},
         {}},
        {"two versions in A, either is fine",
         {{3, 3}, {3, 4}},
         {{3, 4}},
         "frames A 2, frames B 1, missing 0, differing 0, duplicates 0",
         {},
         {}},
    };
    // indexOf stored the body id as the fingerprint, so comparing fingerprints here decides
    // whether two bodies are the same.
    auto sameBody = [](const cd11check::FrameEntry& a, const cd11check::FrameEntry& b) {
        return cd11check::sameIf(a.fingerprint == b.fingerprint);
    };
    for (const Case& c : cases) {
        cd11check::Comparison result = cd11check::compare(indexOf(c.a), indexOf(c.b), sameBody);
        EXPECT_EQ(cd11check::summaryLine(result), c.line) << c.what;
        EXPECT_EQ(result.missingNumbers, c.missing) << c.what;
        EXPECT_EQ(result.differingNumbers, c.differing) << c.what;
    }
}

TEST(Compare, AsksForTheBytesOnlyWhenLengthAndFingerprintAgree) {
    cd11check::FrameIndex a = indexOf({{1, 1}});
    cd11check::FrameIndex b = indexOf({{1, 1}});
    // B's size, 99, differs from A's 100. compare must therefore call the frame differing without
    // calling the comparer, and asked stays 0.
    b.bySeq[1][0].size = 99;
    int asked = 0;
    auto sameBody = [&](const cd11check::FrameEntry&, const cd11check::FrameEntry&) {
        ++asked;
        return cd11check::Bytes::Same;
    };
    EXPECT_EQ(cd11check::compare(a, b, sameBody).differing, 1);
    EXPECT_EQ(asked, 0);
    // Equal fingerprints are not trusted: the bytes decide.
    cd11check::FrameIndex c = indexOf({{1, 1}});
    auto differentBytes = [](const cd11check::FrameEntry&, const cd11check::FrameEntry&) {
        return cd11check::Bytes::Other;
    };
    EXPECT_EQ(cd11check::compare(a, c, differentBytes).differing, 1);
}

// A CD11 packet without a readable body has no number: one of A is missing unless B holds
// the same bytes, each packet of B standing for one of A.
TEST(Compare, UnreadablePacketsOfAThatBLacksAreMissing) {
    const std::string good = packetOf(fixtureBody("BOSA-3min/6224716.cd11"));
    const std::size_t timeAt =
        CD11_PKT_HEADER_SIZE + be32_get(good.data() + 4) * CD11_CHANNEL_RECORD_SIZE + CD11_BODY_NOMINAL_TIME_OFFSET;
    std::string bad = good;
    bad[timeAt + 4] = '9';  // day 900 of the year
    // otherBad has the same length as bad but different bytes, and its nominal time cannot be read
    // either.
    std::string otherBad = bad;
    otherBad[timeAt + 5] = '9';
    struct Case {
        const char* what;
        std::vector<std::string> a, b;
        std::string line;
        std::vector<int64_t> ids;  // of A
    };
    const Case cases[] = {
        {"B holds the same bytes",
         {good, bad},
         {bad, good},
         "frames A 1, frames B 1, missing 0, differing 0, duplicates 0",
         {}},
        {"B lacks it",
         {good, bad},
         {good},
         "frames A 1, frames B 1, missing 0, differing 0, duplicates 0, unreadable missing 1",
         {1}},
        {"B holds other bytes of the same length",
         {bad},
         {otherBad},
         "frames A 0, frames B 0, missing 0, differing 0, duplicates 0, unreadable missing 1",
         {0}},
        {"A holds it twice, B once",
         {bad, good, bad},
         {bad, good},
         "frames A 1, frames B 1, missing 0, differing 0, duplicates 0, unreadable missing 1",
         {2}},
        {"only B holds one", {good}, {good, bad}, "frames A 1, frames B 1, missing 0, differing 0, duplicates 0", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each packet's position becomes its pktid, which lets sameBytes look up the real bytes of
        // both packets in the case's vectors.
        auto indexOfPackets = [](const std::vector<std::string>& packets) {
            cd11check::FrameIndex index;
            for (std::size_t i = 0; i < packets.size(); ++i)
                cd11check::addPacket(index, packets[i].data(), static_cast<int>(packets[i].size()),
                                     static_cast<int>(i));
            return index;
        };
        // at() throws if a pktid falls outside its case's packets, instead of reading past the end
        // of the vector.
        auto sameBytes = [&](const cd11check::FrameEntry& ea, const cd11check::FrameEntry& eb) {
            return cd11check::sameIf(c.a.at(static_cast<std::size_t>(ea.pktid)) ==
                                     c.b.at(static_cast<std::size_t>(eb.pktid)));
        };
        // In "A holds it twice, B once", B's single copy matches only one of A's two unreadable
        // copies. The one at position 2 is then reported missing.
        cd11check::Comparison result = cd11check::compare(indexOfPackets(c.a), indexOfPackets(c.b), sameBytes);
        EXPECT_EQ(cd11check::summaryLine(result), c.line);
        EXPECT_EQ(result.unreadableMissingIds, c.ids);
    }
}

// A packet pushed out of its lumo between the first reading and the comparison of its bytes
// (a ring that wraps while the check runs) decides nothing: its number is counted apart,
// neither differing nor missing, unless another packet of the number differs.
TEST(Compare, PacketsPushedOutBeforeTheirBytesAreComparedAreCountedApart) {
    struct Case {
        const char* what;
        std::vector<std::pair<int64_t, int>> a, b;
        std::vector<int> goneA, goneB;  // packet ids no longer in their lumo
        std::string line;
        std::vector<int64_t> differing, pushedOut;
    };
    const Case cases[] = {
        {"B's packet pushed out",
         {{1, 1}, {2, 2}},
         {{1, 1}, {2, 2}},
         {},
         {1},
         "frames A 2, frames B 2, missing 0, differing 0, duplicates 0, pushed out 1",
         {},
         {2}},
        {"A's packet pushed out",
         {{1, 1}, {2, 2}},
         {{1, 1}, {2, 2}},
         {0},
         {},
         "frames A 2, frames B 2, missing 0, differing 0, duplicates 0, pushed out 1",
         {},
         {1}},
        {"other bytes are told by the fingerprint alone",
         {{1, 1}},
         {{1, 9}},
         {},
         {0},
         "frames A 1, frames B 1, missing 0, differing 1, duplicates 0",
         {1},
         {}},
        {"a copy that differs beside one pushed out",
         {{4, 4}},
         {{4, 4}, {4, 8}},
         {},
         {0},
         "frames A 1, frames B 2, missing 0, differing 1, duplicates 1",
         {4},
         {}},
        {"either version of A may decide",
         {{3, 3}, {3, 3}},
         {{3, 3}},
         {0},
         {},
         "frames A 2, frames B 1, missing 0, differing 0, duplicates 0",
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto isIn = [](const std::vector<int>& ids, int id) {
            return std::find(ids.begin(), ids.end(), id) != ids.end();
        };
        auto sameBody = [&](const cd11check::FrameEntry& a, const cd11check::FrameEntry& b) {
            // A Gone answer stands for a packet that is no longer in its lumo when its bytes are
            // asked for. Either side being gone gives that answer.
            if (isIn(c.goneA, a.pktid) || isIn(c.goneB, b.pktid)) return cd11check::Bytes::Gone;
            return cd11check::sameIf(a.fingerprint == b.fingerprint);
        };
        // In "other bytes are told by the fingerprint alone", B's packet is gone. The fingerprints
        // differ, though, so the frame counts as differing, not as pushed out.
        cd11check::Comparison result = cd11check::compare(indexOf(c.a), indexOf(c.b), sameBody);
        EXPECT_EQ(cd11check::summaryLine(result), c.line);
        EXPECT_EQ(result.differingNumbers, c.differing);
        EXPECT_EQ(result.pushedOutNumbers, c.pushedOut);
    }
    // An unreadable packet of A whose copy in B was pushed out is not missing either.
    cd11check::FrameIndex a, b;
    // Forty bytes of 'j' hold no readable frame, so both indexes file this packet as unreadable.
    // Because the comparer answers Gone, the summary counts it as pushed out, not as missing.
    const std::string junk(40, 'j');
    cd11check::addPacket(a, junk.data(), static_cast<int>(junk.size()), 0);
    cd11check::addPacket(b, junk.data(), static_cast<int>(junk.size()), 0);
    auto gone = [](const cd11check::FrameEntry&, const cd11check::FrameEntry&) { return cd11check::Bytes::Gone; };
    EXPECT_EQ(cd11check::summaryLine(cd11check::compare(a, b, gone)),
              "frames A 0, frames B 0, missing 0, differing 0, duplicates 0, pushed out 1");
}

// Consecutive numbers merge into a run written as first-last. After maxRuns runs, the rest is
// given as a count of the numbers left: {5,7,8,9,12} with 2 runs leaves only 12, so the count is
// 1. {1,2,3} with 0 runs leaves all three numbers, so the count is 3.
TEST(RunsText, ListsRunsOfNumbersUpToALimit) {
    struct Case {
        std::vector<int64_t> numbers;
        std::size_t maxRuns;
        std::string text;
    };
    const Case cases[] = {
        {{}, 10, ""},
        {{5}, 10, "5"},
        {{5, 7, 8, 9, 12}, 10, "5 7-9 12"},
        {{5, 7, 8, 9, 12}, 2, "5 7-9 ... and 1 more"},
        {{1, 2, 3}, 0, "... and 3 more"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cd11check::runsText(c.numbers, c.maxRuns), c.text);
    }
}

// "P" maps port P to itself, "L=T" listens on L and relays to T, and "A-B" maps each port in the
// range to itself. Ports must lie from 1 to 65535. A reversed range, a range mixed with '=', and
// trailing junk are all refused.
TEST(PortMap, ParsesSinglePortsMappedPortsAndRanges) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<std::pair<int, int>> maps;
    };
    const Case cases[] = {
        {"14000", true, {{14000, 14000}}},
        {"14100=14000", true, {{14100, 14000}}},
        {"14001-14003", true, {{14001, 14001}, {14002, 14002}, {14003, 14003}}},
        {"1", true, {{1, 1}}},
        {"65535", true, {{65535, 65535}}},
        {"0", false, {}},
        {"65536", false, {}},
        {"-5", false, {}},
        {"14003-14001", false, {}},
        {"1-2000", false, {}},  // more ports than a range may hold
        {"1=2-3", false, {}},
        {"12a", false, {}},
        {"=80", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<cd11proxy::PortMap> maps;
        // maps is compared even when parsing fails, so a refused text must leave no port maps
        // behind.
        EXPECT_EQ(cd11proxy::parsePortMap(c.text, maps), c.ok) << c.text;
        std::vector<std::pair<int, int>> got;
        for (auto m : maps) {
            got.emplace_back(m.listenPort, m.targetPort);
        }
        EXPECT_EQ(got, c.maps) << c.text;
    }
}

// Spaces around the command are ignored. cut takes an optional length in seconds, while stall
// needs one. A negative length, an overly large length, or any extra word makes the line invalid.
TEST(ControlCommand, ParsesCutStallResumeAndStats) {
    using Kind = cd11proxy::Command::Kind;
    struct Case {
        const char* line;
        bool ok;
        Kind kind;
        double seconds;
    };
    const Case cases[] = {
        {"cut", true, Kind::Cut, 0.0},
        {"cut 2.5", true, Kind::Cut, 2.5},
        {"  stall 3  ", true, Kind::Stall, 3.0},
        {"resume", true, Kind::Resume, 0.0},
        {"stats", true, Kind::Stats, 0.0},
        {"stall", false, Kind::Stats, 0.0},  // a stall needs its length
        {"stall -1", false, Kind::Stats, 0.0},
        {"stall 1e9", false, Kind::Stats, 0.0},
        {"stall 99999999", false, Kind::Stats, 0.0},
        {"cut 1 2", false, Kind::Stats, 0.0},
        {"resume now", false, Kind::Stats, 0.0},
        {"explode", false, Kind::Stats, 0.0},
        {"", false, Kind::Stats, 0.0},
    };
    for (const Case& c : cases) {
        auto command = cd11proxy::parseCommand(c.line);
        // ASSERT stops the test before a command that failed to parse would be dereferenced. The
        // kind and seconds of refused cases are never read.
        ASSERT_EQ(command.has_value(), c.ok) << c.line;
        if (command) {
            EXPECT_EQ(command->kind, c.kind) << c.line;
            EXPECT_DOUBLE_EQ(command->seconds, c.seconds) << c.line;
        }
    }
}

}  // namespace
