#include "lumo/lumo_store.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <thread>

#include "keld/crc32c.h"
#include "keld/fd.h"
#include "lumo/lumo_error.h"
#include "lumo/lumo_log.h"
#include "lumo/lumo_writer_lock.h"

namespace lumo {
namespace {

constexpr auto kWaitSlice = std::chrono::milliseconds(100);   // removal is noticed this often
constexpr auto kReadOnlyPoll = std::chrono::milliseconds(2);  // no futex without write access
constexpr uint64_t kBytesPerAutoSlot = 512;
constexpr uint64_t kMinAutoSlots = 1024;
constexpr int64_t kMaxId = int64_t{1} << 62;
constexpr uint64_t kMaxPosition = uint64_t{1} << 62;
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

template <typename T>
std::atomic_ref<T> shared(T& field) {
    return std::atomic_ref<T>(field);
}

long futexWait(uint32_t* word, uint32_t expected, std::chrono::nanoseconds wait) {
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(wait.count() % 1000000000);
    return syscall(SYS_futex, word, FUTEX_WAIT, expected, &ts, nullptr, 0);
}

void futexWakeAll(uint32_t* word) { syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

uint64_t randomGeneration() {
    uint64_t value = 0;
    if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
        value = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                (static_cast<uint64_t>(getpid()) << 32);
    }
    return value == 0 ? 1 : value;
}

double epochNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

std::string ringPath(const std::string& dir) { return dir + "/" + kRingFileName; }

// Throws unless the header read from a file describes a sound lumo of fileBytes.
void checkGeometry(const std::string& path, const RingHeader& h, uint64_t fileBytes) {
    auto bad = [&](const std::string& why) { throw Error("'" + path + "' is not a sound lumo: " + why); };
    if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0) {
        bad("no lumo signature");
    }
    if ((h.version != kFormatVersion && h.version != kFileLockFormatVersion) || h.headerBytes != kHeaderBytes) {
        bad("unknown format version " + std::to_string(h.version));
    }
    if (h.capacity % kRecordAlign != 0 || h.capacity < kMinCapacity || h.capacity > kMaxCapacity) {
        bad("capacity " + std::to_string(h.capacity) + " out of range");
    }
    if (h.maxPacket < 1 || h.maxPacket > kMaxPacketLimit || maxRecordBytes(h.maxPacket) > h.capacity) {
        bad("largest packet " + std::to_string(h.maxPacket) + " does not fit the capacity");
    }
    if (h.slots < kMinSlots || h.slots > kMaxSlots) {
        bad("packet slots " + std::to_string(h.slots) + " out of range");
    }
    if (h.indexOffset != kHeaderBytes || h.dataOffset != h.indexOffset + h.slots * sizeof(IndexEntry) ||
        h.totalBytes != h.dataOffset + h.capacity) {
        bad("inconsistent layout");
    }
    if (fileBytes < h.totalBytes) {
        bad("file is shorter than its layout (" + std::to_string(fileBytes) + " < " + std::to_string(h.totalBytes) +
            " bytes)");
    }
    if (h.baseId < 0 || h.baseId > kMaxId) {
        bad("first id out of range");
    }
}

void checkCreateOptions(const CreateOptions& o) {
    if (o.capacity < kMinCapacity || o.capacity > kMaxCapacity) {
        throw Error("lumo size must lie between " + std::to_string(kMinCapacity) + " and " +
                    std::to_string(kMaxCapacity) + " bytes");
    }
    uint64_t maxPacket = o.maxPacket.value_or(defaultMaxPacket(o.capacity));
    if (maxPacket < 1 || maxPacket > kMaxPacketLimit || maxRecordBytes(maxPacket) > alignUp(o.capacity)) {
        throw Error("largest packet must lie between 1 byte and the lumo size less " +
                    std::to_string(maxRecordBytes(0)) + " bytes of record overhead, and not exceed " +
                    std::to_string(kMaxPacketLimit) + " bytes");
    }
    if (o.slots != 0 && (o.slots < kMinSlots || o.slots > kMaxSlots)) {
        throw Error("packet slots must lie between " + std::to_string(kMinSlots) + " and " + std::to_string(kMaxSlots));
    }
    if (o.firstId < 0 || o.firstId > kMaxId) {
        throw Error("first id out of range");
    }
}

RingHeader newHeader(const CreateOptions& o) {
    RingHeader h{};
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    h.version = kFormatVersion;
    h.headerBytes = kHeaderBytes;
    h.capacity = alignUp(o.capacity);
    h.maxPacket = o.maxPacket.value_or(defaultMaxPacket(o.capacity));
    h.slots = o.slots != 0 ? o.slots : std::clamp(h.capacity / kBytesPerAutoSlot, kMinAutoSlots, kMaxSlots);
    h.generation = randomGeneration();
    h.baseId = o.firstId;
    h.created = epochNow();
    h.indexOffset = kHeaderBytes;
    h.dataOffset = h.indexOffset + h.slots * sizeof(IndexEntry);
    h.totalBytes = h.dataOffset + h.capacity;
    h.nextId = o.firstId;
    h.oldestId = o.firstId;
    std::string boot = bootId();
    std::memcpy(h.lockBoot, boot.c_str(), boot.size() + 1);
    initWriterMutex(writerMutexOf(&h));
    return h;
}

// Makes the directory and any missing parents.
void makeDirectory(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), kDirMode);  // failures show up below
    }
    if (mkdir(path.c_str(), kDirMode) == 0) {
        return;
    }
    if (errno != EEXIST) {
        throw Error(systemError("cannot make lumo directory '" + path + "'"));
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw Error("'" + path + "' exists and is not a directory");
    }
}

