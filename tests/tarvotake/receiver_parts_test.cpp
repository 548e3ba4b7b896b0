// The receiver's parts in one process: the keyed table, the start-up banner, the
// configuration and the state manager with its state file.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Array.h"
#include "banner.h"
#include "cd11.h"
#include "cd11_socket.h"
#include "example_pf.h"
#include "harness.h"
#include "keld/ktime.h"
#include "keld/msglog.h"
#include "keld/pf.h"
#include "log_capture.h"
#include "parameters.h"
#include "qel/logmgr.h"
#include "qel/signalmgr.h"
#include "tarvotake_config.h"
#include "tarvotake_newsets.h"
#include "tarvotake_receiver.h"
#include "tarvotake_statefile.h"
#include "tarvotake_statemgr.h"

TvtConfig* TvtCnf = nullptr;

using harness::contains;
using harness::TempDir;
using harness::writeFile;

namespace {

// A new configuration (the process's current one from here on) after the command line.
// Like the program's, it lives until the process ends.
TvtConfig* configured(std::vector<std::string> args) {
    static auto* made = new std::vector<TvtConfig*>();
    auto* config = new TvtConfig("tarvotake");
    made->push_back(config);
    args.insert(args.begin(), "tarvotake");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    config->configureCmdline(static_cast<int>(args.size()), argv.data());
    return config;
}

std::shared_ptr<CD11Frame> readFrame(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::make_shared<CD11Frame>(in);
}

// ---------------------------------------------------------------------------------------

TEST(Array, MissesYieldTheNullValue) {
    Array<std::string, std::string> networks;
    Array<std::string, GapSet*> gapsets;
    Array<std::string, int> counts(-1);
    EXPECT_EQ(networks.get("ABC"), "");
    EXPECT_EQ(gapsets.get("TEST:0"), nullptr);
    EXPECT_EQ(counts.get("x"), -1);
    EXPECT_EQ(counts.del("x"), -1);
    EXPECT_FALSE(networks.contains("ABC"));
    EXPECT_EQ(networks.cnt(), 0);
}

TEST(Array, SetReturnsTheReplacedValue) {
    Array<std::string, std::string> table;
    EXPECT_EQ(table.set("ABC", "XA"), "");
    EXPECT_EQ(table.set("ABC", "XB"), "XA");
    EXPECT_EQ(table.cnt(), 1);
    EXPECT_EQ(table.get("ABC"), "XB");
    EXPECT_EQ(table.del("ABC"), "XB");
    EXPECT_FALSE(table.contains("ABC"));
}

TEST(Array, ApplyVisitsEveryEntryOnce) {
    Array<std::string, int> table;
    int calls = 0;
    auto count = [&calls](const std::string&, const int&, void*) { ++calls; };
    EXPECT_EQ(table.apply(count, nullptr), 0);
    EXPECT_EQ(calls, 0);
    for (int i = 0; i < 5; ++i) table.set("k" + std::to_string(i), i);
    int sum = 0;
    table.apply([](const std::string&, const int& value, void* arg) { *static_cast<int*>(arg) += value; }, &sum);
    EXPECT_EQ(sum, 0 + 1 + 2 + 3 + 4);
    EXPECT_EQ(table.keys().max(), 5);
    EXPECT_EQ(table.vals().max(), 5);
}

TEST(Array, ReleaseCallbackRunsOncePerEntry) {
    int released = 0;
    {
        Array<std::string, int*> table(
            [&released](void* value) {
                delete static_cast<int*>(value);
                ++released;
            },
            nullptr);
        table.set("a", new int(1));
        table.set("b", new int(2));
    }
    EXPECT_EQ(released, 2);
}

// ---------------------------------------------------------------------------------------

std::string capturedBanner(const char* name, const char* extra) {
    ::testing::internal::CaptureStderr();
    banner(name, extra);
    return ::testing::internal::GetCapturedStderr();
}

TEST(Banner, NameLineAndExtraText) {
    EXPECT_EQ(capturedBanner("tarvotake", nullptr).rfind("\ntarvotake  <#>\n", 0), 0u);
    std::string extra(600, 'x');
    EXPECT_EQ(capturedBanner("tarvotake", extra.c_str()).rfind("\ntarvotake " + std::string(511, 'x') + " <#>\n", 0),
              0u);
}

TEST(Banner, PatchCountFromTheInstallation) {
    const std::string release = "    Quorvane Release 5.8 Linux CentOS release 7.4.1708 (Core)  3.10.0 2018-04-25 ";
    TempDir empty, threePatches;
    mkdir(empty.file("patched").c_str(), 0755);
    mkdir(threePatches.file("patched").c_str(), 0755);
    for (const char* patch : {"a", "b", "c"}) writeFile(threePatches.file("patched/") + patch, "");
    struct Case {
        const char* root;  // null: QUORVANE unset
        std::string ending;
    } cases[] = {
        {nullptr, " <#>\n"},
        {"/nonexistent-installation", " <#>\n"},
        {empty.path().c_str(), ", 0 patches <#>\n"},
        {threePatches.path().c_str(), ", 3 patches <#>\n"},
    };
    for (const Case& c : cases) {
        if (c.root) setenv("QUORVANE", c.root, 1);
        else unsetenv("QUORVANE");
        EXPECT_TRUE(contains(capturedBanner("tarvotake", nullptr), release + c.ending)) << (c.root ? c.root : "unset");
    }
    unsetenv("QUORVANE");
}

// ---------------------------------------------------------------------------------------

struct CommandLineCase {
    std::vector<std::string> args;
    int listenerPort;
    int receiverPort;
    const char* receiverIP;
    int ignoreVerify;
    const char* statefile;
    int verbose;
};

TEST(Configuration, CommandLine) {
    const std::vector<CommandLineCase> cases = {
        {{"lumo"}, 12476, 12477, "", 0, "", 0},
        {{"-R", "5000", "lumo"}, 12476, 5000, "", 0, "", 0},
        {{"-R", "10.1.2.3:5000", "lumo"}, 12476, 5000, "10.1.2.3", 0, "", 0},
        {{"-R", "10.1.2.3:5000", "-R", "6000", "lumo"}, 12476, 6000, "10.1.2.3", 0, "", 0},
        {{"-n", "-S", "state", "-vvv", "-P", "2000", "lumo"}, 2000, 12477, "", 1, "state", 3},
        {{"-vv", "lumo"}, 12476, 12477, "", 0, "", 2},
    };
    for (const CommandLineCase& c : cases) {
        TvtConfig* config = configured(c.args);
        SCOPED_TRACE(c.args.front());
        EXPECT_EQ(config->getInt("listener_port"), c.listenerPort);
        EXPECT_EQ(config->getInt("receiver_port"), c.receiverPort);
        EXPECT_EQ(config->getString("receiver_ip"), c.receiverIP);
        EXPECT_EQ(config->getInt("ignore_verify"), c.ignoreVerify);
        EXPECT_EQ(config->getString("statefile"), c.statefile);
        EXPECT_EQ(config->getInt("verbose"), c.verbose);
        EXPECT_EQ(config->omlog()->getVerbose(), c.verbose);
        EXPECT_EQ(tarvo::signingClientVerbosity(*config), c.verbose >= 3 ? 1 : 0)
            << "the signing client talks from -vvv";
        EXPECT_STREQ(config->getLumoname(), "lumo");
        config->omlog()->setVerbose(0);
    }
}

TEST(Configuration, ParameterFile) {
    TempDir dir;
    writeFile(dir.file("with.pf"),
              "listener_port 1\nmax_connections 3\nframe_creator ABCD\n"
              "time_intervals_sec &Arr{\n  acknack_interval 30\n  internal_timeout 0.5\n}\n"
              "networks &Arr{\n  ABC XA\n  default ZZ\n}\n");
    writeFile(dir.file("without.pf"), "networks &Arr{\n  ABC XA\n}\n");

    TvtConfig* with = configured({"-p", dir.file("with.pf"), "lumo"});
    with->configurePf();
    EXPECT_EQ(with->getInt("listener_port"), 12476) << "a command-line key in the file has no effect";
    EXPECT_EQ(with->getInt("max_connections"), 3);
    EXPECT_EQ(with->getString("frame_creator"), "ABCD");
    EXPECT_DOUBLE_EQ(with->getDouble("acknack_interval_sec"), 30.0);
    EXPECT_DOUBLE_EQ(with->getDouble("internal_timeout_sec"), 0.5);
    EXPECT_DOUBLE_EQ(with->getDouble("assignedport_maxwait_sec"), 120.0);
    EXPECT_EQ(with->getNetworkForStation("ABC"), "XA");
    EXPECT_EQ(with->getNetworkForStation("DEF"), "ZZ");

    TvtConfig* without = configured({"-p", dir.file("without.pf"), "lumo"});
    without->configurePf();
    EXPECT_EQ(without->getNetworkForStation("ABC"), "XA");
    EXPECT_EQ(without->getNetworkForStation("DEF"), "XX");
}

// Every key of the parameter file that the receiver does not read is named once at start,
// with the nearest key it reads; the rest of the file is read and the program goes on.
TEST(Configuration, UnknownParameterKeysAreNamedWithTheNearestKey) {
    TempDir dir;
    writeFile(dir.file("typos.pf"),
              "max_conections 4\nmax_connections 3\ninternal_timeout 2\nlistener_port 1\n"
              "time_intervals_sec &Arr{\n  internal_timout 2\n  acknack_interval 30\n}\n"
              "networks &Arr{\n  ABC XA\n  default ZZ\n}\n");
    TvtConfig* config = configured({"-p", dir.file("typos.pf"), "lumo"});
    LogCapture log;
    config->configurePf();
    const char* complaints[] = {
        "complaint: unknown parameter 'max_conections' (did you mean 'max_connections'?)",
        ("complaint: unknown parameter 'time_intervals_sec{internal_timout}' (did you mean "
         "'time_intervals_sec{internal_timeout}'?)"),
        "complaint: unknown parameter 'internal_timeout' (did you mean 'time_intervals_sec{internal_timeout}'?)",
        "complaint: parameter 'listener_port' is not read from the parameter file (the command line sets it: -P)",
    };
    for (const char* complaint : complaints) EXPECT_EQ(log.count(complaint), 1) << complaint << "\n" << log.text();
    EXPECT_EQ(log.count("complaint"), 4) << "the stations of the networks table are not parameters\n" << log.text();
    EXPECT_EQ(config->getInt("max_connections"), 3);
    EXPECT_DOUBLE_EQ(config->getDouble("acknack_interval_sec"), 30.0);
    EXPECT_DOUBLE_EQ(config->getDouble("internal_timeout_sec"), 1.0);
    EXPECT_EQ(config->getNetworkForStation("DEF"), "ZZ");

    writeFile(dir.file("flat.pf"), "networks XA\ntime_intervals_sec 5\n");
    TvtConfig* flat = configured({"-p", dir.file("flat.pf"), "lumo"});
    log.clear();
    flat->configurePf();
    EXPECT_EQ(log.count("complaint: parameter 'networks' is not a table (networks &Arr{ ... }): it is not read"), 1)
        << log.text();
    EXPECT_EQ(log.count("complaint: parameter 'time_intervals_sec' is not a table"), 1) << log.text();
}

// A key of the transmitter's parameter file is named as the transmitter's, and a key far
// from every key the receiver reads is named without a guess.
TEST(Configuration, KeysOfTheTransmitterAndFarKeysAreNamedWithoutAGuess) {
    TvtConfig* config = configured({"-p", TARVOSEND_EXAMPLE_PF, "lumo"});
    LogCapture log;
    config->configurePf();
    for (const char* key : {"station", "station_type", "time_intervals_sec{establishment_maxwait}",
                            "time_intervals_sec{statefile_save_interval}"})
        EXPECT_EQ(log.count(std::string("complaint: parameter '") + key +
                            "' is one of tarvosend's: tarvotake does not read it"),
                  1)
            << key << "\n"
            << log.text();
    EXPECT_EQ(log.count("complaint"), 4) << log.text();

    TempDir dir;
    writeFile(dir.file("far.pf"), "compression_level 4\ntime_intervals_sec &Arr{\n  retry 5\n}\n");
    TvtConfig* far = configured({"-p", dir.file("far.pf"), "lumo"});
    log.clear();
    far->configurePf();
    EXPECT_EQ(log.count("complaint: unknown parameter 'compression_level'\n"), 1) << log.text();
    EXPECT_EQ(log.count("complaint: unknown parameter 'time_intervals_sec{retry}'\n"), 1) << log.text();
    EXPECT_EQ(log.count("did you mean"), 0) << log.text();
}

// The nearest key is one a misspelling is near: a swap of neighbours is one edit, and a
// word more than one edit per four characters away from every key gets no guess.
TEST(Configuration, NearestKeyCountsASwapAsOneEditAndGuessesOnlyNearKeys) {
    std::vector<std::string> keys;
    for (const tarvo::ParamSpec& spec : TvtConfig::parameterTable())
        if (spec.pfKey != nullptr) keys.emplace_back(spec.pfKey);
    keys.insert(keys.end(), {"station", "station_type"});
    const std::pair<const char*, const char*> cases[] = {
        {"max_conenctions", "max_connections"},  // one swap
        {"max_cnoenctoins", "max_connections"},  // three swaps: three edits of the 15 letters' three
        {"statoin", "station"},                  // a swap is the one edit that 7 letters allow
        {"staton", "station"},
        {"socket_backlgo", "socket_backlog"},
        {"max_gaps_tota", "max_gaps_total"},
        {"sattoin", ""},  // two swaps: too far for 7 letters
        {"frame_id", ""},
        {"max_connection_count", ""},
        {"verbose", ""},
        {"x", ""},
    };
    for (const auto& [word, nearest] : cases) EXPECT_EQ(tarvo::nearestKey(word, keys), nearest) << word;
}

// The example parameter file of the tree holds every key the receiver reads from a
// parameter file, each with the comment that the receiver's table gives it, and the
// receiver reads it without a complaint.
TEST(Configuration, ExampleParameterFileIsCompleteAndRead) {
    TvtConfig* config = configured({"-p", TARVOTAKE_EXAMPLE_PF, "lumo"});
    LogCapture log;
    config->configurePf();
    EXPECT_EQ(log.count("complaint"), 0) << log.text();
    for (const std::string& mismatch : examplepf::mismatches(TARVOTAKE_EXAMPLE_PF, tarvo::receiverParams()))
        ADD_FAILURE() << "tarvotake.pf, " << mismatch;
    Pf* pf = nullptr;
    ASSERT_EQ(parm_read(TARVOTAKE_EXAMPLE_PF, &pf), 0);
    for (const tarvo::ParamSpec& spec : TvtConfig::parameterTable())
        if (spec.pfKey != nullptr) {
            EXPECT_TRUE(parm_has_key(pf, spec.pfKey)) << spec.pfKey;
        }
    EXPECT_TRUE(parm_has_key(pf, "networks"));
    parm_free(pf);
    EXPECT_EQ(config->getNetworkForStation("BOSA"), "IM");
}

// The bound of the missing ranges in the table is the one the state manager holds to.
TEST(Configuration, TheBoundOfMissingRangesIsTheStateManagers) {
    for (const char* name : {"max_gaps_per_station", "max_gaps_total"}) {
        const tarvo::ParamSpec* spec = tarvo::findParam(tarvo::receiverParams(), name);
        ASSERT_NE(spec, nullptr) << name;
        EXPECT_EQ(spec->highest, TvtStateMgr::kMaxGapsCap) << name;
    }
}

// Parameter files that earlier versions started with: a value with more after its number
// is taken as that number, and a number beyond a bound that was cut to fit before is cut
// again, each with a complaint that names the key and what was taken; a value at its
// bound is taken as it stands. Only a value without a number, or one with which the
// receiver would not work, ends the start, naming the key and the values that work.
struct StoredValue {
    const char* text;     // the parameter file
    const char* param;    // the parameter it sets
    double taken;         // its value, when taken
    const char* message;  // the complaint (taken) or the fatal error (refused); null: none
    bool refused;
};

const StoredValue kStoredValues[] = {
    // Taken as their leading number, with a complaint.
    {"max_connections 10.0\n", "max_connections", 10,
     "max_connections in parameter-file '.*' is '10.0', not a whole number from 1 to 65535: taken as 10", false},
    {"socket_backlog 20.5\n", "socket_backlog", 20, "socket_backlog .* is '20.5', .*: taken as 20", false},
    {"time_intervals_sec &Arr{\n  acknack_interval 60s\n}\n", "acknack_interval_sec", 60,
     "time_intervals_sec\\{acknack_interval\\} in parameter-file '.*' is '60s', not 0 or a positive number of "
     "seconds: taken as 60",
     false},
    {"series_number 7 # seven\n", "series_number", 7, nullptr, false},
    // Beyond a bound that was cut to fit before: the bound, with a complaint.
    {"max_gaps_per_station 0\n", "max_gaps_per_station", 1,
     "max_gaps_per_station .* is '0', not a whole number from 1 to 4000000: taken as 1", false},
    {"max_gaps_total 5000000\n", "max_gaps_total", 4000000, "max_gaps_total .* is '5000000', .*: taken as 4000000",
     false},
    {"max_gaps_total 99999999999\n", "max_gaps_total", 4000000, "max_gaps_total .*: taken as 4000000", false},
    {"time_intervals_sec &Arr{\n  internal_timeout 0\n}\n", "internal_timeout_sec", 0.01,
     "time_intervals_sec\\{internal_timeout\\} .* is '0', not a number of seconds from 0.01 to 86400: taken as 0.01",
     false},
    {"time_intervals_sec &Arr{\n  idle_limit -1\n}\n", "idle_limit_sec", 0, "idle_limit\\} .* is '-1', .*: taken as 0",
     false},
    {"max_connections_per_address -3\n", "max_connections_per_address", 0, ": taken as 0", false},
    // At a bound: taken as it stands.
    {"max_gaps_total 4000000\n", "max_gaps_total", 4000000, nullptr, false},
    {"max_connections 65535\n", "max_connections", 65535, nullptr, false},
    {"time_intervals_sec &Arr{\n  internal_timeout 86400\n}\n", "internal_timeout_sec", 86400, nullptr, false},
    {"time_intervals_sec &Arr{\n  internal_timeout 0.01\n}\n", "internal_timeout_sec", 0.01, nullptr, false},
    {"time_intervals_sec &Arr{\n  assignedport_maxwait 1\n}\n", "assignedport_maxwait_sec", 1, nullptr, false},
    // No number: refused.
    {"max_connections ten\n", "max_connections", 0,
     "max_connections in parameter-file '.*' must be a whole number from 1 to 65535, not 'ten'", true},
    {"series_number 99999999999\n", "series_number", 0,
     "series_number in parameter-file '.*' must be a whole number, not '99999999999'", true},
    {"time_intervals_sec &Arr{\n  acknack_interval nan\n}\n", "acknack_interval_sec", 0,
     "must be 0 or a positive number of seconds, not 'nan'", true},
    // The receiver would not work: refused.
    {"max_connections 0\n", "max_connections", 0, "max_connections .* must be a whole number from 1 to 65535, not '0'",
     true},
    {"time_intervals_sec &Arr{\n  assignedport_maxwait 0\n}\n", "assignedport_maxwait_sec", 0,
     "time_intervals_sec\\{assignedport_maxwait\\} in parameter-file '.*' must be a number of seconds of at least 1, "
     "not '0'",
     true},
    {"time_intervals_sec &Arr{\n  internal_timeout 1e19\n}\n", "internal_timeout_sec", 0,
     "time_intervals_sec\\{internal_timeout\\} in parameter-file '.*' must be a number of seconds from 0.01 to 86400, "
     "not '1e19'",
     true},
    {"time_intervals_sec &Arr{\n  internal_timeout 86400.5\n}\n", "internal_timeout_sec", 0, "not '86400.5'", true},
};

TEST(Configuration, StoredParameterValuesAreTakenCappedOrRefused) {
    TempDir dir;
    for (const StoredValue& c : kStoredValues) {
        if (c.refused) continue;
        SCOPED_TRACE(c.text);
        writeFile(dir.file("stored.pf"), c.text);
        TvtConfig* config = configured({"-p", dir.file("stored.pf"), "lumo"});
        LogCapture log;
        config->configurePf();
        EXPECT_DOUBLE_EQ(config->getDouble(c.param), c.taken);
        if (c.message == nullptr) {
            EXPECT_EQ(log.count("complaint"), 0) << log.text();
        } else {
            EXPECT_EQ(log.count("complaint"), 1) << log.text();
            EXPECT_TRUE(std::regex_search(log.text(), std::regex(c.message))) << c.message << "\n" << log.text();
        }
    }
}

using ConfigurationDeathTest = ::testing::Test;

TEST_F(ConfigurationDeathTest, StoredParameterValuesAreTakenCappedOrRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    for (const StoredValue& c : kStoredValues) {
        if (!c.refused) continue;
        SCOPED_TRACE(c.text);
        writeFile(dir.file("stored.pf"), c.text);
        EXPECT_EXIT(configured({"-p", dir.file("stored.pf"), "lumo"})->configurePf(), ::testing::ExitedWithCode(1),
                    c.message);
    }
}

TEST(Configuration, PortPoolIsFirstInFirstOut) {
    TvtConfig* config = configured({"-R", "12477", "lumo"});
    config->params().set("max_connections", 3);
    config->configurePrerun();
    EXPECT_EQ(config->getOpenReceivePort(), 12477);
    EXPECT_EQ(config->getOpenReceivePort(), 12478);
    EXPECT_EQ(config->getOpenReceivePort(), 12479);
    EXPECT_EQ(config->getOpenReceivePort(), -1);
}

TEST(Configuration, ReceiversTable) {
    TvtConfig* config = configured({"lumo"});
    config->params().set("max_connections", 1);
    config->configurePrerun();
    LogCapture log;
    CD11RReceiver* first = config->newReceiver(nullptr);
    CD11RReceiver* second = config->newReceiver(nullptr);
    EXPECT_EQ(config->numReceivers(), 2);
    config->removeReceiver(first);
    EXPECT_EQ(config->numReceivers(), 1);
    config->removeReceiver(first);
    EXPECT_TRUE(contains(log.text(), "TvtConfig::removeReceiver: found 0 receivers to remove"));
    EXPECT_EQ(config->numReceivers(), 1);
    // A receiver that never held a port gives none back: the pool keeps its one port.
    EXPECT_EQ(config->getOpenReceivePort(), 12477);
    EXPECT_EQ(config->getOpenReceivePort(), -1);
    config->removeReceiver(second);
    EXPECT_EQ(config->numReceivers(), 0);
    delete first;
    delete second;
}

// ---------------------------------------------------------------------------------------

class StateManager : public ::testing::Test {
protected:
    void SetUp() override {
        m_config = configured({"-S", m_dir.file("state"), "lumo"});
        m_config->params().set("frame_creator", "TARVOTKE");
        // The signed fixture frame is read without a signing service.
        m_config->params().set("ignore_verify", 1);
    }
    std::string statePath() const { return m_dir.file("state"); }

