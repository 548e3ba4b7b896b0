// Several processes on one lumo: concurrent writers and a reader, writers killed in the
// middle of puts, and a reader restarted with a state file.
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "lumo/lumo_error.h"
#include "lumo/lumo_format.h"
#include "lumo/lumo_log.h"
#include "lumo/lumo_positions.h"
#include "lumo/lumo_store.h"
#include "lumo/lumo_writer_lock.h"
#include "lumo_test_util.h"
#include "qel/exception.h"
#include "qel/lumo.h"
#include "realtime_shift.h"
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

pthread_mutex_t* writerMutexIn(void* header) {
    return reinterpret_cast<pthread_mutex_t*>(static_cast<lumo::RingHeader*>(header)->writerMutex);
}

// The thread id that a writers' mutex names as its holder (0: none).
pid_t holderOf(const std::string& lumoPath) {
    lumo::RingHeader h{};
    int fd = ::open((lumoPath + "/" + lumo::kRingFileName).c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
    ::close(fd);
    return static_cast<pid_t>(static_cast<unsigned>(writerMutexIn(&h)->__data.__lock) & FUTEX_TID_MASK);
}

// A child that opens the lumo as a writer does, takes the writers' mutex and then, as asked,
// ends at once (its death noted by the kernel) or stays (stopped by SIGSTOP, or waiting).
// -1 when it does not say within the hang limit that it holds the mutex (one that a failed
// put left held keeps it waiting): it is then killed, so that the test fails instead of
// hanging.
enum class Holding { Exit, Stop, Stay };
pid_t childHoldingTheLock(const std::string& lumoPath, Holding how) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        ::close(ready[0]);
        static std::shared_ptr<lumo::Store> store;  // open for as long as the child lives
        try {
            store = lumo::Store::open(lumoPath);
            int fd = ::open((lumoPath + "/" + lumo::kRingFileName).c_str(), O_RDWR);
            void* map = mmap(nullptr, lumo::kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (fd < 0 || map == MAP_FAILED || pthread_mutex_lock(writerMutexIn(map)) != 0) _exit(1);
        } catch (...) {
            _exit(1);
        }
        if (write(ready[1], "h", 1) != 1) _exit(1);
        if (how == Holding::Exit) _exit(0);
        if (how == Holding::Stop) raise(SIGSTOP);
        for (;;) pause();
    }
    ::close(ready[1]);
    if (child < 0) {
        ::close(ready[0]);
        return -1;
    }
    pollfd said{ready[0], POLLIN, 0};
    int rc = 0;
    while ((rc = poll(&said, 1, static_cast<int>(kHang * 1000))) < 0 && errno == EINTR) {}
    char c = 0;
    bool held = rc == 1 && read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (!held) {
        kill(child, SIGKILL);
        lumotest::waitProcess(child, kHang);
        return -1;
    }
    return child;
}

// A writer that dies holding the lock leaves it to the next: the next two puts go in, and
// so after every such death (the lock is made consistent again, not just taken once).
TEST(LumoProcesses, WriterThatDiesHoldingTheLockIsRecoveredEveryTime) {
    TempDir dir;
    std::string lumoPath = dir.sub("ring");
    createLumo(lumoPath, 1 << 20);
    for (int round = 0; round < 5; ++round) {
        pid_t child = childHoldingTheLock(lumoPath, Holding::Exit);
        ASSERT_GT(child, 0);
        ASSERT_EQ(lumotest::waitProcess(child, kHang), 0);
        auto store = lumo::Store::open(lumoPath);
        std::vector<char> bytes(100, 'd');
        for (int k = 0; k < 2; ++k) {
            // A failed put ends the test here: a lock it left held would keep the next
            // round's child waiting.
            std::string outcome;
            try {
                outcome = "id " + std::to_string(store->put("DEAD/CD11", "test", 1.0, bytes.data(), bytes.size()));
            } catch (const lumo::Error& e) {
                outcome = e.what();
            }
            ASSERT_EQ(outcome, "id " + std::to_string(2 * round + k)) << "round " << round << ", put " << k;
        }
    }
}

