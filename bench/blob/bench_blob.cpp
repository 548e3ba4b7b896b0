// Whole-packet compression on the CD11 packets of the fixture frames, in one run:
//   - blob_compress and blob_expand in MB/s of original bytes, beside memcpy of the same
//     bytes (the ceiling any pass over the data has), and the compressed size as a
//     fraction of the original;
//   - the cost of blob_expand refusing an uncompressed packet, which it does for every
//     packet a decoder meets: ns per call, beside its limit of a few nanoseconds;
//   - blob_expand of hostile frames (RLE blocks of 4 bytes each claiming 128 KiB) that
//     claim 1 GiB and the lumo's largest packet: time per call and peak memory (the growth
//     of a child process's resident set), beside the same for an honest frame of the
//     hostile packet's size.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "blob/blob.h"
#include "keld/byteorder.h"
#include "keld/process.h"
#include "melk_test_util.h"

namespace {

constexpr double kMega = 1e6;
constexpr double kRefusalLimitNs = 10.0;
constexpr int kRounds = 20;
constexpr int kRefusalRounds = 20000;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A frame that claims `claimed` bytes of zeros in RLE blocks of 128 KiB, 4 bytes each: a
// packet of claimed / 32768 bytes that zstd would expand to the claim (its CRC is wrong).
std::vector<unsigned char> hostileFrame(uint32_t claimed) {
    std::vector<unsigned char> frame = {0xD7, 0x42, 0x4C, 0x5A, 0, 0, 0, 0, 0, 0, 0, 0};
    be32_put(frame.data() + 4, claimed);
    frame.insert(frame.end(), {0x28, 0xB5, 0x2F, 0xFD, 0xE0});
    for (int i = 0; i < 8; ++i) frame.push_back(static_cast<unsigned char>(uint64_t{claimed} >> (8 * i)));
    for (uint32_t left = claimed; left > 0;) {
        uint32_t n = left < (128u << 10) ? left : (128u << 10);
        left -= n;
        uint32_t header = (left == 0 ? 1u : 0u) | (1u << 1) | (n << 3);
        frame.insert(frame.end(), {static_cast<unsigned char>(header), static_cast<unsigned char>(header >> 8),
                                   static_cast<unsigned char>(header >> 16), 0});
    }
    return frame;
}

// Bytes that compress about 3 to 1, as waveform packets do.
std::vector<unsigned char> honestOriginal(size_t n) {
    std::vector<unsigned char> out(n);
    uint32_t state = 12345;
    int level = 0;
    for (size_t i = 0; i < n; ++i) {
        state = state * 1103515245u + 12345u;
        if (i % 4 == 0) level += static_cast<int>((state >> 16) % 9) - 4;
        out[i] = static_cast<unsigned char>(i % 4 == 0 ? level : (i % 4 == 1 ? (state >> 24) & 0x0F : 0));
    }
    return out;
}

// A hostile frame is refused when it is not taken for a packet: as no frame, or as one
// that records more than the largest packet.
bool frameRefused(int result) { return result == BLOB_NOT_COMPRESSED || result == BLOB_TOO_LARGE; }

struct ExpandCost {
    double microseconds;  // per call, in a fresh process
    long peakKiB;         // growth of the resident set over the calls
    int result;
};

// blob_expand of the frame `rounds` times in a child process (fresh heap, one scratch
// buffer reused as the decoders do): time per call and the growth of its peak RSS.
ExpandCost expandCost(const std::vector<unsigned char>& frame, int rounds) {
    int fds[2];
    if (pipe(fds) != 0) return {0, 0, -99};
    pid_t child = fork();
    if (child == 0) {
        struct rusage before {};
        getrusage(RUSAGE_SELF, &before);
        Blob out{nullptr, 0, 0};
        int rc = 0;
        auto start = Clock::now();
        for (int i = 0; i < rounds; ++i) rc = blob_expand(frame.data(), static_cast<int>(frame.size()), &out);
        double us = secondsSince(start) * 1e6 / rounds;
        struct rusage after {};
        getrusage(RUSAGE_SELF, &after);
        ExpandCost cost{us, after.ru_maxrss - before.ru_maxrss, rc};
        ssize_t written = write(fds[1], &cost, sizeof cost);
        _exit(written == static_cast<ssize_t>(sizeof cost) ? 0 : 1);
    }
    close(fds[1]);
    ExpandCost cost{0, 0, -99};
    if (read(fds[0], &cost, sizeof cost) != static_cast<ssize_t>(sizeof cost)) cost.result = -99;
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return cost;
}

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

    // Hostile frames beside an honest one of the same packet size.
    std::vector<unsigned char> gib = hostileFrame(1u << 30);
    const long lumoMax = lumo_max_data_bytes();
    std::vector<unsigned char> atLimit = hostileFrame(static_cast<uint32_t>(lumoMax));
    std::vector<unsigned char> honest;
    for (size_t n = gib.size(); honest.size() < gib.size(); n += n / 4) {
        std::vector<unsigned char> original = honestOriginal(n);
        Blob frame{nullptr, 0, 0};
        if (blob_compress(original.data(), static_cast<int>(original.size()), &frame) == BLOB_OK)
            honest.assign(frame.data, frame.data + frame.nbytes);
        std::free(frame.data);
    }
    ExpandCost hostileCost = expandCost(gib, 20);
    ExpandCost limitCost = expandCost(atLimit, 3);
    ExpandCost honestCost = expandCost(honest, 20);
    std::printf("blob_expand of hostile and honest frames (fresh process each, peak RSS growth)\n");
    std::printf("  hostile, %6zu bytes claiming 1 GiB        %10.1f us per call  %8ld KiB  (%s)\n", gib.size(),
                hostileCost.microseconds, hostileCost.peakKiB,
                frameRefused(hostileCost.result) ? "refused" : "NOT REFUSED");
    std::printf("  hostile, %6zu bytes claiming %ld bytes %10.1f us per call  %8ld KiB  (%s)\n", atLimit.size(),
                lumoMax, limitCost.microseconds, limitCost.peakKiB,
                frameRefused(limitCost.result) ? "refused" : "NOT REFUSED");
    std::printf("  honest,  %6zu bytes                        %10.1f us per call  %8ld KiB  (%s)\n", honest.size(),
                honestCost.microseconds, honestCost.peakKiB,
                honestCost.result == BLOB_OK ? "expanded" : "NOT EXPANDED");
    std::printf("RATIO blob-expand-hostile-1GiB-time %.1f %.1f us lower\n", hostileCost.microseconds,
                honestCost.microseconds);
    std::printf("RATIO blob-expand-hostile-1GiB-memory %ld %ld KiB lower\n", hostileCost.peakKiB,
                honestCost.peakKiB > 0 ? honestCost.peakKiB : 1);
    bool hostileOk = frameRefused(hostileCost.result) && frameRefused(limitCost.result) && honestCost.result == BLOB_OK;
    return same && allRefused && hostileOk ? 0 : 1;
}
