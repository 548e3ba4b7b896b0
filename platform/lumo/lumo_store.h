// A lumo on local disk as seen by one process: the mapped ring file, puts under the
// writers' lock (lumo_writer_lock.h), checked reads, the wait for new packets and the index by time.
//
// Ids. Inside, packet ids are 64-bit and only grow. The framework's interface carries
// ids as int: the interface id is the low 31 bits of the inner id (toInterfaceId). An
// interface id is resolved against the current window of the ring (resolveInterfaceId):
// the inner id with those low bits that is the newest not above the newest packet. The
// ring never holds more than kMaxSlots (far fewer than 2^31) packets, so every packet in
// the ring has its own interface id. At the wrap, interface ids run ... 2^31-2, 2^31-1,
// 0, 1, ...; an interface id above the newest one's low bits then stands for a packet of
// the previous turn, which is evicted (or never existed).
//
// Durability. A put writes through a shared mapping of the ring file: once put returns,
// the packet is in the page cache, visible to every reader and kept when the writing
// process dies. Nothing is forced to the disk: a power loss or kernel crash can lose
// the packets of the last seconds (those the kernel had not written back yet) and can
// leave torn records, which the per-record CRC then rejects, or stale index entries,
// whose packets are skipped by readers and evicted by the next writer, which goes on
// after the newest sound one.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lumo/lumo_error.h"
#include "lumo/lumo_format.h"

namespace lumo {

inline constexpr uint64_t kDefaultCapacity = 256ULL * 1024 * 1024;
inline constexpr uint64_t kDefaultMaxPacket = 16ULL * 1024 * 1024;
inline constexpr uint64_t kInterfaceIdMask = 0x7FFFFFFF;

struct CreateOptions {
    uint64_t capacity = kDefaultCapacity;
    std::optional<uint64_t> maxPacket;  // none: defaultMaxPacket(capacity)
    uint64_t slots = 0;                 // 0: chosen from the capacity
    int64_t firstId = 0;                // id of the first packet (tests of the id wrap)
};

// The largest packet of a lumo made without one: kDefaultMaxPacket, or the largest packet
// that a ring of capacity bytes holds when that is smaller.
uint64_t defaultMaxPacket(uint64_t capacity);

// The low 31 bits of an inner id.
inline int toInterfaceId(int64_t id) { return static_cast<int>(static_cast<uint64_t>(id) & kInterfaceIdMask); }

// One packet as read from the ring.
struct Packet {
    int64_t id = 0;  // inner id
    std::string srcname;
    std::string program;  // the program that put it
    double time = 0.0;
    std::vector<char> bytes;
};

// Result of a read of one record.
enum class ReadStatus { Ok, Evicted, Corrupt };

// The ids present: [oldest, next).
struct Window {
    int64_t oldest = 0;
    int64_t next = 0;
    int64_t count() const { return next - oldest; }
};

class Store {
public:
    using Clock = std::chrono::steady_clock;

    // Makes a new lumo at path (a directory, made when missing; it must not hold a lumo).
    // Throws Error with the reason.
    static void create(const std::string& path, const CreateOptions& options);
    // The process's store for the lumo at path. Error when there is no lumo there
    // (the text says how to make one) or the file is not a sound lumo.
    static std::shared_ptr<Store> open(const std::string& path);

    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& path() const { return m_path; }
    uint64_t capacity() const { return m_capacity; }
    uint64_t maxPacket() const { return m_maxPacket; }
    uint64_t slots() const { return m_slots; }
    uint64_t generation() const { return m_generation; }
    uint32_t formatVersion() const { return m_version; }
    int64_t baseId() const { return m_baseId; }

    // The ids present. RemovedError when the lumo was removed or re-created,
    // Error when its commit state is corrupt.
    Window window() const;
    // True when the ring file was removed, replaced by a new lumo or moved away (its
    // directory renamed): it is no longer the file at path()'s lumo.ring.
    bool removed() const;

    // Makes the writers' lock of the lumo at path anew, for an operator, when it is damaged
    // (a lock word naming a thread that no longer exists). Only while no process has the
    // lumo open for writing; Error otherwise, or when there is no sound lumo of format 2.
    static void repairWriterLock(const std::string& path);

    // Writes a packet; returns its inner id. Error for a packet the lumo cannot
    // take (too large, bad source name or time), a corrupt or truncated lumo, or a stop
    // request while another process holds the writers' lock; RemovedError when the lumo
    // was removed (also when that happened while the packet was written: it may then be in
    // the removed file, and counts as not stored).
    int64_t put(const std::string& srcname, const std::string& program, double time, const char* bytes,
                uint64_t nbytes);

    // One packet of putRun: the fields of put, which must outlive the call.
    struct PutItem {
        const std::string* srcname;
        const std::string* program;
        double time;
        const char* bytes;
        uint64_t nbytes;
    };
    // Writes the leading items that the lumo takes, in order, holding the writers' lock once
    // for up to kRunRecords records (kRunBytes of records) instead of once per packet; their
    // ids go to ids[0..] when given. Returns how many were written. Never throws: it stops
    // at the first item that put would refuse or fail on (then put of that item says why).
    // After each hold it makes sure the file is still the lumo's; when it is not, the records
    // of that hold are not counted as written.
    // A writer of another process may put its packets between two holds of the lock.
    std::size_t putRun(const PutItem* items, std::size_t n, int64_t* ids = nullptr);
    static constexpr std::size_t kRunRecords = 32;
    static constexpr uint64_t kRunBytes = 256 * 1024;

