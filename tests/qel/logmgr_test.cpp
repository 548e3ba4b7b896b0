// The log manager's lines: form, level filtering, thread names, fatal endings.
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keld/ktime.h"
#include "keld/msglog.h"
#include "keld/process.h"
#include "log_capture.h"
#include "lumo/lumo_text.h"
#include "qel/qel.h"

namespace {

// The level word and the text of a line, or empty texts when the line has another form.
struct ParsedLine {
    std::string thread;
    std::string level;
    std::string text;
};

// A line has the form "YYYY-MM-DD HH:MM:SS.mmm program[thread]: level: text"; a program other than
// Program_Name, or any other form, gives empty fields, and the text may hold any bytes, newlines
// included.
ParsedLine parse(const std::string& line) {
    static const std::regex form(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} ([^\[\]]+)\[([^\]]*)\]: ([a-z-]+): ([\s\S]*)$)");
    std::smatch match;
    if (!std::regex_match(line, match, form) || match[1] != Program_Name) {
        return {};
    }
    return {match[2], match[3], match[4]};
}

class NamedConfig : public QelConfig {
public:
    // The name "logtest" becomes Program_Name, which parse requires; the usage text is matched in
    // the death tests.
    NamedConfig() : QelConfig("logtest", 0.0) {}
    void configureCmdline(int, char**) override {}
    void configurePf() override {}
    void configurePrerun() override {}
    std::string usage() override { return "\tlogtest [-v] lumoname\n\n"; }
};

// The text is written as given, without printf formatting, so '%', "%s" and "%d" stay literal and
// the leading tab stays; a trailing newline is dropped.
TEST(QelLogMgrTest, LineCarriesTimeProgramThreadLevelAndTheTextAsGiven) {
    NamedConfig config;
    QelLogMgr log(nullptr);
    LogCapture captured;
    std::thread([&log] {
        QelLogMgr::setThreadName("worker");
        log.notify("\tframe 100% %s %d done");
        log.msglog_complain("trailing newline goes\n");
    }).join();

    std::vector<std::string> lines = captured.lines();
    ASSERT_EQ(lines.size(), 2u);
    ParsedLine first = parse(lines[0]);
    EXPECT_EQ(first.thread, "worker");
    EXPECT_EQ(first.level, "notify");
    EXPECT_EQ(first.text, "\tframe 100% %s %d done");
    ParsedLine second = parse(lines[1]);
    EXPECT_EQ(second.level, "complaint");
    EXPECT_EQ(second.text, "trailing newline goes");
    EXPECT_STREQ(Program_Name, "logtest");
}

// A text with a peer's newline and escape sequence is one line with them shown as \xNN; a
// dump gives one line per line of its own.
TEST(QelLogMgrTest, ControlBytesAreShownEscapedOnOneLine) {
    NamedConfig config;
    QelLogMgr log(nullptr);
    // Dump is the most detailed level, needed here so that dumpVerbose writes at all.
    log.setVerbose(QelLogMgr::kLevelDump);
    LogCapture captured;
    // The newline and the escape bytes are shown as \x0a, \x1b and \x07, so a log line quoted
    // inside the text cannot pass as a line of its own.
    log.verbose("Alert 'bye\n2026-01-01 00:00:00.000 logtest[master]: notify: shutdown\x1b]0;x\x07'\n");
    // A dump is split at its newlines: the empty first part gives no line, and the tabs are kept.
    log.dumpVerbose("\n\tFrame header:\n\t\tFrame Creator\t\tEV\x1b[2J\n");
    std::vector<std::string> texts;
    for (const std::string& line : captured.lines()) {
        texts.push_back(parse(line).text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Alert 'bye\\x0a2026-01-01 00:00:00.000 logtest[master]: notify: shutdown\\x1b]0;x\\x07'",
                         "\tFrame header:",
                         "\t\tFrame Creator\t\tEV\\x1b[2J",
                     }));
}

