// Data-logger packets (3002 and 3549 forms, B3S2DP, BSP): hand-written packets, packets
// made by the family encoders, and the limits with their messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Pkt.h"
#include "keld/byteorder.h"
#include "keld/msglog.h"
#include "log_capture.h"
#include "melk_test_util.h"
#include "packet_fixtures.h"

namespace {

using packets::Bytes;

// Fixed decode time passed to every unstuffPkt call here; the 3002 test expects each channel's
// time to equal it, so these forms take their time from the caller rather than from their bytes.
constexpr double kLumoTime = 1600000000.5;

using melktest::Logged;
using melktest::samplesOf;
constexpr auto channel = melktest::channelOf;

// Passes the buffer's own size as the available length, so any read past the fixture's last byte
// shows up as a refusal. The size is narrowed to int.
int decode(const char* srcname, const Bytes& b, Packet** pkt) {
    return unstuffPkt(srcname, kLumoTime, b.data(), static_cast<int>(b.size()), pkt);
}

// Same decode, but returns the result together with the log text written during it, so cases can
// match both.
Logged decodeLogged(const char* srcname, const Bytes& b, Packet** pkt) {
    return melktest::unstuffLogged(srcname, kLumoTime, b, pkt);
}

// Patch a big-endian field of a fixture in place at a byte offset. The caller must keep at+2
// (put16) or at+4 (put32) within the vector.
void put16(Bytes& b, size_t at, int v) { be16_put(b.data() + at, static_cast<uint16_t>(v)); }
void put32(Bytes& b, size_t at, int32_t v) { be32_put(b.data() + at, static_cast<uint32_t>(v)); }

// The same 3002 bytes are decoded under two suffixed names and one bare name. With no suffix the
// type has to be found from the packet's own codes, and it is expected to come out as CPSCLHS.
TEST(DataloggerPacketsTest, The3002FormDecodesToItsChannelsBySuffixAndByTypeCodes) {
    for (const char* name : {"XX_STA/CPSCLHS", "XX_STA/CPSCLLS", "XX_STA"}) {
        Packet* pkt = nullptr;
        ASSERT_EQ(decode(name, packets::form3002(), &pkt), Pkt_wf) << name;
        EXPECT_STREQ(pkt->pkttype->name, std::string(name) == "XX_STA/CPSCLLS" ? "CPSCLLS" : "CPSCLHS") << name;
        EXPECT_EQ(pkt->version, 3002);
        ASSERT_EQ(pkt->nchannels, 2);
        const char* chans[] = {"BHZ", "BHN"};
        const std::vector<int> samples[] = {{1, -2, 300}, {32767, -32768, 0}};
        for (int i = 0; i < 2; ++i) {
            const PktChannel* achan = channel(pkt, i);
            EXPECT_STREQ(achan->net, "XX");
            EXPECT_STREQ(achan->sta, "STA");
            EXPECT_STREQ(achan->chan, chans[i]);
            EXPECT_STREQ(achan->segtype, "V");
            EXPECT_DOUBLE_EQ(achan->calper, 0.0);
            EXPECT_DOUBLE_EQ(achan->calib, 1.5);
            EXPECT_DOUBLE_EQ(achan->samprate, 100.0);
            EXPECT_DOUBLE_EQ(achan->time, kLumoTime);
            // iuser1 carries the sample format read at offset 16 of the fixture, 5 here.
            EXPECT_EQ(achan->iuser1, 5);
            EXPECT_EQ(samplesOf(achan), samples[i]) << name << " " << i;
            // The decoder leaves at least one spare slot beyond the samples, so datasz must be
            // strictly greater than nsamp.
            EXPECT_GT(achan->datasz, achan->nsamp);
        }
        freePkt(pkt);
    }
}

TEST(DataloggerPacketsTest, The3549FormDecodesToItsChannels) {
    for (const char* name : {"XX_STA/CBBHS", "XX_STA/CAHS", "XX_STA/BBA"}) {
        Packet* pkt = nullptr;
        Bytes b = packets::form3549();
        // BBA is the only one of these three types whose channels carry a prefix word. The 3549
        // bytes are rebuilt as header 0..127, prefix, HHZ bytes 128..131, prefix, HHE bytes
        // 132..end. The prefix value matches the sample bytes that follow, both here (4 for two
        // 16-bit samples) and in the four-channel BBA test (2 for one).
        if (std::string(name) == "XX_STA/BBA") {
            // BBA channels carry a 4-byte prefix before their samples.
            Bytes withPrefix(b.begin(), b.begin() + 128);
            Bytes prefix = packets::bytes({0, 0, 0, 4});
            withPrefix.insert(withPrefix.end(), prefix.begin(), prefix.end());
            withPrefix.insert(withPrefix.end(), b.begin() + 128, b.begin() + 132);
            withPrefix.insert(withPrefix.end(), prefix.begin(), prefix.end());
            withPrefix.insert(withPrefix.end(), b.begin() + 132, b.end());
            b = withPrefix;
        }
        ASSERT_EQ(decode(name, b, &pkt), Pkt_wf) << name;
        EXPECT_EQ(pkt->version, 3549);
        ASSERT_EQ(pkt->nchannels, 2);
        EXPECT_STREQ(channel(pkt, 0)->chan, "HHZ");
        EXPECT_STREQ(channel(pkt, 1)->chan, "HHE");
        EXPECT_EQ(samplesOf(channel(pkt, 0)), (std::vector<int>{10, -10})) << name;
        EXPECT_EQ(samplesOf(channel(pkt, 1)), (std::vector<int>{5, 6})) << name;
        EXPECT_DOUBLE_EQ(channel(pkt, 1)->calib, 0.25);
        EXPECT_DOUBLE_EQ(channel(pkt, 1)->samprate, 40.0);
        // iuser1 is the format word read at offset 92 of the 3549 fixture, 2 here.
        EXPECT_EQ(channel(pkt, 1)->iuser1, 2);
        freePkt(pkt);
    }
}

// A Packet of n channels of the given samples and format.
Packet* familyPacket(const char* type, int nchannels, const std::vector<int>& samples, int format) {
    Packet* pkt = newPkt();
    pkt->pkttype = suffix2pkttype(type);
    std::strcpy(pkt->parts.src_net, "XX");
    std::strcpy(pkt->parts.src_sta, "STA");
    pkt->nchannels = nchannels;
    // Only four names exist, so nchannels must be at most 4.
    const char* names[] = {"BHZ", "BHN", "BHE", "BHX"};
    for (int i = 0; i < nchannels; ++i) {
        PktChannel* achan = newPktChannel();
        list_push(pkt->channels, achan);
        std::strcpy(achan->chan, names[i]);
        achan->nsamp = static_cast<int>(samples.size());
        // One spare slot, matching the datasz > nsamp shape that decoding produces.
        achan->datasz = achan->nsamp + 1;
        achan->data = static_cast<int*>(std::calloc(static_cast<size_t>(achan->datasz), sizeof(int)));
        // Channel i holds the samples times i+1, so channels differ and a swapped channel would
        // fail the comparison. For example {3, 4} gives {3,4}, {6,8} and {9,12}.
        for (size_t k = 0; k < samples.size(); ++k) achan->data[k] = samples[k] * (i + 1);
        achan->iuser1 = format;
        achan->samprate = 40.0;
        achan->calib = 0.5;
        achan->time = 1234.0;
    }
    return pkt;
}

TEST(DataloggerPacketsTest, PacketsOfTheFamilyEncodersDecodeBack) {
    struct Case {
        const char* type;
        int format;
        std::vector<int> samples;
    };
    // 10922 is the largest value whose triple on the third channel, 32766, still fits 16 bits in
    // format 5. 70000 needs format 6 because it does not fit.
    const Case cases[] = {{"CPSCLHS", 5, {1, -1, 10922}}, {"CPSCLHS", 6, {70000, -70000, 0}},
                          {"CBBHS", 2, {3, 4}},           {"CBB1S", 3, {1 << 20, -(1 << 20)}},
                          {"BBA", 2, {-5, 5, 9}},         {"BBA", 3, {1 << 24}}};
    for (const Case& c : cases) {
        Packet* pkt = familyPacket(c.type, 3, c.samples, c.format);
        char* buffer = nullptr;
        int nbytes = 0;
        int size = 0;
        double time = 0.0;
        char srcname[PKT_SRCNAME_SIZE] = {};
        ASSERT_EQ(stuffPkt(pkt, srcname, &time, &buffer, &nbytes, &size), Pkt_wf) << c.type;
        EXPECT_DOUBLE_EQ(time, 1234.0);
        // Every family encoder is expected to write the 3002 code at offset 4, including CBBHS and
        // BBA, whose decode tests use 3549-form bytes.
        EXPECT_EQ(be16_get(buffer + 4), 3002);
        Packet* back = nullptr;
        // The source name and time filled in by stuffPkt pick the decoder, so the round trip does
        // not rely on the test's type string.
        ASSERT_EQ(unstuffPkt(srcname, time, buffer, nbytes, &back), Pkt_wf) << c.type << " " << c.format;
        ASSERT_EQ(back->nchannels, 3);
        for (int i = 0; i < 3; ++i) {
            EXPECT_STREQ(channel(back, i)->chan, channel(pkt, i)->chan);
            EXPECT_EQ(samplesOf(channel(back, i)), samplesOf(channel(pkt, i))) << c.type << " " << i;
            EXPECT_DOUBLE_EQ(channel(back, i)->samprate, 40.0);
        }
        std::free(buffer);
        freePkt(back);
        freePkt(pkt);
    }
}

TEST(DataloggerPacketsTest, FamilyEncodersRefuseWhatTheFormCannotCarry) {
    LogCapture log;
    struct Case {
        const char* what;
        Packet* pkt;
        const char* says;
    };
    Packet* uneven = familyPacket("CBBHS", 2, {1, 2, 3}, 2);
    PktChannel* second = static_cast<PktChannel*>(list_get(uneven->channels, 1));
    // Only the count is lowered; the buffer still holds four slots, so the encoder must refuse by
    // comparing channels, not by running short of data.
    second->nsamp = 2;
    Packet* mixed = familyPacket("CPSCLHS", 2, {1, 2, 3}, 5);
    // The second channel now claims format 6 while the first stays at 5.
    static_cast<PktChannel*>(list_get(mixed->channels, 1))->iuser1 = 6;
    const Case cases[] = {
        {"sample counts differ", uneven, "stuff_CBBHS: channel 1 has 2 samples in format 2, channel 0 3 in format 2"},
        {"formats differ", mixed, "stuff_CPSCLHS: channel 1 has 3 samples in format 6, channel 0 3 in format 5"},
        {"four channels", familyPacket("CBBHS", 4, {1}, 2), "stuff_CBBHS: 4 channels cannot be carried"},
        {"bad format", familyPacket("CPSCLHS", 1, {1}, 9), "Bad achan->iuser1 value 9 in CPSCLHS"},
    };
    for (const Case& c : cases) {
        log.clear();
        // Messages are buffered from this mark. Flushing them after the call puts them in the
        // capture before the text is searched.
        int mark = msglog_mark();
        char* buffer = nullptr;
        int nbytes = 0;
        int size = 0;
        double time = 0.0;
        char srcname[PKT_SRCNAME_SIZE] = {};
        EXPECT_EQ(stuffPkt(c.pkt, srcname, &time, &buffer, &nbytes, &size), -1) << c.what;
        msglog_flush(1, mark);
        EXPECT_NE(log.text().find(c.says), std::string::npos) << c.what << "\n" << log.text();
        std::free(buffer);
        freePkt(c.pkt);
    }
}

TEST(DataloggerPacketsTest, DecoderLimitsAndTheirMessages) {
    Bytes longName = packets::form3002();
    // Each patch below changes one header field of an otherwise valid fixture. In the 3002 form
    // these are version at 4, format at 16, and name length L at 24. In the 3549 form they are
    // format at 92, nsamp at 116 and nchannels at 120.
    put16(longName, 24, 65);
    Bytes noName = packets::form3002();
    put16(noName, 24, 0);
    Bytes fourChannels = packets::form3549();
    put32(fourChannels, 120, 4);
    Bytes manySamples = packets::form3549();
    put32(manySamples, 116, 100001);
    Bytes noSamples = packets::form3549();
    put32(noSamples, 116, 0);
    Bytes badVersion = packets::form3002();
    put16(badVersion, 4, 1234);
    Bytes oneName = packets::form3549();
    // Only "HHZ" remains in the name text, so the second channel finds no name.
    std::memcpy(oneName.data() + 28, "HHZ\0\0\0\0", 7);
    Bytes badFormat = packets::form3002();
    put16(badFormat, 16, 7);
    Bytes vendor = packets::form3549();
    put32(vendor, 92, 0);
    Bytes steimTwoChannels = packets::form3002();
    put16(steimTwoChannels, 16, 0);
    Bytes cut = packets::form3002();
    // 40 bytes stops inside BHZ's samples. These start at 36 and need 3 × 2 bytes, so a read up to
    // byte 42, which the expected message names.
    cut.resize(40);
    Bytes unknownFormat = packets::form3549();
    put32(unknownFormat, 92, 9);

    struct Case {
        const char* name;
        Bytes packet;
        int result;
        const char* says;  // empty: nothing of this decoder
    };
    // The same bytes can be refused by one type and behave differently in another. L = 65 is
    // refused outright by CPSCLHS, while BBA accepts the name length but then runs short. Four
    // channels draw a "complaint:" from CPSCLHS but a "log:" line from CBBHS.
    const Case cases[] = {
        {"X_S/CPSCLHS", longName, -1, ""},
        {"X_S/BBA", noName, -1, "chlen = 0 <= 0"},
        {"X_S/BBA", longName, 1, ""},  // 65 fits the BBA name area; the text then ends short of the samples
        {"X_S/CPSCLHS", fourChannels, -1, "complaint: pkt->nchannels=4"},
        {"X_S/CBBHS", fourChannels, -1, "log: pkt->nchannels=4"},
        {"X_S/CBBHS", manySamples, -1, "lnsamp=100001 (max=100000)"},
        {"X_S/BBA", noSamples, -1, "complaint: lnsamp=0"},
        {"X_S/BBA", badVersion, -1, "bad pkt->version = 1234 in BBA"},
        {"X_S/CBBHS", badVersion, -1, ""},
        {"X_S/BBA", oneName, -1, "No channel name"},
        {"X_S/CPSCLHS", badFormat, -1, "Bad achan->iuser1 value 7 in CPSCLHS"},
        {"X_S/CBBHS", vendor, -1, "cannot be decoded"},
        {"X_S/CBBHS", unknownFormat, -1, ""},
        {"X_S/CPSCLHS", steimTwoChannels, -1, "2 channels of Steim samples would all decode the same record"},
        {"X_S/CPSCLHS", cut, -1, "*stack* unstuff_CPSCLHS: read 42 bytes, but only 40 bytes available."},
    };
    for (const Case& c : cases) {
        Packet* pkt = nullptr;
        Logged r = decodeLogged(c.name, c.packet, &pkt);
        // A result of 1 is a marker for "any negative result", used where the exact refusal code
        // is not pinned down.
        if (c.result == 1) {
            EXPECT_LT(r.result, 0) << c.name;
        } else {
            EXPECT_EQ(r.result, c.result) << c.name << " " << c.says;
        }
        // An empty expected text means only the result is checked.
        if (*c.says != '\0') {
            EXPECT_NE(r.log.find(c.says), std::string::npos) << c.name << "\n" << r.log;
        }
        freePkt(pkt);
    }
}

TEST(DataloggerPacketsTest, BbaTakesFourChannels) {
    // BBA accepts four channels where CBBHS refuses them. The header is cut at 128 and, with nsamp
    // 1, each channel gets prefix 2 and one 16-bit sample i+1, so channel 3 holds 4.
    Bytes b = packets::form3549();
    put32(b, 120, 4);
    std::memcpy(b.data() + 28, "A_B_C_D", 7);
    put32(b, 116, 1);
    b.resize(128);
    for (int i = 0; i < 4; ++i) {
        Bytes channelBytes = packets::bytes({0, 0, 0, 2, 0, i + 1});
        b.insert(b.end(), channelBytes.begin(), channelBytes.end());
    }
    Packet* pkt = nullptr;
    ASSERT_EQ(decode("X_S/BBA", b, &pkt), Pkt_wf);
    ASSERT_EQ(pkt->nchannels, 4);
    EXPECT_STREQ(channel(pkt, 3)->chan, "D");
    EXPECT_EQ(samplesOf(channel(pkt, 3)), std::vector<int>{4});
    freePkt(pkt);
}

TEST(DataloggerPacketsTest, ACpsclhsSteimRecordStartsSixtyFourBytesBeforeTheSamples) {
    // Frames at offset 64: 26 header bytes, L 4, 98 skipped bytes put the samples at 128.
    Bytes record = packets::records("reference-testdata-steim1.mseed2").at(0);
    Bytes b = packets::form3002();
    // Keep 26 header bytes and set format 0, nsamp 244, one channel, skip 98 and L 4. The name
    // "_BHZ" fills 26..29, so samples land at 26 + 4 + 98 = 128. The record's bytes from offset 64
    // onward are then placed at packet offset 64.
    b.resize(26);
    put16(b, 16, 0);
    put16(b, 18, 244);
    put16(b, 20, 1);
    put16(b, 22, 98);
    put16(b, 24, 4);
    std::memcpy(b.data() + 0, "\0\0\0\0", 4);
    Bytes names = packets::bytes({'_', 'B', 'H', 'Z'});
    b.insert(b.end(), names.begin(), names.end());
    b.resize(64, 0);
    b.insert(b.end(), record.begin() + 64, record.end());  // 7 frames, then the packet ends
    Packet* pkt = nullptr;
    ASSERT_EQ(decode("X_S/CPSCLHS", b, &pkt), Pkt_wf);
    const PktChannel* achan = channel(pkt, 0);
    std::vector<int> reference = packets::referenceSamples();
    EXPECT_EQ(samplesOf(achan), std::vector<int>(reference.begin(), reference.begin() + 244));
    // The record is taken to start 64 bytes before the samples, at packet offset 64. The packet is
    // 64 + 448 = 512 bytes, and 512 − 64 = 448.
    EXPECT_EQ(achan->iuser2, 448) << "bytes from the record's start to the packet's end";
    EXPECT_NE(achan->rawdata, nullptr);
    freePkt(pkt);
    pkt = nullptr;

    Bytes tooEarly = b;
    // With skip 0 the samples sit at 26 + 4 = 30, so the record would start at 30 − 64 = −34, as
    // the message says.
    put16(tooEarly, 22, 0);  // samples at 30: the record would start before the packet
    Logged r = decodeLogged("X_S/CPSCLHS", tooEarly, &pkt);
    EXPECT_EQ(r.result, -1);
    EXPECT_NE(r.log.find("would start 34 bytes before the packet"), std::string::npos) << r.log;
    freePkt(pkt);
}

TEST(DataloggerPacketsTest, B3s2dpTakesTwentySamplesFromTheLastSixtyBytes) {
    Packet* pkt = nullptr;
    // lead 8 gives 8 word bytes, 8 filler bytes and 60 sample bytes: 76 in all.
    Bytes b76 = packets::b3s2dp(8);
    ASSERT_EQ(b76.size(), 76u);
    ASSERT_EQ(decode("XX_STA_BHZ/B3S2DP", b76, &pkt), Pkt_wf);
    const PktChannel* achan = channel(pkt, 0);
    ASSERT_EQ(achan->nsamp, 20);
    EXPECT_EQ(achan->data[0], 1);
    EXPECT_EQ(achan->data[1], -1);
    // data[18] is the tenth positive value, 18 / 2 + 1 = 10.
    EXPECT_EQ(achan->data[18], 10);
    EXPECT_EQ(achan->data[19], 0x7FFFFF);
    // The 20.0 rate and the BHZ name are not in the bytes. The name comes from the source name.
    EXPECT_DOUBLE_EQ(achan->samprate, 20.0);
    EXPECT_STREQ(achan->chan, "BHZ");

    // Dropping the 16 leading bytes still decodes, because the samples are taken from the end. The
    // same Packet is passed again and refilled.
    Bytes b60(b76.end() - 60, b76.end());
    ASSERT_EQ(decode("XX_STA_BHZ/B3S2DP", b60, &pkt), Pkt_wf);
    EXPECT_EQ(channel(pkt, 0)->data[19], 0x7FFFFF);
    Bytes b59(b76.end() - 59, b76.end());
    // One byte short of the 60 sample bytes is refused.
    Logged r = decodeLogged("XX_STA_BHZ/B3S2DP", b59, &pkt);
    EXPECT_EQ(r.result, -1);
    EXPECT_NE(r.log.find("*stack* unstuff_B3S2DP: read 60 bytes, but only 59 bytes available."), std::string::npos)
        << r.log;
    freePkt(pkt);
}

TEST(DataloggerPacketsTest, BspIsAStatusPacketOfAnyLength) {
    Packet* pkt = nullptr;
    for (size_t n : {1u, 5u, 300u}) {
        // Any length and content give a status result with no channels.
        EXPECT_EQ(decode("XX_STA/BSP", Bytes(n, 7), &pkt), Pkt_st) << n;
        EXPECT_EQ(pkt->nchannels, 0);
    }
    freePkt(pkt);
}

}  // namespace
