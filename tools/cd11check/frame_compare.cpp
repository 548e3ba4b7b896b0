/*
 * Indexes CD11 packets by the sequence number of their Data-frame body and compares two such
 * indexes. addPacket unstuffs each packet through frameOfPacket and files a readable body under
 * its number, with its length and FNV-1a fingerprint. An unreadable packet is kept apart,
 * fingerprinted whole. compare counts numbers of A absent from B, numbers where a B body matches
 * no A body, and extra B packets per number. It calls the supplied byte comparer only for entries
 * whose length and fingerprint already agree, then pairs unreadable packets one to one.
 */
#include "frame_compare.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "Pkt.h"
#include "cd11_sequence.h"

namespace cd11check {

namespace {

// 64-bit FNV-1a parameters, used by fingerprintOf as xor-then-multiply per byte.
constexpr uint64_t kFnvOffsetBasis = 1469598103934665603ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;
// Nominal times beyond this many seconds are not real times (and would not fit a sequence number).
constexpr double kLargestSeconds = 1e15;

// Same when an entry of A holds the same bytes as b; otherwise Gone when a comparison could
// not be made because a packet was pushed out, Other when none could be.
Bytes anyMatches(const std::vector<FrameEntry>& entriesA, const FrameEntry& b, const BytesCompare& sameBody) {
    // A Same returns at once, so candidates [Gone, Same] give Same while [Gone, Other] give Gone;
    // candidates skipped for size or fingerprint never count as Gone.
    Bytes found = Bytes::Other;
    for (const FrameEntry& a : entriesA) {
        if (a.size != b.size || a.fingerprint != b.fingerprint) continue;
        Bytes bytes = sameBody(a, b);
        if (bytes == Bytes::Same) return Bytes::Same;
        if (bytes == Bytes::Gone) found = Bytes::Gone;
    }
    return found;
}

// The unreadable packets of A that B lacks: each is looked for among B's unreadable
// packets of the same length and fingerprint that no other packet of A has matched.
void compareUnreadable(const FrameIndex& a, const FrameIndex& b, const BytesCompare& sameBytes, Comparison& c) {
    // Keyed by (size, fingerprint); erasing each matched entry means two identical unreadable
    // packets of A need two identical ones in B.
    std::multimap<std::pair<int64_t, uint64_t>, const FrameEntry*> unmatchedB;
    for (const FrameEntry& entry : b.unreadableEntries)
        unmatchedB.emplace(std::pair{entry.size, entry.fingerprint}, &entry);
    for (const FrameEntry& entry : a.unreadableEntries) {
        auto [first, last] = unmatchedB.equal_range({entry.size, entry.fingerprint});
        bool gone = false;
        // find_if tries candidates in order until one is Same; gone remembers any Gone seen on the
        // way and matters only when nothing matched.
        auto match = std::find_if(first, last, [&](const auto& candidate) {
            Bytes bytes = sameBytes(entry, *candidate.second);
            gone = gone || bytes == Bytes::Gone;
            return bytes == Bytes::Same;
        });
        if (match != last) {
            unmatchedB.erase(match);
            continue;
        }
        // An undecided unreadable packet adds to the pushed-out count but, unlike numbered frames,
        // puts nothing in pushedOutNumbers.
        if (gone) {
            ++c.pushedOut;
            continue;
        }
        ++c.unreadableMissing;
        c.unreadableMissingIds.push_back(entry.pktid);
    }
    // Sorted so runsText can join consecutive ids into runs.
    std::sort(c.unreadableMissingIds.begin(), c.unreadableMissingIds.end());
}

}  // namespace

bool frameOfPacket(const char* bytes, int nbytes, std::string_view& body, int64_t& seq) {
    const char* start = nullptr;
    int length = 0;
    if (bytes == nullptr || cd11_unstuff_frame(bytes, nbytes, &start, &length) != 0) {
        return false;
    }
    // A body too short to hold the nominal time text counts as unreadable, not as a frame.
    if (length < CD11_BODY_NOMINAL_TIME_OFFSET + CD11_TIME_TEXT_LENGTH) {
        return false;
    }
    char text[CD11_TIME_BUFFER_SIZE];
    // The body is not NUL-terminated, so the time text is copied out and terminated before
    // cd11_utc2epoch parses it.
    std::memcpy(text, start + CD11_BODY_NOMINAL_TIME_OFFSET, CD11_TIME_TEXT_LENGTH);
    text[CD11_TIME_TEXT_LENGTH] = '\0';
    double epoch = 0.0;
    if (cd11_utc2epoch(text, &epoch) != 0 || !std::isfinite(epoch) || std::fabs(epoch) >= kLargestSeconds) {
        return false;
    }
    seq = cd11_sequence_of(epoch, kSecondsPerSequence);
    body = std::string_view(start, static_cast<std::size_t>(length));
    return true;
}

uint64_t fingerprintOf(std::string_view bytes) {
    uint64_t hash = kFnvOffsetBasis;
    for (unsigned char c : bytes) {
        hash = (hash ^ c) * kFnvPrime;
    }
    return hash;
}

bool addPacket(FrameIndex& index, const char* bytes, int nbytes, int pktid) {
    std::string_view body;
    int64_t seq = 0;
    if (!frameOfPacket(bytes, nbytes, body, seq)) {
        FrameEntry entry;
        entry.size = nbytes;
        // A null or empty packet is hashed as an empty view, so all such packets share one
        // fingerprint.
        entry.fingerprint = bytes != nullptr && nbytes > 0
                                ? fingerprintOf(std::string_view(bytes, static_cast<std::size_t>(nbytes)))
                                : fingerprintOf(std::string_view());
        entry.pktid = pktid;
        entry.readable = false;
        index.unreadableEntries.push_back(entry);
        ++index.unreadable;
        return false;
    }
    FrameEntry entry;
    entry.seq = seq;
    entry.size = static_cast<int64_t>(body.size());
    entry.fingerprint = fingerprintOf(body);
    entry.pktid = pktid;
    // Packets with the same number accumulate in one vector; in B the extras become duplicates.
    index.bySeq[seq].push_back(entry);
    ++index.frames;
    return true;
}

Comparison compare(const FrameIndex& a, const FrameIndex& b, const BytesCompare& sameBytes) {
    Comparison c;
    c.framesA = a.frames;
    c.framesB = b.frames;
    for (const auto& [seq, entriesA] : a.bySeq) {
        if (b.bySeq.find(seq) == b.bySeq.end()) {
            ++c.missing;
            c.missingNumbers.push_back(seq);
        }
    }
    for (const auto& [seq, entriesB] : b.bySeq) {
        // Each vector holds at least one entry because entries are only added by push_back; three
        // B packets numbered 7 add 2.
        c.duplicates += static_cast<long>(entriesB.size()) - 1;
        auto found = a.bySeq.find(seq);
        if (found == a.bySeq.end()) {
            continue;  // a frame that A does not hold is neither missing nor differing
        }
        bool gone = false;
        bool differs = false;
        // One B entry matching no A entry of its number makes the whole number differing, and the
        // remaining entries are not compared; otherwise any Gone makes it pushed out.
        for (const FrameEntry& entryB : entriesB) {
            Bytes bytes = anyMatches(found->second, entryB, sameBytes);
            if (bytes == Bytes::Other) {
                differs = true;
                break;
            }
            gone = gone || bytes == Bytes::Gone;
        }
        if (differs) {
            ++c.differing;
            c.differingNumbers.push_back(seq);
        } else if (gone) {
            ++c.pushedOut;
            c.pushedOutNumbers.push_back(seq);
        }
    }
    compareUnreadable(a, b, sameBytes, c);
    return c;
}

std::string summaryLine(const Comparison& c) {
    char line[256];
    // snprintf truncates to 255 characters, which five longs and the fixed text stay within.
    std::snprintf(line, sizeof line, "frames A %ld, frames B %ld, missing %ld, differing %ld, duplicates %ld",
                  c.framesA, c.framesB, c.missing, c.differing, c.duplicates);
    std::string text = line;
    if (c.unreadableMissing > 0) text += ", unreadable missing " + std::to_string(c.unreadableMissing);
    if (c.pushedOut > 0) text += ", pushed out " + std::to_string(c.pushedOut);
    return text;
}

std::string runsText(const std::vector<int64_t>& numbers, std::size_t maxRuns) {
    std::string text;
    std::size_t runs = 0;
    std::size_t i = 0;
    while (i < numbers.size()) {
        std::size_t j = i;
        // Extends the run while each next number is one greater: [3,4,5,9] yields "3-5" then "9".
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) {
            ++j;
        }
        // With maxRuns 1 and [3,4,5,9] the text is "3-5 ... and 1 more"; with maxRuns 0 it is "...
        // and 4 more".
        if (runs == maxRuns) {
            text += std::string(text.empty() ? "" : " ") + "... and " + std::to_string(numbers.size() - i) + " more";
            break;
        }
        if (!text.empty()) {
            text += ' ';
        }
        text += std::to_string(numbers[i]);
        if (j > i) {
            text += '-' + std::to_string(numbers[j]);
        }
        ++runs;
        i = j + 1;
    }
    return text;
}

}  // namespace cd11check
