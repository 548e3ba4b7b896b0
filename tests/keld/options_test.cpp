// The one reader of command-line options: known options with and without values, one-letter
// clusters, operands in any order, and every unknown option refused with its whole word.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keld/options.h"

namespace {

// The words read against a table like the programs' (one-letter and long options), as
// "name=value" for each option and "[operand]" for each operand, or "refused: <reason>".
std::string read(std::vector<std::string> words) {
    words.insert(words.begin(), "program");
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    try {
        keld::CommandLine line =
            keld::readCommandLine(static_cast<int>(words.size()), argv.data(), 1,
                                  {{"-v", false}, {"-n", false}, {"-p", true}, {"--match", true}, {"--follow", false}});
        std::string out;
        for (const keld::GivenOption& option : line.options) out += option.name + "=" + option.value + " ";
        for (const std::string& operand : line.operands) out += "[" + operand + "] ";
        return out;
    } catch (const keld::UsageError& e) {
        return std::string("refused: ") + e.what();
    }
}

TEST(ReadCommandLine, KnownOptionsOperandsAndEveryUnknownOptionByItsWholeWord) {
    struct Case {
        std::vector<std::string> words;
        const char* read;
    };
    const Case cases[] = {
        {{}, ""},
        {{"a", "b"}, "[a] [b] "},
        {{"-v", "a", "--match", "x.*", "b", "--follow"}, "-v= --match=x.* --follow= [a] [b] "},
        {{"-vv", "-nv", "a"}, "-v= -v= -n= -v= [a] "},
        {{"-p", "file", "-pother", "-vpthird"}, "-p=file -p=other -v= -p=third "},
        {{"-vp", "file"}, "-v= -p=file "},
        {{"--match", "-1", "a"}, "--match=-1 [a] "},  // a value is the next word, whatever it is
        {{"--match", "--follow"}, "--match=--follow "},
        {{"-", "-5", "-0.5", "a"}, "[-] [-5] [-0.5] [a] "},
        {{"--", "--follow", "-x"}, "[--follow] [-x] "},
        {{"a", "--bogus", "b"}, "refused: unknown option '--bogus'"},  // b is not taken as its value
        {{"--bogus=1"}, "refused: unknown option '--bogus=1'"},
        {{"--matc", "x"}, "refused: unknown option '--matc'"},
        {{"-x"}, "refused: unknown option '-x'"},
        {{"-vx"}, "refused: unknown option '-vx'"},
        {{"-xv"}, "refused: unknown option '-xv'"},
        {{"-match", "x"}, "refused: unknown option '-match'"},
        {{"-follow"}, "refused: unknown option '-follow'"},
        {{"a", "--match"}, "refused: --match needs a value"},
        {{"-vp"}, "refused: -p needs a value"},
    };
    for (const Case& c : cases) {
        std::string words;
        for (const std::string& word : c.words) words += word + " ";
        EXPECT_EQ(read(c.words), c.read) << words;
    }
}

TEST(ReadCommandLine, TheLastValueOfAnOptionCounts) {
    std::vector<std::string> words{"program", "--match", "a", "--match", "b"};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    keld::CommandLine line = keld::readCommandLine(static_cast<int>(argv.size()), argv.data(), 1, {{"--match", true}});
    EXPECT_EQ(line.last("--match").value_or(""), "b");
    EXPECT_TRUE(line.has("--match"));
    EXPECT_FALSE(line.has("--follow"));
}

}  // namespace
