// The receiver's gap tables at their bounds: stations that skip every other number fill
// every frame set they may have until the bounds on missing ranges hold; the figures are
// the memory of the tables, the state file's size beside the size that is read back, the
// time of a rewrite and how long a receiver waits for the gap-set mutex meanwhile, and the
// time of a read-back at start.
//
//   tarvotake_state_bench [--cap]
//
// Without options the default bounds (max_framesets_per_station 100 over 100 stations,
// max_gaps_per_station 100000, max_gaps_total 1000000); with --cap, max_gaps_total at its
// cap (4000000) with numbers of 19 digits, the largest state file there can be.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cd11.h"
#include "gap_tables_setup.h"
#include "keld/ktime.h"
#include "keld/msglog.h"
#include "tarvotake_config.h"
#include "tarvotake_statefile.h"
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

constexpr int kStations = 100;

// A status line of /proc/self/status in MiB ("VmRSS", "VmHWM").
double statusMiB(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(std::string(key) + ":", 0) == 0) return std::atof(line.c_str() + std::strlen(key) + 1) / 1024.0;
    }
    return 0;
}

// Forgets the peak so far (Linux: writing 5 to clear_refs resets VmHWM).
void resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

}  // namespace

int main(int argc, char** argv) {
    const bool cap = argc > 1 && std::strcmp(argv[1], "--cap") == 0;
    char folder[] = "/tmp/tarvotake_state_bench_XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    const std::string statePath = std::string(folder) + "/state";
    TvtConfig* config = configured(statePath);
    msglog_set_writer([](const char*, void*) {}, nullptr);  // the drop complaints are not the figures
    const long perStationSets = config->getInt("max_framesets_per_station");
    long total = config->getInt("max_gaps_total");
    long perStation = config->getInt("max_gaps_per_station");
    if (cap) {
        total = TvtStateMgr::kMaxGapsCap;
        perStation = TvtStateMgr::kMaxGapsCap;
        config->params().set("max_gaps_total", total);
        config->params().set("max_gaps_per_station", perStation);
    }
    const int64_t base = cap ? 1000000000000000000LL : 170000000;

    const double rssBefore = statusMiB("VmRSS");
    auto manager = std::make_unique<TvtStateMgr>(statePath);
    auto fillStart = std::chrono::steady_clock::now();
    // Each station fills its sets in turn, a little more than its share of the total.
    const long rangesPerSet = std::max(1L, (std::min(total, perStation * kStations) / kStations) / perStationSets + 2);
    const long frames = fillTables(*manager, kStations, perStationSets, rangesPerSet, base);
    const double fillSec = secondsSince(fillStart);
    const double rssTables = statusMiB("VmRSS") - rssBefore;

    // A rewrite, with one receiver tracking frames in order all the while: its longest wait
    // is about the longest hold of the gap-set mutex. The same receiver alone for as long
    // gives the wait that the machine itself makes (scheduling).
    int64_t next = base + 2 * (rangesPerSet + 1);
    auto receiverWhile = [&](std::atomic<bool>& running, double& longestWait) {
        return std::thread([&] {
            auto frameOfReceiver = dataFrame();
            frameOfReceiver->header()->frameCreator("C0_0");
            while (running.load()) {
                frameOfReceiver->header()->sequenceNumber(next++);
                auto start = std::chrono::steady_clock::now();
                manager->trackData("ST0", frameOfReceiver);
                longestWait = std::max(longestWait, secondsSince(start));
            }
        });
    };
    std::atomic<bool> writing{true};
    double longestWait = 0;
    manager->trackData("ST0", [&] {
        auto first = dataFrame();
        first->header()->frameCreator("C0_0");
        first->header()->sequenceNumber(next++);
        return first;
    }());
    std::thread receiver = receiverWhile(writing, longestWait);
    resetPeak();
    const double rssAtWrite = statusMiB("VmRSS");
    auto writeStart = std::chrono::steady_clock::now();
    int written = manager->write_state();
    const double writeSec = secondsSince(writeStart);
    writing = false;
    receiver.join();
    std::atomic<bool> idle{true};
    double longestIdleWait = 0;
    std::thread alone = receiverWhile(idle, longestIdleWait);
    std::this_thread::sleep_for(std::chrono::duration<double>(writeSec));
    idle = false;
    alone.join();
    const double writePeak = statusMiB("VmHWM") - rssAtWrite;

    struct stat info {};
    stat(statePath.c_str(), &info);
    const long long fileBytes = info.st_size;
    const long long fileBound = TvtStateMgr::kMaxFrameSets * tvtstate::blockBytesBound(0, 8) +
                                total * tvtstate::kRangeBytes + tvtstate::kFrameBytes;

    const long sets = manager->numFrameSets();
    const long gaps = manager->numGaps();
    manager.reset();
    resetPeak();
    const double rssAtRead = statusMiB("VmRSS");
    auto readStart = std::chrono::steady_clock::now();
    TvtStateMgr restored(statePath);
    int read = restored.read_state();
    const double readSec = secondsSince(readStart);
    const double readPeak = statusMiB("VmHWM") - rssAtRead;

    std::printf("tarvotake gap tables at %s\n",
                cap ? "the cap of max_gaps_total (19-digit numbers)" : "the default bounds");
    std::printf("  bounds: %d stations x max_framesets_per_station %ld, max_gaps_per_station %ld, max_gaps_total %ld\n",
                kStations, perStationSets, perStation, total);
    std::printf("  filled: %ld frames in %.2f s -> %ld frame sets, %ld missing ranges (bound %ld)\n", frames, fillSec,
                sets, gaps, total);
    std::printf("  memory of the tables: %.1f MiB\n", rssTables);
    std::printf(
        "  rewrite: %s in %.3f s, memory peak +%.1f MiB, longest receiver wait %.1f ms (%.1f ms without a rewrite)\n",
        written == 0 ? "ok" : "FAILED", writeSec, writePeak, longestWait * 1000, longestIdleWait * 1000);
    std::printf("  state file: %.1f MiB, bound for these settings %.1f MiB, read-back limit %.1f MiB\n",
                fileBytes / 1048576.0, fileBound / 1048576.0, TvtStateMgr::kMaxStateFileBytes / 1048576.0);
    std::printf("  read back: %s, %ld frame sets, %ld missing ranges, %.2f s, memory peak +%.1f MiB\n",
                read == 0 ? "ok" : "FAILED", restored.numFrameSets(), restored.numGaps(), readSec, readPeak);
    std::printf("RATIO state_file_MiB_vs_read_back_limit %.1f %.1f MiB lower\n", fileBytes / 1048576.0,
                TvtStateMgr::kMaxStateFileBytes / 1048576.0);
    std::printf("RATIO missing_ranges_vs_max_gaps_total %ld %ld ranges lower\n", gaps, total);

    unlink(statePath.c_str());
    unlink(restored.previousStateFile().c_str());
    rmdir(folder);
    const bool ok = written == 0 && read == 0 && gaps <= total && restored.numGaps() > total / 2 &&
                    fileBytes < TvtStateMgr::kMaxStateFileBytes;
    return ok ? 0 : 1;
}
