// The transmitter's pieces that need no process: the data-consumer argument, the pending
// gaps that drive gap filling, the generator's frame bodies read back by the frame
// library, the parameter file and the log before a configuration exists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Pkt.h"
#include "cd11.h"
#include "cd11gen_body.h"
#include "example_pf.h"
#include "keld/pf.h"
#include "keld/tbl.h"
#include "log_capture.h"
#include "parameters.h"
#include "process_harness.h"
#include "qel/lumo.h"
#include "tarvosend_config.h"
#include "tarvosend_transmit.h"
#include "tarvosend_util.h"
#include "test_config.h"

// The program-side global of the transmitter's objects (no configuration is made here).
TvsConfig* TvsCnf = nullptr;

namespace {

constexpr int64_t kHuge = int64_t{1} << 62;

struct EndpointCase {
    const char* text;
    bool accepted;
    const char* host;
    int port;
};

TEST(ConsumerEndpoint, FormsAndPortRange) {
    const EndpointCase cases[] = {
        {"example.org:12476", true, "example.org", 12476},
        {"10.1.2.3:1", true, "10.1.2.3", 1},
        {":12476", true, "", 12476},  // the local host
        {"host:65535", true, "host", 65535},
        {"host:65536", false, "", 0},
        {"host:70000", false, "", 0},  // not cut to its low 16 bits
        {"host:0", false, "", 0},
        {"host:-5", false, "", 0},
        {"host:abc", false, "", 0},
        {"host:99999999999999999999", false, "", 0},
        {"host:", false, "", 0},
        {"host", false, "", 0},
        {"a:b:1", false, "", 0},
        {":", false, "", 0},
        {"", false, "", 0},
    };
    for (const EndpointCase& c : cases) {
        SCOPED_TRACE(c.text);
        auto endpoint = parseConsumerEndpoint(c.text);
        ASSERT_EQ(endpoint.has_value(), c.accepted);
        if (!c.accepted) continue;
        EXPECT_EQ(endpoint->host, c.host);
        EXPECT_EQ(endpoint->port, c.port);
    }
}

PendingGaps pendingOf(const std::vector<gap>& ranges) {
    GapSet set("TEST:0");
    for (const gap& range : ranges) set.pushGap(range);
    return PendingGaps(set);
}

std::vector<int64_t> drain(PendingGaps& gaps) {
    std::vector<int64_t> numbers;
    for (int64_t n = gaps.popHighest(); n != -1; n = gaps.popHighest()) numbers.push_back(n);
    return numbers;
}

struct DrainCase {
    const char* name;
    std::vector<gap> ranges;
    std::vector<int64_t> expected;
};

TEST(PendingGaps, YieldsEveryMissingNumberOnceHighestFirst) {
    const DrainCase cases[] = {
        {"ascending", {{100, 103}, {200, 201}}, {200, 102, 101, 100}},
        {"listed out of order", {{200, 201}, {100, 103}}, {200, 102, 101, 100}},
        {"overlapping ranges give each number once", {{5, 9}, {7, 11}, {10, 12}}, {11, 10, 9, 8, 7, 6, 5}},
        {"touching ranges", {{1, 3}, {3, 4}}, {3, 2, 1}},
        {"empty and reversed ranges hold nothing", {{5, 5}, {9, 3}, {20, 21}}, {20}},
        {"none", {}, {}},
    };
    for (const DrainCase& c : cases) {
        SCOPED_TRACE(c.name);
        PendingGaps gaps = pendingOf(c.ranges);
        EXPECT_EQ(drain(gaps), c.expected);
        EXPECT_TRUE(gaps.empty());
    }
}

struct DropCase {
    const char* name;
    std::vector<gap> ranges;
    int64_t keep;
    std::optional<int64_t> lowestDropped;
    std::vector<int64_t> left;
};

TEST(PendingGaps, DropAboveRemovesARunInOneStep) {
    const DropCase cases[] = {
        {"inside the top range", {{10, 20}}, 12, 13, {12, 11, 10}},
        {"between ranges", {{10, 13}, {30, 33}}, 20, 30, {12, 11, 10}},
        {"across several ranges", {{1, 2}, {10, 13}, {30, 33}, {40, 41}}, 11, 12, {11, 10, 1}},
        {"nothing above", {{10, 13}}, 50, std::nullopt, {12, 11, 10}},
        {"everything above", {{10, 13}}, 3, 10, {}},
        // One range of 2^62 numbers: dropping it must not walk the numbers.
        {"a huge range", {{0, kHuge}}, 2, 3, {2, 1, 0}},
    };
    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.name);
        PendingGaps gaps = pendingOf(c.ranges);
        EXPECT_EQ(gaps.dropAbove(c.keep), c.lowestDropped);
        EXPECT_EQ(drain(gaps), c.left);
    }
}

