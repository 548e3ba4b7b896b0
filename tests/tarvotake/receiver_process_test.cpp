// The tarvotake program against cd11peer stations and real CD-1.1 fixture frames.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "keld/pf.h"
#include "receiver_fixture.h"

using namespace harness;

namespace {

constexpr const char* kShutdownAlert = "alert Shutting down tarvotake receiver thread";
constexpr int kExitClosed = 4;  // cd11peer: the receiver sent an Alert or closed first

std::string lastLine(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines = linesStartingWith(text, prefix);
    return lines.empty() ? std::string() : lines.back();
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The gap-set blocks of a state file, keyed by frame set (the file's order is not fixed).
std::map<std::string, std::string> frameSetBlocks(const std::string& stateText) {
    std::map<std::string, std::string> blocks;
    std::istringstream in(stateText);
    std::string name;
    for (std::string line; std::getline(in, line);) {
        bool opens = line.size() > 3 && line.compare(0, 3, "   ") == 0 && line[3] != ' ';
        if (opens) name = line.substr(3, line.find(' ', 3) - 3);
        if (!name.empty()) blocks[name] += line + "\n";
        if (line == "   }") name.clear();
    }
    return blocks;
}

std::string stateTime(const std::string& path) { return lastLine(readFile(path), "time "); }

// A port held by a listening socket for as long as the object lives. The listener takes
// the port even where an old connection of another test lingers on it (TIME_WAIT, which
// the free-port probe ignores), and another port is tried when the bind still fails: a
// listener that bound nothing would leave the port to the program under test.
class BusyPort {
public:
    BusyPort() {
        constexpr int kAttempts = 100;
        for (int attempt = 0; attempt < kAttempts && m_fd < 0; ++attempt) hold(freePorts(1));
        if (m_fd < 0) throw std::runtime_error("no port could be held");
    }
    ~BusyPort() {
        if (m_fd >= 0) ::close(m_fd);
    }
    BusyPort(const BusyPort&) = delete;
    BusyPort& operator=(const BusyPort&) = delete;
    int port() const { return m_port; }

private:
    void hold(int port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
            ::close(fd);
            return;
        }
        m_fd = fd;
        m_port = port;
    }

    int m_port = 0;
    int m_fd = -1;
};

// ---------------------------------------------------------------------------------------
// Frames that reach the lumo, frames that do not, and what the station is told.

struct DeliveryCase {
    const char* name;
    const char* folder;
    const char* station;
    std::vector<std::string> peerOptions;
    bool ignoreVerify;
    std::set<size_t> dropped;  // indexes of the files sent whose frames must not be stored
    const char* srcname;
    const char* lastAcknack;  // the station's last AckNack line for the frames' frame set
    bool alert;               // the receiver ends the connection with its Alert
};

void PrintTo(const DeliveryCase& c, std::ostream* out) { *out << c.name; }

class Delivery : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(Delivery, StoresEveryAcceptedFrameAndReportsTheRest) {
    const DeliveryCase& c = GetParam();
    ReceiverOptions options;
    options.ignoreVerify = c.ignoreVerify;
    Receiver receiver(options);
    ASSERT_TRUE(receiver.start()) << receiver.log();

    std::vector<std::string> files = fixture(c.folder);
    RunResult peer = receiver.send(c.station, concat(c.peerOptions, files));
    EXPECT_EQ(peer.status, c.alert ? kExitClosed : 0) << peer.out << peer.err;
    if (c.alert) {
        EXPECT_TRUE(contains(peer.out, kShutdownAlert)) << peer.out;
    }
    if (*c.lastAcknack) {
        std::string acknackPrefix = std::string(c.lastAcknack).substr(0, std::string(c.lastAcknack).find(" lowest"));
        EXPECT_EQ(lastLine(peer.out, acknackPrefix + " "), c.lastAcknack) << peer.out;
    }

    std::vector<std::string> stored;
    for (size_t i = 0; i < files.size(); ++i)
        if (!c.dropped.count(i)) stored.push_back(files[i]);
    std::vector<LumoPacket> packets = lumoList(receiver.lumo());
    ASSERT_EQ(packets.size(), stored.size()) << receiver.log();
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].srcname, c.srcname);
        EXPECT_EQ(packetBody(lumoRaw(receiver.lumo(), packets[i].id)), frameBody(readBytes(stored[i])))
            << "packet " << i << " against " << stored[i];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, Delivery,
    ::testing::Values(DeliveryCase{"Consecutive",
                                   "BOSA-3min",
                                   "BOSA",
                                   {},
                                   false,
                                   {},
                                   "IM_BOSA/CD11",
                                   "acknack TEST:0 lowest 6224716 highest 6224733 gaps",
                                   false},
                      DeliveryCase{"Sparse",
                                   "BOSA-sparse",
                                   "BOSA",
                                   {},
                                   false,
                                   {},
                                   "IM_BOSA/CD11",
                                   "acknack TEST:0 lowest 6224716 highest 6224721 gaps [6224718,6224720)",
                                   false},
                      DeliveryCase{"BadCrcDropped",
                                   "BOSA-3min",
                                   "BOSA",
                                   {"--corrupt-crc", "5"},
                                   false,
                                   {4},
                                   "IM_BOSA/CD11",
                                   "acknack TEST:0 lowest 6224716 highest 6224733 gaps [6224720,6224721)",
                                   false},
                      DeliveryCase{"BadCrcStoredInTestMode",
                                   "BOSA-3min",
                                   "BOSA",
                                   {"--corrupt-crc", "5"},
                                   true,
                                   {},
                                   "IM_BOSA/CD11",
                                   "acknack TEST:0 lowest 6224716 highest 6224733 gaps",
                                   false},
                      DeliveryCase{"UnverifiableSignatureRefused", "LBTB", "LBTB", {}, false, {0}, "", "", true},
                      DeliveryCase{"SignatureNotCheckedInTestMode",
                                   "LBTB",
                                   "LBTB",
                                   {},
                                   true,
                                   {},
                                   "XX_LBTB/CD11",
                                   "acknack LBTB:0 lowest 9720700 highest 9720700 gaps",
                                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// The state file across a hard kill.

TEST(StateFile, GapTablesSurviveAKill) {
    ReceiverOptions options;
    options.stateFile = true;
    Receiver receiver(options);
    ASSERT_TRUE(receiver.start()) << receiver.log();
    std::vector<std::string> files = fixture("BOSA-sparse");
    ASSERT_EQ(receiver.send("BOSA", files).status, 0);
    ASSERT_TRUE(waitUntil([&] {
        return lumoCount(receiver.lumo()) == 4 && contains(readFile(receiver.stateFile()), "last_sequence 6224721");
    })) << receiver.log();

    receiver.kill9();
    const std::string before = readFile(receiver.stateFile());
    ASSERT_TRUE(contains(before, "TEST:0 &Arr{")) << before;

    ASSERT_TRUE(receiver.start()) << receiver.log();
    EXPECT_TRUE(
        receiver.awaitLog("Re-read statefile '" + receiver.stateFile() + "' and reconstituted 1 frame-set gap tables"))
        << receiver.log();
    // The file read back whole holds the tables as they are: nothing to write until they change.
    EXPECT_EQ(readFile(receiver.stateFile()), before);

    // The restored table is the one acknowledged: a repeated frame leaves the old gap open.
    RunResult again = receiver.send("BOSA", {files.front()});
    EXPECT_EQ(lastLine(again.out, "acknack TEST:0 "),
              "acknack TEST:0 lowest 6224716 highest 6224721 gaps [6224718,6224720)")
        << again.out;
    ASSERT_TRUE(waitUntil([&] { return stateTime(receiver.stateFile()) != lastLine(before, "time "); }));
    EXPECT_EQ(frameSetBlocks(readFile(receiver.stateFile())).size(), frameSetBlocks(before).size());
}

// A station that reconnects hears what is stored within seconds of its first frame on each
// connection, not only at the regular turns: after a restart the first turn runs before any
// station is back and the next one an acknack_interval later (here ten minutes). One
// AckNack per connection, not per frame; it tells of the set restored from the state file.
TEST(StateFile, EachConnectionIsAcknowledgedSoonAfterItsFirstFrameIsStored) {
    ReceiverOptions options;
    options.stateFile = true;
    options.extraPf = "time_intervals_sec &Arr{\n  internal_timeout 1\n  acknack_interval 600\n}\n";
    Receiver receiver(options);
    ASSERT_TRUE(receiver.start()) << receiver.log();
    const std::vector<std::string> files = fixture("BOSA-3min");
    ASSERT_EQ(files.size(), 18u);
    const std::vector<std::string> before(files.begin(), files.begin() + 6);
    ASSERT_EQ(receiver.send("BOSA", concat({"--linger", "3"}, before)).status, 0);
    ASSERT_TRUE(waitUntil([&] { return contains(readFile(receiver.stateFile()), "last_sequence 6224721"); }))
        << receiver.log();
    ASSERT_EQ(receiver.stop(SIGTERM), 0);

    ASSERT_TRUE(receiver.start()) << receiver.log();
    // A connection that lasts past the restarted receiver's first turn.
    RunResult first = receiver.send("BOSA", {"--linger", "3", files[6]});
    EXPECT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(lastLine(first.out, "acknack TEST:0 "), "acknack TEST:0 lowest 6224716 highest 6224722 gaps")
        << first.out << receiver.log();

    // The next connection, frames a fifth of a second apart: its first ones are acknowledged
    // once, soon, with the set as the state file and this station made it.
    const std::vector<std::string> after(files.begin() + 7, files.end());
    RunResult next = receiver.send("BOSA", concat({"--interval", "0.2", "--linger", "4"}, after));
    EXPECT_EQ(next.status, 0) << next.out;
    const std::vector<std::string> acknacks = linesStartingWith(next.out, "acknack TEST:0 ");
    ASSERT_EQ(acknacks.size(), 1u) << next.out << receiver.log();
    std::istringstream fields(acknacks.front());
    std::string word, set, lowestWord, highestWord;
    long long lowest = 0;
    long long highest = 0;
    fields >> word >> set >> lowestWord >> lowest >> highestWord >> highest;
    EXPECT_EQ(lowest, 6224716) << acknacks.front();
    EXPECT_GE(highest, 6224723) << "the AckNack follows the connection's first frame stored: " << acknacks.front();
    EXPECT_TRUE(contains(acknacks.front(), " gaps") && !contains(acknacks.front(), "[")) << acknacks.front();
    ASSERT_TRUE(waitUntil([&] { return lumoCount(receiver.lumo()) == 18; })) << receiver.log();
}

// On a full file system no file can hold a new station's frame set: its frames are neither
// stored nor acknowledged, a frame at a time or many read at once, so that a kill loses
// nothing that the station takes as delivered. Once the files can be written the frames
// given up are asked for.
struct FullDiskCase {
    const char* name;
    std::vector<std::string> peerOptions;
};

void PrintTo(const FullDiskCase& c, std::ostream* out) { *out << c.name; }

class FullDisk : public ::testing::TestWithParam<FullDiskCase> {};

TEST_P(FullDisk, ANewStationsFramesWaitForAFileThatHoldsItsSet) {
    ReceiverOptions options;
    options.stateFile = true;
    options.ignoreFileSizeSignal = true;
    Receiver receiver(options);
    ASSERT_TRUE(receiver.start()) << receiver.log();
    ASSERT_TRUE(receiver.limitFileSize());
    std::vector<std::string> files = fixture("BOSA-3min");
    const std::string last = files.back();
    files.resize(5);
    RunResult peer = receiver.send("BOSA", concat(concat(GetParam().peerOptions, {"--linger", "3"}), files));
    EXPECT_EQ(peer.status, 0) << peer.out;
    EXPECT_EQ(lumoCount(receiver.lumo()), 0);
    EXPECT_EQ(lastLine(peer.out, "acknack "), "") << peer.out;

    ASSERT_TRUE(receiver.unlimitFileSize());
    const std::string record = receiver.stateFile() + ".newsets";
    ASSERT_TRUE(waitUntil([&] { return !readFile(record).empty() || std::filesystem::exists(receiver.stateFile()); }))
        << receiver.log();
    RunResult again = receiver.send("BOSA", {last});
    EXPECT_EQ(lastLine(again.out, "acknack TEST:0 "),
              "acknack TEST:0 lowest 6224716 highest 6224733 gaps [6224716,6224733)")
        << again.out;
    EXPECT_EQ(lumoCount(receiver.lumo()), 1);
    EXPECT_TRUE(receiver.logHas("is written again")) << receiver.log();
}

// A station that sends nothing more once the files can be written (it stays connected with
// nothing new) is asked for the frames given up all the same, at the next AckNack.
TEST_P(FullDisk, AQuietStationIsAskedForTheFramesGivenUp) {
    ReceiverOptions options;
    options.stateFile = true;
    options.ignoreFileSizeSignal = true;
    Receiver receiver(options);
    ASSERT_TRUE(receiver.start()) << receiver.log();
    ASSERT_TRUE(receiver.limitFileSize());
    std::vector<std::string> files = fixture("BOSA-3min");
    files.resize(5);
    std::unique_ptr<Process> peer =
        receiver.startSend("BOSA", concat(concat(GetParam().peerOptions, {"--linger", "120"}), files));
    ASSERT_TRUE(waitUntil([&] { return contains(peer->out(), "sent 5"); })) << peer->out();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the last frames read and given up
    EXPECT_EQ(lumoCount(receiver.lumo()), 0);
    EXPECT_FALSE(contains(peer->out(), "acknack ")) << peer->out();

    ASSERT_TRUE(receiver.unlimitFileSize());
    // Every frame given up is asked for; any read only after the files could be written is
    // stored, and so lies above the range.
    const std::regex asked(R"(acknack TEST:0 lowest 6224716 highest 6224720 gaps \[6224716,62247(1[7-9]|2[01])\)\n)");
    EXPECT_TRUE(waitUntil([&] { return std::regex_search(peer->out(), asked); })) << peer->out() << receiver.log();
}

INSTANTIATE_TEST_SUITE_P(Receiver, FullDisk,
                         ::testing::Values(FullDiskCase{"AFrameAtATime", {"--interval", "0.2"}},
                                           FullDiskCase{"ManyAtOnce", {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Gap tables belong to the station that fills them.

TEST(GapOwnership, AnotherStationsFramesLeaveTheVictimsGaps) {
    Receiver receiver;
    ASSERT_TRUE(receiver.start()) << receiver.log();
    std::vector<std::string> files = fixture("BOSA-sparse");
    RunResult victim = receiver.send("BOSA", files);
    ASSERT_EQ(victim.status, 0) << victim.out << receiver.log();
    const std::string gaps = "acknack TEST:0 lowest 6224716 highest 6224721 gaps [6224718,6224720)";
    ASSERT_EQ(lastLine(victim.out, "acknack TEST:0 "), gaps) << victim.out;

    // Another station sends Data frames of the victim's frame set numbered as its missing
    // ones: they are stored and fill a table of that station's own.
    RunResult attacker = receiver.send("ATTK", {"--renumber", "6224718", "--linger", "3", files[0], files[1]});
    EXPECT_EQ(lastLine(attacker.out, "acknack TEST:0 "), "acknack TEST:0 lowest 6224718 highest 6224719 gaps")
        << "the victim's gaps are not sent to others: " << attacker.out;
    ASSERT_TRUE(waitUntil([&] { return lumoCount(receiver.lumo()) == 6; })) << "the frames are stored";

    RunResult again = receiver.send("BOSA", {files.back()});
    EXPECT_EQ(lastLine(again.out, "acknack TEST:0 "), gaps) << again.out << receiver.log();
}

// Stations that fill max_gaps_total leave the victim's missing range in place: the victim's
// next skip of numbers is what is refused, with a complaint naming it.
TEST(GapOwnership, StationsFillingTheRangesInAllLeaveTheVictimsRange) {
    ReceiverOptions options;
    options.extraPf = "max_gaps_total 4\nmax_connections_per_address 0\n";
    Receiver receiver(options);
    ASSERT_TRUE(receiver.start()) << receiver.log();
    const std::vector<std::string> files = fixture("BOSA-sparse");
    for (const char* station : {"BOSA", "FILA", "FILB", "FILC"}) {
        RunResult filling = receiver.send(station, files);
        ASSERT_EQ(filling.status, 0) << station << filling.out << receiver.log();
    }
    RunResult again = receiver.send("BOSA", {"--renumber", "6224730", files.back()});
    EXPECT_EQ(again.status, 0) << again.out << receiver.log();
    EXPECT_EQ(lastLine(again.out, "acknack TEST:0 "),
              "acknack TEST:0 lowest 6224716 highest 6224730 gaps [6224718,6224720)")
        << again.out << receiver.log();
    EXPECT_TRUE(
        receiver.awaitLog("Data frame 6224730 of frame set 'TEST:0' from station 'BOSA' tracked, but the "
                          "numbers 6224722 to 6224729 that it skipped are not kept missing"))
        << receiver.log();
}

// One connection sending frames of 10,000 frame creators leaves room for a new station,
// whose frames are tracked and acknowledged. The receiver is held up for a while in the
// middle of the flood, as a loaded machine (a sanitizer build in a parallel run) does now
// and then: the flood waits for it instead of giving up after the station's usual
// one-second stall.
TEST(GapOwnership, ManyCreatorsFromOneConnectionLeaveANewStationTracked) {
    Receiver receiver;
    ASSERT_TRUE(receiver.start()) << receiver.log();
    const long creators = 10000;
    std::unique_ptr<Process> flooding = receiver.startSend(
        "FLOD", {"--creators", std::to_string(creators), "--repeat", std::to_string(creators), "--linger", "1",
                 "--stall", "60", "--timeout", "120", fixture("BOSA-3min").front()});
    ASSERT_TRUE(waitUntil([&] { return contains(flooding->out(), "assigned") || !flooding->running(); }));
    ::kill(receiver.pid(), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ::kill(receiver.pid(), SIGCONT);
    EXPECT_EQ(flooding->wait(), 0);
    ASSERT_TRUE(contains(flooding->out(), "sent " + std::to_string(creators))) << flooding->out() << receiver.log();
    EXPECT_TRUE(receiver.awaitLog("not tracked: the station already has max_framesets_per_station (100) frame sets"))
        << receiver.log();

    RunResult good = receiver.send("BOSA", fixture("BOSA-sparse"));
    EXPECT_EQ(good.status, 0) << good.out << receiver.log();
    EXPECT_EQ(lastLine(good.out, "acknack TEST:0 "),
              "acknack TEST:0 lowest 6224716 highest 6224721 gaps [6224718,6224720)")
        << good.out;
}

// ---------------------------------------------------------------------------------------
// Admission.

TEST(Admission, SecondStationRefusedWhileTheFirstRuns) {
    ReceiverOptions options;
    options.maxConnections = 1;
    Receiver receiver(options);
    ASSERT_TRUE(receiver.start()) << receiver.log();
    std::vector<std::string> files = fixture("BOSA-3min");
    std::unique_ptr<Process> first = receiver.startSend("BOSA", concat({"--linger", "60"}, files));
    ASSERT_TRUE(waitUntil([&] { return contains(first->out(), "sent 18"); })) << first->out();

    RunResult second = receiver.send("OTHR", files);
    EXPECT_NE(second.status, 0);
    EXPECT_FALSE(contains(second.out, "assigned")) << second.out;
    EXPECT_TRUE(receiver.awaitLog("Immediately closing new connection from '127.0.0.1:")) << receiver.log();
    EXPECT_TRUE(receiver.logHas(
        "', tarvotake already has a connection and currently supports only 1 connection(s) at a time."));

    EXPECT_TRUE(waitUntil([&] {
        return contains(first->out(), "acknack TEST:0 lowest 6224716 highest 6224733 gaps\n");
    })) << first->out();
    EXPECT_EQ(lumoCount(receiver.lumo()), 18);
    EXPECT_TRUE(first->running());
}

struct EstablishmentCase {
    const char* name;
    std::vector<std::string> peerOptions;
    const char* complaint;
};

void PrintTo(const EstablishmentCase& c, std::ostream* out) { *out << c.name; }

class Establishment : public ::testing::TestWithParam<EstablishmentCase> {};

// A station that does not ask properly is closed and leaves no trace: the one place of
// the pool serves the next station.
TEST_P(Establishment, FailedExchangeEndsTheReceiverAndFreesItsPlace) {
    ReceiverOptions options;
    options.maxConnections = 1;
    options.extraPf = "time_intervals_sec{assignedport_maxwait} 2\n";
    Receiver receiver(options);
    ASSERT_TRUE(receiver.start()) << receiver.log();

    RunResult failed = receiver.send("BOSA", GetParam().peerOptions);
    EXPECT_TRUE(contains(failed.out, "closed")) << failed.out;
    EXPECT_TRUE(receiver.awaitLog(GetParam().complaint)) << receiver.log();

    RunResult next = receiver.send("BOSA", {fixture("BOSA-3min").front()});
    EXPECT_EQ(next.status, 0) << next.out << receiver.log();
    EXPECT_EQ(lumoCount(receiver.lumo()), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Stations, Establishment,
    ::testing::Values(
        EstablishmentCase{"WrongFirstFrame",
                          {"--first-type", "OptionRequest"},
                          "Received frame of unexpected type 'OptionRequest' instead of ConnRequest. Unable to "
                          "continue receiver thread. "},
        EstablishmentCase{"SilentStation",
                          {"--silent"},
                          "seconds for connection request frame exceeds configured maximum "
                          "(assignedport_maxwait=2.000000 seconds) for connection request from 127.0.0.1:"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// A lumo that refuses the packets: nothing is acknowledged that is not stored, until the
// frame counts as never storable (larger than the lumo's largest packet, or refused again
// and again).

const std::string kLongNetwork(60, 'N');  // a source name longer than the lumo takes

struct RefusalCase {
    const char* name;
    std::vector<std::string> lumoOptions;
    std::string networks;
    const char* repeat;
    // The last AckNack line: the frame acknowledged once given up; before that the set
    // starts at the frame, in step with the number below it.
    const char* lastAcknack;
    bool givenUp;
    const char* complaint;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, RefusedFramesAreNotAcknowledgedUntilGivenUp) {
    const RefusalCase& c = GetParam();
    ReceiverOptions options;
    options.lumoOptions = c.lumoOptions;
    if (!c.networks.empty()) options.networks = c.networks;
    Receiver receiver(options);
    ASSERT_TRUE(receiver.start()) << receiver.log();

    std::vector<std::string> args{"--repeat", c.repeat, fixture("BOSA-3min").front()};
    if (!c.givenUp) args = concat({"--linger", "3"}, args);
    RunResult peer = receiver.send("BOSA", args);
    EXPECT_EQ(peer.status, 0) << peer.out;
    EXPECT_EQ(lastLine(peer.out, "acknack TEST:0 "), c.lastAcknack) << peer.out;
    EXPECT_TRUE(receiver.logHas(c.complaint)) << receiver.log();
    EXPECT_EQ(lumoCount(receiver.lumo()), 0);
}

INSTANTIATE_TEST_SUITE_P(Lumo, Refusal,
                         ::testing::Values(RefusalCase{"RefusedTwice",
                                                       {},
                                                       "BOSA " + kLongNetwork + "\n",
                                                       "2",
                                                       "acknack TEST:0 lowest 6224716 highest 6224715 gaps",
                                                       false,
                                                       "Failed to put packet on lumo, attempting to continue: "},
                                           RefusalCase{"RefusedThrice",
                                                       {},
                                                       "BOSA " + kLongNetwork + "\n",
                                                       "3",
                                                       "acknack TEST:0 lowest 6224716 highest 6224716 gaps",
                                                       true,
                                                       "' can never be stored (the lumo refused it 3 times: "},
                                           RefusalCase{"LargerThanTheLumoTakes",
                                                       {"--max-packet", "2000"},
                                                       "",
                                                       "1",
                                                       "acknack TEST:0 lowest 6224716 highest 6224716 gaps",
                                                       true,
                                                       "' can never be stored (its lumo packet of 2160 bytes is larger "
                                                       "than the largest lumo packet of 2000 bytes)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Frames that can never be stored, among frames that can, read at once: the frames around
// them are stored all the same, none twice.
TEST(Refusals, FramesGivenUpAmongStoredOnesLeaveTheOthersStored) {
    ReceiverOptions options;
    options.ignoreVerify = true;
    options.lumoOptions = {"--max-packet", "2250"};  // a BOSA packet fits, an LBTB packet does not
    Receiver receiver(options);
    ASSERT_TRUE(receiver.start()) << receiver.log();
    std::vector<std::string> bosa = fixture("BOSA-3min");
    std::vector<std::string> files;
    for (std::size_t i = 0; i < bosa.size(); ++i) {
        files.push_back(bosa[i]);
        if (i % 3 == 0) files.push_back(fixture("LBTB").front());
    }
    RunResult peer = receiver.send("BOSA", concat({"--repeat", "5"}, files));
    EXPECT_EQ(peer.status, 0) << peer.out;
    EXPECT_TRUE(waitUntil([&] { return lumoCount(receiver.lumo()) == 5 * static_cast<long>(bosa.size()); }))
        << lumoCount(receiver.lumo()) << "\n"
        << receiver.log();
    EXPECT_TRUE(receiver.logHas("' can never be stored (its lumo packet of ")) << receiver.log();
    EXPECT_EQ(lumoCount(receiver.lumo()), 5 * static_cast<long>(bosa.size()));
}

long linesWith(const std::string& text, const std::string& part) {
    long count = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (contains(line, part)) ++count;
    return count;
}

struct MissingLumoCase {
    const char* name;
    bool beforeConnecting;  // the lumo is missing before the station connects
    bool stateFile;
};

void PrintTo(const MissingLumoCase& c, std::ostream* out) { *out << c.name; }

class MissingLumo : public ::testing::TestWithParam<MissingLumoCase> {};

// A lumo missing under a station at 250 frames a second, removed under its live
// connection or before it connected: the frames refused meanwhile cost the log a line or
// two in all, not two lines each, and are not acknowledged; once the lumo is made anew,
// the same connection opens it and stores. Frames refused below frames stored since are
// reported missing, those refused before the first one stored too: the frame set starts at
// the first frame received, with a state file or without one.
TEST_P(MissingLumo, RefusedFramesAreToldInFewLinesAndAskedForAgain) {
    const bool live = !GetParam().beforeConnecting;
    ReceiverOptions options;
    options.stateFile = GetParam().stateFile;
    Receiver receiver(options);
    ASSERT_TRUE(receiver.start()) << receiver.log();
    if (!live) std::filesystem::remove_all(receiver.lumo());
    constexpr int kFirst = 1000;
    auto peer = receiver.startSend("BOSA", {"--renumber", std::to_string(kFirst), "--repeat", "15000", "--interval",
                                            "0.004", fixture("BOSA-3min").front()});
    if (live) {
        ASSERT_TRUE(waitUntil([&] { return lumoCount(receiver.lumo()) >= 25; })) << receiver.log() << peer->out();
        std::filesystem::remove_all(receiver.lumo());
    }
    ASSERT_TRUE(receiver.awaitLog("Failed to put packet on lumo")) << receiver.log();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // some 500 frames refused
    const std::string log = receiver.log();
    EXPECT_LE(linesWith(log, "Failed to put packet on lumo"), 2) << log.substr(0, 4000);
    EXPECT_LE(linesWith(log, "write connection to the data lumo: "), 2) << log.substr(0, 4000);

    lumoCreate(receiver.lumo());
    EXPECT_TRUE(waitUntil([&] { return lumoCount(receiver.lumo()) >= 25; })) << receiver.log();
    EXPECT_TRUE(receiver.logHas("Reopened the write connection to the data lumo")) << receiver.log();
    // The set starts at the first frame sent; its first missing range is the frames refused:
    // above the first frames stored, or from the first frame on when none was stored before.
    auto reportsRefused = [&] {
        std::string line = lastLine(peer->out(), "acknack TEST:0 ");
        std::size_t at = line.find(" [");
        if (!contains(line, " lowest " + std::to_string(kFirst) + " ") || at == std::string::npos) return false;
        const long firstMissing = std::stol(line.substr(at + 2));
        return live ? firstMissing > kFirst : firstMissing == kFirst;
    };
    EXPECT_TRUE(waitUntil(reportsRefused)) << lastLine(peer->out(), "acknack TEST:0 ");
    EXPECT_TRUE(peer->running()) << peer->out();
    // The counts kept back are told when the connection ends.
    peer.reset();
    EXPECT_TRUE(receiver.awaitLog("more like this not logged")) << receiver.log();
}

INSTANTIATE_TEST_SUITE_P(Lumo, MissingLumo,
                         ::testing::Values(MissingLumoCase{"RemovedUnderALiveConnection", false, false},
                                           MissingLumoCase{"MissingBeforeTheStationConnects", true, false},
                                           MissingLumoCase{"MissingBeforeTheStationConnectsWithAStateFile", true,
                                                           true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Stopping.

std::string signalName(int signo) {
    switch (signo) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    default: return "signal" + std::to_string(signo);
    }
}

class Stop : public ::testing::TestWithParam<int> {};

TEST_P(Stop, SignalEndsInOrder) {
    ReceiverOptions options;
    options.stateFile = true;
    Receiver receiver(options);
    ASSERT_TRUE(receiver.start()) << receiver.log();
    std::vector<std::string> files = fixture("BOSA-sparse");
    std::vector<std::unique_ptr<Process>> peers;
    peers.push_back(receiver.startSend("BOSA", concat({"--linger", "60"}, files)));
    peers.push_back(receiver.startSend("OTHR", concat({"--linger", "60", "--data-creator", "OTHR"}, files)));
    for (auto& peer : peers)
        ASSERT_TRUE(waitUntil([&] {
            return contains(peer->out(), "acknack TEST:0") || contains(peer->out(), "acknack OTHR:0");
        })) << peer->out()
            << receiver.log();

    EXPECT_EQ(receiver.stop(GetParam()), 0) << receiver.log();
    for (auto& peer : peers) {
        EXPECT_EQ(peer->wait(), kExitClosed);
        EXPECT_TRUE(contains(peer->out(), kShutdownAlert)) << peer->out();
    }
    Pf* pf = nullptr;
    ASSERT_EQ(parm_read(receiver.stateFile().c_str(), &pf), 0);
    double written = 0;
    Pf* framesets = nullptr;
    EXPECT_EQ(parm_fetch(pf, "time", PF_FETCH_DOUBLE, 1, &written), 0);
    EXPECT_EQ(parm_get(pf, "framesets", &framesets), PF_ARR);
    Pf* block = nullptr;
    EXPECT_EQ(parm_get(framesets, "TEST:0", &block), PF_ARR);
    parm_free(pf);
}

INSTANTIATE_TEST_SUITE_P(Signals, Stop, ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT),
                         [](const auto& info) { return signalName(info.param); });

// ---------------------------------------------------------------------------------------
// Start-up errors: a message naming the problem and a non-zero exit, before any station
// is served. {lumo}, {pf} and {busy} stand for a sound lumo, a sound parameter file and
// a port that another socket holds.

// Voluntary context switches of each thread of the process so far, by thread id.
std::map<std::string, long> sleepsByThread(pid_t pid) {
    std::map<std::string, long> sleeps;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::istringstream status(readFile(task.path().string() + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                sleeps[task.path().filename().string()] = std::atol(line.c_str() + line.find(':') + 1);
        }
    }
    return sleeps;
}

// A station at a trickle (a frame every 50 ms) wakes the receiver's reading thread for each
// frame and no other thread: the frame is stored where it was read, not handed to a store
// thread that would have to be woken (and would look for more before sleeping again).
TEST(Trickle, AFrameAtATimeWakesOnlyTheThreadThatReadsIt) {
    Receiver receiver;
    ASSERT_TRUE(receiver.start()) << receiver.log();
    constexpr int kFrames = 60;
    auto peer = receiver.startSend(
        "BOSA", concat({"--interval", "0.05", "--renumber", "100000000", "--repeat", "4"}, fixture("BOSA-3min")));
    ASSERT_TRUE(waitUntil([&] { return lumoCount(receiver.lumo()) >= 2; })) << receiver.log();
    const auto before = sleepsByThread(receiver.pid());
    const long storedBefore = lumoCount(receiver.lumo());
    ASSERT_TRUE(waitUntil([&] { return lumoCount(receiver.lumo()) >= storedBefore + kFrames / 2; })) << receiver.log();
    const auto after = sleepsByThread(receiver.pid());
    const long frames = lumoCount(receiver.lumo()) - storedBefore;
    std::vector<std::string> wokenPerFrame;
    for (const auto& [thread, sleeps] : after) {
        auto was = before.find(thread);
        if (was != before.end() && sleeps - was->second >= frames * 3 / 4) wokenPerFrame.push_back(thread);
    }
    EXPECT_EQ(wokenPerFrame.size(), 1u) << frames << " frames";
    peer->wait();
    EXPECT_EQ(receiver.stop(SIGTERM), 0);
}

struct StartupCase {
    std::vector<std::string> args;
    const char* message;
};

TEST(Startup, ErrorsEndTheProgram) {
    const std::vector<StartupCase> cases = {
        {{"-x", "{lumo}"}, "unknown option '-x'"},
        {{"{lumo}", "-S"}, "-S needs a value"},
        {{}, "no lumoname specified on command-line"},
        {{"{lumo}", "other"}, "too many arguments on command-line -- not understood"},
        {{"-R", "a:b:c", "{lumo}"},
         "tarvotake -R argument 'a:b:c' must be in the form '[ip_address:]port' with a dotted-decimal IPv4 address "
         "(host names are not accepted)"},
        {{"-R", "", "{lumo}"},
         "tarvotake -R argument '' must be in the form '[ip_address:]port' with a dotted-decimal IPv4 address (host "
         "names are not accepted)"},
        {{"-R", ":5000", "{lumo}"},
         "tarvotake -R argument ':5000' must be in the form '[ip_address:]port' with a dotted-decimal IPv4 address "
         "(host names are not accepted)"},
        {{"-R", "10.1.2.3:", "{lumo}"},
         "tarvotake -R argument '10.1.2.3:' must be in the form '[ip_address:]port' with a dotted-decimal IPv4 address "
         "(host names are not accepted)"},
        {{"-R", "70000", "{lumo}"},
         "tarvotake -R argument '70000' must be in the form '[ip_address:]port' with a dotted-decimal IPv4 address "
         "(host names are not accepted)"},
        {{"-R", "somehost:5000", "{lumo}"},
         "tarvotake -R argument 'somehost:5000' must be in the form '[ip_address:]port' with a dotted-decimal IPv4 "
         "address (host names are not accepted)"},
        {{"-P", "0", "{lumo}"}, "tarvotake -P argument '0' must be a port number from 1 to 65535"},
        {{"-P", "65536", "{lumo}"}, "tarvotake -P argument '65536' must be a port number from 1 to 65535"},
        {{"-p", "{missing}", "{lumo}"}, "Failed to read parameter-file '"},
        {{"-p", "{pf}", "-R", "65530", "{lumo}"}, "receiver ports 65530 to 65539"},
        {{"-p", "{pf}", "-P", "{busy}", "{lumo}"}, "Error on master data-consumer socket, shutting down: "},
        {{"-p", "{pf}", "-P", "{free}", "{missing}"}, "Failed to retrieve data lumo: "},
    };
    TempDir dir;
    lumoCreate(dir.file("lumo"));
    writeFile(dir.file("tarvotake.pf"), "max_connections 10\n");
    BusyPort busy;
    const std::map<std::string, std::string> values = {{"{lumo}", dir.file("lumo")},
                                                       {"{pf}", dir.file("tarvotake.pf")},
                                                       {"{missing}", dir.file("missing")},
                                                       {"{busy}", std::to_string(busy.port())},
                                                       {"{free}", std::to_string(freePorts(1))}};
    for (const StartupCase& c : cases) {
        std::vector<std::string> args = c.args;
        for (std::string& arg : args)
            if (values.count(arg)) arg = values.at(arg);
        RunResult result = run(TARVOTAKE_BIN, args, dir);
        std::string shown;
        for (const std::string& arg : c.args) shown += " " + arg;
        EXPECT_NE(result.status, 0) << "tarvotake" << shown;
        EXPECT_NE(result.status, -1) << "tarvotake" << shown << " did not end";
        EXPECT_TRUE(contains(result.err, c.message)) << "tarvotake" << shown << "\n" << result.err;
        // Every log line names the program, the first (before the configuration) too.
        EXPECT_FALSE(contains(result.err, " unknown: ")) << result.err;
    }
}

// ---------------------------------------------------------------------------------------
// cd11peer as a data consumer, against cd11peer as a station.

// A folder given where frame files belong is named as such (not as a file too large).
TEST(PeerTool, AFolderIsNoFrameFile) {
    TempDir dir;
    RunResult station =
        run(CD11PEER_BIN, {"send", "127.0.0.1:" + std::to_string(freePorts(1)), "--station", "BOSA", dir.path()}, dir);
    EXPECT_NE(station.status, 0);
    EXPECT_TRUE(contains(station.err, "' is a directory: give the frame files in it")) << station.err;
}

TEST(PeerTool, ConsumerPrintsDataAndAcknowledgesWithTheGivenGaps) {
    TempDir dir;
    int port = freePorts(2);
    Process consumer(CD11PEER_BIN,
                     {"consume", std::to_string(port), "--gap", "6224718:6224720", "--count", "18",
                      "--acknack-interval", "0.2", "--timeout", "30"},
                     dir.file("consumer.out"), dir.file("consumer.err"));
    ASSERT_TRUE(waitUntil([&] { return contains(consumer.out(), "listening"); })) << consumer.err();

    RunResult station =
        run(CD11PEER_BIN,
            concat({"send", "127.0.0.1:" + std::to_string(port), "--station", "BOSA", "--timeout", "30"},
                   fixture("BOSA-3min")),
            dir);
    EXPECT_EQ(station.status, 0) << station.out << station.err;
    EXPECT_EQ(lastLine(station.out, "acknack TEST:0 "),
              "acknack TEST:0 lowest 6224716 highest 6224733 gaps [6224718,6224720)");
    EXPECT_EQ(consumer.wait(), 0);
    std::string out = consumer.out();
    EXPECT_TRUE(contains(out, "connrequest BOSA\n")) << out;
    EXPECT_TRUE(contains(out, "optionrequest BOSA\n")) << out;
    std::vector<std::string> data = linesStartingWith(out, "data ");
    ASSERT_EQ(data.size(), 18u) << out;
    EXPECT_EQ(data.front(), "data 6224716");
    EXPECT_EQ(data.back(), "data 6224733");
}

}  // namespace
