// The framework's log manager: one line per message on standard error, written at once
// (synchronous) from any thread: UTC time, program, thread name, level and text.
// Lines go through msglog_write_line, so a test can capture them with msglog_set_writer.
// Form: "2026-12-12 13:45:01.123 tarvotake[master]: notify: text" (the text as given, less
// trailing newlines, with its control bytes but the tab shown as \xNN by the message log, a
// newline inside it too); level words: notify, verbose, very-verbose, extremely-verbose,
// dump, complaint, fatal, scaffold. A dump (a frame's text) gives one line per line.
#pragma once

#include <atomic>
#include <string>

class QelLogMgr {
public:
    // Levels: 0 notify only, 1 verbose, 2 very verbose, 3 extremely verbose, 4 dump. A
    // message of a level is written when getVerbose() is at least that level.
    static constexpr int kLevelNotify = 0;
    static constexpr int kLevelVerbose = 1;
    static constexpr int kLevelVeryVerbose = 2;
    static constexpr int kLevelExtremelyVerbose = 3;
    static constexpr int kLevelDump = 4;

    explicit QelLogMgr(void* hook);
    virtual ~QelLogMgr();

    // The log thread's body (named "log_manager" unless the caller named it): returns once
    // the program's stop has been requested.
    // Logging does not need it: notify works before run and after the join.
    virtual void run();

    void setVerbose(int level);
    int getVerbose() const;

    void notify(const std::string& text);
    void verbose(const std::string& text);
    void veryVerbose(const std::string& text);
    void extremelyVerbose(const std::string& text);
    void dumpVerbose(const std::string& text);

    // A complaint: an error after which the caller goes on. Returns.
    void msglog_complain(const std::string& text);
    // A fatal error: logs, flushes and ends the process with status 1 (_exit).
    [[noreturn]] void msglog_die(const std::string& text);
    // A fatal error at start-up; with showUsage (a bad command line) the program's usage
    // text follows and the exit status is keld::kExitUsage, else 1.
    [[noreturn]] void die_initializing(bool showUsage, const std::string& text);
    // Notes an unsupported case; returns.
    void SCAFFOLD(const std::string& text);
    void SCAFFOLD_FEATURE(const std::string& text, bool fatal);

    // The process's own log manager (made on first use, never destroyed): the log of a
    // configuration that installed none, and of code that runs while there is no
    // configuration. It writes as every log manager does, at the level notify until set.
    static QelLogMgr& processLog();

    // Names the calling thread in log lines (also the kernel's thread name, cut to 15 characters).
    static void setThreadName(const std::string& name);
    static std::string threadName();
    // True when the calling thread has been given a name (threadName() otherwise gives "tid<n>").
    static bool hasThreadName();
    // A UTC time as "YYYY-MM-DD HH:MM:SS.mmm" (utc_millis_text: milliseconds rounded to the
    // nearest); "XXXX-XX-XX XX:XX:XX.XXX" for a time that has no calendar form (NaN, infinite
    // or outside the years 0000 to 9999).
    static std::string timeText(double epoch);

private:
    void write(const char* level, const std::string& text);
    std::atomic<int> m_level{0};
};
