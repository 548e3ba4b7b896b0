// CD-1.1 sockets: the common base, the listening socket and the connected socket.
#include "cd11_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "cd11_config.h"
#include "cd11_internal.h"
#include "keld/tbl.h"
#include "qel/signalmgr.h"
#include "sbuf/sbuf.h"

using namespace cd11lib;

namespace {

// Buffer sizes of the two streams of a connected socket. One read takes a whole Data
// frame (and the frames behind it, when the peer sends faster than we read). The output
// buffer holds a batch of queued frames (queueCD11Frame) and the frame that crosses the
// batch size; a frame larger than the output buffer leaves in one write straight from the
// frame's own buffer.
constexpr long kInStreamBufferSize = 64 * 1024;
// Twice the batch size leaves room for a full batch plus the frame that pushes it past
// kFrameBatchBytes, since queueCD11Frame flushes only once a batch is reached.
constexpr long kOutStreamBufferSize = 2 * CD11ConnectedSocket::kFrameBatchBytes;
// TCP keepalive: first probe after this idle time, then probes at this interval, and the
// connection is dropped after this many unanswered probes.
constexpr int kKeepIdleSec = 60;
constexpr int kKeepIntervalSec = 10;
constexpr int kKeepProbes = 6;
// Slice of a connection attempt when internal_timeout_sec is not positive, and the longest
// slice: a stop request is looked at between slices.
constexpr double kDefaultConnectSliceSec = 1.0;
// Whatever internal_timeout_sec says, a connection attempt waits at most this long between stop
// checks: init takes the smaller of the two slices.
constexpr double kStopCheckSliceSec = 0.05;
constexpr long kMicrosPerSecond = 1000000;
constexpr long kNanosPerMicro = 1000;

// Only the text of the code passed in is used, so callers save errno before any call that could
// change it.
std::string systemError(int err) { return strerror(err); }

// Returns an empty string when the address cannot be rendered; setPeerFromAddr treats that as an
// error, while queryLocalAddress keeps the empty name.
std::string dottedText(in_addr address) {
    char text[INET_ADDRSTRLEN] = {0};
    if (!inet_ntop(AF_INET, &address, text, sizeof text)) return "";
    return text;
}

// The wait of accept_timeout: whole seconds from 1.0 on, else microseconds (truncated).
timespec acceptWait(double seconds) {
    // A NaN or non-positive wait stays zero, so ppoll only checks readiness and returns at once.
    timespec wait{0, 0};
    if (!(seconds > 0)) return wait;
    if (seconds >= 1.0) {
        wait.tv_sec = static_cast<time_t>(seconds);
        return wait;
    }
    // Below one second the value is truncated to microseconds, e.g. 0.25 gives 250000
    // microseconds, stored as 250000000 nanoseconds.
    long micros = static_cast<long>(seconds * kMicrosPerSecond);
    wait.tv_nsec = micros * kNanosPerMicro;
    return wait;
}

// Reads the status flags and writes them back with only O_NONBLOCK changed, so the other flags
// stay; if the flags cannot be read, nothing changes.
void setBlocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return;
    fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// Throws Cd11SocketErrorException when keepalive cannot be set up.
void enableKeepalive(int fd) {
    const int on = 1;
    // Each row holds the option level, the option name and its value; the first failing option
    // throws, and options already set stay set.
    const int settings[][3] = {{SOL_SOCKET, SO_KEEPALIVE, on},
                               {IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleSec},
                               {IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalSec},
                               {IPPROTO_TCP, TCP_KEEPCNT, kKeepProbes}};
    for (const auto& s : settings) {
        int value = s[2];
        if (setsockopt(fd, s[0], s[1], &value, sizeof value) != 0)
            throw Cd11SocketErrorException("Couldn't enable TCP keepalive: " + systemError(errno));
    }
}

}  // namespace

// ---- CD11Socket ---------------------------------------------------------------------

CD11Socket::CD11Socket() = default;

