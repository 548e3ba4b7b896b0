// Data payloads: real station frames read, turned into CD11 lumo packets and back, and
// hostile bodies refused.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Pkt.h"
#include "cd11.h"
#include "cd11_gapset.h"
#include "datapath_util.h"
#include "keld/tbl.h"
#include "qel/lumo.h"

namespace {

using datapath::Bytes;
using fixtures::epochOf;
using fixtures::framesDir;

// Sequence number of the first BOSA fixture frame. expectedOf counts BOSA nominal times from it,
// and the sparse-frame test expects it as the lowest number tracked.
constexpr int64_t kFirstBosaSequence = 6224716;
// Seconds added to the expected BOSA nominal time for each sequence step past kFirstBosaSequence.
constexpr int kBosaSecondsPerFrame = 10;

// Owns a Tbl of C strings returned by the frame library and frees it on destruction, with each
// item passed to std::free. A null list is allowed and reads as empty.
struct Lines {
    Tbl* list;
    explicit Lines(Tbl* adopted) : list(adopted) {}
    ~Lines() {
        if (list) list_free(list, std::free);
    }
    // Copies each item out as a std::string in list order. The null check in the loop condition
    // makes a null list give an empty vector.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (long i = 0; list && i < list->count; ++i) out.push_back(static_cast<const char*>(list_get(list, i)));
        return out;
    }
};

// A fixture frame read through the frame library (the signed one without verification).
std::shared_ptr<CD11Frame> readFixture(const std::filesystem::path& file) {
    // The configuration is set up before ScopedParam turns ignore_verify on, so the signed LBTB
    // frame can be read with no signing service.
    testConfig();
    ScopedParam noSignature("ignore_verify", 1);
    return datapath::readFrame(fixtures::readFile(file));
}

// What a fixture frame should hold: its nominal time in epoch seconds, and the channel line of
// each channel in body order.
struct Expected {
    double nominalTime;
    std::vector<std::string> lines;
};

// What the README of the fixture frames says of each folder.
Expected expectedOf(const std::filesystem::path& file, int64_t sequence) {
    // The folder above the file picks the station. LBTB/9720700.cd11 gives "LBTB", and any other
    // folder, such as BOSA-3min or BOSA-sparse, falls through to the BOSA expectations.
    std::string folder = file.parent_path().filename().string();
    if (folder == "LBTB")
        return {epochOf(2019, 6, 6, 17, 26, 0), {"LBTB1 SHZ BW", "LBTBB BHZ BW", "LBTBB BHN BW", "LBTBB BHE BW"}};
    // The BOSA time comes from the sequence number read from the frame. Sequence 6224717 gives
    // (6224717 - 6224716) * 10 = 10.0 seconds, and 6224716 gives 0.0.
    return {static_cast<double>((sequence - kFirstBosaSequence) * kBosaSecondsPerFrame),
            {"BOSA1 SHZ US", "BOSAB BHZ US", "BOSAB BHN US", "BOSAB BHE US"}};
}

// The fields of one channel subframe that the tests look at.
struct Subframe {
    // Site, channel and format come through getText. timeStamp keeps all 20 raw bytes so that
    // cd11_utc2epoch parses the field exactly as sent.
    std::string site, channel, format, timeStamp;
    int samples = 0, subframeTimeLength = 0;
};

