// The options of a command line, read the same way in every program: each program names
// the options it knows in a table, and every word that is no known option, but looks like
// one, is refused with the whole word.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "keld/usage.h"

namespace keld {

// An option a program knows: its whole word ("-k", "--match") and whether it takes a
// value.
struct Option {
    const char* name;
    bool takesValue;
};

// An option as given: its name as in the table, and its value ("" for one that takes none).
struct GivenOption {
    std::string name;
    std::string value;
};

// A command line read against a table of options.
struct CommandLine {
    std::vector<GivenOption> options;   // in the order given, repeats included
    std::vector<std::string> operands;  // every other word, in order

    // The value of the last option of that name, or nothing when it was not given.
    std::optional<std::string> last(const std::string& name) const;
    // Whether the option was given.
    bool has(const std::string& name) const { return last(name).has_value(); }
};

// Reads the words argv[first] to argv[argc - 1] against the options known:
// - a known option's word: a value-taking option takes the next word as its value, whatever
//   it is ("--list -1"); none left is refused ("--match needs a value");
// - a word of one dash and letters that are all one-letter options of the table ("-vv",
//   "-nv"): each in turn; a letter that takes a value takes the rest of the word ("-pfile")
//   or, when nothing follows it, the next word;
// - "--" ends the options: every word after it is an operand;
// - "-", and a dash followed by a digit or a point (a negative number), are operands;
// - any other word that begins with a dash is refused with the whole word: "unknown option
//   '--bogus'", "unknown option '-vx'";
// - every other word is an operand.
// Options and operands may come in any order. Refusals are UsageError.
CommandLine readCommandLine(int argc, char* const* argv, int first, std::initializer_list<Option> known);

}  // namespace keld
