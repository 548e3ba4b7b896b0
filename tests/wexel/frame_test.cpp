// Frames: building, round trips through bytes, header fields, dumps.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "cd11_gapset.h"
#include "keld/process.h"
#include "wexel_test_util.h"

using namespace wexeltest;

namespace {

class FrameTest : public ::testing::Test {
protected:
    // Every test starts with the configuration set up, so built frames carry the configured
    // creator and destination, shown as TEST and 0 in the dumps.
    void SetUp() override { testConfig(); }
};

TEST_F(FrameTest, BuildingConstructorRefusesAnotherType) {
    struct Case {
        std::function<void()> build;
        std::string text;
    };
    GapSet gaps("TEST:0");
    // Each building constructor serves one frame type and refuses any other. Its message names the
    // type asked for and its own type, and an unnamed value such as 12 appears as
    // UNKNOWN(type=12).
    const std::vector<Case> cases = {
        {[] { CD11Frame f(CD11FrameType::Data, std::string("hello")); },
         "Cannot create CD11 Frame type 'Data' with 'Alert' Frame constructor"},
        {[] { CD11Frame f(CD11FrameType::Alert, "A", "B", 1, 2); },
         "Cannot create CD11 Frame type 'Alert' with 'ConnRequest' Frame constructor"},
        {[] { CD11Frame f(CD11FrameType::ConnRequest, 1, 2); },
         "Cannot create CD11 Frame type 'ConnRequest' with 'ConnResponse' Frame constructor"},
        {[] { CD11Frame f(CD11FrameType::OptionResponse, 1, 1, "A"); },
         "Cannot create CD11 Frame type 'OptionResponse' with 'OptionRequest' Frame constructor"},
        {[] { CD11Frame f(CD11FrameType::OptionRequest, static_cast<CD11OptionRequestPayload*>(nullptr)); },
         "Cannot create CD11 Frame type 'OptionRequest' with 'OptionResponse' Frame constructor"},
        {[&gaps] { CD11Frame f(CD11FrameType::Data, &gaps); },
         "Cannot create CD11 Frame type 'Data' with 'AckNack' Frame constructor"},
        {[] { CD11Frame f(static_cast<CD11FrameType>(12), std::shared_ptr<QelLumoPacket>()); },
         "Cannot create CD11 Frame type 'UNKNOWN(type=12)' with 'Data' Frame constructor"},
    };
    for (const auto& c : cases) {
        try {
            c.build();
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (const Cd11Exception& e) {
            EXPECT_EQ(e.what(), c.text);
        }
    }
}

TEST_F(FrameTest, TypeNames) {
    struct Case {
        int type;
        bool quoted;
        const char* name;
    };
    // The quoted flag wraps the name in single quotes. -1 is 'Unassigned', and unnamed numbers
    // such as 0, 12 and INT_MIN print as UNKNOWN with their full signed value.
    const Case cases[] = {
        {-1, true, "'Unassigned'"},      {1, false, "ConnRequest"},
        {2, false, "ConnResponse"},      {3, false, "OptionRequest"},
        {4, false, "OptionResponse"},    {5, true, "'Data'"},
        {6, false, "AckNack"},           {7, false, "Alert"},
        {8, false, "CommandRequest"},    {9, false, "CommandResponse"},
        {13, false, "CD1Encapsulation"}, {12, false, "UNKNOWN(type=12)"},
        {0, true, "'UNKNOWN(type=0)'"},  {INT_MIN, false, "UNKNOWN(type=-2147483648)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CD11Frame::type2string(static_cast<CD11FrameType>(c.type), c.quoted), c.name) << c.type;
}

TEST_F(FrameTest, Pad4) {
    // pad4 rounds up to the next multiple of 4: 1 and 3 give 4, 5 gives 8, 13 gives 16. At the
    // top, INT_MAX gives INT_MAX - 3, the largest multiple of 4 that fits in an int.
    const std::pair<int, int> cases[] = {{0, 0},
                                         {1, 4},
                                         {3, 4},
                                         {4, 4},
                                         {5, 8},
                                         {13, 16},
                                         {-1, 4},
                                         {-4, -4},
                                         {INT_MAX, INT_MAX - 3},
                                         {INT_MAX - 3, INT_MAX - 3}};
    for (auto [n, padded] : cases) EXPECT_EQ(CD11Frame::pad4(n), padded) << n;
}

// Every built type goes to bytes and back unchanged, with the same fields.
TEST_F(FrameTest, BuiltFramesRoundTripThroughBytes) {
    // Tracking 100, 101, 104, 105 and 109 leaves gaps in the set, so the AckNack carries a
    // non-empty gap list.
    GapSet gaps("TEST:0");
    for (int64_t n : {100, 101, 104, 105, 109}) gaps.track("TEST:0", n);
    // builtFrames gives a ConnRequest, ConnResponse, OptionRequest, OptionResponse and Alert, in
    // that order. The AckNack is added here.
    auto frames = builtFrames();
    frames.push_back(std::make_shared<CD11Frame>(CD11FrameType::AckNack, &gaps));
    for (const auto& built : frames) {
        SCOPED_TRACE(built->frameTypeString(false));
        std::ostringstream out;
        // write serialises the frame and frameFromBytes reads it back through the reader, so every
        // byte and field is compared after a full trip.
        built->write(out);
        auto back = frameFromBytes(out.str());
        EXPECT_EQ(bytesOf(*back), bytesOf(*built));
        EXPECT_EQ(back->header()->frameType(), built->header()->frameType());
        EXPECT_EQ(back->frameSetName(), "TEST:0");
        // The header is 36 bytes and the trailer 16. A 32-byte payload therefore gives trailer
        // offset 68 and frame size 84, as the ConnRequest dump shows.
        EXPECT_EQ(back->header()->trailerOffset(), 36 + back->payload()->payloadSize());
        EXPECT_EQ(back->frameSize(), 52 + back->payload()->payloadSize());
        EXPECT_EQ(back->header()->sequenceNumber(), 0);
        EXPECT_EQ(back->header()->seriesNumber(), 0);
        EXPECT_EQ(back->payload()->toString(), built->payload()->toString());
        EXPECT_EQ(back->frameSize() % 4, 0);
    }
}

// A thread keeps the buffers of the frames it drops for its next ones: a new frame still
// starts as zero bytes, grown areas are zero, and a frame read into a kept buffer holds
// exactly its own bytes, whatever larger or smaller frames the buffer held before.
TEST_F(FrameTest, KeptBuffersLeaveNothingOfTheirLastFrame) {
    // Payload bytes are all 0xA5, so anything left from an earlier frame shows up as a non-zero
    // byte.
    auto filled = [](int n) { return std::string(static_cast<size_t>(n), '\xA5'); };
    std::vector<std::string> wires;
    // The sizes alternate large and small, so each kept buffer in turn follows frames both larger
    // and smaller than the next one.
    for (int payload : {4000, 8, 60000, 1200, 8}) {
        CD11Frame f(CD11FrameType::Alert, filled(payload));
        std::ostringstream out;
        f.write(out);
        wires.push_back(out.str());
    }
    for (int round = 0; round < 3; ++round) {
        for (const std::string& wire : wires) {
            { auto dropped = frameFromBytes(wire); }  // leaves its buffer to the thread
            CD11Frame empty;
            // A default frame is 52 zero bytes: the 36-byte header and 16-byte trailer with no
            // payload.
            EXPECT_EQ(bytesOf(empty), std::string(52, '\0'));
            empty.resizePayload(5000);
            // Growing the payload to 5000 bytes must add only zeros, even when the kept buffer
            // once held the 60000-byte 0xA5 frame.
            EXPECT_EQ(bytesOf(empty), std::string(5052, '\0'));
            auto again = frameFromBytes(wire);
            // A frame read into a kept buffer must be exactly its wire bytes, with no tail from a
            // longer earlier frame.
            EXPECT_EQ(bytesOf(*again), wire);
        }
        // The same in reverse order: small buffers are kept when large frames come.
        std::reverse(wires.begin(), wires.end());
    }
}

TEST_F(FrameTest, AckNackKeepsTheGapSet) {
    GapSet gaps("TARVOSND:0");
    for (int64_t n : {100, 101, 104, 105, 109}) gaps.track("TARVOSND:0", n);
    CD11Frame built(CD11FrameType::AckNack, &gaps);
    std::ostringstream out;
    built.write(out);
    auto back = frameFromBytes(out.str());
    // gapSet builds a new set from the received payload, and the unique_ptr owns and frees it.
    std::unique_ptr<GapSet> rebuilt(back->acknackPayload()->gapSet());
    EXPECT_EQ(rebuilt->frameSet(), "TARVOSND:0");
    EXPECT_EQ(rebuilt->lowestSeqNo(), gaps.lowestSeqNo());
    EXPECT_EQ(rebuilt->highestSeqNo(), gaps.highestSeqNo());
    ASSERT_EQ(rebuilt->nGaps(), gaps.nGaps());
    // Each gap must come back with the same bounds in the same order.
    for (int i = 0; i < gaps.nGaps(); ++i) EXPECT_EQ(rebuilt->getGap(i), gaps.getGap(i));
}

TEST_F(FrameTest, SeriesNumberIsOnlyForDataFrames) {
    // series_number is set to 3, yet every built frame here is of a non-Data type, so each keeps
    // series and sequence 0.
    ScopedParam series("series_number", 3);
    for (const auto& frame : builtFrames()) {
        EXPECT_EQ(frame->header()->seriesNumber(), 0) << frame->frameTypeString(false);
        EXPECT_EQ(frame->header()->sequenceNumber(), 0);
    }
}

TEST_F(FrameTest, TypedAccessorsYieldOnlyTheirClass) {
    // Each typed accessor returns its payload only for its own class and null for the others.
    // Indices 0 to 4 are ConnRequest, ConnResponse, OptionRequest, OptionResponse and Alert.
    auto frames = builtFrames();
    EXPECT_NE(frames[0]->crqPayload(), nullptr);
    EXPECT_NE(frames[1]->crsPayload(), nullptr);
    EXPECT_NE(frames[2]->orqPayload(), nullptr);
    EXPECT_NE(frames[3]->orsPayload(), nullptr);
    EXPECT_NE(frames[4]->alertPayload(), nullptr);
    for (const auto& frame : frames) {
        EXPECT_EQ(frame->dataPayload(), nullptr);
        EXPECT_EQ(frame->acknackPayload(), nullptr);
    }
    EXPECT_EQ(frames[4]->crqPayload(), nullptr);
    EXPECT_EQ(frames[0]->alertPayload(), nullptr);
}

TEST_F(FrameTest, CreatorAndDestinationFields) {
    struct Case {
        std::string creator, destination;
        std::string readCreator, readDestination, setName;
    };
    // Creator and destination read back at most 8 bytes, stopping at the first NUL. ABCDEFGHIJ
    // becomes ABCDEFGH, AB-NUL-CD becomes AB, an empty creator gives set name ":0", and the set
    // name joins the two with ':'.
    const Case cases[] = {
        {"TEST", "0", "TEST", "0", "TEST:0"},
        {"ABCDEFGHIJ", "DESTINATIONS", "ABCDEFGH", "DESTINAT", "ABCDEFGH:DESTINAT"},
        {"", "0", "", "0", ":0"},
        {std::string("AB\0CD", 5), "X", "AB", "X", "AB:X"},
    };
    for (const auto& c : cases) {
        ScopedParam creator("frame_creator", c.creator);
        ScopedParam destination("frame_destination", c.destination);
        CD11Frame frame(CD11FrameType::Alert, "x");
        EXPECT_EQ(frame.header()->frameCreator(), c.readCreator);
        EXPECT_EQ(frame.header()->frameDestination(), c.readDestination);
        EXPECT_EQ(frame.frameSetName(), c.setName);
    }
}

TEST_F(FrameTest, HeaderFieldReadStopsAtFirstNul) {
    CD11Frame frame(CD11FrameType::Alert, "x");
    // The creator field is the 8 bytes at header offset 8. Raw bytes are written there directly,
    // bypassing the setter.
    unsigned char* creator = frame.headerBufPtr() + 8;
    const unsigned char raw[8] = {'A', 'B', 0, 'X', 'Y', 'Z', 'W', 'V'};
    std::copy(raw, raw + 8, creator);
    EXPECT_EQ(frame.header()->frameCreator(), "AB");
}

TEST_F(FrameTest, EpochToSequence) {
    struct Case {
        double time;
        int modulo;
        int64_t sequence;
    };
    // The sequence is the time divided by the modulo and truncated toward zero. 1500000019.5 / 10
    // gives 150000001, and -15.5 / 10 = -1.55 gives -1, not -2. With modulo 1, 9.0e18 converts
    // exactly.
    const Case cases[] = {
        {1500000009.999, 10, 150000000},
        {1500000010.0, 10, 150000001},
        {1500000019.5, 10, 150000001},
        {-15.5, 10, -1},
        {0.0, 10, 0},
        {1500000019.5, 1, 1500000019},
        {9.0e18, 1, 9000000000000000000LL},
    };
    CD11Frame frame(CD11FrameType::Alert, "x");
    for (const auto& c : cases) {
        ScopedParam modulo("epoch_to_sequence_modulo_sec", c.modulo);
        EXPECT_EQ(frame.header()->epochToSequence(c.time), c.sequence) << c.time;
    }
}

TEST_F(FrameTest, EpochToSequenceRefusesWhatCannotBeANumber) {
    CD11Frame frame(CD11FrameType::Alert, "x");
    // A modulo of 0 or below is refused instead of being used as a divisor.
    for (int modulo : {0, -10}) {
        ScopedParam param("epoch_to_sequence_modulo_sec", modulo);
        EXPECT_THROW(frame.header()->epochToSequence(1500000000.0), Cd11Exception) << modulo;
    }
    // NaN, infinity and plus or minus 1e19 lie outside the int64 range of about plus or minus
    // 9.22e18, and are refused instead of converted.
    for (double time : {std::nan(""), std::numeric_limits<double>::infinity(), 1e19, -1e19})
        EXPECT_THROW(frame.header()->epochToSequence(time), Cd11Exception) << time;
}

// The whole dump of one frame, and the payload dumps of the other types.
TEST_F(FrameTest, DumpsCarryTheirLabels) {
    auto frames = builtFrames();
    const CD11Frame& crq = *frames[0];
    // The CRC is read from the frame itself because it depends on every byte. Trailer offset 68 is
    // the 36-byte header plus the 32-byte payload, and 84 adds the 16-byte trailer.
    std::string expected =
        "Made CD11Frame:\n\n"
        "\n"
        "\tFrame header for 'ConnRequest' frame:\n"
        "\t\tFrame Type\t\t'ConnRequest' (1)\n"
        "\t\tTrailer Offset\t\t68\n"
        "\t\tFrame Creator\t\tTEST\n"
        "\t\tFrame Destination\t0\n"
        "\t\tSequence Number\t\t0\n"
        "\t\tSeries Number\t\t0\n"
        "\t\tHeader Size\t\t36\n"
        "\t\tHeader Padding (%4)\t0 => PASS\n"
        "\tFrame payload\n"
        "\t\tMajor Version\t\t3\n"
        "\t\tMinor Version\t\t4\n"
        "\t\tStation Name\t\tABCD\n"
        "\t\tStation Type\t\tIDC\n"
        "\t\tService Type\t\tTCP\n"
        "\t\tRequester IP Address\t167772165\n"
        "\t\tRequester IP Dot-Dec.\t10.0.0.5\n"
        "\t\tRequester Port\t\t4242\n"
        "\t\tSecond IP Address\t0\n"
        "\t\tSecond Port\t\t0\n"
        "\t\tCRq Payload size:\t32 bytes\n"
        "\t\tCRq Payload (size%4):\t0 => PASS\n"
        "\tFrame trailer:\n"
        "\t\tAuth Key Identifier\t0\n"
        "\t\tAuth Size\t\t0\n"
        "\t\tAuth Value\t\n"
        "\t\tCRC\t\t\t" +
        std::to_string(crq.trailer()->commCRC()) +
        "\n"
        "\t\tTrailer Size\t\t16\n"
        "\t\tTrailer Padding (%4)\t0 => PASS\n"
        "\n\tFrame metrics:\n\n"
        "\t\tCD11 Frame size:\t84 bytes\n"
        "\t\tCD11 Frame (size%4):\t0 => PASS\n";
    EXPECT_EQ(crq.toString("Made CD11Frame"), expected);
    // Without a label, the dump is the same minus the label line and the blank line after it.
    EXPECT_EQ(crq.toString(), expected.substr(std::string("Made CD11Frame:\n\n").size()));

    EXPECT_EQ(frames[1]->payload()->toString(),
              "\tFrame payload\n"
              "\t\tMajor Version\t\t3\n"
              "\t\tMinor Version\t\t4\n"
              "\t\tResponder Name\t\t\n"
              "\t\tResponder Type\t\t\n"
              "\t\tService Type\t\tTCP\n"
              "\t\tResponder IP Address\t-1073741311\n"
              "\t\tResponder IP Dot-Dec.\t192.0.2.1\n"
              "\t\tResponder Port\t\t12477\n"
              "\t\tSecond IP Address\t0\n"
              "\t\tSecond Port\t\t0\n"
              "\t\tCRs Payload size:\t32 bytes\n"
              "\t\tCRs Payload (size%4):\t0 => PASS\n");
    EXPECT_EQ(frames[2]->payload()->toString(),
              "\tFrame payload\n"
              "\t\tOption Count\t\t1\n"
              "\t\tOption 1 Type\t\t1\n"
              "\t\tOption 1 Size\t\t5\n"
              "\t\tOption 1 Request\tABCDE\n"
              "\t\tORq Payload size:\t20 bytes\n"
              "\t\tORq Payload (size%4):\t0 => PASS\n");
    EXPECT_EQ(frames[3]->payload()->toString(),
              "\tFrame payload\n"
              "\t\tOption Count\t\t1\n"
              "\t\tOption 1 Type\t\t1\n"
              "\t\tOption 1 Size\t\t5\n"
              "\t\tOption 1 Response\tABCDE\n"
              "\t\tORs Payload size:\t20 bytes\n"
              "\t\tORs Payload (size%4):\t0 => PASS\n");
    // The 20-byte payload for a 13-byte message equals 4 plus pad4(13) = 16.
    EXPECT_EQ(frames[4]->payload()->toString(),
              "\tFrame payload\n"
              "\t\tMessage Size\t\t13\n"
              "\t\tMessage\t\t\t'Shutting down'\n"
              "\t\tAlert Payload size:\t20 bytes\n"
              "\t\tAlert Payload (size%4):\t0 => PASS\n");
}

// A peer's texts in a dump show their control bytes as \xNN, so that each stays on its own
// line of the dump (which the log writes line by line) and commands no terminal.
TEST_F(FrameTest, DumpsShowAPeersControlBytesEscaped) {
    // The station name and type hold a newline and an ESC. The creator is set to 8 bytes holding a
    // newline, an ESC and a terminal sequence.
    CD11Frame crq(CD11FrameType::ConnRequest, "AB\nC", "ID\x1b", 0x0a000005, 4242);
    crq.header()->frameCreator(std::string("EV\n\x1b[2JX", 8));
    CD11Frame alert(CD11FrameType::Alert, "bye\nx\x1b]0;y\x07");
    const std::string crqDump = crq.toString("Received CD11Frame");
    const std::string alertDump = alert.toString("Received CD11Frame");
    // Control bytes appear as backslash, x and two lower-case hex digits, so a newline shows as
    // \x0a.
    for (const char* shown :
         {"\t\tFrame Creator\t\tEV\\x0a\\x1b[2JX\n", "\t\tStation Name\t\tAB\\x0aC\n", "\t\tStation Type\t\tID\\x1b\n"})
        EXPECT_NE(crqDump.find(shown), std::string::npos) << shown << "\n" << crqDump;
    EXPECT_NE(alertDump.find("\t\tMessage\t\t\t'bye\\x0ax\\x1b]0;y\\x07'\n"), std::string::npos) << alertDump;
    // No raw ESC or BEL byte may remain anywhere in either dump.
    for (const std::string& dump : {crqDump, alertDump}) EXPECT_EQ(dump.find_first_of("\x1b\x07"), std::string::npos);
}

TEST_F(FrameTest, FrameWithoutPayloadClassDumpsNullPayload) {
    CD11Frame alert(CD11FrameType::Alert, "x");
    std::string bytes = bytesOf(alert);
    // Changing the type word at offset 0 to 8 changes the checksummed bytes, so fixCRC rewrites
    // the CRC for the reader to accept the frame.
    put32(bytes, 0, 8);  // CommandRequest
    fixCRC(bytes);
    auto frame = frameFromBytes(bytes);
    // The reader keeps the frame but has no payload class for this type, so payload() is null and
    // the dump says so.
    EXPECT_EQ(frame->payload(), nullptr);
    EXPECT_NE(frame->toString().find("Null payload\n"), std::string::npos);
    EXPECT_EQ(bytesOf(*frame), bytes);
}

// The lumo layer may change the largest packet size (atomically) while other threads read
// frames; the thread sanitizer build shows any plain access to it.
TEST_F(FrameTest, FramesAreReadWhileTheLumoLimitChanges) {
    std::string bytes = bytesOf(CD11Frame(CD11FrameType::Alert, "limit"));
    // The limit is saved here and restored after the changer stops, so later tests see the value
    // they started with.
    long saved = lumo_max_data_bytes();
    std::atomic<bool> done{false};
    std::thread changer([&] {
        // The other thread keeps switching the limit between 1 MiB and 2 MiB until the reads
        // finish.
        for (long i = 0; !done.load(); ++i) set_lumo_max_data_bytes((i % 2 ? 1L : 2L) << 20);
    });
    // All 200 reads must return the same bytes whichever limit is in force, since the small Alert
    // frame fits under both.
    for (int i = 0; i < 200; ++i) EXPECT_EQ(bytesOf(*frameFromBytes(bytes)), bytes);
    done = true;
    changer.join();
    set_lumo_max_data_bytes(saved);
}

}  // namespace
