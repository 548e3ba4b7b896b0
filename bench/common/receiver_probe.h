// What the receiver benchmarks start and read off: a tarvotake writing a lumo, cd11peer
// stations sending it the fixture frames, the process's CPU time, the packets put so far,
// and the mean size of the frames sent. Needs the process harness
// (tests/tarvotake/harness.h), TARVOTAKE_BIN, CD11PEER_BIN and LUMO_BIN.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace receiver_probe {

// What tarvotake logs once its well-known port listens.
inline constexpr const char* kListening = "Listening for connection requests on well-known port";
// The stations' first sequence number (cd11peer --renumber).
inline constexpr long long kSequenceBase = 1000000000LL;

// Starts tarvotake writing `lumo`, with its state file and logs in dir, its well-known port
// at `port` and data ports after it, taking up to `stations` connections, all from the
// loopback address (no bound per address), internal timeout and AckNack interval 1 s.
// Returns it once it listens, or null when it did not start listening. `program`: the
// tarvotake to run, by default the one built beside the benchmark.
inline std::unique_ptr<harness::Process> startReceiver(const harness::TempDir& dir, const std::string& lumo, int port,
                                                       int stations, const std::string& program = TARVOTAKE_BIN) {
    harness::writeFile(dir.file("bench.pf"),
                       "max_connections " + std::to_string(stations) + "\nmax_connections_per_address 0" +
                           "\ntime_intervals_sec &Arr{\n  internal_timeout 1\n  acknack_interval 1\n}\n");
    auto receiver = std::make_unique<harness::Process>(
        program,
        std::vector<std::string>{"-v", "-p", dir.file("bench.pf"), "-P", std::to_string(port), "-R",
                                 std::to_string(port + 1), "-S", dir.file("state"), lumo},
        dir.file("tarvotake.out"), dir.file("tarvotake.err"));
    if (!harness::waitUntil([&] { return harness::contains(receiver->err(), kListening); })) return nullptr;
    return receiver;
}

// Starts `count` cd11peer stations named PREFIX000, PREFIX001, ... (station and frame
// creator), each sending `files` `repeat` times to 127.0.0.1:port, renumbered from
// kSequenceBase, with the further cd11peer options given; their logs go to dir.
inline std::vector<std::unique_ptr<harness::Process>> startStations(const harness::TempDir& dir, int port, int count,
                                                                    const char* prefix,
                                                                    const std::vector<std::string>& files, long repeat,
                                                                    const std::vector<std::string>& options = {}) {
    std::vector<std::unique_ptr<harness::Process>> stations;
    for (int i = 0; i < count; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "%03d", i);
        const std::string name = prefix + std::string(number);
        std::vector<std::string> args{"send",           "127.0.0.1:" + std::to_string(port),
                                      "--station",      name,
                                      "--data-creator", name,
                                      "--renumber",     std::to_string(kSequenceBase),
                                      "--repeat",       std::to_string(repeat)};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"--timeout", "600"});
        args.insert(args.end(), files.begin(), files.end());
        stations.push_back(
            std::make_unique<harness::Process>(CD11PEER_BIN, args, dir.file(name + ".out"), dir.file(name + ".err")));
    }
    return stations;
}

// User plus system CPU seconds of a process so far.
inline double cpuSeconds(pid_t pid) {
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
inline long packetsPut(const std::string& lumo) {
    harness::RunResult info = harness::run(LUMO_BIN, {"info", lumo}, harness::TempDir());
    std::vector<std::string> newest = harness::linesStartingWith(info.out, "newest ");
    if (newest.empty() || newest.front() == "newest -") return 0;
    return std::stol(newest.front().substr(7)) + 1;
}

// Mean bytes of the fixture frames (the frame size of the limit).
inline std::size_t meanFrameBytes(const std::vector<std::string>& files) {
    std::size_t total = 0;
    for (const auto& file : files) total += static_cast<std::size_t>(harness::readFile(file).size());
    return files.empty() ? 1 : total / files.size();
}

}  // namespace receiver_probe
