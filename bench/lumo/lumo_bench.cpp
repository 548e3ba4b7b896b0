// Prints, for 2 KiB packets: puts per second from one process into a lumo, and the time
// from a put to the return of a reader waiting in another process (median and p99). Beside
// each, measured in the same run: what a put at least does, a record's bytes copied into
// the next place of a file of the same size mapped into memory, with the CRC-32C of the
// record (by the fastest CRC-32C this machine has) written into its head; and the time
// from a futex wake to the return of the waiter in another process (the two wake-ups take
// turns, so that both meet the machine in the same state). Lumos and file get one untimed
// pass first, so that no figure pays for fresh pages. Puts and their limit are timed in
// turns too, three times each; the medians are compared.
//
//   lumo_bench [DIR] [PUTS] [WAKEUPS]     DIR: where to make the lumos (default: temp dir)
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "keld/crc32c.h"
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
constexpr std::size_t kRecordBytes = 32 + 10 + 10 + kPacketBytes;  // head, names, bytes: what a put writes

int64_t monotonicNanos() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::shared_ptr<QelLumoConnection> connect(const std::string& path, const char* mode) {
    return QelLumoTag::getQelLumoTag("bench", path, false)->openPersist(mode);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The limit of puts: a record's bytes copied into the next place of a file as large as
// the ring, mapped shared (as the ring is), wrapping at its end, and the CRC-32C of all
// but its first 8 bytes written into the head, as a put's record carries; also after one
// untimed pass.
class MappedRing {
public:
    explicit MappedRing(const std::string& file) : m_capacity(lumo::CreateOptions{}.capacity) {
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || posix_fallocate(fd, 0, static_cast<off_t>(m_capacity)) != 0) {
            throw std::runtime_error("cannot make the mapped file " + file);
        }
        void* map = mmap(nullptr, m_capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (map == MAP_FAILED) {
            throw std::runtime_error("cannot map " + file);
        }
        m_base = static_cast<unsigned char*>(map);
        for (uint64_t i = 0; i <= m_capacity / kRecordBytes; ++i) {
            put();
        }
    }
    ~MappedRing() { munmap(m_base, m_capacity); }
    MappedRing(const MappedRing&) = delete;
    MappedRing& operator=(const MappedRing&) = delete;

    double timed(long puts) {
        auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < puts; ++i) {
            put();
        }
        return static_cast<double>(puts) / secondsSince(start);
    }

private:
    void put() {
        if (m_at + kRecordBytes > m_capacity) {
            m_at = 0;
        }
        unsigned char* record = m_base + m_at;
        std::memcpy(record, m_record.data(), kRecordBytes);
        uint32_t crc = keld::crc32c(0, record + kCrcCovered, kRecordBytes - kCrcCovered);
        std::memcpy(record + sizeof(uint32_t), &crc, sizeof crc);
        m_at += (kRecordBytes + 7) / 8 * 8;
    }

    static constexpr std::size_t kCrcCovered = 8;  // magic and CRC fields
    uint64_t m_capacity;
    unsigned char* m_base = nullptr;
    uint64_t m_at = 0;
    std::vector<unsigned char> m_record = std::vector<unsigned char>(kRecordBytes, 'x');
};

