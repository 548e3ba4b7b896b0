// The signing client: one handle per service address, shared by any number of threads.
// Each call takes an idle connection from the handle's pool (or opens one), sends one
// request and reads one response, all within one deadline, and gives the connection back.
// A handle holds at most SEALIX_MAX_CONNECTIONS connections: the service bounds the
// connections of one address, which every program on a host shares, so a call that finds
// them all in use waits for one to be given back, until its deadline.
#include "sealix/sealix.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keld/byteorder.h"
#include "keld/msglog.h"
#include "sealix/sealix_net.h"
#include "sealix/sealix_protocol.h"

using namespace sealix;

namespace {

constexpr double DEFAULT_TIMEOUT_SEC = 5.0;
constexpr double MIN_TIMEOUT_SEC = 0.01;     // below this every call would fail on rounding
constexpr double MAX_TIMEOUT_SEC = 86400.0;  // keeps the deadline arithmetic finite
constexpr size_t MAX_ERROR_TEXT = 200;       // of a service's error text in a complaint
constexpr size_t MAX_COMPLAINT = 1024;       // a complaint's text (addresses, error texts) is cut here

// Kinds of complaints, for a complainer that counts them by kind.
constexpr const char* KIND_UNREACHABLE = "signing service not reached";
constexpr const char* KIND_MALFORMED = "signing service reply malformed";
constexpr const char* KIND_ARGUMENT = "signing request not made";
constexpr int ATTEMPTS = 2;  // a pooled connection found dead is retried once, fresh

struct SocketAddress {
    sockaddr_storage addr{};
    socklen_t len = 0;
    int family = AF_UNSPEC;
};
using AddressList = std::vector<SocketAddress>;

// One host-name lookup, run in its own thread so that a caller can stop waiting for it.
struct Lookup {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::shared_ptr<const AddressList> addresses;
    std::string error;
};

// What one exchange with the service gave.
struct Reply {
    int code = 0;  // 0, or a SEALIX_ERR_ value
    Status status = Status::Ok;
    uint32_t verdict = 0;
    std::vector<uint8_t> blob;
};

Reply failed(int code) {
    Reply reply;
    reply.code = code;
    return reply;
}

double normalised_timeout(double timeout) {
    if (!(timeout > 0.0)) return DEFAULT_TIMEOUT_SEC;  // NaN included
    if (timeout < MIN_TIMEOUT_SEC) return MIN_TIMEOUT_SEC;
    return timeout > MAX_TIMEOUT_SEC ? MAX_TIMEOUT_SEC : timeout;
}

// Resolves host and port; numeric_only forbids a name-service query. Sets error on failure.
std::shared_ptr<const AddressList> resolve(const Endpoint& endpoint, bool numeric_only, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (numeric_only ? AI_NUMERICHOST : 0);
    addrinfo* found = nullptr;
    const std::string port = std::to_string(endpoint.port);
    const int rc = ::getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        error = std::string("cannot resolve host: ") + ::gai_strerror(rc);
        return nullptr;
    }
    auto list = std::make_shared<AddressList>();
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SocketAddress a;
        std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
        a.len = ai->ai_addrlen;
        a.family = ai->ai_family;
        list->push_back(a);
    }
    ::freeaddrinfo(found);
    if (list->empty()) error = "no usable address for host";
    return list->empty() ? nullptr : list;
}

// Starts a lookup in a detached thread that owns its share of the result.
std::shared_ptr<Lookup> start_lookup(const Endpoint& endpoint) {
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, endpoint] {
        std::string error;
        auto addresses = resolve(endpoint, false, error);
        std::lock_guard lock(lookup->mutex);
        lookup->addresses = std::move(addresses);
        lookup->error = std::move(error);
        lookup->done = true;
        lookup->cv.notify_all();
    }).detach();
    return lookup;
}

