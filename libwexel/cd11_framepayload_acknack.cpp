// CD11AckNackPayload: the acknowledgement of one frame set (frame type 6): its name, its
// lowest and highest sequence numbers and the ranges still missing, built from a GapSet
// and turned back into one.
#include <algorithm>
#include <memory>
#include <ostream>
#include <sstream>

#include "cd11.h"
#include "cd11_gapset.h"
#include "keld/byteorder.h"
#include "keld/msglog.h"

using namespace cd11lib;

namespace {

// Layout: the frame set name fills bytes 0 to 20, the 8-byte lowest sequence is at 20, the 8-byte
// highest at 28, and the 4-byte gap count at 36. The gaps start at 40. Each gap holds the lowest
// missing number, then the next present number 8 bytes later.
constexpr int kFrameSetAt = 0;
constexpr int kLowestAt = 20;
constexpr int kHighestAt = 28;
constexpr int kGapCountAt = 36;
constexpr int kGapsAt = 40;
constexpr int kNextPresentInGap = 8;

// The most ranges that one frame may carry.
long maxGapsPerFrame() { return (maxPayloadSize() - CD11AckNackPayload::kFixedSize) / CD11AckNackPayload::kGapSize; }

// The ranges of the set that go into the frame: all of them, or, when a frame cannot carry
// them all, the highest ones (the newest, which the transmitter can still find).
int firstGapSent(const GapSet* gaps) {
    // For example, if a frame carried 10 ranges and the set held 13, the excess is 3 and set
    // indices 3 to 12 are sent. With 10 or fewer ranges, the excess is not positive and all ranges
    // are sent.
    long excess = static_cast<long>(gaps->nGaps()) - maxGapsPerFrame();
    return excess > 0 ? static_cast<int>(excess) : 0;
}

}  // namespace

CD11AckNackPayload::CD11AckNackPayload(CD11Frame* frame, GapSet* gaps) : CD11FramePayload(frame) {
    if (gaps == nullptr) throw Cd11Exception("CD11AckNackPayload: constructor given no gap set");
    int first = firstGapSent(gaps);
    int count = gaps->nGaps() - first;
    if (first > 0)
        logComplaint("CD11AckNackPayload: frame set '" + gaps->frameSet() + "' has " + std::to_string(gaps->nGaps()) +
                     " gaps, more than a frame carries; sending the highest " + std::to_string(count));
    // The payload is allocated before any setter runs, because the setters write through the
    // pointers that allocate sets. It holds room for exactly count ranges.
    allocate(kFixedSize + kGapSize * count);
    frameSetAcked(gaps->frameSet());
    lowestSeqNo(gaps->lowestSeqNo());
    highestSeqNo(gaps->highestSeqNo());
    gapCount(count);
    int at = 0;
    // The range at set index `first` lands in payload slot 0, and the following ones fill
    // consecutive slots.
    gaps->forEachGap([&](const gap& range) { setGap(at++, range); }, first);
}

CD11AckNackPayload::CD11AckNackPayload(CD11Frame* frame, SbufStream* in) : CD11FramePayload(frame, in) {
    // Order matters here. The base constructor has already checked the size from the header, then
    // the bytes are read, then the fixed fields are checked, and only then is the gap count read.
    unmarshal(in);
    requireMinSize(kFixedSize, "CD11AckNackPayload");
    checkReceivedGapCount();
}

CD11AckNackPayload::CD11AckNackPayload(CD11Frame* frame, std::istream& in) : CD11FramePayload(frame, in) {
    read(in);
    requireMinSize(kFixedSize, "CD11AckNackPayload");
    checkReceivedGapCount();
}

void CD11AckNackPayload::checkReceivedGapCount() const {
    // The cursor skips to offset 36 and reads the count. The count must fit in the bytes left
    // after the count field: with room for 2 ranges, a count of 3 is rejected by requireRange.
    WireCursor cursor(base(), m_size, "CD11AckNackPayload");
    cursor.skip(kGapCountAt, "fixed fields");
    int32_t count = cursor.i32("gap count");
    cursor.requireRange(count, 0, cursor.remaining() / kGapSize, "gap count");
}

