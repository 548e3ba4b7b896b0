// The writers' lock of a lumo's ring and what keeps it sound across processes, their
// deaths and the machine's boots (where its parts lie in the ring file: lumo_format.h).
// Writers of format version 2 take the robust process-shared mutex in the header
// (WriterMutexLock), beside which the boot that made it is written; writers of format
// version 1 take the kernel lock on the file's first byte (WriterLock), which version 2
// takes only to make its mutex anew, one process at a time; every process that has a ring
// of version 2 open for writing holds the openers' lock on the second byte shared.
//
// Crash safety. The kernel drops the file locks of a process that dies, and marks a robust
// mutex whose holder died, so that the next writer finds it so (EOWNERDEAD) and goes on:
// the commit point keeps the ring consistent at every moment a writer can die. What the
// kernel cannot mark: a mutex left locked by a thread of an earlier boot (made anew, under
// the kernel lock and the openers' lock exclusive, while no other process has the ring
// open for writing), and a lock word that damage made name no writer of this ring
// (refused, with `lumo repair` to make it anew).
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <chrono>
#include <string>

#include "lumo/lumo_format.h"

// Whether this is a ThreadSanitizer build (g++ and clang++ tell it differently).
#if defined(__SANITIZE_THREAD__)
#define TARVO_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARVO_TSAN_BUILD 1
#endif
#endif
#ifndef TARVO_TSAN_BUILD
#define TARVO_TSAN_BUILD 0
#endif

namespace lumo {

// The writers' lock: an open-file-description lock on the first byte of the ring file,
// which the kernel drops when its holder dies.
class WriterLock {
public:
    explicit WriterLock(int fd);
    ~WriterLock();
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    void set(short type);
    int m_fd;
};

// The openers' lock: an open-file-description lock on the second byte of the ring file.
// Every process that has a ring of format version 2 open for writing holds it shared; it is
// taken exclusive only to make the writers' mutex anew. Sets lock type (F_RDLCK, F_WRLCK)
// on fd, trying for up to wait (a holder of the exclusive lock keeps it for moments); true
// when it is set, false when another open file holds a lock in the way. Throws Error on
// other failures.
bool takeOpenersLock(int fd, short type, std::chrono::milliseconds wait);
inline constexpr std::chrono::milliseconds kOpenersLockWait{1000};

static_assert(sizeof(pthread_mutex_t) <= kWriterMutexBytes && alignof(pthread_mutex_t) <= 64);

inline pthread_mutex_t* writerMutexOf(RingHeader* h) { return reinterpret_cast<pthread_mutex_t*>(h->writerMutex); }

// The writers' lock of format version 2: the robust process-shared mutex in the header.
// A holder that died leaves the ring as consistent as the commit point keeps it, so the
// next writer marks the mutex consistent and goes on.
class WriterMutexLock {
public:
    // mutex: the header's writers' mutex; ringFd: the ring file, which every writer maps;
    // path: the lumo's, for complaints. Error when the mutex cannot be had (see lockOrRefuse).
    WriterMutexLock(pthread_mutex_t* mutex, int ringFd, const std::string& path);
    ~WriterMutexLock();
    WriterMutexLock(const WriterMutexLock&) = delete;
    WriterMutexLock& operator=(const WriterMutexLock&) = delete;

private:
    int lockOrRefuse();
    int spinBriefly();
    int waitSlice(std::chrono::nanoseconds slice);
    static std::string seconds(std::chrono::steady_clock::duration d);
    static pid_t processOf(pid_t tid);
    enum class Holder { Writer, NoWriter, Unknown };
    static int madeKind();
    Holder holderKind(pid_t tid) const;

    static constexpr std::chrono::microseconds kSpinFor{100};
    static constexpr std::chrono::milliseconds kFirstSlice{50};
    static constexpr std::chrono::milliseconds kSlice{100};
    // The clock that times each slice of a wait.
#if TARVO_TSAN_BUILD
    static constexpr clockid_t kSliceClock = CLOCK_REALTIME;
#else
    static constexpr clockid_t kSliceClock = CLOCK_MONOTONIC;
#endif
    // A wait for the mutex this long is complained about (once per wait).
    static constexpr std::chrono::seconds kReportWait{3};
    // A holder whose maps cannot be read (another user's process) is waited for this long at
    // most: a put holds the lock for far less.
    static constexpr std::chrono::seconds kUnknownHolderWait{2};

    pthread_mutex_t* m_mutex;
    int m_ringFd;
    const std::string& m_path;
};

// Makes the writers' mutex anew in place. Only when no writer of this boot can hold it.
void initWriterMutex(pthread_mutex_t* mutex);

// The id of the machine's current boot, as the kernel gives it. Throws Error when unreadable.
std::string bootId();

// Whether the writers' mutex of h was made in the boot whose id is boot.
bool madeInThisBoot(const RingHeader& h, const std::string& boot);

}  // namespace lumo
