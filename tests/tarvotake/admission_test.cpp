// Stations that misbehave at the door or stop reading must not hold up the others: deaf
// stations whose AckNack frames cannot be delivered, silent connections that never ask for
// a port. The receiver runs as a program; the misbehaving stations are made here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cd11.h"
#include "cd11_gapset.h"
#include "cd11_socket.h"
#include "loopback_connect.h"
#include "receiver_fixture.h"
#include "sealix_test_support.h"
#include "test_config.h"

using namespace harness;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A connected TCP socket from the given loopback source address (narrow: see
// testharness::connectFrom); throws when it cannot connect.
int connectFrom(const char* source, int port, bool narrow = false) {
    int fd = testharness::connectFrom(source, port, narrow);
    if (fd < 0) throw std::runtime_error(std::string("cannot connect from ") + source);
    return fd;
}

std::unique_ptr<CD11ConnectedSocket> connection(int fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length);
    return std::make_unique<CD11ConnectedSocket>(fd, peer, testConfig().getDouble("internal_timeout_sec"));
}

// Asks the well-known port for a data port; returns the ConnResponse's port and the time
// from the connect to the answer.
unsigned short requestPort(int port, const std::string& station, double& answerSec, const char* source = "127.0.0.1") {
    Clock::time_point start = Clock::now();
    std::unique_ptr<CD11ConnectedSocket> wellKnown = connection(connectFrom(source, port));
    wellKnown->sendCD11Frame(std::make_shared<CD11Frame>(CD11FrameType::ConnRequest, station, "IDC",
                                                         wellKnown->getLocalIP(), wellKnown->getLocalPort()));
    for (;;) {
        try {
            std::shared_ptr<CD11Frame> answer = wellKnown->recvCD11Frame();
            answerSec = secondsSince(start);
            if (answer->header()->frameType() != CD11FrameType::ConnResponse)
                throw std::runtime_error("the answer is no ConnResponse");
            return answer->crsPayload()->responderPort();
        } catch (const Cd11TimeoutException&) {
            if (secondsSince(start) > kHangLimitSec) throw;
        }
    }
}

// Connects from the address, ends its sending side at once and waits until the receiver
// has closed the connection.
void connectAndLeave(const char* source, int port) {
    int fd = connectFrom(source, port);
    ::shutdown(fd, SHUT_WR);
    char byte;
    while (::read(fd, &byte, 1) > 0) {}
    ::close(fd);
}

// Lines of /proc/PID/maps: every thread stack that was not given back is one more mapping
// (two with its guard page).
long mappings(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    long lines = 0;
    for (std::string line; std::getline(maps, line);) ++lines;
    return lines;
}

// A receiver that runs for weeks sees tens of thousands of connections: the thread of each
// is joined once it ends, so the mappings do not grow with the connections served (a thread
// never joined keeps its stack until the process reaches the system's mapping limit).
TEST(ReceiverThreads, AreJoinedOnceTheirConnectionEnds) {
    constexpr int kWarmUp = 50;
    constexpr int kConnections = 400;
    constexpr long kMostNewMappings = 100;  // unjoined threads would add two per connection
    Receiver receiver;
    ASSERT_TRUE(receiver.start()) << receiver.log();
    for (int i = 0; i < kWarmUp; ++i) connectAndLeave("127.0.0.1", receiver.port());
    // The last receiver's thread ends just after it closed the connection.
    usleep(200 * 1000);
    const long before = mappings(receiver.pid());
    for (int i = 0; i < kConnections; ++i) connectAndLeave("127.0.0.1", receiver.port());
    usleep(200 * 1000);
    const long after = mappings(receiver.pid());
    EXPECT_LT(after - before, kMostNewMappings) << "mappings " << before << " -> " << after;
    EXPECT_EQ(receiver.stop(SIGTERM), 0) << receiver.log();
}

// A station that finishes the handshake from a source address, keeps its data connection
// and sends only what it is told to.
class QuietStation {
public:
    QuietStation(int port, const std::string& station, const char* source) {
        double answerSec = 0;
        unsigned short dataPort = requestPort(port, station, answerSec, source);
        m_data = connection(connectFrom(source, dataPort));
    }
    CD11ConnectedSocket& data() { return *m_data; }
    // Whether the receiver closes the data connection within the limit: reads until EOF.
    bool closedByReceiver(double limitSec = 10) {
        Clock::time_point start = Clock::now();
        for (;;) {
            try {
                if (m_data->recvCD11Frame()->header()->frameType() == CD11FrameType::Alert) m_alerted = true;
            } catch (const Cd11TimeoutException&) {
                if (secondsSince(start) > limitSec) return false;
            } catch (const std::exception&) {
                return true;  // EOF, or a connection reset
            }
        }
    }
    // Whether an Alert came before the end (closedByReceiver).
    bool alerted() const { return m_alerted; }

private:
    std::unique_ptr<CD11ConnectedSocket> m_data;
    bool m_alerted = false;
};

