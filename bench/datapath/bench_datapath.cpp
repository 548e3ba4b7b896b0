// Benchmark of the data path on the real fixture frames: frames read and checked (CRC-64)
// per second, and Data frame -> CD11 lumo packet -> Data frame per second.
//
//   bench_datapath [seconds per measurement, default 2]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "cd11.h"
#include "cd11_fixtures.h"
#include "qel/lumo.h"
#include "test_config.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs step until `seconds` have passed; returns the steps per second.
template <class Step>
double perSecond(double seconds, Step step) {
    long count = 0;
    auto start = Clock::now();
    double elapsed = 0.0;
    while (elapsed < seconds) {
        for (int i = 0; i < 256; ++i) step();
        count += 256;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    }
    return static_cast<double>(count) / elapsed;
}

void measure(const std::string& name, double seconds) {
    fixtures::Bytes bytes = fixtures::readFile(fixtures::framesDir() / name);
    const std::string wire(bytes.begin(), bytes.end());
    double framesRead = perSecond(seconds, [&] {
        std::istringstream in(wire);
        CD11Frame frame(in);
        if (frame.dataPayload() == nullptr) std::abort();
    });

    std::istringstream in(wire);
    CD11Frame frame(in);
    CD11DataPayload* data = frame.dataPayload();
    double roundTrips = perSecond(seconds, [&] {
        std::shared_ptr<QelLumoPacket> packet = data->lumoPacket("XX", "STA");
        CD11Frame again(CD11FrameType::Data, packet);
        if (again.payloadSize() != frame.payloadSize()) std::abort();
    });
    std::printf(
        "%-24s %6zu bytes  read+CRC check: %10.0f frames/s (%7.1f MB/s)  frame->lumo packet->frame: %10.0f /s\n",
        name.c_str(), bytes.size(), framesRead, framesRead * static_cast<double>(bytes.size()) / 1e6, roundTrips);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    if (seconds <= 0.0) seconds = 2.0;
    testConfig();
    // The LBTB frame is signed; its CRC is still checked, its signature is not.
    testConfig().params().set("ignore_verify", 1);
    measure("BOSA-3min/6224716.cd11", seconds);
    measure("LBTB/9720700.cd11", seconds);
    return 0;
}