// One non-blocking connection attempt to addr. Returns the socket, or an invalid Fd
// with error set.
Fd connect_one(const SocketAddress& addr, Clock::time_point deadline, std::string& error) {
    Fd fd(::socket(addr.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        error = io_text(Io::Error, errno);
        return Fd();
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr.addr), addr.len) != 0) {
        if (errno != EINPROGRESS) {
            error = io_text(Io::Error, errno);
            return Fd();
        }
        const Io ready = wait_fd(fd.get(), POLLOUT, deadline);
        int soerror = 0;
        socklen_t len = sizeof soerror;
        if (ready != Io::Ok) {
            error = "connect " + io_text(ready, errno);
            return Fd();
        }
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerror, &len) != 0 || soerror != 0) {
            error = io_text(Io::Error, soerror != 0 ? soerror : errno);
            return Fd();
        }
    }
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Printable, bounded copy of a service's error text.
std::string printable(const std::vector<uint8_t>& blob) {
    std::string out;
    for (size_t i = 0; i < blob.size() && out.size() < MAX_ERROR_TEXT; ++i) {
        const unsigned char c = blob[i];
        out += (c >= ' ' && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    return out;
}

}  // namespace

struct Sealix {
    Endpoint endpoint;
    std::string address;  // endpoint as text, for log lines
    Clock::duration timeout{};
    std::atomic<int> verbose{0};
    sealix_complainer complainer = nullptr;  // set before the handle is shared
    void* complainerArg = nullptr;

    std::mutex mutex;               // guards everything below
    std::condition_variable freed;  // a connection was given back or closed
    std::vector<Fd> idle;
    size_t held = 0;  // connections open, idle or in a call; at most SEALIX_MAX_CONNECTIONS
    std::shared_ptr<const AddressList> addresses;
    bool numeric = false;  // addresses came from a numeric host and never go stale
    std::shared_ptr<Lookup> lookup;

    // The service's addresses, waiting for a lookup until the deadline. Sets error on failure.
    std::shared_ptr<const AddressList> resolved(Clock::time_point deadline, std::string& error);
    // Forgets looked-up addresses after they failed, so that the next call looks again.
    void forget_addresses();
    // A connection: an idle one (pooled set true) or a new one in a free place, waiting
    // for one until the deadline. Sets error on failure. Every connection returned goes
    // back through give_back or drop.
    Fd connection(bool allow_pooled, Clock::time_point deadline, bool& pooled, std::string& error);
    void give_back(Fd fd);
    // Closes a connection that is not to be used again and frees its place.
    void drop(Fd fd);
    // Sends the request and reads the response. Failures are complained about.
    Reply exchange(const std::vector<uint8_t>& request, const char* what, uint32_t keyid);
    // A complaint of the kind, to the complainer or else to the message log.
    void complain(const char* kind, const char* format, ...) __attribute__((format(printf, 3, 4)));
};

void Sealix::complain(const char* kind, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char text[MAX_COMPLAINT];
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (complainer != nullptr) complainer(kind, text, complainerArg);
    else msglog_complain(0, "%s", text);
}

std::shared_ptr<const AddressList> Sealix::resolved(Clock::time_point deadline, std::string& error) {
    std::shared_ptr<Lookup> pending;
    {
        std::lock_guard lock(mutex);
        if (addresses) return addresses;
        if (!lookup) lookup = start_lookup(endpoint);
        pending = lookup;
    }
    std::unique_lock wait(pending->mutex);
    if (!pending->cv.wait_until(wait, deadline, [&] { return pending->done; })) {
        error = "host lookup timed out";
        return nullptr;
    }
    auto found = pending->addresses;
    error = pending->error;
    wait.unlock();
    std::lock_guard lock(mutex);
    if (lookup == pending) lookup.reset();
    if (found && !addresses) addresses = found;
    return found;
}

void Sealix::forget_addresses() {
    std::lock_guard lock(mutex);
    if (!numeric) addresses.reset();
}

Fd Sealix::connection(bool allow_pooled, Clock::time_point deadline, bool& pooled, std::string& error) {
    pooled = false;
    {
        std::unique_lock lock(mutex);
        for (;;) {
            if (allow_pooled && !idle.empty()) {
                Fd fd = std::move(idle.back());
                idle.pop_back();
                if (socket_is_stale(fd.get())) break;  // closed here; a new connection takes its place
                pooled = true;
                return fd;
            }
            if (held < static_cast<size_t>(SEALIX_MAX_CONNECTIONS)) {
                ++held;
                break;
            }
            if (!idle.empty()) {  // a new connection is wanted: an idle one gives its place
                idle.erase(idle.begin());
                break;
            }
            if (freed.wait_until(lock, deadline) == std::cv_status::timeout) {
                error = "all " + std::to_string(SEALIX_MAX_CONNECTIONS) + " connections of the client stayed in use";
                return Fd();
            }
        }
    }
    auto list = resolved(deadline, error);
    if (list) {
        for (const SocketAddress& addr : *list) {
            Fd fd = connect_one(addr, deadline, error);
            if (fd.valid()) return fd;
        }
        forget_addresses();
    }
    drop(Fd());
    return Fd();
}

void Sealix::give_back(Fd fd) {
    std::lock_guard lock(mutex);
    idle.push_back(std::move(fd));
    freed.notify_one();
}

void Sealix::drop(Fd fd) {
    fd.reset();
    std::lock_guard lock(mutex);
    --held;
    freed.notify_one();
}

namespace {

// A connection in a call: given back to the pool by keep(), else closed at the end of the call.
class Lease {
public:
    Lease(Sealix& owner, Fd fd) : m_owner(owner), m_fd(std::move(fd)) {}
    ~Lease() {
        if (m_fd.valid()) m_owner.drop(std::move(m_fd));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    int fd() const { return m_fd.get(); }
    void keep() { m_owner.give_back(std::move(m_fd)); }

private:
    Sealix& m_owner;
    Fd m_fd;
};

}  // namespace

Reply Sealix::exchange(const std::vector<uint8_t>& request, const char* what, uint32_t keyid) {
    const auto deadline = Clock::now() + timeout;
    std::string error;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        bool pooled = false;
        Fd fd = connection(attempt == 0, deadline, pooled, error);
        if (!fd.valid()) break;
        Lease lease(*this, std::move(fd));
        Io io = send_all(lease.fd(), request, deadline);
        uint8_t prefix[LENGTH_PREFIX_SIZE];
        size_t got = 0;
        if (io == Io::Ok) io = recv_exact(lease.fd(), prefix, deadline, &got);
        if (io != Io::Ok) {
            error = io_text(io, errno);
            // The service may have closed a connection that waited in the pool.
            if (pooled && got == 0 && (io == Io::Closed || io == Io::Error)) continue;
            break;
        }
        const uint32_t length = be32_get(prefix);
        if (length < RESPONSE_FIXED_SIZE || length > SEALIX_MAX_RESPONSE) {
            complain(KIND_MALFORMED, "sealix: reply of %u bytes from the signing service at '%s' is malformed", length,
                     address.c_str());
            return failed(SEALIX_ERR_PROTOCOL);
        }
        std::vector<uint8_t> body(length);
        io = recv_exact(lease.fd(), body, deadline, &got);
        if (io != Io::Ok) {
            error = io_text(io, errno);
            break;
        }
        auto response = parse_response(body);
        if (!response) {
            complain(KIND_MALFORMED, "sealix: malformed reply from the signing service at '%s'", address.c_str());
            return failed(SEALIX_ERR_PROTOCOL);
        }
        Reply reply{0, response->status, response->verdict,
                    std::vector<uint8_t>(response->blob.begin(), response->blob.end())};
        if (response->status == Status::Ok || response->status == Status::UnknownKey ||
            response->status == Status::KeyUnusable || response->status == Status::CryptoFailure) {
            lease.keep();  // the service keeps such a connection open
        }
        return reply;
    }
    complain(KIND_UNREACHABLE, "sealix: cannot %s under key %u: signing service at '%s' not reached: %s", what, keyid,
             address.c_str(), error.c_str());
    return failed(SEALIX_ERR_UNREACHABLE);
}

namespace {

// The result code for a refusal by the service, after a complaint.
int refusal(Sealix* handle, const Reply& reply, const char* what, uint32_t keyid) {
    // One kind per refusal: a peer's frames under a key the service does not know keep
    // no other refusal from being told.
    const std::string kind = std::string("signing service refused: ") + status_name(reply.status);
    handle->complain(kind.c_str(), "sealix: signing service at '%s' cannot %s under key %u: %s (%s)",
                     handle->address.c_str(), what, keyid, status_name(reply.status), printable(reply.blob).c_str());
    return reply.status == Status::UnknownKey ? SEALIX_ERR_UNKNOWN_KEY : SEALIX_ERR_REFUSED;
}

// Checks the arguments shared by both calls; complains about an oversized range.
bool range_ok(Sealix* handle, const void* data, size_t n) {
    if (handle == nullptr || (data == nullptr && n > 0)) return false;
    if (n > SEALIX_MAX_DATA) {
        handle->complain(KIND_ARGUMENT, "sealix: %zu bytes are more than the %zu that can be signed or verified", n,
                         SEALIX_MAX_DATA);
        return false;
    }
    return true;
}

std::span<const uint8_t> bytes_of(const void* p, size_t n) {
    return n == 0 ? std::span<const uint8_t>() : std::span<const uint8_t>(static_cast<const uint8_t*>(p), n);
}

}  // namespace

Sealix* sealix_create(const char* address, int /*flags*/, double timeout) {
    auto endpoint = parse_endpoint(address, SEALIX_DEFAULT_HOST, SEALIX_DEFAULT_PORT);
    if (!endpoint || endpoint->port == 0 || endpoint->host.empty()) {
        msglog_complain(0, "sealix: signing service address '%s' not understood (expected [host:]port)",
                        address != nullptr ? address : "");
        return nullptr;
    }
    auto* handle = new Sealix;
    handle->endpoint = *endpoint;
    handle->address = endpoint_text(*endpoint);
    handle->timeout =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(normalised_timeout(timeout)));
    std::string ignored;
    handle->addresses = resolve(*endpoint, true, ignored);
    handle->numeric = handle->addresses != nullptr;
    return handle;
}

