// The receiver's front door over many connections and under a flood of silent ones:
//  - resident memory and mappings of tarvotake after 100 connections and after 20,000
//    (each connects and leaves before its ConnRequest, as a station that gave up would);
//    the limit beside each is the figure after 100: a receiver that runs for weeks must
//    not grow with the connections it has served;
//  - how long a good station waits for its ConnResponse (median and slowest of the probes,
//    and how many were refused) while three source addresses keep opening connections that
//    never send a ConnRequest, beside the same without them.
//
//   tarvotake_admission_bench [CONNECTIONS]     (default 20000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cd11.h"
#include "cd11_socket.h"
#include "harness.h"
#include "loopback_connect.h"
#include "test_config.h"

using namespace harness;
using testharness::connectFrom;

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kDefaultConnections = 20000;
constexpr long kFirstConnections = 100;
constexpr int kProbes = 60;
constexpr auto kProbeGap = std::chrono::milliseconds(50);
constexpr int kSilentPerAttacker = 8;  // more than one address may hold: some are refused at once
constexpr const char* kAttackers[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
constexpr const char* kListening = "Listening for connection requests on well-known port";

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Connects, ends its sending side and waits until the receiver has closed the connection.
void connectAndLeave(int port) {
    int fd = connectFrom("127.0.0.1", port);
    if (fd < 0) return;
    ::shutdown(fd, SHUT_WR);
    char byte;
    while (::read(fd, &byte, 1) > 0) {}
    ::close(fd);
}

long statusKb(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, field.size() + 1, field + ":") == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

long mappings(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    long lines = 0;
    for (std::string line; std::getline(maps, line);) ++lines;
    return lines;
}

struct Receiver {
    TempDir dir;
    int port = 0;
    std::unique_ptr<Process> process;

    Receiver() {
        lumoCreate(dir.file("lumo"));
        port = freePorts(11);
        int noSigner = freePorts(1);
        writeFile(dir.file("bench.pf"), "max_connections 10\nsealixd_address 127.0.0.1:" + std::to_string(noSigner) +
                                            "\ntime_intervals_sec &Arr{\n  internal_timeout 1\n}\n");
        process = std::make_unique<Process>(
            TARVOTAKE_BIN,
            std::vector<std::string>{"-v", "-n", "-p", dir.file("bench.pf"), "-P", std::to_string(port), "-R",
                                     std::to_string(port + 1), dir.file("lumo")},
            dir.file("tarvotake.out"), dir.file("tarvotake.err"));
        if (!waitUntil([&] { return contains(process->err(), kListening); }))
            throw std::runtime_error("tarvotake did not start:\n" + process->err());
    }
    ~Receiver() {
        process->signal(SIGTERM);
        process->wait(120);
    }
};

struct Footprint {
    long rssKb = 0;
    long maps = 0;
};

Footprint footprint(const Receiver& receiver) {
    // The last receiver thread ends just after it closed its connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return {statusKb(receiver.process->pid(), "VmRSS"), mappings(receiver.process->pid())};
}

void memoryOverConnections(long connections) {
    Receiver receiver;
    for (long i = 0; i < kFirstConnections; ++i) connectAndLeave(receiver.port);
    Footprint first = footprint(receiver);
    Clock::time_point start = Clock::now();
    for (long i = kFirstConnections; i < connections; ++i) connectAndLeave(receiver.port);
    double seconds = secondsSince(start);
    Footprint last = footprint(receiver);
    std::printf("connections served one after the other (%.0f per second)\n",
                (connections - kFirstConnections) / seconds);
    std::printf("%12s %12s %10s\n", "connections", "resident kB", "mappings");
    std::printf("%12ld %12ld %10ld\n", kFirstConnections, first.rssKb, first.maps);
    std::printf("%12ld %12ld %10ld\n", connections, last.rssKb, last.maps);
    std::printf("RATIO tarvotake-resident-after-%ld-connections %ld %ld kB lower\n", connections, last.rssKb,
                first.rssKb);
    std::printf("RATIO tarvotake-mappings-after-%ld-connections %ld %ld mappings lower\n", connections, last.maps,
                first.maps);
    std::fflush(stdout);
}

// Keeps up to kSilentPerAttacker connections from the address open that never send a
// byte; each one the receiver closes (refused, or dropped after its ConnRequest wait) is
// opened again at once.
void attack(const char* source, int port, const std::atomic<bool>& stop, std::atomic<long>& opened) {
    std::vector<pollfd> open;
    while (!stop.load()) {
        while (static_cast<int>(open.size()) < kSilentPerAttacker) {
            int fd = connectFrom(source, port);
            if (fd < 0) break;
            open.push_back({fd, POLLIN, 0});
            opened.fetch_add(1);
        }
        if (::poll(open.data(), open.size(), 20) <= 0) continue;
        for (auto it = open.begin(); it != open.end();) {
            if (it->revents != 0) {
                ::close(it->fd);
                it = open.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const pollfd& p : open) ::close(p.fd);
}

struct Latency {
    std::vector<double> answers;  // seconds from connect to ConnResponse
    int refused = 0;
};

// A good station: connect, ConnRequest, ConnResponse, then its data connection, and away.
Latency probe(int port) {
    Latency result;
    for (int i = 0; i < kProbes; ++i) {
        std::this_thread::sleep_for(kProbeGap);
        Clock::time_point start = Clock::now();
        int fd = connectFrom("127.0.0.1", port);
        if (fd < 0) {
            ++result.refused;
            continue;
        }
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length);
        try {
            CD11ConnectedSocket wellKnown(fd, peer, testConfig().getDouble("internal_timeout_sec"));
            wellKnown.sendCD11Frame(std::make_shared<CD11Frame>(CD11FrameType::ConnRequest, "GOOD", "IDC",
                                                                wellKnown.getLocalIP(), wellKnown.getLocalPort()));
            std::shared_ptr<CD11Frame> answer;
            while (!answer) {
                try {
                    answer = wellKnown.recvCD11Frame();
                } catch (const Cd11TimeoutException&) {
                    if (secondsSince(start) > kHangLimitSec) throw;
                }
            }
            result.answers.push_back(secondsSince(start));
            int data = connectFrom("127.0.0.1", answer->crsPayload()->responderPort());
            if (data >= 0) ::close(data);
        } catch (const std::exception&) {
            ++result.refused;
        }
    }
    std::sort(result.answers.begin(), result.answers.end());
    return result;
}

double median(const std::vector<double>& sorted) { return sorted.empty() ? 0 : sorted[sorted.size() / 2]; }
double slowest(const std::vector<double>& sorted) { return sorted.empty() ? 0 : sorted.back(); }

void admissionUnderSilentFlood() {
    testConfig();
    Latency quiet;
    Latency flooded;
    long opened = 0;
    {
        Receiver receiver;
        quiet = probe(receiver.port);
    }
    {
        Receiver receiver;
        std::atomic<bool> stop{false};
        std::atomic<long> count{0};
        std::vector<std::thread> attackers;
        for (const char* source : kAttackers)
            attackers.emplace_back(attack, source, receiver.port, std::cref(stop), std::ref(count));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        flooded = probe(receiver.port);
        stop = true;
        for (auto& t : attackers) t.join();
        opened = count.load();
    }
    std::printf("\na good station's wait for its ConnResponse, %d probes\n", kProbes);
    std::printf("%-34s %10s %10s %8s\n", "", "median ms", "max ms", "refused");
    std::printf("%-34s %10.2f %10.2f %8d\n", "alone", 1e3 * median(quiet.answers), 1e3 * slowest(quiet.answers),
                quiet.refused);
    std::printf("%-34s %10.2f %10.2f %8d\n", "3 addresses cycling silent conns", 1e3 * median(flooded.answers),
                1e3 * slowest(flooded.answers), flooded.refused);
    std::printf("  (%ld silent connections opened meanwhile)\n", opened);
    std::printf("RATIO tarvotake-admission-under-silent-flood %.3f %.3f ms lower\n", 1e3 * median(flooded.answers),
                1e3 * median(quiet.answers));
    std::printf("RATIO tarvotake-admitted-under-silent-flood %zu %zu stations higher\n", flooded.answers.size(),
                quiet.answers.size());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    long connections = argc > 1 ? std::max(kFirstConnections + 1, std::atol(argv[1])) : kDefaultConnections;
    try {
        memoryOverConnections(connections);
        admissionUnderSilentFlood();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarvotake_admission_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
