// Exceptions of the lumo client framework.
#pragma once

#include <stdexcept>
#include <string>

class QelException : public std::runtime_error {
public:
    explicit QelException(const std::string& text) : std::runtime_error(text) {}
    virtual ~QelException() = default;
};
// A lumo connection ended (the lumo was removed or re-created, or the connection closed).
class QelEOFException : public QelException {
public:
    using QelException::QelException;
};
// No packet arrived within the time-out.
class QelTimeoutException : public QelException {
public:
    using QelException::QelException;
};
// The program was asked to stop while an operation waited.
class QelStopRequestException : public QelException {
public:
    using QelException::QelException;
};
// A positioning request (after, before) found no packet.
class QelLumoPositioningException : public QelException {
public:
    using QelException::QelException;
};
