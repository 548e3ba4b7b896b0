// The receiver at a trickle: 100 cd11peer stations each send a frame every 100 ms (10
// frames/s per station) into one tarvotake; prints the receiver's CPU time per frame over
// a steady window. Beside it, in the same run, the limit: the CPU time per frame of a bare
// process that receives frames of the same size at the same pace over as many loopback
// connections, a thread per connection blocking in recv (one wake-up per frame, nothing
// else done), which no receiver at a trickle can go below.
//
//   tarvotake_trickle_bench [WINDOW_SECONDS] [STATIONS]     (defaults 10 and 100)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "receiver_probe.h"

using namespace harness;
using receiver_probe::cpuSeconds;
using receiver_probe::meanFrameBytes;
using receiver_probe::packetsPut;
using receiver_probe::startReceiver;
using receiver_probe::startStations;

namespace {

constexpr double kDefaultWindowSeconds = 10.0;
constexpr int kDefaultStations = 100;
constexpr double kInterval = 0.1;     // seconds between a station's frames
constexpr double kWarmUpSeconds = 3;  // after every station has sent: connections settled

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Figures {
    long frames = 0;
    double seconds = 0;
    double cpu = 0;
};

Figures runReceiver(int stations, double window) {
    TempDir dir;
    std::string lumo = dir.file("lumo");
    lumoCreate(lumo, {"--size", "256M"});
    int port = freePorts(1 + stations);
    std::unique_ptr<Process> receiver = startReceiver(dir, lumo, port, stations);
    Figures figures;
    if (!receiver) return figures;
    std::vector<std::string> files = fixture("BOSA-3min");
    const double sendSeconds = window + kWarmUpSeconds + 60;
    const long repeat = std::max(1L, static_cast<long>(sendSeconds / kInterval) / static_cast<long>(files.size()));
    std::vector<std::unique_ptr<Process>> peers =
        startStations(dir, port, stations, "T", files, repeat, {"--interval", std::to_string(kInterval)});
    if (waitUntil([&] { return packetsPut(lumo) >= 2L * stations; }, 120)) {
        std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUpSeconds));
        const long atStart = packetsPut(lumo);
        const double cpuAtStart = cpuSeconds(receiver->pid());
        const Clock::time_point start = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(window));
        figures.cpu = cpuSeconds(receiver->pid()) - cpuAtStart;
        figures.seconds = secondsSince(start);
        figures.frames = packetsPut(lumo) - atStart;
    }
    if (figures.frames <= 0) {
        const std::string err = receiver->err();
        std::printf("receiver log ends:\n%s\n", err.substr(err.size() > 3000 ? err.size() - 3000 : 0).c_str());
        if (!peers.empty()) std::printf("a station says:\n%s%s\n", peers[0]->out().c_str(), peers[0]->err().c_str());
    }
    for (auto& peer : peers) peer->signal(SIGTERM);
    for (auto& peer : peers) peer->wait(120);
    receiver->signal(SIGTERM);
    receiver->wait(120);
    return figures;
}

// The limit: a child process with a thread per loopback connection, each blocking in recv
// for frames of frameBytes that the parent writes, one per connection every kInterval.
Figures runLimit(int connections, double window, std::size_t frameBytes) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1024) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("limit listener");
        std::exit(1);
    }
    pid_t child = ::fork();
    if (child == 0) {
        std::vector<std::thread> readers;
        for (int i = 0; i < connections; ++i) {
            int fd = ::accept(listener, nullptr, nullptr);
            readers.emplace_back([fd, frameBytes] {
                std::vector<char> frame(frameBytes);
                for (;;) {
                    std::size_t got = 0;
                    while (got < frameBytes) {
                        ssize_t n = ::recv(fd, frame.data() + got, frameBytes - got, 0);
                        if (n <= 0) return;
                        got += static_cast<std::size_t>(n);
                    }
                }
            });
        }
        for (auto& reader : readers) reader.join();
        std::_Exit(0);
    }
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            std::perror("limit connect");
            std::exit(1);
        }
        fds.push_back(fd);
    }
    // Each connection's frames are spread over the interval, as independent stations are.
    std::vector<char> frame(frameBytes, 'x');
    Figures figures;
    const auto step = std::chrono::duration<double>(kInterval / connections);
    Clock::time_point next = Clock::now();
    Clock::time_point start{};
    double cpuAtStart = 0;
    const double total = kWarmUpSeconds + window;
    const Clock::time_point begin = Clock::now();
    for (long k = 0;; ++k) {
        const double elapsed = secondsSince(begin);
        if (start == Clock::time_point{} && elapsed >= kWarmUpSeconds) {
            start = Clock::now();
            cpuAtStart = cpuSeconds(child);
        }
        if (elapsed >= total) break;
        next += std::chrono::duration_cast<Clock::duration>(step);
        std::this_thread::sleep_until(next);
        if (::send(fds[static_cast<std::size_t>(k % connections)], frame.data(), frame.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(frame.size())) {
            std::perror("limit send");
            std::exit(1);
        }
        if (start != Clock::time_point{}) ++figures.frames;
    }
    figures.cpu = cpuSeconds(child) - cpuAtStart;
    figures.seconds = secondsSince(start);
    for (int fd : fds) ::close(fd);
    ::close(listener);
    ::waitpid(child, nullptr, 0);
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    double window = argc > 1 ? std::atof(argv[1]) : kDefaultWindowSeconds;
    if (!(window > 0)) window = kDefaultWindowSeconds;
    int stations = argc > 2 ? std::atoi(argv[2]) : kDefaultStations;
    if (stations < 1 || stations > 1000) stations = kDefaultStations;
    const std::size_t frameBytes = meanFrameBytes(fixture("BOSA-3min"));
    std::printf(
        "%d stations at %.0f frames/s each, frames of %zu bytes, window %.1f s; limit: a bare receiving "
        "process, a thread per connection blocking in recv\n",
        stations, 1 / kInterval, frameBytes, window);
    Figures f = runReceiver(stations, window);
    Figures limit = runLimit(stations, window, frameBytes);
    if (f.frames <= 0 || limit.frames <= 0) {
        std::printf("incomplete: no frames counted in the window (receiver %ld, limit %ld)\n", f.frames, limit.frames);
        return 1;
    }
    const double perFrame = 1e6 * f.cpu / static_cast<double>(f.frames);
    const double limitPerFrame = 1e6 * limit.cpu / static_cast<double>(limit.frames);
    std::printf("%10s %9s %10s %14s %20s\n", "frames", "seconds", "frames/s", "cpu us/frame", "limit cpu us/frame");
    std::printf("%10ld %9.2f %10.0f %14.1f %20.1f\n", f.frames, f.seconds, f.frames / f.seconds, perFrame,
                limitPerFrame);
    std::printf("RATIO tarvotake-trickle-%dstations %.1f %.1f cpu-us/frame lower\n", stations, perFrame, limitPerFrame);
    return 0;
}
