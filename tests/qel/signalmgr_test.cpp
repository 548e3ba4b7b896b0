// The process-wide stop request and the waits on it (real signals: stopper_test).
#include <poll.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "qel/qel.h"

namespace {

class SignalMgrTest : public ::testing::Test {
protected:
    void SetUp() override { QelSignalMgr::resetForTests(); }
    void TearDown() override { QelSignalMgr::resetForTests(); }
};

TEST_F(SignalMgrTest, StopRequestWakesEveryKindOfWaiter) {
    QelSignalMgr manager;
    EXPECT_FALSE(manager.programStopRequested());
    EXPECT_FALSE(QelSignalMgr::waitForStop(0.05));
    EXPECT_FALSE(QelSignalMgr::waitForStop(0.0));
    EXPECT_FALSE(QelSignalMgr::waitForStop(-1.0));

    std::atomic<int> woken{0};
    std::thread signalThread([&manager, &woken] {
        manager.run();
        woken.fetch_add(1);
    });
    std::thread blocked([&manager, &woken] {
        manager.blockCallerUntilProgramStopRequested();
        woken.fetch_add(1);
    });
    std::thread waiter([&woken] {
        if (QelSignalMgr::waitForStop(1e9)) {  // a huge wait must still wake
            woken.fetch_add(1);
        }
    });
    QelSignalMgr other;  // any manager, or none, raises the one process-wide request
    other.requestStop();
    signalThread.join();
    blocked.join();
    waiter.join();
    EXPECT_EQ(woken.load(), 3);
    EXPECT_TRUE(manager.programStopRequested());
    EXPECT_TRUE(QelSignalMgr::stopRequested());
    EXPECT_TRUE(QelSignalMgr::waitForStop(0.0));

    QelSignalMgr::resetForTests();
    EXPECT_FALSE(QelSignalMgr::stopRequested());
}

// Waits on descriptors see the stop request through the wake descriptor: readable from
// the request on, whoever asks, and clear again after a reset.
TEST_F(SignalMgrTest, WakeDescriptorIsReadableExactlyWhileStopIsRequested) {
    const int fd = QelSignalMgr::stopWakeFd();
    ASSERT_GE(fd, 0);
    auto readable = [fd] {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
    };
    EXPECT_FALSE(readable());
    std::thread waiter([&] {
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, -1), 1);  // a wait without end must still wake
    });
    QelSignalMgr().requestStop();
    waiter.join();
    EXPECT_TRUE(readable());
    QelSignalMgr().requestStop();
    EXPECT_TRUE(readable());
    EXPECT_EQ(QelSignalMgr::stopWakeFd(), fd);

    QelSignalMgr::resetForTests();
    EXPECT_FALSE(readable());
}

TEST_F(SignalMgrTest, RunReturnsAtOnceWhenStopAlreadyRequested) {
    QelSignalMgr manager;
    manager.requestStop();
    manager.run();
    manager.blockCallerUntilProgramStopRequested();
    EXPECT_TRUE(manager.programStopRequested());
}

}  // namespace