void benchPuts(const std::string& dir, long puts) {
    constexpr int kTurns = 3;
    lumo::Store::create(dir + "/puts", lumo::CreateOptions{});
    auto w = connect(dir + "/puts", "write");
    std::vector<char> bytes(kPacketBytes, 'x');
    auto packet = std::make_shared<QelLumoPacket>("lumo_bench", 0, "BENCH/CD11", 0.0, bytes.data(),
                                                  static_cast<int>(bytes.size()));
    auto timedPuts = [&](long count) {
        auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < count; ++i) {
            w->put(packet);
        }
        return static_cast<double>(count) / secondsSince(start);
    };
    timedPuts(static_cast<long>(lumo::CreateOptions{}.capacity / kRecordBytes) + 1);  // the untimed pass
    MappedRing ring(dir + "/mapped.bin");
    std::vector<double> lumoRates, limitRates;
    for (int turn = 0; turn < kTurns; ++turn) {
        lumoRates.push_back(timedPuts(puts));
        limitRates.push_back(ring.timed(puts));
    }
    std::sort(lumoRates.begin(), lumoRates.end());
    std::sort(limitRates.begin(), limitRates.end());
    double lumoRate = lumoRates[kTurns / 2];
    double limitRate = limitRates[kTurns / 2];
    std::printf(
        "puts: %ld packets of %zu bytes (median of %d): %.0f puts/s (%.1f MB/s); copy plus CRC-32C of the same "
        "records into a mapped file of the same size: %.0f/s (%.1f MB/s); ratio %.2f\n",
        puts, kPacketBytes, kTurns, lumoRate, lumoRate * kPacketBytes / 1e6, limitRate, limitRate * kPacketBytes / 1e6,
        lumoRate / limitRate);
    std::printf("RATIO lumo-puts-2KiB %.0f %.0f puts/s higher\n", lumoRate, limitRate);
}

// Median and 99th percentile of samples, in place.
std::pair<double, double> medianAndP99(std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    return {micros[micros.size() / 2],
            micros[static_cast<std::size_t>(static_cast<double>(micros.size() - 1) * kPercentile99)]};
}

// A page shared by the parent and a forked child.
struct SharedPage {
    uint32_t word;   // the futex
    int64_t stamp;   // time of the last wake
    double median;   // the child's result
    uint32_t ready;  // the child waits for the timed packets
};

// The reader process: takes what the ring already holds untimed, then reaps count
// packets, each stamped with the time of its put; writes the median to the shared page.
int wakeupReader(const std::string& path, int count, SharedPage* shared) {
    auto r = connect(path, "read");
    for (;;) {
        try {
            r->reap_timeout(0);
        } catch (const QelTimeoutException&) {
            break;
        }
    }
    std::atomic_ref<uint32_t>(shared->ready).store(1);
    double* median = &shared->median;
    std::vector<double> micros;
    for (int i = 0; i < count; ++i) {
        auto p = r->reap_timeout(kReaderWait);
        int64_t stamp = 0;
        std::memcpy(&stamp, p->getPktBuf(), sizeof stamp);
        micros.push_back(static_cast<double>(monotonicNanos() - stamp) / 1e3);
    }
    auto [mid, p99] = medianAndP99(micros);
    *median = mid;
    std::printf(
        "wake-up: put to waiting reader in another process, %d packets of %zu bytes: "
        "median %.1f us, p99 %.1f us, max %.1f us\n",
        count, kPacketBytes, mid, p99, micros.back());
    std::fflush(stdout);
    return 0;
}

SharedPage* sharedPage() {
    void* page = mmap(nullptr, sizeof(SharedPage), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        throw std::runtime_error("cannot map a shared page");
    }
    return new (page) SharedPage{};
}

// True when the child ended with status 0.
bool waitForChild(pid_t child, const char* who) {
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "lumo_bench: the %s failed\n", who);
        return false;
    }
    return true;
}

// The futex waiter: a futex word in a page shared with the parent; the time from just
// before the parent's FUTEX_WAKE to the return of FUTEX_WAIT. A wake that came while the
// child was still busy with the last one is not timed.
int futexWaiter(int count, SharedPage* shared) {
    std::atomic_ref<uint32_t> word(shared->word);
    std::atomic_ref<int64_t> stamp(shared->stamp);
    std::vector<double> micros;
    uint32_t seen = 0;
    std::atomic_ref<uint32_t>(shared->ready).store(1);
    while (seen < static_cast<uint32_t>(count)) {
        while (word.load() == seen) {
            syscall(SYS_futex, &shared->word, FUTEX_WAIT, seen, nullptr, nullptr, 0);
        }
        micros.push_back(static_cast<double>(monotonicNanos() - stamp.load()) / 1e3);
        seen = word.load();
    }
    shared->median = medianAndP99(micros).first;
    return 0;
}

