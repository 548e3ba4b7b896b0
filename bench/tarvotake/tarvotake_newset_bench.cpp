// What it costs the receiver to make a new frame set durable before its first frame is
// stored (a line in the new-set record beside the state file, synced), and what that spares
// it: a rewrite of the whole state file.
//
//   tarvotake_newset_bench [STATIONS]
//
// 1. New sets one at a time (1,000 of them, each its own station's): per new set the record's
//    syncs and bytes, the state file's rewrites, the CPU time and the time until the first
//    frame may be stored.
// 2. A connect storm beside full tables (50 stations of 100 sets, 1,000,000 missing ranges:
//    max_gaps_total at its default): STATIONS (100) new stations whose first frames all come at once, each
//    in a thread of its own as receivers' store stages are; how long until every one's first
//    frame is stored and tracked, the record's syncs and the CPU, beside the same storm
//    without the record (the first frames stored with nothing made durable first, as before
//    the record existed) and beside one rewrite of the whole state file.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cd11.h"
#include "gap_tables_setup.h"
#include "keld/msglog.h"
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

constexpr int kOneAtATime = 1000;
// Limits: a new set costs at most one sync of the record and no rewrite of the state file;
// its CPU stays far below a rewrite's; a storm's first frames are all stored well within
// one internal_timeout turn, the time a new set waited to reach the disk before.
constexpr double kMaxSyncsPerSet = 1.0;
constexpr double kMaxCpuPerSetMs = 1.0;

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long long fileBytes(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : 0;
}

