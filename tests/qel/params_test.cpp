// Typed parameters and the configuration order: built-in default, then command line,
// then parameter file, each only when present.
#include <getopt.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keld/pf.h"
#include "qel/qel.h"

namespace {

// A program's configuration in miniature: defaults in the constructor, "-m mode",
// "-p pf" and "-v" on the command line, "count", "label" and
// "time_intervals_sec{interval}" in the parameter file.
class PfConfig : public QelConfig {
public:
    // Each set with true as the third argument marks the key as a default; the ordering test later
    // checks isDefault for "mode" and "count" against that mark once the command line and file
    // have had their turn.
    PfConfig() : QelConfig("pfconfig", 0.0) {
        params().set("pfname", "pfconfig", true);
        params().set("mode", "auto", true);
        params().set("count", 10, true);
        params().set("interval_sec", 1.5, true);
    }

    // Appending "cmdline" to slots lets the test confirm that configure calls this hook before
    // configurePf and configurePrerun.
    void configureCmdline(int argc, char** argv) override {
        slots.push_back("cmdline");
        optind = 0;  // a full rescan: each test brings its own argv
        int option;
        // In "m:p:v", m and p take an argument and v does not; an unknown option or a missing
        // argument makes getopt return '?', which falls to default and sets failed.
        while ((option = getopt(argc, argv, "m:p:v")) != -1) {
            switch (option) {
            case 'm': params().set("mode", optarg); break;
            case 'p': params().set("pfname", optarg); break;
            case 'v':
                // A never-set key reads as 0, so the first -v stores 1 and three -v store 3, the
                // count the "repeated -v" case expects.
                params().set("verbose", getInt("verbose") + 1);
                // The log's verbosity follows the parameter, so the test can check both
                // getInt("verbose") and omlog()->getVerbose().
                omlog()->setVerbose(getInt("verbose"));
                break;
            default: failed = true; break;
            }
        }
    }

    // The file name comes from "pfname", which -p has already replaced, because the command-line
    // hook runs first.
    void configurePf() override {
        slots.push_back("pf");
        Pf* pf = nullptr;
        // A negative result marks the run as failed and leaves every value as the command line
        // left it.
        if (parm_read(getString("pfname").c_str(), &pf) < 0) {
            failed = true;
            return;
        }
        // Each key is copied only when the file has it, so absent keys keep their default or
        // command-line value; "mode" is never read here, so a "mode" line in the file cannot undo
        // -m.
        if (parm_has_key(pf, "count")) {
            params().set("count", parm_get_int(pf, "count"));
        }
        if (parm_has_key(pf, "label")) {
            params().set("label", parm_get_string(pf, "label"));
        }
        // The nested case's text "time_intervals_sec &Arr{ interval 0.25 }" is found under this
        // key and stored as interval_sec 0.25.
        if (parm_has_key(pf, "time_intervals_sec{interval}")) {
            params().set("interval_sec", parm_get_double(pf, "time_intervals_sec{interval}"));
        }
        parm_free(pf);
    }

    void configurePrerun() override { slots.push_back("prerun"); }
    std::string usage() override { return "usage: pfconfig [-m mode] [-p pf] [-v]\n"; }

