/*
 * Keeps an append-only file of new frame-set records, one checksummed text line each, so that a
 * set exists on disk before its first frame is stored. Records go through a ticketed in-memory
 * deque: append queues a line and returns its ticket, sync writes every waiting line and syncs the
 * file, and fold drops lines up to a ticket once the state file holds them. One mutex guards all
 * state, and the m_writing flag lets a single thread do the file I/O with the mutex released while
 * the others wait on m_written. open must run first: it reads existing lines back and sets the
 * synced ticket to cover them.
 */
#include "tarvotake_newsets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include "keld/replace_file.h"

namespace {

constexpr mode_t kFileMode = 0664;
constexpr const char* kKeyword = "newset";
// Exactly this many hex digits follow the line's last space; with two names of at most 64 bytes, a
// line reads back only up to 96 + 4 * 64 = 352 bytes.
constexpr size_t kCheckDigits = 16;
// The longest line that can read back: the fixed fields and two names at two hex digits a byte.
constexpr size_t kMaxLineBytes = 96 + 4 * NewSetLog::kMaxNameBytes;

// FNV-1a over the bytes, computed the same way for writing (lineOf) and checking (parseLine).
uint64_t fnv1a(const std::string& text) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// The leading 'x' keeps an empty name a non-empty field, so five space-separated fields always
// result: "AB" gives "x4142" and "" gives "x".
std::string hexOf(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string hex = "x";
    for (unsigned char c : text) {
        hex += digits[c >> 4];
        hex += digits[c & 0xf];
    }
    return hex;
}

// Accepts only what hexOf writes: an 'x' and pairs of lowercase digits, so the size must be odd
// ("x4142" has 5 characters, 2 bytes). A name above kMaxNameBytes is refused.
bool fromHex(const std::string& field, std::string& text) {
    if (field.empty() || field[0] != 'x' || field.size() % 2 == 0) return false;
    if ((field.size() - 1) / 2 > NewSetLog::kMaxNameBytes) return false;
    text.clear();
    for (size_t i = 1; i < field.size(); i += 2) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        int high = nibble(field[i]);
        int low = nibble(field[i + 1]);
        if (high < 0 || low < 0) return false;
        text += static_cast<char>(high * 16 + low);
    }
    return true;
}

// Loops over short writes and retries EINTR; a write of zero bytes counts as failure rather than
// looping forever.
bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Syncs the folder that holds the path, so that a file made there stays after a crash.
bool syncFolder(const std::string& path) {
    // "a/b" syncs "a", "/x" syncs "/", and a bare "x" syncs ".".
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// A steady clock, so that the retry pause after a failure is not moved by changes to the wall
// clock.
double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int openForAppending(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode);
}

}  // namespace

// A function pointer rather than a direct call, so a test can count or fail syncs.
int (*NewSetLog::s_syncFile)(int fd) = ::fdatasync;

NewSetLog::NewSetLog(std::string path) : m_path(std::move(path)) {}

NewSetLog::~NewSetLog() {
    if (m_fd >= 0) ::close(m_fd);
}

// The check covers the line without its own leading space and newline, which is exactly the body
// parseLine cuts at its last space.
std::string NewSetLog::lineOf(const Record& record) {
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, "%s %.3f %" PRId64 " ", kKeyword, record.time, record.first);
    std::string line = numbers + hexOf(record.station) + " " + hexOf(record.frameSet);
    char check[32];
    std::snprintf(check, sizeof check, " %016" PRIx64 "\n", fnv1a(line));
    return line + check;
}

