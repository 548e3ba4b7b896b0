/*
 * Parses "[host:]port" addresses and prints them back, and does socket input and output bounded by
 * an absolute deadline, with an optional stop descriptor. send_all and recv_exact call send and
 * recv and, when the socket would block, wait in wait_fd. wait_fd works out poll's time-out from
 * the deadline again on each turn, so a retried wait never outlasts the deadline. Every outcome is
 * an Io value, and io_text turns it into text for log lines.
 */
#include "sealix/sealix_net.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <system_error>

namespace sealix {

namespace {

constexpr size_t MAX_PORT_DIGITS = 5;
constexpr unsigned long MAX_PORT = 65535;
constexpr int DECIMAL = 10;

// A decimal port of 1 to 5 digits, at most 65535.
std::optional<uint16_t> parse_port(const std::string& text) {
    // The five-digit bound keeps the loop from overflowing. "99999" passes the loop and is
    // rejected by the range check below.
    if (text.empty() || text.size() > MAX_PORT_DIGITS) return std::nullopt;
    unsigned long value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * DECIMAL + static_cast<unsigned long>(c - '0');
    }
    if (value > MAX_PORT) return std::nullopt;
    return static_cast<uint16_t>(value);
}

bool has_blank(const std::string& text) {
    for (char c : text) {
        // A blank or control character anywhere rejects the address, so "host :80" fails rather
        // than resolving a host with a space in its name.
        if (std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c))) return true;
    }
    return false;
}

// Splits "[v6]:port"; returns false when the brackets or the port are missing.
bool split_bracketed(const std::string& text, std::string& host, std::string& port) {
    const size_t close = text.find(']');
    // The caller has already checked that text[0] is '['. "[::1]" fails here because no colon
    // follows the bracket. "[::1]:" passes, and its empty port is rejected later by parse_port.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    return !host.empty();
}

// Splits "host:port", ":port" or "port"; returns false for more than one colon.
bool split_plain(const std::string& text, std::string& host, std::string& port) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        port = text;
        return true;
    }
    // A second colon means an unbracketed IPv6 literal such as "::1:80", which is ambiguous and is
    // refused.
    if (text.find(':', colon + 1) != std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    return true;
}

// Milliseconds to the deadline for poll, rounded up; 0 when it has passed.
int poll_timeout_ms(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Rounding up means a deadline 0.2 ms away gives poll 1 ms instead of 0, so the loop waits
    // rather than spinning.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

std::optional<Endpoint> parse_endpoint(const char* text, const std::string& default_host, uint16_t default_port) {
    if (text == nullptr || *text == '\0') return Endpoint{default_host, default_port};
    const std::string all(text);
    if (has_blank(all)) return std::nullopt;
    std::string host;
    std::string port;
    const bool split = all[0] == '[' ? split_bracketed(all, host, port) : split_plain(all, host, port);
    if (!split) return std::nullopt;
    auto number = parse_port(port);
    if (!number) return std::nullopt;
    // ":6511" splits into an empty host, which becomes the default host.
    return Endpoint{host.empty() ? default_host : host, *number};
}

std::string endpoint_text(const Endpoint& endpoint) {
    // Any colon marks an IPv6 literal, which is bracketed so that the port's colon stays distinct:
    // host "::1" with port 6511 gives "[::1]:6511".
    const bool v6 = endpoint.host.find(':') != std::string::npos;
    const std::string host = v6 ? "[" + endpoint.host + "]" : endpoint.host;
    return host + ":" + std::to_string(endpoint.port);
}

Io wait_fd(int fd, short events, Clock::time_point deadline, int stopfd) {
    for (;;) {
        const int timeout = poll_timeout_ms(deadline);
        if (timeout == 0 && Clock::now() >= deadline) return Io::Timeout;
        pollfd fds[2] = {{fd, events, 0}, {stopfd, POLLIN, 0}};
        const int n = ::poll(fds, stopfd >= 0 ? 2 : 1, timeout);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Io::Error;
        // After a poll time-out, the next turn gets 0 from poll_timeout_ms and returns Timeout at
        // the check above.
        if (n == 0) continue;  // the next turn sees the deadline
        // The stop descriptor is checked first, so it wins even when fd is ready too.
        if (stopfd >= 0 && fds[1].revents != 0) return Io::Stopped;
        return Io::Ok;  // ready, or an error the next call reports
    }
}

Io send_all(int fd, std::span<const uint8_t> bytes, Clock::time_point deadline, int stopfd) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE signal.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && !would_block(errno)) return Io::Error;
        const Io ready = wait_fd(fd, POLLOUT, deadline, stopfd);
        if (ready != Io::Ok) return ready;
    }
    return Io::Ok;
}

Io recv_exact(int fd, std::span<uint8_t> out, Clock::time_point deadline, size_t* got, int stopfd) {
    size_t have = 0;
    Io result = Io::Ok;
    while (have < out.size()) {
        const ssize_t n = ::recv(fd, out.data() + have, out.size() - have, 0);
        if (n > 0) {
            have += static_cast<size_t>(n);
            continue;
        }
        // A return of 0 is the peer's orderly close; the bytes read so far are still reported
        // through got.
        if (n == 0) {
            result = Io::Closed;
            break;
        }
        if (errno == EINTR) continue;
        if (!would_block(errno)) {
            result = Io::Error;
            break;
        }
        result = wait_fd(fd, POLLIN, deadline, stopfd);
        if (result != Io::Ok) break;
    }
    // got is set on every path, so a caller can tell whether any byte arrived before a failure.
    if (got != nullptr) *got = have;
    return result;
}

bool set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool socket_is_stale(int fd) {
    pollfd p{fd, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    // An idle connection should have nothing to read. Any readiness (bytes, end of stream, an
    // error), or a failing poll, counts as stale.
    return n != 0;
}

std::string io_text(Io outcome, int error) {
    switch (outcome) {
    case Io::Ok: return "ok";
    case Io::Timeout: return "timed out";
    case Io::Closed: return "connection closed by the peer";
    case Io::Stopped: return "stopped";
    // The text comes from the errno value the caller passes in.
    case Io::Error: return std::system_category().message(error);
    }
    return "unknown outcome";
}

}  // namespace sealix
