// Gap sets: the sequence numbers of one CD-1.1 frame set (frame creator ":" frame
// destination) and the ranges of numbers still missing among them.
//
// The receiver lets one set per frame set track every frame it reads, sends the set in
// AckNack frames and keeps it in its state file; the transmitter rebuilds a set from each
// AckNack frame and takes the missing numbers out of it, highest first, to send again.
//
// A set is either empty ("none yet": no number taken) or in step with a last number; every
// number, 0 and negative ones included, is an ordinary sequence number. Only the caller
// decides which frames a set may track (the receiver lets a set track the Data frames that
// it stored for the station that owns the set).
//
// The ranges are kept ordered by their lowest number: finding the range that holds a
// number, filling or splitting it, and opening a range above the last are logarithmic in
// the number of ranges, so that a set of many ranges costs each frame little.
//
// A set has no lock: its callers guard it.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <string>

class CD11Frame;
struct Pf;

// A half-open range of missing sequence numbers: m_lowestMissing <= n < m_nextPresent.
struct gap {
    int64_t m_lowestMissing = 0;
    int64_t m_nextPresent = 0;

    gap() = default;
    gap(int64_t lowestMissing, int64_t nextPresent) : m_lowestMissing(lowestMissing), m_nextPresent(nextPresent) {}
    // True when the range holds at least one number.
    bool valid() const { return m_lowestMissing < m_nextPresent; }
    bool operator==(const gap&) const = default;
};

class GapSet {
public:
    // A set that has taken no number yet (lowest 0, last -1, no range).
    explicit GapSet(const std::string& frameSet);
    // A set rebuilt from its block of the receiver's state file (the caller keeps the
    // tree). Absent keys keep their initial values; a gaps list of odd length is ignored
    // and an empty or reversed range is dropped, each with a complaint. A block without
    // "taken" (written before that key existed) counts as having taken a number when its
    // last number is above 0 or it holds a range.
    GapSet(const std::string& frameSet, Pf* pf);
    ~GapSet();

    // Folds the frame's header sequence number into the set when the frame belongs to
    // this frame set; a null frame or another frame set's frame changes nothing. The first
    // number taken becomes the lowest and the last; a higher one opens a range when it
    // skips numbers (or widens the highest range when that one holds the last number); a
    // lower or equal one fills the range holding it.
    void track(std::shared_ptr<CD11Frame> frame);
    // The same for a sequence number that arrived in the named frame set.
    void track(const std::string& frameSet, int64_t sequenceNumber);
    // Whether tracking the number would add a missing range: one that skips numbers above
    // the last, or one inside a range that it would split in two.
    bool opensRange(int64_t sequenceNumber) const;

    // The set's lines of its block in the receiver's state file (its numbers and ranges,
    // each indented by kStateFieldIndent), which the constructor from a block reads back. The
    // receiver's state file frames the block and adds its own lines.
    std::string stateFields() const;

    // The number of missing ranges.
    int nGaps() const;
    // The range at the index in ascending order, or {0, -1} outside 0..nGaps()-1. It walks
    // from the lowest range: forEachGap visits many ranges at less cost.
    gap getGap(int index) const;
    // Calls visit(gap) for every range from the index `from` on, in ascending order.
    template <typename Visit>
    void forEachGap(Visit&& visit, long from = 0) const {
        if (from < 0) from = 0;
        if (from >= static_cast<long>(m_gaps.size())) return;
        for (auto it = std::next(m_gaps.begin(), from); it != m_gaps.end(); ++it) visit(gap(it->first, it->second));
    }
    // Whether the set has taken a number (false: "none yet").
    bool anyTaken() const { return m_anyTaken; }
    // The first number taken (0 while none is), and its setter; setting either number
    // puts the set in step (as when a set is rebuilt from an AckNack frame).
    int64_t lowestSeqNo() const { return m_lowestSequenceNumber; }
    void lowestSeqNo(int64_t number) {
        m_lowestSequenceNumber = number;
        m_anyTaken = true;
    }
    // The highest number the set is in step with (-1 while none is taken), and its setter.
    int64_t highestSeqNo() const { return m_lastSequenceNumber; }
    void highestSeqNo(int64_t number) {
        m_lastSequenceNumber = number;
        m_anyTaken = true;
    }
    // A copy of the frame-set name.
    std::string frameSet() const { return m_frameSet; }

    // Takes the highest missing number out of the set and returns it; -1 when none is
    // missing. Successive calls yield every missing number once, highest first.
    int64_t popHighestMissingSeqNo();
    // Adds a range unchanged (used when a set is rebuilt from an AckNack frame); the ranges
    // are kept in the order of their lowest numbers, and a range of the same lowest number as
    // one held widens that one. Returns false, and keeps nothing, for an empty or reversed
    // range, which holds no missing number.
    bool pushGap(const gap& range);
    // Drops the lowest `count` ranges (all when count is larger), complaining on the first
    // drop and then on one in 100, naming `why`. Returns the number dropped.
    long dropLowestGaps(long count, const std::string& why);

    static constexpr int64_t kNoneTaken = -1;
    // The most missing ranges that tracking keeps: beyond it the lowest ranges are dropped,
    // with a complaint, so that a peer cannot grow a set (and the state file) without limit.
    static constexpr long kMaxGaps = 100000;
    // The indent of each line of stateFields(); the receiver's state file indents its own
    // lines inside a set's block the same way, byte for byte.
    static constexpr const char* kStateFieldIndent = "      ";

private:
    bool lastRangeEndsAbove() const;
    void detectGap(int64_t sequenceNumber);
    void fillGap(int64_t sequenceNumber);
    void readGaps(Pf* pf);
    void limitGaps();

    std::string m_frameSet;
    bool m_anyTaken = false;
    int64_t m_lowestSequenceNumber = 0;
    int64_t m_lastSequenceNumber = kNoneTaken;
    // The missing ranges: lowest missing number -> next present number.
    std::map<int64_t, int64_t> m_gaps;
    long m_gapTrims = 0;  // how often limitGaps dropped ranges
};
