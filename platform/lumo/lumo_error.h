// Errors of the lumo store. Every operation of the store that fails throws one of these
// with a one-line reason; the framework's connections turn them into its own exceptions.
#pragma once

#include <stdexcept>
#include <string>

namespace lumo {

// A lumo cannot be made, opened, read or written, or a request is not valid.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& text) : std::runtime_error(text) {}
};

// The lumo was removed or re-created under an open store: the store has ended.
class RemovedError : public Error {
public:
    using Error::Error;
};

}  // namespace lumo
