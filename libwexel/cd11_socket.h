// IPv4 TCP endpoints of CD-1.1: a listening socket that accepts with a time-out, and a
// connected socket that sends and receives whole frames through two buffered streams.
// Every failure is a Cd11Exception subclass whose text names the failed step.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Table.h"
#include "cd11.h"

class SbufStream;
struct Tbl;

// Common base: the descriptor, the local and peer endpoints and the two streams.
class CD11Socket {
public:
    CD11Socket();
    ~CD11Socket();
    CD11Socket(const CD11Socket&) = delete;
    CD11Socket& operator=(const CD11Socket&) = delete;

    // Deletes both streams and closes the descriptor; a second call does nothing.
    void closeSocket();
    // The local IPv4 address in host byte order.
    int getLocalIP() const;
    unsigned short getLocalPort() const { return m_localPort; }
    // The peer's IPv4 address in host byte order (0 while there is no peer).
    uint32_t getPeerIP() const { return ntohl(m_peerAddr.sin_addr.s_addr); }
    // "address:port" of the local and the peer end.
    std::string getLocalEndpoint() const;
    std::string getPeerEndpoint() const;
    int fd() const { return m_fd; }

protected:
    // Asks the system for the local address of the descriptor.
    void queryLocalAddress();
    // Takes the peer text and port from m_peerAddr; throws Cd11SocketErrorException when
    // the address has no text form.
    void setPeerFromAddr();

    int m_fd = -1;
    sockaddr_in m_localAddr{};
    std::string m_localHostname;
    unsigned short m_localPort = 0;
    sockaddr_in m_peerAddr{};
    std::string m_peerHostname;
    unsigned short m_peerPort = 0;
    SbufStream* m_sbufStreamIn = nullptr;
    SbufStream* m_sbufStreamOut = nullptr;
};

class CD11ConnectedSocket;

// A bound, listening, non-blocking socket.
class CD11ListenerSocket : public CD11Socket {
public:
    // Binds to the address (host order; 0 for every local address) and port and listens.
    // Throws Cd11SocketErrorException when the socket cannot be made, bound or listened on.
    CD11ListenerSocket(int ip, unsigned short port, int backlog);
    ~CD11ListenerSocket();

    // A new connected socket (the caller owns and deletes it) whose streams get the same
    // time-out. Throws Cd11TimeoutException when no connection came within the time-out
    // (whole seconds from 1.0 on, else microseconds), Cd11SocketErrorException when the
    // wait or the accept fails.
    CD11ConnectedSocket* accept_timeout(double seconds);

private:
    int m_backlog;
};

// One TCP connection carrying CD-1.1 frames. TCP keepalive is on (idle 60 s, probes every
// 10 s, 6 probes), so that a peer that vanished is noticed.
//
// Threads: one thread reads (recvCD11Frame, readyToRecv); any thread may send and read the
// frame-set names (both under the socket's mutex, so frames never interleave).
//
// A connection whose incoming or outgoing byte stream can no longer be trusted (a
// malformed or cut-off frame, a failed send) is broken: every later send or receive
// throws Cd11SocketErrorException at once.
class CD11ConnectedSocket : public CD11Socket {
public:
    // The overall bound on a connection attempt when the caller gives none, in seconds.
    static constexpr double kDefaultConnectMaxWaitSec = 120.0;
    // The most frame-set names one connection keeps (a peer cannot grow the list without limit).
    static constexpr long kMaxFrameSetNames = 10000;

    // Wraps a descriptor just accepted; the streams get the time-out.
    CD11ConnectedSocket(int fd, sockaddr_in peer, double timeout);
    // Connects to a host given by name or dotted-decimal text / by IPv4 address in host
    // order. The streams get the parameter internal_timeout_sec (timeout is not used for
    // them). The attempt waits in slices of internal_timeout_sec (at most 0.05 s), gives up
    // when a stop is requested or after connectMaxWait seconds. Throws Cd11SocketErrorException when the
    // name cannot be looked up ("Failed to look up IP address for host '...'") or the
    // connection cannot be made ("Failed to connect to host 'a.b.c.d:port'", followed by
    // the reason when it timed out or a stop was requested).
    CD11ConnectedSocket(const std::string& host, unsigned short port, double timeout,
                        double connectMaxWait = kDefaultConnectMaxWaitSec);
    CD11ConnectedSocket(int ip, unsigned short port, double timeout, double connectMaxWait = kDefaultConnectMaxWaitSec);
    ~CD11ConnectedSocket();

