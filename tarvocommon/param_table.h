// The parameters of a program, declared once in a table: name, type, default, bounds and
// meaning of each, where the parameter file holds it and which option sets it. The
// program's defaults are set from the table and its parameter file is read through it, so
// that every key of the file that the program does not read is named at start.
#pragma once

#include <limits>
#include <span>
#include <string>
#include <vector>

class QelConfig;
struct Pf;

namespace tarvo {

enum class ParamType {
    Text,
    Integer,  // a whole decimal number that an int holds
    Seconds,  // a finite decimal number of seconds
};

inline constexpr double kUnbounded = std::numeric_limits<double>::infinity();

// What becomes of a number of the parameter file beyond one of its parameter's bounds.
enum class Beyond {
    Refused,  // the start ends: the program would not work with it
    Capped,   // the bound is taken instead, with a complaint
};

struct ParamSpec {
    const char* name = nullptr;  // the parameter as the program reads it ("max_connections")
    ParamType type = ParamType::Text;
    const char* fallback = nullptr;  // the built-in default as text; null: none (a number reads 0)
    const char* pfKey = nullptr;     // the parameter-file key ("time_intervals_sec{internal_timeout}"); null: none
    const char* option = nullptr;    // the command-line option that sets it ("-P"), or null
    // The bounds of a number read from the parameter file, both taken.
    double lowest = -kUnbounded;
    Beyond belowLowest = Beyond::Refused;
    double highest = kUnbounded;
    Beyond aboveHighest = Beyond::Refused;
    // What it does, as the example parameter files say it.
    const char* meaning = "";
};

// The parameters of one program, and the tables of its parameter file that it reads on
// its own ("networks").
struct ProgramParams {
    const char* program = "";
    std::span<const ParamSpec> params;
    std::span<const char* const> freeTables;
};

// Sets the built-in default of every parameter that has one, as a default.
void setDefaults(QelConfig& config, std::span<const ParamSpec> table);

// Reads the parameter file (named pfName, for the messages) through the program's table:
//  - every key of the file that the program does not read is named once in a complaint:
//    a key of the other program as such ("parameter 'max_connections' is one of
//    tarvotake's: tarvosend does not read it"), a key that only the command line sets with
//    its option, any other with the key the program reads that is near it, if one is
//    ("unknown parameter 'max_conections' (did you mean 'max_connections'?)"). The keys of
//    the program's own tables (say "networks") are not looked at; the keys inside a table
//    such as "time_intervals_sec" are checked against the table's own keys; a table's key
//    that holds a text instead is named too;
//  - every key that the table names and the file holds sets its parameter. A number is
//    read as earlier versions read it, from its leading digits: a value with more after
//    its number ("10.0" for a whole number, "60s") is taken as that number, and a number
//    beyond a Capped bound as the bound, each with a complaint that names the key and what
//    was taken. A value without a number, or beyond a Refused bound, ends the program
//    (die_initializing) with "<key> in parameter-file '<pfName>' must be <bounds>, not
//    '<value>'".
void readParameters(QelConfig& config, Pf* pf, const std::string& pfName, const ProgramParams& program,
                    const ProgramParams* other = nullptr);

// The complaints about the keys of the parameter file that the program does not read, in
// key order (what readParameters logs).
std::vector<std::string> unknownKeyComplaints(Pf* pf, const ProgramParams& program,
                                              const ProgramParams* other = nullptr);

// The bounds of a parameter as the messages and the example parameter files say them: "a
// whole number from 1 to 65535", "0 or a positive number of seconds", "a number of seconds".
std::string boundText(const ParamSpec& spec);

// The verbosity of the signing client for the "verbose" parameter: 1 (it logs too) from
// the extremely verbose level (-vvv) on, else 0.
int signingClientVerbosity(const QelConfig& config);

// The candidate nearest to word by edit distance (insertions, deletions, substitutions and
// swaps of neighbours, one edit each); the first of equals. Empty when none is near: more
// than one edit per four characters of the shorter of the two (at least one edit) away.
std::string nearestKey(const std::string& word, const std::vector<std::string>& candidates);

}  // namespace tarvo