// Closing here too means a socket whose constructor failed half-way releases what it had.
CD11Socket::~CD11Socket() { closeSocket(); }

// Deletes the streams before closing the descriptor they read and write, then resets both pointers
// and the descriptor, so repeated calls do no harm.
void CD11Socket::closeSocket() {
    delete m_sbufStreamIn;
    m_sbufStreamIn = nullptr;
    delete m_sbufStreamOut;
    m_sbufStreamOut = nullptr;
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

// The address comes back in host byte order, the same order the int ip constructors take.
int CD11Socket::getLocalIP() const { return static_cast<int>(ntohl(m_localAddr.sin_addr.s_addr)); }

std::string CD11Socket::getLocalEndpoint() const { return m_localHostname + ":" + std::to_string(m_localPort); }

std::string CD11Socket::getPeerEndpoint() const { return m_peerHostname + ":" + std::to_string(m_peerPort); }

// Records the local address and port the kernel gave this end of the connection, for
// getLocalEndpoint and getLocalIP.
void CD11Socket::queryLocalAddress() {
    m_localAddr = sockaddr_in{};
    socklen_t length = sizeof m_localAddr;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&m_localAddr), &length);
    m_localHostname = dottedText(m_localAddr.sin_addr);
    m_localPort = ntohs(m_localAddr.sin_port);
}

void CD11Socket::setPeerFromAddr() {
    std::string text = dottedText(m_peerAddr.sin_addr);
    if (text.empty()) throw Cd11SocketErrorException("CD11ConnectedSocket: Can't create presentation string for peer");
    m_peerHostname = text;
    m_peerPort = ntohs(m_peerAddr.sin_port);
}

// ---- CD11ListenerSocket -------------------------------------------------------------

CD11ListenerSocket::CD11ListenerSocket(int ip, unsigned short port, int backlog) : m_backlog(backlog) {
    // The port is set before the socket is bound; for port 0 it is replaced below with the port
    // the system picked.
    m_localPort = port;
    m_localAddr.sin_family = AF_INET;
    m_localAddr.sin_port = htons(port);
    m_localAddr.sin_addr.s_addr = htonl(static_cast<uint32_t>(ip));
    m_localHostname = dottedText(m_localAddr.sin_addr);

    // SOCK_CLOEXEC keeps the descriptor out of programs started through exec.
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) throw Cd11SocketErrorException("Can't open stream socket");
    // SO_REUSEADDR is turned on by any nonzero value; it lets the port be bound again while old
    // connections on it are still winding down.
    int reuse = -1;
    if (setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
        // errno is saved before closeSocket, because close may overwrite it before the message is
        // built.
        int err = errno;
        closeSocket();
        throw Cd11SocketErrorException("Couldn't set socket to reuse an address:" + systemError(err));
    }
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&m_localAddr), sizeof m_localAddr) != 0) {
        int err = errno;
        closeSocket();
        throw Cd11SocketErrorException("Can't bind local address to port #" + std::to_string(port) + ": " +
                                       systemError(err));
    }
    if (::listen(m_fd, m_backlog) != 0) {
        int err = errno;
        closeSocket();
        throw Cd11SocketErrorException("Failed to listen on port #" + std::to_string(port) + ": " + systemError(err));
    }
    // With a non-blocking listener, an accept after ppoll reported it readable fails rather than
    // blocking if the pending connection is gone by then.
    setBlocking(m_fd, false);
    // Port 0 asks the system for a free port: report the one it chose.
    if (port == 0) {
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        if (getsockname(m_fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
            m_localPort = ntohs(bound.sin_port);
            m_localAddr.sin_port = bound.sin_port;
        }
    }
}

CD11ListenerSocket::~CD11ListenerSocket() { closeSocket(); }

