#include "server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <iterator>

#include "keld/msglog.h"
#include "sealix/sealix_protocol.h"

namespace sealixd {

using namespace sealix;

namespace {

constexpr auto IDLE_LIMIT = std::chrono::seconds(60);    // a client silent this long is dropped
constexpr auto REQUEST_LIMIT = std::chrono::seconds(30); // from a request's length prefix to its end
constexpr auto REPLY_LIMIT = std::chrono::seconds(10);
constexpr int REAP_INTERVAL_MS = 1000;
constexpr int ACCEPT_BACKOFF_MS = 100;                   // after accept fails for lack of descriptors
constexpr size_t READ_CHUNK = 64 * 1024;                 // a body grows as its bytes arrive
constexpr auto LINGER_LIMIT = std::chrono::seconds(1);   // for the peer to read a last reply
constexpr size_t DRAIN_CHUNK = 4096;
constexpr size_t MAX_TURNED_AWAY = 64;                   // clients turned away, lingering at once

const char* op_name(uint32_t op) {
    return op == static_cast<uint32_t>(Op::Sign) ? "sign" : "verify";
}

std::vector<uint8_t> reply_for(const Outcome& outcome, bool sign) {
    if (outcome.status != Status::Ok) return encode_error(outcome.status, outcome.error);
    return sign ? encode_response(Status::Ok, 0, outcome.signature) : encode_response(Status::Ok, outcome.verdict);
}

void log_request(const Request& request, const Outcome& outcome) {
    if (outcome.status != Status::Ok) {
        msglog_notify(0, "%s under key %u, %zu bytes: %s (%s)", op_name(request.op), request.keyid,
                      request.data.size(), status_name(outcome.status), outcome.error.c_str());
    } else if (request.op == static_cast<uint32_t>(Op::Sign)) {
        msglog_notify(0, "sign under key %u, %zu bytes: %zu-byte signature", request.keyid, request.data.size(),
                      outcome.signature.size());
    } else {
        msglog_notify(0, "verify under key %u, %zu bytes: %s", request.keyid, request.data.size(),
                      outcome.verdict == 1 ? "good" : "bad");
    }
}

// Reads and drops what the peer still sends until it closes, the deadline passes or the
// daemon stops; closing a socket with unread bytes would reset the connection and could
// destroy the reply before the peer reads it.
void drain(int fd, Clock::time_point deadline, int stopfd) {
    uint8_t scratch[DRAIN_CHUNK];
    for (;;) {
        const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
        if (n > 0) continue;
        if (wait_fd(fd, POLLIN, deadline, stopfd) != Io::Ok) return;
    }
}

// Sends a last error response on a connection about to be closed, then lets the peer
// read it; failures do not matter.
void send_last_error(int fd, Status status, const std::string& text, int stopfd) {
    const auto message = encode_error(status, text);
    if (send_all(fd, message, Clock::now() + REPLY_LIMIT, stopfd) != Io::Ok) return;
    ::shutdown(fd, SHUT_WR);
    drain(fd, Clock::now() + LINGER_LIMIT, stopfd);
}

// Reads a body of length bytes, growing the buffer only as bytes arrive.
Io read_body(int fd, uint32_t length, int stopfd, std::vector<uint8_t>& body) {
    const auto deadline = Clock::now() + REQUEST_LIMIT;
    body.clear();
    while (body.size() < length) {
        const size_t have = body.size();
        const size_t chunk = std::min(READ_CHUNK, static_cast<size_t>(length) - have);
        body.resize(have + chunk);
        const Io io = recv_exact(fd, std::span<uint8_t>(body.data() + have, chunk), deadline, nullptr, stopfd);
        if (io != Io::Ok) return io;
    }
    return Io::Ok;
}

} // namespace

std::vector<uint8_t> answer(const KeyStore& keys, std::span<const uint8_t> body, bool verbose) {
    RequestParse parsed = parse_request(body);
    if (!parsed.request) {
        if (verbose) msglog_notify(0, "refused a request of %zu bytes: %s", body.size(), status_name(parsed.error));
        return encode_error(parsed.error, status_name(parsed.error));
    }
    const Request& request = *parsed.request;
    const bool sign = request.op == static_cast<uint32_t>(Op::Sign);
    const Outcome outcome =
        sign ? keys.sign(request.keyid, request.data) : keys.verify(request.keyid, request.data, request.signature);
    if (verbose) log_request(request, outcome);
    return reply_for(outcome, sign);
}

Server::~Server() {
    stop_workers();
}

bool Server::run(int listenfd, int stopfd) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        msglog_complain(MSGLOG_SYSERR, "cannot make the stop pipe");
        return false;
    }
    m_stop_read.reset(ends[0]);
    m_stop_write.reset(ends[1]);
    std::vector<pollfd> fds;
    for (;;) {
        fds.assign({{listenfd, POLLIN, 0}, {stopfd, POLLIN, 0}});
        for (const TurnedAway& t : m_turned_away) fds.push_back({t.fd.get(), POLLIN, 0});
        const int n = ::poll(fds.data(), fds.size(), REAP_INTERVAL_MS);
        if (n < 0 && errno != EINTR) {
            msglog_complain(MSGLOG_SYSERR, "poll failed");
            break;
        }
        reap();
        if (n > 0 && fds[1].revents != 0) break;
        linger(std::span<const pollfd>(fds).subspan(2));
        if (n > 0 && fds[0].revents != 0) accept_one(listenfd);
    }
    stop_workers();
    return true;
}

