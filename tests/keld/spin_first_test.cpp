#include "keld/spin_first.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

// Threads that meet the mutex held, briefly by each other or for long by one of them, all
// get it in the end and never two at once.
TEST(SpinFirstLock, ExcludesWhetherTheHolderIsQuickOrSlow) {
    std::mutex mutex;
    long counter = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    constexpr int kThreads = 6;
    constexpr int kEach = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                keld::SpinFirstLock<std::mutex> lock(mutex);
                if (inside.fetch_add(1) != 0) overlapped = true;
                ++counter;
                // Now and then a long hold, so that waiters outlast their spinning and block.
                if (t == 0 && i % 5000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                inside.fetch_sub(1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(counter, long{kThreads} * kEach);
    EXPECT_TRUE(mutex.try_lock()) << "the mutex is free again";
    mutex.unlock();
}
