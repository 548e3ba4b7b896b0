/*
 * Helpers for tests that start child processes and need network ports. SpawnSetup, redirect and
 * cleanSignals prepare each posix_spawn call made by spawnChild, and Process wraps the pid.
 * Process reaps through waitChild or a blocking waitpid and caches the wait status, so later calls
 * never wait on the pid again. freePorts picks random runs of ports. reserveRun keeps a run only
 * when every port in it can be flock-ed through a shared folder and bound at once, which keeps
 * concurrent test processes from being handed the same ports.
 */
#include "process_harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

// The parent's environment, passed unchanged to each spawned child.
extern char** environ;

namespace testharness {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);
// Shorter than kPollInterval so a child that ends quickly is reaped with little delay.
constexpr auto kReapInterval = std::chrono::milliseconds(5);
// Number of random starting points freePorts tries before giving up.
constexpr int kPortAttempts = 1000;
constexpr mode_t kOutputMode = 0644;
// The placeholder that mkdtemp requires at the end of its pattern.
constexpr const char* kTempSuffix = "XXXXXX";
constexpr const char* kPortLockFolder = "tarvo-test-ports";
// Lets lock files made by one user be opened by another user's tests; the process umask still
// applies on creation.
constexpr mode_t kPortLockMode = 0666;

// Spawn attributes and file actions, released at the end of the scope.
class SpawnSetup {
public:
    // Both objects must be initialised before any add or set call; the destructor frees them even
    // when spawnChild throws.
    SpawnSetup() {
        posix_spawn_file_actions_init(&m_actions);
        posix_spawnattr_init(&m_attributes);
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&m_attributes);
        posix_spawn_file_actions_destroy(&m_actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t* actions() { return &m_actions; }
    posix_spawnattr_t* attributes() { return &m_attributes; }

private:
    posix_spawn_file_actions_t m_actions;
    posix_spawnattr_t m_attributes;
};

// Order matters: standard output is set up before standard error is duplicated from it, so with
// stderrToStdout both go to the new file or descriptor. Both files share the same flags, so append
// applies to both.
void redirect(SpawnSetup& setup, const ChildOutput& output) {
    const int flags = O_WRONLY | O_CREAT | (output.append ? O_APPEND : O_TRUNC);
    posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!output.stdoutPath.empty()) {
        posix_spawn_file_actions_addopen(setup.actions(), STDOUT_FILENO, output.stdoutPath.c_str(), flags, kOutputMode);
    } else if (output.stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(setup.actions(), output.stdoutFd, STDOUT_FILENO);
    }
    if (output.stderrToStdout) {
        posix_spawn_file_actions_adddup2(setup.actions(), STDOUT_FILENO, STDERR_FILENO);
    } else if (!output.stderrPath.empty()) {
        posix_spawn_file_actions_addopen(setup.actions(), STDERR_FILENO, output.stderrPath.c_str(), flags, kOutputMode);
    }
}