// Whether the station gets a data port from the well-known port.
bool served(int port, const std::string& station, const char* source) {
    try {
        QuietStation quiet(port, station, source);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The first Data frame of the fixture folder (signed: read without verifying).
std::shared_ptr<CD11Frame> fixtureFrame(const std::string& folder = "BOSA-3min") {
    std::ifstream file(fixture(folder).front(), std::ios::binary);
    testConfig().params().set("ignore_verify", 1);
    auto frame = std::make_shared<CD11Frame>(file);
    testConfig().params().set("ignore_verify", 0);
    return frame;
}

// A station that delivers Data frames with a gap after every one (so that its AckNack
// frames are large) and then reads nothing.
class DeafStation {
public:
    DeafStation(int port, const std::string& creator, int frames) {
        double answerSec = 0;
        unsigned short dataPort = requestPort(port, "BOSA", answerSec);
        m_data = connection(connectFrom("127.0.0.1", dataPort, true));
        std::shared_ptr<CD11Frame> frame = fixtureFrame();
        frame->header()->frameCreator(creator);
        const int64_t first = frame->header()->sequenceNumber();
        for (int i = 0; i < frames; ++i) {
            frame->header()->sequenceNumber(first + 2 * i);
            frame->trailer()->addCRC();
            m_data->sendCD11Frame(frame);
        }
    }

private:
    std::unique_ptr<CD11ConnectedSocket> m_data;
};

// Several stations stop reading while their AckNack frames are being sent: a new station
// still gets its ConnResponse within one internal time-out (the acknowledgement turn does
// not keep the receivers table while it sends), and a stop takes less than 2 s (a send to
// a deaf station is cancelled by the stop).
TEST(DeafStations, HoldUpNeitherAdmissionNorAStop) {
    constexpr int kDeafStations = 4;
    constexpr int kFramesEach = 1000;  // an AckNack of about 16 KB: more than the socket buffers hold
    constexpr double kProbeWindowSec = 6.0;
    constexpr double kInternalTimeoutSec = 1.0;
    constexpr double kStopLimitSec = 2.0;
    ReceiverOptions options;
    options.maxConnections = 20;
    options.ignoreVerify = true;
    options.extraPf = "max_connections_per_address 0\n";
    Receiver receiver(options);
    ASSERT_TRUE(receiver.start()) << receiver.log();

    std::vector<std::unique_ptr<DeafStation>> deaf;
    for (int i = 0; i < kDeafStations; ++i)
        deaf.push_back(std::make_unique<DeafStation>(receiver.port(), "DEAF" + std::to_string(i), kFramesEach));

    // New stations keep arriving while the AckNack frames to the deaf stations are stuck.
    double slowest = 0;
    Clock::time_point start = Clock::now();
    for (int probe = 0; secondsSince(start) < kProbeWindowSec; ++probe) {
        double answerSec = 0;
        try {
            unsigned short dataPort = requestPort(receiver.port(), "NEW" + std::to_string(probe), answerSec);
            ::close(connectFrom("127.0.0.1", dataPort));  // the station leaves at once
        } catch (const std::exception& e) {
            FAIL() << "station " << probe << ": " << e.what() << "\n" << receiver.log();
        }
        slowest = std::max(slowest, answerSec);
        usleep(300 * 1000);
    }
    EXPECT_LT(slowest, kInternalTimeoutSec) << receiver.log();

    Clock::time_point stopAt = Clock::now();
    EXPECT_EQ(receiver.stop(SIGTERM), 0);
    EXPECT_LT(secondsSince(stopAt), kStopLimitSec) << receiver.log();
    EXPECT_TRUE(receiver.logHas("Caught Exception attempting to make and send AckNack CD11Frame"))
        << "the deaf stations did hold AckNack frames up\n"
        << receiver.log();
}

// Connections that never send their ConnRequest: from one address they get no more than
// max_connections_per_address places, and each is dropped after a few internal time-outs
// instead of assignedport_maxwait, so a good station is served.
struct SilentCase {
    const char* name;
    int perAddress;     // max_connections_per_address
    bool waitForDrops;  // the good station comes once the silent ones have been dropped
};

void PrintTo(const SilentCase& c, std::ostream* out) { *out << c.name; }

class SilentSockets : public ::testing::TestWithParam<SilentCase> {};

TEST_P(SilentSockets, DoNotLockOutAGoodStation) {
    const SilentCase& c = GetParam();
    constexpr int kPlaces = 4;
    ReceiverOptions options;
    options.maxConnections = kPlaces;
    options.ignoreVerify = true;
    options.extraPf = "max_connections_per_address " + std::to_string(c.perAddress) + "\n";
    Receiver receiver(options);
    ASSERT_TRUE(receiver.start()) << receiver.log();

    std::vector<int> silent;
    for (int i = 0; i < kPlaces; ++i) silent.push_back(connectFrom("127.0.0.2", receiver.port()));
    ASSERT_TRUE(receiver.awaitLog("Accepted connection on well-known port from '127.0.0.2:", 10));
    if (c.waitForDrops) {
        // Assigned-port budget of 120 s: only the ConnRequest's own bound drops them this soon.
        EXPECT_TRUE(receiver.awaitLog("exceeds configured maximum (ConnRequest wait=3.000000 seconds)", 15))
            << receiver.log();
    }
    sleep(1);

    RunResult good = receiver.send("BOSA", {fixture("BOSA-3min").front()});
    EXPECT_EQ(good.status, 0) << good.out << receiver.log();
    EXPECT_EQ(lumoCount(receiver.lumo()), 1) << receiver.log();
    for (int fd : silent) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Admission, SilentSockets,
                         ::testing::Values(SilentCase{"OneAddressGetsFewPlaces", 2, false},
                                           SilentCase{"SilentConnectionsAreDroppedSoon", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A station that repeats one wrong frame again and again writes one complaint, and the
// count of the rest when its connection ends, not one line per frame.
TEST(Complaints, RepeatedOnesOfAKindAreCountedNotRepeated) {
    constexpr int kRepeats = 300;
    ReceiverOptions options;
    options.ignoreVerify = true;
    Receiver receiver(options);
    ASSERT_TRUE(receiver.start()) << receiver.log();
    const std::string wrong = receiver.dir().file("connresponse.cd11");
    {
        testConfig();
        CD11Frame frame(CD11FrameType::ConnResponse, 0x7F000001, 1);
        std::ofstream out(wrong, std::ios::binary);
        frame.write(out);
    }
    RunResult station = receiver.send("BOSA", {"--repeat", std::to_string(kRepeats), "--linger", "1", wrong});
    EXPECT_EQ(station.status, 0) << station.out << station.err;
    const char* complaint = "Received frame of type 'ConnResponse'; doesn't make sense in context";
    ASSERT_TRUE(receiver.awaitLog(" more like this not logged)")) << receiver.log();
    std::vector<std::string> lines;
    std::istringstream log(receiver.log());
    for (std::string line; std::getline(log, line);)
        if (line.find(complaint) != std::string::npos) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u) << receiver.log();
    EXPECT_NE(lines[1].find("(" + std::to_string(kRepeats - 1) + " more like this not logged)"), std::string::npos)
        << lines[1];
}

}  // namespace

namespace {

// Whether the receiver closes a connection from the address within a second of its opening
// (refused at once) rather than waiting for its ConnRequest.
bool refusedAtOnce(int fd) {
    timeval wait{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte;
    return ::read(fd, &byte, 1) == 0;
}

// Connections that have not sent their ConnRequest wait in a pool of their own and take no
// station's place: silent connections from three addresses, as many as each address may
// open, while every station place is free, leave a good station served; a further silent
// connection from one of those addresses is refused at once.
TEST(WaitingPool, SilentConnectionsFromThreeAddressesTakeNoStationPlace) {
    constexpr int kPlaces = 4;
    constexpr int kPerAddress = 2;
    ReceiverOptions options;
    options.maxConnections = kPlaces;
    options.ignoreVerify = true;
    options.extraPf = "max_connections_per_address " + std::to_string(kPerAddress) + "\n";
    Receiver receiver(options);
    ASSERT_TRUE(receiver.start()) << receiver.log();

    std::vector<int> silent;
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
        for (int i = 0; i < kPerAddress; ++i) silent.push_back(connectFrom(source, receiver.port()));
    // Waiting, not refused (the ConnRequest wait is 3 s).
    EXPECT_FALSE(refusedAtOnce(silent.front())) << receiver.log();
    int beyond = connectFrom("127.0.0.3", receiver.port());
    EXPECT_TRUE(refusedAtOnce(beyond)) << receiver.log();
    ::close(beyond);

    RunResult good = receiver.send("BOSA", {fixture("BOSA-3min").front()});
    EXPECT_EQ(good.status, 0) << good.out << receiver.log();
    EXPECT_EQ(lumoCount(receiver.lumo()), 1) << receiver.log();
    for (int fd : silent) ::close(fd);
}

// max_connections_per_address stations from one address are served, the one after them
// is refused, and a station from another address still is served.
TEST(PerAddressBound, RefusesExactlyTheStationPastIt) {
    for (int perAddress : {1, 2, 3}) {
        SCOPED_TRACE("max_connections_per_address " + std::to_string(perAddress));
        ReceiverOptions options;
        options.maxConnections = 5;
        options.ignoreVerify = true;
        options.extraPf = "max_connections_per_address " + std::to_string(perAddress) + "\n";
        Receiver receiver(options);
        ASSERT_TRUE(receiver.start()) << receiver.log();
        std::vector<std::unique_ptr<QuietStation>> held;
        for (int i = 0; i < perAddress; ++i) {
            try {
                held.push_back(std::make_unique<QuietStation>(receiver.port(), "ST" + std::to_string(i), "127.0.0.3"));
            } catch (const std::exception& e) {
                ADD_FAILURE() << "station " << i + 1 << " of " << perAddress << " refused: " << e.what() << "\n"
                              << receiver.log();
            }
        }
        EXPECT_FALSE(served(receiver.port(), "PAST", "127.0.0.3")) << receiver.log();
        EXPECT_TRUE(served(receiver.port(), "OTHER", "127.0.0.4")) << receiver.log();
    }
}

// A station that has sent no frame for idle_limit keeps its place while nobody needs it,
// and gives it up, with the closing Alert, to a newcomer when every place or its address's
// share is taken. idle_limit 0 means never; every frame read is a sign of life.
struct IdleCase {
    const char* name;
    int places;                // max_connections
    int perAddress;            // max_connections_per_address
    int idleLimit;             // idle_limit
    bool keepsSending;         // the station sends a frame every second or so meanwhile
    const char* newcomerFrom;  // the station is on 127.0.0.2
    bool newcomerServed;
    bool givesUp;  // the station's connection is closed for the newcomer
    // A station of the newcomer's address, not idle, holds a place when the newcomer comes.
    bool otherHere = false;
};

void PrintTo(const IdleCase& c, std::ostream* out) { *out << c.name; }

class IdleStations : public ::testing::TestWithParam<IdleCase> {};

TEST_P(IdleStations, GiveTheirPlaceUpOnlyWhenANewcomerNeedsIt) {
    const IdleCase& c = GetParam();
    constexpr double kWatchSec = 6.0;  // well past the idle limit
    ReceiverOptions options;
    options.maxConnections = c.places;
    options.ignoreVerify = true;
    options.extraPf = "max_connections_per_address " + std::to_string(c.perAddress) +
                      "\ntime_intervals_sec &Arr{\n  idle_limit " + std::to_string(c.idleLimit) + "\n}\n";
    Receiver receiver(options);
    ASSERT_TRUE(receiver.start()) << receiver.log();
    QuietStation station(receiver.port(), "IDLE", "127.0.0.2");
    std::shared_ptr<CD11Frame> frame = fixtureFrame();
    long sent = 0;
    for (Clock::time_point start = Clock::now(); secondsSince(start) < kWatchSec;) {
        if (c.keepsSending) {
            frame->header()->sequenceNumber(frame->header()->sequenceNumber() + 1);
            frame->trailer()->addCRC();
            station.data().sendCD11Frame(frame);
            ++sent;
        }
        ASSERT_FALSE(station.closedByReceiver(0.5)) << "closed while no newcomer needed its place\n" << receiver.log();
    }
    std::unique_ptr<QuietStation> other;
    if (c.otherHere) other = std::make_unique<QuietStation>(receiver.port(), "OTHR", c.newcomerFrom);
    EXPECT_EQ(served(receiver.port(), "NEW", c.newcomerFrom), c.newcomerServed) << receiver.log();
    EXPECT_EQ(station.closedByReceiver(c.givesUp ? 10 : 1), c.givesUp) << receiver.log();
    if (c.givesUp) {
        EXPECT_TRUE(station.alerted()) << receiver.log();
        EXPECT_TRUE(receiver.logHas("Closing the connection of station 'IDLE' (receiver_1, from '127.0.0.2:"))
            << receiver.log();
    }
    EXPECT_TRUE(waitUntil([&] { return lumoCount(receiver.lumo()) == sent; }, 10)) << receiver.log();
}

INSTANTIATE_TEST_SUITE_P(
    Admission, IdleStations,
    ::testing::Values(IdleCase{"KeepTheirPlaceWhilePlacesAreFree", 2, 0, 3, false, "127.0.0.3", true, false},
                      IdleCase{"GiveTheLastPlaceToANewcomer", 1, 0, 3, false, "127.0.0.3", true, true},
                      IdleCase{"GiveTheirAddressShareToANewcomerFromIt", 4, 1, 3, false, "127.0.0.2", true, true},
                      IdleCase{"KeepTheirPlaceFromANewcomerOfAnotherFullAddress", 4, 1, 3, false, "127.0.0.3", false,
                               false, true},
                      IdleCase{"NeverWithIdleLimitZero", 1, 0, 0, false, "127.0.0.3", false, false},
                      IdleCase{"AreNotIdleWhileTheySend", 1, 0, 3, true, "127.0.0.3", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Two connections that claim one station at once are told of in the log.
TEST(StationNames, ClaimedByTwoConnectionsAtOnceAreLogged) {
    ReceiverOptions options;
    options.ignoreVerify = true;
    options.extraPf = "max_connections_per_address 0\n";
    Receiver receiver(options);
    ASSERT_TRUE(receiver.start()) << receiver.log();
    QuietStation first(receiver.port(), "BOSA", "127.0.0.2");
    QuietStation other(receiver.port(), "OTHR", "127.0.0.2");
    EXPECT_FALSE(receiver.logHas("is claimed by")) << receiver.log();
    QuietStation second(receiver.port(), "BOSA", "127.0.0.3");
    EXPECT_TRUE(receiver.awaitLog("Station 'BOSA' is claimed by the connection from '127.0.0.3:", 10))
        << receiver.log();
}

// A station is known by the name it claims: a ConnRequest whose name is empty (eight NUL
// bytes, the name of gap tables that belong to no station), blank or not printable is
// refused at once with a complaint, and a printable name is still served.
TEST(StationNames, EmptyOrUnprintableOnesAreRefused) {
    ReceiverOptions options;
    options.ignoreVerify = true;
    options.extraPf = "max_connections_per_address 0\n";
    Receiver receiver(options);
    ASSERT_TRUE(receiver.start()) << receiver.log();
    // Each from an address of its own, so that each complaint is logged in full; the name
    // as the complaint shows it, a backslash escaped like the bytes it could stand for.
    const struct {
        std::string name;
        const char* shown;
    } refused[] = {
        {std::string(8, '\0'), ""}, {"BO\x01SA", "BO\\x01SA"}, {"BOS\xc3\xa9", "BOS\\xc3\\xa9"},
        {"\x7f", "\\x7f"},          {"    ", "    "},          {"B\\\x01", "B\\x5c\\x01"},
    };
    int host = 20;
    for (const auto& row : refused) {
        const std::string source = "127.0.0." + std::to_string(host++);
        EXPECT_FALSE(served(receiver.port(), row.name, source.c_str())) << receiver.log();
        EXPECT_TRUE(receiver.awaitLog("Closing the connection from '" + source + ":", 10)) << receiver.log();
        EXPECT_TRUE(receiver.logHas("': its ConnRequest names the station '" + std::string(row.shown) +
                                    "', which is empty or not printable"))
            << row.shown << "\n"
            << receiver.log();
    }
    EXPECT_TRUE(served(receiver.port(), "B-1.A_", "127.0.0.2")) << receiver.log();
}

// Lines of the log that hold the text.
long linesWith(const std::string& log, const std::string& text) {
    long count = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.find(text) != std::string::npos) ++count;
    return count;
}

// Text that a peer sends reaches the log on one line with its control bytes shown as
// \xNN: an Alert's text (logged at -v) that would forge a shutdown line and command the
// terminal, and a frame creator holding a newline and an escape in a complaint logged at
// every level.
TEST(LogLines, TextFromAPeerIsShownEscapedOnOneLine) {
    ReceiverOptions options;
    options.extraPf = "max_connections_per_address 0\n";
    Receiver receiver(options);  // verifies signatures, and no signing service answers
    ASSERT_TRUE(receiver.start()) << receiver.log();
    testConfig();
    const std::string forged = "2026-01-01 00:00:00.000 tarvotake[master]: notify: tarvotake shutdown";
    {
        QuietStation station(receiver.port(), "BOSA", "127.0.0.2");
        auto alert = std::make_shared<CD11Frame>(CD11FrameType::Alert, "bye\n" + forged + "\x1b]0;owned\x07\x1b[2J");
        alert->trailer()->addCRC();
        station.data().sendCD11Frame(alert);
        EXPECT_TRUE(station.closedByReceiver()) << receiver.log();
    }
    {
        QuietStation station(receiver.port(), "BOSA", "127.0.0.2");
        std::shared_ptr<CD11Frame> frame = fixtureFrame();
        frame->header()->frameCreator(std::string("EV\n\x1b[2JX", 8));
        frame->trailer()->addCRC();
        frame->trailer()->authKeyIdentifier(5);  // and no signature: its CRC is taken as if the key were 0
        station.data().sendCD11Frame(frame);
        EXPECT_TRUE(station.closedByReceiver()) << receiver.log();
    }
    ASSERT_TRUE(receiver.awaitLog("whose signature could not be verified")) << receiver.log();
    EXPECT_EQ(receiver.stop(SIGTERM), 0);
    const std::string log = receiver.log();
    EXPECT_EQ(linesWith(log, "Alert frame message is 'bye\\x0a" + forged + "\\x1b]0;owned\\x07\\x1b[2J'"), 1) << log;
    EXPECT_EQ(linesWith(log, "(frame set 'EV\\x0a\\x1b[2JX:0'"), 1) << log;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.rfind("2026-01-01", 0), 0u) << line;
        EXPECT_EQ(line.find_first_of("\x1b\x07\r"), std::string::npos) << line;
    }
}

// Frames of types nobody knows, each of another type number, write one complaint and a
// count when the connection ends, not a line (or two) per frame.
TEST(Complaints, UnknownFrameTypesAreOneKind) {
    constexpr int kFrames = 500;
    ReceiverOptions options;
    options.ignoreVerify = true;
    Receiver receiver(options);
    ASSERT_TRUE(receiver.start()) << receiver.log();
    {
        QuietStation station(receiver.port(), "BOSA", "127.0.0.2");
        testConfig();
        auto frame = std::make_shared<CD11Frame>(CD11FrameType::Alert, std::string("unknown"));
        for (int i = 0; i < kFrames; ++i) {
            frame->header()->frameType(static_cast<CD11FrameType>(1000 + i));
            frame->trailer()->addCRC();
            station.data().sendCD11Frame(frame);
        }
        ASSERT_TRUE(receiver.awaitLog("Received frame of unexpected type")) << receiver.log();
    }
    ASSERT_TRUE(receiver.awaitLog(" more like this not logged)")) << receiver.log();
    EXPECT_EQ(receiver.stop(SIGTERM), 0);
    const std::string log = receiver.log();
    EXPECT_EQ(linesWith(log, "Uncoded type"), 0) << log;
    EXPECT_EQ(linesWith(log, "Received frame of unexpected type"), 2) << log;
    EXPECT_EQ(linesWith(log, "(" + std::to_string(kFrames - 1) + " more like this not logged)"), 1) << log;
}

#if defined(__SANITIZE_ADDRESS__)
#define ADMISSION_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ADMISSION_TEST_ADDRESS_SANITIZER 1
#endif
#endif

// A flood of connections that runs the receiver out of descriptors makes accepting fail
// again and again until waiting connections are dropped: one line and a count at the end,
// not one line per failed accept.
TEST(Complaints, AcceptFailuresAreCounted) {
#ifdef ADMISSION_TEST_ADDRESS_SANITIZER
    // The undefined-behaviour checks that ride along test memory through a pipe, which a
    // process out of descriptors cannot make: they report the exception's what() as damage.
    GTEST_SKIP() << "the sanitizers' checks need descriptors of their own";
#endif
    constexpr int kFileLimit = 24;
    constexpr int kSilent = 30;
    ReceiverOptions options;
    options.fileLimit = kFileLimit;
    options.extraPf = "max_connections_per_address 0\n";
    Receiver receiver(options);
    ASSERT_TRUE(receiver.start()) << receiver.log();
    std::vector<int> silent;
    for (int i = 0; i < kSilent; ++i) silent.push_back(connectFrom("127.0.0.2", receiver.port()));
    ASSERT_TRUE(receiver.awaitLog("waiting for connection on well-known port, attempting to continue", 10))
        << receiver.log();
    // Several back-offs of the listener while the silent connections wait (3 s).
    sleep(2);
    for (int fd : silent) ::close(fd);
    EXPECT_EQ(receiver.stop(SIGTERM), 0);
    const std::string log = receiver.log();
    const std::string complaint = "waiting for connection on well-known port, attempting to continue";
    EXPECT_EQ(linesWith(log, complaint), 2) << log;
    std::istringstream lines(log);
    long counted = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.find(complaint) != std::string::npos && line.find(" more like this not logged)") != std::string::npos)
            ++counted;
    EXPECT_EQ(counted, 1) << "the count, at the end\n" << log;
}

// Connections opened and closed again and again before their ConnRequest write one line
// and a count at the end, not one per connection.
TEST(Complaints, ConnectionsClosedAtTheDoorAreCounted) {
    constexpr int kConnections = 100;
    Receiver receiver;
    ASSERT_TRUE(receiver.start()) << receiver.log();
    for (int i = 0; i < kConnections; ++i) connectAndLeave("127.0.0.2", receiver.port());
    EXPECT_EQ(receiver.stop(SIGTERM), 0);
    const std::string log = receiver.log();
    EXPECT_EQ(linesWith(log, "Received EOF while waiting to receive CD11 ConnRequest frame"), 2) << log;
    EXPECT_EQ(linesWith(log, "(" + std::to_string(kConnections - 1) + " more like this not logged)"), 1)
        << "the count, at the end\n"
        << log;
}

// Whether the receiver has closed the connection within the limit (0: has it already).
bool closedWithin(int fd, double limitSec) {
    pollfd poll{fd, POLLIN, 0};
    if (::poll(&poll, 1, static_cast<int>(limitSec * 1000)) <= 0) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Eight addresses keep the waiting pool full of silent sockets, as many as each address may
// open, each reopened as soon as the receiver closes it: good stations that come meanwhile
// are served all the same, as the connection that has waited longest gives its place to a
// newcomer instead of the newcomer being refused.
TEST(WaitingPool, GoodStationsAreServedWhileEightAddressesCycleSilentSockets) {
    constexpr int kAddresses = 8;
    constexpr int kPerAddress = 4;  // 8 x 4: the whole pool
    constexpr int kGoodStations = 30;
    constexpr int kLeastServed = 29;
    ReceiverOptions options;
    options.maxConnections = 10;
    options.ignoreVerify = true;
    options.extraPf = "max_connections_per_address " + std::to_string(kPerAddress) + "\n";
    Receiver receiver(options);
    ASSERT_TRUE(receiver.start()) << receiver.log();

    std::atomic<bool> stop{false};
    std::atomic<long> reopened{0};
    std::vector<std::thread> attackers;
    for (int a = 0; a < kAddresses; ++a) {
        attackers.emplace_back([&, a] {
            const std::string source = "127.0.1." + std::to_string(10 + a);
            std::vector<pollfd> sockets;
            while (!stop) {
                while (static_cast<int>(sockets.size()) < kPerAddress) {
                    int fd = testharness::connectFrom(source.c_str(), receiver.port());
                    if (fd < 0) break;
                    sockets.push_back({fd, POLLIN, 0});
                    ++reopened;
                }
                if (::poll(sockets.data(), sockets.size(), 20) <= 0) continue;
                for (auto it = sockets.begin(); it != sockets.end();) {
                    if (it->revents == 0 || !closedWithin(it->fd, 0)) {
                        ++it;
                        continue;
                    }
                    ::close(it->fd);
                    it = sockets.erase(it);
                }
            }
            for (const pollfd& socket : sockets) ::close(socket.fd);
        });
    }
    const std::string attacked = "Accepted connection on well-known port from '127.0.1.";
    EXPECT_TRUE(waitUntil([&] { return linesWith(receiver.log(), attacked) >= kAddresses * kPerAddress; }))
        << receiver.log();

    int admitted = 0;
    for (int i = 0; i < kGoodStations; ++i) {
        const std::string source = "127.0.2." + std::to_string(1 + i);  // a host of its own each
        if (served(receiver.port(), "GOOD" + std::to_string(i), source.c_str())) ++admitted;
    }
    const long attacks = reopened.load();
    stop = true;
    for (std::thread& attacker : attackers) attacker.join();
    EXPECT_GE(admitted, kLeastServed) << attacks << " silent sockets opened\n" << receiver.log();
    EXPECT_TRUE(receiver.logHas("which has waited longest for its ConnRequest")) << receiver.log();
}

// With no bound per address the pool's own bound holds: one silent connection more than
// the pool holds makes the one that has waited longest leave at once, long before its
// ConnRequest wait ends; the others wait on.
TEST(WaitingPool, IsBoundedInAllWithoutABoundPerAddress) {
    constexpr int kPool = 32;  // the least pool, for max_connections up to 32
    ReceiverOptions options;
    options.ignoreVerify = true;
    // A ConnRequest wait of 30 s.
    options.extraPf = "max_connections_per_address 0\ntime_intervals_sec &Arr{\n  internal_timeout 10\n}\n";
    Receiver receiver(options);
    ASSERT_TRUE(receiver.start()) << receiver.log();
    std::vector<int> silent;
    for (int i = 0; i < kPool; ++i) silent.push_back(connectFrom("127.0.0.2", receiver.port()));
    ASSERT_TRUE(waitUntil([&] {
        return linesWith(receiver.log(), "Accepted connection on well-known port from '127.0.0.2:") >= kPool;
    })) << receiver.log();
    EXPECT_FALSE(closedWithin(silent.front(), 1)) << receiver.log();

    int newcomer = connectFrom("127.0.0.3", receiver.port());
    EXPECT_TRUE(closedWithin(silent.front(), 10)) << "the connection that waited longest leaves\n" << receiver.log();
    for (size_t i = 1; i < silent.size(); ++i) EXPECT_FALSE(closedWithin(silent[i], 0)) << i;
    EXPECT_FALSE(closedWithin(newcomer, 0));
    ::close(newcomer);
    for (int fd : silent) ::close(fd);
}

// A full pool closes the connection that has waited longest among the silent ones: of a
// pool whose oldest connection has begun to send its ConnRequest, a newcomer makes the
// second oldest leave, and every other connection waits on.
TEST(WaitingPool, ClosesTheLongestSilentWaiterNotOneThatHasSpoken) {
    constexpr int kPool = 32;  // the least pool, for max_connections up to 32
    ReceiverOptions options;
    options.ignoreVerify = true;
    // A ConnRequest wait of 30 s, and as long for the rest of a frame begun.
    options.extraPf = "max_connections_per_address 0\ntime_intervals_sec &Arr{\n  internal_timeout 10\n}\n";
    Receiver receiver(options);
    ASSERT_TRUE(receiver.start()) << receiver.log();
    std::ostringstream request;
    testConfig();
    CD11Frame(CD11FrameType::ConnRequest, "BOSA", "IDC", 0x7f000001, 1).write(request);
    const std::string begun = request.str().substr(0, 16);

    std::vector<int> waiting;
    for (int i = 0; i < kPool; ++i) {
        waiting.push_back(connectFrom("127.0.0.2", receiver.port()));
        if (i == 0) {
            ASSERT_EQ(::send(waiting[0], begun.data(), begun.size(), 0), static_cast<ssize_t>(begun.size()));
        }
        ASSERT_TRUE(waitUntil([&] {
            return linesWith(receiver.log(), "Accepted connection on well-known port from '127.0.0.2:") >= i + 1;
        })) << receiver.log();
    }
    int newcomer = connectFrom("127.0.0.3", receiver.port());
    EXPECT_TRUE(closedWithin(waiting[1], 5)) << "the silent connection that waited longest leaves\n" << receiver.log();
    EXPECT_FALSE(closedWithin(waiting[0], 0)) << "it has begun to send its ConnRequest";
    for (size_t i = 2; i < waiting.size(); ++i) EXPECT_FALSE(closedWithin(waiting[i], 0)) << i;
    EXPECT_FALSE(closedWithin(newcomer, 0));
    ::close(newcomer);
    for (int fd : waiting) ::close(fd);
}

// Stations of one address whose connections are open at once, before they have their
// places: only max_connections_per_address of them get a port. (One station has its place
// before the third connection comes, so that no more than two wait at a time.)
TEST(PerAddressBound, HoldsForConnectionsOpenAtOnce) {
    constexpr int kPerAddress = 2;
    ReceiverOptions options;
    options.maxConnections = 5;
    options.ignoreVerify = true;
    options.extraPf = "max_connections_per_address " + std::to_string(kPerAddress) + "\n";
    Receiver receiver(options);
    ASSERT_TRUE(receiver.start()) << receiver.log();
    const std::string accepted = "Accepted connection on well-known port from '127.0.0.3:";
    std::vector<std::unique_ptr<CD11ConnectedSocket>> doors;
    auto open = [&] {
        doors.push_back(connection(connectFrom("127.0.0.3", receiver.port())));
        const long count = static_cast<long>(doors.size());
        return waitUntil([&] { return linesWith(receiver.log(), accepted) == count; });
    };
    auto ask = [&](int i) {
        doors[i]->sendCD11Frame(std::make_shared<CD11Frame>(CD11FrameType::ConnRequest, "ST" + std::to_string(i), "IDC",
                                                            doors[i]->getLocalIP(), doors[i]->getLocalPort()));
    };
    auto answered = [&](int i) {
        for (Clock::time_point start = Clock::now();;) {
            try {
                return doors[i]->recvCD11Frame()->header()->frameType() == CD11FrameType::ConnResponse;
            } catch (const Cd11TimeoutException&) {
                if (secondsSince(start) > kHangLimitSec) return false;
            } catch (const std::exception&) {
                return false;  // closed: refused
            }
        }
    };
    ASSERT_TRUE(open() && open()) << receiver.log();
    ask(0);
    ASSERT_TRUE(answered(0)) << receiver.log();
    ASSERT_TRUE(open()) << receiver.log();
    ask(1);
    ask(2);
    EXPECT_EQ(answered(1) + answered(2), 1) << receiver.log();
}

// The first connection to an assigned port is the data connection, whoever makes it; its
// place counts against the address that holds it, not the one that asked for the port.
TEST(PerAddressBound, ChargesTheAddressThatHoldsTheDataConnection) {
    ReceiverOptions options;
    options.ignoreVerify = true;
    options.extraPf = "max_connections_per_address 1\n";
    Receiver receiver(options);
    ASSERT_TRUE(receiver.start()) << receiver.log();
    double answerSec = 0;
    unsigned short dataPort = requestPort(receiver.port(), "VICT", answerSec, "127.0.0.5");
    std::unique_ptr<CD11ConnectedSocket> thief = connection(connectFrom("127.0.0.6", dataPort));
    ASSERT_TRUE(receiver.awaitLog("Accepted connection on assigned port from '127.0.0.6:", 10)) << receiver.log();
    EXPECT_TRUE(served(receiver.port(), "VICT", "127.0.0.5")) << "the victim's address holds no place\n"
                                                              << receiver.log();
    EXPECT_FALSE(served(receiver.port(), "OTHR", "127.0.0.6")) << "the thief's address holds its one place\n"
                                                               << receiver.log();
}

// A thief that connects first to every data port handed out holds no more places than its
// address may: a connection past the bound is closed at once, and the port stays open for
// the station it was given to, which then gets in; so does a station that comes later.
TEST(PerAddressBound, HoldsADataPortThiefToIt) {
    constexpr int kPerAddress = 2;
    constexpr int kStations = 4;
    ReceiverOptions options;
    options.maxConnections = 6;
    options.ignoreVerify = true;
    options.extraPf = "max_connections_per_address " + std::to_string(kPerAddress) + "\n";
    Receiver receiver(options);
    ASSERT_TRUE(receiver.start()) << receiver.log();
    std::vector<std::unique_ptr<CD11ConnectedSocket>> stolen;
    std::vector<int> refused;
    std::vector<unsigned short> ports;
    for (int i = 0; i < kStations; ++i) {
        const std::string source = "127.0.0." + std::to_string(10 + i);
        double answerSec = 0;
        ports.push_back(requestPort(receiver.port(), "ST" + std::to_string(i), answerSec, source.c_str()));
        int thief = connectFrom("127.0.0.6", ports.back());
        if (i < kPerAddress) {
            stolen.push_back(connection(thief));
            ASSERT_TRUE(waitUntil([&] {
                return linesWith(receiver.log(), "Accepted connection on assigned port from '127.0.0.6:") == i + 1;
            })) << receiver.log();
        } else {
            refused.push_back(thief);
        }
    }
    for (int fd : refused) EXPECT_TRUE(closedWithin(fd, 10)) << "past its address's bound\n" << receiver.log();
    for (int i = kPerAddress; i < kStations; ++i) {
        const std::string source = "127.0.0." + std::to_string(10 + i);
        std::unique_ptr<CD11ConnectedSocket> data = connection(connectFrom(source.c_str(), ports[i]));
        EXPECT_TRUE(receiver.awaitLog("Accepted connection on assigned port from '" + source + ":", 10))
            << receiver.log();
    }
    RunResult good = receiver.send("BOSA", {fixture("BOSA-3min").front()});
    EXPECT_EQ(good.status, 0) << good.out << receiver.log();
    EXPECT_EQ(lumoCount(receiver.lumo()), 1) << receiver.log();
    for (int fd : refused) ::close(fd);
}

// Sends frameOf(i) on connection i of `connections`, each a station's from the sources in
// turn, then waits until every receiver thread has read its connection to the end. Returns
// how many connections were refused (places still taken by stations that are ending).
int junkOnEachConnection(Receiver& receiver, int connections, const std::vector<const char*>& sources,
                         const std::function<std::shared_ptr<CD11Frame>(int)>& frameOf) {
    int refused = 0;
    for (int i = 0; i < connections; ++i) {
        try {
            QuietStation station(receiver.port(), "JUNK", sources[static_cast<std::size_t>(i) % sources.size()]);
            station.data().sendCD11Frame(frameOf(i));
        } catch (const std::exception&) {
            ++refused;
        }
    }
    EXPECT_TRUE(waitUntil([&] {
        const std::string log = receiver.log();
        return linesWith(log, "]: verbose: Managing connection from") == linesWith(log, "]: verbose: Thread finished");
    })) << receiver.log();
    return refused;
}

// Junk spread over many connections, one wrong frame on each, writes a bounded number of
// lines: complaints of one kind share one limiter whichever connection causes them, and
// their count is told at the end.
TEST(Complaints, JunkSpreadOverConnectionsWritesBoundedLines) {
    constexpr int kConnections = 1000;
    // The first, a count told early as a connection ends, one due after a minute, the rest at the end.
    constexpr long kMostLinesPerKind = 4;
    ReceiverOptions options;
    options.maxConnections = 20;
    options.extraPf = "max_connections_per_address 0\n";
    Receiver receiver(options);  // verifies signatures, and no signing service answers
    ASSERT_TRUE(receiver.start()) << receiver.log();
    testConfig();
    auto unknown = std::make_shared<CD11Frame>(CD11FrameType::Alert, std::string("junk"));
    unknown->header()->frameType(static_cast<CD11FrameType>(1000));
    unknown->trailer()->addCRC();
    GapSet gaps("JUNK:0");
    // Claims a key and carries no signature (its CRC is taken as if the key were 0).
    std::shared_ptr<CD11Frame> forged = fixtureFrame();
    forged->trailer()->authKeyIdentifier(5);
    struct Junk {
        std::string complaint;
        std::shared_ptr<CD11Frame> frame;
    };
    const std::vector<Junk> junk{
        {"Received frame of unexpected type", unknown},
        {"Received frame of type 'AckNack'; not yet supported",
         std::make_shared<CD11Frame>(CD11FrameType::AckNack, &gaps)},
        {"Received frame of type 'ConnRequest'; doesn't make sense in context",
         std::make_shared<CD11Frame>(CD11FrameType::ConnRequest, "JUNK", "IDC", 0x7f000001, 1)},
        {"whose signature could not be verified", forged},
    };
    int refused = junkOnEachConnection(receiver, kConnections, {"127.0.0.2", "127.0.0.3"},
                                       [&](int i) { return junk[static_cast<std::size_t>(i) % junk.size()].frame; });
    EXPECT_LT(refused, kConnections / 10) << receiver.log();
    EXPECT_EQ(receiver.stop(SIGTERM), 0);
    const std::string log = receiver.log();
    for (const Junk& kind : junk) {
        EXPECT_GE(linesWith(log, kind.complaint), 1) << kind.complaint << "\n" << log;
        EXPECT_LE(linesWith(log, kind.complaint), kMostLinesPerKind) << kind.complaint << "\n" << log;
    }
    EXPECT_LE(linesWith(log, "]: complaint: "), 4 * kMostLinesPerKind + 10) << log;
}

struct SigningJunkCase {
    const char* name;
    bool serviceThere;
    const char* complaint;  // the signing client's
};

void PrintTo(const SigningJunkCase& c, std::ostream* out) { *out << c.name; }

class SigningJunk : public ::testing::TestWithParam<SigningJunkCase> {};

// Data frames under a key the signing service does not know, one per connection, with the
// service there or not reached: the signing client's complaints go through the receiver's
// limiter with the refusals they cause, a bounded number of lines for 1,000 connections.
TEST_P(SigningJunk, WritesBoundedLines) {
    constexpr int kConnections = 1000;
    constexpr long kMostLinesPerKind = 3;  // the first, a count due after a minute, the count at the end
    const SigningJunkCase& c = GetParam();
    sealixtest::TempDir keys;
    std::unique_ptr<sealixtest::Daemon> service;
    ReceiverOptions options;
    options.maxConnections = 20;
    options.extraPf = "max_connections_per_address 0\n";
    if (c.serviceThere) {
        sealixtest::Pkey key = sealixtest::make_ed25519_key();
        sealixtest::write_public_pem(keys.file("7.pem"), key.get());
        service = std::make_unique<sealixtest::Daemon>(keys.path());
        options.extraPf += "sealixd_address " + service->address() + "\n";
    }
    Receiver receiver(options);
    ASSERT_TRUE(receiver.start()) << receiver.log();
    testConfig();
    std::shared_ptr<CD11Frame> frame = fixtureFrame();
    frame->trailer()->addCRC();
    frame->trailer()->authKeyIdentifier(99);  // and no signature: its CRC is taken as if the key were 0
    int refused = junkOnEachConnection(receiver, kConnections, {"127.0.0.2", "127.0.0.3", "127.0.0.4"},
                                       [&](int) { return frame; });
    EXPECT_LT(refused, kConnections / 10) << receiver.log();
    EXPECT_EQ(receiver.stop(SIGTERM), 0);
    const std::string log = receiver.log();
    EXPECT_GE(linesWith(log, c.complaint), 1) << log;
    EXPECT_LE(linesWith(log, "sealix: "), kMostLinesPerKind) << log;
    EXPECT_LE(linesWith(log, "whose signature could not be verified"), kMostLinesPerKind) << log;
    EXPECT_LE(linesWith(log, "complaint: "), 2 * kMostLinesPerKind + 10) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Complaints, SigningJunk,
    ::testing::Values(SigningJunkCase{"ServiceThere", true, "cannot verify under key 99: unknown key identifier"},
                      SigningJunkCase{"ServiceNotReached", false, "cannot verify under key 99: signing service at"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Sends the frame numbered as given.
void sendNumbered(QuietStation& station, const std::shared_ptr<CD11Frame>& frame, int64_t number) {
    frame->header()->sequenceNumber(number);
    frame->trailer()->addCRC();
    station.data().sendCD11Frame(frame);
}

// An attacker that repeats the complaints of a kind (frames that can never be stored, skips
// past max_gaps_total) over and over hides no honest station's complaint of those kinds:
// each is logged naming the honest station at once. The counts of the attacker's
// complaints kept back are told while the receiver runs, once their interval is past,
// naming the attacker.
TEST(Complaints, AnAttackersJunkHidesNoHonestStationsComplaintOfItsKind) {
    constexpr double kIntervalSec = 60.0;  // of the receiver's complaint counts
    ReceiverOptions options;
    options.ignoreVerify = true;
    options.lumoOptions = {"--max-packet", "2250"};  // a BOSA packet fits, an LBTB packet does not
    options.extraPf = "max_gaps_total 4\nmax_connections_per_address 0\n";
    Receiver receiver(options);
    ASSERT_TRUE(receiver.start()) << receiver.log();
    std::shared_ptr<CD11Frame> small = fixtureFrame();
    std::shared_ptr<CD11Frame> large = fixtureFrame("LBTB");
    const char* neverStored = " can never be stored (its lumo packet of ";
    const char* gapRefused = " tracked, but the numbers ";

    // The attacker holds three quarters of max_gaps_total, then repeats both kinds.
    QuietStation junk(receiver.port(), "JUNK", "127.0.0.2");
    int64_t next = 100;
    auto sendJunk = [&](int rounds) {
        for (int i = 0; i < rounds; ++i) {
            sendNumbered(junk, small, next += 2);
            sendNumbered(junk, large, next += 1);
        }
    };
    sendJunk(10);
    ASSERT_TRUE(receiver.awaitLog("from station 'JUNK'" + std::string(gapRefused), 20)) << receiver.log();
    ASSERT_TRUE(receiver.awaitLog("from station 'JUNK'" + std::string(neverStored), 20)) << receiver.log();
    const Clock::time_point toldFirst = Clock::now();

    // The honest station's first skip is kept (its share), its second refused.
    QuietStation good(receiver.port(), "GOOD", "127.0.0.3");
    sendNumbered(good, small, 10);
    sendNumbered(good, small, 12);
    sendNumbered(good, small, 14);
    sendNumbered(good, large, 15);
    sendJunk(2);
    EXPECT_TRUE(
        receiver.awaitLog("Data frame 14 of frame set 'TEST:0' from station 'GOOD'" + std::string(gapRefused), 20))
        << receiver.log();
    EXPECT_TRUE(receiver.awaitLog("from station 'GOOD'" + std::string(neverStored), 20)) << receiver.log();
    EXPECT_LT(secondsSince(toldFirst), kIntervalSec) << "not a test of the limiter's window: the machine is slow";

    // Both connections stay open: only the interval tells the counts.
    EXPECT_TRUE(receiver.awaitLog("more like this not logged) for station 'JUNK'", kIntervalSec + 30))
        << receiver.log();
}

}  // namespace
