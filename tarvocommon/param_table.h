// The parameters of a program, declared once in a table: name, type, default, bounds and
// meaning of each, where the parameter file holds it and which option sets it. The
// program's defaults are set from the table and its parameter file is read through it, so
// that every key of the file that the program does not read is named at start.
#pragma once

#include <initializer_list>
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

struct ParamSpec {
    const char* name = nullptr;  // the parameter as the program reads it ("max_connections")
    ParamType type = ParamType::Text;
    const char* fallback = nullptr;  // the built-in default as text; null: none (a number reads 0)
    const char* pfKey = nullptr;     // the parameter-file key ("time_intervals_sec{internal_timeout}"); null: none
    const char* option = nullptr;    // the command-line option that sets it ("-P"), or null
    // The bounds of a number read from the parameter file; with lowestExcluded the value
    // must lie above lowest.
    double lowest = -kUnbounded;
    double highest = kUnbounded;
    bool lowestExcluded = false;
    const char* meaning = "";
};

// Sets the built-in default of every parameter that has one, as a default.
void setDefaults(QelConfig& config, std::span<const ParamSpec> table);

// Reads the parameter file (named pfName, for the messages) through the table:
//  - every key of the file that the table does not name is named once in a complaint,
//    "unknown parameter 'max_conections' (did you mean 'max_connections'?)", with the
//    nearest key the program reads; a key that only the command line sets is named with
//    its option. The keys of the tables named in freeTables (say "networks") are the
//    program's to read and are not looked at; the keys inside a table such as
//    "time_intervals_sec" are checked against the table's own keys; a table's key that
//    holds a text instead is named too;
//  - every key that the table names and the file holds sets its parameter; a number that
//    is not one or lies outside its bounds ends the program (die_initializing) with
//    "<key> in parameter-file '<pfName>' must be ...".
void readParameters(QelConfig& config, Pf* pf, const std::string& pfName, std::span<const ParamSpec> table,
                    std::initializer_list<const char*> freeTables = {});

// The complaints about the keys of the parameter file that the table does not name, in
// key order (what readParameters logs).
std::vector<std::string> unknownKeyComplaints(Pf* pf, std::span<const ParamSpec> table,
                                              std::initializer_list<const char*> freeTables = {});

// The candidate nearest to word by edit distance (insertions, deletions, substitutions and
// swaps of neighbours); the first of equals; empty when there is none.
std::string nearestKey(const std::string& word, const std::vector<std::string>& candidates);

}  // namespace tarvo
