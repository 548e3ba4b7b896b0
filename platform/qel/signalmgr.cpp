#include "qel/signalmgr.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "qel/config.h"
#include "qel/logmgr.h"

namespace {

constexpr const char* kSignalThreadName = "signal_manager";

// How long one wait for a signal lasts before the stop request is looked at again.
constexpr long kSignalSliceNanos = 200L * 1000 * 1000;
// The longest single condition-variable wait (longer waits are made of several).
constexpr double kLongestSingleWaitSeconds = 86400.0;

// The process-wide stop request and what waiters sleep on: threads on the condition
// variable, descriptor waits on the wake descriptor (readable from the request on).
struct StopState {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> requested{false};
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // -1 when none could be made
};

StopState& stopState() {
    static StopState state;
    return state;
}

// The four signals that stop a program.
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGTERM);
    return set;
}

std::string signalName(int signo) {
    switch (signo) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGTERM: return "SIGTERM";
    default: return "signal " + std::to_string(signo);
    }
}

// Tells the program's log which signal stops it (quietly skipped without a configuration).
void logStopSignal(int signo) {
    QelConfig* config = QelConfig::current();
    QelLogMgr* log = config != nullptr ? config->omlog() : nullptr;
    if (log != nullptr) {
        log->notify("Received " + signalName(signo) + ": stopping");
    }
}

}  // namespace

QelSignalMgr::QelSignalMgr() = default;

QelSignalMgr::~QelSignalMgr() = default;

void QelSignalMgr::run() {
    if (!QelLogMgr::hasThreadName()) {
        QelLogMgr::setThreadName(kSignalThreadName);
    }
    blockSignals();
    const sigset_t set = stopSignals();
    while (!stopRequested()) {
        siginfo_t info;
        timespec slice{0, kSignalSliceNanos};
        int signo = sigtimedwait(&set, &info, &slice);
        if (signo > 0) {
            logStopSignal(signo);
            requestStop();
            return;
        }
        // EAGAIN (the slice ended) or EINTR: look at the stop request again.
    }
}

bool QelSignalMgr::programStopRequested() const { return stopRequested(); }

void QelSignalMgr::blockCallerUntilProgramStopRequested() {
    StopState& state = stopState();
    std::unique_lock<std::mutex> lock(state.mutex);
    state.changed.wait(lock, [&state] { return state.requested.load(); });
}

void QelSignalMgr::requestStop() {
    StopState& state = stopState();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.requested.store(true);
    }
    state.changed.notify_all();
    if (state.wakeFd >= 0) {
        const uint64_t one = 1;
        while (::write(state.wakeFd, &one, sizeof one) < 0 && errno == EINTR) {}
    }
}

void QelSignalMgr::blockSignals() {
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool QelSignalMgr::stopRequested() { return stopState().requested.load(); }

int QelSignalMgr::stopWakeFd() { return stopState().wakeFd; }

bool QelSignalMgr::waitForStop(double seconds) {
    StopState& state = stopState();
    auto raised = [&state] { return state.requested.load(); };
    std::unique_lock<std::mutex> lock(state.mutex);
    double remaining = seconds;  // NaN and values <= 0 only look
    while (remaining > 0.0) {
        double slice = std::min(remaining, kLongestSingleWaitSeconds);
        if (state.changed.wait_for(lock, std::chrono::duration<double>(slice), raised)) {
            return true;
        }
        remaining -= slice;
    }
    return raised();
}

void QelSignalMgr::resetForTests() {
    StopState& state = stopState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.requested.store(false);
    uint64_t count = 0;
    if (state.wakeFd >= 0) {
        while (::read(state.wakeFd, &count, sizeof count) < 0 && errno == EINTR) {}
    }
}
