// The transmitter as a real process: delivery to the real receiver, gap filling against a
// scripted consumer, restarts of either side, stopping, and the command line.
//
// Every wait has a generous hang limit; nothing here measures speed (bench/ does).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Pkt.h"
#include "cd11.h"
#include "cd11_socket.h"
#include "keld/pf.h"
#include "qel/lumo.h"
#include "test_config.h"
#include "tvs_test_util.h"

namespace {

using tvstest::FakeConsumer;
using tvstest::FullBacklog;
using tvstest::Process;
using tvstest::TempDir;
using tvstest::waitUntil;

constexpr double kHang = 60.0;          // hang limit of one wait
constexpr double kLongHang = 180.0;     // hang limit of a wait that spans restarts
constexpr double kExitHang = 30.0;      // hang limit of a stop
constexpr long kStart = 1700000000;     // epoch of the first generated frame
constexpr int64_t kBase = kStart / 10;  // its sequence number
constexpr const char* kAlert = "Shutting down tarvosend transmission thread";

std::string str(long value) { return std::to_string(value); }

// Puts `frames` one-channel frames (XX ABC BHZ, 20 samples a second) from second `start` into
// the lumo; cd11gen's exit status, its output in out.
int generateFrames(const TempDir& dir, const std::string& lumo, long start, int frames, std::string& out) {
    return tvstest::runToEnd({CD11GEN_BIN, lumo, "--net", "XX", "--sta", "ABC", "--chan", "BHZ", "--sps", "20",
                              "--start", str(start), "--frames", str(frames)},
                             dir.sub("gen.log"), out);
}

// One transmitter test: a folder with lumos A (the transmitter's) and B (the receiver's)
// and the parameter files, with short intervals.
class TransmitterTest : public ::testing::Test {
protected:
    void SetUp() override {
        makeLumo(a());
        tvstest::writeFile(m_dir.sub("send.pf"),
                           "station ABC\n"
                           "time_intervals_sec &Arr{\n"
                           "    internal_timeout 0.2\n"
                           "    establishment_maxwait 5\n"
                           "}\n");
    }

    std::string a() const { return m_dir.sub("A"); }
    std::string b() const { return m_dir.sub("B"); }
    std::string sub(const std::string& name) const { return m_dir.sub(name); }

    void makeLumo(const std::string& path) {
        std::string out;
        ASSERT_EQ(tvstest::runToEnd({LUMO_BIN, "create", path}, path + ".log", out), 0) << out;
    }

    // Puts frames generated from the time on into lumo A (or the lumo named).
    void generate(long start, int frames, const std::string& lumo = {}) {
        std::string out;
        ASSERT_EQ(tvstest::runToEnd({CD11GEN_BIN, lumo.empty() ? a() : lumo, "--net", "XX", "--sta", "ABC", "--chan",
                                     "BHZ,BHN,BHE", "--sps", "20", "--start", str(start), "--frames", str(frames)},
                                    sub("cd11gen.log"), out),
                  0)
            << out;
    }

    std::unique_ptr<Process> startSend(std::vector<std::string> options, const std::string& consumer,
                                       const std::string& lumo = {}) {
        std::vector<std::string> argv{TARVOSEND_BIN, "-p", sub("send")};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(lumo.empty() ? a() : lumo);
        argv.push_back(consumer);
        return std::make_unique<Process>(argv, sub("send.log"));
    }

    // The real receiver writing lumo B, with its state file; ports p (well-known), p+1, p+2.
    std::unique_ptr<Process> startTake(unsigned short port) {
        if (!std::ifstream(sub("take.pf")))
            tvstest::writeFile(sub("take.pf"),
                               "max_connections 2\n"
                               "time_intervals_sec &Arr{\n"
                               "    internal_timeout 0.2\n"
                               "    acknack_interval 0.5\n"
                               "}\n"
                               "networks &Arr{\n"
                               "    ABC XX\n"
                               "}\n");
        return std::make_unique<Process>(std::vector<std::string>{TARVOTAKE_BIN, "-p", sub("take"), "-P", str(port),
                                                                  "-R", str(port + 1), "-S", sub("take.state"), b()},
                                         sub("take.log"));
    }

    std::string sendLog() const { return tvstest::readFile(sub("send.log")); }

    // Stops a process with SIGTERM; its exit status.
    static int stop(Process& process) {
        process.signal(SIGTERM);
        return process.wait(kExitHang);
    }

    TempDir m_dir;
};

// The receiver's state file: the last sequence number and the gap ranges of a frame set.
struct ReceiverState {
    bool found = false;
    long long last = -1;
    std::vector<long long> gaps;  // two numbers per range
};

ReceiverState readReceiverState(const std::string& path, const std::string& frameSet) {
    ReceiverState state;
    std::string text = tvstest::readFile(path);
    Pf* pf = nullptr;
    if (text.empty() || parm_compile(text.c_str(), &pf) != 0) return state;
    std::string block = "framesets{" + frameSet + "}";
    const char* last = parm_get_string(pf, (block + "{last_sequence}").c_str());
    Tbl* gaps = parm_get_tbl(pf, (block + "{gaps}").c_str());
    if (last != nullptr && gaps != nullptr) {
        state.found = true;
        state.last = std::atoll(last);
        for (long i = 0; i < list_count(gaps); ++i)
            state.gaps.push_back(std::atoll(static_cast<char*>(list_get(gaps, i))));
    }
    if (gaps != nullptr) list_free(gaps, nullptr);
    parm_free(pf);
    return state;
}

std::map<int64_t, std::vector<char>> bodiesBySequence(const std::string& lumo) {
    std::map<int64_t, std::vector<char>> bodies;
    for (const auto& packet : tvstest::readLumo(lumo))
        bodies[tvstest::sequenceOf(packet.time)] = tvstest::bodyOf(packet);
    return bodies;
}

// Whether the transmitter's state file keeps number as acknowledged (its note of what to
// send again: the lowest number to send again, the lowest not acknowledged, the highest sent).
bool acknowledgedInStateFile(const std::string& path, int64_t number) {
    return tvstest::readFile(path).find("%20" + std::to_string(number + 1) + "%20") != std::string::npos;
}

std::vector<int64_t> sequencesFrom(const std::vector<FakeConsumer::Received>& frames, size_t first = 0) {
    std::vector<int64_t> numbers;
    for (size_t i = first; i < frames.size(); ++i) numbers.push_back(frames[i].sequence - kBase);
    return numbers;
}

TEST_F(TransmitterTest, DeliversEveryFrameToTheReceiverWithoutGaps) {
    makeLumo(b());
    generate(kStart, 30);
    unsigned short port = tvstest::freePorts(3);
    auto take = startTake(port);
    auto send = startSend({}, "localhost:" + str(port));

    ASSERT_TRUE(waitUntil([&] { return tvstest::readLumo(b()).size() >= 30; }, kHang)) << sendLog();
    ASSERT_TRUE(waitUntil([&] { return readReceiverState(sub("take.state"), "TARVOSND:0").last == kBase + 29; }, kHang))
        << tvstest::readFile(sub("take.state"));

    auto sent = tvstest::readLumo(a());
    auto stored = tvstest::readLumo(b());
    ASSERT_EQ(stored.size(), 30u);
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(stored[i].srcname, "XX_ABC/CD11");
        EXPECT_DOUBLE_EQ(stored[i].time, sent[i].time);
        ASSERT_FALSE(tvstest::bodyOf(sent[i]).empty());
        EXPECT_EQ(tvstest::bodyOf(stored[i]), tvstest::bodyOf(sent[i]));
    }
    ReceiverState state = readReceiverState(sub("take.state"), "TARVOSND:0");
    EXPECT_TRUE(state.gaps.empty()) << tvstest::readFile(sub("take.state"));