void CD11AckNackPayload::resetPointers() {
    unsigned char* p = base();
    m_frameSet = p + kFrameSetAt;
    m_lowestSeqNo = p + kLowestAt;
    m_highestSeqNo = p + kHighestAt;
    m_gapCount = p + kGapCountAt;
    m_gaps = p + kGapsAt;
}

std::string CD11AckNackPayload::frameSetAcked() const { return getText(m_frameSet, kFrameSetWidth); }
void CD11AckNackPayload::frameSetAcked(const std::string& name) { putText(m_frameSet, kFrameSetWidth, name); }

int64_t CD11AckNackPayload::lowestSeqNo() const { return static_cast<int64_t>(be64_get(m_lowestSeqNo)); }
void CD11AckNackPayload::lowestSeqNo(int64_t number) { be64_put(m_lowestSeqNo, static_cast<uint64_t>(number)); }

int64_t CD11AckNackPayload::highestSeqNo() const { return static_cast<int64_t>(be64_get(m_highestSeqNo)); }
void CD11AckNackPayload::highestSeqNo(int64_t number) { be64_put(m_highestSeqNo, static_cast<uint64_t>(number)); }

int CD11AckNackPayload::gapCount() const { return static_cast<int32_t>(be32_get(m_gapCount)); }
void CD11AckNackPayload::gapCount(int count) { be32_put(m_gapCount, static_cast<uint32_t>(count)); }

int CD11AckNackPayload::gapsHeld() const {
    // The count is clamped to the ranges the payload bytes can hold and never goes below 0. So a
    // count of 5 with room for 3 yields 3, and a count of -2 yields 0. getGap therefore stays
    // inside the buffer.
    int fit = (m_size - kFixedSize) / kGapSize;
    return std::max(0, std::min(gapCount(), fit));
}

gap CD11AckNackPayload::getGap(int index) const {
    // An index out of range returns the reversed range (0, -1) instead of reading memory.
    if (index < 0 || index >= gapsHeld()) return gap(0, -1);
    const unsigned char* at = m_gaps + static_cast<long>(kGapSize) * index;
    return gap(static_cast<int64_t>(be64_get(at)), static_cast<int64_t>(be64_get(at + kNextPresentInGap)));
}

void CD11AckNackPayload::setGap(int index, const gap& range) {
    // The bound is the number of slots allocated, not gapCount, so ranges can be written before or
    // after the count field is set.
    if (index < 0 || index >= (m_size - kFixedSize) / kGapSize)
        throw Cd11Exception("CD11AckNackPayload::setGap: index " + std::to_string(index) +
                            " outside the gaps the payload was sized for");
    unsigned char* at = m_gaps + static_cast<long>(kGapSize) * index;
    be64_put(at, static_cast<uint64_t>(range.m_lowestMissing));
    be64_put(at + kNextPresentInGap, static_cast<uint64_t>(range.m_nextPresent));
}

GapSet* CD11AckNackPayload::gapSet() const {
    // The returned set is allocated with new and belongs to the caller; toString wraps it in a
    // unique_ptr.
    auto* set = new GapSet(frameSetAcked());
    set->lowestSeqNo(lowestSeqNo());
    set->highestSeqNo(highestSeqNo());
    for (int i = 0; i < gapsHeld(); ++i) set->pushGap(getGap(i));  // empty or reversed ranges are not kept
    return set;
}

std::string CD11AckNackPayload::toString() const {
    std::unique_ptr<GapSet> set(gapSet());
    std::ostringstream text;
    text << "\tFrame payload\n";
    text << "\t\tFrame Set Acked\t\t" << msglog_shown(set->frameSet()) << "\n";
    text << "\t\tLowest Seq. No.\t\t" << set->lowestSeqNo() << "\n";
    text << "\t\tHighest Seq. No.\t" << set->highestSeqNo() << "\n";
    // Gap Count shows the raw field, while the listed ranges come from the rebuilt set. The two
    // can differ when ranges were clamped or dropped. Each range prints as half-open, from the
    // lowest missing number up to the next present one.
    text << "\t\tGap Count\t\t" << gapCount() << "\n";
    text << "\t\tGaps:\n";
    set->forEachGap(
        [&](const gap& range) { text << "\t\t\t[" << range.m_lowestMissing << ", " << range.m_nextPresent << ")\n"; });
    text << sizeLines("AckNack");
    return text.str();
}
