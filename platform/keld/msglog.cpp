// The message log: formatted lines "YYYY-MM-DD HH:MM:SS.mmm <program>: <level>: text"
// written through a replaceable writer (standard error by default).
//
// Diagnostics queued with msglog_log are kept per thread, so that a complaint prints the
// diagnostics of its own thread and a mark taken by one thread is not disturbed by another.
#include "keld/msglog.h"

#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <mutex>
#include <string>

#include "keld/ktime.h"
#include "keld/process.h"

namespace {

// At most this many diagnostics wait in one thread's queue; older ones are dropped.
constexpr size_t kMaxQueued = 1000;
// Beyond this the numbering of queued lines starts again from 0.
constexpr long kMaxFirstIndex = 1L << 30;
// Longest formatted message; longer ones are cut.
constexpr size_t kMaxMessage = 64 * 1024;

const char* const kLevelLog = "log";
const char* const kLevelComplaint = "complaint";
const char* const kLevelNotice = "notice";
const char* const kLevelFatal = "fatal";

std::mutex g_writer_mutex;
msglog_writer g_writer = nullptr;
void* g_writer_arg = nullptr;

struct Queue {
    std::deque<std::string> lines;
    long first_index = 0;  // the mark of the oldest line still queued
    long dropped = 0;      // lines dropped since the last print for lack of room
};

Queue& thread_queue() {
    thread_local Queue queue;
    return queue;
}

// Writes all bytes to standard error, looping on short writes and interruptions.
void write_stderr(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += size_t(n);
    }
}

// Whether a byte of a log line is shown as \xNN: control bytes but the tab, DEL and bytes
// outside ASCII, so that no text can end a line, start one or reach the terminal that shows
// the log as a command. Text shown so holds none of them: showing it again changes nothing.
bool shown_escaped(unsigned char c) { return (c < 0x20 && c != '\t') || c >= 0x7f; }

void append_shown(std::string& out, const char* text, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!shown_escaped(c)) {
            out += static_cast<char>(c);
            continue;
        }
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
}

void emit(const char* line) {
    std::string text;
    append_shown(text, line, std::strlen(line));
    std::lock_guard<std::mutex> lock(g_writer_mutex);
    if (g_writer != nullptr) {
        g_writer(text.c_str(), g_writer_arg);
        return;
    }
    text += '\n';
    write_stderr(text);
}

// One conversion of a printf format, with its value, appended to out (the text of %s and
// %c shown escaped when escape is set).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename T>
void append_converted(std::string& out, const std::string& spec, T value, bool escape) {
    char small[256];
    int need = std::snprintf(small, sizeof small, spec.c_str(), value);
    if (need <= 0) {
        return;
    }
    std::string big;
    const char* text = small;
    if (size_t(need) >= sizeof small) {
        big.resize(size_t(need) + 1);
        std::snprintf(big.data(), big.size(), spec.c_str(), value);
        text = big.data();
    }
    if (escape) {
        append_shown(out, text, size_t(need));
    } else {
        out.append(text, size_t(need));
    }
}

void append_converted_plain(std::string& out, const std::string& spec) {
    char small[256];
    int need = std::snprintf(small, sizeof small, spec.c_str(), 0);
    if (need > 0) {
        out.append(small, std::min(size_t(need), sizeof small - 1));
    }
}
#pragma GCC diagnostic pop

enum class Length { None, Char, Short, Long, LongLong, LongDouble, Max, Size, Diff };

