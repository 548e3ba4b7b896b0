#include "server.h"

#include <arpa/inet.h>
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

#include "keld/byteorder.h"
#include "keld/msglog.h"
#include "sealix/sealix_protocol.h"

namespace sealixd {

using namespace sealix;

namespace {

// A new client with no request understood this long is dropped.
constexpr auto FIRST_REQUEST_LIMIT = std::chrono::seconds(5);
// A client with no request understood this long since its last one is dropped.
constexpr auto IDLE_LIMIT = std::chrono::seconds(60);
constexpr auto REQUEST_LIMIT = std::chrono::seconds(30);  // from a request's first byte to its end
constexpr int LOOP_INTERVAL_MS = 1000;
constexpr int ACCEPT_BACKOFF_MS = 100;                  // after accept fails for lack of descriptors
constexpr size_t READ_CHUNK = 64 * 1024;                // a body grows as its bytes arrive
constexpr auto LINGER_LIMIT = std::chrono::seconds(1);  // for the peer to read a last reply
constexpr size_t DRAIN_CHUNK = 4096;
constexpr size_t MAX_TURNED_AWAY = 64;  // clients turned away, lingering at once
// The send buffer of a client's socket: room for hundreds of replies (each under 100
// bytes), so that a client that reads them never waits, while one that leaves them
// unread is found out after that many, not after megabytes of them.
constexpr int CLIENT_SEND_BUFFER = 64 * 1024;

// A request's body grows by at most twice its room at a time, and never beyond its length.
size_t room_for(size_t size, size_t length, size_t room) { return std::min(length, std::max(size, 2 * room)); }

// What a body's room takes from the shared budget.
size_t budget_share(size_t room) { return room > REQUEST_ALLOWANCE ? room - REQUEST_ALLOWANCE : 0; }

// The printable form of a key of the count per address (address_key below).
std::string address_text(const std::string& key) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (key.size() == sizeof(in_addr)) ::inet_ntop(AF_INET, key.data(), text, sizeof text);
    if (key.size() == sizeof(in6_addr)) ::inet_ntop(AF_INET6, key.data(), text, sizeof text);
    return text;
}

const char* op_name(uint32_t op) { return op == static_cast<uint32_t>(Op::Sign) ? "sign" : "verify"; }

std::vector<uint8_t> reply_for(const Outcome& outcome, bool sign) {
    if (outcome.status != Status::Ok) return encode_error(outcome.status, outcome.error);
    return sign ? encode_response(Status::Ok, 0, outcome.signature) : encode_response(Status::Ok, outcome.verdict);
}

void log_request(const Request& request, const Outcome& outcome) {
    if (outcome.status != Status::Ok) {
        msglog_notify(0, "%s under key %u, %zu bytes: %s (%s)", op_name(request.op), request.keyid, request.data.size(),
                      status_name(outcome.status), outcome.error.c_str());
    } else if (request.op == static_cast<uint32_t>(Op::Sign)) {
        msglog_notify(0, "sign under key %u, %zu bytes: %zu-byte signature", request.keyid, request.data.size(),
                      outcome.signature.size());
    } else {
        msglog_notify(0, "verify under key %u, %zu bytes: %s", request.keyid, request.data.size(),
                      outcome.verdict == 1 ? "good" : "bad");
    }
}

}  // namespace

std::vector<uint8_t> answer(const KeyStore& keys, std::span<const uint8_t> body, bool verbose, bool* understood) {
    RequestParse parsed = parse_request(body);
    if (understood != nullptr) *understood = parsed.request.has_value();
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

Server::~Server() { stop_workers(); }

bool Server::run(int listenfd, int stopfd) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        msglog_complain(MSGLOG_SYSERR, "cannot make the wake pipe");
        return false;
    }
    m_wake_read.reset(ends[0]);
    m_wake_write.reset(ends[1]);
    if (!start_workers()) return false;

    std::vector<pollfd> fds;
    std::vector<std::list<ClientPtr>::iterator> polled;
    for (;;) {
        fds.assign({{listenfd, POLLIN, 0}, {stopfd, POLLIN, 0}, {m_wake_read.get(), POLLIN, 0}});
        for (const TurnedAway& t : m_turned_away) fds.push_back({t.fd.get(), POLLIN, 0});
        const size_t first_client = fds.size();
        polled.clear();
        for (auto it = m_idle.begin(); it != m_idle.end(); ++it) {
            fds.push_back({(*it)->fd.get(), POLLIN, 0});
            polled.push_back(it);
        }
        const int n = ::poll(fds.data(), fds.size(), poll_wait_ms());
        if (n < 0 && errno != EINTR) {
            msglog_complain(MSGLOG_SYSERR, "poll failed");
            break;
        }
        if (n > 0 && fds[1].revents != 0) break;
        linger(std::span<const pollfd>(fds).subspan(3, first_client - 3));
        // Only this loop removes waiting clients, so the polled positions are still valid.
        for (size_t k = 0; n > 0 && k < polled.size(); ++k) {
            if (fds[first_client + k].revents == 0) continue;
            const ReadState state = read_some(**polled[k]);
            if (state == ReadState::Waiting) continue;
            ClientPtr client = std::move(*polled[k]);
            m_idle.erase(polled[k]);
            if (state == ReadState::Whole) {
                std::lock_guard lock(m_mutex);
                m_requests.push_back(std::move(client));
                m_work.notify_one();
            } else {
                forget(*client);
            }
        }
        take_back_served();
        drop_expired();
        if (n > 0 && fds[0].revents != 0) accept_one(listenfd);
    }
    stop_workers();
    for (const std::string& line : m_complaints.summary()) msglog_complain(0, "%s", line.c_str());
    return true;
}

