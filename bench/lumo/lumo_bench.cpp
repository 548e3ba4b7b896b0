// Prints, for 2 KiB packets: puts per second from one process into a lumo, and the time
// from a put to the return of a reader waiting in another process (median and p99).
//
//   lumo_bench [DIR] [PUTS] [WAKEUPS]     DIR: where to make the lumos (default: temp dir)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lumo/lumo_store.h"
#include "qel/exception.h"
#include "qel/lumo.h"

namespace {

constexpr std::size_t kPacketBytes = 2048;
constexpr long kDefaultPuts = 300000;
constexpr int kDefaultWakeups = 2000;
constexpr auto kPauseBetweenWakeups = std::chrono::microseconds(1500);
constexpr double kReaderWait = 30.0;
constexpr double kPercentile99 = 0.99;

int64_t monotonicNanos() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::shared_ptr<QelLumoConnection> connect(const std::string& path, const char* mode) {
    return QelLumoTag::getQelLumoTag("bench", path, false)->openPersist(mode);
}

void benchPuts(const std::string& path, long puts) {
    lumo::Store::create(path, lumo::CreateOptions{});
    auto w = connect(path, "write");
    std::vector<char> bytes(kPacketBytes, 'x');
    auto packet = std::make_shared<QelLumoPacket>("lumo_bench", 0, "BENCH/CD11", 0.0, bytes.data(),
                                                  static_cast<int>(bytes.size()));
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < puts; ++i) {
        w->put(packet);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("puts: %ld packets of %zu bytes in %.3f s: %.0f puts/s (%.1f MB/s)\n", puts, kPacketBytes, seconds,
                static_cast<double>(puts) / seconds, static_cast<double>(puts) * kPacketBytes / seconds / 1e6);
}

// The reader process: reaps count packets, each stamped with the time of its put.
int wakeupReader(const std::string& path, int count) {
    auto r = connect(path, "read");
    std::vector<double> micros;
    for (int i = 0; i < count; ++i) {
        auto p = r->reap_timeout(kReaderWait);
        int64_t stamp = 0;
        std::memcpy(&stamp, p->getPktBuf(), sizeof stamp);
        micros.push_back(static_cast<double>(monotonicNanos() - stamp) / 1e3);
    }
    std::sort(micros.begin(), micros.end());
    double median = micros[micros.size() / 2];
    double p99 = micros[static_cast<std::size_t>(static_cast<double>(micros.size() - 1) * kPercentile99)];
    std::printf("wake-up: put to waiting reader in another process, %d packets of %zu bytes: "
                "median %.1f us, p99 %.1f us, max %.1f us\n",
                count, kPacketBytes, median, p99, micros.back());
    std::fflush(stdout);
    return 0;
}

void benchWakeups(const std::string& path, int count) {
    lumo::CreateOptions options;
    options.capacity = 64ULL << 20;
    lumo::Store::create(path, options);
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        try {
            _exit(wakeupReader(path, count));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "lumo_bench reader: %s\n", e.what());
            _exit(1);
        }
    }
    auto w = connect(path, "write");
    std::vector<char> bytes(kPacketBytes, 'y');
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(kPauseBetweenWakeups);  // the reader is waiting again
        int64_t stamp = monotonicNanos();
        std::memcpy(bytes.data(), &stamp, sizeof stamp);
        w->put(std::make_shared<QelLumoPacket>("lumo_bench", 0, "BENCH/CD11", 0.0, bytes.data(),
                                               static_cast<int>(bytes.size())));
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "lumo_bench: the reader failed\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::string base = argc > 1 ? argv[1] : fs::temp_directory_path().string();
    long puts = argc > 2 ? std::atol(argv[2]) : kDefaultPuts;
    int wakeups = argc > 3 ? std::atoi(argv[3]) : kDefaultWakeups;
    std::string dir = base + "/lumo_bench." + std::to_string(getpid());
    try {
        benchPuts(dir + "/puts", puts);
        benchWakeups(dir + "/wakeups", wakeups);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumo_bench: %s\n", e.what());
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    return 0;
}
