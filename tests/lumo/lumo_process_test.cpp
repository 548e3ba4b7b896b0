// Several processes on one lumo: concurrent writers and a reader, writers killed in the
// middle of puts, and a reader restarted with a state file.
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

#include "lumo/lumo_format.h"
#include "lumo/lumo_positions.h"
#include "lumo/lumo_store.h"
#include "lumo_test_util.h"
#include "qel/exception.h"
#include "qel/lumo.h"
#include "test_config.h"

namespace {

using lumotest::TempDir;

constexpr int kTimedOut = 3;  // the helper's status for a reap that timed out
constexpr double kHang = 120.0;

std::string helper() { return LUMO_HELPER; }

void createLumo(const std::string& path, uint64_t capacity, uint64_t maxPacket = 8192) {
    lumo::CreateOptions o;
    o.capacity = capacity;
    o.maxPacket = maxPacket;
    lumo::Store::create(path, o);
}

// The helper's reader lines, grouped by source name in the order read.
std::map<std::string, std::vector<long>> bySource(const std::string& out, int* bad) {
    std::map<std::string, std::vector<long>> seqs;
    std::istringstream lines(out);
    std::string line;
    *bad = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string src;
        long seq = 0;
        if (line.rfind("BAD", 0) == 0 || !(words >> src >> seq)) {
            ++*bad;
        } else {
            seqs[src].push_back(seq);
        }
    }
    return seqs;
}

std::vector<long> range(long from, long to) {
    std::vector<long> v;
    for (long i = from; i < to; ++i) {
        v.push_back(i);
    }
    return v;
}

TEST(LumoProcesses, TwoWritersAndAReaderAtOnce) {
    TempDir dir;
    std::string lumoPath = dir.sub("ring");
    createLumo(lumoPath, 32 << 20);
    constexpr long kEach = 3000;
    pid_t reader =
        lumotest::startProcess({helper(), "read", lumoPath, std::to_string(2 * kEach), "60"}, dir.sub("reader.out"));
    pid_t a = lumotest::startProcess({helper(), "write", lumoPath, "AA_ONE/CD11", std::to_string(kEach), "700"},
                                     dir.sub("a.out"));
    pid_t b = lumotest::startProcess({helper(), "write", lumoPath, "BB_TWO/CD11", std::to_string(kEach), "1500"},
                                     dir.sub("b.out"));
    EXPECT_EQ(lumotest::waitProcess(a, kHang), 0);
    EXPECT_EQ(lumotest::waitProcess(b, kHang), 0);
    EXPECT_EQ(lumotest::waitProcess(reader, kHang), 0);

    int bad = 0;
    auto seqs = bySource(lumotest::readFile(dir.sub("reader.out")), &bad);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(seqs["AA_ONE/CD11"], range(0, kEach));  // each exactly once, in order
    EXPECT_EQ(seqs["BB_TWO/CD11"], range(0, kEach));
    EXPECT_EQ(seqs.size(), 2u);
}

TEST(LumoProcesses, WritersKilledInThePutLoopLeaveOnlyWholePackets) {
    TempDir dir;
    std::string lumoPath = dir.sub("ring");
    createLumo(lumoPath, 1 << 20);  // small: the spinners wrap the ring many times
    auto store = lumo::Store::open(lumoPath);
    pid_t reader = lumotest::startProcess({helper(), "read", lumoPath, "100000000", "10"}, dir.sub("reader.out"));
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
        int64_t start = store->window().next;
        pid_t spinner = lumotest::startProcess({helper(), "spin", lumoPath, "SPIN/" + std::to_string(round), "6000"},
                                               dir.sub("spin.out"));
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (store->window().next < start + 500 + round * 37 && std::chrono::steady_clock::now() < limit) {
            std::this_thread::yield();
        }
        kill(spinner, SIGKILL);
        EXPECT_EQ(lumotest::waitProcess(spinner, kHang), 128 + SIGKILL);
    }
    // A new writer goes on right after the last one (the dead writers hold no lock).
    int64_t next = store->window().next;
    auto w = QelLumoTag::getQelLumoTag("datalumo", lumoPath, false)->openPersist("write");
    EXPECT_EQ(w->put(lumotest::makePacket("AFTER", 1, 1, 100)), lumo::toInterfaceId(next));

    // The reader saw only whole packets; it ends on its time-out after the last one.
    EXPECT_EQ(lumotest::waitProcess(reader, kHang), kTimedOut);
    int bad = 0;
    auto seqs = bySource(lumotest::readFile(dir.sub("reader.out")), &bad);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(seqs["AFTER"], std::vector<long>{1});
    for (const auto& [src, list] : seqs) {
        for (std::size_t i = 1; i < list.size(); ++i) {
            ASSERT_LT(list[i - 1], list[i]) << src << ": order per writer";
        }
    }
    // Every packet still in the ring reads whole.
    lumo::Window win = store->window();
    for (int64_t id = win.oldest; id < win.next; ++id) {
        lumo::Packet p;
        ASSERT_EQ(store->read(id, p), lumo::ReadStatus::Ok) << id;
        EXPECT_GE(lumotest::checkPayload(p.bytes.data(), p.bytes.size()), 0) << id;
    }
}