bool Server::start_workers() {
    const size_t count = std::max<size_t>(1, m_options.workers);
    try {
        for (size_t i = 0; i < count; ++i) m_workers.emplace_back([this] { worker(); });
    } catch (const std::exception&) {
        if (m_workers.empty()) {
            msglog_complain(0, "cannot start a worker thread");
            return false;
        }
    }
    return true;
}

size_t Server::held() const {
    std::lock_guard lock(m_mutex);
    return m_idle.size() + m_requests.size() + m_in_service + m_served.size();
}

// Until the nearest deadline of a waiting client, at most LOOP_INTERVAL_MS.
int Server::poll_wait_ms() const {
    auto wait = std::chrono::milliseconds(LOOP_INTERVAL_MS);
    const auto now = Clock::now();
    for (const ClientPtr& client : m_idle) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(client->deadline - now) +
                          std::chrono::milliseconds(1);
        wait = std::min(wait, std::max(left, std::chrono::milliseconds(0)));
    }
    return static_cast<int>(wait.count());
}

void Server::take_back_served() {
    uint8_t scratch[64];
    while (::read(m_wake_read.get(), scratch, sizeof scratch) > 0) {}
    std::vector<ClientPtr> served;
    {
        std::lock_guard lock(m_mutex);
        served.swap(m_served);
    }
    const auto now = Clock::now();
    for (ClientPtr& client : served) {
        release_body(*client);
        if (!client->fd.valid()) {
            forget(*client);
            continue;
        }
        // Only a request understood renews the wait: a peer that sends refused ones keeps no place.
        if (client->understood) client->idle_until = now + IDLE_LIMIT;
        client->deadline = client->idle_until;
        m_idle.push_back(std::move(client));
    }
}

bool Server::grow_body(Client& client, size_t size, size_t length) {
    if (size > client.body.capacity()) {
        const size_t room = room_for(size, length, client.body.capacity());
        const size_t more = budget_share(room) - client.charged;
        if (more > m_options.request_budget - m_budget_used) return false;
        client.body.reserve(room);
        m_budget_used += more;
        client.charged += more;
    }
    client.body.resize(size);
    return true;
}

void Server::release_body(Client& client) {
    m_budget_used -= client.charged;
    client.charged = 0;
}

void Server::forget(Client& client) {
    release_body(client);
    const auto it = m_per_address.find(client.address);
    if (it == m_per_address.end()) return;
    if (--it->second == 0) m_per_address.erase(it);
}

// A client that sent nothing in time is closed; one whose request did not arrive whole in
// time is told so first.
void Server::drop_expired() {
    const auto now = Clock::now();
    for (auto it = m_idle.begin(); it != m_idle.end();) {
        Client& client = **it;
        if (now < client.deadline) {
            ++it;
            continue;
        }
        if (client.prefix_got > 0)
            turn_away(std::move(client.fd), encode_error(Status::Truncated, status_name(Status::Truncated)));
        forget(client);
        it = m_idle.erase(it);
    }
}

