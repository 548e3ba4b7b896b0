// Buffered socket stream: typed big-endian items over a descriptor, with a no-progress
// time-out on every wait.
#include "sbuf/sbuf.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "keld/byteorder.h"

static_assert(sizeof(short) == 2 && sizeof(int) == 4 && sizeof(long long) == 8,
              "item kinds assume 2-, 4- and 8-byte shorts, ints and long longs");

namespace {

constexpr long kMinOutCapacity = 8;  // the largest item always fits the output queue
constexpr double kMillisPerSecond = 1000.0;
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
constexpr int kRecvFlags = MSG_DONTWAIT;

// The standard message of an error number.
std::string systemText(int err) { return std::system_category().message(err); }

// Bytes per item of the kind; throws SbufStreamException for an unknown kind.
long itemSize(int kind) {
    switch (kind) {
    case SbufStream::RAW: return 1;
    case SbufStream::INT16: return 2;
    case SbufStream::INT32: return 4;
    case SbufStream::INT64: return 8;
    default: throw SbufStreamException("invalid item kind " + std::to_string(kind));
    }
}

// Bytes of count items of size bytes; throws SbufStreamException for a negative count
// or one whose size does not fit a long.
long byteCount(long count, long size) {
    if (count < 0) throw SbufStreamException("invalid item count " + std::to_string(count));
    if (count > LONG_MAX / size) throw SbufStreamException("item count too large: " + std::to_string(count));
    return count * size;
}

// Turns count items of size bytes between big-endian and host order, in place: each is
// read as big-endian and stored as the host's value, which is the same operation both ways
// (nothing on a big-endian host, a byte swap elsewhere).
void swapItems(char* p, long size, long count) {
    if (size == 1) return;  // bytes have no order
    for (long i = 0; i < count; ++i, p += size) {
        if (size == 2) {
            const uint16_t v = be16_get(p);
            std::memcpy(p, &v, 2);
        } else if (size == 4) {
            const uint32_t v = be32_get(p);
            std::memcpy(p, &v, 4);
        } else if (size == 8) {
            const uint64_t v = be64_get(p);
            std::memcpy(p, &v, 8);
        }
    }
}

// The poll time-out of a stream time-out: 0 for 0, less or not a number, else whole
// milliseconds rounded up and capped.
int timeoutMillis(double seconds) {
    if (!(seconds > 0.0)) return 0;
    const double ms = std::ceil(seconds * kMillisPerSecond);
    return ms >= double(INT_MAX) ? INT_MAX : int(ms);
}

std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds > 0.0 ? seconds : 0.0);
    return text;
}

}  // namespace

SbufStream::SbufStream(int fd, long bufferSize)
    : m_fd(fd),
      m_size(bufferSize <= 0 ? DEFAULT_BUFFER_SIZE : std::min(bufferSize, MAX_BUFFER_SIZE)),
      m_in(size_t(m_size)) {
    m_out.reserve(size_t(outCapacity()));
}

SbufStream::~SbufStream() {
    try {
        flush();
    } catch (const SbufStreamException&) {
        // Nothing to report to: the owner is letting the connection go.
    }
}

double SbufStream::timeout(double seconds) {
    const double previous = m_timeout;
    m_timeout = seconds;
    return previous;
}

long SbufStream::outCapacity() const { return std::max(m_size, kMinOutCapacity); }

// Waits until the descriptor shows one of the events or an error condition. Throws
// SbufStreamTimeoutException when nothing happens for the time-out, SbufStreamException
// when poll fails or the descriptor is not open.
void SbufStream::waitFor(short events, const char* what) {
    using Clock = std::chrono::steady_clock;
    const int limit = timeoutMillis(m_timeout);
    const auto start = Clock::now();
    int left = limit;
    for (;;) {
        int slice = left;
        if (m_limited) slice = std::min(slice, totalLimitSlice(what));
        pollfd p[2] = {{m_fd, events, 0}, {m_wakeFd, POLLIN, 0}};
        const bool wakeable = m_wakeFd >= 0 && (events & POLLIN) != 0;
        const int r = ::poll(p, wakeable ? 2 : 1, slice);
        if (r > 0) {
            if (p[0].revents & POLLNVAL) throw SbufStreamException(systemText(EBADF));
            if (p[0].revents != 0) return;
            throw SbufStreamTimeoutException(std::string("woken: ") + what);
        }
        if (r < 0 && errno != EINTR) throw SbufStreamException(systemText(errno));
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        left = int(std::max<long long>(0, limit - spent.count()));
        if (r == 0 && left == 0)
            throw SbufStreamTimeoutException(std::string("timed out: ") + what + " for " + secondsText(m_timeout) +
                                             " s");
    }
}

