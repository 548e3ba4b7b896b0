// AckNack payloads: built from gap sets, read back into gap sets, and hostile ones refused.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cd11.h"
#include "cd11_gapset.h"
#include "datapath_util.h"
#include "keld/process.h"

namespace {

using datapath::Bytes;

constexpr int kGapCountAt = 36;
constexpr int kGapsAt = 40;

std::vector<gap> rangesOf(const GapSet& set) {
    std::vector<gap> ranges;
    for (int i = 0; i < set.nGaps(); ++i) ranges.push_back(set.getGap(i));
    return ranges;
}

GapSet setWith(const std::string& name, std::initializer_list<int64_t> sequence) {
    GapSet set(name);
    for (int64_t s : sequence) set.track(name, s);
    return set;
}

TEST(AckNack, BuildThenReadBackKeepsTheGapSet) {
    testConfig();
    struct Case {
        std::string name;
        std::vector<int64_t> sequence;
        int payloadSize;
    };
    const Case cases[] = {
        {"TARVOSND:0", {}, 40},
        {"TARVOSND:0", {0, 1, 2}, 40},
        {"TARVOSND:0", {0, 100, 101}, 56},
        {"TEST:0", {100, 101, 105, 103, 110}, 40 + 3 * 16},
        {"A B{#}:\"x\"", {5, 9}, 56},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GapSet set(c.name);
        for (int64_t s : c.sequence) set.track(c.name, s);
        CD11Frame built(CD11FrameType::AckNack, &set);
        EXPECT_EQ(built.payloadSize(), c.payloadSize);
        EXPECT_EQ(built.header()->sequenceNumber(), 0);

        std::shared_ptr<CD11Frame> read = datapath::readFrame(datapath::bytesOf(built));
        CD11AckNackPayload* acknack = read->acknackPayload();
        ASSERT_NE(acknack, nullptr);
        EXPECT_EQ(acknack->gapCount(), set.nGaps());
        EXPECT_EQ(acknack->getGap(acknack->gapCount()), gap(0, -1));
        EXPECT_EQ(acknack->getGap(-1), gap(0, -1));
        std::unique_ptr<GapSet> back(acknack->gapSet());
        EXPECT_EQ(back->frameSet(), set.frameSet());
        EXPECT_EQ(back->lowestSeqNo(), set.lowestSeqNo());
        EXPECT_EQ(back->highestSeqNo(), set.highestSeqNo());
        EXPECT_EQ(rangesOf(*back), rangesOf(set));
    }
}

TEST(AckNack, TheFrameSetFieldHoldsTwentyCharacters) {
    testConfig();
    GapSet shortName("TARVOSND:0");
    CD11Frame frame(CD11FrameType::AckNack, &shortName);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.payloadBufPtr()), 20),
              std::string("TARVOSND:0") + std::string(10, '\0'));

    GapSet longName("ABCDEFGH:IJKLMNOPQRSTUVW");
    CD11Frame cut(CD11FrameType::AckNack, &longName);
    EXPECT_EQ(cut.acknackPayload()->frameSetAcked(), "ABCDEFGH:IJKLMNOPQRS");
}

TEST(AckNack, TheDumpListsTheRanges) {
    testConfig();
    GapSet set = setWith("TEST:0", {100, 101, 105});
    CD11Frame frame(CD11FrameType::AckNack, &set);
    EXPECT_EQ(frame.acknackPayload()->toString(),
              "\tFrame payload\n"
              "\t\tFrame Set Acked\t\tTEST:0\n"
              "\t\tLowest Seq. No.\t\t100\n"
              "\t\tHighest Seq. No.\t105\n"
              "\t\tGap Count\t\t1\n"
              "\t\tGaps:\n"
              "\t\t\t[102, 105)\n"
              "\t\tAckNack Payload size:\t56 bytes\n"
              "\t\tAckNack Payload (size%4):\t0 => PASS\n");
}

TEST(AckNack, SetGapStaysInsideThePayload) {
    testConfig();
    GapSet set = setWith("TEST:0", {100, 105});
    CD11Frame frame(CD11FrameType::AckNack, &set);
    CD11AckNackPayload* acknack = frame.acknackPayload();
    acknack->setGap(0, gap(101, 104));
    EXPECT_EQ(acknack->getGap(0), gap(101, 104));
    EXPECT_THROW(acknack->setGap(1, gap(1, 2)), Cd11Exception);
    EXPECT_THROW(acknack->setGap(-1, gap(1, 2)), Cd11Exception);
    acknack->gapCount(1000);  // a count the payload cannot hold yields only the gaps it holds
    EXPECT_EQ(acknack->gapsHeld(), 1);
    EXPECT_EQ(acknack->getGap(1), gap(0, -1));
}

