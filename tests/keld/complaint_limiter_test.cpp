// Repeated complaints told once, then counted.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "keld/complaint_limiter.h"

namespace {

TEST(ComplaintLimiter, FirstOfAKindInFullThenCountedPerKind) {
    ComplaintLimiter limiter(3600.0);
    EXPECT_EQ(limiter.admit("type", "frame of type 'Alert' ignored"), "frame of type 'Alert' ignored");
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(limiter.admit("type", "frame of type 'Alert' ignored").has_value());
    EXPECT_EQ(limiter.admit("crc", "bad CRC"), "bad CRC") << "another kind is told at once";
    EXPECT_EQ(limiter.pending("type"), 1000);
    EXPECT_EQ(limiter.pending("crc"), 0);

    std::vector<std::string> lines = limiter.summary();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "frame of type 'Alert' ignored (1000 more like this not logged)");
    EXPECT_TRUE(limiter.summary().empty()) << "a count is told once";
}

TEST(ComplaintLimiter, ADueComplaintCarriesTheCountKeptBack) {
    ComplaintLimiter limiter(0.0);  // every complaint is due
    EXPECT_EQ(limiter.admit("k", "one"), "one");
    EXPECT_EQ(limiter.admit("k", "two"), "two") << "nothing was kept back";

    ComplaintLimiter slow(0.05);
    slow.admit("k", "a");
    EXPECT_FALSE(slow.admit("k", "b").has_value());
    EXPECT_FALSE(slow.admit("k", "c").has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_EQ(slow.admit("k", "d"), "d (2 more like this not logged)");
    EXPECT_EQ(slow.pending("k"), 0);
}

// A caller that looks now and then is given the counts that are due, and only those: a
// count kept back is told even when no complaint of its kind follows.
TEST(ComplaintLimiter, DueSummaryTellsOnlyTheCountsThatAreDue) {
    constexpr double kEverySec = 2.0;
    ComplaintLimiter limiter(kEverySec);
    limiter.admit("early", "first early");
    limiter.admit("early", "second early");
    EXPECT_TRUE(limiter.dueSummary().empty()) << "told just now";
    std::this_thread::sleep_for(std::chrono::duration<double>(kEverySec + 0.2));
    limiter.admit("late", "first late");
    limiter.admit("late", "second late");
    EXPECT_EQ(limiter.dueSummary(), std::vector<std::string>{"second early (1 more like this not logged)"});
    EXPECT_TRUE(limiter.dueSummary().empty()) << "a count is told once";
    EXPECT_EQ(limiter.pending("late"), 1);
}

// A count may be told before it is due, once per interval and kind: the first connection
// that ends tells what was kept back, the many that end after it do not.
TEST(ComplaintLimiter, TellEarlyTellsACountOncePerInterval) {
    ComplaintLimiter limiter(3600.0);
    EXPECT_FALSE(limiter.tellEarly("k").has_value()) << "an unknown kind";
    limiter.admit("k", "a");
    EXPECT_FALSE(limiter.tellEarly("k").has_value()) << "nothing kept back";
    limiter.admit("k", "b");
    limiter.admit("k", "c");
    EXPECT_EQ(limiter.tellEarly("k"), "c (2 more like this not logged)");
    limiter.admit("k", "d");
    EXPECT_FALSE(limiter.tellEarly("k").has_value()) << "told early within the interval";
    EXPECT_EQ(limiter.pending("k"), 1);
    EXPECT_EQ(limiter.summary(), std::vector<std::string>{"d (1 more like this not logged)"});
}

// One subject repeating a kind hides no other's complaint of it: the first of each subject
// in an interval is told in full (up to a bound), and the count line names the subjects it
// counts (up to a bound, then how many more).
TEST(ComplaintLimiter, EachSubjectIsToldOrNamedInTheCount) {
    ComplaintLimiter limiter(3600.0);
    EXPECT_EQ(limiter.admit("k", "junk 1", "station 'JUNK'"), "junk 1");
    EXPECT_FALSE(limiter.admit("k", "junk 2", "station 'JUNK'").has_value());
    EXPECT_EQ(limiter.admit("k", "good 1", "station 'GOOD'"), "good 1") << "another subject is told at once";
    EXPECT_FALSE(limiter.admit("k", "good 2", "station 'GOOD'").has_value());
    EXPECT_FALSE(limiter.admit("k", "junk 3", "station 'JUNK'").has_value());
    EXPECT_EQ(limiter.summary(),
              std::vector<std::string>{"junk 3 (3 more like this not logged) for station 'JUNK', station 'GOOD'"});

    // Many subjects: kMaxSubjectsTold of them told per interval, the rest counted.
    ComplaintLimiter many(3600.0);
    constexpr size_t kSubjects = ComplaintLimiter::kMaxSubjectsTold + ComplaintLimiter::kMaxSubjectsNamed + 3;
    size_t told = 0;
    for (size_t i = 0; i < kSubjects; ++i)
        if (many.admit("k", "x", "S" + std::to_string(i))) ++told;
    EXPECT_EQ(told, ComplaintLimiter::kMaxSubjectsTold);
    std::string named;
    for (size_t i = ComplaintLimiter::kMaxSubjectsTold; i < kSubjects - 3; ++i)
        named += (named.empty() ? "" : ", ") + ("S" + std::to_string(i));
    EXPECT_EQ(many.summary(), std::vector<std::string>{"x (" + std::to_string(kSubjects - told) +
                                                       " more like this not logged) for " + named + " and 3 more"});
}

TEST(ComplaintLimiter, KindsAreBoundedAndShareTheRest) {
    ComplaintLimiter limiter(3600.0);
    for (size_t i = 0; i < ComplaintLimiter::kMaxKinds + 500; ++i) limiter.admit("kind" + std::to_string(i), "x");
    // The first kMaxKinds kinds have their own entries; every later one lands in "other",
    // which was told once and has counted the other 499.
    EXPECT_EQ(limiter.pending("kind99999"), 499);
    EXPECT_EQ(limiter.summary().size(), 1u);
}

TEST(ComplaintLimiter, ManyThreadsCountEveryComplaint) {
    ComplaintLimiter limiter(3600.0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) limiter.admit("k", "x");
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(limiter.pending("k"), 3999);
}

}  // namespace
