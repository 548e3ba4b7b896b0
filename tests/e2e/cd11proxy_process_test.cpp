// The cd11proxy program between a test client and a test server on loopback: relaying in
// both directions, a stall that stops in the middle of the data and loses nothing, and a
// cut that resets connections and refuses new ones until the outage ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "process_harness.h"

namespace {

// Generous limits for things that normally take milliseconds; no test measures speed.
constexpr double kHangLimitSec = 20.0;
constexpr int kIoTimeoutMs = 20000;
// How long a held connection is watched to see that nothing more passes.
constexpr int kSettleMs = 300;
constexpr std::size_t kHoldBack = 5;  // bytes the relay keeps back when a stall begins

class Socket {
public:
    explicit Socket(int fd = -1) : m_fd(fd) {}
    ~Socket() {
        if (m_fd >= 0) close(m_fd);
    }
    Socket(Socket&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
    Socket& operator=(Socket&& o) noexcept {
        std::swap(m_fd, o.m_fd);
        return *this;
    }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

sockaddr_in address(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    a.sin_port = htons(port);
    return a;
}

// A listening socket on ip and a port that the kernel picks.
Socket listenOn(const char* ip, uint16_t& port) {
    Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = address(ip, 0);
    EXPECT_EQ(bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    EXPECT_EQ(listen(s.fd(), 16), 0);
    socklen_t length = sizeof a;
    getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    return s;
}

Socket connectTo(const char* ip, uint16_t port) {
    Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = address(ip, port);
    EXPECT_EQ(connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    return s;
}

Socket acceptFrom(const Socket& listener) {
    pollfd p{listener.fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, kIoTimeoutMs), 1) << "no connection reached the server";
    return Socket(accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
}

void sendAll(const Socket& s, const std::string& bytes) {
    ASSERT_EQ(send(s.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Reads until n bytes came, the stream ended or failed, or the hang limit passed.
std::string receive(const Socket& s, std::size_t n) {
    std::string out;
    while (out.size() < n) {
        pollfd p{s.fd(), POLLIN, 0};
        if (poll(&p, 1, kIoTimeoutMs) != 1) break;
        char buffer[4096];
        ssize_t got = recv(s.fd(), buffer, std::min(sizeof buffer, n - out.size()), 0);
        if (got <= 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

// What a read on the socket yields within the settle time: "data", "end", "reset" or "nothing".
std::string readOutcome(const Socket& s, int waitMs) {
    pollfd p{s.fd(), POLLIN, 0};
    if (poll(&p, 1, waitMs) != 1) return "nothing";
    char byte;
    ssize_t got = recv(s.fd(), &byte, 1, MSG_DONTWAIT);
    if (got > 0) return "data";
    if (got == 0) return "end";
    return errno == ECONNRESET ? "reset" : std::string("error ") + std::strerror(errno);
}

// The relay as a child process, with its event lines in a file and its control FIFO.
class Proxy {
public:
    Proxy(const std::string& folder, uint16_t front, uint16_t target)
        : m_fifo(folder + "/ctl.fifo"),
          m_log(folder + "/proxy.log"),
          m_process({CD11PROXY_BIN, "--control", m_fifo, std::to_string(front) + "=" + std::to_string(target)},
                    logTo(m_log)) {
        waitForLine("ready");
    }
    // Stops the relay; one that does not end within the hang limit is killed.
    ~Proxy() {
        m_process.signal(SIGTERM);
        m_process.wait(kHangLimitSec);
    }
    // Writes a control line and waits until the relay reports it.
    void command(const std::string& line, const std::string& reported) {
        std::ofstream(m_fifo) << line << "\n";
        waitForLine(reported);
    }
    // Waits until a line of the log contains text (hang limit).
    void waitForLine(const std::string& text) {
        if (!testharness::waitUntil([&] { return testharness::readFile(m_log).find(text) != std::string::npos; },
                                    kHangLimitSec))
            FAIL() << "the relay never reported '" << text << "'";
    }

private:
    static testharness::ChildOutput logTo(const std::string& path) {
        testharness::ChildOutput output;
        output.stdoutPath = path;
        return output;
    }

    std::string m_fifo;
    std::string m_log;
    testharness::Process m_process;
};

class RelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_server = listenOn("127.0.0.1", m_target);
        m_front = static_cast<uint16_t>(testharness::freePorts(1));
        m_proxy = std::make_unique<Proxy>(m_folder.path(), m_front, m_target);
    }
    void TearDown() override { m_proxy.reset(); }
    // A client connected through the relay and the server's end of it.
    std::pair<Socket, Socket> link() {
        Socket client = connectTo("127.0.0.2", m_front);
        Socket server = acceptFrom(m_server);
        return {std::move(client), std::move(server)};
    }

    testharness::TempDir m_folder{"cd11proxy_test."};
    Socket m_server;
    uint16_t m_target = 0;
    uint16_t m_front = 0;
    std::unique_ptr<Proxy> m_proxy;
};

TEST_F(RelayTest, RelaysBothWaysAndPassesTheEndOn) {
    auto [client, server] = link();
    std::string request(70000, 'q');  // more than one read of the relay
    sendAll(client, request);
    EXPECT_EQ(receive(server, request.size()), request);
    sendAll(server, "answer");
    EXPECT_EQ(receive(client, 6), "answer");
    shutdown(client.fd(), SHUT_WR);
    EXPECT_EQ(readOutcome(server, kIoTimeoutMs), "end");
}

TEST_F(RelayTest, StallStopsInTheMiddleOfTheDataAndLosesNothing) {
    auto [client, server] = link();
    m_proxy->command("stall 600", "stall: 1 connection");
    std::string frame;
    for (int i = 0; i < 100; ++i) frame += static_cast<char>('a' + i % 26);
    sendAll(client, frame);
    // All but the last bytes pass; then nothing more while the stall lasts, either way.
    EXPECT_EQ(receive(server, frame.size() - kHoldBack), frame.substr(0, frame.size() - kHoldBack));
    EXPECT_EQ(readOutcome(server, kSettleMs), "nothing");
    const std::string reply = "reply during the stall";
    sendAll(server, reply);
    EXPECT_EQ(receive(client, reply.size() - kHoldBack), reply.substr(0, reply.size() - kHoldBack));
    EXPECT_EQ(readOutcome(client, kSettleMs), "nothing");

    m_proxy->command("resume", "stall over");
    EXPECT_EQ(receive(server, kHoldBack), frame.substr(frame.size() - kHoldBack));
    EXPECT_EQ(receive(client, kHoldBack), reply.substr(reply.size() - kHoldBack));
}

TEST_F(RelayTest, CutResetsConnectionsAndRefusesNewOnesUntilTheOutageEnds) {
    auto [client, server] = link();
    m_proxy->command("cut 600", "cut: reset 1 connection");
    EXPECT_EQ(readOutcome(client, kIoTimeoutMs), "reset");
    EXPECT_EQ(readOutcome(server, kIoTimeoutMs), "reset");

    Socket refused = connectTo("127.0.0.2", m_front);  // the relay accepts, then resets
    EXPECT_EQ(readOutcome(refused, kIoTimeoutMs), "reset");
    m_proxy->waitForLine("reset (outage)");

    m_proxy->command("resume", "resume");
    auto [again, serverAgain] = link();
    sendAll(again, "back");
    EXPECT_EQ(receive(serverAgain, 4), "back");
}

TEST_F(RelayTest, AConnectionWhoseTargetRefusesIsReset) {
    m_server = Socket();  // nothing listens on the target port any more
    Socket client = connectTo("127.0.0.2", m_front);
    std::string outcome = readOutcome(client, kIoTimeoutMs);
    EXPECT_TRUE(outcome == "reset" || outcome == "end") << outcome;
}

}  // namespace