void writeAll(int fd, const void* data, size_t n, off_t offset, const std::string& what) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t done = pwrite(fd, p, n, offset);
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw Error(systemError(what));
        }
        p += done;
        n -= static_cast<size_t>(done);
        offset += done;
    }
}

// The process's open lumos by file identity, so that connections share one mapping.
std::mutex s_registryMutex;  // guards s_registry
std::map<std::pair<dev_t, ino_t>, std::weak_ptr<Store>> s_registry;

}  // namespace

uint64_t defaultMaxPacket(uint64_t capacity) {
    // The head and the longest names take their room in the record; the ring's size is
    // rounded up to whole records' alignment.
    constexpr uint64_t kOverhead = sizeof(RecordHead) + kMaxSrcnameChars + kMaxProgramChars;
    uint64_t ring = alignUp(capacity);
    uint64_t fits = ring > kOverhead ? ring - kOverhead : 0;
    return std::min({kDefaultMaxPacket, kMaxPacketLimit, fits});
}

std::string howToCreate(const std::string& path) {
    return "no lumo at '" + path + "' (create one with: lumo create " + path + ")";
}

void Store::create(const std::string& path, const CreateOptions& options) {
    checkCreateOptions(options);
    if (path.empty()) {
        throw Error("no lumo path given");
    }
    makeDirectory(path);
    std::string ring = ringPath(path);
    if (access(ring.c_str(), F_OK) == 0) {
        throw Error("a lumo already exists at '" + path + "'");
    }
    RingHeader h = newHeader(options);
    std::string temp = path + "/.lumo.ring.XXXXXX";
    Fd fd(mkstemp(temp.data()));
    if (fd.get() < 0) {
        throw Error(systemError("cannot create lumo file in '" + path + "'"));
    }
    try {
        if (fchmod(fd.get(), kFileMode) != 0 || ftruncate(fd.get(), static_cast<off_t>(h.totalBytes)) != 0) {
            throw Error(systemError("cannot size lumo file"));
        }
        // Reserve the blocks now: a write through the mapping into a hole on a full disk
        // would otherwise kill the writer with SIGBUS.
        int rc = posix_fallocate(fd.get(), 0, static_cast<off_t>(h.totalBytes));
        if (rc != 0 && rc != EOPNOTSUPP && rc != EINVAL) {
            errno = rc;
            throw Error(systemError("cannot reserve " + std::to_string(h.totalBytes) + " bytes for the lumo"));
        }
        writeAll(fd.get(), &h, sizeof h, 0, "cannot write lumo header");
        if (fsync(fd.get()) != 0) {
            throw Error(systemError("cannot sync lumo file"));
        }
        if (link(temp.c_str(), ring.c_str()) != 0) {
            if (errno == EEXIST) {
                throw Error("a lumo already exists at '" + path + "'");
            }
            throw Error(systemError("cannot install lumo file"));
        }
    } catch (...) {
        unlink(temp.c_str());
        throw;
    }
    unlink(temp.c_str());
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) {
        fsync(dir.get());
    }
}