ino_t inodeOf(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Stores a station's first frame as a receiver's store stage does: with the record, the set
// made durable first.
void storeFirstFrame(TvtStateMgr& manager, const std::string& station, const std::shared_ptr<CD11Frame>& frame,
                     bool record) {
    if (record) manager.awaitRecorded(manager.prepareToStore(station, *frame));
    manager.trackData(station, frame);
}

struct Storm {
    double seconds = 0;  // from the release to the last first frame stored
    double longest = 0;  // the longest wait of one station
    double cpu = 0;
    uint64_t syncs = 0;
};

// `stations` threads, released at once, each storing the first frame of a new set.
Storm storm(TvtStateMgr& manager, int stations, const std::string& prefix, bool record) {
    std::mutex mutex;
    std::condition_variable go;
    bool released = false;
    int ready = 0;
    std::vector<double> waits(stations, 0.0);
    std::vector<std::thread> threads;
    for (int s = 0; s < stations; ++s) {
        threads.emplace_back([&, s] {
            const std::string station = prefix + std::to_string(s);
            auto frame = dataFrame(station);
            frame->header()->sequenceNumber(1000 + s);
            {
                std::unique_lock<std::mutex> lock(mutex);
                ++ready;
                go.notify_all();
                go.wait(lock, [&] { return released; });
            }
            auto start = std::chrono::steady_clock::now();
            storeFirstFrame(manager, station, frame, record);
            waits[s] = secondsSince(start);
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        go.wait(lock, [&] { return ready == stations; });
    }
    Storm result;
    const uint64_t syncsBefore = manager.newSetSyncs();
    const double cpuBefore = cpuSeconds();
    auto start = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
    }
    go.notify_all();
    for (std::thread& thread : threads) thread.join();
    result.seconds = secondsSince(start);
    result.cpu = cpuSeconds() - cpuBefore;
    result.syncs = manager.newSetSyncs() - syncsBefore;
    result.longest = *std::max_element(waits.begin(), waits.end());
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const int stations = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 1000) : 100;
    // Beside the build, on the disk the receiver would use: a folder in memory would make
    // every sync free.
    char folder[] = "tarvotake_newset_bench_XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    const std::string statePath = std::string(folder) + "/state";
    TvtConfig* config = configured(statePath);
    msglog_set_writer([](const char*, void*) {}, nullptr);
    const double timeout = config->getDouble("internal_timeout_sec");

    // 1. New sets one at a time.
    {
        TvtStateMgr manager(statePath);
        manager.read_state();  // none yet: opens the record
        manager.write_state();
        const ino_t written = inodeOf(statePath);
        auto frame = dataFrame();
        const uint64_t syncsBefore = manager.newSetSyncs();
        const double cpuBefore = cpuSeconds();
        double longest = 0;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kOneAtATime; ++i) {
            const std::string station = "ONE" + std::to_string(i);
            frame->header()->frameCreator(station);
            frame->header()->sequenceNumber(100 + i);
            auto one = std::chrono::steady_clock::now();
            storeFirstFrame(manager, station, frame, true);
            longest = std::max(longest, secondsSince(one));
        }
        const double elapsed = secondsSince(start);
        const double cpu = cpuSeconds() - cpuBefore;
        const double syncs = static_cast<double>(manager.newSetSyncs() - syncsBefore) / kOneAtATime;
        const long long recordBytes = fileBytes(manager.newSetsFile());
        const bool rewritten = inodeOf(statePath) != written;
        manager.write_state();
        std::printf("tarvotake new frame sets, one at a time (%d sets):\n", kOneAtATime);
        std::printf("  record syncs per new set: %.2f (limit %.0f)\n", syncs, kMaxSyncsPerSet);
        std::printf("  state-file rewrites per new set: %d (limit 0)\n", rewritten ? 1 : 0);
        std::printf("  record bytes per new set: %.0f; after the next rewrite of the state file: %lld bytes\n",
                    static_cast<double>(recordBytes) / kOneAtATime, fileBytes(manager.newSetsFile()));
        std::printf(
            "  CPU per new set: %.3f ms (limit %.1f ms); until the first frame may be stored: %.3f ms, "
            "longest %.3f ms\n",
            cpu * 1e3 / kOneAtATime, kMaxCpuPerSetMs, elapsed * 1e3 / kOneAtATime, longest * 1e3);
        std::printf("RATIO new_set_cpu_ms %.4f %.1f ms lower\n", cpu * 1e3 / kOneAtATime, kMaxCpuPerSetMs);
    }
    unlink(statePath.c_str());
    unlink((statePath + ".newsets").c_str());
    unlink((statePath + ".prev").c_str());

    // 2. A connect storm beside full tables.
    {
        TvtStateMgr manager(statePath);
        manager.read_state();
        const long perStationSets = config->getInt("max_framesets_per_station");
        const long total = config->getInt("max_gaps_total");
        const int fullStations = 50;  // half the frame sets there may be: room for the storm's
        const long rangesPerSet = std::max(1L, total / fullStations / perStationSets + 2);
        fillTables(manager, fullStations, perStationSets, rangesPerSet, 170000000);
        const double cpuBefore = cpuSeconds();
        auto start = std::chrono::steady_clock::now();
        manager.write_state();
        const double rewrite = secondsSince(start);
        const double rewriteCpu = cpuSeconds() - cpuBefore;
        const Storm with = storm(manager, stations, "NEW", true);
        const Storm without = storm(manager, stations, "OLD", false);
        std::printf(
            "tarvotake connect storm: %d stations' first frames at once, beside %ld frame sets of %ld "
            "missing ranges (state file %.1f MiB)\n",
            stations, manager.numFrameSets() - 2L * stations, manager.numGaps(), fileBytes(statePath) / 1048576.0);
        std::printf(
            "  with the record: all stored in %.3f s (limit %.1f s, one internal_timeout), longest wait "
            "%.3f s, %llu syncs for %d new sets (limit %d), CPU %.3f ms\n",
            with.seconds, timeout, with.longest, static_cast<unsigned long long>(with.syncs), stations, stations,
            with.cpu * 1e3);
        std::printf("  without it (as before): all stored in %.3f s, longest wait %.3f s, CPU %.3f ms\n",
                    without.seconds, without.longest, without.cpu * 1e3);
        std::printf("  one rewrite of the whole state file instead: %.3f s, CPU %.3f ms\n", rewrite, rewriteCpu * 1e3);
        std::printf("RATIO storm_first_frames_stored_s_with_record_vs_one_turn %.3f %.3f s lower\n", with.seconds,
                    timeout);
    }
    unlink(statePath.c_str());
    unlink((statePath + ".newsets").c_str());
    unlink((statePath + ".prev").c_str());
    rmdir(folder);
    return 0;
}
