// The receiver's gap tables as a good station meets them: its frames' tracking while four
// other stations hold sets of 100,000 missing ranges and send frames again beside
// the same alone, and a receiver at rest with full tables: bytes written to the state file
// and CPU per second, against nothing (nothing arrives, nothing need be done).
//
//   tarvotake_gaps_bench [--rest SECONDS]
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cd11.h"
#include "gap_tables_setup.h"
#include "keld/msglog.h"
#include "qel/signalmgr.h"
#include "tarvotake_config.h"
#include "tarvotake_statemgr.h"

// The configuration object, reached by the libraries through these globals.
CD11Config* Cd11Cnf = nullptr;
QelConfig* QelCnf = nullptr;
TvtConfig* TvtCnf = nullptr;

namespace {

using gap_tables::configured;
using gap_tables::dataFrame;
using gap_tables::fillTables;
using gap_tables::secondsSince;

constexpr int kHeavyStations = 4;
constexpr long kHeavyRanges = 100000;
constexpr long kGoodFrames = 20000;
// The stations' frames come one at a time, this far apart (as a receiver hands them on; a
// heavy station sends two at a time).
constexpr auto kGoodPace = std::chrono::microseconds(20);
constexpr int kTrials = 3;

// The bytes this process has passed to write calls so far (/proc/self/io "wchar").
long long bytesWritten() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "wchar:") return value;
    return 0;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Seconds that the good station's kGoodFrames frames, tracked in order one at a time, spend
