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

// One readable CD11 packet of a lumo: the sequence number of its body, the body's length
// and fingerprint, and the packet id under which it can be read again.
struct FrameEntry {
    int64_t seq = 0;
    int64_t size = 0;
    uint64_t fingerprint = 0;
    int pktid = 0;
};

// Every readable CD11 packet of one lumo, grouped by sequence number.
struct FrameIndex {
    std::map<int64_t, std::vector<FrameEntry>> bySeq;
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
    std::vector<int64_t> missingNumbers;
    std::vector<int64_t> differingNumbers;
};

// Finds the Data-frame body of a CD11 lumo packet and the sequence number of its nominal
// time. Returns false (outputs unchanged) for a malformed packet or an unreadable or
// unrepresentable nominal time.
bool frameOfPacket(const char* bytes, int nbytes, std::string_view& body, int64_t& seq);

// 64-bit FNV-1a of the bytes: a cheap first test of equality before the bytes are compared.
uint64_t fingerprintOf(std::string_view bytes);

// Adds one packet to the index; returns false (and counts it unreadable) when it holds no
// readable body.
bool addPacket(FrameIndex& index, const char* bytes, int nbytes, int pktid);

// Compares B against A. sameBody(a, b) tells whether two entries of equal number, length
// and fingerprint hold the same bytes. Returns the counts with the numbers in ascending order.
Comparison compare(const FrameIndex& a, const FrameIndex& b,
                   const std::function<bool(const FrameEntry&, const FrameEntry&)>& sameBody);

// "frames A N, frames B M, missing X, differing Y, duplicates Z".
std::string summaryLine(const Comparison& c);

// Ascending numbers as runs, "5 7-9 12"; after maxRuns runs the rest is counted, not listed.
std::string runsText(const std::vector<int64_t>& numbers, std::size_t maxRuns);

}  // namespace cd11check
