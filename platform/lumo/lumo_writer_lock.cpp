#include "lumo/lumo_writer_lock.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

#include "keld/spin_first.h"
#include "lumo/lumo_error.h"
#include "lumo/lumo_log.h"

namespace lumo {
namespace {

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

WriterLock::WriterLock(int fd) : m_fd(fd) { set(F_WRLCK); }

WriterLock::~WriterLock() {
    try {
        set(F_UNLCK);
    } catch (...) {}
}

void WriterLock::set(short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    while (fcntl(m_fd, F_OFD_SETLKW, &fl) != 0) {
        if (errno != EINTR) {
            throw Error(systemError("cannot lock lumo for writing"));
        }
    }
}

bool takeOpenersLock(int fd, short type, std::chrono::milliseconds wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = kOpenersLockByte;
    fl.l_len = 1;
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
            throw Error(systemError("cannot lock lumo file"));
        }
        if (errno != EINTR && std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

WriterMutexLock::WriterMutexLock(pthread_mutex_t* mutex, int ringFd, const std::string& path)
    : m_mutex(mutex), m_ringFd(ringFd), m_path(path) {
    int rc = lockOrRefuse();
    if (rc == EOWNERDEAD) {
        rc = pthread_mutex_consistent(m_mutex);
    }
    if (rc != 0) {
        throw Error(std::string("cannot lock lumo for writing: ") + std::strerror(rc));
    }
}

WriterMutexLock::~WriterMutexLock() { pthread_mutex_unlock(m_mutex); }

// Waits for the mutex in slices. A holder that is a writer of this lumo is waited for as
// long as it holds the mutex (a stopped or paused process is alive: it is never taken
// for dead), until the program's stop request, which ends the wait with an Error; a wait
// past kReportWait is complained about once, naming the holder. A lock word naming a
// thread that does not exist, or one that does not map this ring (so the kernel will
// never mark it dead for us), is a damaged header, refused instead of waited for for
// ever (`lumo repair` makes the mutex anew). The holder is looked at only once a slice
// has passed without the mutex: a put holds it for microseconds, and looking (reading
// the holder's maps) costs far more than the wait.
int WriterMutexLock::lockOrRefuse() {
    if (m_mutex->__data.__kind != madeKind()) {
        throw Error(
            "cannot lock lumo for writing: its writers' lock is not one this library makes (damaged lumo header)");
    }
    int rc = pthread_mutex_trylock(m_mutex);
    if (rc != EBUSY) return rc;
    // A put holds the mutex for about a microsecond, a run of puts for some tens: waiting
    // that long awake is cheaper than sleeping in the kernel and being woken (and makes
    // the holder's unlock a plain store).
    rc = spinBriefly();
    if (rc != EBUSY) return rc;
    auto waitingSince = std::chrono::steady_clock::now();
    if (stopRequested()) {
        throw Error("stop requested while the writers' lock of lumo '" + m_path + "' is held by another");
    }
    rc = waitSlice(kFirstSlice);
    if (rc != ETIMEDOUT) return rc;
    int ownerlessLooks = 0;
    pid_t sameOwner = 0;  // the holder seen at every look since sameOwnerSince
    auto sameOwnerSince = waitingSince;
    bool reported = false;
    for (;;) {
        rc = pthread_mutex_trylock(m_mutex);
        if (rc != EBUSY) return rc;
        // Held: by whom? The lock word of a robust mutex holds its owner's thread id
        // (glibc, Linux).
        int word = std::atomic_ref<int>(m_mutex->__data.__lock).load(std::memory_order_relaxed);
        pid_t owner = static_cast<pid_t>(static_cast<unsigned>(word) & FUTEX_TID_MASK);
        // A word that is busy yet names no owner and no owner's death (only the waiters'
        // flag) is one no lock or unlock leaves behind, and no unlock will ever clear it.
        // Seen on two looks a slice apart, it is damage.
        if (owner == 0 && word != 0 && (static_cast<unsigned>(word) & FUTEX_OWNER_DIED) == 0) {
            if (++ownerlessLooks >= 2) {
                throw Error(
                    "cannot lock lumo for writing: its writers' lock is marked busy but names no holder "
                    "(damaged lumo header)");
            }
        } else {
            ownerlessLooks = 0;
        }
        auto now = std::chrono::steady_clock::now();
        if (owner != 0) {
            Holder holder = owner == static_cast<pid_t>(gettid()) ? Holder::NoWriter : holderKind(owner);
            if (holder == Holder::NoWriter || (holder == Holder::Unknown && now - waitingSince > kUnknownHolderWait)) {
                throw Error("cannot lock lumo for writing: its writers' lock names thread " + std::to_string(owner) +
                            ", which is no writer of this lumo (damaged lumo header; once no program has the "
                            "lumo open, `lumo repair " +
                            m_path + "` makes the lock anew)");
            }
        }
        if (owner != sameOwner) {
            sameOwner = owner;
            sameOwnerSince = now;
        }
        if (!reported && now - waitingSince >= kReportWait) {
            reported = true;
            complain("lumo '" + m_path + "': waiting " + seconds(now - waitingSince) + " s for the writers' lock" +
                     (owner != 0 ? ", held by process " + std::to_string(processOf(owner)) + " (thread " +
                                       std::to_string(owner) + ") for at least " + seconds(now - sameOwnerSince) +
                                       " s; is it stopped?"
                                 : ""));
        }
        if (stopRequested()) {
            throw Error("stop requested while waiting " + seconds(now - waitingSince) +
                        " s for the writers' lock of lumo '" + m_path + "'" +
                        (owner != 0 ? ", held by process " + std::to_string(processOf(owner)) : ""));
        }
        rc = waitSlice(kSlice);
        if (rc != ETIMEDOUT) return rc;
    }
}

// pthread_mutex_trylock whenever the mutex looks free, until it succeeds or kSpinFor has
// passed; EBUSY then. A writer holds the mutex for one run of records at most (up to
// Store::kRunBytes of copying, some tens of microseconds), and a waiter that sleeps
// costs itself and the holder's unlock a system call and a context switch each: with
// many writers, sleeping waiters leave the lock idle between holders far longer than
// the wait itself.
int WriterMutexLock::spinBriefly() {
    std::atomic_ref<int> word(m_mutex->__data.__lock);
    auto until = std::chrono::steady_clock::now() + kSpinFor;
    for (;;) {
        for (int j = 0; j < 8 && word.load(std::memory_order_relaxed) != 0; ++j) keld::cpuRelax();
        if (word.load(std::memory_order_relaxed) == 0) {
            int rc = pthread_mutex_trylock(m_mutex);
            if (rc != EBUSY) return rc;
        } else if (std::chrono::steady_clock::now() >= until) {
            return EBUSY;
        }
    }
}

// Waits for the mutex for at most `slice`, timed on the monotonic clock: a wall clock set
// back during the wait would otherwise stretch the slice by as much, and with it the
// stop request's and the holder report's delay.
int WriterMutexLock::waitSlice(std::chrono::nanoseconds slice) {
    struct timespec until {};
    clock_gettime(kSliceClock, &until);
    long long nanos = static_cast<long long>(until.tv_nsec) + slice.count();
    until.tv_sec += static_cast<time_t>(nanos / 1000000000);
    until.tv_nsec = static_cast<long>(nanos % 1000000000);
#if TARVO_TSAN_BUILD
    // ThreadSanitizer's runtime knows pthread_mutex_timedlock but not pthread_mutex_clocklock,
    // and would not see the lock taken: its builds wait on the wall clock.
    return pthread_mutex_timedlock(m_mutex, &until);
#else
    return pthread_mutex_clocklock(m_mutex, kSliceClock, &until);
#endif
}

std::string WriterMutexLock::seconds(std::chrono::steady_clock::duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(d).count());
    return text;
}

// The process of thread tid (its thread group), or tid when that cannot be read.
pid_t WriterMutexLock::processOf(pid_t tid) {
    std::ifstream status("/proc/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        long tgid = 0;
        if (std::sscanf(line.c_str(), "Tgid: %ld", &tgid) == 1 && tgid > 0) return static_cast<pid_t>(tgid);
    }
    return tid;
}

// The kind word that pthread_mutex_init gives a robust process-shared mutex.
int WriterMutexLock::madeKind() {
    static const int kind = [] {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_t probe;
        pthread_mutex_init(&probe, &attr);
        pthread_mutexattr_destroy(&attr);
        int k = probe.__data.__kind;
        pthread_mutex_destroy(&probe);
        return k;
    }();
    return kind;
}

// Writer when thread tid maps the ring file; NoWriter when it does not exist or maps no
// such file; Unknown when its maps cannot be read.
WriterMutexLock::Holder WriterMutexLock::holderKind(pid_t tid) const {
    struct stat st {};
    if (fstat(m_ringFd, &st) != 0) return Holder::Unknown;
    std::ifstream maps("/proc/" + std::to_string(tid) + "/maps");
    if (!maps) {
        return kill(tid, 0) != 0 && errno == ESRCH ? Holder::NoWriter : Holder::Unknown;
    }
    std::string line;
    while (std::getline(maps, line)) {
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line.c_str(), "%*x-%*x %*s %*x %x:%x %llu", &major, &minor, &inode) == 3 &&
            inode == st.st_ino && major == ::major(st.st_dev) && minor == ::minor(st.st_dev)) {
            return Holder::Writer;
        }
    }
    return Holder::NoWriter;
}

void initWriterMutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    int rc = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        throw Error(std::string("cannot make the lumo's writer lock: ") + std::strerror(rc));
    }
}

std::string bootId() {
    static const std::string id = [] {
        std::ifstream in("/proc/sys/kernel/random/boot_id");
        std::string text;
        std::getline(in, text);
        return text;
    }();
    if (id.empty() || id.size() >= kBootIdBytes) {
        throw Error("cannot read the machine's boot id (/proc/sys/kernel/random/boot_id), which lumo writers need");
    }
    return id;
}

bool madeInThisBoot(const RingHeader& h, const std::string& boot) {
    return std::strncmp(h.lockBoot, boot.c_str(), kBootIdBytes) == 0;
}

}  // namespace lumo
