/*
 * Relays TCP connections from listening ports to a target address and applies fault commands read
 * from a FIFO. The constructor binds one listener per port map and opens the control FIFO. run()
 * then repeats one poll turn: the control FIFO first, then every listener, then two entries per
 * link. In each turn it reads commands, accepts connections and pumps both directions of each
 * link, and only then drops dead links. Command state (m_stallActive, m_stallUntil, m_outageUntil)
 * is set by apply(). acceptOn() reads it to refuse new connections during an outage, and
 * writable() reads it to limit how many bytes a stalled link may pass on.
 */
#include "relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace cd11proxy {

namespace {

// endStallIfDue runs only at the top of each turn, so a stall can end up to this much later than
// asked.
constexpr int kTickMs = 100;                 // longest wait of the poll loop
constexpr std::size_t kChunk = 65536;        // bytes read at once
// Reading pauses once this many bytes wait, but a single recv can add up to kChunk more. It is
// also the offset past which written bytes are erased from the front of the buffer.
constexpr std::size_t kBufferCap = 1 << 20;  // bytes held per direction before reading pauses
// Example: when a stall begins with 12 bytes pending, 7 are sent and 5 are kept, so the peer sees
// a frame cut off in the middle.
constexpr std::size_t kHoldBack = 5;         // bytes kept back when a stall begins
constexpr std::size_t kLongestControlLine = 1024;
constexpr int kListenBacklog = 64;
constexpr mode_t kFifoMode = 0600;
constexpr int kLargestPort = 65535;

// Taken during static initialization, before main runs, so event times count from program start.
const Relay::Clock::time_point kStart = Relay::Clock::now();

// Prints one event line, prefixed with the seconds since the relay started.
void event(const char* format, ...) __attribute__((format(printf, 1, 2)));
void event(const char* format, ...) {
    double t = std::chrono::duration<double>(Relay::Clock::now() - kStart).count();
    std::printf("[%9.3f] ", t);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
}

// A port number of 1..65535 spelled in decimal digits only; -1 otherwise.
int portOf(const std::string& text) {
    // The length limit keeps atoi away from overflow. "99999" gets through the length check but is
    // then rejected by the range check; "0", "+1" and " 1" are all refused.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    int value = std::atoi(text.c_str());
    return (value >= 1 && value <= kLargestPort) ? value : -1;
}

// Seconds of 0..kMostSeconds spelled as a plain decimal number; -1 otherwise.
double secondsOf(const std::string& text) {
    // Only digits and dots are allowed, so signs, exponents, "inf" and "nan" never reach strtod.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) {
        return -1.0;
    }
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so "1.2.3" leaves end at the second dot
    // and "." parses nothing; both are rejected here.
    if (*end != '\0' || !std::isfinite(value) || value < 0.0 || value > kMostSeconds) {
        return -1.0;
    }
    return value;
}

// Makes the next close of the socket send a reset instead of an orderly end.
void armReset(int fd) {
    // Linger on with a zero timeout makes close() drop any unsent data and send a reset.
    struct linger hard = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

std::string endpointText(const sockaddr_in& address) {
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(address.sin_port));
}

sockaddr_in socketAddress(in_addr ip, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = ip;
    address.sin_port = htons(port);
    return address;
}

std::chrono::nanoseconds durationOf(double seconds) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace

bool parsePortMap(const std::string& text, std::vector<PortMap>& out) {
    std::size_t equals = text.find('=');
    std::size_t dash = text.find('-');
    // A word may map one port or a range, not both. On false, out is left unchanged, since every
    // branch validates before it appends.
    if (equals != std::string::npos && dash != std::string::npos) {
        return false;
    }
    if (equals != std::string::npos) {
        int from = portOf(text.substr(0, equals));
        int to = portOf(text.substr(equals + 1));
        if (from < 0 || to < 0) {
            return false;
        }
        out.push_back({static_cast<uint16_t>(from), static_cast<uint16_t>(to)});
        return true;
    }
    if (dash != std::string::npos) {
        int first = portOf(text.substr(0, dash));
        int last = portOf(text.substr(dash + 1));
        // The check counts ports inclusively: "14001-14004" gives 3 here and appends 4 maps, each
        // to the same port.
        if (first < 0 || last < first || last - first >= kMostRangePorts) {
            return false;
        }
        for (int port = first; port <= last; ++port) {
            out.push_back({static_cast<uint16_t>(port), static_cast<uint16_t>(port)});
        }
        return true;
    }
    int port = portOf(text);
    if (port < 0) {
        return false;
    }
    out.push_back({static_cast<uint16_t>(port), static_cast<uint16_t>(port)});
    return true;
}