    // Writes one whole frame and flushes. Throws Cd11SocketErrorException
    // ("Socket error in CD11ConnectedSocket::sendCD11Frame: ...") for every stream failure,
    // a time-out or a closed peer included; the connection is broken after it.
    void sendCD11Frame(std::shared_ptr<CD11Frame> frame);
    // The same with a bound on the whole send (waiting for another thread's send on this
    // connection not included): after maxTotalSec seconds (0 or less: no bound), or once
    // cancelled() returns true (asked about every SbufStream::kCancelCheckSec while the
    // peer takes nothing), the send fails as a time-out does and the connection is broken.
    // For a peer that takes a byte now and then, which the no-progress time-out never ends.
    void sendCD11Frame(std::shared_ptr<CD11Frame> frame, double maxTotalSec, std::function<bool()> cancelled = {});
    // Sends the frame as sendCD11Frame(frame, maxTotalSec, cancelled) does, but only when it
    // can leave without waiting: no other send is in progress, nothing is queued or unsent
    // on the connection, and the frame takes at most a quarter of the socket's send buffer.
    // Returns true when sent; false, having sent nothing, otherwise. Throws as sendCD11Frame.
    bool sendCD11FrameAtOnce(const std::shared_ptr<CD11Frame>& frame, double maxTotalSec,
                             std::function<bool()> cancelled = {});
    // Queues one whole frame for sending without flushing: queued frames leave in one write
    // once kFrameBatchBytes are queued, and with the next flushFrames or sendCD11Frame (which
    // sends them first, in order). Returns true when nothing is left queued, this frame
    // included. For a sender that has more frames ready at once; it must flush before it
    // waits for anything. Throws as sendCD11Frame does (a failure may have dropped frames
    // queued before this one); the connection is broken after it.
    bool queueCD11Frame(const CD11Frame& frame);
    // Writes the queued frames. Throws as sendCD11Frame does.
    void flushFrames();
    // True when frames are queued and not yet written.
    bool hasQueuedFrames();
    // Queued bytes above which queueCD11Frame writes them out.
    static constexpr long kFrameBatchBytes = 32 * 1024;
    // For a sender that gathers its frames into whole writes itself (queueCD11Frame): what
    // it writes leaves at once (TCP_NODELAY), instead of waiting for the peer's delayed
    // acknowledgement of the segment before. Throws Cd11SocketErrorException when the
    // option cannot be set.
    void sendWithoutDelay();
    // Reads, verifies and returns the next frame, and records its frame-set name. Throws as
    // CD11Frame(SbufStream*) does; Cd11SocketErrorException marks the connection broken.
    std::shared_ptr<CD11Frame> recvCD11Frame();
    // A new list of copies of the frame-set names received so far, in order of first
    // arrival; the caller frees it with list_free(list, free). Null when out of memory.
    Tbl* getFrameSets();
    // True when at least the first byte of a frame can be read now without waiting (or the
    // stream has ended or failed, which recvCD11Frame then reports at once). Never waits.
    bool readyToRecv();
    // True when bytes of a next frame have arrived: buffered, or left on the descriptor by
    // the last read (then it asks as readyToRecv does). False, without a system call, when
    // the last read took all there was and nothing of it is left: bytes that came since are
    // seen by the next read. For a reader that asks after every frame whether the next one
    // has begun to arrive; readyToRecv looks at the descriptor every time.
    bool moreArrived();
    // Shuts the connection down in both directions without closing the descriptor: a send
    // or receive in progress in another thread fails at once, and the peer sees the end.
    // Safe while other threads use the socket. The connection is broken afterwards.
    void shutdownConnection();
    // True once the connection is broken (see above).
    bool isBroken() const { return m_broken.load(); }

protected:
    // Connects to the address (host order) in slices; throws as the constructors do.
    void init(int ip, double timeout);

private:
    void openStreams(double timeout);
    void requireUsable(const char* operation) const;
    // The body of sendCD11Frame, under m_mutex.
    void sendLocked(const std::shared_ptr<CD11Frame>& frame, double maxTotalSec, std::function<bool()> cancelled);
    void recordFrameSet(const std::string& name);

    Table<std::string> m_receivingFrameSets;  // guarded by m_mutex
    bool m_frameSetsFull = false;             // the name list reached kMaxFrameSetNames; guarded by m_mutex
    std::mutex m_mutex;                       // guards sending a frame (frames never interleave) and the names above
    std::atomic<bool> m_broken{false};
    double m_connectMaxWait = kDefaultConnectMaxWaitSec;
};
