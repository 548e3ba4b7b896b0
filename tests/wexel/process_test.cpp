// Two processes exchange every frame type over loopback: the child connects and sends, the
// parent receives and sends each frame back, the child checks what returns.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cd11_gapset.h"
#include "wexel_test_util.h"

using namespace wexeltest;

namespace {

// Both processes call this: the parent only to count the frames, the child to send them and to
// compare each with what comes back.
std::vector<std::shared_ptr<CD11Frame>> everyFrame() {
    static GapSet gaps("TEST:0");
    for (int64_t n : {5, 6, 9}) gaps.track("TEST:0", n);
    auto frames = builtFrames();
    // An AckNack built from the gap set after it tracked 5, 6 and 9 under "TEST:0".
    frames.push_back(std::make_shared<CD11Frame>(CD11FrameType::AckNack, &gaps));
    for (const auto& file : fixtureFiles()) frames.push_back(frameFromBytes(readFile(file.string())));
    return frames;
}

// The child's side; returns the process status.
int runChild(unsigned short port) {
    try {
        auto frames = everyFrame();
        CD11ConnectedSocket socket(kLoopback, port, 1.0);
        for (const auto& frame : frames) socket.sendCD11Frame(frame);
        for (const auto& frame : frames) {
            std::shared_ptr<CD11Frame> echoed;
            // Up to 30 receives, each bounded by the socket's one-second time-out, before the echo
            // counts as missing.
            for (int attempt = 0; attempt < 30 && !echoed; ++attempt) {
                try {
                    echoed = socket.recvCD11Frame();
                } catch (const Cd11TimeoutException&) {}
            }
            // Status 2 means a missing or different echo, 3 any exception, and 0 success, which
            // the parent expects.
            if (!echoed || bytesOf(*echoed) != bytesOf(*frame)) return 2;
        }
        return 0;
    } catch (const std::exception& e) {
        fprintf(stderr, "child: %s\n", e.what());
        return 3;
    }
}

TEST(ProcessTest, TwoProcessesExchangeEveryFrameType) {
    testConfig();
    ScopedParam ignore("ignore_verify", 1);  // the signed fixture frame
    // Port 0 lets the system pick; the listener exists before fork, so the child can read the port
    // and connect at once.
    CD11ListenerSocket listener(kLoopback, 0, 4);
    size_t expected = everyFrame().size();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit leaves the child without running the parent's test framework shutdown.
    if (child == 0) _exit(runChild(listener.getLocalPort()));

    std::unique_ptr<CD11ConnectedSocket> server;
    for (int attempt = 0; attempt < 30 && !server; ++attempt) {
        try {
            server.reset(listener.accept_timeout(1.0));
        } catch (const Cd11TimeoutException&) {}
    }
    ASSERT_TRUE(server);
    std::vector<std::shared_ptr<CD11Frame>> received;
    // Time-outs are retried without limit until every counted frame has arrived.
    while (received.size() < expected) {
        try {
            received.push_back(server->recvCD11Frame());
        } catch (const Cd11TimeoutException&) {}
    }
    // Frames go back in the order received, the order the child compares them in.
    for (const auto& frame : received) server->sendCD11Frame(frame);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(received[0]->crqPayload()->stationName(), "ABCD");
    EXPECT_EQ(received.back()->header()->frameType(), CD11FrameType::Data);
}

}  // namespace
