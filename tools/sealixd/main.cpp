// sealixd: the signing daemon. Signs and verifies byte ranges under the keys of a key
// directory for the clients of the sealix library.
//
//   sealixd -k KEYDIR [-a [HOST:]PORT] [-c MAXCLIENTS] [-p PERADDRESS] [-v]
//
// Listens on HOST:PORT (default 127.0.0.1:6511; port 0 picks a free port), prints
// "sealixd listening on HOST:PORT" on standard output once it accepts clients, and runs
// until SIGTERM or SIGINT.
#include <netdb.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "keld/msglog.h"
#include "keld/options.h"
#include "keld/process.h"
#include "keld/usage.h"
#include "server.h"

using namespace sealix;

namespace {

// The backlog of pending connections given to listen().
constexpr int LISTEN_BACKLOG = 64;
// The upper bound for both -c and -p, as parse_count enforces.
constexpr long MAX_CLIENTS_LIMIT = 1024;  // connections held at once
constexpr int DECIMAL = 10;

// Starts from the default endpoint and the server's default limits. Each option given replaces one
// field.
struct Options {
    std::string keydir;
    Endpoint endpoint{SEALIX_DEFAULT_HOST, SEALIX_DEFAULT_PORT};
    sealixd::ServerOptions server;
};

constexpr char USAGE[] =
    "usage: sealixd -k KEYDIR [-a [HOST:]PORT] [-c MAXCLIENTS] [-p PERADDRESS] [-v]\n"
    "  Signs and verifies for the clients of the signing library under the keys of KEYDIR.\n"
    "  -a [HOST:]PORT  where to listen (127.0.0.1:6511; port 0 picks a free port)\n"
    "  -c MAXCLIENTS   connections held at once (1 to 1024)\n"
    "  -p PERADDRESS   connections held at once from one address (1 to 1024)\n"
    "  -v              log every request\n";

// A whole decimal number from 1 to MAX_CLIENTS_LIMIT, or nothing.
std::optional<size_t> parse_count(const char* text) {
    char* end = nullptr;
    // errno is cleared so that any error reported below comes from this strtol.
    errno = 0;
    const long value = std::strtol(text, &end, DECIMAL);
    // The whole text must be a number from 1 to 1024. For example, "0", "1025", "" and "12x" are
    // refused, and "12" gives 12.
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > MAX_CLIENTS_LIMIT) return std::nullopt;
    return static_cast<size_t>(value);
}

Options parse_options(int argc, char** argv) {
    Options options;
    // Turns a refused count into a UsageError naming the option letter.
    auto count_of = [](char option, const char* text) {
        auto count = parse_count(text);
        if (!count)
            throw keld::UsageError(std::string("-") + option + " wants a number of clients from 1 to " +
                                   std::to_string(MAX_CLIENTS_LIMIT) + ", not '" + text + "'");
        return *count;
    };
    const keld::CommandLine line =
        keld::readCommandLine(argc, argv, 1, {{"-k", true}, {"-a", true}, {"-c", true}, {"-p", true}, {"-v", false}});
    for (const keld::GivenOption& option : line.options) {
        // Only the five names registered below reach here, so the letter after '-' identifies the
        // option. The default case can only be -v.
        const char letter = option.name[1];
        const char* value = option.value.c_str();
        switch (letter) {
        case 'k': options.keydir = option.value; break;
        case 'a': {
            auto endpoint = parse_endpoint(value, SEALIX_DEFAULT_HOST, SEALIX_DEFAULT_PORT);
            if (!endpoint)
                throw keld::UsageError(std::string("address '") + value + "' not understood (expected [HOST:]PORT)");
            options.endpoint = *endpoint;
            break;
        }
        case 'c': options.server.max_clients = count_of(letter, value); break;
        case 'p': options.server.max_per_address = count_of(letter, value); break;
        default: options.server.verbose = true; break;  // -v
        }
    }
    // Operands are not taken, and -k is the one required option.
    if (!line.operands.empty()) throw keld::UsageError(std::string("unexpected argument '") + line.operands[0] + "'");
    if (options.keydir.empty()) throw keld::UsageError("no key directory (-k KEYDIR)");
    return options;
}