    EXPECT_EQ(stop(*send), 0);
    EXPECT_EQ(stop(*take), 0);
}

// A CD11 packet built from channels of samples by the packet library (not copied from a
// received frame) travels to the receiver and decodes there to the same samples.
TEST_F(TransmitterTest, PacketBuiltFromSamplesTravelsToTheReceiver) {
    set_packet_compression(0);
    makeLumo(b());
    std::vector<std::vector<int>> samples(3);
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 200; ++i) samples[c].push_back((i * 7919 % 2001 - 1000) * (c == 2 ? 2000000 : 37) + c);
    samples[1][5] = INT32_MIN;
    samples[1][6] = INT32_MAX;
    Packet* pkt = newPkt();
    split_srcname("XX_ABC", &pkt->parts);
    pkt->pkttype = suffix2pkttype("CD11");
    const char* chans[] = {"BHZ", "BHN", "BHE"};
    for (int c = 0; c < 3; ++c) {
        PktChannel* achan = newPktChannel();
        achan->datasz = achan->nsamp = 200;
        achan->data = static_cast<int*>(std::malloc(200 * sizeof(int)));
        std::copy(samples[c].begin(), samples[c].end(), achan->data);
        std::strcpy(achan->net, "XX");
        std::strcpy(achan->sta, "ABC");
        std::strcpy(achan->chan, chans[c]);
        achan->time = static_cast<double>(kStart);
        achan->samprate = 20.0;
        achan->calib = 1.5;
        achan->calper = 1.0;
        achan->iuser1 = c == 0 ? 0 : 1;  // one channel of plain "s4" samples, two Canadian-compressed
        list_push(pkt->channels, achan);
    }
    pkt->nchannels = 3;
    char srcname[PKT_SRCNAME_SIZE] = "";
    double time = 0;
    char* bytes = nullptr;
    int nbytes = 0, size = 0;
    ASSERT_EQ(stuffPkt(pkt, srcname, &time, &bytes, &nbytes, &size), Pkt_wf);
    freePkt(pkt);
    EXPECT_STREQ(srcname, "XX_ABC/CD11");
    EXPECT_EQ(time, static_cast<double>(kStart));
    {
        auto writer = QelLumoTag::getQelLumoTag("", a(), false)->openPersist("write");
        writer->put(std::make_shared<QelLumoPacket>("test", 0, srcname, time, bytes, nbytes));
        writer->close();
    }
    std::free(bytes);

    unsigned short port = tvstest::freePorts(3);
    auto take = startTake(port);
    auto send = startSend({}, "localhost:" + str(port));
    ASSERT_TRUE(waitUntil([&] { return tvstest::readLumo(b()).size() >= 1; }, kHang)) << sendLog();
    auto stored = tvstest::readLumo(b());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].srcname, "XX_ABC/CD11");
    Packet* back = nullptr;
    ASSERT_EQ(unstuffPkt(stored[0].srcname.c_str(), stored[0].time, stored[0].bytes.data(),
                         static_cast<int>(stored[0].bytes.size()), &back),
              Pkt_wf);
    ASSERT_EQ(back->nchannels, 3);
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        auto* achan = static_cast<PktChannel*>(list_get(back->channels, c));
        EXPECT_STREQ(achan->sta, "ABC");
        EXPECT_STREQ(achan->chan, chans[c]);
        EXPECT_EQ(achan->time, static_cast<double>(kStart));
        EXPECT_EQ(achan->samprate, 20.0);
        EXPECT_EQ(achan->calib, 1.5);
        EXPECT_EQ(std::vector<int>(achan->data, achan->data + achan->nsamp), samples[c]);
    }
    freePkt(back);
    EXPECT_EQ(stop(*send), 0);
    EXPECT_EQ(stop(*take), 0);
}

struct GapCase {
    const char* name;
    std::vector<gap> ranges;         // relative to kBase, in the order the AckNack lists them
    std::vector<int64_t> resent;     // relative to kBase, in order
    std::vector<int64_t> skipLines;  // numbers of the "Skipping ..." lines, relative
};