void sealix_set_complainer(Sealix* handle, sealix_complainer complain, void* arg) {
    if (handle == nullptr) return;
    handle->complainer = complain;
    handle->complainerArg = arg;
}

void sealix_set_verbose(Sealix* handle, int verbose) {
    if (handle != nullptr) handle->verbose.store(verbose != 0 ? 1 : 0);
}

int sealix_sign(Sealix* handle, uint32_t keyid, const void* data, size_t n, void* signature, int* sigsize) {
    if (!range_ok(handle, data, n) || signature == nullptr || sigsize == nullptr || *sigsize < 0) {
        return SEALIX_ERR_ARGUMENT;
    }
    const auto request = encode_request(Op::Sign, keyid, bytes_of(data, n));
    Reply reply = handle->exchange(request, "sign", keyid);
    if (reply.code != 0) return reply.code;
    if (reply.status != Status::Ok) return refusal(handle, reply, "sign", keyid);
    if (reply.blob.empty()) {
        handle->complain(KIND_MALFORMED, "sealix: signing service at '%s' returned an empty signature",
                         handle->address.c_str());
        return SEALIX_ERR_PROTOCOL;
    }
    if (reply.blob.size() > static_cast<size_t>(*sigsize)) {
        handle->complain(KIND_ARGUMENT, "sealix: signature of %zu bytes under key %u does not fit in %d bytes",
                         reply.blob.size(), keyid, *sigsize);
        return SEALIX_ERR_SMALL_BUFFER;
    }
    std::memcpy(signature, reply.blob.data(), reply.blob.size());
    *sigsize = static_cast<int>(reply.blob.size());
    if (handle->verbose.load()) {
        msglog_notify(0, "sealix: signed %zu bytes under key %u at '%s' (%d-byte signature)", n, keyid,
                      handle->address.c_str(), *sigsize);
    }
    return 0;
}

