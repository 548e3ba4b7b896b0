// Throughput of the receiver: 1, 10 and 100 cd11peer stations send the fixture frames as
// fast as they can into one tarvotake; prints the frames per second that reach the lumo,
// the receiver's CPU time per frame and how long it takes to stop. Beside each figure, in
// the same run, the limit: plain loopback TCP carrying frames of the same size over as many
// connections.
//
// The rate is the steady state: the lumo is small enough to wrap early in the run (a fresh
// lumo's first pass makes the kernel zero its pages), and the clock starts only once it has
// wrapped, so that start-up is left out.
//
//   tarvotake_bench [FRAMES_PER_RUN]     (default 1000000 frames in total per run)
#include <signal.h>
#include <unistd.h>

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

using namespace harness;

namespace {

constexpr long kDefaultFramesPerRun = 1000000;
constexpr const char* kLumoSize = "64M";
constexpr long kLumoBytes = 64L << 20;
constexpr auto kCountPoll = std::chrono::milliseconds(5);
constexpr auto kStall = std::chrono::seconds(20);  // no new packet for this long: the run failed
constexpr int kPeerCounts[] = {1, 10, 100};
constexpr const char* kListening = "Listening for connection requests on well-known port";
constexpr long long kSequenceBase = 1000000000LL;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// User plus system CPU seconds of a process so far.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) {
            stime = std::stod(field);
            break;
        }
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Packets put into the lumo so far (ids start at 0 and only grow).
long packetsPut(const std::string& lumo) {
    RunResult info = run(LUMO_BIN, {"info", lumo}, TempDir());
    std::vector<std::string> newest = linesStartingWith(info.out, "newest ");
    if (newest.empty() || newest.front() == "newest -") return 0;
    return std::stol(newest.front().substr(7)) + 1;
}

struct Figures {
    long frames = 0;     // frames sent in all
    long measured = 0;   // frames counted by the steady-state clock
    double seconds = 0;  // of the steady state
    double cpu = 0;
    double stopSeconds = 0;
    bool complete = false;
};

// Mean bytes of the fixture frames (the frame size of the limit).
std::size_t meanFrameBytes(const std::vector<std::string>& files) {
    std::size_t total = 0;
    for (const auto& file : files) total += static_cast<std::size_t>(readFile(file).size());
    return files.empty() ? 1 : total / files.size();
}

Figures runOnce(int peers, long framesPerRun) {
    TempDir dir;
    std::string lumo = dir.file("lumo");
    lumoCreate(lumo, {"--size", kLumoSize});
    int port = freePorts(1 + peers);
    // Every station comes from the loopback address: no bound per address.
    writeFile(dir.file("bench.pf"), "max_connections " + std::to_string(peers) + "\nmax_connections_per_address 0" +
                                        "\ntime_intervals_sec &Arr{\n  internal_timeout 1\n  acknack_interval 1\n}\n");
    Process receiver(TARVOTAKE_BIN,
                     {"-v", "-p", dir.file("bench.pf"), "-P", std::to_string(port), "-R", std::to_string(port + 1),
                      "-S", dir.file("state"), lumo},
                     dir.file("tarvotake.out"), dir.file("tarvotake.err"));
    Figures figures;
    if (!waitUntil([&] { return contains(receiver.err(), kListening); })) return figures;

    std::vector<std::string> files = fixture("BOSA-3min");
    long repeat = std::max(1L, framesPerRun / (peers * static_cast<long>(files.size())));
    figures.frames = repeat * static_cast<long>(files.size()) * peers;
    // The lumo has wrapped once this many frames are in: from here on the clock runs.
    long wrapped = std::min(figures.frames / 2, 2 * kLumoBytes / static_cast<long>(meanFrameBytes(files)));
    double cpuBefore = cpuSeconds(receiver.pid());
    std::vector<std::unique_ptr<Process>> stations;
    for (int i = 0; i < peers; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "P%03d", i);
        std::vector<std::string> args{"send",           "127.0.0.1:" + std::to_string(port),
                                      "--station",      name,
                                      "--data-creator", name,
                                      "--renumber",     std::to_string(kSequenceBase),
                                      "--repeat",       std::to_string(repeat),
                                      "--timeout",      "600"};
        args.insert(args.end(), files.begin(), files.end());
        stations.push_back(std::make_unique<Process>(CD11PEER_BIN, args, dir.file(std::string(name) + ".out"),
                                                     dir.file(std::string(name) + ".err")));
    }
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(600);
    Clock::time_point lastGrowth = Clock::now();
    Clock::time_point start{};
    long atStart = 0;
    long seen = 0;
    for (long count = 0; count < figures.frames && Clock::now() < deadline; std::this_thread::sleep_for(kCountPoll)) {
        count = packetsPut(lumo);
        if (count > seen) {
            seen = count;
            lastGrowth = Clock::now();
        } else if (Clock::now() - lastGrowth > kStall) {
            break;  // the stations gave up or were refused: incomplete
        }
        if (atStart == 0 && count >= wrapped) {
            start = Clock::now();
            atStart = count;
        }
        if (count >= figures.frames) {
            figures.complete = atStart > 0;
            figures.seconds = secondsSince(start);
            figures.measured = count - atStart;
        }
    }
    figures.cpu = cpuSeconds(receiver.pid()) - cpuBefore;
    for (auto& station : stations) station->wait(120);

    Clock::time_point stop = Clock::now();
    receiver.signal(SIGTERM);
    receiver.wait(120);
    figures.stopSeconds = secondsSince(stop);
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    long framesPerRun = argc > 1 ? std::atol(argv[1]) : kDefaultFramesPerRun;
    std::size_t frameBytes = meanFrameBytes(fixture("BOSA-3min"));
    std::printf("frames of %zu bytes on average; limit: plain loopback TCP, same frame size, as many connections\n",
                frameBytes);
    std::printf("%6s %8s %9s %12s %14s %10s %14s %7s\n", "peers", "frames", "seconds", "frames/s", "cpu us/frame",
                "stop ms", "limit frames/s", "ratio");
    double onePeer = 0;
    for (int peers : kPeerCounts) {
        Figures f = runOnce(peers, framesPerRun);
        if (!f.complete) {
            std::printf("%6d   incomplete: not every frame reached the lumo\n", peers);
            continue;
        }
        double rate = f.measured / f.seconds;
        double limit = benchlimit::loopbackFramesPerSecond(frameBytes, std::max(1L, f.frames / peers), peers);
        if (peers == 1) onePeer = rate;
        std::printf("%6d %8ld %9.3f %12.0f %14.1f %10.0f %14.0f %7.2f\n", peers, f.measured, f.seconds, rate,
                    1e6 * f.cpu / f.frames, 1e3 * f.stopSeconds, limit, rate / limit);
        std::printf("RATIO tarvotake-%dpeer%s %.0f %.0f frames/s higher\n", peers, peers == 1 ? "" : "s", rate, limit);
        if (peers > 1 && onePeer > 0)
            std::printf("  %d peers carry %.2fx the frames of 1 peer (target for 10: at least 2x)\n", peers,
                        rate / onePeer);
        std::fflush(stdout);
    }
    return 0;
}
