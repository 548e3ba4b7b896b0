// The message log: line form, the queue with mark and flush, system errors, fatal end.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keld/msglog.h"
#include "keld/process.h"
#include "log_capture.h"

namespace {

// Sets the program name for one test.
class ProgramName {
public:
    // Saves the global Program_Name and restores it on scope exit, so a failing test does not
    // leave its name to the next one.
    explicit ProgramName(const char* name) : m_saved(Program_Name) { Program_Name = name; }
    ~ProgramName() { Program_Name = m_saved; }

private:
    const char* m_saved;
};

// The texts after "<program>: " of the captured lines.
std::vector<std::string> bodies(const LogCapture& log) {
    std::vector<std::string> out;
    for (const std::string& line : log.lines()) {
        // 8 is the length of "tester: ". Lines without that text, such as those from
        // msglog_write_line, are kept whole.
        size_t at = line.find("tester: ");
        out.push_back(at == std::string::npos ? line : line.substr(at + 8));
    }
    return out;
}

TEST(MessageLog, LineForm) {
    ProgramName name("tester");
    LogCapture log;
    msglog_complain(0, "station %s refused", "ABC");
    // The trailing newline of the format ends the message; it does not add an empty line.
    msglog_notify(0, "started\n");
    ASSERT_EQ(log.lines().size(), 2u);
    // A timestamp to the millisecond, the program name, then the kind of message before the text.
    std::regex form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} tester: complaint: station ABC refused)");
    EXPECT_TRUE(std::regex_match(log.lines()[0], form)) << log.lines()[0];
    EXPECT_EQ(bodies(log)[1], "notice: started");
}

TEST(MessageLog, MultiLineMessagesGiveOneLineEach) {
    ProgramName name("tester");
    LogCapture log;
    msglog_complain(0, "Out of memory in f at line 3 of 'x.c'\n\tCan't malloc 8 bytes for pkt\n");
    EXPECT_EQ(bodies(log), (std::vector<std::string>{"complaint: Out of memory in f at line 3 of 'x.c'",
                                                     "complaint: \tCan't malloc 8 bytes for pkt"}));
}

// Text brought in by %s and %c, and every line written, show control bytes (but the tab),
// DEL and bytes outside ASCII as \xNN: a newline from outside neither ends the line nor
// starts another, an escape sequence never reaches the terminal, and text shown so before
// (a station name) is left as it is.
TEST(MessageLog, TextFromOutsideIsShownEscapedOnItsLine) {
    ProgramName name("tester");
    LogCapture log;
    msglog_complain(0, "frame creator '%s' refused", "EV\n\x1b[2JX");
    // %.2s takes just the two bytes "\r\n". This log entry is only queued, so it is printed by the
    // flush below, after the two notices.
    msglog_log(0, "%s: data code '%.2s' is not known", "decoder", "\r\n");
    msglog_notify(0, "Alert '%s'%c", "bye\n2026-01-01 00:00:00.000 tester: notice: shutdown\x1b]0;x\x07", '\x7f');
    // The tab brought in by %-4s passes unescaped and is padded to width 4. The \x0a written
    // literally in the format stays as it is. The numeric conversions are formatted as usual.
    msglog_notify(0, "station 'B\\x0aS\\x5cA' %-4s|%5.1f|%ld|%zu|%c|%s", "\t", 2.5, -3L, size_t(7), 'q', "\xc3\xa9");
    msglog_flush(1, 0);
    // msglog_write_line adds no prefix but escapes control bytes all the same.
    msglog_write_line("written\nwhole\x1b[2J");
    EXPECT_EQ(bodies(log),
              (std::vector<std::string>{
                  "complaint: frame creator 'EV\\x0a\\x1b[2JX' refused",
                  "notice: Alert 'bye\\x0a2026-01-01 00:00:00.000 tester: notice: shutdown\\x1b]0;x\\x07'\\x7f",
                  "notice: station 'B\\x0aS\\x5cA' \t   |  2.5|-3|7|q|\\xc3\\xa9",
                  "log: decoder: data code '\\x0d\\x0a' is not known",
                  "written\\x0awhole\\x1b[2J",
              }));
}

TEST(MessageLog, QueuedDiagnosticsPrintWithTheNextComplaint) {
    ProgramName name("tester");
    LogCapture log;
    msglog_log(0, "first");
    msglog_log(0, "second\n");
    // msglog_log only queues; nothing is written until a complaint or a flush.
    EXPECT_TRUE(log.lines().empty());
    msglog_complain(0, "failed");
    EXPECT_EQ(bodies(log), (std::vector<std::string>{"log: first", "log: second", "complaint: failed"}));
    log.clear();
    msglog_complain(0, "again");  // the queue was emptied
    EXPECT_EQ(bodies(log), std::vector<std::string>{"complaint: again"});
}