bool NewSetLog::parseLine(const std::string& line, Record& record) {
    if (line.size() > kMaxLineBytes) return false;
    size_t lastSpace = line.rfind(' ');
    // A line without exactly kCheckDigits after its last space (a cut line, for example) fails
    // before any parsing.
    if (lastSpace == std::string::npos || line.size() - lastSpace - 1 != kCheckDigits) return false;
    const std::string body = line.substr(0, lastSpace);
    char* end = nullptr;
    const std::string checkText = line.substr(lastSpace + 1);
    uint64_t check = std::strtoull(checkText.c_str(), &end, 16);
    if (end == nullptr || *end != '\0' || check != fnv1a(body)) return false;
    std::vector<std::string> fields;
    // Splits on single spaces; a doubled or trailing space yields an empty field, which then fails
    // the hex or number checks.
    for (size_t at = 0; at <= body.size();) {
        size_t space = body.find(' ', at);
        if (space == std::string::npos) space = body.size();
        fields.push_back(body.substr(at, space - at));
        at = space + 1;
    }
    if (fields.size() != 5 || fields[0] != kKeyword) return false;
    record.time = std::strtod(fields[1].c_str(), &end);
    if (end == fields[1].c_str() || *end != '\0' || !std::isfinite(record.time)) return false;
    errno = 0;
    long long first = std::strtoll(fields[2].c_str(), &end, 10);
    if (end == fields[2].c_str() || *end != '\0' || errno == ERANGE) return false;
    record.first = first;
    // The frame set must be named; the station may be empty.
    return fromHex(fields[3], record.station) && fromHex(fields[4], record.frameSet) && !record.frameSet.empty();
}

bool NewSetLog::open(std::vector<Record>& records, long& damaged, std::string& problem) {
    damaged = 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    struct stat info {};
    const bool existed = ::stat(m_path.c_str(), &info) == 0;
    bool good = true;
    if (existed) {
        int in = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            problem = std::string("cannot be opened for reading: ") + std::strerror(errno);
            good = false;
        } else {
            // At most kMaxFileBytes are read, and at most kMaxLineBytes of a line are kept: a
            // longer line, with or without its newline, is damaged.
            long long bytes = 0;
            std::string line;
            bool tooLong = false;
            // Ends the line gathered so far: a good line becomes a record and is also kept in
            // m_lines with a fresh ticket, so that a later fold can rewrite it if it is still
            // needed.
            auto endLine = [&] {
                Record record;
                if (tooLong || !parseLine(line, record)) {
                    ++damaged;
                } else {
                    records.push_back(record);
                    m_lines.emplace_back(++m_lastTicket, line + "\n");
                }
                line.clear();
                tooLong = false;
            };
            char buffer[65536];
            while (bytes < kMaxFileBytes) {
                const size_t want = static_cast<size_t>(std::min<long long>(sizeof buffer, kMaxFileBytes - bytes));
                ssize_t n = ::read(in, buffer, want);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    problem = std::string("cannot be read: ") + std::strerror(errno);
                    good = false;
                    break;
                }
                if (n == 0) break;
                bytes += n;
                for (ssize_t i = 0; i < n; ++i) {
                    if (buffer[i] == '\n') {
                        // An empty line is skipped without counting as damage, so the lone newline
                        // written after a cut line is harmless.
                        if (!line.empty() || tooLong) endLine();  // an empty line ends a cut one
                    } else if (line.size() < kMaxLineBytes) {
                        line += buffer[i];
                    } else {
                        tooLong = true;
                    }
                }
            }
            if (good) {
                // What follows the bound (with the line it cuts) is damage; a last line
                // without its newline is read as any other (a kill may cut it anywhere).
                char more = 0;
                if (bytes >= kMaxFileBytes && ::read(in, &more, 1) == 1) ++damaged;
                else if (!line.empty() || tooLong) endLine();
            }
            ::close(in);
        }
    }
    // Every line read back is already on disk, so the synced ticket covers them all.
    m_syncedTicket = m_lastTicket;
    // A non-empty file may end without a newline; the first write then begins with one, at worst
    // adding an empty line that reads back as nothing.
    m_cutLine = existed && info.st_size > 0;
    m_fd = openForAppending(m_path);
    if (m_fd < 0) {
        // Marks the record failing, so the next sync tries to open the file again after the retry
        // pause.
        failed(errno);
        if (good) problem = std::string("cannot be opened for writing: ") + std::strerror(errno);
        return false;
    }
    // A new file: its name too must outlive a crash.
    if (!existed && !syncFolder(m_path)) {
        failed(errno);
        if (good) problem = std::string("its folder cannot be synced: ") + std::strerror(errno);
        return false;
    }
    return good;
}

uint64_t NewSetLog::append(const Record& record) {
    // The line is formatted before the mutex is taken, keeping the critical section short.
    std::string line = lineOf(record);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.emplace_back(++m_lastTicket, std::move(line));
    return m_lastTicket;
}

uint64_t NewSetLog::appended() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastTicket;
}

