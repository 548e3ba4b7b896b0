/*
 * Implements the helpers declared in tvs_test_util.h: child processes that log to a file, a
 * listener whose accept queue is full, reading lumo packets and their CD-1.1 bodies, and a fake
 * data consumer. FakeConsumer's constructor opens a well-known listener on a system-chosen
 * loopback port and starts a thread running serve, which repeats a handshake and then receive for
 * each data connection. The test's thread calls the public methods, which take m_mutex and act on
 * m_current, the connection receive is reading. The destructor sets m_stop, which serve and
 * receive check on each pass, and joins the thread.
 */
#include "tvs_test_util.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "Pkt.h"
#include "cd11.h"
#include "cd11_socket.h"
#include "lumo/lumo_positions.h"
#include "qel/exception.h"
#include "qel/lumo.h"
#include "test_config.h"

namespace tvstest {
namespace {

// How long receive sleeps between checks of the paused flag.
constexpr double kPollSeconds = 0.02;
// Each accept waits at most this long, so serve and handshake come back often to check m_stop or
// their deadline.
constexpr double kAcceptSliceSeconds = 0.2;
// The whole handshake must end within this time from the accepted ConnRequest connection.
constexpr double kHandshakeLimitSeconds = 10.0;
// Each frame covers 10 seconds, so sequenceOf divides whole seconds by this.
constexpr int kFrameSeconds = 10;
constexpr uint32_t kLoopback = INADDR_LOOPBACK;
// SO_RCVBUF asked for on data listeners, in Mode::Test only.
constexpr int kReceiveBufferBytes = 16 * 1024;

// Steady-clock seconds, so deadlines do not move when the wall clock is set.
double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Standard output and error both go to the one file, appended.
testharness::ChildOutput logTo(const std::string& logPath) {
    testharness::ChildOutput output;
    output.stdoutPath = logPath;
    output.stderrToStdout = true;
    output.append = true;
    return output;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::string& logPath)
    : m_logPath(logPath), m_process(argv, logTo(logPath)) {}

// The log is removed first because logTo appends, and an earlier run's output would otherwise be
// returned too. If the child still runs after the limit, wait returns -1 and the Process
// destructor kills it.
int runToEnd(const std::vector<std::string>& argv, const std::string& logPath, std::string& out, double limitSeconds) {
    std::filesystem::remove(logPath);
    Process process(argv, logPath);
    int status = process.wait(limitSeconds);
    out = process.log();
    return status;
}

unsigned short freePorts(int count) { return static_cast<unsigned short>(testharness::freePorts(count)); }

FullBacklog::FullBacklog() {
    constexpr int kMaxFillers = 16;
    constexpr int kAnswerMillis = 200;
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(kLoopback);
    socklen_t length = sizeof address;
    // A constructor that throws runs no destructor, so the listener is closed here by hand.
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 0) != 0 || getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (m_listener >= 0) ::close(m_listener);
        throw std::runtime_error("cannot make a listener");
    }
    // bind used port 0; getsockname put the chosen port into address, which the fillers then
    // connect to.
    m_port = ntohs(address.sin_port);
    // Connects until one gets no answer: from then on the queue is full.
    for (int i = 0; i < kMaxFillers; ++i) {
        // Non-blocking, so connect returns at once; a poll for POLLOUT that times out after 200 ms
        // means the connect is still pending, and the queue is taken as full. The loop stops after
        // 16 fillers at most.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        // Kept before the poll, so the destructor closes it whether or not it got an answer.
        m_fillers.push_back(fd);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        pollfd waitFor{fd, POLLOUT, 0};
        if (::poll(&waitFor, 1, kAnswerMillis) == 0) return;
    }
}

FullBacklog::~FullBacklog() {
    for (int fd : m_fillers) ::close(fd);
    ::close(m_listener);
}

std::vector<LumoPacket> readLumo(const std::string& path) {
    // The position book is reset before and after reading, so the read starts afresh and leaves no
    // positions behind for later reads in this process.
    lumo::PositionBook::instance().resetForTests();
    auto reader = QelLumoTag::getQelLumoTag("", path, false)->openPersist("read");
    std::vector<LumoPacket> packets;
    for (;;) {
        std::shared_ptr<QelLumoPacket> packet;
        try {
            // A timeout of 0 throws QelTimeoutException as soon as no packet is ready, which ends
            // the loop.
            packet = reader->reap_timeout(0);
        } catch (const QelTimeoutException&) {
            break;
        }
        packets.push_back({packet->getPktid(), packet->getSrcname(), packet->getTime(),
                           std::vector<char>(packet->getPktBuf(), packet->getPktBuf() + packet->getNbytes())});
    }
    reader->close();
    lumo::PositionBook::instance().resetForTests();
    return packets;
}

std::vector<char> bodyOf(const LumoPacket& packet) {
    const char* body = nullptr;
    int length = 0;
    // A nonzero result from cd11_unstuff_frame gives an empty body.
    if (cd11_unstuff_frame(packet.bytes.data(), static_cast<int>(packet.bytes.size()), &body, &length) != 0) return {};
    return std::vector<char>(body, body + length);
}

