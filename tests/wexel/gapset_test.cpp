// Gap sets: tracking against a plain set of missing numbers, draining, and the state-file
// block written and read back.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cd11.h"
#include "cd11_config.h"
#include "cd11_gapset.h"
#include "keld/msglog.h"
#include "keld/pf.h"
#include "log_capture.h"
#include "test_config.h"

namespace {

// The frame-set name that every GapSet here is built for; the extreme-numbers test shows that
// numbers passed to track under any other name are ignored.
const std::string kName = "TEST:0";

// The log at a verbosity, captured while alive.
class VerboseLog {
public:
    // The capture member is constructed before this body runs, so it is already capturing when the
    // verbosity rises; the destructor sets the verbosity back to 0 so later tests run quiet.
    explicit VerboseLog(int verbose = 0) { testConfig().omlog()->setVerbose(verbose); }
    ~VerboseLog() { testConfig().omlog()->setVerbose(0); }
    std::string text() { return m_capture.text(); }

private:
    LogCapture m_capture;
};

// The missing numbers of a set, range by range; fails the test when a range is empty or
// the ranges are not ascending and apart.
std::set<int64_t> missingOf(const GapSet& set) {
    // Each gap is the half-open range [m_lowestMissing, m_nextPresent), so {102, 105} yields 102,
    // 103 and 104.
    std::set<int64_t> missing;
    // This starts at INT64_MIN so the first range passes the order check; after that it holds the
    // previous exclusive end, so {1,3} followed by {3,5} fails as touching.
    int64_t previousEnd = INT64_MIN;
    for (int i = 0; i < set.nGaps(); ++i) {
        gap range = set.getGap(i);
        EXPECT_LT(range.m_lowestMissing, range.m_nextPresent) << "range " << i << " is empty";
        EXPECT_GT(range.m_lowestMissing, previousEnd) << "range " << i << " overlaps or touches the one before";
        previousEnd = range.m_nextPresent;
        for (int64_t n = range.m_lowestMissing; n < range.m_nextPresent; ++n) missing.insert(n);
    }
    return missing;
}

std::vector<gap> rangesOf(const GapSet& set) {
    std::vector<gap> ranges;
    for (int i = 0; i < set.nGaps(); ++i) ranges.push_back(set.getGap(i));
    return ranges;
}

// Used after the state-file and AckNack round trips, where the name, the taken flag, both bounds
// and every range must come back unchanged.
void expectSameSet(const GapSet& actual, const GapSet& expected) {
    EXPECT_EQ(actual.frameSet(), expected.frameSet());
    EXPECT_EQ(actual.anyTaken(), expected.anyTaken());
    EXPECT_EQ(actual.lowestSeqNo(), expected.lowestSeqNo());
    EXPECT_EQ(actual.highestSeqNo(), expected.highestSeqNo());
    EXPECT_EQ(rangesOf(actual), rangesOf(expected));
}

// The model: the numbers that are missing, kept one by one; every number is ordinary.
struct Model {
    // The taken flag separates "nothing yet" from a first number of 0, which the lowest and last
    // defaults of 0 and -1 could not do alone.
    bool taken = false;
    int64_t lowest = 0;
    int64_t last = -1;
    std::set<int64_t> missing;

