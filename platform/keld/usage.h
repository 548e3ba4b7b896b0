// The command line of every program: the answer to -h and --help, and one way of refusing
// a bad command line, with one exit status for it.
#pragma once

#include <stdexcept>
#include <string>

namespace keld {

// The exit status of a bad command line, in every program.
inline constexpr int kExitUsage = 2;

// A bad command line; what() says what is wrong with it.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// True when a word of the command line (after the program's name, before a "--") is -h
// or --help.
bool asksForHelp(int argc, char* const* argv);

// The answer to -h and --help: writes the usage on standard output; returns 0, the exit
// status.
int showUsage(const std::string& usage);

// Refuses a bad command line: writes "<program>: <problem>" and the usage (when not
// empty) on standard error; returns kExitUsage, the exit status.
int refuseUsage(const char* program, const std::string& problem, const std::string& usage);

}  // namespace keld
