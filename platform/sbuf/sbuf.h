// Buffered stream over a socket descriptor: reads and writes typed items with a
// time-out. The stream never closes its descriptor.
//
// Items travel big-endian on the wire and are host order in memory. The stream does
// not change the descriptor's flags: every read and write is non-blocking on its own
// and waits with poll, so a blocking or a non-blocking socket both work.
//
// Time-out: the longest wait without progress. A large item that arrives (or leaves)
// slowly, a little at a time, never times out as long as each pause is shorter than the
// time-out. A time-out of 0 or less never waits.
//
// Partial items: a get that has taken part of its bytes and then fails (time-out, end of
// stream, error) leaves those bytes in the caller's buffer, unconverted; they are no
// longer in the stream (lastTaken() tells how many). The stream itself stays valid: the
// next get continues with the byte that follows. A caller that must not lose bytes reads
// a whole frame with a long no-progress bound, or resumes a raw get at lastTaken().
//
// Writes never raise SIGPIPE. When a write fails, what was queued and not yet sent is
// dropped (the peer may have received part of an item): treat a failed write as the end
// of the connection.
//
// A stream is used by one thread at a time; one stream for reading and another for
// writing over the same descriptor may be used by two threads.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

class SbufStreamException : public std::runtime_error {
public:
    explicit SbufStreamException(const std::string& text) : std::runtime_error(text) {}
};
// The peer closed the connection.
class SbufStreamEOFException : public SbufStreamException {
public:
    using SbufStreamException::SbufStreamException;
};
// No progress for the time-out.
class SbufStreamTimeoutException : public SbufStreamException {
public:
    using SbufStreamException::SbufStreamException;
};

class SbufStream {
public:
    // Item kinds of get and put.
    static constexpr int RAW = 0;    // bytes, unchanged
    static constexpr int INT16 = 1;  // big-endian 2-byte integers <-> host shorts
    static constexpr int INT32 = 2;  // big-endian 4-byte integers <-> host ints
    static constexpr int INT64 = 3;  // big-endian 8-byte integers <-> host long longs

    // Buffer size used when the one given is 0 or less.
    static constexpr long DEFAULT_BUFFER_SIZE = 1024;
    // Largest buffer the stream allocates, for the constructor and for readable(n).
    static constexpr long MAX_BUFFER_SIZE = 16L * 1024 * 1024;

    // A stream over fd with buffers of bufferSize bytes (0 or less: the default; larger
    // than MAX_BUFFER_SIZE: that limit). Throws nothing of its own; an invalid descriptor
    // shows as a SbufStreamException at the first read or write.
    SbufStream(int fd, long bufferSize);
    // Pushes out what is still queued (bounded by the time-out, failures ignored) and
    // leaves the descriptor open. Delete the stream before closing its descriptor.
    ~SbufStream();
    SbufStream(const SbufStream&) = delete;
    SbufStream& operator=(const SbufStream&) = delete;

    // The time-out of every later read or write: the longest wait without progress
    // (not a deadline for a whole item). 0 or less: fail at once when nothing is ready.
    // Returns the previous time-out.
    double timeout(double seconds);
    // A bound on the total time of the reads and writes that follow, however they progress:
    // once `seconds` from now have passed, or as soon as cancelled() returns true (asked
    // about every kCancelCheckSec while waiting), a wait fails with
    // SbufStreamTimeoutException. seconds of 0 or less and no cancelled: no bound (the
    // default). The bound stays until it is replaced by another call.
    void limitTotal(double seconds, std::function<bool()> cancelled = {});
    // A descriptor (an eventfd, say) whose turning readable ends every later wait for
    // incoming bytes at once with SbufStreamTimeoutException, as a time-out would; bytes
    // already there are still read first. Writes do not look at it. -1: none (the default).
    // The stream never reads or closes it.
    void wakeReadsOn(int fd) { m_wakeFd = fd; }
    // How often a waiting read or write asks the cancel check of limitTotal, in seconds.
    static constexpr double kCancelCheckSec = 0.05;
    // Reads count items of the kind into buffer; returns only when all are read.
    // Throws SbufStreamTimeoutException, SbufStreamEOFException or SbufStreamException
    // (also for an unknown kind, a negative count, a count whose size overflows, or a null
    // buffer). After a failure the bytes taken so far are in buffer, unconverted.
    void get(void* buffer, int kind, long count);
    // Queues count items of the kind (flushing when the buffer fills); with flushNow, flushes.
    // Never raises SIGPIPE; a closed peer is a SbufStreamException with the system's text;
    // a peer that takes nothing for the time-out is a SbufStreamTimeoutException.
    void put(const void* buffer, int kind, long count, bool flushNow);
    // Writes everything queued. Throws as put does; the queue is empty afterwards.
    void flush();

    // Bytes read from the descriptor but not yet taken.
    long buffered() const { return m_inEnd - m_inPos; }
    // Bytes put but not yet written to the descriptor.
    long queued() const { return long(m_out.size()); }
    // True when at least n bytes can be taken without waiting: buffered, or readable
    // now on the descriptor (reads what is there without blocking). Throws on EOF or error
    // only when nothing is buffered; throws SbufStreamException when n exceeds
    // MAX_BUFFER_SIZE. Never waits.
    bool readable(long n = 1);
    // True when the last read from the descriptor took all it had then (fewer bytes than
    // there was room for) or found nothing. A get then waits for the descriptor before it
    // reads, which saves a reader at a trickle a read that would find nothing.
    bool drained() const { return m_drained; }
    int fd() const { return m_fd; }
    // Bytes that the last get placed in its buffer: all of them after a success, those
    // taken before the failure after an exception.
    long lastTaken() const { return m_lastTaken; }

private:
    long fill(bool wait);  // reads more into the input buffer
    void writeAll(const char* data, long n);
    long receive(char* dst, long n, bool wait);
    void waitFor(short events, const char* what);
    int totalLimitSlice(const char* what);
    static constexpr double kLongestTotalLimitSec = 1.0e6;
    void makeRoom(long capacity);
    void takeBuffered(char* dst, long total);
    void putRaw(const char* src, long total);
    void putItems(const char* src, long itemSize, long count);
    long outCapacity() const;

    int m_fd;
    int m_wakeFd = -1;
    long m_size;
    double m_timeout = 0.0;
    bool m_limited = false;
    std::chrono::steady_clock::time_point m_deadline{};
    std::function<bool()> m_cancelled;
    std::vector<char> m_in;
    long m_inPos = 0, m_inEnd = 0;
    std::vector<char> m_out;
    long m_lastTaken = 0;
    std::string m_pendingError;  // read error seen by readable() while bytes were buffered
    bool m_drained = false;      // see drained()
};
