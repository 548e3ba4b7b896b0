// The shared test harness: exit codes of children, where their output goes, the signal
// state they start with, hang limits that leave a child running, and free port runs.
#include "process_harness.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using testharness::ChildOutput;
using testharness::Process;
using testharness::TempDir;

constexpr const char* kShell = "/bin/sh";
// Generous: a hang limit, never a measure.
constexpr double kHangLimitSec = 30.0;
// How long a child that sleeps much longer is given before it is seen as still running.
constexpr double kShortLookSec = 0.2;

std::vector<std::string> shell(const std::string& script) { return {kShell, "-c", script}; }

TEST(ProcessHarness, ExitCodesOfChildrenThatExitOrAreKilled) {
    struct Case {
        const char* script;
        int code;
    };
    const Case cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"kill -TERM $$", 128 + SIGTERM},
        {"kill -KILL $$", 128 + SIGKILL},
    };
    for (const Case& c : cases) {
        Process child(shell(c.script), {});
        EXPECT_EQ(child.wait(kHangLimitSec), std::optional<int>(c.code)) << c.script;
        EXPECT_FALSE(child.running()) << c.script;
        EXPECT_EQ(child.wait(0), std::optional<int>(c.code)) << "a second wait, " << c.script;
    }
}

TEST(ProcessHarness, AWaitThatRunsOutLeavesTheChildRunningUntilKilled) {
    Process child(shell("exec sleep 60"), {});
    EXPECT_EQ(child.wait(kShortLookSec), std::nullopt);
    EXPECT_TRUE(child.running());
    const int status = child.kill();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(child.wait(0), std::optional<int>(128 + SIGKILL));
}

TEST(ProcessHarness, AStartThatFailsThrows) {
    TempDir dir;
    EXPECT_THROW(Process({dir.file("absent")}, {}), std::runtime_error);
    EXPECT_THROW(Process({}, {}), std::runtime_error);
}

TEST(ProcessHarness, OutputGoesToSeparateFilesOrAppendsToOneLog) {
    TempDir dir;
    const std::string script = "echo out; echo err >&2";
    ChildOutput separate;
    separate.stdoutPath = dir.file("out");
    separate.stderrPath = dir.file("err");
    testharness::writeFile(separate.stdoutPath, "old contents\n");
    EXPECT_EQ(Process(shell(script), separate).wait(kHangLimitSec), 0);
    EXPECT_EQ(testharness::readFile(separate.stdoutPath), "out\n");
    EXPECT_EQ(testharness::readFile(separate.stderrPath), "err\n");

    ChildOutput log;
    log.stdoutPath = dir.file("log");
    log.stderrToStdout = true;
    log.append = true;
    for (int run = 0; run < 2; ++run) EXPECT_EQ(Process(shell(script), log).wait(kHangLimitSec), 0);
    EXPECT_EQ(testharness::readFile(log.stdoutPath), "out\nerr\nout\nerr\n");
}

// A test thread that blocks or ignores the stop signals must not pass that on: a child
// that cannot be stopped with SIGTERM would hang the test instead of failing it.
TEST(ProcessHarness, ChildrenStartWithTheStopSignalsUnblockedAndAtTheirDefaults) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t old;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGINT, &ignore, &before), 0);

    for (int signo : {SIGTERM, SIGINT}) {
        Process child(shell("exec sleep 60"), {});
        child.signal(signo);
        EXPECT_EQ(child.wait(kHangLimitSec), std::optional<int>(128 + signo)) << signo;
    }
    sigaction(SIGINT, &before, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(ProcessHarness, StandardInputIsEmpty) {
    TempDir dir;
    ChildOutput output;
    output.stdoutPath = dir.file("out");
    EXPECT_EQ(Process(shell("wc -c"), output).wait(kHangLimitSec), 0);
    EXPECT_EQ(std::stoi(testharness::readFile(output.stdoutPath)), 0);
}

// A loopback listener on the port (0: one the system picks), closed at the end of the scope.
class Holder {
public:
    explicit Holder(int port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        m_held = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(m_fd, 1) == 0 && ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        m_port = ntohs(address.sin_port);
    }
    ~Holder() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    bool held() const { return m_held; }
    int port() const { return m_port; }

private:
    int m_fd;
    int m_port = 0;
    bool m_held = false;
};

TEST(FreePorts, PicksOnlyRunsOfFreePortsInTheRange) {
    const int first = testharness::freePorts(3);
    EXPECT_GE(first, testharness::kTestPortsLowest);
    EXPECT_LE(first + 3, testharness::kTestPortsEnd);
    // The run is reserved: none of its ports is given again.
    EXPECT_THROW(testharness::freePorts(1, first, first + 3), std::runtime_error);

    // A listener on the loopback address alone takes its port away, though no test reserved it.
    Holder listener(0);
    ASSERT_TRUE(listener.held());
    EXPECT_THROW(testharness::freePorts(1, listener.port(), listener.port() + 1), std::runtime_error);
    EXPECT_THROW(testharness::freePorts(0, first, first + 3), std::runtime_error);
}

// Tests run side by side in several processes: a run that one of them took is not given to
// another before the program it was meant for has bound it, and a process that is killed
// leaves nothing reserved.
TEST(FreePorts, ARunIsReservedForItsProcessAlone) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::close(fds[0]);
        int first = -1;
        try {
            first = testharness::freePorts(2);
        } catch (...) {}
        if (::write(fds[1], &first, sizeof first) != sizeof first) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(fds[1]);
    int first = -1;
    const bool told = ::read(fds[0], &first, sizeof first) == sizeof first;
    ::close(fds[0]);
    EXPECT_TRUE(told && first >= testharness::kTestPortsLowest) << first;
    if (told && first > 0) {
        EXPECT_THROW(testharness::freePorts(1, first, first + 2), std::runtime_error);
        EXPECT_THROW(testharness::freePorts(2, first - 1, first + 3), std::runtime_error);
    }
    ::kill(other, SIGKILL);
    int status = 0;
    ::waitpid(other, &status, 0);
    if (told && first > 0) {
        EXPECT_EQ(testharness::freePorts(2, first, first + 2), first);
    }
}

TEST(TempDir, IsRemovedWithItsContents) {
    std::string path;
    {
        TempDir dir("harness-test-");
        path = dir.path();
        std::filesystem::create_directory(dir.file("sub"));
        testharness::writeFile(dir.file("sub/file"), "x");
        EXPECT_TRUE(std::filesystem::is_directory(path));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FileHelpers, WriteFailuresThrowAndUnreadableFilesReadEmpty) {
    TempDir dir;
    EXPECT_THROW(testharness::writeFile(dir.file("no/such/folder/file"), "x"), std::runtime_error);
    EXPECT_EQ(testharness::readFile(dir.file("absent")), "");
}

TEST(WaitUntil, TakesOneLastLookAfterTheLimit) {
    int looks = 0;
    EXPECT_TRUE(testharness::waitUntil([&] { return ++looks >= 2; }, 0));
    EXPECT_FALSE(testharness::waitUntil([] { return false; }, 0));
}

}  // namespace