// printf formatting in which the text that %s and %c bring in has its control bytes shown
// escaped, so that only the format's own newlines end a line. Stops once the text is
// longer than kMaxMessage.
std::string format_escaped(int saved_errno, const char* format, va_list args) {
    std::string out;
    const char* p = format;
    while (*p != '\0' && out.size() <= kMaxMessage) {
        if (*p != '%') {
            const char* next = std::strchr(p, '%');
            size_t n = next != nullptr ? size_t(next - p) : std::strlen(p);
            out.append(p, n);
            p += n;
            continue;
        }
        const char* start = p++;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        std::string spec = "%";
        while (*p != '\0' && std::strchr("-+ #0'", *p) != nullptr) {
            spec += *p++;
        }
        if (*p == '*') {
            spec += std::to_string(va_arg(args, int));
            ++p;
        } else {
            while (std::isdigit(static_cast<unsigned char>(*p))) {
                spec += *p++;
            }
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                int precision = va_arg(args, int);
                if (precision >= 0) {  // a negative one is as if none were given
                    spec += "." + std::to_string(precision);
                }
                ++p;
            } else {
                spec += '.';
                while (std::isdigit(static_cast<unsigned char>(*p))) {
                    spec += *p++;
                }
            }
        }
        Length length = Length::None;
        if (p[0] == 'h' && p[1] == 'h') {
            length = Length::Char;
        } else if (p[0] == 'l' && p[1] == 'l') {
            length = Length::LongLong;
        } else if (*p == 'h') {
            length = Length::Short;
        } else if (*p == 'l') {
            length = Length::Long;
        } else if (*p == 'q') {
            length = Length::LongLong;
        } else if (*p == 'L') {
            length = Length::LongDouble;
        } else if (*p == 'j') {
            length = Length::Max;
        } else if (*p == 'z' || *p == 'Z') {
            length = Length::Size;
        } else if (*p == 't') {
            length = Length::Diff;
        }
        if (length == Length::Char || (length == Length::LongLong && *p == 'l')) {
            spec += *p++;
        }
        if (length != Length::None) {
            spec += *p++;
        }
        const char conversion = *p;
        if (conversion == '\0') {
            out += start;
            break;
        }
        ++p;
        spec += conversion;
        switch (conversion) {
        case 'd':
        case 'i':
            switch (length) {
            case Length::Long: append_converted(out, spec, va_arg(args, long), false); break;
            case Length::LongLong: append_converted(out, spec, va_arg(args, long long), false); break;
            case Length::Max: append_converted(out, spec, va_arg(args, intmax_t), false); break;
            case Length::Size: append_converted(out, spec, va_arg(args, ssize_t), false); break;
            case Length::Diff: append_converted(out, spec, va_arg(args, ptrdiff_t), false); break;
            default: append_converted(out, spec, va_arg(args, int), false); break;
            }
            break;
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            switch (length) {
            case Length::Long: append_converted(out, spec, va_arg(args, unsigned long), false); break;
            case Length::LongLong: append_converted(out, spec, va_arg(args, unsigned long long), false); break;
            case Length::Max: append_converted(out, spec, va_arg(args, uintmax_t), false); break;
            case Length::Size: append_converted(out, spec, va_arg(args, size_t), false); break;
            case Length::Diff: append_converted(out, spec, va_arg(args, ptrdiff_t), false); break;
            default: append_converted(out, spec, va_arg(args, unsigned int), false); break;
            }
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (length == Length::LongDouble) {
                append_converted(out, spec, va_arg(args, long double), false);
            } else {
                append_converted(out, spec, va_arg(args, double), false);
            }
            break;
        case 'c':
            if (length == Length::Long) {
                append_converted(out, spec, va_arg(args, wint_t), true);
            } else {
                append_converted(out, spec, va_arg(args, int), true);
            }
            break;
        case 's':
            if (length == Length::Long) {
                append_converted(out, spec, va_arg(args, const wchar_t*), true);
            } else {
                append_converted(out, spec, va_arg(args, const char*), true);
            }
            break;
        case 'p': append_converted(out, spec, va_arg(args, void*), false); break;
        case 'n': (void)va_arg(args, void*); break;  // counts nothing here
        case 'm':
            errno = saved_errno;
            append_converted_plain(out, spec);
            break;
        default: out.append(start, size_t(p - start)); break;  // not a conversion: as written
        }
    }
    return out;
}

// The message text: printf formatting (with the text of %s and %c escaped when escape is
// set), cut to kMaxMessage, then the system error's text (before any trailing newlines) when
// the flag asks for it.
std::string format_message(int flag, int saved_errno, const char* format, va_list args, bool escape = false) {
    std::string text;
    if (format != nullptr && escape) {
        text = format_escaped(saved_errno, format, args);
        if (text.size() > kMaxMessage) {
            text.resize(kMaxMessage);
        }
    } else if (format != nullptr) {
        va_list copy;
        va_copy(copy, args);
        int need = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        if (need > 0) {
            size_t size = size_t(need) < kMaxMessage ? size_t(need) : kMaxMessage;
            text.resize(size + 1);
            std::vsnprintf(text.data(), text.size(), format, args);
            text.resize(size);
        }
    }
    if (flag & MSGLOG_SYSERR) {
        size_t end = text.find_last_not_of("\r\n");
        end = end == std::string::npos ? 0 : end + 1;
        text.insert(end, std::string(": ") + std::strerror(saved_errno));
    }
    return text;
}

std::string line_prefix(const char* level) {
    char stamp[UTC_MILLIS_TEXT_SIZE] = "";
    utc_millis_text(clock_now(), stamp);
    const char* program = Program_Name != nullptr ? Program_Name : "unknown";
    return std::string(stamp) + " " + program + ": " + level + ": ";
}