// Walks the channel subframes of a body with the frame library's checked cursor; the walk
// must end exactly at the body's end.
std::vector<Subframe> subframesOf(const Bytes& body, int nchannels) {
    // The first skip jumps past everything before the subframes. cd11_first_subframe_offset
    // computes that offset from the channel count alone.
    cd11lib::WireCursor cursor(reinterpret_cast<const unsigned char*>(body.data()), static_cast<long>(body.size()),
                               "test");
    cursor.skip(cd11_first_subframe_offset(nchannels), "channel strings");
    std::vector<Subframe> subframes;
    for (int i = 0; i < nchannels; ++i) {
        int32_t length = cursor.i32("channel_length");
        // channel_length counts the bytes after the length field itself, so the subframe's end is
        // taken right after reading it; the check at the loop's end compares against it.
        long end = cursor.offset() + length;
        Subframe s;
        // Unread fields are skipped by their fixed widths so the cursor stays aligned with the
        // next field that is read.
        cursor.skip(8, "authentication offset and flags");
        s.site = cd11lib::getText(cursor.bytes(5, "site"), 5);
        s.channel = cd11lib::getText(cursor.bytes(3, "channel"), 3);
        cursor.skip(2, "location");
        s.format = cd11lib::getText(cursor.bytes(2, "data_format"), 2);
        cursor.skip(8, "calib and calper");
        s.timeStamp = std::string(reinterpret_cast<const char*>(cursor.bytes(20, "time_stamp")), 20);
        s.subframeTimeLength = cursor.i32("subframe_time_length");
        s.samples = cursor.i32("samples");
        int32_t statusSize = cursor.i32("channel_status_size");
        // A variable-size block takes its size rounded up by pad4 to a multiple of 4. A 5-byte
        // status block takes 8 bytes; a 4-byte one takes 4.
        cursor.skip(CD11Frame::pad4(statusSize), "channel_status_data");
        int32_t dataSize = cursor.i32("data_size");
        cursor.skip(CD11Frame::pad4(dataSize), "channel_data");
        cursor.skip(8, "subframe_count and authentication_key");
        int32_t authSize = cursor.i32("authentication_size");
        cursor.skip(CD11Frame::pad4(authSize), "authentication_value");
        // The walk over the fields must land exactly where channel_length says, so the length
        // field and the field widths used here must agree.
        EXPECT_EQ(cursor.offset(), end) << "subframe " << i << " ends where its channel_length says";
        subframes.push_back(s);
    }
    EXPECT_EQ(cursor.remaining(), 0) << "no bytes after the last subframe";
    return subframes;
}

// ------------------------------------------------------------------ real frames

TEST(DataFixtures, EveryFrameParsesAndTravelsThroughALumoPacketUnchanged) {
    auto files = fixtures::frameFiles();
    // The count pins the fixture set at 23 frames, so a missing or extra file fails before any
    // frame is checked.
    ASSERT_EQ(files.size(), 23u);
    for (const auto& file : files) {
        SCOPED_TRACE(fixtures::frameName(file));
        Bytes original = fixtures::readFile(file);
        Bytes body = fixtures::bodyOf(original);
        std::shared_ptr<CD11Frame> frame = readFixture(file);
        CD11DataPayload* data = frame->dataPayload();
        ASSERT_NE(data, nullptr);
        // The sequence number is taken from the frame bytes and sets the expected BOSA time.
        Expected expected = expectedOf(file, fixtures::sequenceOf(original));

        EXPECT_EQ(data->nChannels(), 4);
        EXPECT_EQ(data->channelStringCount(), 40);
        EXPECT_DOUBLE_EQ(data->nominalTime(), expected.nominalTime);
        EXPECT_EQ(Lines(data->channelStrings()).texts(), expected.lines);
        // get_cd11_channels reads the same lines straight from the raw body, so the library's
        // raw-body reader must agree with the parsed payload.
        EXPECT_EQ(Lines(get_cd11_channels(body.data(), static_cast<long>(body.size()))).texts(), expected.lines);
        std::vector<Subframe> subframes = subframesOf(body, 4);
        for (size_t i = 0; i < subframes.size(); ++i) {
            // The first 9 characters of a channel line are the 5-byte site, a blank and the 3-byte
            // channel, e.g. "LBTB1 SHZ" from "LBTB1 SHZ BW".
            EXPECT_EQ(subframes[i].site + " " + subframes[i].channel, expected.lines[i].substr(0, 9));
            EXPECT_EQ(subframes[i].format, "s4");
            EXPECT_EQ(subframes[i].samples, 400);
            EXPECT_EQ(subframes[i].subframeTimeLength, 10000);
            double first = 0.0;
            // cd11_utc2epoch returns 0 on success and writes the parsed time into first. Every
            // subframe must start exactly at the frame's nominal time.
            EXPECT_EQ(cd11_utc2epoch(subframes[i].timeStamp.c_str(), &first), 0);
            EXPECT_DOUBLE_EQ(first, expected.nominalTime);
        }

        // The source name is built only from the two arguments: network, '_', station and '/CD11'.
        std::shared_ptr<QelLumoPacket> packet = data->lumoPacket("XX", "STA");
        EXPECT_EQ(packet->getSrcname(), "XX_STA/CD11");
        EXPECT_EQ(packet->getPktid(), -1);
        EXPECT_EQ(packet->getSrcProgram(), testConfig().getString("program_name"));
        EXPECT_DOUBLE_EQ(packet->getTime(), expected.nominalTime);
        // The packet is an 8-byte header, one 48-byte record per channel, then the whole body. For
        // BOSA frame 6224717, whose body is 1960 bytes, that is 8 + 192 + 1960 = 2160.
        ASSERT_EQ(packet->getNbytes(), 8 + 4 * 48 + static_cast<int>(body.size()));
        EXPECT_EQ(be32_get(packet->getPktBuf()), 0u);
        EXPECT_EQ(be32_get(packet->getPktBuf() + 4), 4u);

        // A Data frame built from the packet must give back the body unchanged. Its sequence
        // number is the packet time divided by 10 and truncated, so BOSA time 10.0 becomes
        // sequence 1.
        CD11Frame again(CD11FrameType::Data, packet);
        EXPECT_EQ(datapath::payloadOf(again), body);
        EXPECT_EQ(again.header()->sequenceNumber(), static_cast<int64_t>(expected.nominalTime) / 10);
        // Reading the built frame's bytes back through the reader shows they form a Data frame the
        // reader accepts.
        std::shared_ptr<CD11Frame> reread = datapath::readFrame(datapath::bytesOf(again));
        ASSERT_NE(reread->dataPayload(), nullptr);
        EXPECT_EQ(datapath::payloadOf(*reread), body);
    }
}