TEST(PendingGaps, ClearReportsTheLowestNumber) {
    PendingGaps gaps = pendingOf({{-kHuge, 5}, {7, 9}});
    EXPECT_EQ(gaps.clear(), -kHuge);
    EXPECT_TRUE(gaps.empty());
    EXPECT_EQ(gaps.clear(), std::nullopt);
    EXPECT_EQ(gaps.popHighest(), -1);
}

// Ranges added to what is pending merge with those held, touching ones included, and a
// range touches the numbers held as the numbers say.
TEST(PendingGaps, AddedRangesMergeAndAreFound) {
    struct Case {
        const char* name;
        std::vector<gap> held;
        gap added;
        std::optional<int64_t> lowest;
        std::vector<int64_t> drained;
    } cases[] = {
        {"into nothing", {}, {5, 8}, 5, {7, 6, 5}},
        {"an empty range adds nothing", {{5, 6}}, {9, 9}, 5, {5}},
        {"below, apart", {{10, 12}}, {1, 3}, 1, {11, 10, 2, 1}},
        {"touching from below", {{10, 12}}, {8, 10}, 8, {11, 10, 9, 8}},
        {"bridging two", {{1, 3}, {6, 8}}, {3, 6}, 1, {7, 6, 5, 4, 3, 2, 1}},
        {"over several", {{1, 2}, {4, 5}, {7, 8}, {20, 21}}, {0, 9}, 0, {20, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
        {"inside one", {{1, 10}}, {3, 4}, 1, {9, 8, 7, 6, 5, 4, 3, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PendingGaps gaps = pendingOf(c.held);
        gaps.add(c.added);
        EXPECT_EQ(gaps.lowest(), c.lowest);
        EXPECT_EQ(drain(gaps), c.drained);
    }
    PendingGaps gaps = pendingOf({{10, 12}, {20, 30}});
    EXPECT_TRUE(gaps.intersects({11, 12}));
    EXPECT_TRUE(gaps.intersects({0, 11}));
    EXPECT_TRUE(gaps.intersects({29, 40}));
    EXPECT_FALSE(gaps.intersects({12, 20}));
    EXPECT_FALSE(gaps.intersects({30, 40}));
    EXPECT_FALSE(gaps.intersects({0, 10}));
    EXPECT_FALSE(gaps.intersects({25, 25}));
}

// The generator's packet, read by the frame library as the transmitter reads it: a Data
// frame whose nominal time is the packet time, whose sequence number follows from it, and
// whose body survives the wire unchanged.
TEST(Cd11Gen, BodyIsOneTheFrameLibraryReadsBack) {
    testConfig();
    cd11gen::Station station{"XX", "ABC", {"BHZ", "BHN", "BHE"}, 40};
    const int64_t startMillis = 1700000010000;
    std::vector<char> body = cd11gen::makeBody(station, startMillis);
    std::vector<char> bytes = cd11gen::makePacket(station, body);
    auto packet = std::make_shared<QelLumoPacket>("cd11gen", -1, cd11gen::sourceName(station), startMillis / 1000.0,
                                                  bytes.data(), static_cast<int>(bytes.size()));

    auto frame = std::make_shared<CD11Frame>(CD11FrameType::Data, packet);
    CD11DataPayload* payload = frame->dataPayload();
    ASSERT_NE(payload, nullptr);
    EXPECT_DOUBLE_EQ(payload->nominalTime(), startMillis / 1000.0);
    EXPECT_EQ(frame->header()->sequenceNumber(), startMillis / 10000);
    EXPECT_EQ(payload->nChannels(), 3);
    ASSERT_EQ(frame->payloadSize(), static_cast<int>(body.size()));
    EXPECT_EQ(std::vector<char>(frame->payloadBufPtr(), frame->payloadBufPtr() + frame->payloadSize()), body);

    Tbl* lines = payload->channelStrings();
    ASSERT_NE(lines, nullptr);
    ASSERT_EQ(list_count(lines), 3);
    EXPECT_STREQ(static_cast<char*>(list_get(lines, 0)), "ABC BHZ");
    EXPECT_STREQ(static_cast<char*>(list_get(lines, 2)), "ABC BHE");
    list_free(lines, free);

    std::stringstream wire;
    frame->write(wire);
    CD11Frame back(wire);  // checks the CRC
    EXPECT_EQ(std::vector<char>(back.payloadBufPtr(), back.payloadBufPtr() + back.payloadSize()), body);
}

// A transmitter's configuration made from the command line and then from its parameter
// file; the test's own configuration is the current one again afterwards.
class TransmitterConfiguration {
public:
    explicit TransmitterConfiguration(const std::string& pf)
        : m_saved(Cd11Cnf), m_savedQel(QelCnf), m_config(new TvsConfig("tarvosend")) {
        // Kept reachable, as the program keeps its own, so that no leak is reported.
        static auto* made = new std::vector<TvsConfig*>();
        made->push_back(m_config);
        std::vector<std::string> args{"tarvosend", "-p", pf, "lumo", "localhost:12476"};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        m_config->configureCmdline(static_cast<int>(args.size()), argv.data());
        m_config->configurePf();
    }
    ~TransmitterConfiguration() {
        Cd11Cnf = m_saved;
        QelCnf = m_savedQel;
        TvsCnf = nullptr;
    }
    TvsConfig& operator*() { return *m_config; }

private:
    CD11Config* m_saved;
    QelConfig* m_savedQel;
    TvsConfig* m_config;  // lives until the process ends, as the program's does
};

// Every key of the parameter file that the transmitter does not read is named once at
// start, with the nearest key it reads; the rest of the file is read.
TEST(TransmitterParameters, UnknownKeysAreNamedWithTheNearestKey) {
    testharness::TempDir dir;
    testharness::writeFile(dir.file("typos.pf"),
                           "station ABC\nstation_typ IDC\nepoch_to_sequence_modulo_sec 5\n"
                           "time_intervals_sec &Arr{\n  internal_timout 2\n  establishment_maxwait 30\n}\n");
    LogCapture log;
    TransmitterConfiguration config(dir.file("typos.pf"));
    const char* complaints[] = {
        "complaint: unknown parameter 'station_typ' (did you mean 'station_type'?)",
        ("complaint: unknown parameter 'time_intervals_sec{internal_timout}' (did you mean "
         "'time_intervals_sec{internal_timeout}'?)"),
        "complaint: parameter 'epoch_to_sequence_modulo_sec' is not read from the parameter file",
    };
    for (const char* complaint : complaints) EXPECT_EQ(log.count(complaint), 1) << complaint << "\n" << log.text();
    EXPECT_EQ(log.count("complaint"), 3) << log.text();
    EXPECT_EQ((*config).getString("station"), "ABC");
    EXPECT_EQ((*config).getString("station_type"), "XXX");
    EXPECT_EQ((*config).getInt("epoch_to_sequence_modulo_sec"), 10);
    EXPECT_DOUBLE_EQ((*config).getDouble("establishment_maxwait_sec"), 30.0);
    EXPECT_DOUBLE_EQ((*config).getDouble("internal_timeout_sec"), 1.0);
}

// The example parameter file of the tree holds every key the transmitter reads from a
// parameter file, each with the comment that the transmitter's table gives it, and the
// transmitter reads it without a complaint.
TEST(TransmitterParameters, ExampleParameterFileIsCompleteAndRead) {
    LogCapture log;
    TransmitterConfiguration config(TARVOSEND_EXAMPLE_PF);
    EXPECT_EQ(log.count("complaint"), 0) << log.text();
    for (const std::string& mismatch : examplepf::mismatches(TARVOSEND_EXAMPLE_PF, tarvo::transmitterParams()))
        ADD_FAILURE() << "tarvosend.pf, " << mismatch;
    Pf* pf = nullptr;
    ASSERT_EQ(parm_read(TARVOSEND_EXAMPLE_PF, &pf), 0);
    for (const tarvo::ParamSpec& spec : TvsConfig::parameterTable())
        if (spec.pfKey != nullptr) {
            EXPECT_TRUE(parm_has_key(pf, spec.pfKey)) << spec.pfKey;
        }
    parm_free(pf);
    EXPECT_EQ((*config).getString("station_type"), "IDC");
}

// Given the receiver's parameter file, the transmitter names each key it does not read as
// the receiver's, with no guess at a key of its own.
TEST(TransmitterParameters, KeysOfTheReceiverAreNamedAsSuch) {
    LogCapture log;
    TransmitterConfiguration config(TARVOTAKE_EXAMPLE_PF);
    for (const char* key :
         {"max_connections", "max_connections_per_address", "socket_backlog", "max_framesets_per_station",
          "max_gaps_per_station", "max_gaps_total", "networks", "time_intervals_sec{acknack_interval}",
          "time_intervals_sec{assignedport_maxwait}", "time_intervals_sec{idle_limit}",
          "time_intervals_sec{statefile_age_limit}", "time_intervals_sec{frameset_expiry}"})
        EXPECT_EQ(log.count(std::string("complaint: parameter '") + key +
                            "' is one of tarvotake's: tarvosend does not read it"),
                  1)
            << key << "\n"
            << log.text();
    EXPECT_EQ(log.count("complaint"), 12) << log.text();
    EXPECT_EQ(log.count("did you mean"), 0) << log.text();
}

// Stored values of the transmitter's parameter file: taken with a complaint when more
// follows the number or a bound cut it before, refused when the transmitter would not
// work with them (an exchange budget of 0 never connects).
TEST(TransmitterParameters, StoredValuesAreTakenOrCapped) {
    testharness::TempDir dir;
    struct Case {
        const char* inner;  // the line inside time_intervals_sec
        const char* param;
        double taken;
        const char* complaint;  // null: none
    };
    const Case cases[] = {
        {"establishment_maxwait 30s", "establishment_maxwait_sec", 30,
         "is '30s', not a number of seconds of at least 1: taken as 30"},
        {"establishment_maxwait 1", "establishment_maxwait_sec", 1, nullptr},
        {"internal_timeout 0", "internal_timeout_sec", 0.01,
         "is '0', not a number of seconds from 0.01 to 86400: taken as 0.01"},
        {"statefile_save_interval 0", "statefile_save_interval_sec", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inner);
        testharness::writeFile(dir.file("stored.pf"), std::string("time_intervals_sec &Arr{\n  ") + c.inner + "\n}\n");
        LogCapture log;
        TransmitterConfiguration config(dir.file("stored.pf"));
        EXPECT_DOUBLE_EQ((*config).getDouble(c.param), c.taken);
        EXPECT_EQ(log.count("complaint"), c.complaint == nullptr ? 0 : 1) << log.text();
        if (c.complaint != nullptr) {
            EXPECT_EQ(log.count(c.complaint), 1) << log.text();
        }
    }
}

using TransmitterParametersDeathTest = ::testing::Test;

TEST_F(TransmitterParametersDeathTest, ValuesThatWouldNotWorkEndTheStart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testharness::TempDir dir;
    const std::pair<const char*, const char*> cases[] = {
        {"establishment_maxwait 0",
         "time_intervals_sec\\{establishment_maxwait\\} in parameter-file '.*' must be a number of seconds of at "
         "least 1, not '0'"},
        {"internal_timeout 1e19", "must be a number of seconds from 0.01 to 86400, not '1e19'"},
        {"statefile_save_interval -1", "must be 0 or a positive number of seconds, not '-1'"},
    };
    for (const auto& [inner, message] : cases) {
        SCOPED_TRACE(inner);
        testharness::writeFile(dir.file("stored.pf"), std::string("time_intervals_sec &Arr{\n  ") + inner + "\n}\n");
        EXPECT_EXIT(TransmitterConfiguration config(dir.file("stored.pf")), ::testing::ExitedWithCode(1), message);
    }
}

// Code that logs while there is no configuration (before main makes it) writes to the
// process's log instead of following a null pointer.
TEST(ProgramContext, LogWithoutAConfigurationIsTheProcessLog) {
    CD11Config* saved = Cd11Cnf;
    Cd11Cnf = nullptr;
    {
        LogCapture log;
        tvs::logMgr().msglog_complain("logged before the configuration");
        EXPECT_EQ(tarvo::logMgr(), &QelLogMgr::processLog());
        EXPECT_TRUE(log.contains("complaint: logged before the configuration")) << log.text();
    }
    Cd11Cnf = saved;
}

}  // namespace