void SbufStream::limitTotal(double seconds, std::function<bool()> cancelled) {
    m_cancelled = std::move(cancelled);
    m_limited = seconds > 0.0 || m_cancelled;
    m_deadline = std::chrono::steady_clock::time_point::max();
    if (seconds > 0.0) {
        const auto span = std::chrono::duration<double>(std::min(seconds, kLongestTotalLimitSec));
        m_deadline =
            std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(span);
    }
}

// The longest next wait under limitTotal, in milliseconds; throws SbufStreamTimeoutException
// when the bound has passed or the caller cancelled.
int SbufStream::totalLimitSlice(const char* what) {
    if (m_cancelled && m_cancelled()) throw SbufStreamTimeoutException(std::string("cancelled: ") + what);
    const auto now = std::chrono::steady_clock::now();
    if (now >= m_deadline)
        throw SbufStreamTimeoutException(std::string("timed out: ") + what + ", total time limit reached");
    const long long leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - now).count() + 1;
    const long long check = m_cancelled ? (long long)(kCancelCheckSec * kMillisPerSecond) : leftMs;
    return int(std::max<long long>(1, std::min({leftMs, check, (long long)INT_MAX})));
}

// Reads up to n (> 0) bytes into dst; returns how many, or 0 when !wait and nothing is
// ready. With wait, waits for data up to the time-out. Throws SbufStreamEOFException at the
// end of the stream, SbufStreamTimeoutException, or SbufStreamException with the system's text.
long SbufStream::receive(char* dst, long n, bool wait) {
    if (!m_pendingError.empty()) {
        const std::string text = std::move(m_pendingError);
        m_pendingError.clear();
        throw SbufStreamException(text);
    }
    // Right after a read that took all there was, or a look that found nothing (a reader at
    // a trickle), a read would most likely find nothing: wait first.
    if (wait && m_drained) waitFor(POLLIN, "no data");
    for (;;) {
        const ssize_t r = ::recv(m_fd, dst, size_t(n), kRecvFlags);
        if (r > 0) {
            m_drained = r < ssize_t(n);  // a read takes all there is, up to n
            return long(r);
        }
        if (r == 0) throw SbufStreamEOFException("end of stream");
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw SbufStreamException(systemText(errno));
        if (!wait) {
            m_drained = true;
            return 0;
        }
        waitFor(POLLIN, "no data");
    }
}

// Moves the unread bytes to the front of the input buffer and grows it to at least
// capacity bytes.
void SbufStream::makeRoom(long capacity) {
    const long unread = buffered();
    if (m_inPos > 0 && unread > 0) std::memmove(m_in.data(), m_in.data() + m_inPos, size_t(unread));
    m_inPos = 0;
    m_inEnd = unread;
    if (capacity > long(m_in.size())) m_in.resize(size_t(capacity));
}

// Reads more into the input buffer; returns the bytes added (0 only when !wait and nothing
// is ready, or when the buffer is full). Throws as receive does.
long SbufStream::fill(bool wait) {
    makeRoom(long(m_in.size()));
    const long space = long(m_in.size()) - m_inEnd;
    if (space <= 0) return 0;
    const long got = receive(m_in.data() + m_inEnd, space, wait);
    m_inEnd += got;
    return got;
}

