// The on-disk ring: creation, refusal of unsound files, record checks, eviction, ids.
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include <thread>
#include <vector>

#include "lumo/lumo_error.h"
#include "lumo/lumo_format.h"
#include "lumo/lumo_store.h"
#include "lumo_test_util.h"

namespace {

using lumo::ReadStatus;
using lumo::Store;
using lumotest::TempDir;

constexpr uint64_t kSmallCapacity = 64 * 1024;
constexpr uint64_t kSmallMaxPacket = 4096;

lumo::CreateOptions small(uint64_t slots = 0, int64_t firstId = 0) {
    lumo::CreateOptions o;
    o.capacity = kSmallCapacity;
    o.maxPacket = kSmallMaxPacket;
    o.slots = slots;
    o.firstId = firstId;
    return o;
}

std::string ringOf(const std::string& dir) { return dir + "/" + lumo::kRingFileName; }

// Reads, changes and writes back a piece of the ring file, as a stray writer would.
template <typename T>
void patchFile(const std::string& dir, uint64_t offset, const std::function<void(T&)>& change) {
    int fd = ::open(ringOf(dir).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    T value;
    ASSERT_EQ(pread(fd, &value, sizeof value, static_cast<off_t>(offset)), static_cast<ssize_t>(sizeof value));
    change(value);
    ASSERT_EQ(pwrite(fd, &value, sizeof value, static_cast<off_t>(offset)), static_cast<ssize_t>(sizeof value));
    ::close(fd);
}

lumo::RingHeader headerOf(const std::string& dir) {
    lumo::RingHeader h{};
    int fd = ::open(ringOf(dir).c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
    ::close(fd);
    return h;
}

uint64_t entryOffset(const lumo::RingHeader& h, int64_t id) {
    return h.indexOffset + static_cast<uint64_t>(id) % h.slots * sizeof(lumo::IndexEntry);
}

int64_t put(Store& s, uint64_t seq, std::size_t size, const std::string& src = "XX_STA/CD11") {
    std::vector<char> bytes = lumotest::payload(seq, size);
    return s.put(src, "lumotest", static_cast<double>(seq), bytes.data(), bytes.size());
}

// Puts packets first .. first + count - 1 (their seqs) as one run, packet k of
// size + k * sizeStep bytes; returns how many went in.
std::size_t putRunOf(Store& s, uint64_t first, int count, std::size_t size, std::size_t sizeStep = 0) {
    static const std::string name = "XX_STA/CD11";
    static const std::string program = "lumotest";
    std::vector<std::vector<char>> bodies;
    std::vector<Store::PutItem> run;
    for (int k = 0; k < count; ++k) bodies.push_back(lumotest::payload(first + k, size + k * sizeStep));
    for (const auto& b : bodies) run.push_back({&name, &program, 1.0, b.data(), b.size()});
    return s.putRun(run.data(), run.size());
}

// The seq a packet carries, or -1 when it cannot be read whole.
int64_t seqOf(const Store& s, int64_t id) {
    lumo::Packet p;
    if (s.read(id, p) != ReadStatus::Ok) {
        return -1;
    }
    return lumotest::checkPayload(p.bytes.data(), p.bytes.size());
}

TEST(LumoStore, CreateRefusesWhatCannotWork) {
    TempDir dir;
    Store::create(dir.sub("exists"), small());
    ASSERT_EQ(::close(::open(dir.sub("file").c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    struct Case {
        const char* name;
        std::string path;
        lumo::CreateOptions options;
        const char* says;
    };
    lumo::CreateOptions tiny = small();
    tiny.capacity = 1024;
    lumo::CreateOptions hugePacket = small();
    hugePacket.maxPacket = kSmallCapacity;
    // Packets carry their byte count as an int: a larger one could never be put whole.
    lumo::CreateOptions beyondInt = small();
    beyondInt.capacity = 3ULL << 30;
    beyondInt.maxPacket = (1ULL << 31) + 1;
    const Case cases[] = {
        {"existing lumo", dir.sub("exists"), small(), "already exists"},
        {"capacity too small", dir.sub("a"), tiny, "size"},
        {"packet larger than the ring", dir.sub("b"), hugePacket, "largest packet"},
        {"packet larger than a byte count can say", dir.sub("d"), beyondInt, "largest packet"},
        {"too few slots", dir.sub("c"), small(2), "slots"},
        {"path is a file", dir.sub("file"), small(), "not a directory"},
    };
    for (const Case& c : cases) {
        try {
            Store::create(c.path, c.options);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const lumo::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

TEST(LumoStore, MissingLumoSaysHowToCreateOne) {
    TempDir dir;
    std::string path = dir.sub("nothing");
    try {
        Store::open(path);
        FAIL() << "opened a missing lumo";
    } catch (const lumo::Error& e) {
        EXPECT_NE(std::string(e.what()).find("lumo create " + path), std::string::npos) << e.what();
    }
}

// Lumos made before the writers' mutex (format version 1) are still written, under the
// kernel file lock, also by several threads at once.
TEST(LumoStore, FormatVersion1LumosAreWrittenUnderTheFileLock) {
    TempDir dir;
    Store::create(dir.path(), small());
    patchFile<lumo::RingHeader>(dir.path(), 0, [](lumo::RingHeader& h) {
        h.version = lumo::kFileLockFormatVersion;
        std::memset(h.lockBoot, 0, sizeof h.lockBoot);
        std::memset(h.writerMutex, 0, sizeof h.writerMutex);
    });
    auto s = Store::open(dir.path());
    EXPECT_EQ(s->formatVersion(), lumo::kFileLockFormatVersion);
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            if (t % 2 == 0) {
                for (int i = 0; i < kEach; ++i) put(*s, static_cast<uint64_t>(t * kEach + i), 100);
                return;
            }
            // The other half put runs of five.
            for (int i = 0; i < kEach; i += 5) EXPECT_EQ(putRunOf(*s, t * kEach + i, 5, 100), 5u);
        });
    for (auto& w : writers) w.join();
    lumo::Window w = s->window();
    EXPECT_EQ(w.next, kThreads * kEach);
    for (int64_t id = w.oldest; id < w.next; ++id) {
        EXPECT_GE(seqOf(*s, id), 0) << id;
    }
}

// A writers' lock that names a thread which does not exist, a live process that is no
// writer of this lumo (the kernel will never mark either dead for us), or no holder at all
// beside the waiters' flag, is a damaged header: a put is refused with a reason instead of
// waiting for ever.
TEST(LumoStore, WritersLockNamingNoWriterIsRefusedNotWaitedFor) {
    pid_t bystander = fork();  // a live process that never maps the ring
    ASSERT_GE(bystander, 0);
    if (bystander == 0) {
        pause();
        _exit(0);
    }
    // Thread ids stay below 2^22 on Linux; 0x3ffffff0 names none.
    for (int owner : {0x3ffffff0, static_cast<int>(bystander), static_cast<int>(0x80000000u)}) {
        TempDir dir;
        Store::create(dir.path(), small());
        patchFile<lumo::RingHeader>(dir.path(), 0, [owner](lumo::RingHeader& h) {
            reinterpret_cast<pthread_mutex_t*>(h.writerMutex)->__data.__lock = owner;
        });
        auto s = Store::open(dir.path());
        try {
            put(*s, 1, 100);
            ADD_FAILURE() << owner << ": put went through a lock held by another";
        } catch (const lumo::Error& e) {
            EXPECT_NE(std::string(e.what()).find("damaged lumo header"), std::string::npos) << e.what();
        }
    }
    kill(bystander, SIGKILL);
    waitpid(bystander, nullptr, 0);
}

TEST(LumoStore, RefusesUnsoundFiles) {
    struct Case {
        const char* name;
        std::function<void(lumo::RingHeader&)> spoil;
    };
    const Case cases[] = {
        {"signature", [](lumo::RingHeader& h) { h.magic[0] = 'X'; }},
        {"version", [](lumo::RingHeader& h) { h.version = 99; }},
        {"capacity beyond the file", [](lumo::RingHeader& h) { h.capacity *= 4; }},
        {"capacity not aligned", [](lumo::RingHeader& h) { h.capacity += 3; }},
        {"no slots", [](lumo::RingHeader& h) { h.slots = 0; }},
        {"packet larger than ring", [](lumo::RingHeader& h) { h.maxPacket = h.capacity; }},
        {"negative first id", [](lumo::RingHeader& h) { h.baseId = -5; }},
        {"layout", [](lumo::RingHeader& h) { h.dataOffset += 8; }},
    };
    for (const Case& c : cases) {
        TempDir dir;
        Store::create(dir.path(), small());
        patchFile<lumo::RingHeader>(dir.path(), 0, c.spoil);
        try {
            Store::open(dir.path());
            ADD_FAILURE() << c.name << ": opened";
        } catch (const lumo::Error& e) {
            EXPECT_NE(std::string(e.what()).find("not a sound lumo"), std::string::npos) << c.name << ": " << e.what();
        }
    }
    TempDir truncated;
    Store::create(truncated.path(), small());
    ASSERT_EQ(truncate(ringOf(truncated.path()).c_str(), 4096 + 100), 0);
    EXPECT_THROW(Store::open(truncated.path()), lumo::Error);
}

// A ring cut short under open stores (an operator's truncate, a full disk's copy) is
// refused by every reader and writer with an Error; nothing touches the mapping past the
// file's end, which would end the process with SIGBUS.
TEST(LumoStore, TruncatedRingIsRefusedByReadersAndWritersNotASigbus) {
    for (off_t length : {off_t{0}, off_t{4096}}) {
        SCOPED_TRACE(length);
        TempDir dir;
        Store::create(dir.path(), small());
        auto s = Store::open(dir.path());
        for (uint64_t i = 0; i < 3; ++i) put(*s, i, 300);
        // A reader waiting when the file is cut: its wait slice ends, it looks again.
        std::optional<std::string> waitError;
        std::thread waiter([&] {
            try {
                s->waitBeyond(3, Store::Clock::now() + std::chrono::seconds(30));
                waitError = "woke without an error";
            } catch (const lumo::Error& e) {
                waitError = e.what();
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(truncate(ringOf(dir.path()).c_str(), length), 0);
        waiter.join();
        EXPECT_NE(waitError->find("truncated"), std::string::npos) << *waitError;
        EXPECT_THROW(put(*s, 3, 300), lumo::Error);
        EXPECT_EQ(putRunOf(*s, 3, 2, 300), 0u);
        EXPECT_THROW(s->window(), lumo::Error);
        EXPECT_THROW(s->get(0), lumo::Error);
        EXPECT_THROW(s->waitBeyond(0, Store::Clock::now()), lumo::Error);
        EXPECT_THROW(Store::open(dir.path()), lumo::Error);
    }
}

// A put that waited for the writers' lock while the lumo was removed and made anew, or
// while its directory was renamed away, wrote into a file that is no longer the lumo: it
// must not report the record stored (a caller would count a frame stored that no reader
// will ever see). The lock is held here by the test while the put waits for it.
TEST(LumoStore, PutIntoALumoRemovedUnderTheLockIsNotReportedStored) {
    enum class Change { Recreate, RenameAway };
    for (bool asRun : {false, true}) {
        for (Change change : {Change::Recreate, Change::RenameAway}) {
            SCOPED_TRACE(std::string(asRun ? "run" : "put") +
                         (change == Change::Recreate ? ", re-created" : ", renamed away"));
            TempDir dir;
            std::string path = dir.sub("ring");
            Store::create(path, small());
            auto s = Store::open(path);
            put(*s, 0, 100);
            int fd = ::open(ringOf(path).c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            void* map = mmap(nullptr, lumo::kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            ASSERT_NE(map, MAP_FAILED);
            auto* mutex = reinterpret_cast<pthread_mutex_t*>(static_cast<lumo::RingHeader*>(map)->writerMutex);
            ASSERT_EQ(pthread_mutex_lock(mutex), 0);

            std::optional<std::string> outcome;
            std::thread writer([&] {
                try {
                    if (asRun) {
                        outcome = std::to_string(putRunOf(*s, 1, 3, 100)) + " stored";
                    } else {
                        put(*s, 1, 100);
                        outcome = "1 stored";
                    }
                } catch (const lumo::RemovedError& e) {
                    outcome = std::string("removed: ") + e.what();
                } catch (const lumo::Error& e) {
                    outcome = std::string("error: ") + e.what();
                }
            });
            // The writer is past its look at the file once it sleeps on the mutex.
            std::atomic_ref<int> word(mutex->__data.__lock);
            for (int i = 0; i < 5000 && (static_cast<unsigned>(word.load()) & FUTEX_WAITERS) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_NE(static_cast<unsigned>(word.load()) & FUTEX_WAITERS, 0u);
            if (change == Change::Recreate) {
                std::filesystem::remove_all(path);
                Store::create(path, small());
            } else {
                std::filesystem::rename(path, dir.sub("ring.old"));
            }
            pthread_mutex_unlock(mutex);
            writer.join();
            munmap(map, lumo::kHeaderBytes);
            ::close(fd);
            ASSERT_TRUE(outcome);
            if (asRun) {
                EXPECT_EQ(*outcome, "0 stored");
                EXPECT_THROW(put(*s, 1, 100), lumo::RemovedError);
            } else {
                EXPECT_EQ(outcome->rfind("removed: ", 0), 0u) << *outcome;
            }
            EXPECT_TRUE(s->removed());
        }
    }
}

// A reader waiting on a ring that is no longer the lumo at its path, though the ring file
// keeps a link (so that the kernel does not count it removed). The wait ends with
// RemovedError well before its deadline, and so does the next one.
TEST(LumoStore, WaitOnARingNoLongerAtItsPathEnds) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path, const TempDir& dir)> change;
    };
    const Case cases[] = {
        {"directory renamed away",
         [](const std::string& path, const TempDir& dir) { std::filesystem::rename(path, dir.sub("moved")); }},
        {"directory renamed away, lumo made anew",
         [](const std::string& path, const TempDir& dir) {
             std::filesystem::rename(path, dir.sub("moved"));
             Store::create(path, small());
         }},
        {"ring file renamed, lumo made anew",
         [](const std::string& path, const TempDir&) {
             std::filesystem::rename(ringOf(path), path + "/old.ring");
             Store::create(path, small());
         }},
        {"ring kept by a hard link, lumo removed and made anew",
         [](const std::string& path, const TempDir& dir) {
             std::filesystem::create_hard_link(ringOf(path), dir.sub("kept.ring"));
             std::filesystem::remove_all(path);
             Store::create(path, small());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.sub("lumo");
        Store::create(path, small());
        auto s = Store::open(path);
        put(*s, 0, 100);
        auto waitOutcome = [&] {
            try {
                return s->waitBeyond(1, Store::Clock::now() + std::chrono::seconds(30)) ? "a packet" : "deadline";
            } catch (const lumo::RemovedError&) {
                return "removed";
            } catch (const lumo::Error&) {
                return "error";
            }
        };
        std::string outcome;
        std::thread waiter([&] { outcome = waitOutcome(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // mostly: the wait has begun
        c.change(path, dir);
        waiter.join();
        EXPECT_EQ(outcome, "removed");
        EXPECT_EQ(std::string(waitOutcome()), "removed");  // again, on the next look at the path
        EXPECT_TRUE(s->removed());
    }
}

TEST(LumoStore, CorruptCommitStateIsAnErrorNotACrash) {
    TempDir dir;
    Store::create(dir.path(), small());
    auto s = Store::open(dir.path());
    put(*s, 0, 100);
    put(*s, 1, 100);
    patchFile<lumo::RingHeader>(dir.path(), 0, [](lumo::RingHeader& h) { h.oldestId = h.nextId + 5; });
    EXPECT_THROW(s->window(), lumo::Error);
    EXPECT_THROW(put(*s, 2, 100), lumo::Error);
}

TEST(LumoStore, RecordFailingItsCrcIsNeverReturned) {
    TempDir dir;
    Store::create(dir.path(), small());
    auto s = Store::open(dir.path());
    for (uint64_t seq = 0; seq < 3; ++seq) {
        put(*s, seq, 500);
    }
    lumo::RingHeader h = headerOf(dir.path());
    lumo::IndexEntry e{};
    patchFile<lumo::IndexEntry>(dir.path(), entryOffset(h, 1), [&](lumo::IndexEntry& entry) { e = entry; });
    uint64_t lastByte = h.dataOffset + e.pos % h.capacity + sizeof(lumo::RecordHead) + 11 + 8 + 499;
    patchFile<char>(dir.path(), lastByte, [](char& c) { c ^= 0x40; });

    lumo::Packet p;
    EXPECT_EQ(s->read(1, p), ReadStatus::Corrupt);
    EXPECT_TRUE(p.srcname.empty() && p.bytes.empty());  // out is set only for Ok
    EXPECT_EQ(seqOf(*s, 0), 0);
    EXPECT_EQ(seqOf(*s, 2), 2);
}

TEST(LumoStore, HalfWrittenRecordOfADeadWriterStaysInvisible) {
    TempDir dir;
    Store::create(dir.path(), small());
    auto s = Store::open(dir.path());
    put(*s, 0, 300);
    put(*s, 1, 300);
    // A writer died after writing the next index entry and part of the record, before
    // its commit: garbage where packet 2 would go.
    lumo::RingHeader h = headerOf(dir.path());
    lumo::IndexEntry last{};
    patchFile<lumo::IndexEntry>(dir.path(), entryOffset(h, 1), [&](lumo::IndexEntry& entry) { last = entry; });
    patchFile<lumo::IndexEntry>(dir.path(), entryOffset(h, 2), [&](lumo::IndexEntry& entry) {
        entry = lumo::IndexEntry{2, last.pos + last.size, 2.0, 400, 0xDEAD};
    });
    patchFile<std::array<char, 64>>(dir.path(), h.dataOffset + last.pos + last.size,
                                    [](std::array<char, 64>& bytes) { bytes.fill('\x5A'); });

    EXPECT_EQ(s->window().next, 2);
    lumo::Packet p;
    EXPECT_NE(s->read(2, p), ReadStatus::Ok);
    EXPECT_EQ(put(*s, 7, 200), 2);  // the next writer goes on over the debris
    EXPECT_EQ(seqOf(*s, 2), 7);
    EXPECT_EQ(seqOf(*s, 1), 1);
}

// After a power loss the commit state may have reached the disk while an index page did
// not: such entries are stale. Their packets are lost; writers must go on regardless.
TEST(LumoStore, StaleIndexEntriesDoNotStopWriters) {
    struct Case {
        const char* name;
        int64_t stale;
    };
    const Case cases[] = {{"newest entry", 3}, {"entry inside the window", 1}};
    for (const Case& c : cases) {
        TempDir dir;
        Store::create(dir.path(), small());
        auto s = Store::open(dir.path());
        for (uint64_t seq = 0; seq < 4; ++seq) {
            put(*s, seq, 300);
        }
        patchFile<lumo::IndexEntry>(dir.path(), entryOffset(headerOf(dir.path()), c.stale),
                                    [](lumo::IndexEntry& e) { e = lumo::IndexEntry{}; });
        lumo::Packet p;
        EXPECT_EQ(s->read(c.stale, p), ReadStatus::Corrupt) << c.name;
        try {
            EXPECT_EQ(put(*s, 4, 300), 4) << c.name;
            for (int64_t id = 0; id < 4; ++id) {
                EXPECT_EQ(seqOf(*s, id), id == c.stale ? -1 : id) << c.name << ": packet " << id;
            }
            for (uint64_t seq = 5; seq < 200; ++seq) {  // several turns of the ring
                put(*s, seq, 1000);
            }
        } catch (const lumo::Error& e) {
            ADD_FAILURE() << c.name << ": " << e.what();
            continue;
        }
        lumo::Window w = s->window();
        EXPECT_EQ(w.next, 200) << c.name;
        for (int64_t id = w.oldest; id < w.next; ++id) {
            EXPECT_EQ(seqOf(*s, id), id) << c.name;
        }
    }
}

TEST(LumoStore, EvictsOldestByBytesAndKeepsTheRestWhole) {
    TempDir dir;
    Store::create(dir.path(), small());
    auto s = Store::open(dir.path());
    constexpr uint64_t kPackets = 300;
    for (uint64_t seq = 0; seq < kPackets; ++seq) {
        put(*s, seq, 100 + (seq * 997) % 3000);  // several turns of the ring, odd sizes
    }
    lumo::Window w = s->window();
    EXPECT_EQ(w.next, static_cast<int64_t>(kPackets));
    EXPECT_GT(w.oldest, 0);
    EXPECT_LT(w.count(), 64);
    for (int64_t id = w.oldest; id < w.next; ++id) {
        EXPECT_EQ(seqOf(*s, id), id);
    }
    lumo::Packet p;
    EXPECT_EQ(s->read(w.oldest - 1, p), ReadStatus::Evicted);
}

// A run of puts: the same ring as single puts would leave, ids in order, over several
// holds of the lock and turns of the ring; it stops at the first packet put would refuse.
TEST(LumoStore, RunsOfPutsWriteWhatPutsWouldAndStopAtARefusedPacket) {
    TempDir dir;
    Store::create(dir.path(), small());
    auto s = Store::open(dir.path());
    const std::string name = "XX_STA/CD11";
    const std::string program = "lumotest";
    constexpr std::size_t kPackets = 300;
    std::vector<std::vector<char>> bodies;
    std::vector<Store::PutItem> items;
    for (uint64_t seq = 0; seq < kPackets; ++seq) bodies.push_back(lumotest::payload(seq, 100 + (seq * 997) % 3000));
    for (uint64_t seq = 0; seq < kPackets; ++seq)
        items.push_back({&name, &program, static_cast<double>(seq), bodies[seq].data(), bodies[seq].size()});
    std::vector<int64_t> ids(kPackets, -1);
    ASSERT_EQ(s->putRun(items.data(), items.size(), ids.data()), kPackets);
    for (std::size_t i = 0; i < kPackets; ++i) EXPECT_EQ(ids[i], static_cast<int64_t>(i));
    lumo::Window w = s->window();
    EXPECT_EQ(w.next, static_cast<int64_t>(kPackets));
    EXPECT_GT(w.oldest, 0);
    for (int64_t id = w.oldest; id < w.next; ++id) EXPECT_EQ(seqOf(*s, id), id);

    const std::string empty;
    const std::string control = "A\nB";
    struct Refused {
        const char* why;
        Store::PutItem item;
    };
    const Refused refused[] = {
        {"larger than the largest packet", {&name, &program, 1.0, bodies[0].data(), kSmallMaxPacket + 1}},
        {"empty source name", {&empty, &program, 1.0, bodies[0].data(), 10}},
        {"control character in the name", {&control, &program, 1.0, bodies[0].data(), 10}},
        {"time not a number", {&name, &program, std::nan(""), bodies[0].data(), 10}},
    };
    for (const Refused& r : refused) {
        int64_t next = s->window().next;
        Store::PutItem run[] = {items[0], items[1], r.item, items[2]};
        EXPECT_EQ(s->putRun(run, 4), 2u) << r.why;
        EXPECT_THROW(s->put(*r.item.srcname, program, r.item.time, r.item.bytes, r.item.nbytes), lumo::Error) << r.why;
        EXPECT_EQ(s->window().next, next + 2) << r.why;
    }
    EXPECT_EQ(s->putRun(items.data(), 0), 0u);

    // A removed lumo takes no run; put says why.
    TempDir gone;
    Store::create(gone.path(), small());
    auto removed = Store::open(gone.path());
    std::filesystem::remove_all(gone.path());
    EXPECT_EQ(removed->putRun(items.data(), 3), 0u);
    EXPECT_THROW(put(*removed, 0, 10), lumo::RemovedError);
}

// Threads putting runs and single packets at once: every packet is there once, whole.
TEST(LumoStore, ConcurrentRunsAndPutsLoseNothing) {
    TempDir dir;
    lumo::CreateOptions o = small();
    o.capacity = 4 << 20;
    Store::create(dir.path(), o);
    auto s = Store::open(dir.path());
    constexpr int kThreads = 4;
    constexpr int kEach = 400;
    constexpr int kRun = 8;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kEach; i += kRun) {
                if (t % 2 == 0) {
                    for (int k = 0; k < kRun; ++k) put(*s, static_cast<uint64_t>(t * kEach + i + k), 100 + k);
                    continue;
                }
                EXPECT_EQ(putRunOf(*s, t * kEach + i, kRun, 100, 1), static_cast<std::size_t>(kRun));
            }
        });
    for (auto& w : writers) w.join();
    lumo::Window w = s->window();
    ASSERT_EQ(w.oldest, 0);
    ASSERT_EQ(w.next, kThreads * kEach);
    std::vector<int> seen(kThreads * kEach, 0);
    for (int64_t id = 0; id < w.next; ++id) {
        int64_t seq = seqOf(*s, id);
        ASSERT_GE(seq, 0) << id;
        ASSERT_LT(seq, kThreads * kEach) << id;
        ++seen[static_cast<std::size_t>(seq)];
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kThreads * kEach);
}

TEST(LumoStore, EvictsOldestWhenEverySlotIsTaken) {
    TempDir dir;
    Store::create(dir.path(), small(lumo::kMinSlots));
    auto s = Store::open(dir.path());
    for (uint64_t seq = 0; seq < 40; ++seq) {
        put(*s, seq, 16);
    }
    lumo::Window w = s->window();
    EXPECT_EQ(w.count(), static_cast<int64_t>(lumo::kMinSlots));
    for (int64_t id = w.oldest; id < w.next; ++id) {
        EXPECT_EQ(seqOf(*s, id), id);
    }
}

TEST(LumoStore, InterfaceIdsAreLow31BitsResolvedInTheWindow) {
    TempDir dir;
    const int64_t turn = int64_t{1} << 31;
    Store::create(dir.path(), small(0, turn - 3));
    auto s = Store::open(dir.path());
    std::vector<int> given;
    for (uint64_t seq = 0; seq < 6; ++seq) {
        given.push_back(lumo::toInterfaceId(put(*s, seq, 32)));
    }
    EXPECT_EQ(given, (std::vector<int>{static_cast<int>(turn - 3), static_cast<int>(turn - 2),
                                       static_cast<int>(turn - 1), 0, 1, 2}));
    lumo::Window w = s->window();
    struct Case {
        int interfaceId;
        int64_t inner;
    };
    const Case cases[] = {
        {static_cast<int>(turn - 3), turn - 3},
        {static_cast<int>(turn - 1), turn - 1},
        {0, turn},
        {2, turn + 2},
        {3, 3},  // above the newest: the previous turn, before the first packet
        {1000, 1000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(s->resolveInterfaceId(c.interfaceId, w), c.inner) << c.interfaceId;
    }
}

}  // namespace
