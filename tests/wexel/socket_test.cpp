// Sockets over loopback within one process (peers in threads).
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cd11_gapset.h"
#include "loopback_connect.h"
#include "qel/signalmgr.h"
#include "wexel_test_util.h"

using namespace wexeltest;
using namespace std::chrono_literals;

namespace {

// A connected pair: a client socket and the server socket accepted for it.
struct Pair {
    Loopback loop;
    std::unique_ptr<CD11ConnectedSocket> client;
    explicit Pair(double serverTimeout = 1.0) {
        client.reset(new CD11ConnectedSocket(kLoopback, loop.port(), 1.0));
        loop.accept(serverTimeout);
    }
    CD11ConnectedSocket& server() { return *loop.server; }
};

std::vector<std::string> frameSets(CD11ConnectedSocket& socket) {
    Tbl* list = socket.getFrameSets();
    std::vector<std::string> names;
    for (long i = 0; i < list->count; ++i) names.emplace_back(static_cast<char*>(list_get(list, i)));
    list_free(list, free);
    return names;
}

std::shared_ptr<CD11Frame> alertFrom(const std::string& creator, const std::string& message) {
    ScopedParam param("frame_creator", creator);
    return std::make_shared<CD11Frame>(CD11FrameType::Alert, message);
}

class SocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        testConfig();
        QelSignalMgr::resetForTests();
    }
    void TearDown() override { QelSignalMgr::resetForTests(); }
};

TEST_F(SocketTest, EndpointsExchangeEveryFrameType) {
    ScopedParam ignore("ignore_verify", 1);  // the signed fixture frame
    Pair pair;
    ASSERT_TRUE(pair.loop.server);
    GapSet gaps("TEST:0");
    for (int64_t n : {5, 6, 9}) gaps.track("TEST:0", n);
    auto frames = builtFrames();
    frames.push_back(std::make_shared<CD11Frame>(CD11FrameType::AckNack, &gaps));
    for (const auto& file : fixtureFiles()) frames.push_back(frameFromBytes(readFile(file.string())));
    using Direction = std::pair<CD11ConnectedSocket*, CD11ConnectedSocket*>;
    for (auto [sender, receiver] :
         {Direction{pair.client.get(), &pair.server()}, Direction{&pair.server(), pair.client.get()}}) {
        for (const auto& frame : frames) {
            sender->sendCD11Frame(frame);
            auto received = receiver->recvCD11Frame();
            EXPECT_EQ(bytesOf(*received), bytesOf(*frame)) << frame->frameTypeString(false);
        }
    }
    EXPECT_EQ(pair.client->getPeerEndpoint(), "127.0.0.1:" + std::to_string(pair.loop.port()));
    EXPECT_EQ(pair.server().getLocalEndpoint(), "127.0.0.1:" + std::to_string(pair.loop.port()));
    EXPECT_EQ(pair.server().getPeerEndpoint(), pair.client->getLocalEndpoint());
    EXPECT_EQ(pair.client->getLocalIP(), kLoopback);
}

TEST_F(SocketTest, AcceptTimesOut) {
    CD11ListenerSocket listener(0, 0, 4);
    EXPECT_EQ(listener.getLocalEndpoint(), "0.0.0.0:" + std::to_string(listener.getLocalPort()));
    for (double seconds : {0.0, 0.2, -1.0}) {
        try {
            delete listener.accept_timeout(seconds);
            ADD_FAILURE() << "accepted without a client";
        } catch (const Cd11TimeoutException& e) {
            EXPECT_STREQ(e.what(), "select() timed out in CD11ListenerSocket::accept_timeout()");
        }
    }
}

// A stop request ends the waits that callers repeat until a stop (for a connection, for
// the first byte of a frame) as their time-outs would, however long those are.
TEST_F(SocketTest, StopEndsAcceptAndFrameWaitsAtOnce) {
    constexpr double kPatient = 600.0;
    CD11ListenerSocket listener(0, 0, 4);
    Pair pair(kPatient);
    ASSERT_TRUE(pair.loop.server);
    std::thread stopper([] {
        std::this_thread::sleep_for(100ms);
        testConfig().omsignal()->requestStop();
    });
    EXPECT_THROW(delete listener.accept_timeout(kPatient), Cd11TimeoutException);
    stopper.join();
    EXPECT_THROW(pair.server().recvCD11Frame(), Cd11TimeoutException);
    EXPECT_FALSE(pair.server().isBroken());
}