std::shared_ptr<Store> Store::open(const std::string& path) {
    if (path.empty()) {
        throw Error("no lumo path given");
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw Error(howToCreate(path));
    }
    std::string ring = ringPath(path);
    bool readOnly = false;
    Fd fd(::open(ring.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        readOnly = true;
        fd.reset(::open(ring.c_str(), O_RDONLY | O_CLOEXEC));
    }
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            throw Error(howToCreate(path));
        }
        throw Error(systemError("cannot open lumo '" + path + "'"));
    }
    if (fstat(fd.get(), &st) != 0) {
        throw Error(systemError("cannot examine lumo '" + path + "'"));
    }
    std::lock_guard<std::mutex> lock(s_registryMutex);
    auto key = std::make_pair(st.st_dev, st.st_ino);
    if (auto it = s_registry.find(key); it != s_registry.end()) {
        if (auto existing = it->second.lock(); existing && !existing->removed()) {
            existing->checkFile();  // a file cut short is refused here as at a first open
            return existing;
        }
    }
    RingHeader h{};
    if (static_cast<uint64_t>(st.st_size) < sizeof h ||
        pread(fd.get(), &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) {
        throw Error("'" + path + "' is not a sound lumo: file too short");
    }
    checkGeometry(path, h, static_cast<uint64_t>(st.st_size));
    int protection = readOnly ? PROT_READ : PROT_READ | PROT_WRITE;
    void* map = mmap(nullptr, h.totalBytes, protection, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED) {
        throw Error(systemError("cannot map lumo '" + path + "'"));
    }
    char resolved[PATH_MAX];
    std::string canonical = realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
    std::shared_ptr<Store> store(new Store(canonical, fd.release(), readOnly, map, h.totalBytes, h));
    store->m_dev = st.st_dev;
    store->m_ino = st.st_ino;
    store->prepareWriterMutex();
    s_registry[key] = store;
    return store;
}

Store::Store(std::string path, int fd, bool readOnly, void* map, uint64_t mapBytes, const RingHeader& g)
    : m_path(std::move(path)),
      m_ringPath(ringPath(m_path)),
      m_fd(fd),
      m_readOnly(readOnly),
      m_map(map),
      m_mapBytes(mapBytes),
      m_capacity(g.capacity),
      m_maxPacket(g.maxPacket),
      m_slots(g.slots),
      m_generation(g.generation),
      m_baseId(g.baseId),
      m_indexOffset(g.indexOffset),
      m_dataOffset(g.dataOffset),
      m_version(g.version),
      m_indexedFrom(g.baseId) {}

// A mutex of an earlier boot may be marked as held by a thread id of that boot, which the
// kernel will never release: writers of this boot make it anew, one at a time under the
// kernel file lock, only while its boot id is not this boot's, and only while no other
// process has the ring open for writing. Every writer holds the openers' lock shared for as
// long as it has the ring open, and making the mutex anew needs it exclusive: a boot id
// that a damaged header byte changed under live writers is refused instead of making a
// second mutex beside the one they hold.
void Store::prepareWriterMutex() {
    if (m_readOnly || m_version == kFileLockFormatVersion) {
        return;
    }
    std::string boot = bootId();
    RingHeader* h = header();
    if (!madeInThisBoot(*h, boot)) {
        WriterLock fileLock(m_fd);
        if (!madeInThisBoot(*h, boot) && takeOpenersLock(m_fd, F_WRLCK, kOpenersLockWait)) {
            if (!madeInThisBoot(*h, boot)) {
                initWriterMutex(writerMutexOf(h));
                std::atomic_thread_fence(std::memory_order_release);
                std::memset(h->lockBoot, 0, kBootIdBytes);
                std::memcpy(h->lockBoot, boot.c_str(), boot.size() + 1);
            }
        }
    }
    // Shared from here on (a write lock held above becomes a read lock in one step).
    if (!takeOpenersLock(m_fd, F_RDLCK, kOpenersLockWait)) {
        throw Error("cannot open lumo '" + m_path + "': another process holds it for repair");
    }
    if (!madeInThisBoot(*h, boot)) {
        throw Error("lumo '" + m_path +
                    "' has a writers' lock of another boot of the machine (or a damaged header) while other "
                    "processes have it open: it is not made anew under them; stop them, then run `lumo repair " +
                    m_path + "` if this persists");
    }
    std::atomic_thread_fence(std::memory_order_acquire);
}