TEST(AckNack, ASetTooLargeForOneFrameSendsItsHighestRanges) {
    testConfig();
    GapSet set = setWith("TEST:0", {100, 102, 104, 106, 108, 110});  // gaps 101, 103, 105, 107, 109
    long saved = lumo_max_data_bytes();
    set_lumo_max_data_bytes(CD11AckNackPayload::kFixedSize + 3 * CD11AckNackPayload::kGapSize);
    std::unique_ptr<GapSet> sent;
    try {
        CD11Frame frame(CD11FrameType::AckNack, &set);
        sent.reset(datapath::readFrame(datapath::bytesOf(frame))->acknackPayload()->gapSet());
    } catch (...) {
        set_lumo_max_data_bytes(saved);
        throw;
    }
    set_lumo_max_data_bytes(saved);
    EXPECT_EQ(rangesOf(*sent), (std::vector<gap>{{105, 106}, {107, 108}, {109, 110}}));
    EXPECT_EQ(sent->highestSeqNo(), 110);
}

// The bytes of an AckNack frame of TEST:0 with the given count and ranges, CRC correct.
Bytes acknackBytes(int32_t count, const std::vector<gap>& ranges, size_t extraBytes = 0) {
    Bytes payload(static_cast<size_t>(kGapsAt) + 16 * ranges.size() + extraBytes, '\0');
    std::memcpy(payload.data(), "TEST:0", 6);
    be64_put(payload.data() + 20, 100);
    be64_put(payload.data() + 28, 200);
    be32_put(payload.data() + kGapCountAt, static_cast<uint32_t>(count));
    for (size_t i = 0; i < ranges.size(); ++i) {
        be64_put(payload.data() + kGapsAt + 16 * i, static_cast<uint64_t>(ranges[i].m_lowestMissing));
        be64_put(payload.data() + kGapsAt + 16 * i + 8, static_cast<uint64_t>(ranges[i].m_nextPresent));
    }
    return datapath::frameAround(CD11FrameType::AckNack, payload);
}

TEST(AckNack, ReceivedCountsThatThePayloadCannotHoldAreRefused) {
    testConfig();
    struct Case {
        const char* name;
        Bytes frame;
    };
    const Case cases[] = {
        {"negative count", acknackBytes(-1, {})},
        {"count above the ranges", acknackBytes(2, {{1, 2}})},
        {"huge count", acknackBytes(INT_MAX, {{1, 2}})},
        {"no room for the count", datapath::frameAround(CD11FrameType::AckNack, Bytes(39, '\0'))},
        {"empty payload", datapath::frameAround(CD11FrameType::AckNack, Bytes())},
    };
    for (const Case& c : cases) EXPECT_THROW(datapath::readFrame(c.frame), Cd11SocketErrorException) << c.name;

    // Bytes after the announced ranges are no harm.
    std::shared_ptr<CD11Frame> loose = datapath::readFrame(acknackBytes(1, {{150, 152}}, 20));
    std::unique_ptr<GapSet> set(loose->acknackPayload()->gapSet());
    EXPECT_EQ(rangesOf(*set), (std::vector<gap>{{150, 152}}));
}

TEST(AckNack, EmptyOrReversedRangesAreNeverReSent) {
    testConfig();
    std::shared_ptr<CD11Frame> frame =
        datapath::readFrame(acknackBytes(5, {{120, 118}, {130, 130}, {140, 142}, {INT64_MAX, INT64_MIN}, {190, 191}}));
    std::unique_ptr<GapSet> set(frame->acknackPayload()->gapSet());
    EXPECT_EQ(set->frameSet(), "TEST:0");
    EXPECT_EQ(set->lowestSeqNo(), 100);
    EXPECT_EQ(set->highestSeqNo(), 200);
    std::vector<int64_t> resent;
    for (int64_t n; (n = set->popHighestMissingSeqNo()) != -1;) resent.push_back(n);
    EXPECT_EQ(resent, (std::vector<int64_t>{190, 141, 140}));
    EXPECT_NE(frame->toString().find("\t\tGap Count\t\t5\n\t\tGaps:\n\t\t\t[140, 142)\n\t\t\t[190, 191)\n"),
              std::string::npos);
}

}  // namespace