TEST_F(SocketTest, PeerThatClosesGivesEndOfStream) {
    Pair pair;
    pair.client.reset();
    try {
        pair.server().recvCD11Frame();
        FAIL();
    } catch (const Cd11EOFException& e) {
        EXPECT_STREQ(e.what(), "Received EOF while reading CD11Frame");
    }
}

TEST_F(SocketTest, WritingToAClosedPeerIsASocketError) {
    Pair pair;
    pair.loop.server.reset();
    auto frame = std::make_shared<CD11Frame>(CD11FrameType::Alert, std::string(3000, 'x'));
    bool failed = false;
    for (int attempt = 0; attempt < 200 && !failed; ++attempt) {
        try {
            pair.client->sendCD11Frame(frame);
            std::this_thread::sleep_for(10ms);
        } catch (const Cd11SocketErrorException& e) {
            failed = true;
            EXPECT_EQ(std::string(e.what()).rfind("Socket error in CD11ConnectedSocket::sendCD11Frame: ", 0), 0u)
                << e.what();
        }
    }
    EXPECT_TRUE(failed);
    EXPECT_TRUE(pair.client->isBroken());
}

// Two threads send at once; every frame arrives whole (its CRC checks) and each thread's
// frames arrive in the order it sent them.
TEST_F(SocketTest, ConcurrentSendsNeverInterleave) {
    Pair pair;
    constexpr int kPerThread = 300;
    auto sendAll = [&](char who) {
        for (int i = 0; i < kPerThread; ++i) {
            std::string message =
                std::string(1, who) + std::to_string(i) + std::string(static_cast<size_t>(i * 37 % 2500), who);
            pair.client->sendCD11Frame(std::make_shared<CD11Frame>(CD11FrameType::Alert, message));
        }
    };
    std::thread a(sendAll, 'A'), b(sendAll, 'B');
    int next[2] = {0, 0};
    for (int n = 0; n < 2 * kPerThread; ++n) {
        auto frame = pair.server().recvCD11Frame();
        std::string message = frame->alertPayload()->message();
        int who = message[0] == 'A' ? 0 : 1;
        EXPECT_EQ(std::stoi(message.substr(1)), next[who]++);
    }
    a.join();
    b.join();
    EXPECT_EQ(next[0], kPerThread);
    EXPECT_EQ(next[1], kPerThread);
}

// Queued frames stay in the sender until a batch is full or they are flushed; a frame sent
// the ordinary way goes out after them; every frame arrives whole and in order, small ones
// and those larger than the output buffer alike.
TEST_F(SocketTest, QueuedFramesLeaveInOrderOnFlushOrFullBatch) {
    Pair pair(0.2);
    auto alert = [](int n, size_t bytes) {
        return std::make_shared<CD11Frame>(CD11FrameType::Alert, std::to_string(n) + std::string(bytes, 'q'));
    };
    auto expectNext = [&](int n) {
        auto frame = pair.server().recvCD11Frame();
        EXPECT_EQ(std::stoi(frame->alertPayload()->message()), n);
    };
    int n = 0;
    EXPECT_FALSE(pair.client->queueCD11Frame(*alert(n++, 100)));
    EXPECT_FALSE(pair.client->queueCD11Frame(*alert(n++, 100)));
    EXPECT_TRUE(pair.client->hasQueuedFrames());
    EXPECT_THROW(pair.server().recvCD11Frame(), Cd11TimeoutException);  // nothing left yet
    pair.client->flushFrames();
    EXPECT_FALSE(pair.client->hasQueuedFrames());
    expectNext(0);
    expectNext(1);

    // Queued, then one sent the ordinary way: all three arrive, in order.
    pair.client->queueCD11Frame(*alert(n++, 100));
    pair.client->queueCD11Frame(*alert(n++, 3000));
    pair.client->sendCD11Frame(alert(n++, 10));
    EXPECT_FALSE(pair.client->hasQueuedFrames());
    for (int i = 2; i < 5; ++i) expectNext(i);

    // Frames of every size up to beyond the output buffer: each call reports whether
    // nothing is left queued, and once a batch is full it has been written.
    int first = n;
    bool allWritten = false;
    for (size_t bytes : {1000UL, 20000UL, 9000UL, 100000UL, 5000UL, 40000UL, 70000UL}) {
        allWritten = pair.client->queueCD11Frame(*alert(n++, bytes));
        EXPECT_EQ(allWritten, !pair.client->hasQueuedFrames());
    }
    if (!allWritten) pair.client->flushFrames();
    for (int i = first; i < n; ++i) expectNext(i);
}

