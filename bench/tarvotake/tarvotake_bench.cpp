// Throughput of the receiver: 1, 10 and 100 cd11peer stations send the fixture frames as
// fast as they can into one tarvotake; prints the frames per second that reach the lumo,
// the receiver's CPU time per frame and how long it takes to stop. Beside each figure, in
// the same run, the limit: loopback TCP carrying frames of the same size over as many
// connections, written in 32 KiB batches as tarvosend writes them.
//
// The rate is the steady state: the lumo is small enough to wrap early in the run (a fresh
// lumo's first pass makes the kernel zero its pages), and the clock starts only once it has
// wrapped, so that start-up is left out. It then runs for a fixed window of several
// seconds (long enough to be stable on a shared machine), while the stations still send;
// frames and the receiver's CPU time are counted over that window only.
//
// With --against, this build's receiver is measured beside another tarvotake (another
// build's bin/tarvotake, such as the previous version's) in the same run: the two take
// turns, each peer count run with both in every round, the order swapped from round to
// round so that the load of a shared machine weighs on both alike. Each pair's ratio (this
// build's frames/s over the other's) is printed, and for each peer count the median of the
// pairs' ratios beside the limit: at least 0.90, within 10% of the other build.
//
//   tarvotake_bench [WINDOW_SECONDS] [--peers N,N...]     (default 5 s; 1,10,100 peers)
//   tarvotake_bench [WINDOW_SECONDS] --against TARVOTAKE [--rounds R] [--peers N,N...]
//                   [--receiver TARVOTAKE]    (default 7 rounds; 10,100 peers)
// --receiver measures another tarvotake in place of this build's (e.g. to pair two others).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "loopback_limit.h"
#include "receiver_probe.h"

using namespace harness;
using receiver_probe::cpuSeconds;
using receiver_probe::meanFrameBytes;
using receiver_probe::packetsPut;
using receiver_probe::startReceiver;
using receiver_probe::startStations;