// poll, unlike select, has no limit on the descriptor's number.
CD11ConnectedSocket* CD11ListenerSocket::accept_timeout(double seconds) {
    if (m_fd < 0)
        throw Cd11SocketErrorException("select() error in CD11ListenerSocket::accept_timeout(): socket is closed");
    // A stop request ends the wait as a time-out does: callers look at it between waits.
    pollfd waitFor[2] = {{m_fd, POLLIN, 0}, {QelSignalMgr::stopWakeFd(), POLLIN, 0}};
    // A 0.5 second request polls for 500 ms; a 2.7 second request polls for 2 s.
    timespec wait = acceptWait(seconds);
    // When no stop descriptor is available (negative), only the listener is polled.
    int rc = ::ppoll(waitFor, waitFor[1].fd >= 0 ? 2 : 1, &wait, nullptr);
    // A wake on the stop descriptor alone (rc > 0 but no event on the listener) and an interrupted
    // wait are both reported as a time-out.
    if (rc == 0 || (rc < 0 && errno == EINTR) || (rc > 0 && waitFor[0].revents == 0))
        throw Cd11TimeoutException("select() timed out in CD11ListenerSocket::accept_timeout()");
    if (rc < 0)
        throw Cd11SocketErrorException("select() error in CD11ListenerSocket::accept_timeout(): " + systemError(errno));

    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // accept4 sets only SOCK_CLOEXEC; on Linux the new descriptor does not take O_NONBLOCK from
    // the listener, so it starts out blocking.
    int fd = ::accept4(m_fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) throw Cd11SocketErrorException("Error from accept(): " + systemError(errno));
    // The new socket owns the descriptor from here on, also when its constructor fails.
    auto* client = new CD11ConnectedSocket(fd, peer, seconds);
    logVerbose("Accepted connection on fd=" + std::to_string(fd) + " from " + client->getPeerEndpoint());
    return client;
}

// ---- CD11ConnectedSocket ------------------------------------------------------------

CD11ConnectedSocket::CD11ConnectedSocket(int fd, sockaddr_in peer, double timeout) {
    // The descriptor is stored first so that, if keepalive or the streams throw, the base
    // destructor still closes it.
    m_fd = fd;
    m_peerAddr = peer;
    enableKeepalive(m_fd);
    openStreams(timeout);
    // Throws when the peer's address cannot be rendered as text.
    setPeerFromAddr();
    queryLocalAddress();
}

CD11ConnectedSocket::CD11ConnectedSocket(const std::string& host, unsigned short port, double timeout,
                                         double connectMaxWait)
    : m_connectMaxWait(connectMaxWait) {
    m_peerHostname = host;
    m_peerPort = port;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // The hints limit the lookup to IPv4 stream addresses; only the first result is used.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
        throw Cd11SocketErrorException("Failed to look up IP address for host '" + host + "'");
    // Converted to host order because init converts the address back with htonl.
    uint32_t address = ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    // The lookup result is freed before init, so a throw from init leaks nothing from the lookup.
    freeaddrinfo(found);
    init(static_cast<int>(address), timeout);
}

CD11ConnectedSocket::CD11ConnectedSocket(int ip, unsigned short port, double timeout, double connectMaxWait)
    : m_connectMaxWait(connectMaxWait) {
    // The peer's host name is filled in later by init, through setPeerFromAddr, as the dotted
    // address.
    m_peerPort = port;
    init(ip, timeout);
}

CD11ConnectedSocket::~CD11ConnectedSocket() { closeSocket(); }