TEST_F(SocketTest, FrameSetNamesInOrderOfFirstArrival) {
    Pair pair;
    for (const char* creator : {"A", "B", "A", "A", "C", "B"}) {
        pair.client->sendCD11Frame(alertFrom(creator, "x"));
        pair.server().recvCD11Frame();
    }
    const std::vector<std::string> expected = {"A:0", "B:0", "C:0"};
    EXPECT_EQ(frameSets(pair.server()), expected);
    EXPECT_EQ(frameSets(pair.server()), expected);  // a new copy each time
    EXPECT_TRUE(frameSets(*pair.client).empty());
}

// A peer that sends ever new frame sets cannot grow the connection's list without limit:
// the first names are kept in order, later ones are left out.
TEST_F(SocketTest, FrameSetNamesAreBounded) {
    Pair pair;
    const long total = CD11ConnectedSocket::kMaxFrameSetNames + 5;
    std::thread sender([&] {
        for (long i = 0; i < total; ++i) pair.client->sendCD11Frame(alertFrom("S" + std::to_string(i), "x"));
    });
    for (long i = 0; i < total; ++i) pair.server().recvCD11Frame();
    sender.join();
    std::vector<std::string> names = frameSets(pair.server());
    ASSERT_EQ(static_cast<long>(names.size()), CD11ConnectedSocket::kMaxFrameSetNames);
    EXPECT_EQ(names.front(), "S0:0");
    EXPECT_EQ(names.back(), "S" + std::to_string(CD11ConnectedSocket::kMaxFrameSetNames - 1) + ":0");
}

TEST_F(SocketTest, FrameFailingItsCRCIsNotRecorded) {
    Pair pair;
    std::string bad = bytesOf(*alertFrom("BAD", "x"));
    bad[40] ^= 1;
    pair.client->sendCD11Frame(frameFromBytesUnchecked(bad));
    pair.client->sendCD11Frame(alertFrom("GOOD", "y"));
    EXPECT_THROW(pair.server().recvCD11Frame(), Cd11ChecksumException);
    EXPECT_EQ(pair.server().recvCD11Frame()->alertPayload()->message(), "y");
    EXPECT_EQ(frameSets(pair.server()), std::vector<std::string>{"GOOD:0"});
    EXPECT_FALSE(pair.server().isBroken());
}

TEST_F(SocketTest, TimeOutBeforeAFrameLeavesTheConnectionUsable) {
    Pair pair(0.2);
    try {
        pair.server().recvCD11Frame();
        FAIL();
    } catch (const Cd11TimeoutException& e) {
        EXPECT_STREQ(e.what(), "SBUF stream buffer timed out attempting to read CD11Frame");
    }
    EXPECT_FALSE(pair.server().isBroken());
    pair.client->sendCD11Frame(alertFrom("TEST", "after"));
    EXPECT_EQ(pair.server().recvCD11Frame()->alertPayload()->message(), "after");
}

