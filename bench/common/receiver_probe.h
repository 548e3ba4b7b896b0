// What the receiver benchmarks read off a running tarvotake and its lumo: the process's
// CPU time, the packets put so far, and the mean size of the frames sent. Needs the
// process harness (tests/tarvotake/harness.h) and LUMO_BIN.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace receiver_probe {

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