namespace {

constexpr double kDefaultWindowSeconds = 5.0;
constexpr long kStationFramesPerSecond = 500000;  // more than one station sends alone: none runs out
constexpr const char* kLumoSize = "64M";
constexpr long kLumoBytes = 64L << 20;
constexpr auto kCountPoll = std::chrono::milliseconds(5);
constexpr auto kStall = std::chrono::seconds(20);  // no new packet for this long: the run failed
constexpr int kPeerCounts[] = {1, 10, 100};
constexpr int kPairedPeerCounts[] = {10, 100};
constexpr int kDefaultRounds = 7;
constexpr int kMaxPeers = 1000;
constexpr int kMaxRounds = 100;
// This build's throughput beside the other's, paired (--against): the least ratio allowed.
constexpr double kPairedLimit = 0.90;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Figures {
    long measured = 0;   // frames put in the window
    double seconds = 0;  // of the window
    double cpu = 0;      // the receiver's, in the window
    double stopSeconds = 0;
    bool complete = false;
    std::string why;  // when not complete
};

Figures runOnce(int peers, double window, const std::string& program = TARVOTAKE_BIN) {
    TempDir dir;
    std::string lumo = dir.file("lumo");
    lumoCreate(lumo, {"--size", kLumoSize});
    int port = freePorts(1 + peers);
    std::unique_ptr<Process> receiver = startReceiver(dir, lumo, port, peers, program);
    Figures figures;
    if (!receiver) return figures;

    std::vector<std::string> files = fixture("BOSA-3min");
    // Enough frames that no station runs out before the window ends; they are stopped then.
    const double sendSeconds = window + 60;
    long repeat =
        std::max(1L, static_cast<long>(sendSeconds * kStationFramesPerSecond) / static_cast<long>(files.size()));
    // The lumo has wrapped once this many frames are in: from here on the clock runs.
    long wrapped = 2 * kLumoBytes / static_cast<long>(meanFrameBytes(files));
    std::vector<std::unique_ptr<Process>> stations = startStations(dir, port, peers, "P", files, repeat);
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(600);
    Clock::time_point lastGrowth = Clock::now();
    Clock::time_point start{};
    long atStart = 0;
    long seen = 0;
    double cpuAtStart = 0;
    for (; Clock::now() < deadline; std::this_thread::sleep_for(kCountPoll)) {
        long count = packetsPut(lumo);
        if (count > seen) {
            seen = count;
            lastGrowth = Clock::now();
        } else if (Clock::now() - lastGrowth > kStall) {
            figures.why = "the lumo stopped growing at " + std::to_string(count) + " packets";
            break;  // the stations gave up or were refused: incomplete
        }
        if (atStart == 0 && count >= wrapped) {
            start = Clock::now();
            cpuAtStart = cpuSeconds(receiver->pid());
            atStart = count;
        } else if (atStart > 0 && secondsSince(start) >= window) {
            figures.cpu = cpuSeconds(receiver->pid()) - cpuAtStart;
            figures.seconds = secondsSince(start);
            figures.measured = count - atStart;
            // Every station still sending at the end: the window saw all of them.
            for (std::size_t i = 0; i < stations.size() && figures.why.empty(); ++i) {
                if (stations[i]->running()) continue;
                std::string err = stations[i]->err();
                while (!err.empty() && err.back() == '\n') err.pop_back();
                figures.why = "station " + std::to_string(i) + " ended with status " +
                              std::to_string(stations[i]->wait(1)) + ": " + err.substr(err.rfind('\n') + 1);
            }
            figures.complete = figures.why.empty();
            break;
        }
    }
    for (auto& station : stations) station->signal(SIGTERM);
    for (auto& station : stations) station->wait(120);

    Clock::time_point stop = Clock::now();
    receiver->signal(SIGTERM);
    receiver->wait(120);
    figures.stopSeconds = secondsSince(stop);
    return figures;
}

// Frames per second of the run's window; 0 (and why, printed) when it was incomplete.
double rateOf(const Figures& f, int peers, const char* which) {
    if (f.complete) return f.measured / f.seconds;
    std::printf("%6d   %s: incomplete: %s\n", peers, which,
                f.why.empty() ? "the window was not reached" : f.why.c_str());
    return 0;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// This build's receiver and `other`, paired round after round.
void runPaired(const std::vector<int>& peerCounts, double window, const std::string& mine, const std::string& other,
               int rounds) {
    std::printf("%s paired with %s over %d rounds, the order swapped each round; limit: this/other at least %.2f\n",
                mine.c_str(), other.c_str(), rounds, kPairedLimit);
    std::printf("%6s %6s %14s %14s %7s\n", "peers", "round", "this frames/s", "other frames/s", "ratio");
    std::vector<std::vector<double>> ratios(peerCounts.size());
    for (int round = 1; round <= rounds; ++round) {
        for (std::size_t i = 0; i < peerCounts.size(); ++i) {
            const int peers = peerCounts[i];
            const bool thisFirst = round % 2 == 1;
            Figures first = runOnce(peers, window, thisFirst ? mine : other);
            Figures second = runOnce(peers, window, thisFirst ? other : mine);
            const double mine = rateOf(thisFirst ? first : second, peers, "this");
            const double theirs = rateOf(thisFirst ? second : first, peers, "other");
            if (mine <= 0 || theirs <= 0) continue;
            ratios[i].push_back(mine / theirs);
            std::printf("%6d %6d %14.0f %14.0f %7.2f\n", peers, round, mine, theirs, mine / theirs);
            std::fflush(stdout);
        }
    }
    for (std::size_t i = 0; i < peerCounts.size(); ++i) {
        const std::vector<double>& r = ratios[i];
        if (r.empty()) {
            std::printf("%6d peers: no complete pair\n", peerCounts[i]);
            continue;
        }
        double logSum = 0;
        for (double x : r) logSum += std::log(x);
        std::printf(
            "%6d peers: median ratio %.2f of %zu pairs (least %.2f, most %.2f, geometric mean %.2f); limit %.2f\n",
            peerCounts[i], median(r), r.size(), *std::min_element(r.begin(), r.end()),
            *std::max_element(r.begin(), r.end()), std::exp(logSum / static_cast<double>(r.size())), kPairedLimit);
        std::printf("RATIO tarvotake-%dpeers-paired %.3f %.2f this/other higher\n", peerCounts[i], median(r),
                    kPairedLimit);
    }
}

// "10,100" as peer counts within 1..kMaxPeers; empty when it is not that.
std::vector<int> peerList(const std::string& text) {
    std::vector<int> counts;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        char* end = nullptr;
        const long n = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || n < 1 || n > kMaxPeers) return {};
        counts.push_back(static_cast<int>(n));
    }
    return counts;
}