// Turns off the kernel's delaying of small writes; on a closed socket it does nothing.
void CD11ConnectedSocket::sendWithoutDelay() {
    const int on = 1;
    if (m_fd >= 0 && setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        throw Cd11SocketErrorException("Couldn't set TCP_NODELAY: " + systemError(errno));
}

void CD11ConnectedSocket::openStreams(double timeout) {
    // Both streams use the same descriptor; closeSocket deletes them before that descriptor is
    // closed.
    m_sbufStreamIn = new SbufStream(m_fd, kInStreamBufferSize);
    m_sbufStreamOut = new SbufStream(m_fd, kOutStreamBufferSize);
    m_sbufStreamIn->timeout(timeout);
    m_sbufStreamOut->timeout(timeout);
    // A stop request ends a wait for incoming frames at once, as a time-out.
    m_sbufStreamIn->wakeReadsOn(QelSignalMgr::stopWakeFd());
}

// The descriptor is non-blocking while the connection is made, so that the wait can be cut
// into slices with a stop check between them and an overall bound.
void CD11ConnectedSocket::init(int ip, double /*timeout*/) {
    m_peerAddr = sockaddr_in{};
    m_peerAddr.sin_family = AF_INET;
    m_peerAddr.sin_port = htons(m_peerPort);
    m_peerAddr.sin_addr.s_addr = htonl(static_cast<uint32_t>(ip));
    // Done before the socket is created, so a peer address that cannot be rendered fails without
    // opening anything.
    setPeerFromAddr();

    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) throw Cd11SocketErrorException("Can't open stream socket");
    std::string failure = "Failed to connect to host '" + getPeerEndpoint() + "'";
    setBlocking(m_fd, false);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&m_peerAddr), sizeof m_peerAddr) != 0) {
        if (errno != EINPROGRESS) {
            closeSocket();
            throw Cd11SocketErrorException(failure);
        }
        // For example, an internal_timeout_sec of 30 gives min(30, 0.05) = 0.05, and 0 gives 1.0
        // and then 0.05, so each slice is at most 50 ms.
        double slice = paramDouble("internal_timeout_sec");
        if (!(slice > 0)) slice = kDefaultConnectSliceSec;
        slice = std::min(slice, kStopCheckSliceSec);
        // A connectMaxWait of zero or less falls back to kDefaultConnectMaxWaitSec for the overall
        // deadline.
        double deadline = steadySeconds() + (m_connectMaxWait > 0 ? m_connectMaxWait : kDefaultConnectMaxWaitSec);
        while (true) {
            double left = deadline - steadySeconds();
            if (left <= 0) {
                closeSocket();
                std::ostringstream text;
                text << failure << ": no answer within " << m_connectMaxWait << " seconds";
                throw Cd11SocketErrorException(text.str());
            }
            pollfd waitFor{m_fd, POLLOUT, 0};
            // The poll time is rounded up to whole milliseconds, so a remainder of 0.0004 s still
            // polls for 1 ms and never for zero.
            int rc = ::poll(&waitFor, 1, static_cast<int>(std::ceil(std::min(slice, left) * 1000)));
            // Writability also signals a failed connect; SO_ERROR below tells the two apart.
            if (rc > 0) break;
            if (rc < 0 && errno != EINTR) {
                closeSocket();
                throw Cd11SocketErrorException(failure);
            }
            // A slice that expired or was interrupted ends here, with a stop check before the next
            // slice.
            if (stopRequested()) {
                closeSocket();
                throw Cd11SocketErrorException(failure + ": stop requested");
            }
        }
        int err = 0;
        socklen_t length = sizeof err;
        if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0 || err != 0) {
            closeSocket();
            throw Cd11SocketErrorException(failure);
        }
    }
    // Blocking again once connected: from here on, waits are bounded by the streams' own timeouts.
    setBlocking(m_fd, true);
    enableKeepalive(m_fd);
    // The streams take internal_timeout_sec; the timeout argument of init is not used.
    openStreams(paramDouble("internal_timeout_sec"));
    queryLocalAddress();
}

// The broken flag is checked before the streams, so a connection that failed earlier is reported
// as broken even after it is closed.
void CD11ConnectedSocket::requireUsable(const char* operation) const {
    if (m_broken.load())
        throw Cd11SocketErrorException(std::string("CD11ConnectedSocket::") + operation +
                                       ": connection is broken after an earlier error");
    if (!m_sbufStreamIn || !m_sbufStreamOut)
        throw Cd11SocketErrorException(std::string("CD11ConnectedSocket::") + operation + ": socket is closed");
}