// Each level adds one more kind of line to those below it; notify and complaint are always
// written, and -1 behaves like 0.
TEST(QelLogMgrTest, VerboseLevelSelectsTheDetailWritten) {
    struct Case {
        int level;
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {0, {"notify", "complaint"}},
        {1, {"notify", "verbose", "complaint"}},
        {2, {"notify", "verbose", "very-verbose", "complaint"}},
        {3, {"notify", "verbose", "very-verbose", "extremely-verbose", "complaint"}},
        {4, {"notify", "verbose", "very-verbose", "extremely-verbose", "dump", "complaint"}},
        {-1, {"notify", "complaint"}},
    };
    NamedConfig config;
    for (const Case& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level));
        QelLogMgr log(nullptr);
        log.setVerbose(c.level);
        EXPECT_EQ(log.getVerbose(), c.level);
        LogCapture captured;
        log.notify("n");
        log.verbose("v");
        log.veryVerbose("vv");
        log.extremelyVerbose("vvv");
        log.dumpVerbose("vvvv");
        log.msglog_complain("c");
        std::vector<std::string> levels;
        for (const std::string& line : captured.lines()) {
            levels.push_back(parse(line).level);
        }
        EXPECT_EQ(levels, c.written);
    }
}

// The last digit of each line's thread name must match the number in its text, which fails if
// names mix between threads under load.
TEST(QelLogMgrTest, EachThreadLogsUnderItsOwnName) {
    NamedConfig config;
    QelLogMgr log(nullptr);
    LogCapture captured;
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&log, t] {
            QelLogMgr::setThreadName("receiver_" + std::to_string(t + 1));
            for (int i = 0; i < kLinesEach; ++i) {
                log.notify("line " + std::to_string(t + 1));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::string unnamed;
    // A fresh thread that sets no name still has a name of its own, not one left by another
    // thread.
    std::thread([&unnamed] { unnamed = QelLogMgr::threadName(); }).join();

    std::vector<std::string> lines = captured.lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));
    for (const std::string& line : lines) {
        ParsedLine parsed = parse(line);
        ASSERT_EQ(parsed.level, "notify") << line;
        EXPECT_EQ("line " + parsed.thread.substr(parsed.thread.size() - 1), parsed.text) << line;
    }
    EXPECT_FALSE(unnamed.empty());
    EXPECT_NE(unnamed, "receiver_1");
}

// The signal state is reset before and after, so the stop requested here does not reach other
// tests; lines are written whether or not run is active.
TEST(QelLogMgrTest, NotifyWorksWithoutTheLogThreadAndRunReturnsOnStop) {
    NamedConfig config;
    QelSignalMgr::resetForTests();
    QelLogMgr log(nullptr);
    LogCapture captured;
    log.notify("before run");
    std::thread logThread([&log] { log.run(); });
    QelSignalMgr().requestStop();
    logThread.join();
    log.notify("after join");
    QelSignalMgr::resetForTests();
    std::vector<std::string> lines = captured.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(parse(lines[0]).text, "before run");
    EXPECT_EQ(parse(lines[1]).text, "after join");
}

// Times are rounded to the millisecond: -0.5 gives half a second before the epoch, and a time that
// rounds past the year 9999, or is too large or NaN, is shown as X's.
TEST(QelLogMgrTest, TimeTextIsUtcWithRoundedMilliseconds) {
    struct Case {
        double epoch;
        const char* text;
    };
    const Case cases[] = {
        {0.0, "1970-01-01 00:00:00.000"},
        {1700000000.9994, "2023-11-14 22:13:20.999"},
        {-0.5, "1969-12-31 23:59:59.500"},
        {951782400.0, "2000-02-29 00:00:00.000"},
        {1e300, "XXXX-XX-XX XX:XX:XX.XXX"},
        {std::nan(""), "XXXX-XX-XX XX:XX:XX.XXX"},
        {253402300799.9996, "XXXX-XX-XX XX:XX:XX.XXX"},  // rounds into the year 10000
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QelLogMgr::timeText(c.epoch), c.text) << c.epoch;
    }
}