    std::vector<std::string> slots;
    bool failed = false;
};

// A parameter file in a fresh temporary folder, removed with the object.
class TempPf {
public:
    explicit TempPf(const std::string& text) {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable string; on
        // failure dir is null and path() stays empty, which the test asserts against.
        std::string pattern = (std::filesystem::temp_directory_path() / "qel_params_XXXXXX").string();
        const char* dir = mkdtemp(pattern.data());
        if (dir != nullptr) {
            m_dir = dir;
            m_path = m_dir + "/test.pf";
            // The temporary stream closes at the end of the statement, so the text is flushed
            // before the configuration reads the file.
            std::ofstream(m_path) << text;
        }
    }
    ~TempPf() {
        if (!m_dir.empty()) {
            std::error_code ignored;
            // The error_code overload reports failure through ignored instead of throwing from the
            // destructor.
            std::filesystem::remove_all(m_dir, ignored);
        }
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_dir;
    std::string m_path;
};

// Runs configure with the arguments (after the program name) on the configuration.
void configureWith(PfConfig& config, std::vector<std::string> args) {
    // getopt starts scanning after argv[0], so a program name goes in front; args is a by-value
    // copy whose strings outlive configure, since argv points into them through data().
    args.insert(args.begin(), "pfconfig");
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    // A null entry ends argv, as in the argument vector a program receives.
    argv.push_back(nullptr);
    config.configure(static_cast<int>(args.size()), argv.data());
}

struct OrderCase {
    const char* name;
    std::vector<std::string> options;  // before "-p <file>"
    std::string pfText;
    std::string mode;
    int count;
    double interval;
    std::string label;
    int verbose;
    bool modeIsDefault;
    bool countIsDefault;
};

TEST(QelParamsTest, DefaultThenCommandLineThenParameterFileEachOnlyWhenPresent) {
    const OrderCase cases[] = {
        {"nothing given keeps the defaults", {}, "", "auto", 10, 1.5, "", 0, true, true},
        {"command line replaces a default", {"-m", "manual"}, "", "manual", 10, 1.5, "", 0, false, true},
        {"last of a repeated option wins", {"-m", "one", "-m", "two"}, "", "two", 10, 1.5, "", 0, false, true},
        {"parameter file replaces a default", {}, "count 42\n", "auto", 42, 1.5, "", 0, true, false},
        {"nested key", {}, "time_intervals_sec &Arr{\n  interval 0.25\n}\n", "auto", 10, 0.25, "", 0, true, true},
        {"a key without default appears", {}, "label hello world\n", "auto", 10, 1.5, "hello world", 0, true, true},
        {"a command-line key in the file has no effect",
         {"-m", "manual"},
         "mode other\n",
         "manual",
         10,
         1.5,
         "",
         0,
         false,
         true},
        {"repeated -v counts up from a never-set key", {"-v", "-v", "-v"}, "", "auto", 10, 1.5, "", 3, true, true},
        {"both sources at once",
         {"-m", "x", "-v"},
         "count 7\nlabel L\n# a comment\n",
         "x",
         7,
         1.5,
         "L",
         1,
         false,
         false},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempPf pf(c.pfText);
        ASSERT_FALSE(pf.path().empty());
        PfConfig config;
        std::vector<std::string> options = c.options;
        options.push_back("-p");
        options.push_back(pf.path());
        configureWith(config, options);

        ASSERT_FALSE(config.failed);
        EXPECT_EQ(config.slots, (std::vector<std::string>{"cmdline", "pf", "prerun"}));
        EXPECT_EQ(config.getString("mode"), c.mode);
        EXPECT_EQ(config.getInt("count"), c.count);
        EXPECT_DOUBLE_EQ(config.getDouble("interval_sec"), c.interval);
        EXPECT_EQ(config.getString("label"), c.label);
        EXPECT_EQ(config.getInt("verbose"), c.verbose);
        EXPECT_EQ(config.omlog()->getVerbose(), c.verbose);
        EXPECT_EQ(config.params().isDefault("mode"), c.modeIsDefault);
        EXPECT_EQ(config.params().isDefault("count"), c.countIsDefault);
        EXPECT_EQ(config.getString("program_name"), "pfconfig");
        // Resetting the log's verbosity keeps one case's -v count out of a later case's getVerbose
        // check.
        config.omlog()->setVerbose(0);
    }
}

struct ConversionCase {
    const char* name;
    // A captureless lambda converts to this function pointer; it fills the parameters before the
    // reads.
    void (*store)(QelParams&);
    int asInt;
    long asLong;
    double asDouble;  // NaN: expect NaN
    const char* asString;
};

TEST(QelParamsTest, ReadsConvertBetweenTypesAndNeverFail) {
    const ConversionCase cases[] = {
        {"never set", [](QelParams&) {}, 0, 0, 0.0, ""},
        {"int", [](QelParams& p) { p.set("k", 7); }, 7, 7, 7.0, "7"},
        {"double truncates toward zero", [](QelParams& p) { p.set("k", -2.75); }, -2, -2, -2.75, "-2.75"},
        {"double text is shortest exact", [](QelParams& p) { p.set("k", 0.1); }, 0, 0, 0.1, "0.1"},
        {"text leading number", [](QelParams& p) { p.set("k", "12abc"); }, 12, 12, 12.0, "12abc"},
        {"text float", [](QelParams& p) { p.set("k", std::string("3.5e2x")); }, 3, 3, 350.0, "3.5e2x"},
        {"text without digits", [](QelParams& p) { p.set("k", "port"); }, 0, 0, 0.0, "port"},
        {"null text", [](QelParams& p) { p.set("k", static_cast<const char*>(nullptr)); }, 0, 0, 0.0, ""},
        {"long beyond int clamps", [](QelParams& p) { p.set("k", 5000000000L); }, INT_MAX, 5000000000L, 5e9,
         "5000000000"},
        {"huge double clamps", [](QelParams& p) { p.set("k", -1e300); }, INT_MIN, LONG_MIN, -1e300, "-1e+300"},
        {"NaN reads 0 as a number", [](QelParams& p) { p.set("k", std::nan("")); }, 0, 0, std::nan(""), "nan"},
        {"overflowing text clamps", [](QelParams& p) { p.set("k", "99999999999999999999"); }, INT_MAX, LONG_MAX, 1e20,
         "99999999999999999999"},
    };
    // For example, "3.5e2x" reads as 350.0 for getDouble but 3 for getInt and getLong, while
    // "12abc" yields its leading 12 for all three numbers and comes back unchanged as text.
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(c.name);
        QelParams params;
        c.store(params);
        EXPECT_EQ(params.getInt("k"), c.asInt);
        EXPECT_EQ(params.getLong("k"), c.asLong);
        // NaN never compares equal to itself, so EXPECT_DOUBLE_EQ cannot match it and isnan is
        // used instead.
        if (std::isnan(c.asDouble)) {
            EXPECT_TRUE(std::isnan(params.getDouble("k")));
        } else {
            EXPECT_DOUBLE_EQ(params.getDouble("k"), c.asDouble);
        }
        EXPECT_EQ(params.getString("k"), c.asString);
    }
}

TEST(QelParamsTest, DefaultMarkFollowsTheLastSet) {
    QelParams params;
    // A key never set is neither present nor a default.
    EXPECT_FALSE(params.has("k"));
    EXPECT_FALSE(params.isDefault("k"));
    params.set("k", 1, true);
    EXPECT_TRUE(params.has("k"));
    EXPECT_TRUE(params.isDefault("k"));
    // A later set without the default flag clears the mark even when the type changes from int to
    // double.
    params.set("k", 2.0);
    EXPECT_FALSE(params.isDefault("k"));
    EXPECT_EQ(params.getInt("k"), 2);
}

// Readers running beside a writer that keeps changing the value's type always see one
// whole value, never a mix.
TEST(QelParamsTest, ConcurrentReadersSeeWholeValues) {
    QelParams params;
    params.set("k", 5);
    constexpr int kRounds = 20000;
    // The writer cycles "k" through int 5, double 5.0 and string "5", so every whole value reads
    // as 5, 5.0 and "5" under all three getters; only a partial or mixed read could miss.
    std::thread writer([&params] {
        for (int i = 0; i < kRounds; ++i) {
            if (i % 3 == 0) {
                params.set("k", 5);
            } else if (i % 3 == 1) {
                params.set("k", 5.0);
            } else {
                params.set("k", std::string("5"));
            }
            // Writing up to 50 other keys keeps the map itself changing while the readers run.
            params.set("other" + std::to_string(i % 50), i);
        }
    });
    int mismatches = 0;
    for (int i = 0; i < kRounds; ++i) {
        // Each getter is a separate read, so the value may change type between them; each single
        // read must still be whole.
        if (params.getInt("k") != 5 || params.getString("k") != "5" || params.getDouble("k") != 5.0) {
            ++mismatches;
        }
    }
    writer.join();
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