// A boot id beside the writers' mutex changed by one damaged byte, while a live writer of
// another process holds the mutex: a process that opens the lumo for writing must not make
// a second mutex beside the held one (two writers at once); it refuses and says so. Once no
// other process has the lumo open, the mutex is made anew as after a reboot.
TEST(LumoProcesses, DamagedBootIdUnderALiveWriterIsRefusedNotMadeAnew) {
    TempDir dir;
    std::string lumoPath = dir.sub("ring");
    createLumo(lumoPath, 1 << 20);
    pid_t child = childHoldingTheLock(lumoPath, Holding::Stay);
    ASSERT_GT(child, 0);
    int fd = ::open((lumoPath + "/" + lumo::kRingFileName).c_str(), O_RDWR);
    char damaged = '#';
    ASSERT_EQ(pwrite(fd, &damaged, 1, offsetof(lumo::RingHeader, lockBoot) + 3), 1);
    ::close(fd);
    try {
        auto store = lumo::Store::open(lumoPath);
        std::vector<char> bytes(100, 'b');
        store->put("BOOT/CD11", "test", 1.0, bytes.data(), bytes.size());
        ADD_FAILURE() << "opened and put beside a live writer's lock";
    } catch (const lumo::Error& e) {
        EXPECT_NE(std::string(e.what()).find("not made anew"), std::string::npos) << e.what();
    }
    EXPECT_EQ(holderOf(lumoPath), child);  // still the child's
    kill(child, SIGKILL);
    EXPECT_EQ(lumotest::waitProcess(child, kHang), 128 + SIGKILL);
    auto r = lumotest::runProcess({helper(), "write", lumoPath, "AFTER/CD11", "2", "100"}, kHang);
    EXPECT_EQ(r.status, 0) << r.err;
}

// A writer stopped while it holds the lock is alive: the others wait for it (never taking
// the lock from it), say after a few seconds which process holds it, and end their wait
// on the program's stop request. Once it is dead, the next writer goes on.
std::atomic<bool> g_stop{false};
// How the wall clock moves while a writer waits for the lock of a stopped holder.
struct ClockDuringWait {
    const char* name;
    std::chrono::seconds setBack;  // how far the wall clock is set back once the wait began
};

void PrintTo(const ClockDuringWait& c, std::ostream* out) { *out << c.name; }

class StoppedHolder : public ::testing::TestWithParam<ClockDuringWait> {};

INSTANTIATE_TEST_SUITE_P(LumoProcesses, StoppedHolder,
                         ::testing::Values(ClockDuringWait{"ClockSteady", std::chrono::seconds(0)},
                                           ClockDuringWait{"ClockSetBack40s", std::chrono::seconds(40)}),
                         [](const auto& info) { return std::string(info.param.name); });

// The holder is named and a stop request ends the wait within seconds, however the wall
// clock is set meanwhile: the waits are timed on the monotonic clock.
TEST_P(StoppedHolder, IsReportedAndAStopRequestEndsTheWait) {
#if TARVO_TSAN_BUILD
    if (GetParam().setBack.count() != 0) GTEST_SKIP() << "the ThreadSanitizer build times its waits on the wall clock";
#endif
    TempDir dir;
    std::string lumoPath = dir.sub("ring");
    createLumo(lumoPath, 1 << 20);
    pid_t child = childHoldingTheLock(lumoPath, Holding::Stop);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status));

    lumotest::LogCapture log;
    g_stop = false;
    lumo::setStopCheck([] { return g_stop.load(); });
    auto store = lumo::Store::open(lumoPath);
    // Every wall-clock reading of the wait lies setBack ahead of the kernel's clock, as if
    // the clock were set back by that much right after each reading.
    std::optional<lumotest::RealtimeShift> clockSetBack;
    if (GetParam().setBack.count() != 0) clockSetBack.emplace(GetParam().setBack);
    std::string outcome;
    std::atomic<bool> ended{false};
    std::thread writer([&] {
        std::vector<char> bytes(100, 's');
        try {
            store->put("STOP/CD11", "test", 1.0, bytes.data(), bytes.size());
            outcome = "stored";
        } catch (const lumo::Error& e) {
            outcome = e.what();
        }
        ended = true;
    });
    std::string held = "held by process " + std::to_string(child);
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!log.contains(held) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(log.contains(held));
    g_stop = true;
    giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(ended) << "the stop request did not end the wait";
    EXPECT_EQ(holderOf(lumoPath), child);  // the stopped holder keeps its lock
    kill(child, SIGKILL);                  // also frees a writer that did not see the stop request
    writer.join();
    EXPECT_NE(outcome.find("stop requested"), std::string::npos) << outcome;
    EXPECT_EQ(lumotest::waitProcess(child, kHang), 128 + SIGKILL);
    clockSetBack.reset();
    lumo::setStopCheck(nullptr);
    std::vector<char> bytes(100, 'a');
    EXPECT_NO_THROW(store->put("AFTER/CD11", "test", 2.0, bytes.data(), bytes.size()));
    EXPECT_NO_THROW(store->put("AFTER/CD11", "test", 3.0, bytes.data(), bytes.size()));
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
// A run of puts (here of one packet each) wakes it as a single put does.
class ReaderWake : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(LumoProcesses, ReaderWake, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PutRun" : "Put"; });
TEST_P(ReaderWake, ReaderInAnotherProcessWakesOnAPut) {
    const bool asRun = GetParam();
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
        auto packet = lumotest::makePacket("WAKE", i, static_cast<uint64_t>(i), 64);
        if (asRun) {
            ASSERT_EQ(w->putRun({packet}, 0), 1u);
        } else {
            w->put(packet);
        }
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