int usage() {
    std::fprintf(stderr,
                 "usage: tarvotake_bench [WINDOW_SECONDS] [--peers N,N...]\n"
                 "       tarvotake_bench [WINDOW_SECONDS] --against TARVOTAKE [--rounds R] [--peers N,N...]\n"
                 "                       [--receiver TARVOTAKE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    double window = kDefaultWindowSeconds;
    std::string other;
    std::string mine = TARVOTAKE_BIN;
    int rounds = kDefaultRounds;
    std::vector<int> peerCounts;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--against" || arg == "--receiver" || arg == "--rounds" || arg == "--peers") && i + 1 >= argc)
            return usage();
        if (arg == "--against") {
            other = argv[++i];
        } else if (arg == "--receiver") {
            mine = argv[++i];
        } else if (arg == "--rounds") {
            rounds = std::atoi(argv[++i]);
            if (rounds < 1 || rounds > kMaxRounds) return usage();
        } else if (arg == "--peers") {
            peerCounts = peerList(argv[++i]);
            if (peerCounts.empty()) return usage();
        } else if (i == 1 && arg.rfind("--", 0) != 0) {
            window = std::atof(arg.c_str());
            if (!(window > 0)) window = kDefaultWindowSeconds;
        } else {
            return usage();
        }
    }
    std::size_t frameBytes = meanFrameBytes(fixture("BOSA-3min"));
    if (!other.empty()) {
        for (const std::string& program : {mine, other}) {
            if (access(program.c_str(), X_OK) == 0) continue;
            std::fprintf(stderr, "tarvotake_bench: %s is not a program that can be run\n", program.c_str());
            return 2;
        }
        if (peerCounts.empty()) peerCounts.assign(std::begin(kPairedPeerCounts), std::end(kPairedPeerCounts));
        std::printf("frames of %zu bytes on average, steady window %.1f s\n", frameBytes, window);
        runPaired(peerCounts, window, mine, other, rounds);
        return 0;
    }
    if (peerCounts.empty()) peerCounts.assign(std::begin(kPeerCounts), std::end(kPeerCounts));
    std::printf(
        "frames of %zu bytes on average, steady window %.1f s; limit: loopback TCP in 32 KiB batches, same frame "
        "size, as many connections\n",
        frameBytes, window);
    std::printf("%6s %8s %9s %12s %14s %10s %14s %7s\n", "peers", "frames", "seconds", "frames/s", "cpu us/frame",
                "stop ms", "limit frames/s", "ratio");
    double onePeer = 0;
    for (int peers : peerCounts) {
        Figures f = runOnce(peers, window, mine);
        if (!f.complete) {
            std::printf("%6d   incomplete: %s\n", peers, f.why.empty() ? "the window was not reached" : f.why.c_str());
            continue;
        }
        double rate = f.measured / f.seconds;
        // The limit carries as many frames as the window did, over as many connections.
        double limit = benchlimit::loopbackFramesPerSecond(frameBytes, std::max(1L, f.measured / peers), peers);
        if (peers == 1) onePeer = rate;
        std::printf("%6d %8ld %9.3f %12.0f %14.1f %10.0f %14.0f %7.2f\n", peers, f.measured, f.seconds, rate,
                    1e6 * f.cpu / std::max(1L, f.measured), 1e3 * f.stopSeconds, limit, rate / limit);
        std::printf("RATIO tarvotake-%dpeer%s %.0f %.0f frames/s higher\n", peers, peers == 1 ? "" : "s", rate, limit);
        if (peers > 1 && onePeer > 0)
            std::printf("  %d peers carry %.2fx the frames of 1 peer (target for 10: at least 2x)\n", peers,
                        rate / onePeer);
        std::fflush(stdout);
    }
    return 0;
}
