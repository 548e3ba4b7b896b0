// Pieces that the process and network tests share: temporary folders, small file helpers,
// waiting for a condition, child processes with hang limits, and reserved free loopback ports.
// Needs nothing but the C++ library, POSIX and threads, so that tests of any layer can
// link it (target tarvo_process_harness).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testharness {

// A fresh folder under the system's temporary folder ($TMPDIR, else /tmp), removed with
// everything in it at the end of the scope.
class TempDir {
public:
    // Makes the folder "<temp>/<prefix>XXXXXX"; throws std::runtime_error when it cannot.
    explicit TempDir(const std::string& prefix = "tarvo-test-");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    // The path of name inside the folder.
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// The file's bytes; empty when it cannot be read.
std::string readFile(const std::string& path);
// Writes the text over the file; throws std::runtime_error when it cannot be written.
void writeFile(const std::string& path, const std::string& text);

// Polls the condition every few milliseconds until it holds or limitSec pass; returns the
// condition's value at the last look (one look is taken after the limit).
bool waitUntil(const std::function<bool()>& condition, double limitSec);

// The exit status (0..255) of a wait status, 128 + the signal for a child ended by a
// signal, or -1 for anything else.
int exitCode(int waitStatus);

// Where a child's standard streams go. Empty paths and a negative descriptor mean the
// stream is inherited from the test.
struct ChildOutput {
    std::string stdoutPath;
    std::string stderrPath;
    // Standard error goes where standard output goes (stderrPath is then ignored).
    bool stderrToStdout = false;
    // The output files are appended to instead of truncated.
    bool append = false;
    // A descriptor (a pipe's writing end, say) to give the child as standard output when
    // stdoutPath is empty.
    int stdoutFd = -1;
};

// Starts the program argv[0] (a path) with argv; returns its pid; throws
// std::runtime_error when argv is empty or the program cannot be started. The child starts
// with standard input on /dev/null, no signal blocked and the stop signals (HUP, INT, QUIT,
// TERM, PIPE) at their defaults, whatever the test's threads do with them.
pid_t spawnChild(const std::vector<std::string>& argv, const ChildOutput& output);
// Waits up to limitSec for the child to end; its wait status (the child is then reaped), or
// nothing while it still runs or when it is no child of this process.
std::optional<int> waitChild(pid_t pid, double limitSec);

// A child started by spawnChild. The destructor kills (SIGKILL) and reaps a child that
// still runs.
class Process {
public:
    // Throws std::runtime_error when argv is empty or the program cannot be started.
    Process(const std::vector<std::string>& argv, const ChildOutput& output);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return m_pid; }
    // True until the child has ended (and is then reaped).
    bool running();
    // Sends the signal unless the child was reaped already.
    void signal(int signo);
    // The wait status once the child ended within limitSec; nothing while it still runs
    // (it is left running).
    std::optional<int> waitStatus(double limitSec);
    // As waitStatus, as an exit code (see exitCode).
    std::optional<int> wait(double limitSec);
    // Kills (SIGKILL) and reaps a child that still runs; returns the wait status.
    int kill();

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_status = -1;
};

// The ports that tests take: below the kernel's ephemeral range (32768 and up), where no
// outgoing connection of another test can take one between the pick and the program's bind.
// The end-to-end scenarios (tests/e2e/lib.sh) pick from the same range in the same way.
inline constexpr int kTestPortsLowest = 10000;
inline constexpr int kTestPortsEnd = 32000;

// The first of `count` consecutive TCP ports in [lowest, highest) that no socket of any
// address holds now and that no test process has reserved, picked at random; throws
// std::runtime_error when none is found. The ports are reserved for the rest of the calling
// process's life: each is locked (flock) through the file "<temp>/tarvo-test-ports/<port>",
// whose descriptor stays open until the process ends, however it ends. A port is thus never
// given twice, to this process or to another test running beside it, while the program it
// was given to has not bound it yet.
int freePorts(int count, int lowest = kTestPortsLowest, int highest = kTestPortsEnd);

}  // namespace testharness