void Server::turn_away(sealix::Fd client, const char* text) {
    const auto message = encode_error(Status::Busy, text);
    const ssize_t sent = ::send(client.get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(message.size()) || m_turned_away.size() >= MAX_TURNED_AWAY) return;
    ::shutdown(client.get(), SHUT_WR);
    m_turned_away.push_back(TurnedAway{std::move(client), Clock::now() + LINGER_LIMIT});
}

void Server::linger(std::span<const pollfd> ready) {
    // ready lists the turned-away clients in order, as polled; later ones were not polled.
    size_t i = 0;
    const auto now = Clock::now();
    for (auto it = m_turned_away.begin(); it != m_turned_away.end(); ++i) {
        bool done = now >= it->deadline;
        if (!done && i < ready.size() && ready[i].revents != 0) {
            uint8_t scratch[DRAIN_CHUNK];
            const ssize_t n = ::recv(it->fd.get(), scratch, sizeof scratch, MSG_DONTWAIT);
            done = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        }
        it = done ? m_turned_away.erase(it) : std::next(it);
    }
}

void Server::accept_one(int listenfd) {
    Fd client(::accept4(listenfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!client.valid()) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            msglog_complain(MSGLOG_SYSERR, "cannot accept a client");
            ::poll(nullptr, 0, ACCEPT_BACKOFF_MS);
        }
        return;
    }
    int one = 1;
    ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (m_workers.size() >= m_options.max_clients) {
        turn_away(std::move(client), "too many clients");
        return;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto owned = std::make_shared<Fd>(std::move(client));
    try {
        m_workers.push_back(Worker{std::thread(), done});
        m_workers.back().thread = std::thread([this, done, owned] {
            serve(std::move(*owned));
            done->store(true);
        });
    } catch (const std::exception&) {
        // No thread, so the connection is still ours; it closes when owned goes.
        if (!m_workers.empty() && !m_workers.back().thread.joinable()) m_workers.pop_back();
        turn_away(std::move(*owned), "cannot serve another client");
    }
}

void Server::serve(Fd client) const {
    const int fd = client.get();
    const int stopfd = m_stop_read.get();
    std::vector<uint8_t> body;
    try {
        for (;;) {
            uint8_t prefix[LENGTH_PREFIX_SIZE];
            size_t got = 0;
            Io io = recv_exact(fd, prefix, Clock::now() + IDLE_LIMIT, &got, stopfd);
            if (io == Io::Closed && got > 0) {
                send_last_error(fd, Status::Truncated, status_name(Status::Truncated), stopfd);
            }
            if (io != Io::Ok) return;
            const uint32_t length = get_u32(prefix);
            if (length > SEALIX_MAX_REQUEST) {
                send_last_error(fd, Status::TooLarge, "request of " + std::to_string(length) + " bytes is too large",
                                stopfd);
                return;
            }
            io = read_body(fd, length, stopfd, body);
            if (io == Io::Closed || io == Io::Timeout) {
                send_last_error(fd, Status::Truncated, status_name(Status::Truncated), stopfd);
            }
            if (io != Io::Ok) return;
            const auto reply = answer(m_keys, body, m_options.verbose);
            if (send_all(fd, reply, Clock::now() + REPLY_LIMIT, stopfd) != Io::Ok) return;
        }
    } catch (const std::exception& e) {
        msglog_complain(0, "client dropped: %s", e.what());
    }
}

void Server::reap() {
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = m_workers.erase(it);
        } else {
            ++it;
        }
    }
}

void Server::stop_workers() {
    m_stop_write.reset(); // every client thread's poll now sees the stop pipe readable
    for (Worker& worker : m_workers) {
        if (worker.thread.joinable()) worker.thread.join();
    }
    m_workers.clear();
}

} // namespace sealixd