// Lumo A holds frames 0..9 and 15..29 (relative to kBase). Each AckNack is worked off
// highest first; a number whose packet is gone is skipped together with the run of absent
// numbers below it, and the later packet that the lumo finds in its place is not sent.
TEST_F(TransmitterTest, FillsReportedGapsFromTheLumoHighestFirst) {
    generate(kStart, 10);
    generate(kStart + 150, 15);
    FakeConsumer consumer;
    auto send = startSend({"-vv"}, ":" + str(consumer.port()));
    ASSERT_TRUE(waitUntil([&] { return consumer.dataCount() >= 25; }, kHang)) << sendLog();
    std::vector<int64_t> initial = sequencesFrom(consumer.data());
    std::vector<int64_t> expectedInitial{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (int64_t n = 15; n < 30; ++n) expectedInitial.push_back(n);
    ASSERT_EQ(initial, expectedInitial);
    auto bodies = bodiesBySequence(a());

    const int64_t kFar = 1000000000;
    const GapCase cases[] = {
        {"a run of absent numbers inside a range", {{3, 5}, {12, 17}}, {16, 15, 4, 3}, {14}},
        {"ranges listed out of order", {{25, 27}, {20, 21}}, {26, 25, 20}, {}},
        {"millions of absent numbers on both sides", {{-5000000, 2}, {29, kFar}}, {29, 1, 0}, {kFar - 1, -1}},
        {"only absent numbers", {{11, 14}}, {}, {13}},
    };
    for (const GapCase& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = consumer.dataCount();
        std::vector<gap> ranges;
        for (const gap& r : c.ranges) ranges.push_back({kBase + r.m_lowestMissing, kBase + r.m_nextPresent});
        ASSERT_TRUE(consumer.sendAckNack(ranges));
        ASSERT_TRUE(waitUntil([&] { return consumer.dataCount() >= before + c.resent.size(); }, kHang)) << sendLog();
        for (int64_t n : c.skipLines) {
            std::string line = "Skipping highest gap sequence #" + str(kBase + n) + ", packet not found";
            EXPECT_TRUE(waitUntil([&] { return sendLog().find(line) != std::string::npos; }, kHang)) << line;
        }
        auto frames = consumer.data();
        EXPECT_EQ(sequencesFrom(frames, before), c.resent);
        for (size_t i = before; i < frames.size(); ++i) EXPECT_EQ(frames[i].body, bodies[frames[i].sequence]);
    }
    // Nothing else was sent: the answer to one more AckNack is the next frame.
    size_t count = consumer.dataCount();
    ASSERT_TRUE(consumer.sendAckNack({{kBase + 7, kBase + 8}}));
    ASSERT_TRUE(waitUntil([&] { return consumer.dataCount() > count; }, kHang));
    EXPECT_EQ(sequencesFrom(consumer.data(), count), std::vector<int64_t>{7});

    EXPECT_EQ(stop(*send), 0);
}

// Lines of the log that hold the text.
size_t linesWith(const std::string& log, const std::string& text) {
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
}

// AckNacks that name another frame set make the transmitter send nothing, and many of
// them give one complaint; frames of types it does not take (each type number once) give
// one complaint too, not a line or two each. Its own AckNack is still worked off exactly.
TEST_F(TransmitterTest, ConsumerFramesItCannotActOnAreIgnoredWithOneComplaintPerKind) {
    generate(kStart, 10);
    FakeConsumer consumer;
    auto send = startSend({}, ":" + str(consumer.port()));
    ASSERT_TRUE(waitUntil([&] { return consumer.dataCount() >= 10; }, kHang)) << sendLog();
    const size_t before = consumer.dataCount();
    constexpr int kRepeats = 100;
    for (int i = 0; i < kRepeats; ++i) {
        ASSERT_TRUE(consumer.sendAckNack({{kBase + 2, kBase + 6}}, i % 2 == 0 ? "OTHER:0" : "TARVOSND:1"));
        ASSERT_TRUE(consumer.sendFrameOfType(12 + i));
    }
    ASSERT_TRUE(waitUntil([&] { return sendLog().find("OTHER:0") != std::string::npos; }, kHang)) << sendLog();
    ASSERT_TRUE(consumer.sendAckNack({{kBase + 7, kBase + 8}}));
    ASSERT_TRUE(waitUntil([&] { return consumer.dataCount() > before; }, kHang)) << sendLog();
    EXPECT_EQ(sequencesFrom(consumer.data(), before), std::vector<int64_t>{7});

    const std::string log = sendLog();
    EXPECT_EQ(linesWith(log, "Ignoring AckNack for frame set"), 1u) << log;
    EXPECT_EQ(linesWith(log, "not supported in this context"), 1u) << log;
    EXPECT_EQ(linesWith(log, "Uncoded type"), 0u) << log;
    EXPECT_EQ(stop(*send), 0);
    // The counts kept back are told when the connection ends.
    EXPECT_NE(sendLog().find(str(kRepeats - 1) + " more like this not logged"), std::string::npos) << sendLog();
}

// A frame header holds 8 characters of the frame creator: a longer frame_creator names
// the frame set by its first 8, and the AckNacks of that frame set are the transmitter's own.
TEST_F(TransmitterTest, AckNacksOfItsOwnFrameSetAreWorkedOffWhateverTheCreatorsLength) {
    generate(kStart, 10);
    const struct {
        const char* creator;
        const char* frameSet;
    } cases[] = {{"TARVOSND", "TARVOSND:0"}, {"ABCDEFGHIJ", "ABCDEFGH:0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.creator);
        tvstest::writeFile(sub("send.pf"), std::string("station ABC\n"
                                                       "frame_creator ") +
                                               c.creator +
                                               "\n"
                                               "time_intervals_sec &Arr{\n"
                                               "    internal_timeout 0.2\n"
                                               "    establishment_maxwait 5\n"
                                               "}\n");
        FakeConsumer consumer;
        auto send = startSend({}, ":" + str(consumer.port()));
        ASSERT_TRUE(waitUntil([&] { return consumer.dataCount() >= 10; }, kHang)) << sendLog();
        const size_t before = consumer.dataCount();
        ASSERT_TRUE(consumer.sendAckNack({{kBase + 4, kBase + 5}}, c.frameSet));
        ASSERT_TRUE(waitUntil([&] { return consumer.dataCount() > before; }, kHang)) << sendLog();
        EXPECT_EQ(sequencesFrom(consumer.data(), before), std::vector<int64_t>{4});
        EXPECT_EQ(stop(*send), 0);
    }
}

// A lumo error that does not go away (here the ring file cut short under the transmitter)
// is tried again after internal_timeout and told once, not in a tight loop.
TEST_F(TransmitterTest, ALastingLumoErrorIsRetriedAfterTheTimeoutAndToldOnce) {
    generate(kStart, 5);
    FakeConsumer consumer;
    auto send = startSend({}, ":" + str(consumer.port()));
    ASSERT_TRUE(waitUntil([&] { return consumer.dataCount() >= 5; }, kHang)) << sendLog();
    const std::string ring = a() + "/lumo.ring";
    const auto size = std::filesystem::file_size(ring);
    std::filesystem::resize_file(ring, size - 4096);  // the records at its start stay mapped
    ASSERT_TRUE(waitUntil([&] { return sendLog().find("truncated") != std::string::npos; }, kHang)) << sendLog();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // ten internal_timeouts
    const std::string log = sendLog();
    EXPECT_EQ(linesWith(log, "truncated"), 1u) << log.substr(0, 4000);
    EXPECT_NE(stop(*send), -1);
}

// The lumo moved away under a running transmitter (mv A A.old) and made anew at its path,
// only after the transmitter has noticed, or at once: each time the transmitter says once
// that it leaves the old ring, opens the lumo at its path (waiting for it while it is not
// there) and sends every frame of the new lumo.
TEST_F(TransmitterTest, LumoMovedAwayIsLeftForTheNewLumoAtItsPath) {
    generate(kStart, 5);
    FakeConsumer consumer;
    auto send = startSend({}, ":" + str(consumer.port()));
    ASSERT_TRUE(waitUntil([&] { return consumer.dataCount() >= 5; }, kHang)) << sendLog();
    const std::string kLeft = "the reader leaves its old ring for the lumo at its path";
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round == 1 ? "made anew after the transmitter noticed" : "made anew at once");
        std::filesystem::rename(a(), sub("A.old" + str(round)));
        if (round == 1) {
            ASSERT_TRUE(waitUntil([&] { return linesWith(sendLog(), kLeft) == 1; }, kHang)) << sendLog();
            ASSERT_TRUE(waitUntil([&] { return sendLog().find("no lumo at") != std::string::npos; }, kHang))
                << sendLog();
        }
        makeLumo(a());
        const long start = kStart + 1000 * round;
        generate(start, 20);
        auto missing = [&] {
            std::set<int64_t> got;
            for (const auto& frame : consumer.data()) got.insert(frame.sequence);
            int absent = 0;
            for (int64_t n = start / 10; n < start / 10 + 20; ++n) absent += got.count(n) == 0;
            return absent;
        };
        EXPECT_TRUE(waitUntil([&] { return missing() == 0; }, kHang)) << missing() << " of 20 missing\n" << sendLog();
        EXPECT_EQ(linesWith(sendLog(), kLeft), static_cast<size_t>(round)) << sendLog();
    }
    EXPECT_EQ(stop(*send), 0);
}

// The real receiver, started with a state file that lists gaps, reports them in its
// AckNacks; the transmitter, whose read positions are past every packet already, sends
// exactly the frames of those numbers that lumo A holds, highest first.
TEST_F(TransmitterTest, ReceiverWithPreparedGapsGetsExactlyTheMissingFrames) {
    generate(kStart, 10);
    generate(kStart + 150, 15);
    const std::vector<std::string> positions{"-S", sub("send.state")};
    {
        // Takes and acknowledges every packet once, so that the read positions move past
        // them and nothing is left to send again.
        FakeConsumer consumer;
        auto first = startSend(positions, "localhost:" + str(consumer.port()));
        ASSERT_TRUE(waitUntil([&] { return consumer.dataCount() >= 25; }, kHang)) << sendLog();
        ASSERT_TRUE(consumer.acknowledge(kBase, kBase + 29));
        ASSERT_TRUE(waitUntil([&] { return acknowledgedInStateFile(sub("send.state"), kBase + 29); }, kHang))
            << tvstest::readFile(sub("send.state"));
        ASSERT_EQ(stop(*first), 0);
    }
    makeLumo(b());
    tvstest::writeFile(sub("take.state"), "time " + str(std::time(nullptr)) +
                                              "\nframesets &Arr{\n   TARVOSND:0 &Arr{\n"
                                              "      lowest_sequence " +
                                              str(kBase) +
                                              "\n"
                                              "      last_sequence " +
                                              str(kBase + 29) +
                                              "\n"
                                              "      gaps &Tbl{\n" +
                                              str(kBase + 3) + "\n" + str(kBase + 5) + "\n" + str(kBase + 12) + "\n" +
                                              str(kBase + 17) + "\n      }\n   }\n}\n");
    unsigned short port = tvstest::freePorts(3);
    auto take = startTake(port);
    auto send = startSend(positions, "localhost:" + str(port));

    // 12, 13 and 14 are not in lumo A: the receiver keeps asking for them.
    const std::vector<long long> stillMissing{kBase + 12, kBase + 15};
    ASSERT_TRUE(
        waitUntil([&] { return readReceiverState(sub("take.state"), "TARVOSND:0").gaps == stillMissing; }, kHang))
        << tvstest::readFile(sub("take.state")) << sendLog();
    auto stored = tvstest::readLumo(b());
    std::vector<int64_t> numbers;
    for (const auto& packet : stored) numbers.push_back(tvstest::sequenceOf(packet.time) - kBase);
    EXPECT_EQ(numbers, (std::vector<int64_t>{16, 15, 4, 3}));
    auto bodies = bodiesBySequence(a());
    for (const auto& packet : stored) EXPECT_EQ(tvstest::bodyOf(packet), bodies[tvstest::sequenceOf(packet.time)]);

    EXPECT_EQ(stop(*send), 0);
    EXPECT_EQ(stop(*take), 0);
}