void Store::repairWriterLock(const std::string& path) {
    std::string ring = ringPath(path);
    Fd fd(::open(ring.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            throw Error(howToCreate(path));
        }
        throw Error(systemError("cannot open lumo '" + path + "' for writing"));
    }
    struct stat st {};
    RingHeader h{};
    if (fstat(fd.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) < sizeof h ||
        pread(fd.get(), &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) {
        throw Error("'" + path + "' is not a sound lumo: file too short");
    }
    checkGeometry(path, h, static_cast<uint64_t>(st.st_size));
    if (h.version == kFileLockFormatVersion) {
        throw Error("lumo '" + path +
                    "' is of format version 1: its writers lock the file, there is no lock to repair");
    }
    if (!takeOpenersLock(fd.get(), F_WRLCK, std::chrono::milliseconds(0))) {
        throw Error("lumo '" + path +
                    "' is open for writing in another process: stop every program that uses it first");
    }
    void* map = mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED) {
        throw Error(systemError("cannot map lumo '" + path + "'"));
    }
    auto* mapped = static_cast<RingHeader*>(map);
    try {
        std::string boot = bootId();
        initWriterMutex(writerMutexOf(mapped));
        std::atomic_thread_fence(std::memory_order_release);
        std::memset(mapped->lockBoot, 0, kBootIdBytes);
        std::memcpy(mapped->lockBoot, boot.c_str(), boot.size() + 1);
    } catch (...) {
        munmap(map, kHeaderBytes);
        throw;
    }
    int rc = msync(map, kHeaderBytes, MS_SYNC);
    munmap(map, kHeaderBytes);
    if (rc != 0) {
        throw Error(systemError("cannot write the header of lumo '" + path + "'"));
    }
}

Store::~Store() {
    munmap(m_map, m_mapBytes);
    ::close(m_fd);
}

bool Store::removed() const {
    struct stat st {};
    return fstat(m_fd, &st) != 0 || st.st_nlink == 0 || !stillLumo();
}

bool Store::stillLumo() const {
    struct stat st {};
    return stat(m_ringPath.c_str(), &st) == 0 && st.st_ino == m_ino && st.st_dev == m_dev &&
           static_cast<uint64_t>(st.st_size) >= m_mapBytes;
}

void Store::checkStillLumo() const {
    if (!stillLumo()) {
        throw RemovedError("lumo '" + m_path + "' was removed, re-created, moved away or cut short");
    }
}

void Store::checkWhileWaiting() const {
    checkFile();
    Clock::rep now = Clock::now().time_since_epoch().count();
    if (now >= m_nextPathLook.load(std::memory_order_relaxed)) {
        m_nextPathLook.store(now + std::chrono::duration_cast<Clock::duration>(kPathLook).count(),
                             std::memory_order_relaxed);
        checkStillLumo();
    }
}

Window Store::window() const {
    checkFile();
    return sharedWindow();
}

void Store::checkFile() const {
    struct stat st {};
    if (fstat(m_fd, &st) != 0 || st.st_nlink == 0) {
        throw RemovedError("lumo '" + m_path + "' was removed or re-created");
    }
    if (static_cast<uint64_t>(st.st_size) < m_mapBytes) {
        throw Error("lumo '" + m_path + "' is corrupt: its file was truncated");
    }
}

Window Store::sharedWindow() const {
    RingHeader* h = header();
    // oldest first: it never passes the next id, so the pair read is ordered.
    Window w;
    w.oldest = shared(h->oldestId).load(std::memory_order_acquire);
    w.next = shared(h->nextId).load(std::memory_order_acquire);
    if (w.oldest < m_baseId || w.oldest > w.next || w.next > kMaxId) {
        throw Error("lumo '" + m_path + "' is corrupt: ids " + std::to_string(w.oldest) + ".." +
                    std::to_string(w.next) + " out of order");
    }
    if (static_cast<uint64_t>(w.count()) > m_slots) {
        w.oldest = w.next - static_cast<int64_t>(m_slots);  // evicted while we read
    }
    return w;
}

const unsigned char* Store::entryAddress(int64_t id) const {
    uint64_t slot = static_cast<uint64_t>(id) % m_slots;
    return static_cast<const unsigned char*>(m_map) + m_indexOffset + slot * sizeof(IndexEntry);
}

unsigned char* Store::dataAddress(uint64_t pos) const {
    return static_cast<unsigned char*>(m_map) + m_dataOffset + pos % m_capacity;
}

bool Store::evictedSince(int64_t id) const {
    std::atomic_thread_fence(std::memory_order_acquire);
    return shared(header()->oldestId).load(std::memory_order_relaxed) > id;
}

ReadStatus Store::loadEntry(int64_t id, IndexEntry& e) const {
    if (id < m_baseId || id >= shared(header()->nextId).load(std::memory_order_acquire)) {
        return ReadStatus::Evicted;
    }
    std::memcpy(&e, entryAddress(id), sizeof e);
    if (evictedSince(id)) {
        return ReadStatus::Evicted;
    }
    return e.id == id ? ReadStatus::Ok : ReadStatus::Corrupt;
}

