// The configuration base: current object, lumo registry, banners and the thread registry.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keld/process.h"
#include "qel/qel.h"

namespace {

// The configure hooks do nothing, and the start time is fixed at 1000.0 so startTime can be
// checked exactly.
class PlainConfig : public QelConfig {
public:
    explicit PlainConfig(const std::string& name) : QelConfig(name, 1000.0) {}
    void configureCmdline(int, char**) override {}
    void configurePf() override {}
    void configurePrerun() override {}
    std::string usage() override { return "usage\n"; }
};

// current follows the newest config: destroying it leaves current null rather than going back to
// an older one that still exists, while Program_Name keeps the last name given.
TEST(QelConfigTest, CurrentIsTheLastMadeAndNeverDangles) {
    auto first = std::make_unique<PlainConfig>("first");
    EXPECT_EQ(QelConfig::current(), first.get());
    {
        PlainConfig second("second");
        EXPECT_EQ(QelConfig::current(), &second);
        EXPECT_STREQ(Program_Name, "second");
        EXPECT_EQ(second.getString("program_name"), "second");
        EXPECT_EQ(second.programName(), "second");
        EXPECT_DOUBLE_EQ(second.startTime(), 1000.0);
    }
    EXPECT_EQ(QelConfig::current(), nullptr);
    EXPECT_STREQ(Program_Name, "second");  // still readable after its object is gone
    first.reset();
    EXPECT_EQ(QelConfig::current(), nullptr);
}

// Log and signal managers exist on every config; a plain config has no state or status manager.
TEST(QelConfigTest, ManagersAreAlwaysAvailable) {
    PlainConfig config("plain");
    ASSERT_NE(config.omlog(), nullptr);
    ASSERT_NE(config.omsignal(), nullptr);
    EXPECT_EQ(config.omstate(), nullptr);
    EXPECT_EQ(config.omstatus(), nullptr);
}

// A lookup is by tag, not by path; adding the same tag again replaces its path, and an unknown tag
// gives an empty string.
TEST(QelConfigTest, LumoRegistryByTag) {
    PlainConfig config("plain");
    EXPECT_EQ(config.lumoForTag("datalumo"), "");
    config.addLumo("/data/one", "datalumo");
    config.addLumo("/data/aux", "aux");
    EXPECT_EQ(config.lumoForTag("datalumo"), "/data/one");
    config.addLumo("/data/two", "datalumo");
    EXPECT_EQ(config.lumoForTag("datalumo"), "/data/two");
    EXPECT_EQ(config.lumoForTag("aux"), "/data/aux");
    EXPECT_EQ(config.lumoForTag("/data/two"), "");
}

// Each banner is one line that starts with the program name, the word and " at ", and shows the
// time in UTC.
TEST(QelConfigTest, BannersAreOneLineWithProgramAndTime) {
    PlainConfig config("tarvotest");
    for (const std::string which : {"startup", "shutdown"}) {
        std::string banner = config.getBanner(which);
        EXPECT_EQ(banner.find('\n'), std::string::npos) << banner;
        EXPECT_EQ(banner.rfind("tarvotest " + which + " at ", 0), 0u) << banner;
        EXPECT_NE(banner.find(" UTC"), std::string::npos) << banner;
    }
}

// nameThread names only the thread that calls it; the test thread keeps its own name.
TEST(QelConfigTest, NameThreadNamesTheCallerOnly) {
    PlainConfig config("plain");
    std::string inside;
    std::thread([&config, &inside] {
        config.nameThread("listener");
        inside = QelLogMgr::threadName();
    }).join();
    EXPECT_EQ(inside, "listener");
    EXPECT_NE(QelLogMgr::threadName(), "listener");
}

// Threads that start threads and hand them over while joinThreads is already waiting:
// joinThreads returns only after the last of the chain has finished.
TEST(QelConfigTest, JoinThreadsAlsoJoinsThreadsAddedWhileItWaits) {
    PlainConfig config("plain");
    constexpr int kChain = 5;
    std::atomic<bool> joining{false};
    std::atomic<int> finished{0};
    // Each link waits until joinThreads is about to run, then hands over the next link before it
    // finishes, so kChain threads run in all.
    std::function<void(int)> link = [&](int depth) {
        while (!joining.load()) {
            std::this_thread::yield();
        }
        // Give joinThreads time to be inside its wait before the next thread is handed over.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (depth + 1 < kChain) {
            config.addThread(std::thread(link, depth + 1));
        }
        finished.fetch_add(1);
    };
    config.addThread(std::thread(link, 0));
    // The flag is set only after the first link is registered, so joinThreads always starts with
    // at least one thread to join.
    joining.store(true);
    config.joinThreads();
    EXPECT_EQ(finished.load(), kChain);
    config.joinThreads();  // nothing left: returns at once
}

// 8 adders register 50 threads each at the same time; all 400 must run and be joined.
TEST(QelConfigTest, AddThreadFromManyThreadsAtOnce) {
    PlainConfig config("plain");
    constexpr int kAdders = 8;
    constexpr int kEach = 50;
    std::atomic<int> ran{0};
    std::vector<std::thread> adders;
    for (int a = 0; a < kAdders; ++a) {
        adders.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                config.addThread(std::thread([&ran] { ran.fetch_add(1); }));
            }
        });
    }
    for (std::thread& adder : adders) {
        adder.join();
    }
    config.addThread(std::thread());  // an empty handle is ignored
    config.joinThreads();
    EXPECT_EQ(ran.load(), kAdders * kEach);
}

// A registered thread calls joinThreads while it is itself registered; the test waits for it by
// busy-waiting, not by joining.
TEST(QelConfigTest, ARegisteredThreadMayJoinTheOthers) {
    auto config = std::make_unique<PlainConfig>("plain");
    std::atomic<bool> otherDone{false};
    std::atomic<bool> joinerDone{false};
    std::atomic<bool> registered{false};
    config->addThread(std::thread([&] {
        while (!registered.load()) {
            std::this_thread::yield();
        }
        config->joinThreads();  // holds itself too: must not join itself
        joinerDone.store(true);
    }));
    config->addThread(std::thread([&] { otherDone.store(true); }));
    registered.store(true);
    while (!joinerDone.load()) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(otherDone.load());
    // The config is destroyed only after the joiner has finished using it.
    config.reset();
}

}  // namespace