std::optional<Command> parseCommand(const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    std::string argument;
    std::string extra;
    // At most two words are used; a third word rejects the whole line.
    words >> verb >> argument >> extra;
    if (!extra.empty()) {
        return std::nullopt;
    }
    Command c;
    if (verb == "cut") {
        c.kind = Command::Kind::Cut;
        // "cut" without seconds gives 0, so m_outageUntil becomes now and only the existing
        // connections are reset.
        c.seconds = argument.empty() ? 0.0 : secondsOf(argument);
    } else if (verb == "stall") {
        c.kind = Command::Kind::Stall;
        // "stall" needs its seconds: -1 falls to the shared rejection below, as does any argument
        // that secondsOf refuses.
        c.seconds = argument.empty() ? -1.0 : secondsOf(argument);
    } else if (verb == "resume" || verb == "stats") {
        c.kind = verb == "resume" ? Command::Kind::Resume : Command::Kind::Stats;
        if (!argument.empty()) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    if (c.seconds < 0.0) {
        return std::nullopt;
    }
    return c;
}

// One direction of a relayed connection: bytes read from one side and not yet written to the other.
struct Relay::Direction {
    // Bytes before start have already been written; pending() counts those from start to the end.
    std::vector<char> buffer;
    std::size_t start = 0;        // first byte not yet written
    bool eof = false;             // the source side ended
    bool shutDown = false;        // the end was passed on
    // Set only for links that exist when a stall begins. A link accepted during a stall keeps it
    // false, so writable() lets it pass nothing until the stall ends.
    bool partialPending = false;  // in a stall: pass on all but the last bytes once more
    uint64_t bytes = 0;           // bytes passed on
    std::size_t pending() const { return buffer.size() - start; }
};

struct Relay::Link {
    uint64_t id = 0;
    uint16_t port = 0;
    Fd down;  // the accepted connection
    Fd up;    // the connection to the target
    bool connected = false;
    // A dead link stays in m_links until the end of the turn, so poll entries built at the top of
    // the turn still line up with the links.
    bool dead = false;
    Direction toUp;
    Direction toDown;
};

struct Relay::Listener {
    Fd fd;
    PortMap map;
};

Relay::Relay(const RelayOptions& options) : m_options(options) {
    for (const PortMap& map : options.maps) {
        auto listener = std::make_unique<Listener>();
        listener->map = map;
        listener->fd = Fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        int on = 1;
        // SO_REUSEADDR lets a restarted relay bind ports that still have connections waiting out
        // TIME_WAIT. A failed socket() is noticed only in the check below.
        setsockopt(listener->fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address = socketAddress(options.listenIp, map.listenPort);
        if (!listener->fd.valid() ||
            bind(listener->fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener->fd.get(), kListenBacklog) != 0) {
            // Any listener failure throws from the constructor, and listeners made before it are
            // closed as m_listeners is destroyed.
            throw std::runtime_error("cannot listen on " + endpointText(address) + ": " + std::strerror(errno));
        }
        m_listeners.push_back(std::move(listener));
    }
    struct stat info {};
    if (stat(options.controlPath.c_str(), &info) != 0) {
        // A missing FIFO is created; an existing path is used only if it already is a FIFO.
        if (mkfifo(options.controlPath.c_str(), kFifoMode) != 0) {
            throw std::runtime_error("cannot make the control FIFO '" + options.controlPath +
                                     "': " + std::strerror(errno));
        }
    } else if (!S_ISFIFO(info.st_mode)) {
        throw std::runtime_error("'" + options.controlPath + "' exists and is not a FIFO");
    }
    // Opened for reading and writing, so that the FIFO never reports an end when a writer goes.
    m_control = Fd(open(options.controlPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!m_control.valid()) {
        throw std::runtime_error("cannot open the control FIFO '" + options.controlPath + "': " + std::strerror(errno));
    }
}

Relay::~Relay() = default;

bool Relay::stalled() const { return m_stallActive; }

bool Relay::inOutage() const { return Clock::now() < m_outageUntil; }

// Commands take effect at once, inside the turn in which they were read.
void Relay::apply(const Command& command) {
    switch (command.kind) {
    case Command::Kind::Cut: {
        std::size_t n = 0;
        for (auto& link : m_links) {
            if (!link->dead) {
                closeLink(*link, true, "cut");
                ++n;
            }
        }
        // Example: "cut 2" resets every live link and makes acceptOn reset new connections for 2
        // seconds.
        m_outageUntil = Clock::now() + durationOf(command.seconds);
        event("cut: reset %zu connection(s); new ones reset for %.3f s", n, command.seconds);
        break;
    }
    case Command::Kind::Stall:
        m_stallActive = true;
        m_stallUntil = Clock::now() + durationOf(command.seconds);
        // Each existing direction gets one partial write; see writable().
        for (auto& link : m_links) {
            link->toUp.partialPending = true;
            link->toDown.partialPending = true;
        }
        event("stall: %zu connection(s) held in mid-stream for %.3f s", m_links.size(), command.seconds);
        break;
    case Command::Kind::Resume:
        // Setting both deadlines to now ends the outage, because inOutage tests now <
        // m_outageUntil, and lets endStallIfDue end the stall at once.
        m_outageUntil = Clock::now();
        m_stallUntil = Clock::now();
        endStallIfDue();
        event("resume");
        break;
    case Command::Kind::Stats: {
        uint64_t up = 0;
        uint64_t down = 0;
        for (auto& link : m_links) {
            up += link->toUp.bytes;
            down += link->toDown.bytes;
        }
        event("stats: %zu connection(s), %llu bytes up, %llu bytes down, stalled %s, outage %s", m_links.size(),
              static_cast<unsigned long long>(up), static_cast<unsigned long long>(down), stalled() ? "yes" : "no",
              inOutage() ? "yes" : "no");
        break;
    }
    }
}

void Relay::endStallIfDue() {
    if (m_stallActive && Clock::now() >= m_stallUntil) {
        m_stallActive = false;
        for (auto& link : m_links) {
            link->toUp.partialPending = false;
            link->toDown.partialPending = false;
        }
        event("stall over");
    }
}

// Reads until the non-blocking FIFO is empty (read returns 0 or -1). A line split across reads is
// completed in m_controlLine.
void Relay::readControl() {
    char chunk[256];
    for (;;) {
        ssize_t n = read(m_control.get(), chunk, sizeof chunk);
        if (n <= 0) {
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] != '\n') {
                // Characters past kLongestControlLine are dropped, so an overlong line is parsed
                // from its first 1024 characters.
                if (m_controlLine.size() < kLongestControlLine) {
                    m_controlLine += chunk[i];
                }
                continue;
            }
            std::optional<Command> command = parseCommand(m_controlLine);
            if (command) {
                apply(*command);
            } else if (!m_controlLine.empty()) {
                event("unknown command '%s' (cut [SECONDS], stall SECONDS, resume, stats)", m_controlLine.c_str());
            }
            m_controlLine.clear();
        }
    }
}

void Relay::acceptOn(Listener& listener) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    Fd down(accept4(listener.fd.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!down.valid()) {
        return;  // the peer went away, or descriptors ran out: the next turn tries again
    }
    if (inOutage()) {
        // The early return destroys down, and its close then sends the reset armed here.
        armReset(down.get());
        event("port %u: connection from %s reset (outage)", listener.map.listenPort, endpointText(peer).c_str());
        return;
    }
    // The link is built before the target connection is tried, so a failure still gets an id and a
    // closed event; it is never added to m_links.
    auto link = std::make_unique<Link>();
    link->id = m_nextLinkId++;
    link->port = listener.map.listenPort;
    link->down = std::move(down);
    link->up = Fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in target = socketAddress(m_options.targetIp, listener.map.targetPort);
    event("link %llu: %s -> port %u -> %s", static_cast<unsigned long long>(link->id), endpointText(peer).c_str(),
          listener.map.listenPort, endpointText(target).c_str());
    if (!link->up.valid()) {
        closeLink(*link, true, "no socket for the target");
        return;
    }
    int result = connect(link->up.get(), reinterpret_cast<sockaddr*>(&target), sizeof target);
    // A non-blocking connect normally returns EINPROGRESS, and run then polls the up socket for
    // POLLOUT until finishConnect settles it.
    if (result != 0 && errno != EINPROGRESS) {
        closeLink(*link, true, std::strerror(errno));
        return;
    }
    link->connected = result == 0;
    m_links.push_back(std::move(link));
}

bool Relay::finishConnect(Link& link) {
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR holds the result of the pending connect; when getsockopt itself fails, its errno is
    // used instead.
    if (getsockopt(link.up.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
    }
    // Still in progress: the link stays unconnected and is tried again on a later turn.
    if (error == EINPROGRESS || error == EALREADY) {
        return true;
    }
    if (error != 0) {
        closeLink(link, true, std::strerror(error));
        return false;
    }
    link.connected = true;
    return true;
}

// Outside a stall, everything pending is writable. Inside a stall, only a direction still marked
// partialPending may write, and it writes all but kHoldBack bytes, or all but 1 when fewer remain.
// Example: pending 3 gives 2, and pending 1 gives 0.
std::size_t Relay::writable(const Direction& d) const {
    std::size_t pending = d.pending();
    if (!stalled() || pending == 0) {
        return pending;
    }
    if (!d.partialPending || pending < 2) {
        return 0;
    }
    return pending > kHoldBack ? pending - kHoldBack : pending - 1;
}

bool Relay::pump(Link& link, Direction& d, int from, int to, short fromEvents) {
    // POLLHUP and POLLERR lead to a recv too, so an end or an error shows up as 0 or -1 here.
    if ((fromEvents & (POLLIN | POLLHUP | POLLERR)) != 0 && !d.eof && d.pending() < kBufferCap) {
        char chunk[kChunk];
        ssize_t n = recv(from, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0) {
            d.eof = true;
        } else if (n > 0) {
            // An empty buffer is reset before appending, so writing again starts from offset 0.
            if (d.start > 0 && d.start == d.buffer.size()) {
                d.buffer.clear();
                d.start = 0;
            }
            d.buffer.insert(d.buffer.end(), chunk, chunk + n);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
    }
    std::size_t n = writable(d);
    if (n > 0) {
        ssize_t sent = send(to, d.buffer.data() + d.start, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            d.start += static_cast<std::size_t>(sent);
            d.bytes += static_cast<uint64_t>(sent);
            // The one partial write is used up even if send took fewer bytes than offered; the
            // rest waits for the stall to end.
            if (stalled() && d.partialPending) {
                d.partialPending = false;  // the rest waits for the end of the stall
                event("link %llu: %s held after %zd bytes, %zu bytes kept back",
                      static_cast<unsigned long long>(link.id), &d == &link.toUp ? "upstream" : "downstream", sent,
                      d.pending());
            }
            if (d.start == d.buffer.size()) {
                d.buffer.clear();
                d.start = 0;
            } else if (d.start > kBufferCap) {
                d.buffer.erase(d.buffer.begin(), d.buffer.begin() + static_cast<std::ptrdiff_t>(d.start));
                d.start = 0;
            }
        } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
    }
    // The end is passed on with a half-close only after every buffered byte has been written, so a
    // stall also holds back the end of the stream.
    if (d.eof && d.pending() == 0 && !d.shutDown) {
        shutdown(to, SHUT_WR);
        d.shutDown = true;
    }
    return true;
}

void Relay::serviceLink(Link& link, short downEvents, short upEvents) {
    if (link.dead) {
        return;
    }
    if (!link.connected) {
        // An unconnected link waits for its up socket to become writable or to fail. finishConnect
        // may close the link or leave it still connecting.
        if ((upEvents & (POLLOUT | POLLERR | POLLHUP)) == 0 || !finishConnect(link) || !link.connected) {
            return;
        }
    }
    // A hard error in either direction resets both sockets.
    if (!pump(link, link.toUp, link.down.get(), link.up.get(), downEvents) ||
        !pump(link, link.toDown, link.up.get(), link.down.get(), upEvents)) {
        closeLink(link, true, "connection failed");
        return;
    }
    // Once both directions have passed on their ends, the link closes normally, without a reset.
    if (link.toUp.shutDown && link.toDown.shutDown) {
        closeLink(link, false, "both sides ended");
    }
}

void Relay::closeLink(Link& link, bool reset, const char* why) {
    // Repeated calls do nothing, so cut and the final shutdown can both reach a link.
    if (link.dead) {
        return;
    }
    if (reset) {
        // The reset is armed before the Fd resets close the sockets, since SO_LINGER acts at
        // close.
        if (link.down.valid()) armReset(link.down.get());
        if (link.up.valid()) armReset(link.up.get());
    }
    link.down.reset();
    link.up.reset();
    link.dead = true;
    event("link %llu closed (%s): %llu bytes up, %llu bytes down", static_cast<unsigned long long>(link.id), why,
          static_cast<unsigned long long>(link.toUp.bytes), static_cast<unsigned long long>(link.toDown.bytes));
}

void Relay::run(volatile const int* stopFlag) {
    std::vector<pollfd> fds;
    // The poll list is rebuilt each turn. Index 0 is the control FIFO, 1..listeners are the
    // listening sockets, and each link then takes two entries, down and up, in the order of
    // m_links.
    while (*stopFlag == 0) {
        endStallIfDue();
        fds.clear();
        fds.push_back({m_control.get(), POLLIN, 0});
        for (auto& listener : m_listeners) {
            fds.push_back({listener->fd.get(), POLLIN, 0});
        }
        const std::size_t firstLink = fds.size();
        for (auto& link : m_links) {
            short down = 0;
            short up = 0;
            // While connecting, only POLLOUT on the up socket is asked for; a down entry with no
            // events still reports POLLHUP and POLLERR.
            if (!link->connected) {
                up = POLLOUT;
            } else {
                // Input is asked for only while the buffer has room and no end has been seen, so a
                // slow side holds back the other side's reads.
                if (!link->toUp.eof && link->toUp.pending() < kBufferCap) down |= POLLIN;
                if (!link->toDown.eof && link->toDown.pending() < kBufferCap) up |= POLLIN;
                if (writable(link->toDown) > 0) down |= POLLOUT;
                if (writable(link->toUp) > 0) up |= POLLOUT;
            }
            fds.push_back({link->down.get(), down, 0});
            fds.push_back({link->up.get(), up, 0});
        }
        int ready = poll(fds.data(), fds.size(), kTickMs);
        if (ready < 0) {
            continue;  // a signal: the stop flag is tested again
        }
        if (fds[0].revents != 0) {
            readControl();
        }
        for (std::size_t i = 0; i < m_listeners.size(); ++i) {
            if (fds[1 + i].revents != 0) {
                acceptOn(*m_listeners[i]);
            }
        }
        // Links made by this turn's accepts have no poll entries yet; they are served next turn.
        for (std::size_t i = 0; firstLink + 2 * i + 1 < fds.size() && i < m_links.size(); ++i) {
            serviceLink(*m_links[i], fds[firstLink + 2 * i].revents, fds[firstLink + 2 * i + 1].revents);
        }
        // Dead links are erased only after every link has been serviced, keeping the index mapping
        // valid for the whole turn.
        std::erase_if(m_links, [](const std::unique_ptr<Link>& link) { return link->dead; });
    }
    // On stop, remaining links close normally; unsent buffered bytes are dropped.
    for (auto& link : m_links) {
        closeLink(*link, false, "relay stopped");
    }
}

}  // namespace cd11proxy
