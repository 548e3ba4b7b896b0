// The process-wide stop request and the waits on it (real signals: stopper_test).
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

TEST_F(SignalMgrTest, RunReturnsAtOnceWhenStopAlreadyRequested) {
    QelSignalMgr manager;
    manager.requestStop();
    manager.run();
    manager.blockCallerUntilProgramStopRequested();
    EXPECT_TRUE(manager.programStopRequested());
}

}  // namespace