TEST(DataFixtures, TheSparseFramesLeaveExactlyTheirTwoMissingNumbers) {
    testConfig();
    std::vector<std::shared_ptr<CD11Frame>> frames;
    // A connection's first frame on the data port is the OptionRequest, sequence number 0.
    frames.push_back(std::make_shared<CD11Frame>(CD11FrameType::OptionRequest, 1, 4, "BOSA"));
    for (const auto& file : fixtures::frameFiles("BOSA-sparse")) frames.push_back(readFixture(file));
    ASSERT_EQ(frames.size(), 5u);

    // The receiver lets the set track the Data frames only.
    GapSet set(frames[1]->frameSetName());
    for (const auto& frame : frames)
        if (frame->header()->frameType() == CD11FrameType::Data) set.track(frame);
    EXPECT_EQ(set.frameSet(), "TEST:0");
    // The sparse frames run from 6224716 to 6224721 with two numbers absent, and the set reports
    // these as one gap.
    EXPECT_EQ(set.lowestSeqNo(), 6224716);
    EXPECT_EQ(set.highestSeqNo(), 6224721);
    ASSERT_EQ(set.nGaps(), 1);
    // A gap's second bound is one past its last missing number. gap(6224718, 6224720) covers
    // 6224718 and 6224719, as the pops below confirm.
    EXPECT_EQ(set.getGap(0), gap(6224718, 6224720));

    // The receiver's AckNack carries them to the transmitter, which re-sends the highest first.
    CD11Frame acknack(CD11FrameType::AckNack, &set);
    // The AckNack goes through bytes and the reader, so the gap list is checked as the transmitter
    // would receive it. gapSet() returns a new set that the unique_ptr owns.
    std::shared_ptr<CD11Frame> received = datapath::readFrame(datapath::bytesOf(acknack));
    std::unique_ptr<GapSet> atTransmitter(received->acknackPayload()->gapSet());
    EXPECT_EQ(atTransmitter->popHighestMissingSeqNo(), 6224719);
    EXPECT_EQ(atTransmitter->popHighestMissingSeqNo(), 6224718);
    EXPECT_EQ(atTransmitter->popHighestMissingSeqNo(), -1);
}

// ------------------------------------------------------------------ lumo packets

// A CD11 lumo packet of the LBTB frame as the receiver stores it.
std::shared_ptr<QelLumoPacket> lbtbPacket() {
    return readFixture(framesDir() / "LBTB/9720700.cd11")->dataPayload()->lumoPacket("XX", "LBTB");
}

