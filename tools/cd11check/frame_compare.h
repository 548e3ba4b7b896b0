// Comparison of the CD11 packets of two lumos by the sequence numbers of their
// Data-frame bodies (whole seconds of the nominal time divided by 10) and by body bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cd11check {

// Seconds of nominal time per sequence number: one 10-second frame per number.
inline constexpr int64_t kSecondsPerSequence = 10;

// One CD11 packet of a lumo: for a readable packet the sequence number of its body, the
// body's length and fingerprint; for an unreadable one (readable false, seq 0) the length
// and fingerprint of the whole packet. The packet id tells where it can be read again.
struct FrameEntry {
    int64_t seq = 0;
    int64_t size = 0;
    uint64_t fingerprint = 0;
    int pktid = 0;
    bool readable = true;
};

// Every CD11 packet of one lumo: the readable ones grouped by sequence number, the others
// apart.
struct FrameIndex {
    std::map<int64_t, std::vector<FrameEntry>> bySeq;
    std::vector<FrameEntry> unreadableEntries;
    long frames = 0;      // readable CD11 packets
    long unreadable = 0;  // CD11 packets whose body or nominal time cannot be read
};

// The outcome of a comparison.
struct Comparison {
    long framesA = 0;
    long framesB = 0;
    long missing = 0;     // numbers in A with no packet in B
    long differing = 0;   // numbers with a B packet whose body matches no A packet of that number
    long duplicates = 0;  // packets of B beyond the first of their number
    // Unreadable packets of A that no unreadable packet of B matches byte for byte (each
    // packet of B matches one of A at most), and their packet ids in A.
    long unreadableMissing = 0;
    // Comparisons that no bytes decided, because a packet (of B or of A) whose length and
    // fingerprint agreed had been pushed out of its lumo before its bytes were read again:
    // the numbers, and the unreadable packets of A, that are neither same nor differing.
    long pushedOut = 0;
    std::vector<int64_t> missingNumbers;
    std::vector<int64_t> differingNumbers;
    std::vector<int64_t> unreadableMissingIds;
    std::vector<int64_t> pushedOutNumbers;
};

// What two entries' bytes, read again, tell: the same bytes, other bytes, or nothing
// because one of the two packets is no longer in its lumo.
enum class Bytes { Same, Other, Gone };

// Same for true, Other for false.
inline Bytes sameIf(bool same) { return same ? Bytes::Same : Bytes::Other; }

// Reads the bytes of two entries again and compares them.
using BytesCompare = std::function<Bytes(const FrameEntry&, const FrameEntry&)>;

// Finds the Data-frame body of a CD11 lumo packet and the sequence number of its nominal
// time. Returns false (outputs unchanged) for a malformed packet or an unreadable or
// unrepresentable nominal time.
bool frameOfPacket(const char* bytes, int nbytes, std::string_view& body, int64_t& seq);

// 64-bit FNV-1a of the bytes: a cheap first test of equality before the bytes are compared.
uint64_t fingerprintOf(std::string_view bytes);

// Adds one packet to the index; returns false (and keeps it among the unreadable ones) when
// it holds no readable body.
bool addPacket(FrameIndex& index, const char* bytes, int nbytes, int pktid);

// Compares B against A. sameBytes(a, b) tells whether two entries of equal length and
// fingerprint (and number, for readable ones) hold the same bytes: bodies for readable
// entries, whole packets for unreadable ones. A number whose packets of B match none of A
// differs, unless a comparison found a packet gone (pushed out): then it is counted as
// pushed out instead. Returns the counts with the numbers and packet ids in ascending order.
Comparison compare(const FrameIndex& a, const FrameIndex& b, const BytesCompare& sameBytes);

// "frames A N, frames B M, missing X, differing Y, duplicates Z", followed by
// ", unreadable missing U" when U is not 0 and ", pushed out P" when P is not 0.
std::string summaryLine(const Comparison& c);

// Ascending numbers as runs, "5 7-9 12"; after maxRuns runs the rest is counted, not listed.
std::string runsText(const std::vector<int64_t>& numbers, std::size_t maxRuns);

}  // namespace cd11check