ReadStatus Store::readHead(int64_t id, const IndexEntry& e, RecordHead& head) const {
    auto fail = [&] { return evictedSince(id) ? ReadStatus::Evicted : ReadStatus::Corrupt; };
    uint64_t offset = e.pos % m_capacity;
    if (e.size < sizeof(RecordHead) || e.size > maxRecordBytes(m_maxPacket) || offset + e.size > m_capacity) {
        return fail();
    }
    std::memcpy(&head, dataAddress(e.pos), sizeof head);
    if (head.magic != kRecordMagic || head.id != id || head.srcLen > kMaxSrcnameChars ||
        head.progLen > kMaxProgramChars || head.nbytes > m_maxPacket ||
        recordBytes(head.srcLen, head.progLen, head.nbytes) != e.size) {
        return fail();
    }
    return ReadStatus::Ok;
}

ReadStatus Store::peekSrcname(int64_t id, std::string& srcname) const {
    IndexEntry e;
    RecordHead head;
    if (ReadStatus s = loadEntry(id, e); s != ReadStatus::Ok) {
        return s;
    }
    if (ReadStatus s = readHead(id, e, head); s != ReadStatus::Ok) {
        return s;
    }
    const char* name = reinterpret_cast<const char*>(dataAddress(e.pos)) + sizeof head;
    std::string copy(name, head.srcLen);
    if (evictedSince(id)) {
        return ReadStatus::Evicted;
    }
    srcname = std::move(copy);
    return ReadStatus::Ok;
}

ReadStatus Store::read(int64_t id, Packet& out) const {
    IndexEntry e;
    RecordHead head;
    if (ReadStatus s = loadEntry(id, e); s != ReadStatus::Ok) {
        return s;
    }
    if (ReadStatus s = readHead(id, e, head); s != ReadStatus::Ok) {
        return s;
    }
    const char* names = reinterpret_cast<const char*>(dataAddress(e.pos)) + sizeof head;
    std::string srcname(names, head.srcLen);
    std::string program(names + head.srcLen, head.progLen);
    const char* body = names + head.srcLen + head.progLen;
    std::vector<char> bytes(body, body + head.nbytes);
    if (evictedSince(id)) {
        return ReadStatus::Evicted;
    }
    // The CRC is taken over our own copies, so what it vouches for is what we return.
    uint32_t crc =
        keld::crc32c(0, reinterpret_cast<const unsigned char*>(&head) + kHeadCrcStart, sizeof head - kHeadCrcStart);
    crc = keld::crc32c(crc, srcname.data(), srcname.size());
    crc = keld::crc32c(crc, program.data(), program.size());
    crc = keld::crc32c(crc, bytes.data(), bytes.size());
    if (crc != head.crc) {
        return ReadStatus::Corrupt;
    }
    out.id = id;
    out.srcname = std::move(srcname);
    out.program = std::move(program);
    out.time = head.time;
    out.bytes = std::move(bytes);
    return ReadStatus::Ok;
}

std::optional<double> Store::timeOf(int64_t id) const {
    IndexEntry e;
    if (loadEntry(id, e) != ReadStatus::Ok || std::isnan(e.time)) {
        return std::nullopt;
    }
    return e.time;
}

int64_t Store::resolveInterfaceId(int interfaceId, const Window& w) const {
    int64_t top = w.next - 1;
    uint64_t back = (static_cast<uint64_t>(top) - static_cast<uint64_t>(interfaceId)) & kInterfaceIdMask;
    return top - static_cast<int64_t>(back);
}

void Store::checkPacket(const std::string& srcname, double time, uint64_t nbytes) const {
    if (nbytes > m_maxPacket) {
        throw Error("packet of " + std::to_string(nbytes) + " bytes is larger than the largest packet of lumo '" +
                    m_path + "' (" + std::to_string(m_maxPacket) + " bytes)");
    }
    if (srcname.empty() || srcname.size() > kMaxSrcnameChars) {
        throw Error("source name '" + srcname + "' must have 1 to " + std::to_string(kMaxSrcnameChars) + " characters");
    }
    for (unsigned char c : srcname) {
        if (c < 0x20 || c == 0x7F) {
            throw Error("source name must not hold control characters");
        }
    }
    if (!std::isfinite(time)) {
        throw Error("packet time must be a finite number");
    }
}