// The receiver is killed and started again while frames flow: the transmitter connects
// again by itself and, with the receiver's AckNacks, lumo B ends with every frame of A.
TEST_F(TransmitterTest, ReceiverRestartMidStreamLosesNoFrame) {
    makeLumo(b());
    const int kFrames = 150;
    Process generator({CD11GEN_BIN, a(), "--net", "XX", "--sta", "ABC", "--chan", "BHZ", "--sps", "20", "--start",
                       str(kStart), "--frames", str(kFrames), "--every", "0.04"},
                      sub("cd11gen.log"));
    unsigned short port = tvstest::freePorts(3);
    auto take = startTake(port);
    auto send = startSend({}, "localhost:" + str(port));

    ASSERT_TRUE(waitUntil([&] { return tvstest::readLumo(b()).size() >= 40; }, kHang)) << sendLog();
    take->signal(SIGKILL);
    ASSERT_NE(take->wait(kExitHang), -1);
    take = startTake(port);
    ASSERT_EQ(generator.wait(kHang), 0);

    auto missing = [&] {
        std::set<int64_t> stored;
        for (const auto& packet : tvstest::readLumo(b())) stored.insert(tvstest::sequenceOf(packet.time));
        std::vector<int64_t> absent;
        for (int64_t n = kBase; n < kBase + kFrames; ++n)
            if (!stored.count(n)) absent.push_back(n);
        return absent;
    };
    EXPECT_TRUE(waitUntil([&] { return missing().empty(); }, kLongHang))
        << missing().size() << " frames missing, first " << (missing().empty() ? 0 : missing().front()) << "\n"
        << sendLog();
    auto bodies = bodiesBySequence(a());
    for (const auto& packet : tvstest::readLumo(b()))
        EXPECT_EQ(tvstest::bodyOf(packet), bodies[tvstest::sequenceOf(packet.time)]);

    EXPECT_EQ(stop(*send), 0);
    EXPECT_EQ(stop(*take), 0);
}

// A consumer that stops reading makes a send time out in the middle of a frame. The
// packet of that frame was already taken from the lumo (and the read position saved past
// it); it must be sent again on the next connection instead of being skipped for good.
// (What the first connection held in its buffers may be lost with it: the consumer's
// AckNacks recover that, not the transmitter.)
TEST_F(TransmitterTest, PacketWhoseSendFailedIsSentOnTheNextConnection) {
    const int kFrames = 40;
    std::string out;
    // Frames of about 120 kB, so that the connection's buffers fill after a few of them.
    ASSERT_EQ(tvstest::runToEnd({CD11GEN_BIN, a(), "--net", "XX", "--sta", "ABC", "--chan", "BHZ,BHN,BHE", "--sps",
                                 "1000", "--start", str(kStart), "--frames", str(kFrames)},
                                sub("cd11gen.log"), out),
              0)
        << out;
    FakeConsumer consumer;
    consumer.pauseReading(true);
    auto send = startSend({"-vvv"}, ":" + str(consumer.port()));
    const std::string failure = "Encountered exception attempting to make and send CD11Frame";
    ASSERT_TRUE(waitUntil([&] { return sendLog().find(failure) != std::string::npos; }, kHang)) << sendLog();
    consumer.pauseReading(false);

    // The packet whose send failed: the last one taken before the complaint.
    std::string log = sendLog();
    const std::string taken = "Received lumo packet ";
    size_t at = log.rfind(taken, log.find(failure));
    ASSERT_NE(at, std::string::npos) << log;
    int pktid = std::atoi(log.c_str() + at + taken.size());
    int64_t unsent = -1;
    for (const auto& packet : tvstest::readLumo(a()))
        if (packet.id == pktid) unsent = tvstest::sequenceOf(packet.time) - kBase;
    ASSERT_GE(unsent, 0) << "pktid " << pktid;

    auto later = [&] {
        std::set<int64_t> numbers;
        for (const auto& frame : consumer.data())
            if (frame.connection > 1) numbers.insert(frame.sequence - kBase);
        return numbers;
    };
    // Every frame from the failed one on; as the consumer acknowledged none, every earlier
    // one too (a consumer killed may not have kept them).
    std::set<int64_t> expected;
    for (int64_t n = 0; n < kFrames; ++n) expected.insert(n);
    EXPECT_TRUE(waitUntil([&] { return later() == expected; }, kHang))
        << "frame " << unsent << " failed; later connections got " << later().size() << " frames, from "
        << (later().empty() ? -1 : *later().begin()) << "\n"
        << sendLog();
    EXPECT_EQ(stop(*send), 0);
}

// A consumer killed before it kept the frames it was sent knows nothing of them and asks for
// none: after the reconnection the transmitter sends again, beside new data, what the
// consumer has not acknowledged: the frames after the last number of its frame set that
// the consumer acknowledged (an AckNack of another set, or one of no number, does not
// count), or every frame sent when none was.
TEST_F(TransmitterTest, ResumesAfterWhatTheConsumerAcknowledged) {
    const int kFrames = 30;
    const int64_t kMarker = 40;       // a frame put after the reconnection
    constexpr int64_t kNone = -1000;  // an AckNack of no number: lowest 0, highest -1
    struct Case {
        const char* name;
        std::vector<std::pair<int64_t, std::string>> acknowledged;  // numbers and frame sets
        int64_t resumesAt;
    } cases[] = {
        {"nothing acknowledged", {}, 0},
        {"another frame set acknowledged", {{25, "OTHERSET:0"}}, 0},
        {"acknowledged up to 9", {{9, "TARVOSND:0"}}, 10},
        {"the newest AckNack counts", {{20, "TARVOSND:0"}, {4, "TARVOSND:0"}}, 5},
        {"an AckNack of no number acknowledges nothing", {{9, "TARVOSND:0"}, {kNone, "TARVOSND:0"}}, 10},
        {"everything acknowledged", {{kFrames - 1, "TARVOSND:0"}}, kFrames},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string lumo = sub("A" + str(++index));
        makeLumo(lumo);
        generate(kStart, kFrames, lumo);
        FakeConsumer consumer;
        auto send = startSend({}, ":" + str(consumer.port()), lumo);
        ASSERT_TRUE(waitUntil([&] { return consumer.dataCount() >= kFrames; }, kHang)) << sendLog();
        for (const auto& [number, frameSet] : c.acknowledged) {
            if (number == kNone) ASSERT_TRUE(consumer.acknowledge(0, -1, frameSet));
            else ASSERT_TRUE(consumer.acknowledge(kBase, kBase + number, frameSet));
        }
        ASSERT_TRUE(consumer.dropConnection());
        ASSERT_TRUE(waitUntil([&] { return consumer.connections() >= 2 && consumer.connected(); }, kLongHang))
            << sendLog();
        generate(kStart + kMarker * 10, 1, lumo);
        std::set<int64_t> expected;
        for (int64_t n = c.resumesAt; n < kFrames; ++n) expected.insert(n);
        expected.insert(kMarker);
        auto second = [&] {
            std::set<int64_t> numbers;
            for (const auto& frame : consumer.data())
                if (frame.connection == 2) numbers.insert(frame.sequence - kBase);
            return numbers;
        };
        ASSERT_TRUE(waitUntil([&] { return second().count(kMarker) && second().size() >= expected.size(); }, kHang))
            << sendLog();
        usleep(300 * 1000);  // nothing more comes
        EXPECT_EQ(second(), expected);
        EXPECT_EQ(stop(*send), 0);
    }
}

