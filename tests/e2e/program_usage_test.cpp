// Every program's command line as an operator meets it first: -h and --help print the usage
// on standard output and end with status 0; a bad option ends with status 2 and the usage
// on standard error (the lumo tool, whose every error is one line, gives only the line),
// nothing on standard output.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "process_harness.h"

namespace {

constexpr double kHang = 60.0;  // a limit for a hang, not a measure
constexpr int kExitUsage = 2;

struct ProgramCase {
    const char* path;
    const char* usageMark;                // a piece of the usage text
    std::vector<std::string> badCommand;  // a command line with an option the program does not know
    bool usageOnError = true;             // false: the refusal is one line
};

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

Outcome run(const std::string& path, const std::vector<std::string>& args) {
    testharness::TempDir dir("tarvo-usage-");
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    testharness::ChildOutput output;
    output.stdoutPath = dir.file("out");
    output.stderrPath = dir.file("err");
    Outcome outcome;
    testharness::Process child(argv, output);
    outcome.status = child.wait(kHang).value_or(-1);
    outcome.out = testharness::readFile(output.stdoutPath);
    outcome.err = testharness::readFile(output.stderrPath);
    return outcome;
}

TEST(ProgramUsage, HelpOnStandardOutputAndBadOptionsWithStatusTwo) {
    const ProgramCase programs[] = {
        {TARVOTAKE_BIN, "\ttarvotake [-v[v[v[v]]]]\n", {"-x", "lumo"}},
        {TARVOSEND_BIN, "\ttarvosend [-v[v[v[v]]]]\n", {"-x", "lumo", "localhost:12476"}},
        {SEALIXD_BIN, "usage: sealixd -k KEYDIR", {"-x"}},
        {LUMO_BIN, "  lumo create PATH", {"info", "lumo", "--bogus", "1"}, false},
        {CD11GEN_BIN, "usage: cd11gen LUMO", {"lumo", "--bogus", "1"}},
        {CD11PEER_BIN, "usage: cd11peer send HOST:PORT", {"send", "127.0.0.1:1", "--bogus"}},
        {CD11CHECK_BIN, "usage: cd11check", {"--bogus", "a", "b"}},
        {CD11PROXY_BIN, "usage: cd11proxy", {"--bogus"}},
    };
    for (const ProgramCase& program : programs) {
        for (const char* help : {"-h", "--help"}) {
            SCOPED_TRACE(std::string(program.path) + " " + help);
            Outcome outcome = run(program.path, {help});
            EXPECT_EQ(outcome.status, 0) << outcome.err;
            EXPECT_NE(outcome.out.find(program.usageMark), std::string::npos) << outcome.out;
            EXPECT_EQ(outcome.err, "");
        }
        SCOPED_TRACE(std::string(program.path) + " " + program.badCommand.front());
        Outcome outcome = run(program.path, program.badCommand);
        EXPECT_EQ(outcome.status, kExitUsage) << outcome.err;
        EXPECT_EQ(outcome.out, "");
        if (program.usageOnError) {
            EXPECT_NE(outcome.err.find(program.usageMark), std::string::npos) << outcome.err;
        } else {
            EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        }
    }
}

// One reader of options in every program: an option that a program does not know is
// refused, with status 2, by its whole word, whatever comes before or after it (no word
// after it taken as its value, no letter of it named alone).
TEST(ProgramUsage, EveryUnknownOptionIsNamedByItsWholeWord) {
    struct Case {
        const char* path;
        std::vector<std::string> args;
        const char* word;
    };
    const Case cases[] = {
        {TARVOTAKE_BIN, {"-nx", "lumo"}, "-nx"},
        {TARVOSEND_BIN, {"-vq", "lumo", "localhost:12476"}, "-vq"},
        {SEALIXD_BIN, {"-k", "keys", "-vq"}, "-vq"},
        {LUMO_BIN, {"info", "--bogus", "lumo"}, "--bogus"},
        {CD11GEN_BIN, {"lumo", "-x", "--start", "0", "--frames", "1"}, "-x"},
        {CD11PEER_BIN, {"consume", "-x", "12000"}, "-x"},
        {CD11CHECK_BIN, {"a", "-x", "b"}, "-x"},
        {CD11PROXY_BIN, {"--control", "fifo", "--bogus", "14000"}, "--bogus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.word);
        Outcome outcome = run(c.path, c.args);
        EXPECT_EQ(outcome.status, kExitUsage) << outcome.err;
        EXPECT_EQ(outcome.out, "");
        EXPECT_NE(outcome.err.find(std::string("unknown option '") + c.word + "'"), std::string::npos) << outcome.err;
    }
}

}  // namespace