bool Store::soundEntry(int64_t id, IndexEntry& e) const {
    std::memcpy(&e, entryAddress(id), sizeof e);
    return e.id == id && e.size >= sizeof(RecordHead) && e.size <= maxRecordBytes(m_maxPacket) && e.pos <= kMaxPosition;
}

uint64_t Store::writePosition(const Window& w) const {
    // The entry of the newest packet stays in its slot after eviction until id
    // next - 1 + slots is written, so it is there even when the ring was emptied. After a
    // power loss it may be stale (its page was not written back, the commit state's was):
    // that packet is lost, and writing goes on after the newest sound entry.
    for (int64_t id = w.next - 1; id >= std::max(m_baseId, w.oldest - 1); --id) {
        IndexEntry e;
        if (soundEntry(id, e)) {
            if (id != w.next - 1) {
                complain("lumo '" + m_path + "': index entries of packets " + std::to_string(toInterfaceId(id + 1)) +
                         " to " + std::to_string(toInterfaceId(w.next - 1)) +
                         " are unsound (lost in a crash of the machine?); writing goes on after packet " +
                         std::to_string(toInterfaceId(id)));
            }
            return e.pos + e.size;
        }
    }
    return 0;  // no sound entry: nothing readable is left, evictFor clears the window
}

uint64_t Store::recordStart(uint64_t end, uint64_t size) const {
    uint64_t offset = end % m_capacity;
    // A record never wraps: one that does not fit before the end goes to the start of the ring.
    return offset + size > m_capacity ? end + (m_capacity - offset) : end;
}

int64_t Store::evictFor(uint64_t end, int64_t oldest, int64_t next) const {
    while (next - oldest >= static_cast<int64_t>(m_slots)) {
        ++oldest;  // the slot of the new id is needed
    }
    uint64_t limit = end > m_capacity ? end - m_capacity : 0;
    while (oldest < next) {
        IndexEntry e;
        // An unsound entry (a power loss) cannot be read: its packet is evicted with the rest.
        if (soundEntry(oldest, e) && e.pos >= limit) {
            break;
        }
        ++oldest;
    }
    return oldest;
}

// Where the next record will most likely go (after the newest, unless another writer comes
// first) is fetched into the cache for writing before the lock is taken, so that the copy
// under the lock does not wait for memory. A guess: nothing depends on it being right.
void Store::prefetchPlace(uint64_t size) const {
    RingHeader* h = header();
    // While another writer holds the lock, the place after the newest record is the one it
    // is writing: fetching its lines would take them from under it.
    if (m_version != kFileLockFormatVersion &&
        std::atomic_ref<int>(writerMutexOf(h)->__data.__lock).load(std::memory_order_relaxed) != 0) {
        return;
    }
    int64_t newest = shared(h->nextId).load(std::memory_order_acquire) - 1;
    if (newest < m_baseId) return;
    IndexEntry e;
    std::memcpy(&e, entryAddress(newest), sizeof e);
    if (e.id != newest || e.pos > kMaxPosition || e.size > maxRecordBytes(m_maxPacket)) return;
    const unsigned char* place = dataAddress(recordStart(e.pos + e.size, size));
    for (uint64_t line = 0; line < size; line += 64) __builtin_prefetch(place + line, 1);
    __builtin_prefetch(entryAddress(newest + 1), 1);
}

void Store::wakeReaders() {
    RingHeader* h = header();
    shared(h->wakeSeq).fetch_add(1, std::memory_order_seq_cst);
    if (shared(h->waiters).load(std::memory_order_seq_cst) != 0) {
        futexWakeAll(&h->wakeSeq);
    }
}

template <class Body>
auto Store::underWritersLock(Body body) {
    std::unique_lock<std::mutex> processLock(m_writeMutex, std::defer_lock);
    std::optional<WriterLock> fileLock;
    std::optional<WriterMutexLock> mutexLock;
    if (m_version == kFileLockFormatVersion) {
        processLock.lock();
        fileLock.emplace(m_fd);
    } else {
        mutexLock.emplace(writerMutexOf(header()), m_fd, m_path);
    }
    return body();
}