Server::ReadState Server::read_some(Client& client) {
    const int fd = client.fd.get();
    for (;;) {
        uint8_t* into = nullptr;
        size_t want = 0;
        if (client.prefix_got < LENGTH_PREFIX_SIZE) {
            into = client.prefix + client.prefix_got;
            want = LENGTH_PREFIX_SIZE - client.prefix_got;
        } else {
            // The body grows as its bytes arrive, not by what the prefix claims.
            const size_t length = be32_get(client.prefix);
            if (client.body_got == length) return ReadState::Whole;
            const size_t chunk = std::min(READ_CHUNK, length - client.body_got);
            if (client.body.size() < client.body_got + chunk && !grow_body(client, client.body_got + chunk, length)) {
                complain("request memory",
                         "refused a request of " + std::to_string(length) + " bytes from " +
                             address_text(client.address) + ": the requests under way take " +
                             std::to_string(m_budget_used) + " of the " + std::to_string(m_options.request_budget) +
                             " bytes they share beyond the first " + std::to_string(REQUEST_ALLOWANCE) + " of each");
                turn_away(std::move(client.fd), encode_error(Status::Busy, "too many requests held at once"));
                return ReadState::Done;
            }
            into = client.body.data() + client.body_got;
            want = chunk;
        }
        const ssize_t n = ::recv(fd, into, want, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return ReadState::Waiting;
        if (n <= 0) {
            // The end of the stream in the middle of a request: the request is cut short.
            if (n == 0 && client.prefix_got > 0)
                turn_away(std::move(client.fd), encode_error(Status::Truncated, status_name(Status::Truncated)));
            return ReadState::Done;
        }
        if (client.prefix_got == 0 && client.body_got == 0) client.deadline = Clock::now() + REQUEST_LIMIT;
        if (client.prefix_got < LENGTH_PREFIX_SIZE) {
            client.prefix_got += static_cast<size_t>(n);
            if (client.prefix_got == LENGTH_PREFIX_SIZE) {
                const uint32_t length = be32_get(client.prefix);
                if (length > SEALIX_MAX_REQUEST) {
                    complain("request too large", "refused a request announced as " + std::to_string(length) +
                                                      " bytes from " + address_text(client.address) +
                                                      ": the largest a client sends is " +
                                                      std::to_string(SEALIX_MAX_REQUEST));
                    turn_away(
                        std::move(client.fd),
                        encode_error(Status::TooLarge, "request of " + std::to_string(length) + " bytes is too large"));
                    return ReadState::Done;
                }
                if (length == 0) return ReadState::Whole;
            }
        } else {
            client.body_got += static_cast<size_t>(n);
            if (client.body_got == be32_get(client.prefix)) return ReadState::Whole;
        }
    }
}

void Server::complain(const std::string& kind, const std::string& text) {
    if (auto line = m_complaints.admit(kind, text)) msglog_complain(0, "%s", line->c_str());
}

void Server::worker() {
    for (;;) {
        ClientPtr client;
        {
            std::unique_lock lock(m_mutex);
            m_work.wait(lock, [this] { return m_stopping || !m_requests.empty(); });
            if (m_stopping) return;
            client = std::move(m_requests.front());
            m_requests.pop_front();
            ++m_in_service;
        }
        const bool keep = serve(*client);
        client->prefix_got = 0;
        client->body_got = 0;
        client->body.clear();
        client->body.shrink_to_fit();
        if (!keep) client->fd.reset();
        {
            // The loop takes back closed connections too: it keeps the count per address.
            std::lock_guard lock(m_mutex);
            --m_in_service;
            m_served.push_back(std::move(client));
        }
        const uint8_t byte = 1;
        (void)!::write(m_wake_write.get(), &byte, 1);
    }
}

bool Server::serve(Client& client) const {
    try {
        const auto body = std::span<const uint8_t>(client.body.data(), client.body_got);
        const auto reply = answer(m_keys, body, m_options.verbose, &client.understood);
        // Replies are small: a socket with no room for one belongs to a client that has left
        // its replies unread, and a worker never waits for it.
        const ssize_t sent = ::send(client.fd.get(), reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(reply.size())) return true;
        // Reset the connection rather than close it: a closing handshake would queue behind
        // the unread replies and never reach a peer that does not read, which would then
        // never learn that it was dropped.
        const struct linger abort_on_close = {1, 0};
        ::setsockopt(client.fd.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
        if (m_options.verbose) msglog_notify(0, "dropped a client that does not read its replies");
        return false;
    } catch (const std::exception& e) {
        msglog_complain(0, "client dropped: %s", e.what());
        return false;
    }
}

void Server::turn_away(sealix::Fd client, const std::vector<uint8_t>& message) {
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

namespace {

// The peer's address without its port, as a key for the count per address.
std::string address_key(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
        return std::string(reinterpret_cast<const char*>(&in.sin_addr), sizeof in.sin_addr);
    }
    if (addr.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr))
            return std::string(reinterpret_cast<const char*>(&in6.sin6_addr) + 12, 4);
        return std::string(reinterpret_cast<const char*>(&in6.sin6_addr), sizeof in6.sin6_addr);
    }
    return {};
}

}  // namespace

void Server::accept_one(int listenfd) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    Fd client(::accept4(listenfd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!client.valid()) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            msglog_complain(MSGLOG_SYSERR, "cannot accept a client");
            ::poll(nullptr, 0, ACCEPT_BACKOFF_MS);
        }
        return;
    }
    int one = 1;
    ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &CLIENT_SEND_BUFFER, sizeof CLIENT_SEND_BUFFER);
    if (held() >= m_options.max_clients) {
        turn_away(std::move(client), encode_error(Status::Busy, "too many clients"));
        return;
    }
    std::string address = address_key(peer);
    const auto counted = m_per_address.find(address);
    if (counted != m_per_address.end() && counted->second >= std::max<size_t>(1, m_options.max_per_address)) {
        turn_away(std::move(client), encode_error(Status::Busy, "too many clients from this address"));
        return;
    }
    auto entry = std::make_unique<Client>();
    entry->fd = std::move(client);
    entry->idle_until = Clock::now() + FIRST_REQUEST_LIMIT;
    entry->deadline = entry->idle_until;
    ++m_per_address[address];
    entry->address = std::move(address);
    m_idle.push_back(std::move(entry));
}

void Server::stop_workers() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_work.notify_all();
    for (std::thread& worker : m_workers) {
        if (worker.joinable()) worker.join();
    }
    m_workers.clear();
}

}  // namespace sealixd
