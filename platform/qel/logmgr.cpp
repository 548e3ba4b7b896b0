#include "qel/logmgr.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>

#include "keld/ktime.h"
#include "keld/msglog.h"
#include "keld/process.h"
#include "keld/usage.h"
#include "qel/config.h"
#include "qel/signalmgr.h"

namespace {

// Level words of a log line.
constexpr const char* kNotify = "notify";
constexpr const char* kVerbose = "verbose";
constexpr const char* kVeryVerbose = "very-verbose";
constexpr const char* kExtremelyVerbose = "extremely-verbose";
constexpr const char* kDump = "dump";
constexpr const char* kComplaint = "complaint";
constexpr const char* kFatal = "fatal";
constexpr const char* kScaffold = "scaffold";

// The kernel keeps at most 15 characters of a thread's name.
constexpr std::size_t kKernelThreadNameMax = 15;

// How long run() sleeps between looks at the stop request (it is woken at once anyway).
constexpr double kRunWaitSeconds = 60.0;

// The time text of a moment outside the years 0000 to 9999 (utc_millis_text).
constexpr const char* kUnformattableTime = "XXXX-XX-XX XX:XX:XX.XXX";

constexpr const char* kLogThreadName = "log_manager";

thread_local std::string t_threadName;

// A text without its trailing newlines: the writer ends every line itself.
std::string withoutTrailingNewlines(const std::string& text) {
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) {
        --end;
    }
    return text.substr(0, end);
}

// Calls f with each line of a text of several lines (a dump, the usage), blank ones left
// out: a log line holds no newline.
template <typename F>
void forEachLine(const std::string& text, F f) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = withoutTrailingNewlines(text.substr(start, end - start));
        if (!line.empty()) f(line);
        start = end + 1;
    }
}

// The exit status of a fatal error other than a bad command line.
constexpr int kExitFatal = 1;

// Ends the process with the status after everything logged so far has left the process's
// buffers.
[[noreturn]] void flushAndExit(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

}  // namespace

QelLogMgr::QelLogMgr(void* /*hook*/) {}

QelLogMgr& QelLogMgr::processLog() {
    static QelLogMgr* log = new QelLogMgr(nullptr);  // lives until the process ends
    return *log;
}

QelLogMgr::~QelLogMgr() = default;

void QelLogMgr::run() {
    if (!hasThreadName()) {
        setThreadName(kLogThreadName);
    }
    while (!QelSignalMgr::waitForStop(kRunWaitSeconds)) {}
}

void QelLogMgr::setVerbose(int level) { m_level.store(level); }

int QelLogMgr::getVerbose() const { return m_level.load(); }

void QelLogMgr::notify(const std::string& text) { write(kNotify, text); }

void QelLogMgr::verbose(const std::string& text) {
    if (getVerbose() >= kLevelVerbose) {
        write(kVerbose, text);
    }
}

void QelLogMgr::veryVerbose(const std::string& text) {
    if (getVerbose() >= kLevelVeryVerbose) {
        write(kVeryVerbose, text);
    }
}

void QelLogMgr::extremelyVerbose(const std::string& text) {
    if (getVerbose() >= kLevelExtremelyVerbose) {
        write(kExtremelyVerbose, text);
    }
}

void QelLogMgr::dumpVerbose(const std::string& text) {
    if (getVerbose() >= kLevelDump) {
        forEachLine(text, [this](const std::string& line) { write(kDump, line); });
    }
}

void QelLogMgr::msglog_complain(const std::string& text) { write(kComplaint, text); }

void QelLogMgr::msglog_die(const std::string& text) {
    // Diagnostics queued in the utility library's log come first: they explain the end.
    ::msglog_flush(1, 0);
    write(kFatal, text);
    flushAndExit(kExitFatal);
}

void QelLogMgr::die_initializing(bool showUsage, const std::string& text) {
    ::msglog_flush(1, 0);
    write(kFatal, text);
    if (showUsage) {
        QelConfig* config = QelConfig::current();
        if (config != nullptr) {
            try {
                forEachLine(config->usage(), [](const std::string& line) { ::msglog_write_line(line.c_str()); });
            } catch (const std::exception&) {
                // The usage text is a courtesy; the fatal line has been written.
            }
        }
    }
    flushAndExit(showUsage ? keld::kExitUsage : kExitFatal);
}

void QelLogMgr::SCAFFOLD(const std::string& text) { write(kScaffold, text); }

void QelLogMgr::SCAFFOLD_FEATURE(const std::string& text, bool fatal) {
    if (fatal) {
        msglog_die("unsupported feature: " + text);
    }
    write(kScaffold, "unsupported feature: " + text);
}

void QelLogMgr::setThreadName(const std::string& name) {
    t_threadName = name;
    std::string kernelName = name.substr(0, kKernelThreadNameMax);
    pthread_setname_np(pthread_self(), kernelName.c_str());
}

bool QelLogMgr::hasThreadName() { return !t_threadName.empty(); }

std::string QelLogMgr::threadName() {
    if (!t_threadName.empty()) {
        return t_threadName;
    }
    return "tid" + std::to_string(static_cast<long>(syscall(SYS_gettid)));
}

std::string QelLogMgr::timeText(double epoch) {
    char text[UTC_MILLIS_TEXT_SIZE];
    return utc_millis_text(epoch, text) == 0 ? text : kUnformattableTime;
}

void QelLogMgr::write(const char* level, const std::string& text) {
    std::string line = timeText(clock_now());
    line += ' ';
    line += (Program_Name != nullptr ? Program_Name : "unknown");
    line += '[';
    line += threadName();
    line += "]: ";
    line += level;
    line += ": ";
    line += withoutTrailingNewlines(text);
    ::msglog_write_line(line.c_str());
}
