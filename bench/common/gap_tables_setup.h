// What the gap-table benchmarks set up in their own process: tarvotake's configuration at
// its defaults with a state file, Data frames to track, and tables filled to a bound.
// Needs tarvotake_core; the program defines the configuration globals (Cd11Cnf, QelCnf,
// TvtCnf) that the libraries reach.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cd11.h"
#include "tarvotake_config.h"
#include "tarvotake_statemgr.h"

namespace gap_tables {

inline double secondsSince(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// tarvotake's configuration at its defaults, with its state in stateFile and signatures
// not checked. Owned by the globals it sets for the rest of the program.
inline TvtConfig* configured(const std::string& stateFile) {
    auto* config = new TvtConfig("tarvotake");
    std::vector<std::string> args{"tarvotake", "-S", stateFile, "lumo"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    config->configureCmdline(static_cast<int>(args.size()), argv.data());
    config->params().set("ignore_verify", 1);
    return config;
}

// A Data frame of that frame creator (built once, renamed and renumbered in place).
inline std::shared_ptr<CD11Frame> dataFrame(const std::string& creator = "") {
    auto frame = std::make_shared<CD11Frame>(CD11FrameType::Alert, std::string("x"));
    frame->header()->frameType(CD11FrameType::Data);
    if (!creator.empty()) frame->header()->frameCreator(creator);
    return frame;
}

// Stations ST0.. each fill perStationSets frame sets (creators C<station>_<set>) with
// rangesPerSet + 1 frames that skip every other number from `base`, so that each set holds
// up to rangesPerSet missing ranges until the bounds hold. Returns the frames tracked.
inline long fillTables(TvtStateMgr& manager, int stations, long perStationSets, long rangesPerSet, int64_t base) {
    auto frame = dataFrame();
    long frames = 0;
    for (int s = 0; s < stations; ++s) {
        const std::string station = "ST" + std::to_string(s);
        for (long set = 0; set < perStationSets; ++set) {
            frame->header()->frameCreator("C" + std::to_string(s) + "_" + std::to_string(set));
            for (long n = 0; n <= rangesPerSet; ++n) {
                frame->header()->sequenceNumber(base + 2 * n);
                manager.trackData(station, frame);
                ++frames;
            }
        }
    }
    return frames;
}

}  // namespace gap_tables
