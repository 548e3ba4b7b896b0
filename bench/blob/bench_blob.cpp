// Whole-packet compression on the CD11 packets of the fixture frames, in one run:
//   - blob_compress and blob_expand in MB/s of original bytes, beside memcpy of the same
//     bytes (the ceiling any pass over the data has), and the compressed size as a
//     fraction of the original;
//   - the cost of blob_expand refusing an uncompressed packet, which it does for every
//     packet a decoder meets: ns per call, beside its limit of a few nanoseconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "blob/blob.h"
#include "melk_test_util.h"

namespace {

constexpr double kMega = 1e6;
constexpr double kRefusalLimitNs = 10.0;
constexpr int kRounds = 20;
constexpr int kRefusalRounds = 20000;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
    std::vector<std::vector<char>> packets;
    size_t originalBytes = 0;
    for (const auto& file : fixtures::frameFiles()) {
        std::vector<char> packet = melktest::cd11PacketOf(fixtures::readFile(file));
        if (packet.empty()) continue;
        originalBytes += packet.size();
        packets.push_back(std::move(packet));
    }
    if (packets.empty()) {
        std::fprintf(stderr, "bench_blob: no fixture packets\n");
        return 1;
    }

    // memcpy of the same packets: the reference speed.
    std::vector<char> sink(1 << 20);
    auto start = Clock::now();
    for (int round = 0; round < kRounds; ++round)
        for (const auto& p : packets) std::memcpy(sink.data(), p.data(), p.size());
    double copyMBs = static_cast<double>(originalBytes) * kRounds / secondsSince(start) / kMega;

    // Compression, one scratch buffer reused as pktcompress does.
    std::vector<std::vector<unsigned char>> frames(packets.size());
    Blob out{nullptr, 0, 0};
    size_t compressedBytes = 0, notWorth = 0;
    start = Clock::now();
    for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < packets.size(); ++i) {
            int rc = blob_compress(packets[i].data(), static_cast<int>(packets[i].size()), &out);
            if (round == 0) {
                if (rc == BLOB_OK) {
                    frames[i].assign(out.data, out.data + out.nbytes);
                    compressedBytes += out.nbytes;
                } else {
                    ++notWorth;
                    compressedBytes += packets[i].size();
                }
            }
        }
    }
    double compressMBs = static_cast<double>(originalBytes) * kRounds / secondsSince(start) / kMega;

    // Expansion of the compressed ones.
    size_t expandedBytes = 0;
    bool same = true;
    start = Clock::now();
    for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < packets.size(); ++i) {
            if (frames[i].empty()) continue;
            int rc = blob_expand(frames[i].data(), static_cast<int>(frames[i].size()), &out);
            if (round == 0) {
                same = same && rc == BLOB_OK && out.nbytes == static_cast<int>(packets[i].size()) &&
                       std::memcmp(out.data, packets[i].data(), packets[i].size()) == 0;
                expandedBytes += packets[i].size();
            }
        }
    }
    double expandSeconds = secondsSince(start);
    double expandMBs = expandedBytes ? static_cast<double>(expandedBytes) * kRounds / expandSeconds / kMega : 0.0;

    // Refusing the uncompressed packets.
    long refused = 0;
    start = Clock::now();
    for (int round = 0; round < kRefusalRounds; ++round)
        for (const auto& p : packets)
            refused += blob_expand(p.data(), static_cast<int>(p.size()), &out) == BLOB_NOT_COMPRESSED;
    double refusalNs = secondsSince(start) * 1e9 / (static_cast<double>(kRefusalRounds) * packets.size());
    std::free(out.data);
    bool allRefused = refused == static_cast<long>(kRefusalRounds * packets.size());

    std::printf("Whole-packet compression over %zu CD11 fixture packets, %zu bytes\n", packets.size(), originalBytes);
    std::printf("  memcpy (reference)        %9.1f MB/s\n", copyMBs);
    std::printf("  blob_compress             %9.1f MB/s  (%.3f of memcpy)\n", compressMBs, compressMBs / copyMBs);
    std::printf("  blob_expand               %9.1f MB/s  (%.3f of memcpy)\n", expandMBs, expandMBs / copyMBs);
    std::printf("  compressed size           %9.3f of the original  (%zu packets not worth compressing)\n",
                static_cast<double>(compressedBytes) / static_cast<double>(originalBytes), notWorth);
    std::printf("  refusing a plain packet   %9.2f ns per call  (limit %.0f ns)\n", refusalNs, kRefusalLimitNs);
    std::printf("  round trips %s, plain packets %s\n", same ? "exact" : "DIFFER",
                allRefused ? "all refused" : "NOT ALL REFUSED");
    std::printf("RATIO blob-refuse-plain-packet %.2f %.0f ns lower\n", refusalNs, kRefusalLimitNs);
    return same && allRefused ? 0 : 1;
}