    TempDir m_dir;
    TvtConfig* m_config = nullptr;
};

TEST_F(StateManager, StateFileRestoresEveryGapSet) {
    TvtStateMgr written(statePath());
    for (const std::string& path : harness::fixture("BOSA-sparse"))
        ASSERT_EQ(written.trackData("BOSA", readFrame(path)), TvtStateMgr::Track::Tracked);
    ASSERT_EQ(written.trackData("LBTB", readFrame(harness::fixture("LBTB").front())), TvtStateMgr::Track::Tracked);
    ASSERT_EQ(written.write_state(), 0);

    TvtStateMgr restored(statePath());
    LogCapture log;
    m_config->omlog()->setVerbose(1);
    ASSERT_EQ(restored.read_state(), 0);
    m_config->omlog()->setVerbose(0);
    EXPECT_TRUE(
        contains(log.text(), "Re-read statefile '" + statePath() + "' and reconstituted 2 frame-set gap tables"));
    EXPECT_EQ(restored.numFrameSets(), 2);
    for (const auto& [station, frameSet] : {std::pair{"BOSA", "TEST:0"}, std::pair{"LBTB", "LBTB:0"}}) {
        std::shared_ptr<CD11Frame> before = written.createAckNack(station, frameSet);
        std::shared_ptr<CD11Frame> after = restored.createAckNack(station, frameSet);
        ASSERT_EQ(before->payloadSize(), after->payloadSize());
        EXPECT_EQ(0, memcmp(before->payloadBufPtr(), after->payloadBufPtr(), before->payloadSize())) << frameSet;
    }
    std::shared_ptr<CD11Frame> acknack = restored.createAckNack("BOSA", "TEST:0");
    CD11AckNackPayload* sparse = acknack->acknackPayload();
    EXPECT_EQ(sparse->lowestSeqNo(), 6224716);
    EXPECT_EQ(sparse->highestSeqNo(), 6224721);
    ASSERT_EQ(sparse->gapCount(), 1);
    EXPECT_EQ(sparse->getGap(0), gap(6224718, 6224720));
    EXPECT_THROW(restored.createAckNack("BOSA", "NONE:0"), Cd11Exception);
    EXPECT_THROW(restored.createAckNack("LBTB", "TEST:0"), Cd11Exception) << "another station's set";
}

TEST_F(StateManager, UnusableStateFilesAreIgnored) {
    const std::string now = std::to_string(static_cast<long long>(clock_now()));
    struct Case {
        const char* name;
        const char* text;  // null: no file
        std::string complaint;
    } cases[] = {
        {"missing", nullptr, "' does not exist - will regenerate"},
        {"unparsable", "time 1e400\nframesets &Arr{\n", "Error parsing 'time' param from '"},
        {"no time", "framesets &Arr{\n}\n", "Error parsing 'time' param from '"},
        {"too old", "time 1000.000\nframesets &Arr{\n   TEST:0 &Arr{\n      last_sequence 5\n   }\n}\n", "' too old ("},
        {"no framesets", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(statePath().c_str());
        if (c.text) writeFile(statePath(), c.text);
        if (std::string(c.name) == "no framesets") writeFile(statePath(), "time " + now + "\n");
        LogCapture log;
        TvtStateMgr manager(statePath());
        EXPECT_LT(manager.read_state(), 0);
        EXPECT_EQ(manager.numFrameSets(), 0);
        if (!c.complaint.empty()) EXPECT_TRUE(contains(log.text(), c.complaint)) << log.text();
        else EXPECT_EQ(log.text(), "");
    }
}

TEST_F(StateManager, WriteReplacesTheFileWhole) {
    TvtStateMgr manager(statePath());
    writeFile(statePath(), "old contents\n");
    ASSERT_EQ(manager.trackData("LBTB", readFrame(harness::fixture("LBTB").front())), TvtStateMgr::Track::Tracked);
    ASSERT_EQ(manager.write_state(), 0);
    std::string text = harness::readFile(statePath());
    EXPECT_EQ(text.rfind("time ", 0), 0u) << text;
    EXPECT_TRUE(contains(text, "framesets &Arr{\n   LBTB:0 &Arr{\n")) << text;
    EXPECT_FALSE(contains(text, "old contents"));
    struct stat info;
    EXPECT_NE(stat((statePath() + "+").c_str(), &info), 0) << "the temporary file is renamed into place";
}

// A receiver at rest writes its state file only when a table changed since the last write,
// and once more at a stop. The file is replaced through a rename, so its inode tells a
// rewrite.
TEST_F(StateManager, AReceiverAtRestRewritesNothing) {
    m_config->params().set("internal_timeout_sec", 0.01);
    m_config->params().set("acknack_interval_sec", 0.01);
    QelSignalMgr::resetForTests();
    TvtStateMgr manager(statePath());
    std::thread run([&] { manager.run(); });
    manager.waitUntilStarted();
    auto inode = [&] {
        struct stat info {};
        return stat(statePath().c_str(), &info) == 0 ? info.st_ino : 0;
    };
    auto rewrittenWithin = [&](ino_t from, double seconds) {
        for (double waited = 0; waited < seconds; waited += 0.005) {
            if (inode() != from) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };
    std::shared_ptr<CD11Frame> frame = readFrame(harness::fixture("LBTB").front());
    ASSERT_EQ(manager.trackData("LBTB", frame), TvtStateMgr::Track::Tracked);
    // The first turn may write the file before the frame is tracked: the write to wait for
    // is the one that holds it.
    auto holdsFrameSet = [&] { return contains(harness::readFile(statePath()), "   LBTB:0 &Arr{\n"); };
    for (double waited = 0; waited < 5.0 && !holdsFrameSet(); waited += 0.005)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(holdsFrameSet()) << "a change is written";
    const ino_t written = inode();
    EXPECT_FALSE(rewrittenWithin(written, 0.5)) << "fifty turns with nothing arriving rewrite nothing";
    frame->header()->sequenceNumber(frame->header()->sequenceNumber() + 2);
    ASSERT_EQ(manager.trackData("LBTB", frame), TvtStateMgr::Track::Tracked);
    EXPECT_TRUE(rewrittenWithin(written, 5.0)) << "a new frame is written";
    const ino_t beforeStop = inode();
    m_config->omsignal()->requestStop();
    run.join();
    QelSignalMgr::resetForTests();
    EXPECT_NE(inode(), beforeStop) << "the stop writes the file once more";
    EXPECT_TRUE(contains(harness::readFile(statePath()), "      gaps &Tbl{\n         "));

    // A file read back whole is not rewritten at rest either.
    TvtStateMgr restarted(statePath());
    ASSERT_EQ(restarted.read_state(), 0);
    EXPECT_FALSE(restarted.writeDue());
    frame->header()->sequenceNumber(frame->header()->sequenceNumber() + 1);
    ASSERT_EQ(restarted.trackData("LBTB", frame), TvtStateMgr::Track::Tracked);
    EXPECT_TRUE(restarted.writeDue());
    ASSERT_EQ(restarted.write_state(), 0);
    EXPECT_FALSE(restarted.writeDue());
}

// An acknowledgement turn sends a connection's AckNack frames itself when they leave at once
// (nothing unsent before them, room in the send buffer): only a connection whose frames
// would have to wait gets a sender thread of its own. Every station gets its frames either way.
TEST_F(StateManager, AcknowledgementsThatLeaveAtOnceNeedNoSenderThread) {
    constexpr int kLoopback = 0x7f000001;
    constexpr double kTimeoutSec = 10.0;
    constexpr int kManyGaps = 300;  // an AckNack frame of about 5 KB
    constexpr int kSmallSendBuffer = 4096;
    m_config->params().set("internal_timeout_sec", kTimeoutSec);
    CD11ListenerSocket listener(kLoopback, 0, 8);
    TvtStateMgr manager(statePath());
    const std::shared_ptr<CD11Frame> data = readFrame(harness::fixture("LBTB").front());
    struct Station {
        std::string name;
        bool smallSendBuffer;
        std::unique_ptr<CD11ConnectedSocket> peer;
        std::shared_ptr<CD11ConnectedSocket> served;
    };
    std::vector<Station> stations;
    stations.push_back({"ONE", false, nullptr, nullptr});
    stations.push_back({"TWO", false, nullptr, nullptr});
    stations.push_back({"SLOW", true, nullptr, nullptr});
    TvtStateMgr::Connections connections;
    for (Station& station : stations) {
        station.peer = std::make_unique<CD11ConnectedSocket>(kLoopback, listener.getLocalPort(), kTimeoutSec);
        station.served.reset(listener.accept_timeout(kTimeoutSec));
        station.peer->sendCD11Frame(data);
        std::shared_ptr<CD11Frame> got = station.served->recvCD11Frame();  // the connection learns the frame set
        ASSERT_EQ(manager.trackData(station.name, got), TvtStateMgr::Track::Tracked);
        if (station.smallSendBuffer) {
            // Every other number: a missing number between each two, too many for the buffer.
            for (int i = 1; i <= kManyGaps; ++i) {
                got->header()->sequenceNumber(got->header()->sequenceNumber() + 2);
                ASSERT_EQ(manager.trackData(station.name, got), TvtStateMgr::Track::Tracked);
            }
            ASSERT_EQ(
                setsockopt(station.served->fd(), SOL_SOCKET, SO_SNDBUF, &kSmallSendBuffer, sizeof kSmallSendBuffer), 0);
        }
        connections.emplace_back(station.served, station.name);
    }

    EXPECT_EQ(manager.acknowledge(connections), 1) << "only the frame too large for its send buffer waits";
    for (Station& station : stations) {
        std::shared_ptr<CD11Frame> acknack = station.peer->recvCD11Frame();
        ASSERT_EQ(acknack->header()->frameType(), CD11FrameType::AckNack) << station.name;
        EXPECT_EQ(acknack->acknackPayload()->frameSetAcked(), "LBTB:0") << station.name;
        EXPECT_EQ(acknack->acknackPayload()->gapCount(), station.smallSendBuffer ? kManyGaps : 0) << station.name;
    }
}

// ---------------------------------------------------------------------------------------
// Gap tables belong to the station that fills them; what one station can make the
// receiver keep is bounded; the state file survives damage.

class GapOwnership : public StateManager {
protected:
    void SetUp() override {
        StateManager::SetUp();
        m_frame = readFrame(harness::fixture("LBTB").front());
    }
    // The fixture Data frame, renamed and renumbered (one frame object, changed in place).
    std::shared_ptr<CD11Frame> data(const std::string& creator, int64_t number) {
        m_frame->header()->frameCreator(creator);
        m_frame->header()->sequenceNumber(number);
        return m_frame;
    }
    TvtStateMgr::Track feed(TvtStateMgr& manager, const std::string& station, const std::string& creator,
                            std::initializer_list<int64_t> numbers) {
        TvtStateMgr::Track last = TvtStateMgr::Track::Tracked;
        for (int64_t n : numbers) last = manager.trackData(station, data(creator, n));
        return last;
    }
    // The ranges that the AckNack frame of the station's set of the frame set reports, as
    // "[a,b) [c,d)"; the station is the frame set's creator unless named.
    static std::string reported(TvtStateMgr& manager, const std::string& frameSet, std::string station = {}) {
        if (station.empty()) station = frameSet.substr(0, frameSet.find(':'));
        std::shared_ptr<CD11Frame> acknack = manager.createAckNack(station, frameSet);
        CD11AckNackPayload* payload = acknack->acknackPayload();
        std::string text;
        for (int i = 0; i < payload->gapCount(); ++i) {
            gap range = payload->getGap(i);
            text += (text.empty() ? "[" : " [") + std::to_string(range.m_lowestMissing) + "," +
                    std::to_string(range.m_nextPresent) + ")";
        }
        return text;
    }
    std::shared_ptr<CD11Frame> m_frame;

    // A station's data connection over loopback whose first frame the receiver's side has
    // read, so that the connection knows its frame set: peer is the station's end, served
    // the receiver's.
    struct StationLink {
        static constexpr int kLoopback = 0x7f000001;
        static constexpr double kTimeoutSec = 30.0;
        explicit StationLink(const std::shared_ptr<CD11Frame>& first)
            : listener(kLoopback, 0, 1),
              peer(std::make_unique<CD11ConnectedSocket>(kLoopback, listener.getLocalPort(), kTimeoutSec)),
              served(listener.accept_timeout(kTimeoutSec)) {
            peer->sendCD11Frame(first);
            served->recvCD11Frame();
        }
        CD11ListenerSocket listener;
        std::unique_ptr<CD11ConnectedSocket> peer;
        std::shared_ptr<CD11ConnectedSocket> served;
    };
};

TEST_F(GapOwnership, OtherStationsFramesLeaveTheVictimsGaps) {
    TvtStateMgr manager(statePath());
    ASSERT_EQ(feed(manager, "VICT", "VICT", {100, 105}), TvtStateMgr::Track::Tracked);
    ASSERT_EQ(reported(manager, "VICT:0"), "[101,105)");

    // Stored Data frames of another station naming the victim's frame set and missing
    // numbers go to that station's own set.
    EXPECT_EQ(feed(manager, "ATTK", "VICT", {101, 102, 104, 200}), TvtStateMgr::Track::Tracked);
    EXPECT_EQ(reported(manager, "VICT:0", "ATTK"), "[103,104) [105,200)");
    // Frames that are not Data never change a gap table, whoever sends them.
    auto acknack = std::make_shared<CD11Frame>(CD11FrameType::AckNack, &*std::make_unique<GapSet>("VICT:0"));
    acknack->header()->frameCreator("VICT");
    acknack->header()->sequenceNumber(103);
    EXPECT_EQ(manager.trackData("VICT", acknack), TvtStateMgr::Track::NotTracked);
    EXPECT_EQ(manager.trackData("ATTK", acknack), TvtStateMgr::Track::NotTracked);
    EXPECT_EQ(reported(manager, "VICT:0"), "[101,105)");
    EXPECT_EQ(manager.numFrameSets("ATTK"), 1);

    // The owner still fills its own gaps.
    EXPECT_EQ(feed(manager, "VICT", "VICT", {102, 103}), TvtStateMgr::Track::Tracked);
    EXPECT_EQ(reported(manager, "VICT:0"), "[101,102) [104,105)");
    EXPECT_EQ(manager.numFrameSets(), 2);
}

// A station's first frames meet no set that another station made for their frame set.
TEST_F(GapOwnership, AFrameSentEarlierUnderAStationsNameLeavesItsGapsTracked) {
    TvtStateMgr manager(statePath());
    EXPECT_EQ(feed(manager, "ATTK", "VICT", {500}), TvtStateMgr::Track::Tracked);
    EXPECT_EQ(feed(manager, "VICT", "VICT", {100, 105}), TvtStateMgr::Track::Tracked);
    EXPECT_EQ(reported(manager, "VICT:0"), "[101,105)");
    EXPECT_EQ(manager.numFrameSets("VICT"), 1);
    ASSERT_EQ(manager.write_state(), 0);
    TvtStateMgr restored(statePath());
    ASSERT_EQ(restored.read_state(), 0);
    EXPECT_EQ(reported(restored, "VICT:0"), "[101,105)");
    EXPECT_EQ(reported(restored, "VICT:0", "ATTK"), "");
}

// Many station names filling the bounds in all: what the others hold stays, and a station
// that comes later still gets gap tables.
TEST_F(GapOwnership, StationsFillingTheBoundsInAllRefuseOnlyThemselves) {
    {
        SCOPED_TRACE("missing ranges");
        m_config->params().set("max_gaps_total", 20000);
        TvtStateMgr manager(statePath());
        std::vector<int64_t> skipping;
        for (int64_t n = 0; n <= 1000; ++n) skipping.push_back(2 * n);
        auto feedAll = [&](const std::string& station, size_t count) {
            for (size_t i = 0; i < count; ++i) manager.trackData(station, data(station, skipping[i]));
        };
        feedAll("VICT", 1001);
        ASSERT_EQ(manager.numGaps("VICT"), 1000);
        LogCapture log;
        for (int name = 0; name < 20; ++name) feedAll("A" + std::to_string(name), 1000);
        EXPECT_LE(manager.numGaps(), 20000);
        EXPECT_EQ(manager.numGaps("VICT"), 1000) << "the station holding the most lost nothing";
        EXPECT_EQ(reported(manager, "VICT:0").substr(0, 13), "[1,2) [3,4) [");
        feedAll("LATE", 3);
        EXPECT_EQ(manager.numGaps("LATE"), 2) << "a station below its share is served";
        EXPECT_EQ(manager.trackData("A19", data("A19", 5000)), TvtStateMgr::Track::GapsRefused);
        EXPECT_EQ(log.count("dropped"), 0) << log.text();
    }
    {
        SCOPED_TRACE("frame sets");
        TvtStateMgr manager(statePath());
        const long perStation = m_config->getInt("max_framesets_per_station");
        for (int name = 0; name < 100; ++name)
            for (long set = 0; set < perStation; ++set)
                feed(manager, "N" + std::to_string(name), "N" + std::to_string(name) + "_" + std::to_string(set), {1});
        EXPECT_LE(manager.numFrameSets(), TvtStateMgr::kMaxFrameSets);
        EXPECT_EQ(feed(manager, "GOOD", "GOOD", {10, 12}), TvtStateMgr::Track::Tracked);
        EXPECT_EQ(reported(manager, "GOOD:0"), "[11,12)");
        // And after a restart.
        ASSERT_EQ(manager.write_state(), 0);
        TvtStateMgr restored(statePath());
        ASSERT_EQ(restored.read_state(), 0);
        EXPECT_EQ(restored.numFrameSets(), manager.numFrameSets());
        EXPECT_EQ(feed(restored, "NEXT", "NEXT", {1}), TvtStateMgr::Track::Tracked);
        EXPECT_EQ(feed(restored, "N0", "N0_X", {1}), TvtStateMgr::Track::StationFull);
    }
}

TEST_F(GapOwnership, ASetHoldingZeroReportsTheFrameAfterItMissing) {
    TvtStateMgr manager(statePath());
    feed(manager, "ZERO", "ZERO", {0, 2});
    EXPECT_EQ(reported(manager, "ZERO:0"), "[1,2)");
    ASSERT_EQ(manager.write_state(), 0);
    TvtStateMgr restored(statePath());
    ASSERT_EQ(restored.read_state(), 0);
    feed(restored, "ZERO", "ZERO", {4});
    EXPECT_EQ(reported(restored, "ZERO:0"), "[1,2) [3,4)");
}

TEST_F(GapOwnership, ManyCreatorsFromOneStationLeaveRoomForOthers) {
    TvtStateMgr manager(statePath());
    const long perStation = m_config->getInt("max_framesets_per_station");
    ASSERT_EQ(perStation, 100);
    LogCapture log;
    long refused = 0;
    for (long n = 0; n < TvtStateMgr::kMaxFrameSets; ++n)
        if (feed(manager, "FLOOD", "C" + std::to_string(n), {1}) == TvtStateMgr::Track::StationFull) ++refused;
    EXPECT_EQ(manager.numFrameSets("FLOOD"), perStation);
    EXPECT_EQ(refused, TvtStateMgr::kMaxFrameSets - perStation);
    EXPECT_EQ(log.text(), "") << "the receiver complains, rate-limited, for its connection";

    // A new station is tracked and acknowledged.
    EXPECT_EQ(feed(manager, "GOOD", "GOOD", {10, 12}), TvtStateMgr::Track::Tracked);
    EXPECT_EQ(reported(manager, "GOOD:0"), "[11,12)");

    // The bound holds across a restart; sets not seen for frameset_expiry_sec are forgotten.
    ASSERT_EQ(manager.write_state(), 0);
    TvtStateMgr restored(statePath());
    ASSERT_EQ(restored.read_state(), 0);
    EXPECT_EQ(restored.numFrameSets("FLOOD"), perStation);
    EXPECT_EQ(feed(restored, "FLOOD", "NEW", {1}), TvtStateMgr::Track::StationFull);
    const double expiry = m_config->getDouble("frameset_expiry_sec");
    EXPECT_EQ(restored.expireFrameSets(clock_now() + expiry / 2), 0);
    EXPECT_EQ(restored.expireFrameSets(clock_now() + expiry + 10), perStation + 1);
    EXPECT_EQ(restored.numFrameSets(), 0);
    EXPECT_EQ(feed(restored, "FLOOD", "NEW", {1}), TvtStateMgr::Track::Tracked);
}

// One peer claiming many names, each skipping every other number, fills max_gaps_total (at
// its default): the victim, far over its share by then, keeps every range it holds and
// still fills them; what it is refused is new ranges, with the figures that led to it.
TEST_F(GapOwnership, ManyNamesLeaveTheVictimsRangesWhole) {
    constexpr int kNames = 1002;
    constexpr int64_t kFrames = 1000;  // 999 ranges each
    TvtStateMgr manager(statePath());
    // The victim: [1,10), then 999 one-number ranges.
    feed(manager, "VICT", "VICT", {0, 10});
    for (int64_t n = 1; n < kFrames; ++n) manager.trackData("VICT", data("VICT", 10 + 2 * n));
    ASSERT_EQ(manager.numGaps("VICT"), 1000);
    const std::string before = reported(manager, "VICT:0");
    LogCapture log;
    for (int name = 0; name < kNames; ++name) {
        const std::string station = "N" + std::to_string(name);
        for (int64_t n = 0; n < kFrames; ++n) manager.trackData(station, data(station, 2 * n));
    }
    EXPECT_LE(manager.numGaps(), m_config->getInt("max_gaps_total"));
    EXPECT_EQ(log.count("dropped"), 0) << log.text().substr(0, 2000);
    ASSERT_EQ(manager.numGaps("VICT"), 1000);

    // Numbers skipped above the last are taken without a range.
    const int64_t last = 10 + 2 * (kFrames - 1);
    std::string refusal;
    EXPECT_EQ(manager.trackData("VICT", data("VICT", last + 5), &refusal), TvtStateMgr::Track::GapsRefused);
    EXPECT_TRUE(contains(refusal, "the numbers " + std::to_string(last + 1) + " to " + std::to_string(last + 4)))
        << refusal;
    EXPECT_TRUE(contains(refusal, "and the station holds 1000")) << refusal;
    EXPECT_EQ(reported(manager, "VICT:0"), before);
    EXPECT_EQ(manager.createAckNack("VICT", "VICT:0")->acknackPayload()->highestSeqNo(), last + 5);
    // A number inside a range would split it: the range stays whole, still requested.
    EXPECT_EQ(manager.trackData("VICT", data("VICT", 5), &refusal), TvtStateMgr::Track::GapsRefused);
    EXPECT_TRUE(contains(refusal, "is not split")) << refusal;
    EXPECT_EQ(reported(manager, "VICT:0"), before);
    // Frames that close ranges from their ends are tracked.
    EXPECT_EQ(feed(manager, "VICT", "VICT", {9, 1, 11}), TvtStateMgr::Track::Tracked);
    EXPECT_EQ(manager.numGaps("VICT"), 999);
    EXPECT_EQ(reported(manager, "VICT:0").substr(0, 18), "[2,9) [13,14) [15,");
}

// Past three quarters of max_gaps_total only a station below its share (those three
// quarters over the stations holding sets) opens ranges, and at the bound none does.
TEST_F(GapOwnership, TheReserveOfMissingRangesHoldsAtItsEdges) {
    struct Case {
        const char* name;
        long total;
        std::vector<std::pair<std::string, int>> opening;  // station, ranges it tries to open, in turn
        std::vector<long> held;
    } cases[] = {
        {"one station fills the share bound, a second the reserve", 100, {{"A", 80}, {"B", 40}}, {75, 25}},
        {"a share binds before the bound", 100, {{"A", 10}, {"B", 80}, {"C", 40}}, {10, 65, 25}},
        {"a share binds below the bound", 100, {{"A", 20}, {"B", 20}, {"C", 20}, {"D", 40}}, {20, 20, 20, 18}},
        {"a bound of one", 1, {{"A", 5}, {"B", 5}}, {1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_config->params().set("max_gaps_total", c.total);
        TvtStateMgr manager(statePath());
        for (const auto& [station, ranges] : c.opening)
            for (int64_t n = 0; n <= ranges; ++n) manager.trackData(station, data(station, 2 * n));
        long total = 0;
        for (size_t i = 0; i < c.opening.size(); ++i) {
            EXPECT_EQ(manager.numGaps(c.opening[i].first), c.held[i]) << c.opening[i].first;
            total += c.held[i];
        }
        EXPECT_EQ(manager.numGaps(), total);
        // Each is refused a further range now, and keeps what it holds.
        for (const auto& [station, ranges] : c.opening) {
            EXPECT_EQ(manager.trackData(station, data(station, 2 * ranges + 4)), TvtStateMgr::Track::GapsRefused)
                << station;
        }
        EXPECT_EQ(manager.numGaps(), total);
    }
}

// Past three quarters of the frame sets a station that holds sets gets another only below
// its share, those three quarters over the stations holding sets, itself among them: at
// one below its share it gets one more, at its share none.
TEST_F(GapOwnership, AStationsShareOfTheFrameSetsHoldsAtItsEdge) {
    const long shared = TvtStateMgr::kMaxFrameSets - TvtStateMgr::kMaxFrameSets / 4;
    m_config->params().set("max_framesets_per_station", TvtStateMgr::kMaxFrameSets);
    TvtStateMgr manager(statePath());
    const long share = shared / 2;
    for (long set = 0; set < share - 1; ++set) feed(manager, "A", "A" + std::to_string(set), {1});
    for (long set = 0; set < shared - (share - 1); ++set) feed(manager, "B", "B" + std::to_string(set), {1});
    ASSERT_EQ(manager.numFrameSets(), shared);
    EXPECT_EQ(feed(manager, "A", "A-last", {1}), TvtStateMgr::Track::Tracked) << "one below its share";
    EXPECT_EQ(feed(manager, "A", "A-past", {1}), TvtStateMgr::Track::TableFull) << "at its share";
    EXPECT_EQ(manager.numFrameSets("A"), share);
}

// Many names holding one frame set each fill the share bound of the frame sets: a station
// without a set still gets its first one, before and after a restart, while fewer than
// kMaxFrameSets are tracked; a refusal states the real figures.
TEST_F(GapOwnership, ManyNamesWithOneSetEachLeaveNewStationsTracked) {
    const long shared = TvtStateMgr::kMaxFrameSets - TvtStateMgr::kMaxFrameSets / 4;
    TvtStateMgr manager(statePath());
    for (long name = 0; name < shared; ++name) feed(manager, "N" + std::to_string(name), "N", {1});
    ASSERT_EQ(manager.numFrameSets(), shared);
    EXPECT_EQ(feed(manager, "NEW", "NEW", {10, 12}), TvtStateMgr::Track::Tracked);
    EXPECT_EQ(reported(manager, "NEW:0"), "[11,12)");
    // A station that holds a set gets no second one past the share bound.
    std::string refusal;
    EXPECT_EQ(manager.trackData("N0", data("OTHER", 1), &refusal), TvtStateMgr::Track::TableFull);
    EXPECT_TRUE(contains(refusal, "tracks " + std::to_string(shared + 1) + " frame sets")) << refusal;

    ASSERT_EQ(manager.write_state(), 0);
    TvtStateMgr restored(statePath());
    ASSERT_EQ(restored.read_state(), 0);
    ASSERT_EQ(restored.numFrameSets(), shared + 1);
    EXPECT_EQ(feed(restored, "NEXT", "NEXT", {10, 12}), TvtStateMgr::Track::Tracked);
    EXPECT_EQ(reported(restored, "NEXT:0"), "[11,12)");
    EXPECT_EQ(reported(restored, "NEW:0"), "[11,12)");

    // At kMaxFrameSets nobody gets a new one.
    for (long name = restored.numFrameSets(); name < TvtStateMgr::kMaxFrameSets; ++name)
        ASSERT_EQ(feed(restored, "M" + std::to_string(name), "M", {1}), TvtStateMgr::Track::Tracked) << name;
    EXPECT_EQ(restored.trackData("LAST", data("LAST", 1), &refusal), TvtStateMgr::Track::TableFull);
    EXPECT_TRUE(contains(refusal, "tracks " + std::to_string(TvtStateMgr::kMaxFrameSets) + " frame sets, the most"))
        << refusal;
    EXPECT_EQ(restored.numFrameSets("LAST"), 0);
}

// A station that skips every other number makes one range per frame.
TEST_F(GapOwnership, FloodedGapTablesStayBoundedAndOtherStationsKeepTheirs) {
    m_config->params().set("max_gaps_per_station", 20000);
    m_config->params().set("max_gaps_total", 50000);
    TvtStateMgr manager(statePath());
    feed(manager, "GOOD", "GOOD", {10, 12, 20});
    LogCapture log;
    long refused = 0;
    for (const char* station : {"FLA", "FLB", "FLC", "FLD"}) {
        for (int set = 0; set < 2; ++set) {
            std::string creator = std::string(station) + std::to_string(set);
            for (int64_t n = 0; n < 30000; ++n)
                if (manager.trackData(station, data(creator, 2 * n)) == TvtStateMgr::Track::GapsRefused) ++refused;
        }
        EXPECT_LE(manager.numGaps(station), 20000) << station;
    }
    EXPECT_LE(manager.numGaps(), 50000);
    EXPECT_GT(manager.numGaps(), 40000);
    EXPECT_EQ(reported(manager, "GOOD:0"), "[11,12) [13,20)") << "the small station loses nothing";
    EXPECT_GT(log.count("over max_gaps_per_station"), 0);
    EXPECT_GT(refused, 0) << "ranges past the shares of max_gaps_total are refused";
    EXPECT_LT(log.count("dropped the lowest"), 100) << "complaints are rate-limited";

    ASSERT_EQ(manager.write_state(), 0);
    struct stat info;
    ASSERT_EQ(stat(statePath().c_str(), &info), 0);
    EXPECT_LE(info.st_size, 9 * tvtstate::blockBytesBound(0, 8) + 50000 * tvtstate::kRangeBytes);
    TvtStateMgr restored(statePath());
    ASSERT_EQ(restored.read_state(), 0);
    EXPECT_EQ(restored.numFrameSets(), 9);
    EXPECT_EQ(restored.numGaps(), manager.numGaps());
    EXPECT_EQ(reported(restored, "GOOD:0"), "[11,12) [13,20)");
}

TEST_F(GapOwnership, ADamagedStateFileFallsBackToThePreviousOne) {
    TvtStateMgr manager(statePath());
    feed(manager, "AAA", "AAA", {1, 5, 9});
    feed(manager, "BBB", "BBB", {0, 3});
    feed(manager, "CCC", "CCC", {7, 8, 20, 10});
    ASSERT_EQ(manager.write_state(), 0);
    ASSERT_EQ(manager.write_state(), 0);  // the first file is kept as the previous one
    const std::string good = harness::readFile(statePath());
    auto unnamed = [](std::string text) {
        text.erase(0, text.find('\n'));  // the time
        for (const char* key : {"file ", "check "})
            for (size_t at; (at = text.find(key)) != std::string::npos;) text.erase(at, std::strlen(key) + 16);
        return text;
    };
    ASSERT_EQ(unnamed(harness::readFile(manager.previousStateFile())), unnamed(good))
        << "only the time, the file's name and so the checks differ";
    const std::map<std::string, std::string> expected = {
        {"AAA:0", "[2,5) [6,9)"}, {"BBB:0", "[1,3)"}, {"CCC:0", "[9,10) [11,20)"}};

    // Every one-byte change anywhere in the file loses no frame set (a change that spoils
    // only the name of a block's check line leaves the block as an older version wrote it).
    std::mt19937 random(17);
    for (size_t at = 0; at < good.size(); ++at) {
        std::string damaged = good;
        damaged[at] = static_cast<char>(damaged[at] ^ (1 + random() % 255));
        if (at < good.find('\n')) continue;  // the time line: a changed digit is not damage that shows
        writeFile(statePath(), damaged);
        LogCapture log;
        TvtStateMgr restored(statePath());
        restored.read_state();
        SCOPED_TRACE("byte " + std::to_string(at) + ": " + log.text());
        ASSERT_EQ(restored.numFrameSets(), 3);
        for (const auto& [frameSet, ranges] : expected) EXPECT_EQ(reported(restored, frameSet), ranges) << frameSet;
    }

    // A damaged file is not kept as the previous one: the good one stays.
    writeFile(statePath(), "time 12\nnonsense\n");
    TvtStateMgr restarted(statePath());
    LogCapture log;
    ASSERT_EQ(restarted.read_state(), 0);
    EXPECT_TRUE(contains(log.text(), "Falling back to the previous statefile '" + restarted.previousStateFile() + "'"))
        << log.text();
    EXPECT_EQ(restarted.numFrameSets(), 3);
    const std::string previous = harness::readFile(restarted.previousStateFile());
    ASSERT_EQ(restarted.write_state(), 0);
    EXPECT_EQ(harness::readFile(restarted.previousStateFile()), previous);
    ASSERT_EQ(restarted.write_state(), 0);
    EXPECT_NE(harness::readFile(restarted.previousStateFile()), previous) << "a file written here is kept";
}

// A state file says how many blocks it holds and names itself in each: a file cut between
// blocks or after its header, a block copied from another file, a frame set present twice
// and a header that lost its name above blocks that carry it are seen, the file is not kept
// as the previous one, and what it lacks comes from the previous file.
TEST_F(GapOwnership, AStateFileThatIsNotWholeIsRefused) {
    TvtStateMgr manager(statePath());
    feed(manager, "AAA", "AAA", {1, 5, 9});
    feed(manager, "BBB", "BBB", {0, 3});
    feed(manager, "CCC", "CCC", {7, 8, 20, 10});
    ASSERT_EQ(manager.write_state(), 0);
    const std::string first = harness::readFile(statePath());
    ASSERT_EQ(manager.write_state(), 0);
    const std::string good = harness::readFile(statePath());
    const std::string previous = harness::readFile(manager.previousStateFile());
    ASSERT_EQ(previous, first);
    const std::map<std::string, std::string> expected = {
        {"AAA:0", "[2,5) [6,9)"}, {"BBB:0", "[1,3)"}, {"CCC:0", "[9,10) [11,20)"}};
    // The block of a frame set, from its opening line to its closing one.
    auto blockOf = [](const std::string& text, const std::string& frameSet) {
        size_t start = text.find("   " + frameSet + " &Arr{\n");
        size_t end = text.find("\n   }\n", start);
        return text.substr(start, end + 6 - start);
    };
    const size_t headerEnd = good.find("framesets &Arr{\n") + 16;
    const size_t secondBlock = good.find("\n   }\n") + 6;
    std::string copied = good;
    copied.replace(copied.find(blockOf(good, "BBB:0")), blockOf(good, "BBB:0").size(), blockOf(first, "BBB:0"));
    std::string twice = good;
    twice.insert(headerEnd, blockOf(good, "AAA:0"));
    // One byte changed takes the header's "file" line away, and with it what tells a cut
    // file: the blocks still name a file.
    const size_t fileLine = good.find("\nfile ") + 1;
    std::string commented = good;
    commented[fileLine] = '#';
    std::string joined = good;
    joined[fileLine - 1] = ' ';
    const char* nameLost = "its header names no file while its blocks do";
    struct Case {
        const char* name;
        std::string text;
        const char* complaint;
    } cases[] = {
        {"cut after the header", good.substr(0, headerEnd), "is incomplete"},
        {"cut between blocks", good.substr(0, secondBlock), "is incomplete"},
        {"cut before the closing line", good.substr(0, good.size() - 2), "is incomplete"},
        {"a block copied from another file", copied, "BBB:0 does not read back"},
        {"a frame set present twice", twice, "AAA:0 (present more than once)"},
        {"its file line made a comment", commented, nameLost},
        {"its file line made a comment, cut between blocks", commented.substr(0, secondBlock), nameLost},
        {"its file line joined to the time line, cut between blocks", joined.substr(0, secondBlock), nameLost},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.text, good);
        writeFile(statePath(), c.text);
        writeFile(manager.previousStateFile(), previous);
        LogCapture log;
        TvtStateMgr restored(statePath());
        ASSERT_EQ(restored.read_state(), 0);
        EXPECT_TRUE(contains(log.text(), c.complaint)) << log.text();
        EXPECT_EQ(restored.numFrameSets(), 3);
        for (const auto& [frameSet, ranges] : expected) EXPECT_EQ(reported(restored, frameSet), ranges) << frameSet;
        ASSERT_EQ(restored.write_state(), 0);
        EXPECT_EQ(harness::readFile(restored.previousStateFile()), previous) << "not kept as the previous file";
    }
    // The whole file reads back with no complaint.
    writeFile(statePath(), good);
    LogCapture log;
    TvtStateMgr restored(statePath());
    ASSERT_EQ(restored.read_state(), 0);
    EXPECT_EQ(log.text(), "");
    EXPECT_FALSE(restored.writeDue());
}

TEST_F(GapOwnership, OlderStateFilesAreReadWithDefaults) {
    const std::string now = std::to_string(static_cast<long long>(clock_now()));
    writeFile(statePath(), "time " + now +
                               ".000\nframesets &Arr{\n"
                               "   OLD:0 &Arr{\n      lowest_sequence 100\n      last_sequence 105\n"
                               "      gaps &Tbl{\n         101\n         103\n      }\n   }\n"
                               "   NONE:0 &Arr{\n      lowest_sequence 0\n      last_sequence 0\n   }\n}\n");
    TvtStateMgr manager(statePath());
    ASSERT_EQ(manager.read_state(), 0);
    EXPECT_EQ(reported(manager, "OLD:0"), "[101,103)");
    // The first station to store a frame of an ownerless set claims it, and the claim is logged.
    LogCapture log;
    EXPECT_EQ(feed(manager, "OLDS", "OLD", {102}), TvtStateMgr::Track::Tracked);
    EXPECT_EQ(reported(manager, "OLD:0", "OLDS"), "[101,102)");
    EXPECT_EQ(log.count("Station 'OLDS' claims frame set 'OLD:0' of the statefile, which no station held"), 1)
        << log.text();
    // Another station's frames of that frame set make a set of its own.
    EXPECT_EQ(feed(manager, "ELSE", "OLD", {101}), TvtStateMgr::Track::Tracked);
    EXPECT_EQ(reported(manager, "OLD:0", "OLDS"), "[101,102)");
    EXPECT_EQ(reported(manager, "OLD:0", "ELSE"), "");
    // A set that took 0 in an older version had taken nothing that counts.
    feed(manager, "NONE", "NONE", {50, 52});
    EXPECT_EQ(reported(manager, "NONE:0"), "[51,52)");
}

// A state file as an earlier version wrote it, check lines included, is kept verbatim in
// the test data: a change to how a block is checked must keep such files readable.
TEST_F(GapOwnership, AStateFileOfAnEarlierVersionReadsBack) {
    m_config->params().set("statefile_age_limit_sec", 1e12);
    const std::string text = harness::readFile(std::string(TARVO_TEST_DATA) + "/state/before-file-marks.state");
    ASSERT_NE(text.find("      check "), std::string::npos);
    writeFile(statePath(), text);
    LogCapture log;
    TvtStateMgr manager(statePath());
    ASSERT_EQ(manager.read_state(), 0);
    EXPECT_EQ(log.count("damaged"), 0) << log.text();
    EXPECT_EQ(manager.numFrameSets(), 3);
    EXPECT_EQ(manager.numGaps(), 3);
    EXPECT_EQ(reported(manager, "BOSA:0"), "[6224718,6224720) [6224722,6224727)");
    EXPECT_EQ(reported(manager, "LBTB:0"), "[101,103)");
    EXPECT_EQ(reported(manager, "IDLE:0"), "");
    // Each set stays its station's.
    EXPECT_EQ(manager.numFrameSets("BOSA"), 1);
    EXPECT_EQ(feed(manager, "LBTB", "LBTB", {102}), TvtStateMgr::Track::Tracked);
    EXPECT_EQ(reported(manager, "LBTB:0"), "[101,102)");
}

// The one writer of a frame set's block: its layout byte for byte as the files on disk
// hold it, and awkward frame-set and station names that come back through the reader.
TEST_F(StateManager, BlocksKeepTheirLayoutAndReadBackWithAwkwardNames) {
    TrackedFrameSet plain("TEST:0");
    for (int64_t n : {100, 101, 105}) plain.gaps.track("TEST:0", n);
    plain.station = "BOSA";
    plain.lastSeen = 1700000000.5;
    EXPECT_EQ(tvtstate::blockText(plain, 0x0123456789abcdefULL),
              "   TEST:0 &Arr{\n"
              "      lowest_sequence 100\n"
              "      last_sequence 105\n"
              "      taken yes\n"
              "      gaps &Tbl{\n"
              "         102\n"
              "         105\n"
              "      }\n"
              "      station BOSA\n"
              "      last_seen 1700000000.500\n"
              "      file 0123456789abcdef\n"
              "      check e9b40e36c1075c7b\n"
              "   }\n");

    const std::string names[] = {
        "TEST:0",       "TARVOSND:0", ":",           "A B:0",
        "{x}:}{",       "#hash:0",    "\"q\":'s'",   "line\nnew:0",
        "tab\there:\r", "back\\s:0",  "&Arr{:&Tbl{", "\x01\x1f\x7f:\xff",
        "  :  ",        "}",          "   }",
    };
    const double now = std::floor(clock_now());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        TrackedFrameSet set(name);
        for (int64_t n : {0, 40, 41, 45, 43, 50}) set.gaps.track(name, n);
        set.station = name;
        set.lastSeen = now - 1;
        const uint64_t fileId = 42;
        writeFile(statePath(),
                  tvtstate::headerText(now, 1, fileId) + tvtstate::blockText(set, fileId) + tvtstate::trailerText());
        tvtstate::Contents contents;
        std::string problem;
        ASSERT_EQ(tvtstate::read(statePath(), 1 << 20, contents, problem), tvtstate::ReadResult::Read) << problem;
        EXPECT_TRUE(contents.damaged.empty()) << contents.damaged.front();
        EXPECT_EQ(contents.missingBlocks, 0);
        ASSERT_EQ(contents.sets.size(), 1u);
        const TrackedFrameSet& back = *contents.sets.front().second;
        EXPECT_EQ(back.gaps.frameSet(), name);
        EXPECT_EQ(back.station, name);
        EXPECT_EQ(back.lastSeen, now - 1);
        EXPECT_EQ(back.gaps.stateFields(), set.gaps.stateFields());
    }
}

// A peer that skips every other number, or fills a wide gap every other number, makes one
// new missing range per frame: a gap set keeps only the highest kMaxGaps of them.
TEST(GapTables, MissingRangesAreBounded) {
    configured({"lumo"});
    const long extra = 5000;
    const long frames = GapSet::kMaxGaps + extra;
    struct Case {
        const char* name;
        std::function<void(GapSet&)> feed;
        gap highest;
    } cases[] = {
        {"numbers skipped",
         [=](GapSet& gaps) {
             for (long n = 0; n <= frames; ++n) gaps.track("TEST:0", 1 + 2 * n);
         },
         gap(2 * frames, 2 * frames + 1)},
        {"a wide gap split",
         [=](GapSet& gaps) {
             gaps.track("TEST:0", 1);
             gaps.track("TEST:0", 10 * frames);
             for (long n = 1; n <= frames; ++n) gaps.track("TEST:0", 1 + 2 * n);
         },
         gap(2 * frames + 2, 10 * frames)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GapSet gaps("TEST:0");
        LogCapture log;
        c.feed(gaps);
        EXPECT_LE(gaps.nGaps(), GapSet::kMaxGaps);
        EXPECT_GT(gaps.nGaps(), GapSet::kMaxGaps - 2 * extra) << "only the lowest ranges are dropped";
        EXPECT_EQ(gaps.getGap(gaps.nGaps() - 1), c.highest) << "the highest range is kept";
        EXPECT_EQ(log.count("missing ranges; dropped the lowest"), 1) << "one complaint, not a flood";
    }
}

// ---------------------------------------------------------------------------------------
// A new frame set is durable before its first frame is stored: a receiver killed before the
// state file holds the set gets it back from the new-set record, in step with the number
// below its first frame, so that every frame of the set from the first on is asked for again.

TEST_F(GapOwnership, ANewSetOutlivesAKillBeforeTheStateFileHoldsIt) {
    const std::string record = statePath() + ".newsets";
    {
        TvtStateMgr killed(statePath());
        EXPECT_LT(killed.read_state(), 0) << "no state file yet";
        const uint64_t ticket = killed.prepareToStore("NEWS", *data("NEWS", 500));
        ASSERT_GT(ticket, 0u);
        EXPECT_EQ(killed.prepareToStore("NEWS", *data("NEWS", 501)), ticket) << "a set waits for its own record";
        killed.awaitRecorded(ticket);
        EXPECT_EQ(killed.prepareToStore("NEWS", *data("NEWS", 502)), 0u) << "a recorded set waits for nothing";
        EXPECT_EQ(killed.numFrameSets("NEWS"), 1) << "made before its first frame is stored";
        ASSERT_EQ(feed(killed, "NEWS", "NEWS", {500, 501, 502}), TvtStateMgr::Track::Tracked);
        EXPECT_EQ(reported(killed, "NEWS:0"), "");
        EXPECT_EQ(killed.numGaps(), 0);
        // Killed here: no state file was written.
    }
    struct stat info;
    ASSERT_NE(stat(statePath().c_str(), &info), 0);

    TvtStateMgr restarted(statePath());
    ASSERT_EQ(restarted.read_state(), 0);
    EXPECT_EQ(restarted.numFrameSets("NEWS"), 1);
    std::shared_ptr<CD11Frame> acknack = restarted.createAckNack("NEWS", "NEWS:0");
    EXPECT_EQ(acknack->acknackPayload()->lowestSeqNo(), 500);
    EXPECT_EQ(acknack->acknackPayload()->highestSeqNo(), 499) << "the first frame may not have been stored";
    // The next frame sent asks for every one from the first on.
    ASSERT_EQ(feed(restarted, "NEWS", "NEWS", {510}), TvtStateMgr::Track::Tracked);
    EXPECT_EQ(reported(restarted, "NEWS:0"), "[500,510)");

    // A rewrite of the state file folds the record, and the state file alone brings it back.
    ASSERT_EQ(restarted.write_state(), 0);
    EXPECT_EQ(harness::readFile(record), "");
    TvtStateMgr again(statePath());
    ASSERT_EQ(again.read_state(), 0);
    EXPECT_EQ(reported(again, "NEWS:0"), "[500,510)");
    // A set the state file holds needs no record.
    EXPECT_EQ(again.prepareToStore("NEWS", *data("NEWS", 511)), 0u);
}

// A receiver remembers the sets it found made and recorded, so that their further frames
// need not take the state mutex. A set that leaves the table (here it expires while its
// station is quiet) is made and recorded anew at its next frame all the same, however well
// the receiver knew it: otherwise a kill before the next state-file write loses its frames.
TEST_F(GapOwnership, ASetKnownToAReceiverIsRecordedAgainOnceItLeftTheTable) {
    TvtStateMgr::KnownSets known;
    {
        TvtStateMgr killed(statePath());
        killed.read_state();
        const uint64_t first = killed.prepareToStore("NEWS", *data("NEWS", 500), known);
        ASSERT_GT(first, 0u);
        EXPECT_EQ(killed.prepareToStore("NEWS", *data("NEWS", 501), known), first) << "known once recorded only";
        killed.awaitRecorded(first);
        for (int64_t n : {502, 503}) EXPECT_EQ(killed.prepareToStore("NEWS", *data("NEWS", n), known), 0u);
        ASSERT_EQ(feed(killed, "NEWS", "NEWS", {500, 501, 502, 503}), TvtStateMgr::Track::Tracked);
        ASSERT_EQ(killed.write_state(), 0);

        const double expiry = m_config->getDouble("frameset_expiry_sec");
        ASSERT_EQ(killed.expireFrameSets(clock_now() + expiry + 10), 1);
        ASSERT_EQ(killed.write_state(), 0);  // nor does the state file hold it any more
        const uint64_t syncs = killed.newSetSyncs();
        const uint64_t again = killed.prepareToStore("NEWS", *data("NEWS", 600), known);
        ASSERT_GT(again, 0u) << "the set is made anew and waits for its record";
        EXPECT_EQ(killed.numFrameSets("NEWS"), 1);
        killed.awaitRecorded(again);
        EXPECT_EQ(killed.newSetSyncs(), syncs + 1);
        // Killed here, before the state file holds the new set.
    }
    TvtStateMgr restarted(statePath());
    ASSERT_EQ(restarted.read_state(), 0);
    ASSERT_EQ(feed(restarted, "NEWS", "NEWS", {610}), TvtStateMgr::Track::Tracked);
    EXPECT_EQ(reported(restarted, "NEWS:0"), "[600,610)") << "every frame from the set's first on is asked for";
}

// No AckNack tells of a set before its record is synced: the transmitter would take it as
// acknowledged and never send again what a killed receiver lost.
TEST_F(GapOwnership, NoAckNackTellsOfASetBeforeItIsRecorded) {
    StationLink link(data("NEWS", 700));
    auto& peer = link.peer;
    const auto& served = link.served;
    TvtStateMgr manager(statePath());
    manager.read_state();
    const uint64_t ticket = manager.prepareToStore("NEWS", *data("NEWS", 700));
    ASSERT_GT(ticket, 0u);
    const TvtStateMgr::Connections connections{{served, "NEWS"}};
    manager.acknowledge(connections);  // the set is not recorded yet: nothing is sent
    manager.awaitRecorded(ticket);
    ASSERT_EQ(feed(manager, "NEWS", "NEWS", {700}), TvtStateMgr::Track::Tracked);
    manager.acknowledge(connections);
    // The first AckNack the peer gets is the one sent after the frame was tracked.
    std::shared_ptr<CD11Frame> acknack = peer->recvCD11Frame();
    ASSERT_EQ(acknack->header()->frameType(), CD11FrameType::AckNack);
    EXPECT_EQ(acknack->acknackPayload()->highestSeqNo(), 700);
}

// The record's lines: one cut by a kill or damaged is skipped; a write after a cut line
// starts a line of its own; a fold keeps the lines that came after the copy of the sets.
TEST(NewSetLog, DamagedLinesAreSkippedAndAFoldKeepsLaterLines) {
    TempDir dir;
    const std::string path = dir.file("state.newsets");
    auto line = [](const std::string& station, int64_t first) {
        return NewSetLog::lineOf({station, station + ":0", first, 1.7e9});
    };
    std::string changed = line("CHGD", 3);
    changed[changed.find(' ') + 3] ^= 1;  // a digit of its time
    const std::string cut = line("CUTS", 9).substr(0, 40);
    std::string tooLong = NewSetLog::lineOf({std::string(NewSetLog::kMaxNameBytes + 1, 'S'), "S:0", 1, 1.7e9});
    writeFile(path, line("ONE", 1) + changed + "newset 1 2 x x 0000000000000000\n" + tooLong + line("TWO", -2) + cut);
    {
        NewSetLog log(path);
        std::vector<NewSetLog::Record> records;
        long damaged = 0;
        std::string problem;
        ASSERT_TRUE(log.open(records, damaged, problem)) << problem;
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].station, "ONE");
        EXPECT_EQ(records[0].frameSet, "ONE:0");
        EXPECT_EQ(records[0].first, 1);
        EXPECT_EQ(records[1].first, -2);
        EXPECT_EQ(damaged, 4);
        uint64_t three = log.append({"THREE", "THREE:0", 3, 1.7e9});
        EXPECT_TRUE(log.sync(three));
    }
    NewSetLog log(path);
    std::vector<NewSetLog::Record> records;
    long damaged = 0;
    std::string problem;
    ASSERT_TRUE(log.open(records, damaged, problem)) << problem;
    ASSERT_EQ(records.size(), 3u) << "the line after the cut one reads back";
    EXPECT_EQ(records[2].station, "THREE");
    const uint64_t copied = log.appended();
    const uint64_t four = log.append({"FOUR", "FOUR:0", 4, 1.7e9});
    ASSERT_TRUE(log.fold(copied));
    EXPECT_EQ(harness::readFile(path), line("FOUR", 4)) << "only the line after the copy stays";
    EXPECT_TRUE(log.sync(four)) << "and it is on disk";
    ASSERT_TRUE(log.fold(four));
    EXPECT_EQ(harness::readFile(path), "");
}

// Every write of a regular file fails (EFBIG, the process's file-size limit lowered to 0)
// while it lives, as on a full file system; files can still be made and opened.
class NoRoomToWrite {
public:
    NoRoomToWrite() {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit none = m_saved;
        none.rlim_cur = 0;
        m_on = setrlimit(RLIMIT_FSIZE, &none) == 0;
    }
    ~NoRoomToWrite() { lift(); }
    NoRoomToWrite(const NoRoomToWrite&) = delete;
    NoRoomToWrite& operator=(const NoRoomToWrite&) = delete;
    bool on() const { return m_on; }
    void lift() {
        if (!m_on) return;
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_handler);
        m_on = false;
    }

private:
    rlimit m_saved{};
    void (*m_handler)(int) = SIG_DFL;
    bool m_on = false;
};

// While neither the record nor the state file can be written, a new set is neither stored
// nor acknowledged: a kill would lose it, and the transmitter would take its frames as
// delivered. The receiver keeps trying and says so once, with the reason; once the record
// can be written the set is durable and the frames given up meanwhile are asked for.
TEST_F(GapOwnership, ANewSetOnAFullFileSystemIsNeitherStoredNorAcknowledgedUntilAFileHoldsIt) {
    StationLink link(data("NEWS", 700));
    auto& peer = link.peer;
    const auto& served = link.served;
    TvtStateMgr manager(statePath());
    manager.read_state();
    const TvtStateMgr::Connections connections{{served, "NEWS"}};
    LogCapture log;
    NoRoomToWrite full;
    ASSERT_TRUE(full.on());
    const uint64_t ticket = manager.prepareToStore("NEWS", *data("NEWS", 700));
    ASSERT_GT(ticket, 0u);
    for (int turn = 0; turn < 3; ++turn) {  // the receiver and the state manager try again
        EXPECT_FALSE(manager.awaitRecorded(ticket)) << "a failed write is no sync";
        EXPECT_TRUE(manager.awaitsRecord("NEWS", *data("NEWS", 701 + turn))) << "its frames are not stored";
        EXPECT_LT(manager.write_state(), 0);
        manager.acknowledge(connections);  // not sent: no file holds the set
    }
    const std::string reason = std::strerror(EFBIG);
    EXPECT_EQ(log.count("complaint: Cannot write the new-set record '" + statePath() + ".newsets': " + reason), 1)
        << log.text();
    EXPECT_EQ(log.count("complaint: TvtStateMgr::write_state: Error writing temporary state file " + statePath() +
                        "+: " + reason),
              1)
        << log.text();
    EXPECT_EQ(log.count("complaint"), 2) << "each kind once\n" << log.text();

    full.lift();
    EXPECT_TRUE(harness::waitUntil([&] { return manager.awaitRecorded(ticket); }));
    EXPECT_FALSE(manager.awaitsRecord("NEWS", *data("NEWS", 705)));
    EXPECT_EQ(log.count("The new-set record '" + statePath() + ".newsets' is written again"), 1) << log.text();
    ASSERT_EQ(feed(manager, "NEWS", "NEWS", {705}), TvtStateMgr::Track::Tracked);
    manager.acknowledge(connections);
    // The first AckNack the peer gets asks for the frames given up.
    std::shared_ptr<CD11Frame> acknack = peer->recvCD11Frame();
    ASSERT_EQ(acknack->header()->frameType(), CD11FrameType::AckNack);
    EXPECT_EQ(acknack->acknackPayload()->lowestSeqNo(), 700);
    EXPECT_EQ(acknack->acknackPayload()->highestSeqNo(), 705);
    EXPECT_EQ(reported(manager, "NEWS:0"), "[700,705)");
    // Killed now, the set comes back from the record.
    TvtStateMgr restarted(statePath());
    ASSERT_EQ(restarted.read_state(), 0);
    EXPECT_EQ(restarted.createAckNack("NEWS", "NEWS:0")->acknackPayload()->lowestSeqNo(), 700);
}

// Frames of a new set given up on a full file system are asked for as soon as a file holds
// the set, though the station sends nothing more: a quiet station, or one with nothing new
// to send, would otherwise never be asked for them.
TEST_F(GapOwnership, FramesGivenUpOnAFullFileSystemAreAskedForOnceAFileHoldsTheSetWithoutAnotherFrame) {
    struct Case {
        const char* what;
        std::function<bool(TvtStateMgr&, uint64_t)> makeDurable;
    } cases[] = {
        {"the record written again",
         [](TvtStateMgr& manager, uint64_t ticket) {
             return harness::waitUntil([&] { return manager.awaitRecorded(ticket); });
         }},
        {"the state file written", [](TvtStateMgr& manager, uint64_t) { return manager.write_state() == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(statePath().c_str());
        std::remove((statePath() + ".newsets").c_str());
        StationLink link(data("NEWS", 700));
        auto& peer = link.peer;
        const auto& served = link.served;
        TvtStateMgr manager(statePath());
        manager.read_state();
        const TvtStateMgr::Connections connections{{served, "NEWS"}};
        LogCapture log;
        NoRoomToWrite full;
        ASSERT_TRUE(full.on());
        // Out of order, as a batch may bring them: the highest given up counts.
        uint64_t ticket = 0;
        for (int64_t number : {700, 703, 701}) {
            ticket = std::max(ticket, manager.prepareToStore("NEWS", *data("NEWS", number)));
            EXPECT_FALSE(manager.awaitRecorded(ticket));
            EXPECT_TRUE(manager.awaitsRecord("NEWS", *data("NEWS", number))) << number << " is given up";
        }
        EXPECT_LT(manager.write_state(), 0);
        manager.acknowledge(connections);  // not sent: no file holds the set
        full.lift();
        ASSERT_TRUE(c.makeDurable(manager, ticket)) << log.text();
        manager.acknowledge(connections);
        std::shared_ptr<CD11Frame> acknack = peer->recvCD11Frame();
        ASSERT_EQ(acknack->header()->frameType(), CD11FrameType::AckNack);
        EXPECT_EQ(acknack->acknackPayload()->lowestSeqNo(), 700);
        EXPECT_EQ(acknack->acknackPayload()->highestSeqNo(), 703);
        EXPECT_EQ(reported(manager, "NEWS:0"), "[700,704)") << "every number given up is asked for";
        EXPECT_EQ(manager.numGaps("NEWS"), 1);
        // The frames sent again, and the next new one, fill the set as usual.
        ASSERT_EQ(feed(manager, "NEWS", "NEWS", {703, 700, 705}), TvtStateMgr::Track::Tracked);
        EXPECT_EQ(reported(manager, "NEWS:0"), "[701,703) [704,705)");
    }
}

// The state file written while the record cannot be: the sets it holds need no record.
TEST_F(GapOwnership, AStateFileWrittenWhileTheRecordFailsMakesItsSetsDurable) {
    TvtStateMgr manager(statePath());
    manager.read_state();
    const uint64_t ticket = manager.prepareToStore("NEWS", *data("NEWS", 900));
    static std::atomic<int> syncs{0};
    syncs = 0;
    NewSetLog::s_syncFile = [](int) {
        ++syncs;
        errno = ENOSPC;
        return -1;
    };
    const bool recorded = manager.awaitRecorded(ticket);
    NewSetLog::s_syncFile = ::fdatasync;
    EXPECT_FALSE(recorded);
    EXPECT_EQ(syncs.load(), 1);
    EXPECT_TRUE(manager.awaitsRecord("NEWS", *data("NEWS", 900)));
    ASSERT_EQ(manager.write_state(), 0);
    EXPECT_FALSE(manager.awaitsRecord("NEWS", *data("NEWS", 900)));
    EXPECT_TRUE(manager.awaitRecorded(ticket));
}

// A set is recorded only once the record is synced, not merely written.
TEST_F(GapOwnership, ARecordedSetWasSynced) {
    TvtStateMgr manager(statePath());
    manager.read_state();
    static std::atomic<int> syncs{0};
    static std::atomic<int> recordFd{-1};
    syncs = 0;
    NewSetLog::s_syncFile = [](int fd) {
        ++syncs;
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        char target[4096] = {};
        if (readlink(link, target, sizeof target - 1) > 0 && std::string(target).find(".newsets") != std::string::npos)
            recordFd = fd;
        return ::fdatasync(fd);
    };
    const bool recorded = manager.awaitRecorded(manager.prepareToStore("NEWS", *data("NEWS", 900)));
    NewSetLog::s_syncFile = ::fdatasync;
    EXPECT_TRUE(recorded);
    EXPECT_EQ(syncs.load(), 1);
    EXPECT_GE(recordFd.load(), 0) << "the record itself was synced";
}

// A set made while the state file is written (after the copy of the sets) is in neither the
// copy nor the file: its record line stays, and a receiver killed then gets it back.
class SetMadeWhileWriting : public TvtStateMgr {
public:
    SetMadeWhileWriting(const std::string& path, std::function<void()> made) : TvtStateMgr(path), m_made(made) {}

protected:
    void stateCopied() override {
        if (m_made) m_made();
        m_made = nullptr;
    }

private:
    std::function<void()> m_made;
};

TEST_F(GapOwnership, ASetMadeDuringAStateFileWriteOutlivesAKillAfterIt) {
    {
        SetMadeWhileWriting* self = nullptr;
        bool made = false;
        SetMadeWhileWriting killed(
            statePath(), [&] { made = self->awaitRecorded(self->prepareToStore("NEWS", *data("NEWS", 500))); });
        self = &killed;
        killed.read_state();
        ASSERT_TRUE(killed.awaitRecorded(killed.prepareToStore("OLDS", *data("OLDS", 100))));
        ASSERT_EQ(killed.write_state(), 0);
        ASSERT_TRUE(made);
        // Killed here, before the next write.
    }
    TvtStateMgr restarted(statePath());
    ASSERT_EQ(restarted.read_state(), 0);
    EXPECT_EQ(restarted.numFrameSets("OLDS"), 1) << "from the state file";
    ASSERT_EQ(restarted.numFrameSets("NEWS"), 1) << "from the record";
    EXPECT_EQ(restarted.createAckNack("NEWS", "NEWS:0")->acknackPayload()->lowestSeqNo(), 500);
}

// What a start takes from the record: a line written twice is one set, a line older than
// statefile_age_limit_sec none.
TEST_F(GapOwnership, TheRecordYieldsOneSetPerLineAndNoneForAnOldOne) {
    const double now = clock_now();
    const double limit = m_config->getDouble("statefile_age_limit_sec");
    auto line = [](const std::string& station, int64_t first, double time) {
        return NewSetLog::lineOf({station, station + ":0", first, time});
    };
    struct Case {
        const char* what;
        std::string record;
        std::vector<std::string> stations;  // the sets taken
    } cases[] = {
        {"a line written twice", line("TWIC", 5, now) + line("TWIC", 5, now), {"TWIC"}},
        {"a line past the age limit", line("OLDS", 5, now - limit - 60) + line("NEWS", 7, now), {"NEWS"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(statePath().c_str());
        writeFile(statePath() + ".newsets", c.record);
        LogCapture log;
        m_config->omlog()->setVerbose(1);
        TvtStateMgr manager(statePath());
        manager.read_state();
        m_config->omlog()->setVerbose(0);
        EXPECT_EQ(manager.numFrameSets(), static_cast<long>(c.stations.size()));
        for (const std::string& station : c.stations) EXPECT_EQ(manager.numFrameSets(station), 1) << station;
        EXPECT_EQ(log.count("Re-read new-set record '" + statePath() + ".newsets' and reconstituted " +
                            std::to_string(c.stations.size()) + " frame-set gap tables"),
                  1)
            << log.text();
    }
}

// The record is read up to its bound, whatever its lines: a line without an end costs no
// more memory than the bound.
TEST(NewSetLog, AnEndlessLineIsReadOnlyUpToTheBound) {
    TempDir dir;
    const std::string path = dir.file("state.newsets");
    constexpr off_t kRecordBytes = 256L * 1024 * 1024;  // no newline: a sparse file of zeros
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0664);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, kRecordBytes), 0);
        ::close(fd);
    }
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    NewSetLog log(path);
    std::vector<NewSetLog::Record> records;
    long damaged = 0;
    std::string problem;
    EXPECT_TRUE(log.open(records, damaged, problem)) << problem;
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(damaged, 1);
    const long grownKb = after.ru_maxrss - before.ru_maxrss;
    EXPECT_LT(grownKb, 64L * 1024) << "the peak memory grew by " << grownKb << " kB reading the record";
}
}  // namespace