TEST(DataPackets, OnlySoundCd11PacketsBecomeDataFrames) {
    testConfig();
    std::shared_ptr<QelLumoPacket> good = lbtbPacket();
    const char* bytes = good->getPktBuf();
    struct Case {
        std::string srcname;
        int nbytes;         // -1: all
        const char* error;  // null: accepted
    };
    // Only network_station/CD11 source names are accepted, empty parts included. A different
    // suffix, an extra slash, an empty name, and packets cut to 100 or 0 bytes are refused with
    // the listed messages.
    const Case cases[] = {
        {"XX_ABCD/CD11", -1, nullptr},
        {"/CD11", -1, nullptr},
        {"XX_ABCD/CD11S", -1,
         "constructor supports only '/CD11' format lumo packets, srcname 'XX_ABCD/CD11S' failed match"},
        {"XX/CD11/ABCD", -1, "srcname 'XX/CD11/ABCD' failed match"},
        {"", -1, "srcname '' failed match"},
        {"XX_ABCD/CD11", 100, "holds no valid CD-1.1 data frame body"},
        {"XX_ABCD/CD11", 0, "holds no valid CD-1.1 data frame body"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.srcname + " " + std::to_string(c.nbytes));
        int n = c.nbytes < 0 ? good->getNbytes() : c.nbytes;
        // Each case builds a fresh packet from the good packet's bytes and time, changing only the
        // source name or the length.
        auto packet = std::make_shared<QelLumoPacket>("test", 7, c.srcname, good->getTime(), bytes, n);
        if (c.error == nullptr) {
            CD11Frame frame(CD11FrameType::Data, packet);
            // An accepted packet's payload is its size minus the 8-byte header and four 48-byte
            // records, which is the body alone.
            EXPECT_EQ(frame.payloadSize(), good->getNbytes() - 8 - 4 * 48);
            continue;
        }
        try {
            CD11Frame frame(CD11FrameType::Data, packet);
            ADD_FAILURE() << "accepted";
        } catch (const Cd11Exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

TEST(DataPackets, NamesFromTheWireAreSpeltSafelyInSourceNamesAndSeedCodes) {
    // In these cases letters, digits and '-' stay as they are. '_', '/', '%', blanks, control
    // bytes and the other punctuation become '%' plus two upper-case hex digits, e.g. '_' to %5F
    // and byte 0xFF to %FF, and an empty name stays empty.
    const std::pair<std::string, std::string> spellings[] = {
        {"ABCD", "ABCD"},     {"ab-9", "ab-9"},   {"AB_C", "AB%5FC"},        {"A/B", "A%2FB"},
        {"A B", "A%20B"},     {"\n\t", "%0A%09"}, {"100%", "100%25"},        {"", ""},
        {"x.y*", "x%2Ey%2A"}, {"\xff", "%FF"},    {"{#}\"", "%7B%23%7D%22"},
    };
    for (const auto& [code, spelt] : spellings) EXPECT_EQ(CD11DataPayload::sourceNamePart(code), spelt) << code;

    Bytes body = fixtures::bodyOf(fixtures::readFile(framesDir() / "BOSA-3min/6224716.cd11"));
    // Channel 0's 5-byte site is overwritten with B_S/1, so the station field of its record needs
    // spelling as well.
    std::memcpy(body.data() + CD11_BODY_CHANNEL_STRINGS_OFFSET, "B_S/1", 5);  // site of channel 0
    std::shared_ptr<CD11Frame> frame = datapath::readFrame(datapath::frameAround(CD11FrameType::Data, body));
    std::shared_ptr<QelLumoPacket> packet = frame->dataPayload()->lumoPacket("X_Y", "AB_C/D");
    // Network and station are both spelt. This leaves the '_' between them and the '/' before CD11
    // as the only such characters in the name.
    EXPECT_EQ(packet->getSrcname(), "X%5FY_AB%5FC%2FD/CD11");
    // Records start after the CD11_PKT_HEADER_SIZE header. Their fields are NUL-terminated strings
    // at fixed offsets, which EXPECT_STREQ reads one by one.
    const char* record = packet->getPktBuf() + CD11_PKT_HEADER_SIZE;
    EXPECT_STREQ(record + CD11_NET_FIELD_OFFSET, "X%5FY");
    // The record's station comes from the channel's site on the wire, not from the station
    // argument, and is spelt the same way.
    EXPECT_STREQ(record + CD11_STA_FIELD_OFFSET, "B%5FS%2F1");
    EXPECT_STREQ(record + CD11_CHAN_FIELD_OFFSET, "SHZ");
    EXPECT_STREQ(record + CD11_LOC_FIELD_OFFSET, "US");
}

TEST(DataPackets, ChannelLinesBecomeSeedCodes) {
    const std::string longNetwork(2000, 'N');
    struct Case {
        std::string network, line;
        const char* seed;  // null: refused
    };
    // A seed code joins the network and the first three words of the line with '_' and ends in "
    // V". Surplus words and extra blanks are dropped. Lines with fewer than two words are refused,
    // and so is a 2000-character network.
    const Case cases[] = {
        {"XX", "ABCD BHZ 00", "XX_ABCD_BHZ_00 V"},
        {"XX", "ABCD BHN", "XX_ABCD_BHN V"},
        {"XX", "  ABCD   BHN  ", "XX_ABCD_BHN V"},
        {"XX", "ABCD BHZ 00 more", "XX_ABCD_BHZ_00 V"},
        {"", "ABCD BHZ", "_ABCD_BHZ V"},
        {"XX", "ABCD", nullptr},
        {"XX", "", nullptr},
        {longNetwork, "ABCD BHZ", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string line = c.line;
        if (c.seed == nullptr) {
            // The call sits inside std::free so that, if it returned instead of throwing, the
            // result would still be freed.
            EXPECT_THROW(std::free(CD11DataPayload::channelLine2seedCode(c.network, line.data())), Cd11Exception);
            continue;
        }
        char* seed = CD11DataPayload::channelLine2seedCode(c.network, line.data());
        // The returned string is heap memory the caller releases with std::free.
        EXPECT_STREQ(seed, c.seed);
        std::free(seed);
        // The function takes a mutable char*, so the line is passed as a copy and checked
        // afterwards to be unchanged.
        EXPECT_EQ(line, c.line) << "the caller's line is left as it was";
    }
}

// The packet lumoPacket builds straight from the channel strings is, byte for byte, the one
// made the general way (channel lines, seed codes, cd11_stuff), and a body refused one way
// is refused the other way with the same reason.
TEST(DataPackets, DirectPacketsAreThoseOfTheGeneralWay) {
    testConfig();
    // Turns a packet into one string of name, time, program and all its bytes, or a refusal into
    // its message. Accepted and refused outcomes then compare with a single EXPECT_EQ.
    auto outcome = [](const std::function<std::shared_ptr<QelLumoPacket>()>& make) {
        try {
            std::shared_ptr<QelLumoPacket> p = make();
            return p->getSrcname() + "|" + std::to_string(p->getTime()) + "|" + p->getSrcProgram() + "|" +
                   std::string(p->getPktBuf(), static_cast<size_t>(p->getNbytes()));
        } catch (const Cd11Exception& e) {
            return std::string("refused: ") + e.what();
        }
    };
    // Frames the body as an unsigned Data frame and builds the packet both ways with station STA.
    // The general way is given the nominal time and the spelt source name explicitly.
    auto compare = [&](const Bytes& body, const std::string& network) {
        std::shared_ptr<CD11Frame> frame = datapath::readFrame(datapath::frameAround(CD11FrameType::Data, body));
        CD11DataPayload* data = frame->dataPayload();
        ASSERT_NE(data, nullptr);
        std::string direct = outcome([&] { return data->lumoPacket(network, "STA"); });
        std::string general = outcome([&] {
            return data->lumoPacketTheGeneralWay(network, data->nominalTime(),
                                                 CD11DataPayload::sourceNamePart(network) + "_STA/CD11");
        });
        EXPECT_EQ(direct, general);
    };
    for (const auto& file : fixtures::frameFiles()) {
        SCOPED_TRACE(fixtures::frameName(file));
        compare(fixtures::bodyOf(fixtures::readFile(file)), "XX");
    }
    const Bytes body = fixtures::bodyOf(fixtures::readFile(framesDir() / "LBTB/9720700.cd11"));
    const std::string longNetwork(2000, 'N');
    struct Case {
        const char* site;  // 5 bytes
        const char* chan;  // 3 bytes
        const char* loc;   // 2 bytes
        std::string network;
    };
    // Each case rewrites only the second channel string, or pairs the body with an unusual
    // network. The cases cover blanks, NULs, spelt characters and over-long networks.
    const Case cases[] = {
        {"ABCDE", "BHZ", "00", "XX"},
        {"AB CD", "BHZ", "00", "XX"},      // a blank inside the site: one word more
        {"A B C", "B Z", "0 ", "XX"},      // more words than a line keeps
        {"AB\0CD", "BHZ", "\0\0", "XX"},   // fields end at their first NUL
        {"  AB ", "\tH\n", "\v\f", "XX"},  // white space of every kind
        {"     ", "   ", "  ", "XX"},      // only blanks: fewer than two words
        {"A_B%/", "B*Z", "_\xff", "X_Y"},  // characters that are spelt
        {"ABCDE", "BHZ", "00", ""},        // no network
        {"ABCDE", "BHZ", "00", "NETWORK-TOO-LONG"},
        {"ABCDE", "BHZ", "00", longNetwork},  // a seed code too long
        {"\0BCDE", "BHZ", "00", "XX"},        // empty site
        {"ABCDE", "\0HZ", "00", "XX"},        // empty channel
    };
    for (const Case& c : cases) {
        // Each field is built with its fixed length because it may hold NUL bytes, which would end
        // a plain C string.
        SCOPED_TRACE(std::string(c.site, 5) + "|" + std::string(c.chan, 3) + "|" + std::string(c.loc, 2));
        Bytes changed = body;
        // The second channel string starts CD11_CHANNEL_STRING_SIZE bytes in, with site, channel
        // and location at its offsets 0, 5 and 8.
        char* entry = changed.data() + CD11_BODY_CHANNEL_STRINGS_OFFSET + CD11_CHANNEL_STRING_SIZE;
        std::memcpy(entry, c.site, 5);
        std::memcpy(entry + 5, c.chan, 3);
        std::memcpy(entry + 8, c.loc, 2);
        compare(changed, c.network);
    }
}

// ------------------------------------------------------------------ hostile bodies

// Every way to use a received Data payload either works or throws Cd11Exception; a body
// that cannot make a lumo packet throws. Returns the text of lumoPacket's exception.
std::string refusedText(const Bytes& body) {
    std::shared_ptr<CD11Frame> frame;
    try {
        frame = datapath::readFrame(datapath::frameAround(CD11FrameType::Data, body));
    } catch (const Cd11Exception& e) {
        return e.what();
    }
    CD11DataPayload* data = frame->dataPayload();
    if (data == nullptr) return "no payload";
    // The temporary Lines takes the channel string list and frees it at once, so reading the
    // strings is exercised on every body.
    Lines(data->channelStrings());
    // The dump must work for any body the reader accepted.
    EXPECT_NO_THROW(frame->toString());
    try {
        // nominalTime may refuse a bad time field. That is ignored here because only lumoPacket's
        // outcome is returned.
        data->nominalTime();
    } catch (const Cd11Exception&) {}
    try {
        data->lumoPacket("XX", "STA");
    } catch (const Cd11Exception& e) {
        return e.what();
    }
    // An empty string means the body made a lumo packet. Exceptions of other types are not caught
    // and fail the test.
    return "";
}

TEST(DataHostile, EveryTruncatedBodyIsRefused) {
    testConfig();
    for (const char* name : {"LBTB/9720700.cd11", "BOSA-3min/6224716.cd11"}) {
        Bytes body = fixtures::bodyOf(fixtures::readFile(framesDir() / name));
        EXPECT_EQ(refusedText(body), "");
        // Every prefix from 0 bytes up to one byte short must be refused, while the whole body is
        // accepted above. ASSERT stops at the first prefix that gets through.
        for (size_t length = 0; length < body.size(); ++length) {
            Bytes prefix(body.begin(), body.begin() + static_cast<long>(length));
            ASSERT_NE(refusedText(prefix), "") << name << " cut to " << length << " bytes";
        }
    }
}

TEST(DataHostile, BadCountsAndFieldsAreRefused) {
    testConfig();
    const Bytes body = fixtures::bodyOf(fixtures::readFile(framesDir() / "LBTB/9720700.cd11"));
    // Offset of the first subframe's channel_length in the four-channel LBTB body.
    const size_t firstSubframe = static_cast<size_t>(cd11_first_subframe_offset(4));
    // Writes a signed 32-bit value big-endian, as be32_put stores the body's counts and lengths.
    auto put32 = [](Bytes& b, size_t at, int32_t v) { be32_put(b.data() + at, static_cast<uint32_t>(v)); };
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        const char* error;
    };
    // The channel count is the body's first word, and the 20 time bytes start at offset 8. Offset
    // 16 is therefore the hour in '2019157 17:26:00.000', and byte 20 falls inside the minutes.
    const Case cases[] = {
        {"no channel", [&](Bytes& b) { put32(b, 0, 0); }, "Failed to get any channels from CD11 Data Frame"},
        {"negative channels", [&](Bytes& b) { put32(b, 0, -1); }, "Failed to get any channels from CD11 Data Frame"},
        {"channel count past the body", [&](Bytes& b) { put32(b, 0, INT_MAX); },
         "Failed to get any channels from CD11 Data Frame"},
        {"one channel too many", [&](Bytes& b) { put32(b, 0, 5); }, "Failed to"},
        {"one channel too few", [&](Bytes& b) { put32(b, 0, 3); }, "Failed to make a CD11 lumo packet"},
        {"negative channel_length", [&](Bytes& b) { put32(b, firstSubframe, -4); }, "channel subframes do not fit"},
        {"channel_length past the body", [&](Bytes& b) { put32(b, firstSubframe, INT_MAX); },
         "channel subframes do not fit"},
        {"empty site", [](Bytes& b) { std::memset(b.data() + CD11_BODY_CHANNEL_STRINGS_OFFSET + 10, 0, 5); },
         "Failed to get any channels from CD11 Data Frame"},
        {"empty channel", [](Bytes& b) { std::memset(b.data() + CD11_BODY_CHANNEL_STRINGS_OFFSET + 5, 0, 3); },
         "Failed to get any channels from CD11 Data Frame"},
        {"hour 25", [](Bytes& b) { std::memcpy(b.data() + 16, "25", 2); }, "nominal time '2019157 25:26:00.000'"},
        {"NUL in the time", [](Bytes& b) { b[20] = '\0'; }, "is not a CD-1.1 time"},
        {"text for a time", [](Bytes& b) { std::memcpy(b.data() + 8, "yesterday at noon...", 20); },
         "nominal time 'yesterday at noon...'"},
    };
    // Each case edits a fresh copy of the body, and its message is matched as a substring. "Failed
    // to" for one channel too many lets any of the failure messages match.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes mutated = body;
        c.change(mutated);
        std::string text = refusedText(mutated);
        EXPECT_NE(text.find(c.error), std::string::npos) << text;
    }
}

TEST(DataHostile, ShortPayloadsAreRefusedWhenRead) {
    testConfig();
    // Payloads of 0, 4 and 31 bytes, every byte 0x7f, are already refused by the reader with
    // Cd11SocketErrorException.
    for (size_t size : {0, 4, 31}) {
        EXPECT_THROW(datapath::readFrame(datapath::frameAround(CD11FrameType::Data, Bytes(size, '\x7f'))),
                     Cd11SocketErrorException)
            << size;
    }
}

TEST(DataDump, ShowsTheBodyFields) {
    std::shared_ptr<CD11Frame> frame = readFixture(framesDir() / "BOSA-3min/6224717.cd11");
    std::string dump = frame->dataPayload()->toString();
    // rfind from position 0 checks that the dump starts with the payload heading and its first two
    // fields.
    EXPECT_EQ(dump.rfind("\tFrame payload\n\t\tNumber of Channels\t4\n\t\tNominal Time\t\t", 0), 0u) << dump;
    EXPECT_NE(dump.find("\t\tChannel String Count\t40\n\t\tChannel Strings:\n\t\t\t\t\tBOSA1 SHZ US\n"),
              std::string::npos);
    // The 1960-byte data size is a multiple of 4, so the padding line reads 0 => PASS.
    EXPECT_NE(
        dump.find(
            "\t\t\t\t\tBOSAB BHE US\n\t\tData Payload size:\t1960 bytes\n\t\tData Payload (size%4):\t0 => PASS\n"),
        std::string::npos)
        << dump;
}

}  // namespace
