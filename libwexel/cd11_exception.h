// Exceptions of the CD-1.1 frame library. Handlers that treat the kinds differently
// catch the subclasses before Cd11Exception, which catches all of them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

class Cd11Exception : public std::runtime_error {
public:
    explicit Cd11Exception(const std::string& text) : std::runtime_error(text) {}
    virtual ~Cd11Exception() = default;
};

// Signing failed, or a signature is bad or cannot be verified.
class Cd11AuthSignatureException : public Cd11Exception {
public:
    explicit Cd11AuthSignatureException(const std::string& text) : Cd11Exception(text) {}
    virtual ~Cd11AuthSignatureException() = default;
};

// The CRC of a received frame left a nonzero remainder.
class Cd11ChecksumException : public Cd11Exception {
public:
    Cd11ChecksumException(const std::string& text, uint64_t remainder) : Cd11Exception(text), m_remainder(remainder) {}
    virtual ~Cd11ChecksumException() = default;
    uint64_t remainder() const { return m_remainder; }

private:
    uint64_t m_remainder;
};

// The peer closed the connection while a frame was being read.
class Cd11EOFException : public Cd11Exception {
public:
    explicit Cd11EOFException(const std::string& text) : Cd11Exception(text) {}
    virtual ~Cd11EOFException() = default;
};

// A frame read or an accept timed out.
class Cd11TimeoutException : public Cd11Exception {
public:
    explicit Cd11TimeoutException(const std::string& text) : Cd11Exception(text) {}
    virtual ~Cd11TimeoutException() = default;
};

// A socket could not be made, set up or used, or the stream failed (a send time-out included).
class Cd11SocketErrorException : public Cd11Exception {
public:
    explicit Cd11SocketErrorException(const std::string& text) : Cd11Exception(text) {}
    virtual ~Cd11SocketErrorException() = default;
};
