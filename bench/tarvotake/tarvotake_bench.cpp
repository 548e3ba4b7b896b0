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
//   tarvotake_bench [WINDOW_SECONDS]     (default 5)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

Figures runOnce(int peers, double window) {
    TempDir dir;
    std::string lumo = dir.file("lumo");
    lumoCreate(lumo, {"--size", kLumoSize});
    int port = freePorts(1 + peers);
    std::unique_ptr<Process> receiver = startReceiver(dir, lumo, port, peers);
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

}  // namespace

int main(int argc, char** argv) {
    double window = argc > 1 ? std::atof(argv[1]) : kDefaultWindowSeconds;
    if (!(window > 0)) window = kDefaultWindowSeconds;
    std::size_t frameBytes = meanFrameBytes(fixture("BOSA-3min"));
    std::printf(
        "frames of %zu bytes on average, steady window %.1f s; limit: loopback TCP in 32 KiB batches, same frame "
        "size, as many connections\n",
        frameBytes, window);
    std::printf("%6s %8s %9s %12s %14s %10s %14s %7s\n", "peers", "frames", "seconds", "frames/s", "cpu us/frame",
                "stop ms", "limit frames/s", "ratio");
    double onePeer = 0;
    for (int peers : kPeerCounts) {
        Figures f = runOnce(peers, window);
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