// A limit of 0.0 and no cancel test mean the send has no overall bound, only the stream's timeout.
void CD11ConnectedSocket::sendCD11Frame(std::shared_ptr<CD11Frame> frame) { sendCD11Frame(std::move(frame), 0.0); }

void CD11ConnectedSocket::sendCD11Frame(std::shared_ptr<CD11Frame> frame, double maxTotalSec,
                                        std::function<bool()> cancelled) {
    if (!frame) throw Cd11Exception("CD11ConnectedSocket::sendCD11Frame: no frame");
    // The lock keeps senders, queueing and flushing from interleaving bytes on the output stream.
    std::lock_guard<std::mutex> lock(m_mutex);
    sendLocked(frame, maxTotalSec, std::move(cancelled));
}

bool CD11ConnectedSocket::sendCD11FrameAtOnce(const std::shared_ptr<CD11Frame>& frame, double maxTotalSec,
                                              std::function<bool()> cancelled) {
    if (!frame) throw Cd11Exception("CD11ConnectedSocket::sendCD11FrameAtOnce: no frame");
    // Returns false rather than waiting when another thread holds the socket.
    std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    requireUsable("sendCD11FrameAtOnce");
    // Queued frames would be written ahead of this one, so the send could not finish at once.
    if (m_sbufStreamOut->queued() > 0) return false;
    // With the send queue empty, a send of a quarter of its buffer (which the kernel counts
    // with its overhead) is taken whole without waiting.
    int unsent = 0;
    int sendBuffer = 0;
    socklen_t length = sizeof sendBuffer;
    // SIOCOUTQ gives the bytes still in the kernel's send queue; e.g. with SO_SNDBUF reported as
    // 212992, only frames of up to 53248 bytes qualify.
    if (ioctl(m_fd, SIOCOUTQ, &unsent) != 0 || unsent != 0 ||
        getsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length) != 0 ||
        static_cast<long>(frame->frameSize()) > static_cast<long>(sendBuffer) / 4)
        return false;
    sendLocked(frame, maxTotalSec, std::move(cancelled));
    return true;
}

void CD11ConnectedSocket::sendLocked(const std::shared_ptr<CD11Frame>& frame, double maxTotalSec,
                                     std::function<bool()> cancelled) {
    requireUsable("sendCD11Frame");
    // A time or cancel bound is installed only when one was asked for, and is cleared on every
    // exit so it does not carry over to later sends.
    const bool limited = maxTotalSec > 0.0 || cancelled;
    try {
        if (limited) m_sbufStreamOut->limitTotal(maxTotalSec, std::move(cancelled));
        frame->marshal(m_sbufStreamOut);
        if (limited) m_sbufStreamOut->limitTotal(0.0);
    } catch (const SbufStreamException& e) {
        if (limited) m_sbufStreamOut->limitTotal(0.0);
        // Part of the frame may have left: the outgoing byte stream cannot be trusted.
        m_broken.store(true);
        throw Cd11SocketErrorException(std::string("Socket error in CD11ConnectedSocket::sendCD11Frame: ") + e.what());
    } catch (...) {
        if (limited) m_sbufStreamOut->limitTotal(0.0);
        throw;
    }
}

// Returns true only when the flush emptied the output buffer, i.e. the batch went out with this
// call; a frame that stays queued gives false.
bool CD11ConnectedSocket::queueCD11Frame(const CD11Frame& frame) {
    std::lock_guard<std::mutex> lock(m_mutex);
    requireUsable("queueCD11Frame");
    try {
        frame.marshal(m_sbufStreamOut, false);
        // A batch leaves once it reaches kFrameBatchBytes; smaller batches wait for flushFrames or
        // a later frame.
        if (m_sbufStreamOut->queued() >= kFrameBatchBytes) m_sbufStreamOut->flush();
        return m_sbufStreamOut->queued() == 0;
    } catch (const SbufStreamException& e) {
        m_broken.store(true);
        throw Cd11SocketErrorException(std::string("Socket error in CD11ConnectedSocket::queueCD11Frame: ") + e.what());
    }
}