// A pause in mid-frame longer than the stream's time-out does not lose the frame.
TEST_F(SocketTest, PauseInMidFrameKeepsTheFrame) {
    Loopback loop;
    RawClient client(loop.port());
    loop.accept(0.2);
    ASSERT_TRUE(loop.server);
    std::string bytes = bytesOf(*alertFrom("TEST", "slow link"));
    std::thread sender([&] {
        for (size_t cut : {1u, 20u, 50u}) {
            client.send(bytes.substr(0, cut));
            bytes.erase(0, cut);
            std::this_thread::sleep_for(600ms);
        }
        client.send(bytes);
    });
    auto frame = loop.server->recvCD11Frame();
    sender.join();
    EXPECT_EQ(frame->alertPayload()->message(), "slow link");
    EXPECT_FALSE(loop.server->isBroken());
}

TEST_F(SocketTest, BegunFrameEndsOnStallOrStop) {
    struct Case {
        const char* name;
        bool stop;
        const char* text;
    };
    const Case cases[] = {{"stall", false, "no byte for"}, {"stop", true, "stop requested"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedParam stall("frame_stall_limit_sec", c.stop ? 600.0 : 0.5);
        QelSignalMgr::resetForTests();
        Loopback loop;
        RawClient client(loop.port());
        loop.accept(0.2);
        ASSERT_TRUE(loop.server);
        client.send(bytesOf(*alertFrom("TEST", "cut")).substr(0, 30));
        std::thread stopper([&] {
            if (!c.stop) return;
            std::this_thread::sleep_for(300ms);
            testConfig().omsignal()->requestStop();
        });
        try {
            loop.server->recvCD11Frame();
            ADD_FAILURE() << "a cut-off frame was returned";
        } catch (const Cd11SocketErrorException& e) {
            EXPECT_NE(std::string(e.what()).find("cut off"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
        stopper.join();
        EXPECT_TRUE(loop.server->isBroken());
        EXPECT_THROW(loop.server->recvCD11Frame(), Cd11SocketErrorException);
    }
}

// A peer that keeps a begun frame alive with a byte now and then cannot hold off a stop.
TEST_F(SocketTest, TricklingPeerCannotHoldOffAStop) {
    ScopedParam stall("frame_stall_limit_sec", 600.0);
    Loopback loop;
    RawClient client(loop.port());
    loop.accept(0.2);
    ASSERT_TRUE(loop.server);
    std::string bytes = bytesOf(*alertFrom("TEST", std::string(4000, 'x')));
    std::atomic<bool> done{false};
    std::thread trickler([&] {
        // A byte every 50 ms for at most about 10 s (the hang limit); then the peer leaves.
        for (size_t i = 0; i < 200 && !done.load(); ++i) {
            client.send(bytes.substr(i, 1));
            std::this_thread::sleep_for(50ms);
        }
        client.close();
    });
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        testConfig().omsignal()->requestStop();
    });
    try {
        loop.server->recvCD11Frame();
        ADD_FAILURE() << "a frame was returned";
    } catch (const Cd11SocketErrorException& e) {
        EXPECT_NE(std::string(e.what()).find("stop requested"), std::string::npos) << e.what();
    } catch (const Cd11Exception& e) {
        ADD_FAILURE() << "the read ignored the stop request: " << e.what();
    }
    done = true;
    stopper.join();
    trickler.join();
}

TEST_F(SocketTest, ReadyToRecvNeverWaits) {
    Pair pair;
    EXPECT_FALSE(pair.server().readyToRecv());
    pair.client->sendCD11Frame(alertFrom("TEST", "ready"));
    bool ready = false;
    for (int i = 0; i < 1000 && !ready; ++i) {  // hang limit about 10 s
        ready = pair.server().readyToRecv();
        if (!ready) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ready);
    EXPECT_EQ(pair.server().recvCD11Frame()->alertPayload()->message(), "ready");
    EXPECT_FALSE(pair.server().readyToRecv());
    pair.client.reset();  // the end of the stream is reported at once by the next read
    for (int i = 0; i < 1000 && !pair.server().readyToRecv(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_THROW(pair.server().recvCD11Frame(), Cd11EOFException);
}

// moreArrived answers from what the last read saw: frames that came together with the one
// just taken, without a system call once a read took all there was; bytes that came after
// that read are left to the next read (readyToRecv looks at the descriptor).
TEST_F(SocketTest, MoreArrivedTellsWhatCameWithTheLastRead) {
    Pair pair;
    auto arrived = [&] {
        pollfd waitFor{pair.server().fd(), POLLIN, 0};
        return ::poll(&waitFor, 1, 10000) == 1;  // hang limit 10 s
    };
    EXPECT_FALSE(pair.server().moreArrived()) << "nothing yet";
    pair.client->queueCD11Frame(*alertFrom("TEST", "one"));
    pair.client->queueCD11Frame(*alertFrom("TEST", "two"));
    pair.client->flushFrames();
    ASSERT_TRUE(arrived());
    EXPECT_EQ(pair.server().recvCD11Frame()->alertPayload()->message(), "one");
    EXPECT_TRUE(pair.server().moreArrived()) << "the second frame came with the first";
    EXPECT_EQ(pair.server().recvCD11Frame()->alertPayload()->message(), "two");
    EXPECT_FALSE(pair.server().moreArrived()) << "the read took all there was";

    pair.client->sendCD11Frame(alertFrom("TEST", "three"));
    ASSERT_TRUE(arrived());
    EXPECT_FALSE(pair.server().moreArrived()) << "came after the last read";
    EXPECT_TRUE(pair.server().readyToRecv());
    EXPECT_TRUE(pair.server().moreArrived()) << "readyToRecv read it";
    EXPECT_EQ(pair.server().recvCD11Frame()->alertPayload()->message(), "three");
}

TEST_F(SocketTest, SocketsUseKeepalive) {
    Pair pair;
    for (int fd : {pair.client->fd(), pair.server().fd()}) {
        int on = 0, idle = 0;
        socklen_t length = sizeof on;
        getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &length);
        getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &length);
        EXPECT_NE(on, 0);
        EXPECT_EQ(idle, 60);
    }
}

// Only a sender that asks for it writes without delay: a sender of single frames keeps
// the kernel's gathering of small writes.
TEST_F(SocketTest, SendingWithoutDelayIsAskedFor) {
    Pair pair;
    auto noDelay = [](int fd) {
        int on = 0;
        socklen_t length = sizeof on;
        getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length);
        return on != 0;
    };
    EXPECT_FALSE(noDelay(pair.client->fd()));
    pair.client->sendWithoutDelay();
    EXPECT_TRUE(noDelay(pair.client->fd()));
    EXPECT_FALSE(noDelay(pair.server().fd()));
    pair.client->sendCD11Frame(std::make_shared<CD11Frame>(CD11FrameType::Alert, std::string("after")));
    EXPECT_EQ(pair.server().recvCD11Frame()->alertPayload()->message(), "after");
}

// A frame leaves "at once" only when it cannot have to wait: with bytes still unsent in the
// kernel for a reader that stopped, the send declines and sends nothing, although its send
// buffer has room; the reader later gets exactly the frames that were sent.
TEST_F(SocketTest, SendAtOnceDeclinesWhileBytesWaitUnsent) {
    constexpr int kFillers = 64;  // 64 KB, far more than the reader's small window
    constexpr int kLargeSendBuffer = 1 << 20;
    CD11ListenerSocket listener(kLoopback, 0, 4);
    const int readerFd = testharness::connectFrom("127.0.0.1", listener.getLocalPort(), true);
    ASSERT_GE(readerFd, 0);
    std::unique_ptr<CD11ConnectedSocket> sender(listener.accept_timeout(5.0));
    ASSERT_EQ(setsockopt(sender->fd(), SOL_SOCKET, SO_SNDBUF, &kLargeSendBuffer, sizeof kLargeSendBuffer), 0);
    sockaddr_in peer{};
    CD11ConnectedSocket reader(readerFd, peer, 2.0);
    const std::shared_ptr<CD11Frame> small = alertFrom("TEST", "small");

    EXPECT_TRUE(sender->sendCD11FrameAtOnce(small, 5.0)) << "nothing before it";
    const std::shared_ptr<CD11Frame> filler = alertFrom("TEST", std::string(1000, 'f'));
    for (int i = 0; i < kFillers; ++i) sender->sendCD11Frame(filler, 5.0);
    int unsent = 0;
    ASSERT_EQ(ioctl(sender->fd(), SIOCOUTQ, &unsent), 0);
    ASSERT_GT(unsent, 0) << "the reader's window holds the fillers back";
    EXPECT_FALSE(sender->sendCD11FrameAtOnce(small, 5.0)) << unsent << " bytes unsent before it";

    EXPECT_EQ(reader.recvCD11Frame()->alertPayload()->message(), "small");
    for (int i = 0; i < kFillers; ++i) ASSERT_EQ(reader.recvCD11Frame()->alertPayload()->message().size(), 1000u);
    EXPECT_THROW(reader.recvCD11Frame(), Cd11TimeoutException) << "nothing after the fillers";
}

TEST_F(SocketTest, ClosedSocketRefusesWork) {
    Pair pair;
    pair.client->closeSocket();
    pair.client->closeSocket();
    EXPECT_EQ(pair.client->fd(), -1);
    EXPECT_THROW(pair.client->sendCD11Frame(alertFrom("TEST", "x")), Cd11SocketErrorException);
    EXPECT_THROW(pair.client->recvCD11Frame(), Cd11SocketErrorException);
}

TEST_F(SocketTest, SetUpFailuresNameTheStep) {
    CD11ListenerSocket first(kLoopback, 0, 4);
    unsigned short port = first.getLocalPort();
    try {
        CD11ListenerSocket second(kLoopback, port, 4);
        ADD_FAILURE();
    } catch (const Cd11SocketErrorException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Can't bind local address to port #" + std::to_string(port) + ": ", 0),
                  0u)
            << e.what();
    }
    first.closeSocket();
    try {
        CD11ConnectedSocket client(kLoopback, port, 1.0);
        ADD_FAILURE();
    } catch (const Cd11SocketErrorException& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to connect to host '127.0.0.1:" + std::to_string(port) + "'");
    }
    try {
        CD11ConnectedSocket client("no-such-host.invalid", 1, 1.0);
        ADD_FAILURE();
    } catch (const Cd11SocketErrorException& e) {
        EXPECT_STREQ(e.what(), "Failed to look up IP address for host 'no-such-host.invalid'");
    }
}