int sealix_verify(Sealix* handle, uint32_t keyid, const void* data, size_t n, const void* signature, int sigsize) {
    if (!range_ok(handle, data, n) || sigsize < 0 || (signature == nullptr && sigsize > 0)) {
        return SEALIX_ERR_ARGUMENT;
    }
    if (sigsize > SEALIX_MAX_SIGNATURE) {
        handle->complain(KIND_ARGUMENT, "sealix: signature of %d bytes is longer than %d", sigsize,
                         SEALIX_MAX_SIGNATURE);
        return SEALIX_ERR_ARGUMENT;
    }
    const auto request =
        encode_request(Op::Verify, keyid, bytes_of(data, n), bytes_of(signature, static_cast<size_t>(sigsize)));
    Reply reply = handle->exchange(request, "verify", keyid);
    if (reply.code != 0) return reply.code;
    if (reply.status != Status::Ok) return refusal(handle, reply, "verify", keyid);
    const int verdict = reply.verdict == 1 ? 1 : 0;
    if (handle->verbose.load()) {
        msglog_notify(0, "sealix: %zu bytes under key %u at '%s': signature %s", n, keyid, handle->address.c_str(),
                      verdict == 1 ? "good" : "bad");
    }
    return verdict;
}

void sealix_free(Sealix* handle) { delete handle; }