// Copies buffered bytes into dst at m_lastTaken, up to total.
void SbufStream::takeBuffered(char* dst, long total) {
    const long n = std::min(buffered(), total - m_lastTaken);
    std::memcpy(dst + m_lastTaken, m_in.data() + m_inPos, size_t(n));
    m_inPos += n;
    m_lastTaken += n;
    if (m_inPos == m_inEnd) m_inPos = m_inEnd = 0;
}

void SbufStream::get(void* buffer, int kind, long count) {
    m_lastTaken = 0;
    const long size = itemSize(kind);
    const long total = byteCount(count, size);
    if (total == 0) return;
    if (buffer == nullptr) throw SbufStreamException("null buffer");
    char* dst = static_cast<char*>(buffer);
    while (m_lastTaken < total) {
        if (buffered() > 0) {
            takeBuffered(dst, total);
            continue;
        }
        const long rest = total - m_lastTaken;
        if (rest >= long(m_in.size())) m_lastTaken += receive(dst + m_lastTaken, rest, true);  // large: skip the copy
        else fill(true);
    }
    swapItems(dst, size, count);
}

bool SbufStream::readable(long n) {
    if (n <= buffered()) return true;
    if (n > MAX_BUFFER_SIZE)
        throw SbufStreamException("readable: " + std::to_string(n) + " bytes exceed the stream's limit");
    makeRoom(std::max(n, long(m_in.size())));
    while (buffered() < n) {
        try {
            if (fill(false) == 0) return false;
        } catch (const SbufStreamEOFException&) {
            if (buffered() == 0) throw;
            return false;  // the end shows again once the buffered bytes are taken
        } catch (const SbufStreamException& e) {
            if (buffered() == 0) throw;
            m_pendingError = e.what();  // reported once the buffered bytes are taken
            return false;
        }
    }
    return true;
}

// Sends n bytes, looping on short writes and interruptions and waiting (up to the time-out
// without progress) while the peer takes nothing. Throws SbufStreamTimeoutException or
// SbufStreamException with the system's text (a closed peer: EPIPE or ECONNRESET).
void SbufStream::writeAll(const char* data, long n) {
    while (n > 0) {
        const ssize_t r = ::send(m_fd, data, size_t(n), kSendFlags);
        if (r > 0) {
            data += r;
            n -= long(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) throw SbufStreamException(systemText(errno));
        waitFor(POLLOUT, "the peer took no data");
    }
}

// Queues raw bytes; a run at least as large as the queue, with nothing queued before it,
// goes out directly.
void SbufStream::putRaw(const char* src, long total) {
    long done = 0;
    while (done < total) {
        if (m_out.empty() && total - done >= outCapacity()) {
            writeAll(src + done, total - done);
            return;
        }
        const long n = std::min(outCapacity() - long(m_out.size()), total - done);
        m_out.insert(m_out.end(), src + done, src + done + n);
        done += n;
        if (long(m_out.size()) == outCapacity()) flush();
    }
}

// Queues count items of size bytes, converted to big-endian.
void SbufStream::putItems(const char* src, long size, long count) {
    long done = 0;
    while (done < count) {
        const long fit = std::min((outCapacity() - long(m_out.size())) / size, count - done);
        if (fit == 0) {
            flush();
            continue;
        }
        const size_t at = m_out.size();
        m_out.insert(m_out.end(), src + done * size, src + (done + fit) * size);
        swapItems(m_out.data() + at, size, fit);
        done += fit;
    }
}

void SbufStream::put(const void* buffer, int kind, long count, bool flushNow) {
    const long size = itemSize(kind);
    const long total = byteCount(count, size);
    if (total > 0 && buffer == nullptr) throw SbufStreamException("null buffer");
    const char* src = static_cast<const char*>(buffer);
    if (total > 0 && size == 1) putRaw(src, total);
    else if (total > 0) putItems(src, size, count);
    if (flushNow) flush();
}

void SbufStream::flush() {
    if (m_out.empty()) return;
    try {
        writeAll(m_out.data(), long(m_out.size()));
    } catch (...) {
        m_out.clear();
        throw;
    }
    m_out.clear();
}