// A consumer that never acknowledges and ends each of its first connections after 50
// frames while packets keep coming: every connection brings frames never sent before, what
// the consumer did not acknowledge is sent again beside them, and at the end every frame
// has arrived.
TEST_F(TransmitterTest, ConsumerThatNeverAcknowledgesGetsNewFramesOnEveryConnection) {
    const int kPerConnection = 50;
    const int kConnections = 4;
    const int kFrames = 250;
    FakeConsumer consumer;
    consumer.closeAfter(kPerConnection, kConnections - 1);
    Process generator({CD11GEN_BIN, a(), "--net", "XX", "--sta", "ABC", "--chan", "BHZ", "--sps", "20", "--start",
                       str(kStart), "--frames", str(kFrames), "--every", "0.02"},
                      sub("cd11gen.log"));
    auto send = startSend({}, ":" + str(consumer.port()));
    auto onConnection = [&](int connection) {
        std::vector<int64_t> numbers;
        for (const auto& frame : consumer.data())
            if (frame.connection == connection) numbers.push_back(frame.sequence - kBase);
        return numbers;
    };
    auto counts = [&] {
        std::string text;
        for (int connection = 1; connection <= consumer.connections(); ++connection)
            text += " " + str(long(onConnection(connection).size()));
        return text;
    };
    ASSERT_TRUE(waitUntil([&] { return onConnection(kConnections).size() >= size_t(kPerConnection); }, kHang))
        << "frames on each connection:" << counts() << "\n"
        << sendLog();
    std::set<int64_t> seen;
    for (int connection = 1; connection <= kConnections; ++connection) {
        size_t fresh = 0;
        std::vector<int64_t> numbers = onConnection(connection);
        if (connection == kConnections) numbers.resize(kPerConnection);
        for (int64_t n : numbers) fresh += seen.insert(n).second ? 1 : 0;
        EXPECT_GT(fresh, 0u) << "connection " << connection << " brought no frame not sent before";
    }
    ASSERT_EQ(generator.wait(kHang), 0);
    auto distinct = [&] {
        std::set<int64_t> numbers;
        for (const auto& frame : consumer.data()) numbers.insert(frame.sequence - kBase);
        return numbers.size();
    };
    EXPECT_TRUE(waitUntil([&] { return distinct() == size_t(kFrames); }, kLongHang))
        << distinct() << " of " << kFrames << " frames arrived; on each connection:" << counts() << "\n"
        << sendLog();
    EXPECT_EQ(stop(*send), 0);
}

// A consumer that never acknowledges: after a cut the transmitter sends again only the
// frames written last on the connection that ended (what may not have been read), not
// everything it ever sent.
TEST_F(TransmitterTest, FramesSentAgainAfterACutAreBoundedByWhatMayNotHaveBeenRead) {
    const int kFrames = 300;  // about 120 kB each: 36 MB, twice what may be in flight
    std::string out;
    ASSERT_EQ(tvstest::runToEnd({CD11GEN_BIN, a(), "--net", "XX", "--sta", "ABC", "--chan", "BHZ,BHN,BHE", "--sps",
                                 "1000", "--start", str(kStart), "--frames", str(kFrames)},
                                sub("cd11gen.log"), out),
              0)
        << out;
    FakeConsumer consumer;
    auto send = startSend({}, ":" + str(consumer.port()));
    ASSERT_TRUE(waitUntil([&] { return consumer.dataCount() >= size_t(kFrames); }, kLongHang)) << sendLog();
    ASSERT_TRUE(consumer.dropConnection());
    ASSERT_TRUE(waitUntil([&] { return consumer.connections() >= 2 && consumer.connected(); }, kLongHang)) << sendLog();
    const int64_t kMarker = kFrames + 10;
    generate(kStart + kMarker * 10, 1);
    auto second = [&] {
        std::set<int64_t> numbers;
        for (const auto& frame : consumer.data())
            if (frame.connection == 2) numbers.insert(frame.sequence - kBase);
        return numbers;
    };
    ASSERT_TRUE(waitUntil([&] { return second().count(kMarker) && second().count(kFrames - 1); }, kLongHang))
        << sendLog();
    usleep(500 * 1000);
    std::set<int64_t> numbers = second();
    EXPECT_EQ(numbers.count(0), 0u) << numbers.size() << " frames sent again, the first one among them";
    EXPECT_LT(numbers.size(), size_t(kFrames * 2 / 3));
    // The frames sent again are the newest ones, without a hole.
    EXPECT_EQ(numbers.size(), size_t(kFrames - *numbers.begin() + 1)) << "from " << *numbers.begin();
    EXPECT_EQ(stop(*send), 0);
}

// A consumer that acknowledges every frame and ends the connection whenever frame 5
// arrives: the frame is left behind after a few connections, told once, and the stream goes
// on; the connections that end are told in a line or two, not one each.
TEST_F(TransmitterTest, FrameAfterWhichTheConnectionAlwaysEndsIsLeftBehind) {
    const int kFrames = 40;
    const int64_t kPoison = 5;
    FakeConsumer consumer;
    consumer.acknowledgeEveryFrame();
    consumer.closeOn(kBase + kPoison);
    Process generator({CD11GEN_BIN, a(), "--net", "XX", "--sta", "ABC", "--chan", "BHZ", "--sps", "20", "--start",
                       str(kStart), "--frames", str(kFrames), "--every", "0.1"},
                      sub("cd11gen.log"));
    auto send = startSend({}, ":" + str(consumer.port()));
    ASSERT_EQ(generator.wait(kHang), 0);
    auto missing = [&] {
        std::set<int64_t> got;
        for (const auto& frame : consumer.data()) got.insert(frame.sequence - kBase);
        std::vector<int64_t> absent;
        for (int64_t n = 0; n < kFrames; ++n)
            if (n != kPoison && !got.count(n)) absent.push_back(n);
        return absent;
    };
    EXPECT_TRUE(waitUntil([&] { return missing().empty(); }, kLongHang)) << missing().size() << " frames missing\n"
                                                                         << sendLog();
    const std::string leftBehind = "Leaving sequence #" + str(kBase + kPoison) + " behind";
    EXPECT_TRUE(waitUntil([&] { return sendLog().find(leftBehind) != std::string::npos; }, kHang)) << sendLog();
    // Left behind for good: no connection ends any more.
    int connections = consumer.connections();
    generate(kStart + 10L * kFrames, 1);
    EXPECT_TRUE(waitUntil(
        [&] { return consumer.dataCount() > 0 && consumer.data().back().sequence == kBase + kFrames; }, kHang));
    usleep(500 * 1000);
    EXPECT_EQ(consumer.connections(), connections);
    EXPECT_LE(connections, 8);
    std::string log = sendLog();
    EXPECT_EQ(linesWith(log, leftBehind), 1u) << log;
    EXPECT_LE(linesWith(log, "restarting connection"), 2u) << log;
    EXPECT_EQ(stop(*send), 0);
}