// The child starts with no signal blocked and the stop signals at their defaults.
void cleanSignals(SpawnSetup& setup) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signo : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) sigaddset(&defaults, signo);
    posix_spawnattr_setsigmask(setup.attributes(), &none);
    posix_spawnattr_setsigdefault(setup.attributes(), &defaults);
    // Without these flags posix_spawn ignores the mask and the default set stored above.
    posix_spawnattr_setflags(setup.attributes(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// True when a TCP socket can be bound to the port on every address.
bool portFree(int port) {
    // SO_REUSEADDR lets the bind succeed over leftover TIME_WAIT connections. Binding the wildcard
    // address still fails when any address, loopback included, holds the port.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

// The folder of the port locks under the temporary folder, made on first use and open to
// every user as the temporary folder is (the tests of several users share the ports).
std::string portLockFolder() {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / kPortLockFolder;
    std::error_code error;
    // create_directories returns true only to the process that made the folder, so only that
    // process sets the permissions. The sticky bit stops users from removing each other's lock
    // files.
    if (std::filesystem::create_directories(folder, error))
        std::filesystem::permissions(folder, std::filesystem::perms::all | std::filesystem::perms::sticky_bit, error);
    // This also succeeds when another process made the folder at the same moment.
    if (!std::filesystem::is_directory(folder))
        throw std::runtime_error("cannot make the port lock folder '" + folder.string() + "'");
    return folder.string();
}

// Locks the port's file without waiting: the descriptor that holds the lock, or -1 when a
// test process (this one too) holds it already. The lock lasts until the descriptor is closed.
int lockPort(const std::string& folder, int port) {
    const std::string path = folder + "/" + std::to_string(port);
    // flock needs no write access, so read-only is enough. O_CLOEXEC keeps spawned children from
    // inheriting the descriptor and holding the lock after the test process ends.
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, kPortLockMode);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reserves the run of ports when each is unlocked and free: true with the locks kept (their
// descriptors are never closed, so the kernel drops them when the process ends); false with
// none kept.
bool reserveRun(const std::string& folder, int first, int count) {
    // Each port is locked first and checked second. For example, with first 20000 and count 3, if
    // 20002 is locked elsewhere, the locks on 20000 and 20001 are closed and the call returns
    // false.
    std::vector<int> locks;
    for (int port = first; port < first + count; ++port) {
        const int fd = lockPort(folder, port);
        // The descriptor is recorded before the free check so that the lock on a busy port is
        // released as well.
        if (fd >= 0) locks.push_back(fd);
        if (fd < 0 || !portFree(port)) {
            for (int lock : locks) ::close(lock);
            return false;
        }
    }
    return true;
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + kTempSuffix)).string();
    // mkdtemp rewrites the XXXXXX in place, which is why the pattern's own buffer is passed.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary folder: " + std::string(std::strerror(errno)));
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(m_path, ignored);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing first means a failure to open or to write shows up in the stream state checked
    // next.
    out.flush();
    if (!out) throw std::runtime_error("cannot write '" + path + "'");
}

bool waitUntil(const std::function<bool()>& condition, double limitSec) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limitSec);
    while (!condition()) {
        // Past the deadline, one more look decides the result. With limitSec 0, a condition that
        // turns true on its second call still gives true.
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

int exitCode(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    // A child killed by SIGKILL (9) gives 137, the shell's convention.
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

pid_t spawnChild(const std::vector<std::string>& argv, const ChildOutput& output) {
    if (argv.empty()) throw std::runtime_error("no program to start");
    std::vector<char*> words;
    // The pointers refer to argv's own buffers, which outlive the call. execve needs the trailing
    // nullptr.
    for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
    words.push_back(nullptr);
    SpawnSetup setup;
    redirect(setup, output);
    cleanSignals(setup);
    pid_t pid = -1;
    // posix_spawn does no PATH search, so argv[0] must be a path. Errors come back as rc, not in
    // errno.
    const int rc = ::posix_spawn(&pid, words[0], setup.actions(), setup.attributes(), words.data(), environ);
    if (rc != 0) throw std::runtime_error("cannot start '" + argv[0] + "': " + std::strerror(rc));
    return pid;
}

std::optional<int> waitChild(pid_t pid, double limitSec) {
    if (pid <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limitSec);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        // Zero means the child still runs. EINTR falls through to another try, and any other error
        // (ECHILD, say) gives nothing.
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) return std::nullopt;
        // The deadline is checked after the first waitpid, so a limit of 0 still takes one look.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(kReapInterval);
    }
}

Process::Process(const std::vector<std::string>& argv, const ChildOutput& output) : m_pid(spawnChild(argv, output)) {}

Process::~Process() { kill(); }

// A look with no waiting, which reaps and caches the status if the child has ended.
bool Process::running() { return !waitStatus(0); }

void Process::signal(int signo) {
    // Once the child is reaped its pid may belong to another process, so no signal is sent.
    if (!m_reaped) ::kill(m_pid, signo);
}

std::optional<int> Process::waitStatus(double limitSec) {
    // A reaped pid cannot be waited on again, so the cached status is the only answer.
    if (m_reaped) return m_status;
    std::optional<int> status = waitChild(m_pid, limitSec);
    if (status) {
        m_reaped = true;
        m_status = *status;
    }
    return status;
}

std::optional<int> Process::wait(double limitSec) {
    std::optional<int> status = waitStatus(limitSec);
    if (!status) return std::nullopt;
    return exitCode(*status);
}

int Process::kill() {
    if (m_reaped) return m_status;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    pid_t done = -1;
    do {
        // Blocks until the child is gone. The loop only repeats for interrupted calls.
        done = ::waitpid(m_pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    m_reaped = true;
    m_status = status;
    return m_status;
}

int freePorts(int count, int lowest, int highest) {
    static std::mutex mutex;
    // Mixing pid and time gives parallel test processes different sequences of picks.
    static std::mt19937 random(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(::time(nullptr)));
    // The first port is drawn from [lowest, highest - count], so first + count never passes
    // highest. With the defaults and count 3, that range is 10000..31997.
    if (count < 1 || highest - lowest < count) throw std::runtime_error("no such run of ports");
    // Serialises threads in the process. Each port lock is its own open file description, so a
    // port already locked by this process also fails to lock again.
    std::lock_guard<std::mutex> lock(mutex);
    static const std::string folder = portLockFolder();
    std::uniform_int_distribution<int> pick(lowest, highest - count);
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        const int first = pick(random);
        if (reserveRun(folder, first, count)) return first;
    }
    throw std::runtime_error("no run of free loopback ports");
}

}  // namespace testharness
