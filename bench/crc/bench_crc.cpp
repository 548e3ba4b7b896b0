// CRC-64 throughput: the reference method (one table lookup per byte) and the fast one
// (eight lookups per eight bytes) over the same random buffer, in one run.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "cd11.h"

namespace {

constexpr size_t kBufferBytes = 1 << 20;  // 1 MiB, about 500 Data frames
constexpr int kRounds = 200;
constexpr double kMega = 1e6;

template <class Crc>
double megabytesPerSecond(const std::vector<unsigned char>& data, Crc crc, uint64_t* result) {
    auto start = std::chrono::steady_clock::now();
    uint64_t acc = 0;
    for (int round = 0; round < kRounds; ++round) acc ^= crc(data.data(), data.size());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *result = acc;
    return static_cast<double>(data.size()) * kRounds / seconds / kMega;
}

}  // namespace

int main() {
    std::mt19937_64 random(42);
    std::vector<unsigned char> data(kBufferBytes);
    for (auto& b : data) b = static_cast<unsigned char>(random());

    uint64_t slow = 0, fast = 0;
    double bytewise = megabytesPerSecond(data, CD11FrameTrailer::calculateCRCBytewise, &slow);
    double sliced = megabytesPerSecond(data, CD11FrameTrailer::calculateCRC, &fast);
    printf("CRC-64 over %zu bytes x %d rounds\n", data.size(), kRounds);
    printf("  byte at a time   %9.1f MB/s\n", bytewise);
    printf("  slicing by 8     %9.1f MB/s\n", sliced);
    printf("  speed-up         %9.2fx (target >= 3x)\n", sliced / bytewise);
    printf("  results %s\n", slow == fast ? "agree" : "DIFFER");
    return slow == fast ? 0 : 1;
}
