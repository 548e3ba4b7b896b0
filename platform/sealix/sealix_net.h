// Socket helpers shared by the signing client and the signing daemon: an owning file
// descriptor, "[host:]port" addresses, and reads and writes bounded by a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "keld/fd.h"

namespace sealix {

using ::Fd;

using Clock = std::chrono::steady_clock;

inline constexpr uint16_t SEALIX_DEFAULT_PORT = 6511;
inline constexpr const char* SEALIX_DEFAULT_HOST = "127.0.0.1";

// A host and a port, as given by "[host:]port".
struct Endpoint {
    std::string host;
    uint16_t port = 0;
};

// Parses "[host:]port" ("host" may be an IPv6 address in brackets). An empty or null
// text gives the defaults; ":port" or a bare port gives the default host. Returns
// nothing when the text is not of that form or the port is not a decimal number from 0
// to 65535.
std::optional<Endpoint> parse_endpoint(const char* text, const std::string& default_host, uint16_t default_port);
// "host:port", with an IPv6 address in brackets.
std::string endpoint_text(const Endpoint& endpoint);

enum class Io { Ok, Timeout, Closed, Error, Stopped };

// Waits until fd is ready for events (POLLIN or POLLOUT), the deadline passes (Timeout),
// or stopfd, when not negative, becomes readable (Stopped). Error on a poll failure.
Io wait_fd(int fd, short events, Clock::time_point deadline, int stopfd = -1);
// Writes all bytes to the non-blocking socket fd. Ok, Timeout, Error (errno set) or Stopped.
Io send_all(int fd, std::span<const uint8_t> bytes, Clock::time_point deadline, int stopfd = -1);
// Reads exactly out.size() bytes from the non-blocking socket fd; *got counts the bytes
// read. Ok, Timeout, Closed (end of stream first), Error (errno set) or Stopped.
Io recv_exact(int fd, std::span<uint8_t> out, Clock::time_point deadline, size_t* got, int stopfd = -1);
// Sets O_NONBLOCK. Returns false on failure.
bool set_nonblocking(int fd);
// Whether a connected socket at rest has been closed by its peer or has unread bytes
// (either makes it unfit for the next request).
bool socket_is_stale(int fd);
// A short text for an Io outcome other than Ok, the system error included for Error.
std::string io_text(Io outcome, int error);

}  // namespace sealix