    // Only the first number sets lowest, and nothing is ever added below it. For 100, 105, 103 the
    // missing numbers go from {101..104} to {101, 102, 104}. A repeat, or a number below lowest,
    // erases nothing.
    void track(int64_t s) {
        if (!taken) {
            taken = true;
            lowest = last = s;
        } else if (s > last) {
            for (int64_t n = last + 1; n < s; ++n) missing.insert(n);
            last = s;
        } else {
            missing.erase(s);
        }
    }
};

// A set rebuilt from its own lines of a state-file block, as the receiver's state file
// holds them under the set's name.
std::unique_ptr<GapSet> throughStateFile(const GapSet& set) {
    // stateFields gives the lines that would appear under the set's name; if parm_compile fails,
    // pf stays null and the caller's ASSERT_NE stops the test.
    std::string text = set.stateFields();
    Pf* pf = nullptr;
    EXPECT_EQ(parm_compile(text.c_str(), &pf), 0) << text;
    if (pf == nullptr) return nullptr;
    auto back = std::make_unique<GapSet>(set.frameSet(), pf);
    // The Pf is freed right after construction, and from then on the test reads only the rebuilt
    // set.
    parm_free(pf);
    return back;
}

// A set as the transmitter rebuilds it from an AckNack frame built from it and read back.
std::unique_ptr<GapSet> throughAckNack(GapSet& set) {
    // The frame is serialised and then parsed from a stream as a receiver would see it; the
    // unique_ptr gives the test ownership of the set that gapSet returns.
    CD11Frame built(CD11FrameType::AckNack, &set);
    std::istringstream in(
        std::string(reinterpret_cast<const char*>(built.frameBufPtr()), static_cast<size_t>(built.frameSize())));
    CD11Frame received(in);
    return std::unique_ptr<GapSet>(received.acknackPayload()->gapSet());
}

// A random session of one frame set: a first frame numbered 0 at times, in-order frames,
// holes, repeats, late frames that fill holes, numbers below everything and stray zeros.
std::vector<int64_t> randomSession(std::mt19937_64& random) {
    std::uniform_int_distribution<int> op(0, 99);
    std::uniform_int_distribution<int> length(1, 400);
    std::vector<int64_t> sequence;
    // Sixty percent of sessions open with 0. The first data number is then at least 100, so 0
    // opens a range from 1 upward, and later "below everything" numbers from 1 to 89 fall inside
    // that range and fill it.
    if (op(random) < 60) sequence.push_back(0);
    int64_t last = 100 + op(random);
    sequence.push_back(last);
    std::vector<int64_t> holes;
    // Each step draws op from 0 to 99: 45% in order, 15% jump, 20% fill, 8% repeat, 6% below
    // everything and 6% zero. When there are no holes, a fill draw falls through to the repeat
    // branch.
    for (int i = 0, n = length(random); i < n; ++i) {
        int what = op(random);
        if (what < 45) {
            sequence.push_back(++last);
        } else if (what < 60) {
            // The jump is 2 to 13, and it leaves jump-1 holes: with last 120 and jump 4, the holes
            // are 121, 122 and 123, and 124 is sent.
            int64_t jump = 2 + op(random) % 12;
            for (int64_t k = last + 1; k < last + jump; ++k) holes.push_back(k);
            last += jump;
            sequence.push_back(last);
        } else if (what < 80 && !holes.empty()) {
            size_t at = static_cast<size_t>(op(random)) % holes.size();
            sequence.push_back(holes[at]);
            // The hole is erased so this branch fills it only once, though the repeat branch may
            // still send it again.
            holes.erase(holes.begin() + static_cast<long>(at));
        } else if (what < 88) {
            sequence.push_back(sequence[static_cast<size_t>(op(random)) % sequence.size()]);  // a repeat
        } else if (what < 94) {
            sequence.push_back(op(random) % 90);  // below everything
        } else {
            sequence.push_back(0);
        }
    }
    return sequence;
}

// Each step also checks that opensRange told beforehand whether the number adds a range.
TEST(GapSetModel, RandomSessionsAgreeWithAPlainSetOfMissingNumbers) {
    testConfig();
    // The fixed seed makes every run produce the same 300 sessions, so a failure reported by
    // session and step can be replayed.
    std::mt19937_64 random(5);
    for (int session = 0; session < 300; ++session) {
        std::vector<int64_t> sequence = randomSession(random);
        GapSet set(kName);
        Model model;
        for (size_t i = 0; i < sequence.size(); ++i) {
            // opensRange is asked before track, so its answer is a prediction that is checked
            // against the change in nGaps.
            const bool opens = set.opensRange(sequence[i]);
            const int before = set.nGaps();
            set.track(kName, sequence[i]);
            ASSERT_EQ(opens, set.nGaps() > before) << "session " << session << " step " << i;
            model.track(sequence[i]);
            // Because of missingOf, every step also checks that the ranges stay non-empty,
            // ascending and apart.
            ASSERT_EQ(missingOf(set), model.missing)
                << "session " << session << " step " << i << " number " << sequence[i];
            ASSERT_EQ(set.highestSeqNo(), model.last);
            ASSERT_EQ(set.lowestSeqNo(), model.lowest);
        }
        // Indexes one past the end and below zero both return the empty placeholder gap(0, -1).
        EXPECT_EQ(set.getGap(set.nGaps()), gap(0, -1));
        EXPECT_EQ(set.getGap(-1), gap(0, -1));

        std::unique_ptr<GapSet> back = throughStateFile(set);
        ASSERT_NE(back, nullptr);
        expectSameSet(*back, set);
        expectSameSet(*throughAckNack(set), set);

        std::vector<int64_t> drained;
        // Sessions contain no negative numbers, so -1 cannot be a missing number here and works as
        // the end marker.
        for (int64_t n; (n = set.popHighestMissingSeqNo()) != -1;) drained.push_back(n);
        // The drain order must be highest first, which is the model's missing set read in reverse.
        EXPECT_EQ(drained, std::vector<int64_t>(model.missing.rbegin(), model.missing.rend()));
        EXPECT_EQ(set.nGaps(), 0);
        EXPECT_EQ(set.popHighestMissingSeqNo(), -1);
    }
}

TEST(GapSetTracking, EveryNumberIsOrdinaryFromTheFirstOn) {
    struct Case {
        const char* name;
        std::vector<int64_t> sequence;
        int64_t lowest, last;
        std::vector<gap> gaps;
    };
    // For example, "a late 0" traces as follows: -2 sets lowest, 1 leaves -1 and 0 missing as {-1,
    // 1}, and 0 then fills the top of that range, leaving {-1, 0}.
    const Case cases[] = {
        {"a set holding 0 reports the frame after it missing", {0, 2}, 0, 2, {{1, 2}}},
        {"0 then in order", {0, 1, 2}, 0, 2, {}},
        {"a late 0 fills its gap", {-2, 1, 0}, -2, 1, {{-1, 0}}},
        {"data first", {100, 101, 105}, 100, 105, {{102, 105}}},
        {"a repeat of the last changes nothing", {100, 105, 105}, 100, 105, {{101, 105}}},
        {"a number below every range changes nothing", {100, 105, 50}, 100, 105, {{101, 105}}},
        {"a stray 0 below everything changes nothing", {100, 105, 0}, 100, 105, {{101, 105}}},
        {"filling splits and removes", {100, 101, 105, 103, 102}, 100, 105, {{104, 105}}},
        {"the top of a range", {100, 105, 104}, 100, 105, {{101, 104}}},
        {"negative numbers are ordinary", {-5, 0, 10, 12}, -5, 12, {{-4, 0}, {1, 10}, {11, 12}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GapSet set(kName);
        EXPECT_FALSE(set.anyTaken());
        for (int64_t s : c.sequence) set.track(kName, s);
        EXPECT_TRUE(set.anyTaken());
        EXPECT_EQ(set.lowestSeqNo(), c.lowest);
        EXPECT_EQ(set.highestSeqNo(), c.last);
        EXPECT_EQ(rangesOf(set), c.gaps);
        std::unique_ptr<GapSet> back = throughStateFile(set);
        ASSERT_NE(back, nullptr);
        expectSameSet(*back, set);
    }
}

// Tracking under other names leaves the untaken defaults 0 and -1. The single range {2, INT64_MAX}
// is far too wide for missingOf, so it is compared directly. Popping takes INT64_MAX-1, the top of
// the range, and tracking 2 fills its bottom.
TEST(GapSetTracking, OtherFrameSetsAndExtremeNumbersAreSafe) {
    GapSet set(kName);
    set.track("TEST:1", 100);
    set.track("TEST", 100);
    EXPECT_EQ(set.lowestSeqNo(), 0);
    EXPECT_EQ(set.highestSeqNo(), -1);
    set.track(kName, 1);
    set.track(kName, INT64_MAX);
    // Repeating the highest number and sending INT64_MIN, which is below everything, must both
    // leave the set as it was.
    set.track(kName, INT64_MAX);
    set.track(kName, INT64_MIN);
    EXPECT_EQ(set.highestSeqNo(), INT64_MAX);
    EXPECT_EQ(rangesOf(set), (std::vector<gap>{{2, INT64_MAX}}));
    EXPECT_EQ(set.popHighestMissingSeqNo(), INT64_MAX - 1);
    set.track(kName, 2);
    EXPECT_EQ(rangesOf(set), (std::vector<gap>{{3, INT64_MAX - 1}}));
}

TEST(GapSetTracking, GapsAndFillsAreLogged) {
    testConfig();
    // Verbosity 3 is needed for these messages. The gap message names 105 as the exclusive end,
    // and the removal message names the range as it was before 103 split it.
    VerboseLog log(3);
    GapSet set(kName);
    for (int64_t s : {100, 101, 105, 103}) set.track(kName, s);
    EXPECT_NE(log.text().find("*** GAP DETECTED *** in frameSet 'TEST:0' FROM: 102 TO: 105"), std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("Removing incoming sequence #103 from extant gap 102->105"), std::string::npos)
        << log.text();
}

TEST(GapSetDrain, HighestFirstThenMinusOne) {
    GapSet set(kName);
    EXPECT_EQ(set.popHighestMissingSeqNo(), -1);
    ASSERT_TRUE(set.pushGap({102, 105}));
    ASSERT_TRUE(set.pushGap({110, 111}));
    // An empty range and a reversed range are both refused and add nothing to the drain.
    EXPECT_FALSE(set.pushGap({7, 7}));
    EXPECT_FALSE(set.pushGap({9, 3}));
    std::vector<int64_t> drained;
    for (int64_t n; (n = set.popHighestMissingSeqNo()) != -1;) drained.push_back(n);
    // The drain takes 110 from {110, 111} first, then works down {102, 105}, and returns -1 once
    // both ranges are gone.
    EXPECT_EQ(drained, (std::vector<int64_t>{110, 104, 103, 102}));
}

// ------------------------------------------------------------------ state file

TEST(GapSetState, BlocksAreReadBackWithTheirRangesChecked) {
    testConfig();
    struct Case {
        const char* name;
        const char* block;
        int64_t lowest, last;
        std::vector<gap> gaps;
        const char* complaint;  // null: none
    };
    // The cases show the rules. A gaps list with an odd count drops every range. A bad pair drops
    // only that pair. Overlapping or descending ranges are dropped while later ascending ones are
    // kept. A missing lowest_sequence reads as 0.
    const Case cases[] = {
        {"ranges",
         "lowest_sequence 7\nlast_sequence 20\ngaps &Tbl{\n10\n12\n15\n16\n}\n",
         7,
         20,
         {{10, 12}, {15, 16}},
         nullptr},
        {"odd gaps list",
         "lowest_sequence 7\nlast_sequence 20\ngaps &Tbl{\n10\n12\n15\n}\n",
         7,
         20,
         {},
         "Malformed gaps table in statefile for frame-set 'TEST:0': odd number of values. Ignoring gaps."},
        {"reversed range",
         "last_sequence 20\ngaps &Tbl{\n12\n10\n15\n16\n}\n",
         0,
         20,
         {{15, 16}},
         "frame-set 'TEST:0': range 12->10"},
        {"empty range", "last_sequence 20\ngaps &Tbl{\n5\n5\n}\n", 0, 20, {}, "range 5->5"},
        // Tracking keeps ranges ascending and apart; a file that says otherwise was altered.
        {"overlapping or descending ranges",
         "last_sequence 50\ngaps &Tbl{\n10\n15\n12\n20\n30\n40\n1\n3\n}\n",
         0,
         50,
         {{10, 15}, {30, 40}},
         "range 12->20 is not above the range before it"},
        {"bases and junk",
         "lowest_sequence 0x10\nlast_sequence 010\ngaps &Tbl{\nabc\n3\n}\n",
         16,
         8,
         {{0, 3}},
         nullptr},
        {"no keys", "", 0, -1, {}, nullptr},
        {"0 taken", "lowest_sequence 0\nlast_sequence 0\ntaken yes\n", 0, 0, {}, nullptr},
        {"none taken yet", "lowest_sequence 0\nlast_sequence -1\ntaken no\n", 0, -1, {}, nullptr},
        // Written before "taken" existed: a last number of 0 or below meant none yet.
        {"older block at 0", "lowest_sequence 0\nlast_sequence 0\n", 0, -1, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pf* pf = nullptr;
        ASSERT_EQ(parm_compile(c.block, &pf), 0);
        // The capture starts after parsing, so it holds only what the GapSet constructor logs,
        // even at verbosity 0.
        VerboseLog log;
        GapSet set(kName, pf);
        parm_free(pf);
        EXPECT_EQ(set.lowestSeqNo(), c.lowest);
        EXPECT_EQ(set.highestSeqNo(), c.last);
        // In every case the taken flag must match whether the last number read is something other
        // than -1.
        EXPECT_EQ(set.anyTaken(), c.last != -1);
        EXPECT_EQ(rangesOf(set), c.gaps);
        if (c.complaint) {
            EXPECT_NE(log.text().find(c.complaint), std::string::npos) << log.text();
        } else {
            // A case with no expected complaint must log nothing at all.
            EXPECT_EQ(log.text(), "");
        }
    }
}

}  // namespace