// A stop that comes while a send is stuck: the send fails, the pass ends in a restart, and
// the transmitter stops without sending its Alert on the connection that has just failed.
TEST_F(TransmitterTest, StopDuringAFailingSendSendsNoAlertOnTheDeadConnection) {
    std::string out;
    // Frames of about 120 kB, so that the connection's buffers fill after a few of them.
    ASSERT_EQ(tvstest::runToEnd({CD11GEN_BIN, a(), "--net", "XX", "--sta", "ABC", "--chan", "BHZ,BHN,BHE", "--sps",
                                 "1000", "--start", str(kStart), "--frames", "40"},
                                sub("cd11gen.log"), out),
              0)
        << out;
    // A send waits up to 3 s for the consumer to take something.
    tvstest::writeFile(sub("send.pf"),
                       "station ABC\n"
                       "time_intervals_sec &Arr{\n"
                       "    internal_timeout 3\n"
                       "    establishment_maxwait 10\n"
                       "}\n");
    FakeConsumer consumer;
    consumer.pauseReading(true);
    auto send = startSend({"-vvv"}, ":" + str(consumer.port()));
    ASSERT_TRUE(waitUntil([&] { return sendLog().find("Received lumo packet ") != std::string::npos; }, kHang))
        << sendLog();
    // Stuck: nothing more is logged for a second while a send waits.
    std::string before;
    ASSERT_TRUE(waitUntil(
        [&] {
            std::string now = sendLog();
            bool still = now == before;
            before = now;
            if (!still) usleep(1000 * 1000);
            return still;
        },
        kHang));
    ASSERT_EQ(sendLog().find("Encountered exception attempting to make and send CD11Frame"), std::string::npos)
        << "the send had already failed\n"
        << sendLog();
    EXPECT_EQ(stop(*send), 0) << sendLog();
    EXPECT_NE(sendLog().find("Encountered exception attempting to make and send CD11Frame"), std::string::npos)
        << sendLog();
    EXPECT_EQ(sendLog().find("'Alert' CD11Frame during shutdown"), std::string::npos) << sendLog();
    EXPECT_NE(sendLog().find("Thread finished"), std::string::npos) << sendLog();
}

// Every restart (here: an Alert from the consumer) closes the lumo connections and the
// data connection before it opens new ones: after many restarts the transmitter holds as
// many descriptors as after the first.
TEST_F(TransmitterTest, RestartsLeakNoDescriptors) {
    generate(kStart, 3);
    FakeConsumer consumer;
    auto send = startSend({}, ":" + str(consumer.port()));
    auto descriptors = [&] {
        std::error_code error;
        std::filesystem::directory_iterator fds("/proc/" + str(send->pid()) + "/fd", error);
        return error ? -1L : static_cast<long>(std::distance(fds, std::filesystem::directory_iterator()));
    };
    auto restart = [&](int connection) {
        if (!waitUntil([&] { return consumer.connections() == connection && consumer.connected(); }, kHang))
            return false;
        return consumer.sendAlert("restart " + str(connection));
    };
    ASSERT_TRUE(waitUntil([&] { return consumer.dataCount() == 3; }, kHang)) << sendLog();
    // Acknowledged: no restart sends them again.
    ASSERT_TRUE(consumer.acknowledge(kBase, kBase + 2));
    ASSERT_TRUE(restart(1)) << sendLog();
    ASSERT_TRUE(waitUntil([&] { return consumer.connections() == 2 && consumer.connected(); }, kHang)) << sendLog();
    long first = descriptors();
    ASSERT_GT(first, 0);
    const int kRestarts = 12;
    for (int connection = 2; connection < 2 + kRestarts; ++connection) ASSERT_TRUE(restart(connection)) << sendLog();
    ASSERT_TRUE(waitUntil([&] { return consumer.connections() == 2 + kRestarts && consumer.connected(); }, kHang))
        << sendLog();
    EXPECT_EQ(descriptors(), first);
    EXPECT_EQ(consumer.dataCount(), 3u);  // the read position carries over every restart
    EXPECT_EQ(stop(*send), 0);
}

// Stopped and started again, the transmitter goes on after the last packet it took from the
// lumo when -S names a file for the read positions, and from the oldest packet without it.
// Killed with SIGKILL between two writes of the file, it sends the packets since the last
// write again.
TEST(TransmitterRestart, ResumesAfterTheLastPacketReapedOnlyWithAStateFile) {
    struct Case {
        const char* name;
        bool stateFile;
        const char* saveInterval;  // in the parameter file; null: the default
        int stopSignal;
        int64_t firstAfterRestart;  // relative to kBase; -1: at or before the 20th, not known exactly
    };
    for (const Case& c : {Case{"with -S, saved with every packet, killed", true, "0", SIGKILL, 20},
                          Case{"with -S, saved once a second, killed", true, nullptr, SIGKILL, -1},
                          Case{"with -S, saved once a second, stopped", true, nullptr, SIGTERM, 20},
                          Case{"without -S", false, nullptr, SIGKILL, 0}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string lumo = dir.sub("A");
        std::string out;
        ASSERT_EQ(tvstest::runToEnd({LUMO_BIN, "create", lumo}, dir.sub("lumo.log"), out), 0) << out;
        auto generate = [&](long start, int frames) { return generateFrames(dir, lumo, start, frames, out); };
        std::string intervals = " internal_timeout 0.2\n";
        if (c.saveInterval) intervals += std::string(" statefile_save_interval ") + c.saveInterval + "\n";
        tvstest::writeFile(dir.sub("send.pf"), "time_intervals_sec &Arr{\n" + intervals + "}\n");
        FakeConsumer consumer;
        std::vector<std::string> argv{TARVOSEND_BIN, "-p", dir.sub("send")};
        if (c.stateFile) argv.insert(argv.end(), {"-S", dir.sub("send.state")});
        argv.insert(argv.end(), {lumo, "localhost:" + str(consumer.port())});

        ASSERT_EQ(generate(kStart, 20), 0) << out;
        {
            Process first(argv, dir.sub("send.log"));
            ASSERT_TRUE(waitUntil([&] { return consumer.dataCount() >= 20; }, kHang)) << first.log();
            // Acknowledged, so that nothing is left to send again after the restart.
            ASSERT_TRUE(consumer.acknowledge(kBase, kBase + 19));
            if (c.stateFile) {
                ASSERT_TRUE(
                    waitUntil([&] { return acknowledgedInStateFile(dir.sub("send.state"), kBase + 19); }, kHang))
                    << first.log();
            }
            first.signal(c.stopSignal);
            ASSERT_NE(first.wait(kExitHang), -1);
        }
        ASSERT_EQ(generate(kStart + 200, 10), 0) << out;
        Process second(argv, dir.sub("send.log"));
        auto onSecond = [&] {
            std::vector<FakeConsumer::Received> frames;
            for (const auto& f : consumer.data())
                if (f.connection > 1) frames.push_back(f);
            return frames;
        };
        // Every packet from the resumed position on, in order, up to the newest (29).
        ASSERT_TRUE(waitUntil(
            [&] {
                auto numbers = sequencesFrom(onSecond());
                return !numbers.empty() && numbers.back() == 29;
            },
            kHang))
            << second.log();
        std::vector<int64_t> numbers = sequencesFrom(onSecond());
        if (c.firstAfterRestart >= 0) {
            EXPECT_EQ(numbers.front(), c.firstAfterRestart);
        } else {
            // A kill between two writes of the state file: the packets since the last write
            // are sent again, none is skipped.
            EXPECT_GE(numbers.front(), 0);
            EXPECT_LE(numbers.front(), 20);
        }
        for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers.front() + int64_t(i));
        second.signal(SIGTERM);
        EXPECT_EQ(second.wait(kExitHang), 0);
    }
}

