// Starts the stopper program as a real process and stops it with each of the four
// signals: it must end in order (status 0, shutdown banner) every time.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

// How long any one phase may take before the child counts as hung (not a speed check).
constexpr auto kHangLimit = std::chrono::seconds(10);
constexpr int kPollSliceMillis = 100;

using Clock = std::chrono::steady_clock;

// The stopper running with its standard error on a pipe; killed if still running at the end.
class Stopper {
public:
    explicit Stopper(const std::vector<std::string>& extraArgs) {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        // The child starts with no signal blocked and default handling, as from a shell.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        sigset_t stops;
        sigemptyset(&stops);
        for (int signo : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
            sigaddset(&stops, signo);
        }
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &stops);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        std::vector<std::string> args{QEL_STOPPER_PATH};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, QEL_STOPPER_PATH, &actions, &attr, argv.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        close(fds[1]);
        m_fd = fds[0];
    }

    ~Stopper() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_fd >= 0) {
            close(m_fd);
        }
    }

    bool started() const { return m_pid > 0 && m_fd >= 0; }
    const std::string& output() const { return m_output; }

    // Reads standard error until it holds text (true) or ends or the hang limit passes.
    bool waitForText(const std::string& text) {
        auto deadline = Clock::now() + kHangLimit;
        while (m_output.find(text) == std::string::npos) {
            if (!readSome(deadline)) {
                return false;
            }
        }
        return true;
    }

    // Reads to the end of standard error and reaps the child; false when it hung.
    bool waitForExit(int* status) {
        auto deadline = Clock::now() + kHangLimit;
        while (readSome(deadline)) {}
        while (Clock::now() < deadline) {
            pid_t done = waitpid(m_pid, status, WNOHANG);
            if (done == m_pid) {
                m_pid = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollSliceMillis / 10));
        }
        return false;
    }

    void signal(int signo) { kill(m_pid, signo); }

private:
    // One read; false at the end of the stream, on an error or past the deadline.
    bool readSome(Clock::time_point deadline) {
        while (Clock::now() < deadline) {
            pollfd ready{m_fd, POLLIN, 0};
            int n = poll(&ready, 1, kPollSliceMillis);
            if (n < 0) {
                return false;
            }
            if (n == 0) {
                continue;
            }
            char buffer[4096];
            ssize_t got = read(m_fd, buffer, sizeof buffer);
            if (got <= 0) {
                return false;
            }
            m_output.append(buffer, static_cast<size_t>(got));
            return true;
        }
        return false;
    }

    pid_t m_pid = -1;
    int m_fd = -1;
    std::string m_output;
};

TEST(StopperTest, EachStopSignalEndsTheProgramInOrder) {
    const struct {
        int signo;
        const char* name;
    } cases[] = {{SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}, {SIGQUIT, "SIGQUIT"}, {SIGTERM, "SIGTERM"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stopper stopper({});
        ASSERT_TRUE(stopper.started());
        ASSERT_TRUE(stopper.waitForText("qelstopper startup at ")) << stopper.output();
        stopper.signal(c.signo);
        int status = 0;
        ASSERT_TRUE(stopper.waitForExit(&status)) << "hung; output so far:\n" << stopper.output();
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n"
                                       << stopper.output();
        EXPECT_EQ(WEXITSTATUS(status), 0) << stopper.output();
        EXPECT_NE(stopper.output().find(std::string("Received ") + c.name), std::string::npos) << stopper.output();
        EXPECT_NE(stopper.output().find("[master]: notify: qelstopper shutdown at "), std::string::npos)
            << stopper.output();
    }
}

// A bad command line: status 2, as in every program, and the usage.
TEST(StopperTest, BadCommandLineEndsWithStatusTwoAndUsage) {
    Stopper stopper({"one", "two"});
    ASSERT_TRUE(stopper.started());
    int status = 0;
    ASSERT_TRUE(stopper.waitForExit(&status)) << stopper.output();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(stopper.output().find("fatal: too many arguments on command-line -- not understood"), std::string::npos)
        << stopper.output();
    EXPECT_NE(stopper.output().find("\tqelstopper\n"), std::string::npos) << stopper.output();
}

}  // namespace