// Called before listening, so a missing key directory ends the program before any client connects.
// Only the directory is checked, since the key files are read at each request.
void check_keydir(const std::string& keydir) {
    struct stat st {};
    if (::stat(keydir.c_str(), &st) != 0) msglog_die(MSGLOG_SYSERR, "key directory '%s'", keydir.c_str());
    if (!S_ISDIR(st.st_mode)) msglog_die(0, "key directory '%s' is not a directory", keydir.c_str());
}

// The bound address of a listening socket as text.
std::string local_address(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "?";
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, port, sizeof port,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "?";
    }
    return endpoint_text(Endpoint{host, static_cast<uint16_t>(std::atoi(port))});
}

// A socket listening on the endpoint; ends the program when there is none.
Fd listen_on(const Endpoint& endpoint) {
    addrinfo hints{};
    // AF_UNSPEC can give both IPv4 and IPv6 addresses. The loop keeps the first one that binds and
    // listens.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(endpoint.port);
    const int rc = ::getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) msglog_die(0, "cannot resolve '%s': %s", endpoint.host.c_str(), ::gai_strerror(rc));
    int error = 0;
    Fd listener;
    // Stops at the first address that listens. error keeps the errno of the latest failure for the
    // message.
    for (addrinfo* ai = found; ai != nullptr && !listener.valid(); ai = ai->ai_next) {
        // The listening socket is nonblocking and is not inherited across exec.
        Fd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        int one = 1;
        // SO_REUSEADDR lets a restarted daemon bind a port whose old connections are still in
        // TIME_WAIT.
        if (fd.valid() && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            ::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd.get(), LISTEN_BACKLOG) == 0) {
            listener = std::move(fd);
        } else {
            error = errno;
        }
    }
    ::freeaddrinfo(found);
    if (!listener.valid()) {
        // errno is restored so that MSGLOG_SYSERR reports why the last address failed.
        errno = error;
        msglog_die(MSGLOG_SYSERR, "cannot listen on %s", endpoint_text(endpoint).c_str());
    }
    return listener;
}

// Blocks SIGTERM and SIGINT in every thread to come and returns a descriptor that
// becomes readable when one arrives.
Fd stop_signals() {
    // Called in main before the Server exists, so any thread started later inherits the blocked
    // mask. Otherwise such a thread could take the signal, and the program would stop without the
    // descriptor becoming readable.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) msglog_die(0, "cannot block the stop signals");
    Fd fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd.valid()) msglog_die(MSGLOG_SYSERR, "cannot watch the stop signals");
    return fd;
}

int received_signal(int signals) {
    signalfd_siginfo info{};
    // A nonblocking read that finds no pending signal gives 0, so the stop message names a signal
    // only when one was actually received.
    return ::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo)
                                                                                    : 0;
}

}  // namespace

// Order matters here. Options are parsed, then the key directory is checked, and SIGPIPE is
// ignored so that a write to a closed client gives an error instead of ending the daemon. The stop
// signals are blocked before the listening socket and the server exist.
int main(int argc, char** argv) {
    Program_Name = "sealixd";
    if (keld::asksForHelp(argc, argv)) return keld::showUsage(USAGE);
    Options options;
    try {
        options = parse_options(argc, argv);
    } catch (const keld::UsageError& e) {
        return keld::refuseUsage("sealixd", e.what(), USAGE);
    }
    check_keydir(options.keydir);
    ::signal(SIGPIPE, SIG_IGN);
    Fd signals = stop_signals();
    Fd listener = listen_on(options.endpoint);
    const std::string address = local_address(listener.get());
    msglog_notify(0, "keys from '%s', listening on %s, at most %zu clients, %zu from one address",
                  options.keydir.c_str(), address.c_str(), options.server.max_clients, options.server.max_per_address);
    // Printed once the socket listens, and flushed because standard output may be a pipe. A caller
    // can wait for this line and read the actual port from it.
    std::printf("sealixd listening on %s\n", address.c_str());
    std::fflush(stdout);

    sealixd::KeyStore keys(options.keydir);
    sealixd::Server server(keys, options.server);
    // Serves until the signal descriptor becomes readable. Its result decides the exit status: 0
    // or 1.
    const bool served = server.run(listener.get(), signals.get());
    const int signo = received_signal(signals.get());
    msglog_notify(0, "stopped%s%s", signo != 0 ? " on signal " : "", signo != 0 ? ::strsignal(signo) : "");
    return served ? 0 : 1;
}