TEST(MessageLog, FlushToMarkDropsOrPrintsOnlyLaterMessages) {
    ProgramName name("tester");
    LogCapture log;
    msglog_log(0, "kept");
    // The mark is the current queue length: two more entries make it mark + 2.
    int mark = msglog_mark();
    msglog_log(0, "dropped 1");
    msglog_log(0, "dropped 2");
    EXPECT_EQ(msglog_mark(), mark + 2);
    // Flushing with 0 drops the entries after the mark and keeps "kept" queued.
    msglog_flush(0, mark);
    EXPECT_EQ(msglog_mark(), mark);
    EXPECT_TRUE(log.lines().empty());

    msglog_log(0, "printed");
    // Flushing with 1 prints only the entries after the mark.
    msglog_flush(1, mark);
    EXPECT_EQ(bodies(log), std::vector<std::string>{"log: printed"});
    log.clear();
    msglog_complain(0, "end");
    EXPECT_EQ(bodies(log), (std::vector<std::string>{"log: kept", "complaint: end"}));
}

TEST(MessageLog, QueueIsBounded) {
    ProgramName name("tester");
    LogCapture log;
    // 5000 entries overflow the queue. The output is at most 1000 kept entries, one line about
    // those dropped, and the complaint.
    for (int i = 0; i < 5000; i++) {
        msglog_log(0, "diagnostic %d", i);
    }
    msglog_complain(0, "end");
    std::vector<std::string> lines = bodies(log);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_LE(lines.size(), 1002u);
    EXPECT_NE(lines.front().find("dropped"), std::string::npos) << lines.front();
    // The second-to-last line, since the complaint comes last.
    EXPECT_EQ(lines[lines.size() - 2], "log: diagnostic 4999");  // the newest are kept
}

TEST(MessageLog, SystemErrorIsAppendedAndErrnoKept) {
    ProgramName name("tester");
    LogCapture log;
    errno = ENOENT;
    // MSGLOG_SYSERR appends ": " and the errno text before the trailing newline, and errno is
    // restored for the caller.
    msglog_complain(MSGLOG_SYSERR, "can't open '%s'\n", "state");
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(bodies(log), std::vector<std::string>{"complaint: can't open 'state': No such file or directory"});

    errno = EPIPE;
    // msglog_str returns an allocated string that the caller frees.
    char* text = msglog_str(MSGLOG_SYSERR, "write %d", 7);
    EXPECT_STREQ(text, "write 7: Broken pipe");
    std::free(text);

    FILE* stream = tmpfile();
    errno = EBADF;
    EXPECT_GT(msglog_fprintf(stream, MSGLOG_SYSERR, "close\n"), 0);
    std::rewind(stream);
    char buffer[128] = "";
    ASSERT_NE(std::fgets(buffer, sizeof buffer, stream), nullptr);
    EXPECT_STREQ(buffer, "close: Bad file descriptor\n");
    std::fclose(stream);
}

TEST(MessageLog, QueuesBelongToTheirThreads) {
    ProgramName name("tester");
    LogCapture log;
    msglog_log(0, "main thread diagnostic");
    std::thread other([] {
        // This queue belongs to the other thread. Its complaint prints only its own entries; the
        // main thread's entry stays queued.
        msglog_log(0, "other thread diagnostic");
        msglog_complain(0, "other thread complaint");
    });
    other.join();
    EXPECT_EQ(bodies(log),
              (std::vector<std::string>{"log: other thread diagnostic", "complaint: other thread complaint"}));
    // Drops the main thread's leftover entry so that it cannot surface in a later test on this
    // thread.
    msglog_flush(0, 0);
}

TEST(MessageLog, ConcurrentLinesStayWhole) {
    ProgramName name("tester");
    LogCapture log;
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; i++) {
                msglog_notify(0, "thread %d line %d", t, i);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::vector<std::string> lines = bodies(log);
    ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
    // Lines interleaved between threads would fail this whole-line match.
    std::regex whole(R"(notice: thread \d line \d+)");
    for (const std::string& line : lines) {
        ASSERT_TRUE(std::regex_match(line, whole)) << line;
    }
}

TEST(MessageLog, WriteLinePassesThroughVerbatim) {
    LogCapture log;
    // No ProgramName here: a written line takes no program prefix.
    msglog_write_line("2026-12-12 13:45:01.123 tarvotake master notify: startup");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"2026-12-12 13:45:01.123 tarvotake master notify: startup"});
}

TEST(MessageLogDeathTest, DieFlushesQueueAndStdioThenExits) {
    // Built outside EXPECT_EXIT so that the parent can read the file after the child has exited.
    std::string path = (std::filesystem::temp_directory_path() / ("keld_die_" + std::to_string(getpid()))).string();
    EXPECT_EXIT(
        {
            Program_Name = "tester";
            FILE* pending = std::fopen(path.c_str(), "w");
            std::fputs("buffered output", pending);  // not flushed by anyone but msglog_die
            msglog_log(0, "queued before the end");
            msglog_die(0, "giving up: %d", 42);
        },
        testing::ExitedWithCode(1), "tester: log: queued before the end\n.*tester: fatal: giving up: 42");
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    EXPECT_EQ(content.str(), "buffered output");
    std::remove(path.c_str());
}

}  // namespace
