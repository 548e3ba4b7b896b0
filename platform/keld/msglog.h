// Message log of the utility library: diagnostics, complaints, notices and fatal
// errors, one line each on standard error (or on the writer that a test installs).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

// Flag for the msglog_* calls: append the text of the last system error (errno).
inline constexpr int MSGLOG_SYSERR = 1;

// Lines read "YYYY-MM-DD HH:MM:SS.mmm <Program_Name>: <level>: text" (UTC; levels log,
// complaint, notice, fatal); a format of several lines gives one line each, a trailing newline
// is dropped. Every line is written with its control bytes (all but the tab), DEL and bytes
// outside ASCII shown as \xNN, so that text from outside can neither start a line nor reach
// the terminal; the text that %s and %c bring in is shown so before lines are split, so
// only the format's own newlines end a line. Text already shown so is left as it is.
//
// Queues a diagnostic for the calling thread (each thread has its own queue of at most 1000;
// older ones are dropped, and the next print says how many). Queued messages are printed by
// msglog_flush or by the thread's next complaint or fatal error.
void msglog_log(int flag, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Prints a complaint (and the queued messages before it). Returns 0.
int msglog_complain(int flag, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Prints a notice. Returns 0.
int msglog_notify(int flag, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Prints the queued messages and a fatal error, flushes every stdio stream, then ends the
// process with _exit(1) (other threads may be running).
[[noreturn]] void msglog_die(int flag, const char* format, ...) __attribute__((format(printf, 2, 3)));
// printf to a stream with the flag's system-error suffix. Returns the byte count, negative
// when the stream is null or the write fails.
int msglog_fprintf(FILE* stream, int flag, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Number of messages queued so far by the calling thread (a mark to flush back to).
int msglog_mark(void);
// Prints the queued messages after the mark when print is nonzero, then drops them.
void msglog_flush(int print, int mark);
// A new text (caller frees with free()) formatted like a message; null on failure.
char* msglog_str(int flag, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The text as a log line shows it (see above): for a text from outside that goes into a
// text of several lines (a frame's dump), so that it stays on its own line there.
std::string msglog_shown(const std::string& text);

// Where every finished log line goes, shown escaped as above. The line has no trailing newline.
// A null writer restores standard error. Thread-safe; used by tests to capture logs.
typedef void (*msglog_writer)(const char* line, void* arg);
void msglog_set_writer(msglog_writer writer, void* arg);
// Writes one finished line through the current writer (used by the framework's log manager);
// a newline in it is shown escaped like every other control byte.
void msglog_write_line(const char* line);