    // The source name of a packet, without reading its bytes or checking its CRC.
    ReadStatus peekSrcname(int64_t id, std::string& srcname) const;
    // A packet with all checks; out is set only for Ok.
    ReadStatus read(int64_t id, Packet& out) const;
    // The packet with an interface id, with all checks. Error when it never existed, was
    // evicted or fails its check; RemovedError when the lumo was removed.
    Packet get(int interfaceId) const;

    // Waits until the newest id is at least next or the deadline passes; returns true
    // when there are packets at or beyond next, with the ids present then in *seen (when
    // given). RemovedError when the lumo is removed, or when path()'s lumo.ring no longer
    // names this ring (the lumo moved away, its ring file renamed or made anew while a link
    // kept the old one): a wait looks at the path at most every kPathLook. A window that a
    // put into this ring brought after a wait is taken without looking at the file again:
    // that put has just shown it in use (a removal is still noticed at the caller's next
    // window()).
    bool waitBeyond(int64_t next, Clock::time_point deadline, Window* seen = nullptr) const;
    static constexpr std::chrono::milliseconds kPathLook{100};

    // The inner id that an interface id stands for in window w (may lie outside it).
    int64_t resolveInterfaceId(int interfaceId, const Window& w) const;

    // Index by time. Among packets for which accept(id) holds: the one with the smallest
    // time above t (ties: lowest id), or the one with the greatest time below t (ties:
    // highest id, the mirror order). accept may be called for evicted ids and should
    // refuse them.
    std::optional<int64_t> firstAfter(double t, const std::function<bool(int64_t)>& accept);
    std::optional<int64_t> lastBefore(double t, const std::function<bool(int64_t)>& accept);

    // The time of packet id from the index (no check of the record). nullopt when evicted.
    std::optional<double> timeOf(int64_t id) const;

private:
    Store(std::string path, int fd, bool readOnly, void* map, uint64_t mapBytes, const RingHeader& geometry);

    RingHeader* header() const { return static_cast<RingHeader*>(m_map); }
    const unsigned char* entryAddress(int64_t id) const;
    unsigned char* dataAddress(uint64_t pos) const;
    // RemovedError when the ring file was removed, Error when it was truncated.
    void checkFile() const;
    // Whether path()'s lumo.ring is still this store's whole file (a system call, no more).
    bool stillLumo() const;
    // RemovedError unless stillLumo().
    void checkStillLumo() const;
    // For a wait: checkFile(), and checkStillLumo() when kPathLook has passed since the last
    // look at the path.
    void checkWhileWaiting() const;
    // The window from the commit state alone (no system call); Error when it is corrupt.
    Window sharedWindow() const;
    // A record made ready for the lock: its head without id and CRC, the CRC of all that
    // follows the head, and its bytes in the ring.
    struct Prepared {
        RecordHead head{};
        uint32_t tailCrc = 0;
        uint32_t tailFactor = 0;
        uint64_t size = 0;
    };
    // Checks a packet (Error for one the lumo cannot take) and prepares its record.
    Prepared prepareRecord(const std::string& srcname, const std::string& program, double time, const char* bytes,
                           uint64_t nbytes) const;
    // body() run under the writers' lock (of either format version).
    template <class Body>
    auto underWritersLock(Body body);
    // Writes the record and commits it; returns its id. Called under the writers' lock.
    int64_t commit(Prepared& record, const std::string& srcname, const std::string& program, const char* bytes);
    ReadStatus loadEntry(int64_t id, IndexEntry& entry) const;
    bool evictedSince(int64_t id) const;
    ReadStatus readHead(int64_t id, const IndexEntry& entry, RecordHead& head) const;
    bool soundEntry(int64_t id, IndexEntry& entry) const;
    uint64_t writePosition(const Window& w) const;
    // The logical position of a record of size bytes written after end.
    uint64_t recordStart(uint64_t end, uint64_t size) const;
    int64_t evictFor(uint64_t end, int64_t oldest, int64_t next) const;
    void checkPacket(const std::string& srcname, double time, uint64_t nbytes) const;
    void wakeReaders();
    void prefetchPlace(uint64_t size) const;
    void syncTimeIndex();
    void prepareWriterMutex();

    std::string m_path;
    std::string m_ringPath;  // the ring file's path, looked at after every put
    int m_fd;
    bool m_readOnly;
    void* m_map;
    uint64_t m_mapBytes;
    uint64_t m_capacity;
    uint64_t m_maxPacket;
    uint64_t m_slots;
    uint64_t m_generation;
    int64_t m_baseId;
    uint64_t m_indexOffset;
    uint64_t m_dataOffset;

    dev_t m_dev = 0;  // identity of the ring file
    ino_t m_ino = 0;
    mutable std::atomic<Clock::rep> m_nextPathLook{0};  // when a wait looks at the path again

    uint32_t m_version;
    std::mutex m_writeMutex;  // version 1: writers of this process; the kernel lock orders processes

    // The index by time, built on first use and brought up to date at each use; m_timeMutex
    // guards the three members below it.
    std::mutex m_timeMutex;
    std::set<std::pair<double, int64_t>> m_byTime;
    std::deque<double> m_indexedTimes;  // times of ids [m_indexedFrom, m_indexedFrom + size)
    int64_t m_indexedFrom = 0;
};

// Says how to make a lumo at path, for error texts.
std::string howToCreate(const std::string& path);

}  // namespace lumo
