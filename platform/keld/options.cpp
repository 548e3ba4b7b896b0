/*
 * Reads command-line words against a program's table of known options and sorts them into given
 * options and operands. readCommandLine walks argv once, matching each word against the table by
 * the whole word first. Only a word with a single dash that is not in the table is then tried as a
 * cluster of one-letter options. Refusals throw UsageError.
 */
#include "keld/options.h"

#include <cstring>

namespace keld {

namespace {

// Exact match on the whole word. The returned pointer is into the initializer list's storage, so
// it is used only within the same call.
const Option* find(std::initializer_list<Option> known, const std::string& word) {
    for (const Option& option : known)
        if (word == option.name) return &option;
    return nullptr;
}

// The one-letter option "-<letter>" of the table, or null.
const Option* findLetter(std::initializer_list<Option> known, char letter) {
    const char name[] = {'-', letter, '\0'};
    return find(known, name);
}

// Called only for words of two or more characters that start with '-', so "-5" and "-.5" become
// operands, not options.
bool looksLikeNumber(const std::string& word) {
    return word.size() > 1 && (std::strchr("0123456789.", word[1]) != nullptr);
}

UsageError unknown(const std::string& word) { return UsageError("unknown option '" + word + "'"); }

}  // namespace

// Scans every given option so that a later repeat overrides an earlier one: "-o a -o b" gives "b".
std::optional<std::string> CommandLine::last(const std::string& name) const {
    std::optional<std::string> value;
    for (const GivenOption& option : options)
        if (option.name == name) value = option.value;
    return value;
}

CommandLine readCommandLine(int argc, char* const* argv, int first, std::initializer_list<Option> known) {
    CommandLine line;
    // Advances i past the value, so the outer loop does not read the value again as a word.
    auto valueAfter = [&](int& i, const std::string& name) {
        if (i + 1 >= argc || argv[i + 1] == nullptr) throw UsageError(name + " needs a value");
        return std::string(argv[++i]);
    };
    for (int i = first; i < argc && argv[i] != nullptr; ++i) {
        const std::string word = argv[i];
        if (word == "--") {
            for (++i; i < argc && argv[i] != nullptr; ++i) line.operands.emplace_back(argv[i]);
            break;
        }
        if (word.size() < 2 || word[0] != '-' || looksLikeNumber(word)) {
            line.operands.push_back(word);
            continue;
        }
        if (const Option* option = find(known, word)) {
            line.options.push_back({word, option->takesValue ? valueAfter(i, word) : std::string()});
            continue;
        }
        // A double-dash word that is not in the table is never split into letters: "--vx" is
        // refused whole.
        if (word[1] == '-') throw unknown(word);
        // A cluster of one-letter options: every letter up to the first that takes a value
        // must be known, or the whole word is refused before any of it is taken.
        for (std::size_t at = 1; at < word.size(); ++at) {
            const Option* option = findLetter(known, word[at]);
            if (option == nullptr) throw unknown(word);
            if (option->takesValue) break;
        }
        // Second pass: the first pass proved that every letter up to the first value-taking one is
        // known, so findLetter cannot return null here.
        for (std::size_t at = 1; at < word.size(); ++at) {
            const Option* option = findLetter(known, word[at]);
            if (!option->takesValue) {
                line.options.push_back({option->name, std::string()});
                continue;
            }
            // For "-pfile" with -p taking a value, at is 1 and rest is "file". For "-vp", rest is
            // empty, so the next word is taken.
            std::string rest = word.substr(at + 1);
            line.options.push_back({option->name, rest.empty() ? valueAfter(i, option->name) : rest});
            break;
        }
    }
    return line;
}

}  // namespace keld