// The finished lines of one message: one per line of its text, blank lines left out.
std::deque<std::string> message_lines(const char* level, const std::string& text) {
    std::deque<std::string> lines;
    std::string prefix = line_prefix(level);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string part = text.substr(start, end - start);
        if (!part.empty() && part.back() == '\r') {
            part.pop_back();
        }
        if (!part.empty() || (lines.empty() && end == text.size())) {
            lines.push_back(prefix + part);
        }
        start = end + 1;
    }
    return lines;
}

void print_queued_after(long mark) {
    Queue& queue = thread_queue();
    if (queue.dropped > 0) {
        std::string note =
            line_prefix(kLevelLog) + "(" + std::to_string(queue.dropped) + " older queued messages were dropped)";
        emit(note.c_str());
        queue.dropped = 0;
    }
    long index = queue.first_index;
    for (const std::string& line : queue.lines) {
        if (index++ >= mark) {
            emit(line.c_str());
        }
    }
}

void drop_queued_after(long mark) {
    Queue& queue = thread_queue();
    long keep = mark - queue.first_index;
    if (keep < 0) {
        keep = 0;
    }
    while (long(queue.lines.size()) > keep) {
        queue.lines.pop_back();
    }
    if (queue.lines.empty()) {
        queue.first_index = 0;
    }
}

void print_now(const char* level, int flag, int saved_errno, const char* format, va_list args) {
    std::string text = format_message(flag, saved_errno, format, args, true);
    for (const std::string& line : message_lines(level, text)) {
        emit(line.c_str());
    }
}

void flush_all_queued() {
    Queue& queue = thread_queue();
    print_queued_after(queue.first_index);
    drop_queued_after(queue.first_index);
}

}  // namespace

void msglog_log(int flag, const char* format, ...) {
    int saved_errno = errno;
    va_list args;
    va_start(args, format);
    std::string text = format_message(flag, saved_errno, format, args, true);
    va_end(args);
    Queue& queue = thread_queue();
    for (std::string& line : message_lines(kLevelLog, text)) {
        queue.lines.push_back(std::move(line));
    }
    while (queue.lines.size() > kMaxQueued) {
        queue.lines.pop_front();
        queue.first_index++;
        queue.dropped++;
    }
    if (queue.first_index > kMaxFirstIndex) {
        // Keeps marks within an int in a thread that queues forever without printing.
        queue.first_index = 0;
    }
    errno = saved_errno;
}

int msglog_complain(int flag, const char* format, ...) {
    int saved_errno = errno;
    flush_all_queued();
    va_list args;
    va_start(args, format);
    print_now(kLevelComplaint, flag, saved_errno, format, args);
    va_end(args);
    errno = saved_errno;
    return 0;
}

int msglog_notify(int flag, const char* format, ...) {
    int saved_errno = errno;
    va_list args;
    va_start(args, format);
    print_now(kLevelNotice, flag, saved_errno, format, args);
    va_end(args);
    errno = saved_errno;
    return 0;
}

void msglog_die(int flag, const char* format, ...) {
    int saved_errno = errno;
    flush_all_queued();
    va_list args;
    va_start(args, format);
    print_now(kLevelFatal, flag, saved_errno, format, args);
    va_end(args);
    std::fflush(nullptr);
    _exit(1);
}

int msglog_fprintf(FILE* stream, int flag, const char* format, ...) {
    int saved_errno = errno;
    if (stream == nullptr) {
        return -1;
    }
    va_list args;
    va_start(args, format);
    std::string text = format_message(flag, saved_errno, format, args);
    va_end(args);
    size_t written = std::fwrite(text.data(), 1, text.size(), stream);
    errno = saved_errno;
    return written == text.size() ? int(written) : -1;
}

int msglog_mark(void) {
    const Queue& queue = thread_queue();
    return int(queue.first_index + long(queue.lines.size()));
}

void msglog_flush(int print, int mark) {
    if (print) {
        print_queued_after(mark);
    }
    drop_queued_after(mark);
}

char* msglog_str(int flag, const char* format, ...) {
    int saved_errno = errno;
    va_list args;
    va_start(args, format);
    std::string text = format_message(flag, saved_errno, format, args);
    va_end(args);
    errno = saved_errno;
    return strdup(text.c_str());
}

void msglog_set_writer(msglog_writer writer, void* arg) {
    std::lock_guard<std::mutex> lock(g_writer_mutex);
    g_writer = writer;
    g_writer_arg = arg;
}

std::string msglog_shown(const std::string& text) {
    std::string shown;
    append_shown(shown, text.data(), text.size());
    return shown;
}

void msglog_write_line(const char* line) { emit(line != nullptr ? line : ""); }