void CD11ConnectedSocket::flushFrames() {
    std::lock_guard<std::mutex> lock(m_mutex);
    requireUsable("flushFrames");
    try {
        m_sbufStreamOut->flush();
    } catch (const SbufStreamException& e) {
        m_broken.store(true);
        throw Cd11SocketErrorException(std::string("Socket error in CD11ConnectedSocket::flushFrames: ") + e.what());
    }
}

// A closed socket reports nothing queued.
bool CD11ConnectedSocket::hasQueuedFrames() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sbufStreamOut && m_sbufStreamOut->queued() > 0;
}

// Taken without the lock: the flag refuses every later operation, and the shutdown ends the
// connection in both directions while the descriptor stays open until closeSocket.
void CD11ConnectedSocket::shutdownConnection() {
    m_broken.store(true);
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
}

// The receive path does not take m_mutex; only socket errors mark the connection broken, so other
// exceptions from the frame constructor leave it usable.
std::shared_ptr<CD11Frame> CD11ConnectedSocket::recvCD11Frame() {
    requireUsable("recvCD11Frame");
    std::shared_ptr<CD11Frame> frame;
    try {
        frame = std::make_shared<CD11Frame>(m_sbufStreamIn);
    } catch (const Cd11SocketErrorException&) {
        m_broken.store(true);
        throw;
    }
    recordFrameSet(frame->frameSetName());
    return frame;
}

// Each distinct name is kept once, up to kMaxFrameSetNames; m_frameSetsFull makes the complaint
// about refused names appear only once per connection.
void CD11ConnectedSocket::recordFrameSet(const std::string& name) {
    bool refused = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (std::find(m_receivingFrameSets.begin(), m_receivingFrameSets.end(), name) != m_receivingFrameSets.end())
            return;
        if (m_receivingFrameSets.max() < kMaxFrameSetNames) {
            m_receivingFrameSets.push(name);
        } else if (!m_frameSetsFull) {
            m_frameSetsFull = true;
            refused = true;
        }
    }
    // Complained about once, outside the lock: no further names of this connection are kept.
    if (refused) {
        cd11lib::logComplaint("CD11ConnectedSocket: more than " + std::to_string(kMaxFrameSetNames) +
                              " frame sets on connection from " + getPeerEndpoint() +
                              "; frame sets beyond them are not acknowledged");
    }
}

// The caller owns the list and its strdup copies and frees them with list_free(list, free); on any
// allocation failure the partial list is freed and null is returned.
Tbl* CD11ConnectedSocket::getFrameSets() {
    std::lock_guard<std::mutex> lock(m_mutex);
    Tbl* list = list_new(m_receivingFrameSets.max());
    if (!list) return nullptr;
    for (long i = 0; i < m_receivingFrameSets.max(); ++i) {
        char* copy = strdup(m_receivingFrameSets.get(i).c_str());
        if (!copy || list_push(list, copy) < 0) {
            free(copy);
            list_free(list, free);
            return nullptr;
        }
    }
    return list;
}

// True on a broken or closed socket, so the caller's next receive raises the error; false only
// when nothing is buffered and the stream reports drained.
bool CD11ConnectedSocket::moreArrived() {
    if (m_broken.load() || !m_sbufStreamIn) return true;
    if (m_sbufStreamIn->buffered() == 0 && m_sbufStreamIn->drained()) return false;
    return readyToRecv();
}

// Read errors count as ready, so that the next recvCD11Frame reports them.
bool CD11ConnectedSocket::readyToRecv() {
    if (m_broken.load() || !m_sbufStreamIn) return true;
    try {
        return m_sbufStreamIn->readable(1);
    } catch (const SbufStreamException&) {
        return true;
    }
}