// A writers' mutex that a machine crash left locked names a thread of the earlier boot,
// which the kernel never releases. Made here by a child that locks the mutex after telling
// the kernel nothing about its held robust mutexes, then ends; the boot id beside the mutex
// then says it is from an earlier boot, and the next writer makes it anew and goes on.
TEST(LumoProcesses, WriterMutexLeftLockedByAnEarlierBootIsMadeAnew) {
    TempDir dir;
    std::string lumoPath = dir.sub("ring");
    createLumo(lumoPath, 1 << 20);
    std::string ring = lumoPath + "/" + lumo::kRingFileName;
    pid_t child = fork();
    if (child == 0) {
        int fd = ::open(ring.c_str(), O_RDWR);
        void* map = mmap(nullptr, lumo::kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (fd < 0 || map == MAP_FAILED) _exit(1);
        auto* h = static_cast<lumo::RingHeader*>(map);
        static robust_list_head nothingHeld;  // an empty list in place of the thread's own
        nothingHeld.list.next = &nothingHeld.list;
        if (syscall(SYS_set_robust_list, &nothingHeld, sizeof nothingHeld) != 0) _exit(2);
        if (pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(h->writerMutex)) != 0) _exit(1);
        std::strcpy(h->lockBoot, "an-earlier-boot");
        _exit(0);
    }
    ASSERT_EQ(lumotest::waitProcess(child, kHang), 0);
    auto r = lumotest::runProcess({helper(), "write", lumoPath, "AFTER/CD11", "3", "100"}, kHang);
    EXPECT_EQ(r.status, 0) << r.err;
    auto store = lumo::Store::open(lumoPath);
    EXPECT_EQ(store->window().next, 3);
}

TEST(LumoProcesses, RestartedReaderWithStateFileMissesAndRepeatsNothing) {
    TempDir dir;
    std::string lumoPath = dir.sub("ring");
    std::string statefile = dir.sub("reader.state");
    createLumo(lumoPath, 4 << 20);
    constexpr long kPackets = 240;
    ASSERT_EQ(
        lumotest::runProcess({helper(), "write", lumoPath, "IM_STA/CD11", std::to_string(kPackets), "200"}).status, 0);

    std::string all;
    constexpr int kRuns = 4;
    for (int run = 0; run < kRuns; ++run) {
        auto r = lumotest::runProcess({helper(), "read", lumoPath, std::to_string(kPackets / kRuns), "10", statefile});
        EXPECT_EQ(r.status, 0) << r.err;
        all += r.out;
    }
    auto last = lumotest::runProcess({helper(), "read", lumoPath, "1", "0.2", statefile});
    EXPECT_EQ(last.status, kTimedOut);
    EXPECT_EQ(last.out, "");
    int bad = 0;
    auto seqs = bySource(all, &bad);
    EXPECT_EQ(seqs["IM_STA/CD11"], range(0, kPackets));

    // More packets: the next run starts right after the last one read.
    ASSERT_EQ(lumotest::runProcess({helper(), "write", lumoPath, "IM_NEW/CD11", "3", "200"}).status, 0);
    auto more = lumotest::runProcess({helper(), "read", lumoPath, "3", "10", statefile});
    EXPECT_EQ(more.out, "IM_NEW/CD11 0\nIM_NEW/CD11 1\nIM_NEW/CD11 2\n");
}

// A reader in another process sleeps on the ring's shared wake-up word: puts made while it
// waits reach it far sooner than its poll slices (100 ms) would allow.
TEST(LumoProcesses, ReaderInAnotherProcessWakesOnAPut) {
    constexpr int kPuts = 20;
    constexpr auto kPollSlice = std::chrono::milliseconds(100);
    TempDir dir;
    std::string lumoPath = dir.sub("ring");
    createLumo(lumoPath, 1 << 20);
    std::string out = dir.sub("reader.out");
    pid_t reader = lumotest::startProcess({helper(), "read", lumoPath, std::to_string(kPuts), "60"}, out);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it start waiting
    auto w = QelLumoTag::getQelLumoTag("datalumo", lumoPath, false)->openPersist("write");
    auto linesRead = [&] {
        std::string text = lumotest::readFile(out);
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    };
    auto start = std::chrono::steady_clock::now();
    auto giveUp = start + std::chrono::duration<double>(kHang);
    for (int i = 0; i < kPuts; ++i) {
        while (linesRead() < i && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the reader waits again
        w->put(lumotest::makePacket("WAKE", i, static_cast<uint64_t>(i), 64));
    }
    EXPECT_EQ(lumotest::waitProcess(reader, kHang), 0);
    auto elapsed = std::chrono::steady_clock::now() - start;
    std::string expected;
    for (int i = 0; i < kPuts; ++i) {
        expected += "WAKE " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(lumotest::readFile(out), expected);
    // Polling alone takes about one slice a put; a quarter of that is a generous bound.
    EXPECT_LT(elapsed, kPuts * kPollSlice / 4)
        << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
}

}  // namespace
