// A lock guard for mutexes that are held only briefly but taken by many threads at once.
//
// A plain lock puts a thread that finds the mutex held to sleep in the kernel, and the
// holder's unlock then has to wake it: two system calls and a context switch for a wait of
// about a microsecond. SpinFirstLock first tries the mutex for a bounded number of rounds
// (a few microseconds in all) and only then blocks as usual, so that a mutex that is held
// for long (a file rewrite, say) costs its waiters no more than those few microseconds.
#pragma once

#include <atomic>

namespace keld {

// A hint to the CPU that this thread is waiting in a loop.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Like std::lock_guard, for any type with lock, try_lock and unlock.
template <class Mutex>
class SpinFirstLock {
public:
    explicit SpinFirstLock(Mutex& mutex) : m_mutex(mutex) {
        for (int round = 0; round < kRounds; ++round) {
            if (m_mutex.try_lock()) return;
            for (int i = 0; i < kPausesPerRound; ++i) cpuRelax();
        }
        m_mutex.lock();
    }
    ~SpinFirstLock() { m_mutex.unlock(); }
    SpinFirstLock(const SpinFirstLock&) = delete;
    SpinFirstLock& operator=(const SpinFirstLock&) = delete;

    static constexpr int kRounds = 64;
    static constexpr int kPausesPerRound = 8;

private:
    Mutex& m_mutex;
};

}  // namespace keld
