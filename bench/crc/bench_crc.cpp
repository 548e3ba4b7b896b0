// CRC-64 throughput over the same random buffer, in one run: the reference method (one
// table lookup per byte), eight bytes a step through tables, and what calculateCRC uses
// on this CPU (folding with carry-less multiplication where there is one). The figure is
// calculateCRC's speed-up over the reference.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "cd11.h"

namespace {

constexpr size_t kBufferBytes = 1 << 20;  // 1 MiB, about 500 Data frames
constexpr int kRounds = 200;
constexpr int kReferenceRounds = 20;  // the reference is slow: fewer rounds suffice
constexpr double kMega = 1e6;
constexpr double kTargetSpeedup = 15.0;

template <class Crc>
double megabytesPerSecond(const std::vector<unsigned char>& data, int rounds, Crc crc, uint64_t* result) {
    auto start = std::chrono::steady_clock::now();
    uint64_t acc = 0;
    for (int round = 0; round < rounds; ++round) acc ^= crc(data.data(), data.size());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *result = acc;
    return static_cast<double>(data.size()) * rounds / seconds / kMega;
}

uint64_t sliced(const unsigned char* data, size_t n) { return CD11FrameTrailer::crcUpdateSliced(0, data, n); }

}  // namespace

int main() {
    std::mt19937_64 random(42);
    std::vector<unsigned char> data(kBufferBytes);
    for (auto& b : data) b = static_cast<unsigned char>(random());

    uint64_t reference = 0, table = 0, fast = 0;
    double bytewise = megabytesPerSecond(data, kReferenceRounds, CD11FrameTrailer::calculateCRCBytewise, &reference);
    double slicing = megabytesPerSecond(data, kRounds, sliced, &table);
    double used = megabytesPerSecond(data, kRounds, CD11FrameTrailer::calculateCRC, &fast);
    // An even number of rounds XORs the result away: compare one call of each instead.
    bool agree = CD11FrameTrailer::calculateCRCBytewise(data.data(), data.size()) ==
                     CD11FrameTrailer::calculateCRC(data.data(), data.size()) &&
                 CD11FrameTrailer::crcUpdateSliced(0, data.data(), data.size()) ==
                     CD11FrameTrailer::calculateCRC(data.data(), data.size());
    (void)reference, (void)table, (void)fast;
    printf("CRC-64 over %zu bytes\n", data.size());
    printf("  byte at a time (limit)   %9.1f MB/s\n", bytewise);
    printf("  slicing by 8             %9.1f MB/s  %6.2fx\n", slicing, slicing / bytewise);
    printf("  calculateCRC (%s) %9.1f MB/s  %6.2fx (target >= %.0fx)\n",
           CD11FrameTrailer::crcUsesCarrylessMultiply() ? "folding " : "slicing ", used, used / bytewise,
           kTargetSpeedup);
    printf("  results %s\n", agree ? "agree" : "DIFFER");
    printf("RATIO crc64-1MiB %.1f %.1f MB/s higher\n", used, bytewise);
    return agree ? 0 : 1;
}
