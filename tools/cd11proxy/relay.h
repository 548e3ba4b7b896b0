// A TCP relay on loopback for fault tests: relays each listening port to a target port,
// and on command cuts every relayed connection or stalls them in the middle of what they
// carry. Single-threaded: one poll loop over listeners, connections and the control FIFO.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keld/fd.h"

namespace cd11proxy {

using ::Fd;

// One port mapping: connections to listenPort are relayed to targetPort.
struct PortMap {
    uint16_t listenPort = 0;
    uint16_t targetPort = 0;
};

// Parses "PORT", "PORT=TARGET" or "FIRST-LAST" (each port to the same port; at most
// kMostRangePorts ports) into maps appended to out. Returns false for anything else,
// including ports outside 1..65535.
bool parsePortMap(const std::string& text, std::vector<PortMap>& out);
inline constexpr int kMostRangePorts = 1024;

// A command read from the control FIFO.
struct Command {
    enum class Kind { Cut, Stall, Resume, Stats };
    Kind kind = Kind::Stats;
    double seconds = 0.0;  // outage after a cut; length of a stall
};

// Parses one control line ("cut [SECONDS]", "stall SECONDS", "resume", "stats").
// Returns nullopt for a line that is none of them (SECONDS: 0 to kMostSeconds).
std::optional<Command> parseCommand(const std::string& line);
inline constexpr double kMostSeconds = 86400.0;

struct RelayOptions {
    in_addr listenIp{};
    in_addr targetIp{};
    std::vector<PortMap> maps;
    std::string controlPath;  // a FIFO, made when missing
};

class Relay {
public:
    using Clock = std::chrono::steady_clock;

    // Binds every listening port and opens the control FIFO. Throws std::runtime_error
    // naming the port or path that failed.
    explicit Relay(const RelayOptions& options);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Relays until stop() is called or *stopFlag becomes non-zero (checked at least every
    // kTick). Returns nothing; failures of single connections only end those.
    void run(volatile const int* stopFlag);

    // Carries out a command as if read from the FIFO.
    void apply(const Command& command);

private:
    struct Direction;
    struct Link;
    struct Listener;

    // Accepts one connection and starts connecting it to its target (or resets it in an outage).
    void acceptOn(Listener& listener);
    // Reads the control FIFO and carries out every whole line.
    void readControl();
    // Moves what the poll found ready on the link's two sockets.
    void serviceLink(Link& link, short downEvents, short upEvents);
    // Completes a connect to the target; false when it failed (the link is then closed).
    bool finishConnect(Link& link);
    // Reads from one side into d and writes d's bytes to the other; false on a socket error.
    bool pump(Link& link, Direction& d, int from, int to, short fromEvents);
    // How many of d's bytes may be written now (fewer, or none, during a stall).
    std::size_t writable(const Direction& d) const;
    void closeLink(Link& link, bool reset, const char* why);
    void endStallIfDue();
    bool stalled() const;
    bool inOutage() const;

    RelayOptions m_options;
    std::vector<std::unique_ptr<Listener>> m_listeners;
    std::vector<std::unique_ptr<Link>> m_links;
    Fd m_control;
    std::string m_controlLine;
    Clock::time_point m_stallUntil{};
    Clock::time_point m_outageUntil{};
    bool m_stallActive = false;
    uint64_t m_nextLinkId = 1;
};

}  // namespace cd11proxy
