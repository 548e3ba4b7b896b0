// The daemon's network side.
//
// Design: one event loop holds every connection and reads requests without blocking, so
// that a connection costs no thread while it is idle or while its request trickles in;
// a small pool of worker threads computes the answers (the costly part) and sends the
// replies, then hands the connection back to the loop. A connection that sends no
// request the daemon understands within a short bound after it was accepted is closed,
// one without such a request for a longer bound since its last one is closed (requests
// refused as not understood renew nothing), a request that does not arrive whole within
// its bound is answered "truncated" and closed. A reply is written without waiting: a
// client whose socket has no room for it has stopped reading its replies and is dropped.
// At most max_clients connections are held at once, max_per_address of them from one
// address; more are answered "busy" and closed.
//
// Memory: a request's body grows as its bytes arrive. Every connection may hold
// REQUEST_ALLOWANCE bytes of a request (room for a frame of the usual size); what requests
// hold beyond that comes out of one budget for all of them, request_budget bytes, until the
// request has been answered. A request that would pass the budget is answered "busy" and
// its connection closed, with a complaint: requests that trickle in on many connections
// take at most max_clients x REQUEST_ALLOWANCE + request_budget bytes in all.
#pragma once

#include <poll.h>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "keld/complaint_limiter.h"
#include "keystore.h"
#include "sealix/sealix_net.h"
#include "sealix/sealix_protocol.h"

namespace sealixd {

// The response message for one request body (length prefix included). *understood, when
// given, is set to whether the body was a request of this protocol (a refusal for a bad
// key or signature counts as understood; a malformed body, another version or an
// unknown operation does not).
std::vector<uint8_t> answer(const KeyStore& keys, std::span<const uint8_t> body, bool verbose,
                            bool* understood = nullptr);

// What any connection may hold of a request without drawing on the shared budget.
inline constexpr size_t REQUEST_ALLOWANCE = 64 * 1024;

struct ServerOptions {
    size_t max_clients = 512;      // connections held at once, idle ones included
    size_t max_per_address = 128;  // of those, from one client address
    size_t workers = 4;            // requests answered at once
    // Bytes that requests hold beyond their allowance, all together: four of the largest.
    size_t request_budget = 4 * sealix::SEALIX_MAX_REQUEST;
    bool verbose = false;
};

class Server {
public:
    Server(const KeyStore& keys, ServerOptions options) : m_keys(keys), m_options(options) {}
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves clients on the listening socket until stopfd becomes readable, then stops
    // the workers and returns. Returns false when the server could not start.
    bool run(int listenfd, int stopfd);

private:
    // One connection and the request it is reading.
    struct Client {
        sealix::Fd fd;
        std::string address;                   // the peer's address, as counted in m_per_address
        sealix::Clock::time_point deadline;    // of the idle wait or of the request under way
        sealix::Clock::time_point idle_until;  // a request understood must come by then
        bool understood = false;               // the last request served was understood
        uint8_t prefix[4] = {};
        size_t prefix_got = 0;
        std::vector<uint8_t> body;
        size_t body_got = 0;
        size_t charged = 0;  // of the body's room, taken from the budget
    };
    using ClientPtr = std::unique_ptr<Client>;

    // A client turned away: it gets a last reply and time to read it before the close.
    struct TurnedAway {
        sealix::Fd fd;
        sealix::Clock::time_point deadline;
    };

    enum class ReadState { Waiting, Whole, Done };

    bool start_workers();
    void accept_one(int listenfd);
    // Reads what the client has sent; Whole once a request is complete, Done when the
    // client is to be dropped (after a last error reply where one is due).
    ReadState read_some(Client& client);
    // Sends a last reply without waiting and keeps the connection a moment for the
    // peer to read it.
    void turn_away(sealix::Fd client, const std::vector<uint8_t>& message);
    // Drops the turned-away clients that have closed or whose time is up.
    void linger(std::span<const struct pollfd> ready);
    void take_back_served();
    void drop_expired();
    // Makes room in the client's body for size bytes of a request of length bytes, from the
    // budget where the room passes the allowance; false when the budget has none left.
    bool grow_body(Client& client, size_t size, size_t length);
    // Gives the budget back what the client's body took from it.
    void release_body(Client& client);
    // Releases the client's place in its address's count and its share of the budget; for
    // every client that ends.
    void forget(Client& client);
    // Logs a complaint of the kind, or counts it when one of that kind was logged lately.
    void complain(const std::string& kind, const std::string& text);
    void worker();
    // Answers the client's request without waiting for room to write the reply; false
    // when the connection is to be closed.
    bool serve(Client& client) const;
    void stop_workers();
    size_t held() const;
    int poll_wait_ms() const;

    const KeyStore& m_keys;
    ServerOptions m_options;
    std::unordered_map<std::string, size_t> m_per_address;  // connections held per address; the loop's alone
    std::list<ClientPtr> m_idle;                            // waiting for (the rest of) a request; the loop's alone
    std::list<TurnedAway> m_turned_away;
    size_t m_budget_used = 0;  // taken by request bodies beyond their allowance; the loop's alone
    ComplaintLimiter m_complaints;
    sealix::Fd m_wake_read;  // a worker writes a byte after it has handed a client back
    sealix::Fd m_wake_write;

    // Shared with the workers, under m_mutex.
    mutable std::mutex m_mutex;
    std::condition_variable m_work;
    std::deque<ClientPtr> m_requests;  // whole requests waiting for a worker
    std::vector<ClientPtr> m_served;   // connections handed back to the loop, closed ones included
    size_t m_in_service = 0;           // requests taken by workers, not yet handed back
    bool m_stopping = false;
    std::vector<std::thread> m_workers;
};

}  // namespace sealixd
