// Buffered stream over a socket descriptor: reads and writes typed items with a
// time-out. The stream never closes its descriptor.
#pragma once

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
    static constexpr int RAW = 0;     // bytes, unchanged
    static constexpr int INT16 = 1;   // big-endian 2-byte integers <-> host shorts
    static constexpr int INT32 = 2;   // big-endian 4-byte integers <-> host ints
    static constexpr int INT64 = 3;   // big-endian 8-byte integers <-> host long longs

    SbufStream(int fd, long bufferSize);
    ~SbufStream();
    SbufStream(const SbufStream&) = delete;
    SbufStream& operator=(const SbufStream&) = delete;

    // The time-out of every later read or write: the longest wait without progress
    // (not a deadline for a whole item). 0 or less: fail at once when nothing is ready.
    // Returns the previous time-out.
    double timeout(double seconds);
    // Reads count items of the kind into buffer; returns only when all are read.
    // Throws SbufStreamTimeoutException, SbufStreamEOFException or SbufStreamException.
    void get(void* buffer, int kind, long count);
    // Queues count items of the kind (flushing when the buffer fills); with flushNow, flushes.
    // Never raises SIGPIPE; a closed peer is a SbufStreamException.
    void put(const void* buffer, int kind, long count, bool flushNow);
    // Writes everything queued.
    void flush();

    // Bytes read from the descriptor but not yet taken.
    long buffered() const { return m_inEnd - m_inPos; }
    // True when at least n bytes can be taken without waiting: buffered, or readable
    // now on the descriptor (reads what is there without blocking). Throws on EOF or error
    // only when nothing is buffered.
    bool readable(long n = 1);
    int fd() const { return m_fd; }

private:
    long fill(bool wait);       // reads more into the input buffer
    void writeAll(const char* data, long n);
    int m_fd;
    long m_size;
    double m_timeout = 0.0;
    std::vector<char> m_in;
    long m_inPos = 0, m_inEnd = 0;
    std::vector<char> m_out;
};