// A consumer that kept nothing it was sent after number 9 (a receiver that hung before it
// stored the frames and was then restarted) gets them from a transmitter that was stopped
// or killed meanwhile: what the consumer had not acknowledged is in the state file, and
// the restarted transmitter sends it again beside new data.
TEST(TransmitterRestart, SendsAgainWhatTheConsumerHadNotAcknowledged) {
    for (int stopSignal : {SIGTERM, SIGKILL}) {
        for (const char* saveInterval : {"0", "1"}) {
            SCOPED_TRACE(std::string(stopSignal == SIGTERM ? "stopped" : "killed") + ", saved every " + saveInterval +
                         " s");
            TempDir dir;
            std::string lumo = dir.sub("A");
            std::string out;
            ASSERT_EQ(tvstest::runToEnd({LUMO_BIN, "create", lumo}, dir.sub("lumo.log"), out), 0) << out;
            auto generate = [&](long start, int frames) { return generateFrames(dir, lumo, start, frames, out); };
            tvstest::writeFile(dir.sub("send.pf"), std::string("time_intervals_sec &Arr{\n internal_timeout 0.2\n") +
                                                       " statefile_save_interval " + saveInterval + "\n}\n");
            std::vector<std::string> argv{TARVOSEND_BIN, "-p", dir.sub("send"), "-S", dir.sub("send.state"), lumo};
            ASSERT_EQ(generate(kStart, 20), 0) << out;
            {
                FakeConsumer hung;  // keeps what it reads, but stands for one that kept nothing after 9
                auto args = argv;
                args.push_back("localhost:" + str(hung.port()));
                Process first(args, dir.sub("send.log"));
                ASSERT_TRUE(waitUntil([&] { return hung.dataCount() >= 20; }, kHang)) << first.log();
                ASSERT_TRUE(hung.acknowledge(kBase, kBase + 9));
                ASSERT_TRUE(waitUntil([&] { return acknowledgedInStateFile(dir.sub("send.state"), kBase + 9); }, kHang))
                    << first.log();
                first.signal(stopSignal);
                ASSERT_NE(first.wait(kExitHang), -1);
            }
            ASSERT_EQ(generate(kStart + 200, 10), 0) << out;
            FakeConsumer restarted;
            auto args = argv;
            args.push_back("localhost:" + str(restarted.port()));
            Process second(args, dir.sub("send.log"));
            std::set<int64_t> expected;
            for (int64_t n = 10; n < 30; ++n) expected.insert(n);
            auto got = [&] {
                std::set<int64_t> numbers;
                for (const auto& frame : restarted.data()) numbers.insert(frame.sequence - kBase);
                return numbers;
            };
            EXPECT_TRUE(waitUntil([&] { return got().size() >= expected.size(); }, kHang)) << second.log();
            usleep(300 * 1000);
            EXPECT_EQ(got(), expected) << second.log();
            second.signal(SIGTERM);
            EXPECT_EQ(second.wait(kExitHang), 0);
        }
    }
}

// The text of the first state file that a process writes, read from a FIFO laid where the
// file is written before it is renamed into place (the write itself then fails, which the
// process only complains about); empty when none came within the limit.
std::string firstStateFileWrite(const std::string& statefile, double limitSeconds) {
    const std::string temporary = statefile + "+";
    if (::mkfifo(temporary.c_str(), 0600) != 0) return {};
    int fd = ::open(temporary.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limitSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) text.append(buffer, static_cast<size_t>(n));
        else if (n == 0 && !text.empty()) break;  // the writer is done
        else if (n == 0) usleep(10 * 1000);       // no writer yet
    }
    ::close(fd);
    return text;
}

// A transmitter killed right after its first write of the state file, which holds the read
// position past the first packet it took: the packet was never sent, and the consumer
// (restarted, its frame set beginning at the next frame) never heard of it. The file that
// such a kill leaves must tell the next process to send the packet: the first write of
// the positions holds what to send again.
TEST(TransmitterRestart, KilledRightAfterItsFirstWriteOfTheStateFileLosesNoFrame) {
    TempDir dir;
    std::string lumo = dir.sub("A");
    std::string out;
    ASSERT_EQ(tvstest::runToEnd({LUMO_BIN, "create", lumo}, dir.sub("lumo.log"), out), 0) << out;
    auto generate = [&](long start, int frames) { return generateFrames(dir, lumo, start, frames, out); };
    tvstest::writeFile(dir.sub("send.pf"),
                       "time_intervals_sec &Arr{\n internal_timeout 0.2\n"
                       " statefile_save_interval 0\n}\n");
    const std::string statefile = dir.sub("send.state");
    std::vector<std::string> argv{TARVOSEND_BIN, "-p", dir.sub("send"), "-S", statefile, lumo};
    const int kFrames = 10;
    ASSERT_EQ(generate(kStart, kFrames), 0) << out;
    std::string firstWrite;
    {
        FakeConsumer first;
        auto args = argv;
        args.push_back("localhost:" + str(first.port()));
        Process send(args, dir.sub("send.log"));
        firstWrite = firstStateFileWrite(statefile, kHang);
        send.signal(SIGKILL);
        ASSERT_NE(send.wait(kExitHang), -1);
    }
    ASSERT_FALSE(firstWrite.empty()) << tvstest::readFile(dir.sub("send.log"));
    // What the kill right after that write would have left.
    std::filesystem::remove(statefile + "+");
    tvstest::writeFile(statefile, firstWrite);

    FakeConsumer restarted;
    auto args = argv;
    args.push_back("localhost:" + str(restarted.port()));
    Process second(args, dir.sub("send.log"));
    auto got = [&] {
        std::set<int64_t> numbers;
        for (const auto& frame : restarted.data()) numbers.insert(frame.sequence - kBase);
        return numbers;
    };
    // The position is past frame 0: the rest comes as current data.
    ASSERT_TRUE(waitUntil([&] { return got().count(kFrames - 1) != 0; }, kHang)) << second.log();
    ASSERT_EQ(got().count(0), 0u) << "frame 0 was read again: the kill left nothing to lose\n" << firstWrite;
    // The consumer's frame set begins at the first frame it got.
    ASSERT_TRUE(restarted.acknowledge(kBase + 1, kBase + kFrames - 1));
    const int64_t kMarker = kFrames + 10;
    ASSERT_EQ(generate(kStart + kMarker * 10, 1), 0) << out;
    ASSERT_TRUE(waitUntil([&] { return got().count(kMarker) != 0; }, kHang)) << second.log();
    EXPECT_TRUE(waitUntil([&] { return got().count(0) != 0; }, 2.0))
        << "frame 0 lost; the state file left by the kill:\n"
        << firstWrite << second.log();
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait(kExitHang), 0);
}

// SIGTERM stops the transmitter with status 0 whatever it is doing; a connected consumer is
// told with an Alert.
TEST_F(TransmitterTest, StopsOnSigtermInEveryState) {
    enum class Peer { Consumer, Refused, Hanging };
    struct Case {
        const char* name;
        Peer peer;
        const char* waitForLine;  // in the log before the signal
    };
    const Case cases[] = {
        {"connected to a consumer", Peer::Consumer, "Initiated connection with assigned port"},
        {"connection refused", Peer::Refused, "Error connecting to data consumer"},
        {"connect hangs on a full backlog", Peer::Hanging, "Initiating CD11 connection to well-known port"},
    };
    generate(kStart, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(sub("send.log"));
        std::unique_ptr<FakeConsumer> consumer;
        std::unique_ptr<FullBacklog> backlog;
        unsigned short port = 0;
        if (c.peer == Peer::Consumer) port = (consumer = std::make_unique<FakeConsumer>())->port();
        if (c.peer == Peer::Refused) port = tvstest::freePorts(1);
        if (c.peer == Peer::Hanging) port = (backlog = std::make_unique<FullBacklog>())->port();

        auto send = startSend({"-vv"}, "localhost:" + str(port));
        ASSERT_TRUE(waitUntil([&] { return sendLog().find(c.waitForLine) != std::string::npos; }, kHang)) << sendLog();
        if (c.peer == Peer::Consumer) {
            ASSERT_TRUE(waitUntil([&] { return consumer->dataCount() == 3; }, kHang));
        }
        if (c.peer == Peer::Hanging) usleep(500 * 1000);  // let the connect begin
        EXPECT_EQ(stop(*send), 0) << sendLog();
        EXPECT_NE(sendLog().find("Thread finished"), std::string::npos) << sendLog();
        if (c.peer == Peer::Consumer) {
            EXPECT_TRUE(waitUntil([&] { return !consumer->alerts().empty(); }, kHang));
            EXPECT_EQ(consumer->alerts(), std::vector<std::string>{kAlert});
        }
        if (c.peer == Peer::Hanging) {
            EXPECT_EQ(sendLog().find("Connected to data-consumer via well-known port"), std::string::npos);
        }
    }
}