template <class Body>
pid_t forkChild(const char* who, Body body) {
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        try {
            _exit(body());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "lumo_bench %s: %s\n", who, e.what());
            _exit(1);
        }
    }
    return child;
}

// The wake-up of a reader in another process by a put, and its limit, a futex wake across
// processes, side by side: the two take turns, so that both meet the machine in the same
// state. Returns the medians in microseconds (0 when a child failed).
std::pair<double, double> benchWakeups(const std::string& path, int count) {
    lumo::CreateOptions options;
    options.capacity = 64ULL << 20;
    lumo::Store::create(path, options);
    auto w = connect(path, "write");
    std::vector<char> bytes(kPacketBytes, 'y');
    // One untimed pass over the ring first: the timed puts then find their pages in place.
    for (uint64_t i = 0; i <= options.capacity / kRecordBytes; ++i) {
        w->put(std::make_shared<QelLumoPacket>("lumo_bench", 0, "BENCH/CD11", 0.0, bytes.data(),
                                               static_cast<int>(bytes.size())));
    }
    SharedPage* lumoPage = sharedPage();
    SharedPage* futexPage = sharedPage();
    pid_t reader = forkChild("reader", [&] { return wakeupReader(path, count, lumoPage); });
    pid_t waiter = forkChild("futex waiter", [&] { return futexWaiter(count, futexPage); });
    while (std::atomic_ref<uint32_t>(lumoPage->ready).load() == 0 ||
           std::atomic_ref<uint32_t>(futexPage->ready).load() == 0) {
        std::this_thread::sleep_for(kPauseBetweenWakeups);
    }
    std::atomic_ref<uint32_t> word(futexPage->word);
    std::atomic_ref<int64_t> stamp(futexPage->stamp);
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(kPauseBetweenWakeups);  // the reader is waiting again
        int64_t putStamp = monotonicNanos();
        std::memcpy(bytes.data(), &putStamp, sizeof putStamp);
        w->put(std::make_shared<QelLumoPacket>("lumo_bench", 0, "BENCH/CD11", 0.0, bytes.data(),
                                               static_cast<int>(bytes.size())));
        std::this_thread::sleep_for(kPauseBetweenWakeups);
        stamp.store(monotonicNanos());
        word.fetch_add(1);
        syscall(SYS_futex, &futexPage->word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    }
    double lumoMedian = waitForChild(reader, "reader") ? lumoPage->median : 0;
    double futexMedian = waitForChild(waiter, "futex waiter") ? futexPage->median : 0;
    munmap(lumoPage, sizeof(SharedPage));
    munmap(futexPage, sizeof(SharedPage));
    return {lumoMedian, futexMedian};
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::string base = argc > 1 ? argv[1] : fs::temp_directory_path().string();
    long puts = argc > 2 ? std::atol(argv[2]) : kDefaultPuts;
    int wakeups = argc > 3 ? std::atoi(argv[3]) : kDefaultWakeups;
    std::string dir = base + "/lumo_bench." + std::to_string(getpid());
    try {
        std::filesystem::create_directories(dir);
        benchPuts(dir, puts);
        auto [lumoWake, futexWake] = benchWakeups(dir + "/wakeups", wakeups);
        std::printf("wake-up median: lumo %.1f us, futex wake across processes %.1f us: %.2fx (target <= 2x)\n",
                    lumoWake, futexWake, futexWake > 0 ? lumoWake / futexWake : 0.0);
        std::printf("RATIO lumo-wake-up-median %.1f %.1f us lower\n", lumoWake, futexWake);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumo_bench: %s\n", e.what());
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    return 0;
}
