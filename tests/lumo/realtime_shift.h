// Moves the wall clock that this test program reads (realtime_shift.cpp), without touching
// the machine's.
#pragma once

#include <atomic>
#include <chrono>

namespace lumotest {

// Nanoseconds added to every CLOCK_REALTIME reading of this process.
extern std::atomic<long long> g_realtimeShift;

// Reads the wall clock `by` ahead while it lives.
class RealtimeShift {
public:
    explicit RealtimeShift(std::chrono::nanoseconds by) { g_realtimeShift = by.count(); }
    ~RealtimeShift() { g_realtimeShift = 0; }
    RealtimeShift(const RealtimeShift&) = delete;
    RealtimeShift& operator=(const RealtimeShift&) = delete;
};

}  // namespace lumotest