Store::Prepared Store::prepareRecord(const std::string& srcname, const std::string& program, double time,
                                     const char* bytes, uint64_t nbytes) const {
    checkPacket(srcname, time, nbytes);
    if (m_readOnly) {
        throw Error("lumo '" + m_path + "' is read-only for this process");
    }
    Prepared r;
    r.head.magic = kRecordMagic;
    r.head.time = time;
    r.head.nbytes = static_cast<uint32_t>(nbytes);
    r.head.srcLen = static_cast<uint8_t>(srcname.size());
    r.head.progLen = static_cast<uint8_t>(std::min(program.size(), kMaxProgramChars));
    r.size = recordBytes(r.head.srcLen, r.head.progLen, nbytes);
    // All of the record's CRC but the head's (which holds the id) is taken before the lock.
    r.tailCrc = keld::crc32c(0, srcname.data(), r.head.srcLen);
    r.tailCrc = keld::crc32c(r.tailCrc, program.data(), r.head.progLen);
    r.tailCrc = keld::crc32c(r.tailCrc, bytes, nbytes);
    r.tailFactor = keld::crc32cShiftFactor(uint64_t{r.head.srcLen} + r.head.progLen + nbytes);
    return r;
}

int64_t Store::put(const std::string& srcname, const std::string& program, double time, const char* bytes,
                   uint64_t nbytes) {
    Prepared record = prepareRecord(srcname, program, time, bytes, nbytes);
    // The file is looked at before the lock (and before the mapping is touched: a truncated
    // file is never written), so that the lock is held only for the work on the shared
    // mapping and no system call is made while holding it.
    checkFile();
    prefetchPlace(record.size);
    int64_t id = underWritersLock([&] { return commit(record, srcname, program, bytes); });
    wakeReaders();
    // Removed or replaced while we waited for the lock or wrote: the record went to a file
    // that is no longer the lumo and counts as not stored.
    checkStillLumo();
    return id;
}

std::size_t Store::putRun(const PutItem* items, std::size_t n, int64_t* ids) {
    if (n == 0) return 0;
    try {
        checkFile();
    } catch (const Error&) {
        return 0;
    }
    std::size_t done = 0;
    bool anyCommitted = false;
    Prepared prepared[kRunRecords];
    while (done < n) {
        // The records of one hold of the lock, prepared before it is taken.
        std::size_t count = 0;
        uint64_t bytes = 0;
        for (; done + count < n && count < kRunRecords && bytes < kRunBytes; ++count) {
            const PutItem& item = items[done + count];
            try {
                prepared[count] = prepareRecord(*item.srcname, *item.program, item.time, item.bytes, item.nbytes);
            } catch (const Error&) {
                break;
            }
            bytes += prepared[count].size;
        }
        if (count == 0) break;
        std::size_t committed = 0;
        try {
            underWritersLock([&] {
                for (; committed < count; ++committed) {
                    const PutItem& item = items[done + committed];
                    int64_t id = commit(prepared[committed], *item.srcname, *item.program, item.bytes);
                    if (ids != nullptr) ids[done + committed] = id;
                }
                return 0;
            });
        } catch (const Error&) {
            // What was committed stays; put of the next item says what went wrong.
        }
        if (committed == 0) break;
        anyCommitted = true;
        // Once per hold: the records of a hold during which the lumo was removed or replaced
        // count as not stored (put of the first of them then says so).
        if (!stillLumo()) break;
        done += committed;
        if (committed < count) break;
    }
    if (anyCommitted) wakeReaders();
    return done;
}