uint64_t NewSetLog::synced() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_syncedTicket;
}

uint64_t NewSetLog::syncs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_syncs;
}

int NewSetLog::lastError() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastError;
}

// The mutex is released during file I/O, so m_writing, not the mutex, keeps sync and fold from
// writing at the same time.
void NewSetLog::becomeWriter(std::unique_lock<std::mutex>& lock) {
    m_written.wait(lock, [this] { return !m_writing; });
    m_writing = true;
}

void NewSetLog::endWriting() {
    m_writing = false;
    m_written.notify_all();
}

std::string NewSetLog::unwrittenText() const {
    auto from = m_lines.end();
    while (from != m_lines.begin() && std::prev(from)->first > m_syncedTicket) --from;
    // Tickets in m_lines ascend, so the walk back stops at the first line already on disk.
    std::string text = m_cutLine ? "\n" : "";
    for (; from != m_lines.end(); ++from) text += from->second;
    return text;
}

void NewSetLog::failed(int error) {
    m_lastError = error;
    m_failing = true;
    m_failedAt = steadySeconds();
}

bool NewSetLog::sync(uint64_t ticket, bool now) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Loops because a writer it waited for may have already covered this ticket, or may have
    // stopped short of it.
    while (m_syncedTicket < ticket) {
        if (m_writing) {
            m_written.wait(lock);
            continue;
        }
        if (!now && m_failing && steadySeconds() - m_failedAt < kRetryEverySec) return false;
        now = false;  // one try for this call
        // This thread writes every line appended so far, for itself and for the others.
        m_writing = true;
        const std::string text = unwrittenText();
        // Only the lines in `text` count as synced; lines appended while the file is written get
        // higher tickets and wait for the next sync.
        const uint64_t upTo = m_lastTicket;
        int fd = m_fd;
        lock.unlock();
        bool opened = false;
        if (fd < 0) {
            fd = openForAppending(m_path);
            opened = fd >= 0;
        }
        // A file made now: its name too must outlive a crash.
        bool good = fd >= 0 && writeAll(fd, text) && s_syncFile(fd) == 0 && (!opened || syncFolder(m_path));
        // errno is read before the lock is taken again, which could change it.
        const int error = errno;
        lock.lock();
        if (opened) m_fd = fd;
        ++m_syncs;
        if (good) {
            // On success the file ends in a whole line, so no leading newline is needed next time.
            m_syncedTicket = upTo;
            m_cutLine = false;
            m_failing = false;
        } else {
            // Part of the text may be in the file: the next write starts a line of its own.
            m_cutLine = true;
            failed(error);
        }
        endWriting();
        if (!good) return false;
    }
    return true;
}

bool NewSetLog::fold(uint64_t ticket) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The oldest kept line is already past the ticket: nothing to drop, and no write.
    if (m_lines.empty() || m_lines.front().first > ticket) return true;  // nothing of it left
    becomeWriter(lock);
    while (!m_lines.empty() && m_lines.front().first <= ticket) m_lines.pop_front();
    std::string text;
    for (const auto& entry : m_lines) text += entry.second;
    const uint64_t upTo = m_lastTicket;
    const int fd = m_fd;
    lock.unlock();
    bool good = false;
    int reopened = -1;
    // Nothing is kept: truncating the open file is enough, with no new file.
    if (text.empty() && fd >= 0) {
        good = ::ftruncate(fd, 0) == 0 && s_syncFile(fd) == 0;
    } else {
        // Every line kept, written ones and waiting ones alike, through a file renamed into
        // place (an empty one too when the file is not open).
        good = replace_file(m_path, text, kFileMode) == 0 && (reopened = openForAppending(m_path)) >= 0;
    }
    const int error = errno;
    lock.lock();
    if (good) {
        // The old descriptor points at the file that was replaced, so appends go to the new one
        // from here on.
        if (reopened >= 0) {
            if (m_fd >= 0) ::close(m_fd);
            m_fd = reopened;
        }
        // Every line in m_lines up to upTo is now on disk, whether it had been synced before or
        // not.
        m_syncedTicket = std::max(m_syncedTicket, upTo);
        m_cutLine = false;
        m_failing = false;
    } else {
        m_lastError = error;
    }
    endWriting();
    return good;
}
