// Prints the time that e2e_free_ports (tests/e2e/lib.sh, which the end-to-end scenarios and
// the demo use) takes to reserve a few ports while this process holds a few thousand
// loopback sockets open, beside its limit: one second, so that a scenario or the demo is
// never held up noticeably by picking its ports. Beside it, for reference, what reading the
// socket tables once costs (a shell that copies them to nowhere), measured in the same
// run. Each is run several times in turns and the medians are compared.
//
//   port_pick_bench [SOCKETS]     SOCKETS: loopback sockets held open (default 4000)
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kDefaultSockets = 4000;
constexpr int kMaxSockets = 60000;
constexpr int kRuns = 5;
constexpr int kPortsPicked = 5;
constexpr double kLimitSeconds = 1.0;
constexpr int kSpareDescriptors = 64;

[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

// Holds `count` loopback sockets open: connected pairs, from one listener.
std::vector<int> openSockets(int count) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) fail("getrlimit");
    const rlim_t wanted = static_cast<rlim_t>(count + kSpareDescriptors);
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) fail("setrlimit");
        if (limit.rlim_cur < wanted) {
            std::fprintf(stderr, "port_pick_bench: %d sockets need %lu descriptors, the limit is %lu\n", count,
                         static_cast<unsigned long>(wanted), static_cast<unsigned long>(limit.rlim_cur));
            std::exit(1);
        }
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, SOMAXCONN) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fail("listener");
    }
    std::vector<int> sockets{listener};
    while (static_cast<int>(sockets.size()) + 1 < count) {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            fail("connect");
        const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (server < 0) fail("accept");
        sockets.push_back(client);
        sockets.push_back(server);
    }
    return sockets;
}

// Seconds that a bash running the script took, which must end with status 0.
double timedShell(const std::string& script) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        ::execl("/bin/bash", "bash", "-c", script.c_str(), "bench", E2E_LIB, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) fail("waitpid");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "port_pick_bench: '%s' failed (status %d)\n", script.c_str(), status);
        std::exit(1);
    }
    return seconds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : kDefaultSockets;
    if (count < 2 || count > kMaxSockets) {
        std::fprintf(stderr, "usage: port_pick_bench [SOCKETS from 2 to %d]\n", kMaxSockets);
        return 2;
    }
    const std::vector<int> sockets = openSockets(count);
    // The picker as the scenarios call it: in the script's own shell, its notes to nowhere.
    const std::string pick =
        "E2E_BIN=/nonexistent; source \"$1\" && e2e_free_ports " + std::to_string(kPortsPicked) + " >/dev/null";
    const std::string readOnce = "cat /proc/net/tcp /proc/net/tcp6 >/dev/null 2>&1; true";
    std::vector<double> picks;
    std::vector<double> reads;
    for (int run = 0; run < kRuns; ++run) {
        picks.push_back(timedShell(pick));
        reads.push_back(timedShell(readOnce));
    }
    const double picked = median(picks);
    const double read = median(reads);
    std::printf("%zu loopback sockets open; medians of %d runs\n", sockets.size(), kRuns);
    std::printf("e2e_free_ports %d:                   %8.3f s   (limit %.1f s)\n", kPortsPicked, picked, kLimitSeconds);
    std::printf("the socket tables read once (cat):  %8.3f s   (for reference)\n", read);
    std::printf("RATIO e2e-port-pick-%zu-sockets %.3f %.1f s lower\n", sockets.size(), picked, kLimitSeconds);
    return 0;
}
