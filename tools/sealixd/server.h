// The daemon's network side: accepts clients on a listening socket and serves each in a
// thread of its own, at most a fixed number at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <poll.h>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "keystore.h"
#include "sealix/sealix_net.h"

namespace sealixd {

// The response message for one request body (length prefix included).
std::vector<uint8_t> answer(const KeyStore& keys, std::span<const uint8_t> body, bool verbose);

struct ServerOptions {
    size_t max_clients = 32;
    bool verbose = false;
};

class Server {
public:
    Server(const KeyStore& keys, ServerOptions options) : m_keys(keys), m_options(options) {}
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves clients on the listening socket until stopfd becomes readable, then stops
    // every client thread and returns. Returns false when the server could not start.
    bool run(int listenfd, int stopfd);

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    // A client turned away: it gets a last reply and time to read it before the close.
    struct TurnedAway {
        sealix::Fd fd;
        sealix::Clock::time_point deadline;
    };

    void accept_one(int listenfd);
    // Answers "busy" and keeps the connection until the client has read that.
    void turn_away(sealix::Fd client, const char* text);
    // Drops the turned-away clients that have closed or whose time is up.
    void linger(std::span<const struct pollfd> ready);
    void serve(sealix::Fd client) const;
    // Joins the threads whose clients are gone.
    void reap();
    void stop_workers();

    const KeyStore& m_keys;
    ServerOptions m_options;
    std::list<Worker> m_workers;
    std::list<TurnedAway> m_turned_away;
    sealix::Fd m_stop_read;  // readable once m_stop_write is closed: tells client threads to end
    sealix::Fd m_stop_write;
};

} // namespace sealixd