// For example, a time of 1700000015.7 is truncated to 1700000015, giving sequence 170000001.
int64_t sequenceOf(double time) { return static_cast<int64_t>(std::trunc(time)) / kFrameSeconds; }

// ---- FakeConsumer ---------------------------------------------------------------------

FakeConsumer::FakeConsumer(Mode mode) : m_mode(mode) {
    testConfig();
    // Port 0 lets the system choose; getLocalPort reads back the one chosen.
    m_wellKnown = std::make_unique<CD11ListenerSocket>(static_cast<int>(kLoopback), 0, 4);
    m_port = m_wellKnown->getLocalPort();
    // The thread starts last, so serve sees m_wellKnown and m_port already set.
    m_thread = std::thread([this] { serve(); });
}

FakeConsumer::~FakeConsumer() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    // The listener is destroyed only after join, once the thread no longer uses it.
    m_thread.join();
}

// Returns a copy, so the caller holds no lock while using it.
std::vector<FakeConsumer::Received> FakeConsumer::data() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_data;
}

size_t FakeConsumer::dataCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_data.size();
}

std::vector<std::string> FakeConsumer::alerts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_alerts;
}

int FakeConsumer::connections() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

bool FakeConsumer::connected() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_current != nullptr;
}

bool FakeConsumer::sendAckNack(const std::vector<gap>& ranges, const std::string& frameSet) {
    GapSet gaps(frameSet);
    for (const gap& range : ranges) gaps.pushGap(range);
    // For example, ranges {5,8} and {12,13} with a frame of sequence 2 received give a set from 2
    // to 13. With no ranges, neither bound is set.
    if (!ranges.empty()) {
        // As a receiver's set does, the set begins at the lowest number received, if lower.
        int64_t lowest = ranges.front().m_lowestMissing;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const Received& frame : m_data) lowest = std::min(lowest, frame.sequence);
        }
        gaps.lowestSeqNo(lowest);
        gaps.highestSeqNo(ranges.back().m_nextPresent);
    }
    return sendOnCurrent(std::make_shared<CD11Frame>(CD11FrameType::AckNack, &gaps));
}

bool FakeConsumer::acknowledge(int64_t lowest, int64_t highest, const std::string& frameSet) {
    GapSet gaps(frameSet);
    gaps.lowestSeqNo(lowest);
    gaps.highestSeqNo(highest);
    return sendOnCurrent(std::make_shared<CD11Frame>(CD11FrameType::AckNack, &gaps));
}

bool FakeConsumer::dropConnection() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_current == nullptr) return false;
    // shutdown rather than close: serve owns the socket, and receive's next read then fails, so
    // serve clears m_current and destroys it.
    return ::shutdown(m_current->fd(), SHUT_RDWR) == 0;
}

bool FakeConsumer::sendAlert(const std::string& text) {
    return sendOnCurrent(std::make_shared<CD11Frame>(CD11FrameType::Alert, text));
}

bool FakeConsumer::sendFrameOfType(int type) {
    auto frame = std::make_shared<CD11Frame>(CD11FrameType::Alert, std::string("of another type"));
    frame->header()->frameType(static_cast<CD11FrameType>(type));
    // The CRC is recomputed after the type changes, so the frame still passes the receiver's
    // check.
    frame->trailer()->addCRC();
    return sendOnCurrent(frame);
}

bool FakeConsumer::sendOnCurrent(const std::shared_ptr<CD11Frame>& frame) {
    // The lock is held across the send. serve clears m_current under the same lock before its
    // connection is destroyed, so a send always sees null or a live socket.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_current == nullptr) return false;
    try {
        m_current->sendCD11Frame(frame);
        return true;
    } catch (const Cd11Exception&) {
        return false;
    }
}

void FakeConsumer::acknowledgeEveryFrame() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_acknowledgeEvery = true;
}

void FakeConsumer::closeAfter(int frames, int connections) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closeAfter = frames;
    m_closeAfterConnections = connections;
}

void FakeConsumer::closeOn(int64_t sequence) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closeOn = sequence;
}

void FakeConsumer::pauseReading(bool paused) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_paused = paused;
}

void FakeConsumer::serve() {
    auto stopping = [this] {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stop;
    };
    while (!stopping()) {
        std::unique_ptr<CD11ConnectedSocket> connection;
        try {
            // A failed handshake or no arrival simply starts the next attempt.
            connection = handshake(*m_wellKnown);
        } catch (const Cd11Exception&) {
            continue;
        }
        if (!connection) continue;
        int number = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Connections are numbered from 1, in the order they were made.
            number = ++m_connections;
            m_current = connection.get();
        }
        receive(*connection, number);
        // This lock is released before the connection is destroyed, since it was made later in the
        // same scope; m_current is already null by then.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_current = nullptr;
    }
}