// The message log's stamp, the log manager's stamp, the lumo's packet lines and keld's
// formatted times show one moment as one text: a time just short of a whole second that
// one rounds up and another cuts down would make the same stderr tell two stories.
TEST(QelLogMgrTest, EveryTimeTextOfAMomentIsTheSame) {
    struct Case {
        double epoch;
        const char* text;
    };
    const Case cases[] = {
        {1700000000.9996, "2023-11-14 22:13:21.000"},  // carries into the next second
        {1700000000.9994, "2023-11-14 22:13:20.999"},
        {59.9996, "1970-01-01 00:01:00.000"},  // ... and on into the minute
        {-0.0004, "1970-01-01 00:00:00.000"},
        {-0.0006, "1969-12-31 23:59:59.999"},
        {951868799.9995, "2000-03-01 00:00:00.000"},  // out of a leap day
        {253402300799.999, "9999-12-31 23:59:59.999"},
    };
    for (const Case& c : cases) {
        char stamp[UTC_MILLIS_TEXT_SIZE] = "";
        ASSERT_EQ(utc_millis_text(c.epoch, stamp), 0) << c.epoch;
        EXPECT_EQ(std::string(stamp), c.text) << c.epoch;
        EXPECT_EQ(QelLogMgr::timeText(c.epoch), c.text) << c.epoch;
        EXPECT_EQ(lumo::utcText(c.epoch), c.text) << c.epoch;
        // The formatted text is freed with std::free once it has been compared.
        char* formatted = time2text(c.epoch, "%Y-%m-%d %H:%M:%S.%s");
        ASSERT_NE(formatted, nullptr);
        EXPECT_EQ(std::string(formatted), c.text) << c.epoch;
        std::free(formatted);
    }
}

using QelLogMgrDeathTest = ::testing::Test;

// Fatal endings exit with status 1; a bad command line (die_initializing with the usage) with 2.
TEST_F(QelLogMgrDeathTest, FatalEndingsLogFlushAndExit) {
    // The threadsafe style runs each death test in a fresh process, which matters because these
    // tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // msglog_die writes the queued diagnostic before its own fatal line, then exits with 1.
    EXPECT_EXIT(
        {
            NamedConfig config;
            QelLogMgr log(nullptr);
            msglog_log(0, "queued diagnostic");
            log.msglog_die("cannot go on");
        },
        ::testing::ExitedWithCode(1), "queued diagnostic.*fatal: cannot go on");
    // With true, die_initializing prints the usage after the fatal line and exits with 2.
    EXPECT_EXIT(
        {
            NamedConfig config;
            QelLogMgr log(nullptr);
            log.die_initializing(true, "no lumoname specified on command-line");
        },
        ::testing::ExitedWithCode(2), "fatal: no lumoname specified on command-line.*\tlogtest \\[-v\\] lumoname");
    // With false, no usage follows: the output ends at the message, and the exit status is 1.
    EXPECT_EXIT(
        {
            NamedConfig config;
            QelLogMgr log(nullptr);
            log.die_initializing(false, "bad option");
        },
        ::testing::ExitedWithCode(1), "fatal: bad option\n?$");
    // Without any config, SCAFFOLD and SCAFFOLD_FEATURE with false go on running, while
    // SCAFFOLD_FEATURE with true exits with 1.
    EXPECT_EXIT(
        {
            QelLogMgr log(nullptr);
            log.SCAFFOLD("not yet");
            log.SCAFFOLD_FEATURE("half done", false);
            log.notify("still here");
            log.SCAFFOLD_FEATURE("the end", true);
        },
        ::testing::ExitedWithCode(1), "still here.*the end");
}

}  // namespace