// A consumer that closes every connection as soon as the ConnRequest has come in, as one
// that refuses the station does: the transmitter says so and names what to check.
TEST_F(TransmitterTest, ConsumerThatClosesOnTheConnRequestIsExplained) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::atomic<bool> done{false};
    std::thread refuser([&] {
        while (!done) {
            pollfd waiting{listener, POLLIN, 0};
            if (::poll(&waiting, 1, 100) <= 0) continue;
            int connection = ::accept(listener, nullptr, nullptr);
            if (connection < 0) continue;
            pollfd request{connection, POLLIN, 0};
            char bytes[256];
            if (::poll(&request, 1, 5000) > 0) (void)::recv(connection, bytes, sizeof bytes, 0);
            ::close(connection);
        }
    });

    auto send = startSend({}, "localhost:" + str(ntohs(address.sin_port)));
    EXPECT_TRUE(waitUntil(
        [&] { return sendLog().find("closed the connection without answering the ConnRequest") != std::string::npos; },
        kHang))
        << sendLog();
    EXPECT_NE(sendLog().find("Check that the consumer accepts station 'ABC', station_type 'XXX' (consumers commonly "
                             "accept only IDC or IMS) and frame_creator 'TARVOSND'"),
              std::string::npos)
        << sendLog();
    EXPECT_EQ(stop(*send), 0) << sendLog();
    done = true;
    refuser.join();
    ::close(listener);
}

// A transmitter whose lumo stays empty sends nothing, however long: the receiver keeps its
// connection while it has places to spare, and only once the transmitter has been idle
// past idle_limit and a new station needs its place does it close the connection, with
// an Alert.
TEST_F(TransmitterTest, QuietTransmitterKeepsItsPlaceUntilANewcomerNeedsIt) {
    constexpr double kQuietSec = 12.0;
    constexpr const char* kConnected = "Connected to data-consumer assigned port";
    constexpr const char* kAlerted = "Received 'Alert' frame";
    makeLumo(b());
    tvstest::writeFile(sub("take.pf"),
                       "max_connections 2\n"
                       "time_intervals_sec &Arr{\n"
                       "    internal_timeout 0.2\n"
                       "    acknack_interval 0.5\n"
                       "    idle_limit 3\n"
                       "}\n");
    unsigned short port = tvstest::freePorts(3);
    auto take = startTake(port);
    auto send = startSend({"-v"}, "localhost:" + str(port));
    ASSERT_TRUE(waitUntil([&] { return sendLog().find(kConnected) != std::string::npos; }, kHang)) << sendLog();
    auto count = [](const std::string& text, const std::string& part) {
        long found = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
        return found;
    };
    // A place is free all along: a quiet transmitter is not cut.
    std::this_thread::sleep_for(std::chrono::duration<double>(kQuietSec));
    EXPECT_EQ(count(sendLog(), kConnected), 1) << sendLog();
    EXPECT_EQ(count(sendLog(), kAlerted), 0) << sendLog();

    // Two newcomers: the first takes the free place, the second needs the transmitter's.
    testConfig();
    std::vector<std::unique_ptr<CD11ConnectedSocket>> newcomers;
    for (const char* station : {"NEW1", "NEW2"}) {
        CD11ConnectedSocket wellKnown(0x7f000001, port, 5.0);
        wellKnown.sendCD11Frame(std::make_shared<CD11Frame>(CD11FrameType::ConnRequest, station, "IDC",
                                                            wellKnown.getLocalIP(), wellKnown.getLocalPort()));
        std::shared_ptr<CD11Frame> answer;
        ASSERT_NO_THROW(answer = wellKnown.recvCD11Frame()) << station << "\n" << tvstest::readFile(sub("take.log"));
        ASSERT_EQ(answer->header()->frameType(), CD11FrameType::ConnResponse);
        newcomers.push_back(
            std::make_unique<CD11ConnectedSocket>(0x7f000001, answer->crsPayload()->responderPort(), 5.0));
    }
    EXPECT_TRUE(waitUntil([&] { return sendLog().find(kAlerted) != std::string::npos; }, kHang)) << sendLog();
    EXPECT_NE(tvstest::readFile(sub("take.log")).find("Closing the connection of station 'ABC'"), std::string::npos)
        << tvstest::readFile(sub("take.log"));
    newcomers.clear();
    EXPECT_EQ(stop(*send), 0);
    EXPECT_EQ(stop(*take), 0);
}

struct CommandLineCase {
    std::vector<std::string> args;  // "@" stands for the test folder
    const char* message;
    int status;
};

// Each start-up error ends the program with its message: a bad command line with status 2,
// any other error with status 1.
TEST_F(TransmitterTest, CommandLineErrors) {
    tvstest::writeFile(sub("zero.pf"), "time_intervals_sec &Arr{\n establishment_maxwait 0\n}\n");
    const char* kForm = "cd11_data_consumer argument must be in the form 'hostname:port'";
    const CommandLineCase cases[] = {
        {{}, "command-line is missing both lumoname and cd11_data_consumer", 2},
        {{"A"}, "command-line is missing either lumoname or cd11_data_consumer", 2},
        {{"A", "host:1", "extra"}, "too many arguments on command-line -- not understood", 2},
        {{"A", "host"}, kForm, 2},
        {{"A", "a:b:1"}, kForm, 2},
        {{"A", "host:"}, kForm, 2},
        {{"A", "host:abc"}, kForm, 2},
        {{"A", "host:0"}, kForm, 2},
        {{"A", "host:70000"}, kForm, 2},
        {{"-x", "A", "host:1"}, "unknown option '-x'", 2},
        {{"A", "host:1", "-m"}, "-m needs a value", 2},
        {{"-p", "@/absent", "A", "host:1"}, "Failed to read parameter-file '@/absent'", 1},
        {{"-p", "@/zero", "A", "host:1"}, "must be a number of seconds of at least 1, not '0'", 1},
        {{"-p", "@/send", "@/no-such-lumo", "host:1"}, "Failed to get lumotag for 'datalumo': ", 1},
    };
    for (const CommandLineCase& c : cases) {
        std::vector<std::string> argv{TARVOSEND_BIN};
        for (std::string arg : c.args) {
            if (arg.rfind("@", 0) == 0) arg = m_dir.path() + arg.substr(1);
            argv.push_back(arg);
        }
        std::string message = c.message;
        if (message.find("'@") != std::string::npos) message.replace(message.find("'@") + 1, 1, m_dir.path());
        std::string out;
        int status = tvstest::runToEnd(argv, sub("cmdline.log"), out, kHang);
        SCOPED_TRACE(out);
        EXPECT_EQ(status, c.status) << message;
        EXPECT_NE(out.find(message), std::string::npos) << message;
    }
}

}  // namespace