// A listener whose accept queue is full drops new connection attempts unanswered.
class UnansweredPort {
public:
    UnansweredPort() {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(kLoopback);
        socklen_t length = sizeof addr;
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), length);
        ::listen(m_listener, 0);
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &length);
        m_port = ntohs(addr.sin_port);
        for (int i = 0; i < 3; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            m_fillers.push_back(fd);
        }
        std::this_thread::sleep_for(100ms);
    }
    ~UnansweredPort() {
        for (int fd : m_fillers) ::close(fd);
        ::close(m_listener);
    }
    unsigned short port() const { return m_port; }

private:
    int m_listener;
    unsigned short m_port;
    std::vector<int> m_fillers;
};

// A host that never answers holds the caller no longer than its bound or a stop request.
TEST_F(SocketTest, ConnectingIsBounded) {
    struct Case {
        const char* name;
        double maxWait;
        bool stop;
        const char* reason;
    };
    const Case cases[] = {{"bound", 0.5, false, ": no answer within 0.5 seconds"},
                          {"stop", 600.0, true, ": stop requested"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UnansweredPort unanswered;
        QelSignalMgr::resetForTests();
        std::thread stopper([&] {
            if (!c.stop) return;
            std::this_thread::sleep_for(300ms);
            testConfig().omsignal()->requestStop();
        });
        try {
            CD11ConnectedSocket client(kLoopback, unanswered.port(), 1.0, c.maxWait);
            ADD_FAILURE() << "connected to a port that does not answer";
        } catch (const Cd11SocketErrorException& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Failed to connect to host '127.0.0.1:" + std::to_string(unanswered.port()) + "'" + c.reason);
        }
        stopper.join();
    }
}

}  // namespace