// The well-known exchange: ConnRequest in, ConnResponse with a fresh data port out, then
// the data connection. Null when nobody came in time.
std::unique_ptr<CD11ConnectedSocket> FakeConsumer::handshake(CD11ListenerSocket& wellKnown) {
    std::unique_ptr<CD11ConnectedSocket> request;
    try {
        request.reset(wellKnown.accept_timeout(kAcceptSliceSeconds));
    } catch (const Cd11TimeoutException&) {
        return nullptr;
    }
    // The deadline starts once the request connection is accepted.
    double deadline = now() + kHandshakeLimitSeconds;
    std::shared_ptr<CD11Frame> frame;
    while (!frame && now() < deadline) {
        try {
            // Read timeouts are retried until a frame arrives or the deadline passes.
            frame = request->recvCD11Frame();
        } catch (const Cd11TimeoutException&) {}
    }
    // Anything but a ConnRequest ends the handshake with no data connection.
    if (!frame || frame->header()->frameType() != CD11FrameType::ConnRequest) return nullptr;
    // A fresh data listener on a system-chosen port, used for this one connection only.
    CD11ListenerSocket dataListener(static_cast<int>(kLoopback), 0, 1);
    // A small receive window (the accepted connection inherits it), so that a paused
    // consumer stalls the transmitter after a few frames.
    if (m_mode == Mode::Test)
        ::setsockopt(dataListener.fd(), SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
    request->sendCD11Frame(std::make_shared<CD11Frame>(CD11FrameType::ConnResponse, static_cast<int>(kLoopback),
                                                       dataListener.getLocalPort()));
    // The request connection is closed before waiting for the transmitter to connect to the data
    // port.
    request->closeSocket();
    while (now() < deadline) {
        try {
            return std::unique_ptr<CD11ConnectedSocket>(dataListener.accept_timeout(kAcceptSliceSeconds));
        } catch (const Cd11TimeoutException&) {}
    }
    return nullptr;
}

// Reads frames until the transmitter ends the connection, sends an Alert or the consumer stops.
void FakeConsumer::receive(CD11ConnectedSocket& connection, int number) {
    // Data frames kept on this connection, counted for closeAfter.
    int kept = 0;
    for (;;) {
        bool paused = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop) return;
            paused = m_paused;
        }
        // Nothing is read while paused, so unread bytes stay in the socket and the transmitter
        // stalls once the buffers fill.
        if (paused) {
            usleep(static_cast<useconds_t>(kPollSeconds * 1e6));
            continue;
        }
        std::shared_ptr<CD11Frame> frame;
        try {
            frame = connection.recvCD11Frame();
        } catch (const Cd11TimeoutException&) {
            continue;
        } catch (const Cd11Exception&) {
            return;
        }
        switch (frame->header()->frameType()) {
        case CD11FrameType::OptionRequest:
            try {
                // The OptionResponse carries the request's own option payload back.
                connection.sendCD11Frame(
                    std::make_shared<CD11Frame>(CD11FrameType::OptionResponse, frame->orqPayload()));
            } catch (const Cd11Exception&) {
                return;
            }
            break;
        case CD11FrameType::Data: {
            const char* begin = reinterpret_cast<const char*>(frame->payloadBufPtr());
            std::size_t size = static_cast<std::size_t>(frame->payloadSize());
            std::vector<char> body;
            // In Mode::Measure the body stays empty, but its size is still recorded.
            if (m_mode == Mode::Test) body.assign(begin, begin + size);
            const int64_t sequence = frame->header()->sequenceNumber();
            std::shared_ptr<CD11Frame> ackNack;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Checked before recording, so the frame of this number is never kept.
                if (m_closeOn && *m_closeOn == sequence) {
                    ::shutdown(connection.fd(), SHUT_RDWR);
                    return;
                }
                m_data.push_back({number, sequence, std::move(body), size, std::chrono::steady_clock::now()});
                // For example, after closeAfter(3, 1), connection 1 is shut once its third frame
                // is recorded; connection 2 is not cut, since 2 > 1.
                if (m_closeAfter > 0 && number <= m_closeAfterConnections && ++kept >= m_closeAfter) {
                    ::shutdown(connection.fd(), SHUT_RDWR);
                    return;
                }
                if (m_acknowledgeEvery) {
                    // m_kept outlives each connection, so the AckNack covers every number received
                    // on any connection.
                    m_kept.track(frame);
                    ackNack = std::make_shared<CD11Frame>(CD11FrameType::AckNack, &m_kept);
                }
            }
            // The AckNack is sent after the lock is released.
            if (ackNack) {
                try {
                    connection.sendCD11Frame(ackNack);
                } catch (const Cd11Exception&) {
                    return;
                }
            }
            break;
        }
        case CD11FrameType::Alert: {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The Alert's text is kept and the connection is left at once.
            m_alerts.push_back(frame->alertPayload()->message());
            return;
        }
        // Frames of any other type are ignored.
        default: break;
        }
    }
}

}  // namespace tvstest