int64_t Store::commit(Prepared& record, const std::string& srcname, const std::string& program, const char* bytes) {
    RecordHead& head = record.head;
    uint64_t size = record.size;
    uint64_t nbytes = head.nbytes;
    double time = head.time;
    Window w = sharedWindow();
    uint64_t start = recordStart(writePosition(w), size);
    RingHeader* h = header();
    int64_t oldest = evictFor(start + size, w.oldest, w.next);
    if (oldest != w.oldest) {
        // Readers must learn of the eviction before the bytes change under them.
        shared(h->oldestId).store(oldest, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }

    head.id = w.next;
    uint32_t headCrc =
        keld::crc32c(0, reinterpret_cast<const unsigned char*>(&head) + kHeadCrcStart, sizeof head - kHeadCrcStart);
    uint32_t crc = keld::crc32cConcat(headCrc, record.tailCrc, record.tailFactor);
    head.crc = crc;
    unsigned char* p = dataAddress(start);
    std::memcpy(p, &head, sizeof head);
    std::memcpy(p + sizeof head, srcname.data(), head.srcLen);
    std::memcpy(p + sizeof head + head.srcLen, program.data(), head.progLen);
    if (nbytes > 0) {
        std::memcpy(p + sizeof head + head.srcLen + head.progLen, bytes, nbytes);
    }
    IndexEntry entry{w.next, start, time, static_cast<uint32_t>(size), crc};
    std::memcpy(const_cast<unsigned char*>(entryAddress(w.next)), &entry, sizeof entry);

    shared(h->nextId).store(w.next + 1, std::memory_order_release);  // the commit point
    return w.next;
}

bool Store::waitBeyond(int64_t next, Clock::time_point deadline, Window* seen) const {
    RingHeader* h = header();
    bool woken = false;
    for (;;) {
        // After a wait that a put ended, the commit state alone tells; the full check,
        // which also notices a removed or truncated lumo, comes otherwise (before the
        // mapping is touched: a wait that timed out may have slept over a truncation).
        Window w;
        bool beyond = woken && (w = sharedWindow()).next > next;
        if (!beyond) {
            checkWhileWaiting();
        }
        uint32_t seq = shared(h->wakeSeq).load(std::memory_order_seq_cst);
        if (!beyond) {
            w = sharedWindow();
            beyond = w.next > next;
        }
        if (beyond) {
            if (seen != nullptr) {
                *seen = w;
            }
            return true;
        }
        auto now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        auto slice = std::min<Clock::duration>(deadline - now, kWaitSlice);
        if (m_readOnly) {
            std::this_thread::sleep_for(std::min<Clock::duration>(slice, kReadOnlyPoll));
            continue;
        }
        shared(h->waiters).fetch_add(1, std::memory_order_seq_cst);
        long rc = futexWait(&h->wakeSeq, seq, std::chrono::duration_cast<std::chrono::nanoseconds>(slice));
        // Woken, or the word moved before we slept: a put was just made into this ring.
        woken = rc == 0 || errno == EAGAIN;
        if (!woken) {
            // The file may have been cut short while we slept: the header is not touched
            // again then (a ring cut short is of no further use, its count of waiters too).
            checkFile();
        }
        shared(h->waiters).fetch_sub(1, std::memory_order_seq_cst);
    }
}

void Store::syncTimeIndex() {
    Window w = window();
    int64_t indexedTo = m_indexedFrom + static_cast<int64_t>(m_indexedTimes.size());
    if (indexedTo <= w.oldest) {
        m_byTime.clear();
        m_indexedTimes.clear();
        m_indexedFrom = w.oldest;
        indexedTo = w.oldest;
    }
    while (m_indexedFrom < w.oldest && !m_indexedTimes.empty()) {
        double t = m_indexedTimes.front();
        if (!std::isnan(t)) {
            m_byTime.erase({t, m_indexedFrom});
        }
        m_indexedTimes.pop_front();
        ++m_indexedFrom;
    }
    for (int64_t id = indexedTo; id < w.next; ++id) {
        // NaN marks an id evicted meanwhile or with an unsound entry: not in the index.
        double t = timeOf(id).value_or(std::numeric_limits<double>::quiet_NaN());
        if (!std::isnan(t)) {
            m_byTime.emplace_hint(m_byTime.end(), t, id);  // times mostly grow: then no search
        }
        m_indexedTimes.push_back(t);
    }
}

std::optional<int64_t> Store::firstAfter(double t, const std::function<bool(int64_t)>& accept) {
    if (std::isnan(t)) {
        return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(m_timeMutex);
    syncTimeIndex();
    for (auto it = m_byTime.upper_bound({t, std::numeric_limits<int64_t>::max()}); it != m_byTime.end(); ++it) {
        if (accept(it->second)) {
            return it->second;
        }
    }
    return std::nullopt;
}

std::optional<int64_t> Store::lastBefore(double t, const std::function<bool(int64_t)>& accept) {
    if (std::isnan(t)) {
        return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(m_timeMutex);
    syncTimeIndex();
    auto it = m_byTime.lower_bound({t, std::numeric_limits<int64_t>::min()});
    while (it != m_byTime.begin()) {
        --it;
        if (accept(it->second)) {
            return it->second;
        }
    }
    return std::nullopt;
}

Packet Store::get(int interfaceId) const {
    std::string which = "packet " + std::to_string(interfaceId);
    if (interfaceId < 0) {
        throw Error(which + " does not exist: ids are not negative");
    }
    Window w = window();
    int64_t id = resolveInterfaceId(interfaceId, w);
    if (id < m_baseId || id >= w.next) {
        throw Error(which + " does not exist in lumo '" + m_path + "'");
    }
    Packet packet;
    ReadStatus status = id < w.oldest ? ReadStatus::Evicted : read(id, packet);
    if (status == ReadStatus::Evicted) {
        throw Error(which + " was evicted from lumo '" + m_path + "'");
    }
    if (status == ReadStatus::Corrupt) {
        throw Error(which + " in lumo '" + m_path + "' fails its check");
    }
    return packet;
}

}  // namespace lumo
