// Sample decoding rates, all in one run so that they compare:
//   - Steim-1 and Steim-2 records (big-endian, 4096 bytes, packed by libmseed from a
//     seismic-like random walk) decoded by our decoder and by libmseed's;
//   - Canadian-compressed channels of the real station frames decoded and encoded;
//   - a real station frame's CD11 lumo packet (4 x 400 samples) decoded by unstuffPkt.
// Each figure is printed beside its target.
//
//   bench_codecs [seconds per measurement, default 1]
//
// Steim figures are the best of five rounds taken in turns with libmseed's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "canada/canada.h"
#include "cd11_fixtures.h"
#include "libmseed_pack.h"
#include "melk_test_util.h"
#include "mseed/mseed.h"
#include "mseed_records.h"

// libmseed's frame decoders (exported by the library, declared in its private header).
extern "C" int msr_decode_steim1(int32_t* input, int inputlength, int samplecount, int32_t* output, int outputlength,
                                 char* srcname, int swapflag);
extern "C" int msr_decode_steim2(int32_t* input, int inputlength, int samplecount, int32_t* output, int outputlength,
                                 char* srcname, int swapflag);

namespace {

using Clock = std::chrono::steady_clock;

// Runs pass (which returns the samples it decoded) until `seconds` have passed; returns
// samples per second.
template <class Pass>
double samplesPerSecond(double seconds, Pass pass) {
    long long samples = 0;
    auto start = Clock::now();
    double elapsed = 0.0;
    while (elapsed < seconds) {
        samples += pass();
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    }
    return static_cast<double>(samples) / elapsed;
}

std::vector<int32_t> seismicWalk(int n) {
    std::mt19937 random(2024);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<int32_t> x(n);
    double v = 0, velocity = 0;
    for (int i = 0; i < n; ++i) {
        double scale = (i / 5000) % 4 == 3 ? 20000.0 : 300.0;  // quiet stretches and events
        velocity = 0.9 * velocity + noise(random) * scale;
        v += velocity;
        if (v > 1e8 || v < -1e8) v = 0;
        x[i] = static_cast<int32_t>(v);
    }
    return x;
}

struct SteimSet {
    std::vector<mseedfix::Record> records;
    long long samples = 0;
};

SteimSet steimSet(const std::vector<int32_t>& x, int level) {
    SteimSet set;
    set.records = mseedfix::readRecords(mseedfix::libmseedPack(x, level, 1, 4096));
    for (const auto& r : set.records) set.samples += r.nsamp;
    return set;
}

double oursSteim(const SteimSet& set, int level, double seconds, const std::vector<int32_t>& expect) {
    Mseed* h = mseed_new();
    mseed_set(h, MSEED_STEIM_LEVEL, level, MSEED_WORDORDER, 1, 0);
    // Check once that the decode is right.
    size_t at = 0;
    for (const auto& r : set.records) {
        mseed_set(h, MSEED_RECORD, r.data(), MSEED_RECLEN, r.dataBytes(), MSEED_NSAMP, r.nsamp, 0);
        int32_t* out;
        int count;
        if (steim_unpack(h, &out, &count) != 0 || count != r.nsamp) std::abort();
        for (int i = 0; i < count; ++i)
            if (out[i] != expect[at++]) std::abort();
    }
    double rate = samplesPerSecond(seconds, [&] {
        for (const auto& r : set.records) {
            mseed_set(h, MSEED_RECORD, r.data(), MSEED_RECLEN, r.dataBytes(), MSEED_NSAMP, r.nsamp, 0);
            int32_t* out;
            int count;
            steim_unpack(h, &out, &count);
        }
        return set.samples;
    });
    mseed_free(h);
    return rate;
}

double libmseedSteim(const SteimSet& set, int level, double seconds, const std::vector<int32_t>& expect) {
    std::vector<int32_t> out(8192);
    auto decode = [&](const mseedfix::Record& r) {
        auto* input = reinterpret_cast<int32_t*>(const_cast<unsigned char*>(r.data()));
        char name[] = "bench";
        int outBytes = static_cast<int>(out.size() * 4);
        return level == 1 ? msr_decode_steim1(input, r.dataBytes(), r.nsamp, out.data(), outBytes, name, 1)
                          : msr_decode_steim2(input, r.dataBytes(), r.nsamp, out.data(), outBytes, name, 1);
    };
    size_t at = 0;
    for (const auto& r : set.records) {
        if (decode(r) != r.nsamp) std::abort();
        for (int i = 0; i < r.nsamp; ++i)
            if (out[i] != expect[at++]) std::abort();
    }
    return samplesPerSecond(seconds, [&] {
        for (const auto& r : set.records) decode(r);
        return set.samples;
    });
}

// The compressed channels of every fixture frame (400 samples each).
std::vector<std::vector<unsigned char>> canadaChannels() {
    std::vector<std::vector<unsigned char>> channels;
    for (const auto& path : fixtures::frameFiles()) {
        auto body = fixtures::bodyOf(fixtures::readFile(path));
        int32_t n = static_cast<int32_t>(be32_get(body.data()));
        int64_t pos = (32 + static_cast<int32_t>(be32_get(body.data() + 28)) + 3) / 4 * 4;
        for (int32_t c = 0; c < n; ++c) {
            const char* sf = body.data() + pos;
            int32_t status = static_cast<int32_t>(be32_get(sf + 60));
            int32_t size = static_cast<int32_t>(be32_get(sf + 64 + status));
            const auto* data = reinterpret_cast<const unsigned char*>(sf + 68 + status);
            channels.emplace_back(data, data + size);
            pos += 4 + static_cast<int32_t>(be32_get(sf));
        }
    }
    return channels;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    if (seconds <= 0) seconds = 1.0;
    auto walk = seismicWalk(400000);
    std::vector<int32_t> walk2 = walk;  // Steim-2 carries steps of at most 30 bits: this walk has none larger
    auto s1 = steimSet(walk, 1);
    auto s2 = steimSet(walk2, 2);

    // Ours and libmseed's in turns, best of five short rounds each, so that a change of
    // machine load between the two does not decide the comparison.
    constexpr int kRounds = 5;
    double ours1 = 0, theirs1 = 0, ours2 = 0, theirs2 = 0;
    for (int round = 0; round < kRounds; ++round) {
        ours1 = std::max(ours1, oursSteim(s1, 1, seconds / kRounds, walk));
        theirs1 = std::max(theirs1, libmseedSteim(s1, 1, seconds / kRounds, walk));
        ours2 = std::max(ours2, oursSteim(s2, 2, seconds / kRounds, walk2));
        theirs2 = std::max(theirs2, libmseedSteim(s2, 2, seconds / kRounds, walk2));
    }

    auto channels = canadaChannels();
    int32_t* buffer = nullptr;
    int size = 0, count = 400;
    double canadaDecode = samplesPerSecond(seconds, [&] {
        for (const auto& ch : channels) canada_unpack(ch.data(), static_cast<int>(ch.size()), &buffer, &count, &size);
        return static_cast<long long>(channels.size()) * 400;
    });
    std::vector<std::vector<int32_t>> decoded;
    for (const auto& ch : channels) {
        if (canada_unpack(ch.data(), static_cast<int>(ch.size()), &buffer, &count, &size) != 0) std::abort();
        decoded.emplace_back(buffer, buffer + 400);
    }
    std::free(buffer);
    unsigned char* packed = nullptr;
    int nbytes = 0, packedSize = 0;
    double canadaEncode = samplesPerSecond(seconds, [&] {
        for (const auto& x : decoded) canada_pack(x.data(), 400, &packed, &nbytes, &packedSize);
        return static_cast<long long>(decoded.size()) * 400;
    });
    std::free(packed);

    auto cd11 = melktest::cd11PacketOf(fixtures::readFile(fixtures::frameFiles("LBTB").front()));
    Packet* pkt = nullptr;
    if (cd11.empty() || unstuffPkt("XX_LBTB/CD11", 0.0, cd11.data(), static_cast<int>(cd11.size()), &pkt) != Pkt_wf ||
        pkt->nchannels != 4)
        std::abort();
    double cd11PerSecond = samplesPerSecond(seconds, [&] {
        for (int i = 0; i < 100; ++i) unstuffPkt("XX_LBTB/CD11", 0.0, cd11.data(), static_cast<int>(cd11.size()), &pkt);
        return 100LL;
    });
    freePkt(pkt);

    const double M = 1e6;
    printf("Steim records: %zu + %zu of 4096 bytes, %lld samples each level; Canadian: %zu fixture channels\n",
           s1.records.size(), s2.records.size(), s1.samples, channels.size());
    printf("  Steim-1 decode, ours        %8.1f Msamples/s  (target >= libmseed %.1f)\n", ours1 / M, theirs1 / M);
    printf("  Steim-1 decode, libmseed    %8.1f Msamples/s\n", theirs1 / M);
    printf("  Steim-2 decode, ours        %8.1f Msamples/s  (target >= libmseed %.1f)\n", ours2 / M, theirs2 / M);
    printf("  Steim-2 decode, libmseed    %8.1f Msamples/s\n", theirs2 / M);
    printf("  Canadian decode             %8.1f Msamples/s  (target >= half of libmseed Steim-2, %.1f)\n",
           canadaDecode / M, theirs2 / 2 / M);
    printf("  Canadian encode             %8.1f Msamples/s\n", canadaEncode / M);
    printf("  unstuffPkt of a CD11 packet %8.0f packets/s   (target >= 50000; 4 x 400 samples each)\n", cd11PerSecond);
    printf("RATIO cd11-unstuffPkt %.0f 50000 packets/s higher\n", cd11PerSecond);
    printf("RATIO steim1-decode-vs-libmseed %.1f %.1f Msamples/s higher\n", ours1 / M, theirs1 / M);
    printf("RATIO steim2-decode-vs-libmseed %.1f %.1f Msamples/s higher\n", ours2 / M, theirs2 / M);
    printf("RATIO canadian-decode %.1f %.1f Msamples/s higher\n", canadaDecode / M, theirs2 / 2 / M);
    return 0;
}