// in tracking (the wait for the gap-set mutex included), with the heavy stations sending
// all the while or not at all; `worst` is the longest one.
double goodStationStore(TvtStateMgr& manager, bool heavyBusy, int64_t& goodNext, long& heavyFrames, double& worst) {
    std::atomic<bool> running{heavyBusy};
    std::atomic<long> heavyCount{0};
    std::vector<std::thread> heavy;
    for (int s = 0; heavyBusy && s < kHeavyStations; ++s) {
        heavy.emplace_back([&, s] {
            const std::string station = "HEAVY" + std::to_string(s);
            auto frame = dataFrame(station);
            std::mt19937_64 random(s + 1);
            int64_t high = 2 * kHeavyRanges;
            while (running.load(std::memory_order_relaxed)) {
                // A frame sent again (a number held already) is looked up in the set; a
                // new frame past a skipped number opens a range at the top.
                frame->header()->sequenceNumber(2 * static_cast<int64_t>(random() % kHeavyRanges));
                manager.trackData(station, frame);
                high += 2;
                frame->header()->sequenceNumber(high);
                manager.trackData(station, frame);
                heavyCount.fetch_add(2, std::memory_order_relaxed);
                auto until = std::chrono::steady_clock::now() + kGoodPace;
                while (std::chrono::steady_clock::now() < until) {}
            }
        });
    }
    auto frame = dataFrame("GOOD");
    double elapsed = 0;
    worst = 0;
    for (long n = 0; n < kGoodFrames; ++n) {
        frame->header()->sequenceNumber(goodNext++);
        auto start = std::chrono::steady_clock::now();
        manager.trackData("GOOD", frame);
        const double one = secondsSince(start);
        elapsed += one;
        worst = std::max(worst, one);
        auto until = std::chrono::steady_clock::now() + kGoodPace;
        while (std::chrono::steady_clock::now() < until) {}
    }
    running = false;
    for (std::thread& thread : heavy) thread.join();
    heavyFrames = heavyCount.load();
    return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    double restSeconds = 5.0;
    if (argc > 2 && std::strcmp(argv[1], "--rest") == 0) restSeconds = std::max(1.0, std::atof(argv[2]));
    char folder[] = "/tmp/tarvotake_gaps_bench_XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    const std::string statePath = std::string(folder) + "/state";
    TvtConfig* config = configured(statePath);
    msglog_set_writer([](const char*, void*) {}, nullptr);

    // A good station beside four holding 100,000-range sets.
    double alone = 1e9;
    double besideHeavy = 1e9;
    long heavyRanges = 0;
    long heavyFrames = 0;
    double worstAlone = 0;
    double worstBeside = 0;
    {
        TvtStateMgr manager(statePath);
        for (int s = 0; s < kHeavyStations; ++s) {
            const std::string station = "HEAVY" + std::to_string(s);
            auto frame = dataFrame(station);
            for (long n = 0; n <= kHeavyRanges; ++n) {
                frame->header()->sequenceNumber(2 * n);
                manager.trackData(station, frame);
            }
        }
        heavyRanges = manager.numGaps() / kHeavyStations;
        int64_t goodNext = 1;
        for (int trial = 0; trial < kTrials; ++trial) {
            long none = 0;
            long frames = 0;
            double worst = 0;
            const double single = goodStationStore(manager, false, goodNext, none, worst);
            if (single < alone) {
                alone = single;
                worstAlone = worst;
            }
            const double beside = goodStationStore(manager, true, goodNext, frames, worst);
            if (beside < besideHeavy) {
                besideHeavy = beside;
                heavyFrames = frames;
                worstBeside = worst;
            }
        }
    }
    std::printf(
        "tarvotake gap tables: store time of a good station's %ld frames, tracked in order one every "
        "%ld us (best of %d)\n",
        kGoodFrames, static_cast<long>(kGoodPace.count()), kTrials);
    std::printf("  alone: %.4f s (%.2f us a frame, longest %.1f us)\n", alone, alone * 1e6 / kGoodFrames,
                worstAlone * 1e6);
    std::printf(
        "  beside %d stations of %ld missing ranges each, sending frames again: %.4f s (%.2f us a frame, "
        "longest %.1f us); they tracked %ld frames meanwhile\n",
        kHeavyStations, heavyRanges, besideHeavy, besideHeavy * 1e6 / kGoodFrames, worstBeside * 1e6, heavyFrames);
    std::printf("RATIO good_station_store_s_beside_full_sets_vs_alone %.3f %.3f s lower\n", besideHeavy, alone);

    // A receiver at rest with its tables at the default bounds.
    const long perStationSets = config->getInt("max_framesets_per_station");
    const long total = config->getInt("max_gaps_total");
    const int stations = 100;
    auto manager = std::make_unique<TvtStateMgr>(statePath);
    const long rangesPerSet = std::max(1L, total / stations / perStationSets + 2);
    fillTables(*manager, stations, perStationSets, rangesPerSet, 170000000);
    const double timeout = config->getDouble("internal_timeout_sec");
    std::thread run([&] { manager->run(); });
    manager->waitUntilStarted();
    // The first write takes the tables as they were filled; then nothing arrives.
    struct stat info {};
    for (int i = 0; i < 600 && stat(statePath.c_str(), &info) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::duration<double>(timeout * 1.5));
    const long long bytesBefore = bytesWritten();
    const double cpuBefore = cpuSeconds();
    auto restStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(restSeconds));
    const double restElapsed = secondsSince(restStart);
    const double bytesPerSec = (bytesWritten() - bytesBefore) / restElapsed;
    const double cpuPerSec = (cpuSeconds() - cpuBefore) / restElapsed;
    config->omsignal()->requestStop();
    run.join();
    stat(statePath.c_str(), &info);
    std::printf(
        "tarvotake at rest for %.1f s, %ld frame sets, %ld missing ranges, state file %.1f MiB, "
        "internal_timeout %.1f s\n",
        restElapsed, manager->numFrameSets(), manager->numGaps(), info.st_size / 1048576.0, timeout);
    std::printf("  written: %.0f bytes/s (limit 0: nothing changed); CPU %.2f ms/s (limit 0)\n", bytesPerSec,
                cpuPerSec * 1000);
    std::printf("  a rewrite every internal_timeout would write %.0f bytes/s\n", info.st_size / timeout);

    unlink(statePath.c_str());
    unlink(manager->previousStateFile().c_str());
    rmdir(folder);
    return 0;
}
