// The wall clock of this test program, as its own code and the libraries it calls read it,
// can be moved by a test: clock_gettime is defined here, ahead of the C library's, and adds
// lumotest::g_realtimeShift to CLOCK_REALTIME. A clock read ahead of the kernel's stands for
// a clock set back after the read: a deadline taken from it lies that much further off.
#include "realtime_shift.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace lumotest {
std::atomic<long long> g_realtimeShift{0};
}

extern "C" int clock_gettime(clockid_t clock, struct timespec* tp) noexcept {
    long rc = syscall(SYS_clock_gettime, clock, tp);
    if (rc != 0 || clock != CLOCK_REALTIME) return static_cast<int>(rc);
    long long shift = lumotest::g_realtimeShift.load();
    if (shift == 0) return 0;
    long long nanos = static_cast<long long>(tp->tv_nsec) + shift % 1000000000;
    tp->tv_sec += static_cast<time_t>(shift / 1000000000 + nanos / 1000000000);
    tp->tv_nsec = static_cast<long>(nanos % 1000000000);
    if (tp->tv_nsec < 0) {
        tp->tv_nsec += 1000000000;
        tp->tv_sec -= 1;
    }
    return 0;
}
