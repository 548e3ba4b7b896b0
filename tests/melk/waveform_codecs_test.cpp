// The waveform codecs through the dispatch: round trips of every simple, generic, CD-1
// and CD-1.1 type, byte layouts written by hand, the decoders' limits with their
// messages, encoders that refuse what a layout cannot carry, the real station frames as
// CD11 packets, and every prefix of every packet refused cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Packets_codecs.h"
#include "Pkt.h"
#include "canada/canada.h"
#include "keld/byteorder.h"
#include "melk_test_util.h"

namespace {

using melktest::channelOf;
using melktest::Encoded;
using melktest::LogCapture;
using melktest::PacketBuffer;
using melktest::PktPtr;
using melktest::samplesOf;
using Samples = std::vector<int>;

// Linear search of the dispatch table by exact name. An unknown name gives nullptr, so packetOf
// would leave pkttype null.
const PacketType* row(const char* name) {
    for (int i = 0; i < nPktList; ++i)
        if (std::strcmp(PktList[i].name, name) == 0) return &PktList[i];
    return nullptr;
}

// A channel record holding the samples, pushed onto the Packet.
PktChannel* addChannel(Packet* pkt, const Samples& samples, const char* sta = "ABC", const char* chan = "BHZ") {
    // datasz is nsamp + 1, so calloc gets at least one element even for an empty channel. For {1,
    // 2} it is 3, the room named in the "samples beyond the buffer" refusal.
    PktChannel* achan = newPktChannel();
    achan->nsamp = static_cast<int>(samples.size());
    achan->datasz = achan->nsamp + 1;
    achan->data = static_cast<int*>(std::calloc(static_cast<size_t>(achan->datasz), sizeof(int)));
    // The copy is skipped for no samples because data() of an empty vector may be null.
    if (!samples.empty()) std::memcpy(achan->data, samples.data(), samples.size() * sizeof(int));
    std::strcpy(achan->net, "XX");
    std::strcpy(achan->sta, sta);
    std::strcpy(achan->chan, chan);
    std::strcpy(achan->segtype, "V");
    // This time and rate are what the round trip checks against: time within 0.0005 and rate
    // within 0.01.
    achan->time = 1700000000.25;
    achan->samprate = 40.0;
    achan->calib = 0.5;
    achan->calper = 1.0;
    list_push(pkt->channels, achan);
    // nchannels is reset from the list after each push, so the two stay equal unless a test
    // changes nchannels afterwards.
    pkt->nchannels = static_cast<int>(list_count(pkt->channels));
    return achan;
}

Packet* packetOf(const char* type) {
    Packet* pkt = newPkt();
    pkt->pkttype = row(type);
    // Every Packet starts with the parts of "XX_ABC_BHZ", which the encoders use for names and
    // source names.
    split_srcname("XX_ABC_BHZ", &pkt->parts);
    return pkt;
}

Encoded encode(Packet* pkt) { return melktest::stuff(pkt); }

// The vector size is narrowed to int for unstuffPkt. Every packet used here is far below INT_MAX.
int decode(const std::string& srcname, double time, const std::vector<char>& bytes, Packet** pkt) {
    return unstuffPkt(srcname.c_str(), time, bytes.data(), static_cast<int>(bytes.size()), pkt);
}

// BGENC packets are named like GENC packets, so the dispatch hands them to the GENC
// decoder: their own decoder is called directly, as the dispatch would (cleared Packet,
// source-name parts, 0 becoming the waveform content).
int decodeAs(const char* type, const std::string& srcname, double time, const std::vector<char>& bytes, Packet** pkt) {
    // Only BGENC bypasses the dispatch. Every other type goes through unstuffPkt, which maps the
    // source-name suffix to a decoder.
    if (std::strcmp(type, "BGENC") != 0) return decode(srcname, time, bytes, pkt);
    if (*pkt == nullptr) *pkt = newPkt();
    clrPkt(*pkt);
    split_srcname(srcname.c_str(), &(*pkt)->parts);
    int rc = unstuff_BGENC(srcname.c_str(), time, bytes.data(), static_cast<int>(bytes.size()), *pkt);
    // The direct decoder returns 0 on success, which is turned into Pkt_wf so callers can compare
    // with the dispatch's result.
    return rc == 0 ? Pkt_wf : rc;
}

Samples ramp(int n, int scale = 1000) {
    Samples x(n);
    // Values stay in -1000..1000 before scaling. For i = 1, 7919 % 2001 = 1916, giving 916 and
    // 916000 at the default scale. For 100001 samples, i * 7919 stays below 2^31, and a scale of
    // 21000 keeps results within int.
    for (int i = 0; i < n; ++i) x[i] = ((i * 7919) % 2001 - 1000) * scale;
    return x;
}

// Both 32-bit limits, repeated and next to each other, together with 0 and ±1.
const Samples kExtremes = {INT32_MIN, INT32_MAX, 0, -1, 1, INT32_MIN, INT32_MAX, INT32_MAX, INT32_MIN + 1, 12345678};

void setCode(PktChannel* achan, const char* code) {
    // cuser1 is zeroed first, and the code is copied without its NUL, so "" leaves the field all
    // zero.
    std::memset(achan->cuser1, 0, sizeof achan->cuser1);
    std::memcpy(achan->cuser1, code, std::strlen(code));
}

// ---------------------------------------------------------------- round trips

struct RoundTrip {
    std::string name;
    const char* type;
    std::function<void(Packet*)> build;
    // The number of channel records the decoder must return, which can differ from how many
    // records build pushes.
    int channels;
};

std::vector<RoundTrip> roundTrips() {
    std::vector<RoundTrip> cases;
    cases.push_back({"dbug, three channels", "dbug",
                     [](Packet* p) {
                         addChannel(p, kExtremes);
                         addChannel(p, ramp(7), "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", "HHE");
                         addChannel(p, {});
                     },
                     3});
    cases.push_back({"Cougar", "Cougar", [](Packet* p) { addChannel(p, kExtremes); }, 1});
    // Codes s4, gc and the empty code take the full 32-bit extremes.
    for (const char* code : {"s4", "gc", ""}) {
        cases.push_back({std::string("iceworm ") + code, "iceworm",
                         [code](Packet* p) { setCode(addChannel(p, kExtremes), code); }, 1});
        cases.push_back({std::string("replay ") + code, "replay",
                         [code](Packet* p) { setCode(addChannel(p, kExtremes), code); }, 1});
    }
    for (const char* code : {"s2", "t4"}) {
        // s2 samples stay in the 16-bit range, and t4 samples stay within ±2^24, the bounds the
        // encoder enforces for those codes.
        Samples fits =
            code[0] == 's' ? Samples{INT16_MIN, INT16_MAX, 0, -1, 77} : Samples{-(1 << 24), 1 << 24, 0, -5, 99};
        cases.push_back({std::string("iceworm ") + code, "iceworm",
                         [code, fits](Packet* p) { setCode(addChannel(p, fits), code); }, 1});
        cases.push_back({std::string("replay ") + code, "replay",
                         [code, fits](Packet* p) { setCode(addChannel(p, fits), code); }, 1});
    }
    cases.push_back({"GEN", "GEN", [](Packet* p) { addChannel(p, kExtremes); }, 1});
    cases.push_back({"GENC", "GENC", [](Packet* p) { addChannel(p, kExtremes); }, 1});
    // 100000 samples scaled by 21000 reach ±21,000,000.
    cases.push_back({"BGENC", "BGENC", [](Packet* p) { addChannel(p, ramp(100000, 21000)); }, 1});
    for (int version : {1, 2, 3}) {
        cases.push_back({"MGENC v" + std::to_string(version) + " one channel", "MGENC",
                         [version](Packet* p) {
                             p->version = version;
                             addChannel(p, kExtremes);
                         },
                         1});
        cases.push_back({"MGENC v" + std::to_string(version) + " three channels", "MGENC",
                         [version](Packet* p) {
                             p->version = version;
                             addChannel(p, {1, 2, 3, 4});
                             addChannel(p, kExtremes, "LONGSTATIONNAME", "HHN");
                             addChannel(p, {});
                         },
                         3});
    }
    // The four combinations of compression and signature are built for each of CD1S and CD1.
    for (int compressed : {0, 1}) {
        for (int signature : {0, 1}) {
            std::string tag = std::string(compressed ? " compressed" : "") + (signature ? " signed" : "");
            cases.push_back({"CD1S" + tag, "CD1S",
                             [=](Packet* p) {
                                 PktChannel* a = addChannel(p, compressed ? kExtremes : ramp(37));
                                 a->iuser1 = compressed;
                                 a->iuser2 = signature;
                                 // Forty bytes of cuser2 and four of cuser1 are filled for the
                                 // signed cases. The round trip checks only samples, time and
                                 // rate.
                                 std::memset(a->cuser2, 'S', 40);
                                 std::memcpy(a->cuser1, "\1\2\3\4", 4);
                             },
                             1});
            cases.push_back({"CD1" + tag, "CD1",
                             [=](Packet* p) {
                                 for (int i = 0; i < 2; ++i) {
                                     PktChannel* a = addChannel(p, i ? ramp(45) : kExtremes, "STA1", i ? "BHN" : "BHZ");
                                     a->iuser1 = compressed;
                                     a->iuser2 = signature;
                                     // Both CD1 channels get the same duration, which CD1 requires
                                     // (see Cd1TextTwinAndFrameTime).
                                     a->duration = 10.0;
                                 }
                                 p->string = strdup("hello");
                             },
                             2});
        }
    }
    for (const char* form : {"s4", "s3", "s2", "i4", "i2"}) {
        // s4/i4 mean 32 bits, s3 means 24 and s2/i2 mean 16. For s3, hi = 8388607 and the samples
        // are -8388608, 8388607, 0, -1, 1 and 2796202.
        int bits = form[1] == '4' ? 32 : form[1] == '3' ? 24 : 16;
        int64_t hi = bits == 32 ? INT32_MAX : (int64_t(1) << (bits - 1)) - 1;
        Samples x = {static_cast<int>(-hi - 1), static_cast<int>(hi), 0, -1, 1, static_cast<int>(hi / 3)};
        cases.push_back({std::string("CD11S ") + form, "CD11S",
                         [form, x](Packet* p) {
                             PktChannel* a = addChannel(p, x);
                             // Bytes 0 to 9 of cuser1 hold "ABC  BHZ00" and bytes 10 to 11 the
                             // data form. In CD11 only the form bytes are set.
                             std::memcpy(a->cuser1, "ABC  BHZ00", 10);
                             std::memcpy(a->cuser1 + 10, form, 2);
                         },
                         1});
        cases.push_back({std::string("CD11 ") + form, "CD11",
                         [form, x](Packet* p) {
                             for (const char* chan : {"BHZ", "BHN", "BHE"}) {
                                 PktChannel* a = addChannel(p, x, "ABC", chan);
                                 std::memcpy(a->cuser1 + 10, form, 2);
                             }
                         },
                         3});
    }
    cases.push_back({"CD11S compressed", "CD11S", [](Packet* p) { addChannel(p, kExtremes)->iuser1 = 1; }, 1});
    cases.push_back({"CD11 compressed", "CD11",
                     [](Packet* p) {
                         addChannel(p, ramp(400))->iuser1 = 1;
                         addChannel(p, kExtremes, "ABC", "BHN")->iuser1 = 1;
                     },
                     2});
    return cases;
}

TEST(WaveformCodecs, EveryTypeRoundTripsItsSamples) {
    // Each test sets compression to 0 before encoding, so results do not depend on a setting left
    // by another test.
    set_packet_compression(0);
    for (const auto& c : roundTrips()) {
        SCOPED_TRACE(c.name);
        PktPtr in(packetOf(c.type));
        c.build(in.get());
        std::vector<Samples> want;
        // The expected samples are taken before encoding, so the comparison is with the samples as
        // built.
        for (int i = 0; i < in->nchannels; ++i) want.push_back(samplesOf(channelOf(in.get(), i)));
        Encoded e = encode(in.get());
        ASSERT_GE(e.rc, 0);
        ASSERT_FALSE(e.bytes.empty());
        Packet* out = nullptr;
        // The decode time equals the channels' time, so layouts that take the packet time and
        // those that carry their own both fall within 0.0005.
        int rc = decodeAs(c.type, e.srcname, 1700000000.25, e.bytes, &out);
        PktPtr owned(out);
        ASSERT_EQ(rc, Pkt_wf);
        ASSERT_EQ(out->nchannels, c.channels);
        for (int i = 0; i < c.channels; ++i) {
            PktChannel* achan = channelOf(out, i);
            EXPECT_EQ(samplesOf(achan), want[i]) << "channel " << i;
            EXPECT_NEAR(achan->time, 1700000000.25, 0.0005) << "channel " << i;
            // Empty channels have their rate skipped, since a channel without samples need not
            // carry one.
            if (!want[i].empty()) {
                EXPECT_NEAR(achan->samprate, 40.0, 0.01) << "channel " << i;
            }
        }
    }
}

TEST(WaveformCodecs, NamesAndFieldsSurviveWhereTheLayoutCarriesThem) {
    set_packet_compression(0);
    PktPtr in(packetOf("dbug"));
    PktChannel* a = addChannel(in.get(), {1, 2});
    std::strcpy(a->loc, "00");
    std::strcpy(a->segtype, "A");
    Encoded e = encode(in.get());
    ASSERT_EQ(e.rc, Pkt_wf);
    EXPECT_EQ(e.srcname, "XX_ABC_BHZ/dbug");
    // The encoder sets the dbug version to 2, and the source name gains the "/dbug" suffix.
    EXPECT_EQ(in->version, 2);
    Packet* out = nullptr;
    ASSERT_EQ(decode(e.srcname, 5.0, e.bytes, &out), Pkt_wf);
    PktPtr owned(out);
    PktChannel* b = channelOf(out, 0);
    EXPECT_STREQ(b->net, "XX");
    EXPECT_STREQ(b->sta, "ABC");
    EXPECT_STREQ(b->loc, "00");
    EXPECT_STREQ(b->segtype, "A");
    // dbug carries no time of its own, so the decoded channel takes the 5.0 passed to decode.
    EXPECT_EQ(b->time, 5.0);  // dbug channels take the packet's time
    EXPECT_EQ(b->calib, 0.5);
    EXPECT_EQ(b->calper, 1.0);

    // iceworm: names from the source name, segment type "V", data code kept.
    PktPtr ice(packetOf("iceworm"));
    PktChannel* c = addChannel(ice.get(), {5, 6, 7});
    setCode(c, "s4");
    c->iuser1 = -3;
    c->iuser2 = 4000;
    e = encode(ice.get());
    ASSERT_EQ(e.rc, Pkt_wf);
    EXPECT_EQ(e.srcname, "XX_ABC_BHZ");
    out = nullptr;
    // The bytes are decoded under a different source name. The expected names come from
    // "YY_OTHER_EHZ", so iceworm takes names from the source name, not from its bytes.
    ASSERT_EQ(decode("YY_OTHER_EHZ", 9.0, e.bytes, &out), Pkt_wf);
    PktPtr owned2(out);
    PktChannel* d = channelOf(out, 0);
    EXPECT_STREQ(d->net, "YY");
    EXPECT_STREQ(d->sta, "OTHER");
    EXPECT_STREQ(d->segtype, "V");
    EXPECT_STREQ(d->cuser1, "s4");
    EXPECT_EQ(d->iuser1, -3);
    EXPECT_EQ(d->iuser2, 4000);
    EXPECT_EQ(d->time, 9.0);
}

TEST(WaveformCodecs, GenericEncodersSetTheSourceNameAndVersions) {
    set_packet_compression(0);
    PktPtr genc(packetOf("GENC"));
    addChannel(genc.get(), ramp(10), "NEWSTA", "HHZ");
    Encoded e = encode(genc.get());
    // The GENC source name is built from the channel's station and channel, not from the Packet's
    // parts.
    EXPECT_EQ(e.srcname, "XX_NEWSTA_HHZ/GENC");

    PktPtr bgenc(packetOf("BGENC"));
    addChannel(bgenc.get(), ramp(10));
    e = encode(bgenc.get());
    EXPECT_EQ(bgenc->version, 1);
    // BGENC sets version 1, writes it as the first 16-bit field and uses the "/GENC" suffix.
    EXPECT_EQ(e.srcname, "XX_ABC_BHZ/GENC");
    EXPECT_EQ(be16_get(e.bytes.data()), 1);
    // The GENC suffix reaches the GENC decoder; BGENC's own decoder is a direct call.
    Packet* out = newPkt();
    PktPtr owned(out);
    split_srcname("XX_ABC_BHZ", &out->parts);
    // Called directly on a Packet with its parts already split, as decodeAs does. Success is 0.
    EXPECT_EQ(unstuff_BGENC("XX_ABC_BHZ/GENC", 1.0, e.bytes.data(), static_cast<int>(e.bytes.size()), out), 0);
    EXPECT_EQ(samplesOf(channelOf(out, 0)), ramp(10));

    PktPtr mgenc(packetOf("MGENC"));
    addChannel(mgenc.get(), {1, 2, 3, 4}, "S1");
    addChannel(mgenc.get(), {1, 2, 3, 4, 5}, "S2");
    e = encode(mgenc.get());
    // With version left at 0, the MGENC encoder writes version 2.
    EXPECT_EQ(mgenc->version, 2);
    ASSERT_GE(e.bytes.size(), 4u);
    EXPECT_EQ(be16_get(e.bytes.data()), 2);
    // Channel 0 (4 samples): 40 name bytes, segtype 2, time 8, nsamp 2, floats 12, then 16 raw bytes.
    const char* first = e.bytes.data() + 4;
    // Offsets within a channel record: 40 name bytes and segtype 2 give 42, time 8 gives 50 for
    // nsamp, and nsamp plus 12 float bytes give 64. Four raw 32-bit samples then end the record at
    // 80, with the first sample (1) at 64 and the last (4) at 76.
    EXPECT_EQ(be16_get(first + 50), 4);
    EXPECT_EQ(be32_get(first + 64), 1u);
    EXPECT_EQ(be32_get(first + 76), 4u);
    // Channel 1 (5 samples): a 16-bit length after the floats, then that many bytes to the end.
    const char* second = first + 80;
    EXPECT_EQ(be16_get(second + 50), 5);
    // After the second record's 64 bytes, a 16-bit length at 64 counts the bytes to the end: total
    // - 4 - 80 - 66, where 66 is 64 plus the length field.
    EXPECT_EQ(static_cast<size_t>(be16_get(second + 64)), e.bytes.size() - 4 - 80 - 66);
}

TEST(WaveformCodecs, NameWidthsAndMissingRecords) {
    set_packet_compression(0);
    // MGENC version 2 cuts names to 10 characters, version 3 keeps 31 of a station name.
    for (int version : {2, 3}) {
        PktPtr in(packetOf("MGENC"));
        in->version = version;
        addChannel(in.get(), {1}, "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", "LONGCHANNELNAME");
        addChannel(in.get(), {2}, "S2");
        Encoded e = encode(in.get());
        ASSERT_EQ(e.rc, Pkt_wf);
        Packet* out = nullptr;
        ASSERT_EQ(decode(e.srcname, 0.0, e.bytes, &out), Pkt_wf);
        PktPtr owned(out);
        // Version 2 cuts to 10 characters. Version 3 keeps all 31 characters of the station and
        // the 15 of the channel.
        EXPECT_STREQ(channelOf(out, 0)->sta, version == 2 ? "ABCDEFGHIJ" : "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234");
        EXPECT_STREQ(channelOf(out, 0)->chan, version == 2 ? "LONGCHANNE" : "LONGCHANNELNAME");
        EXPECT_STREQ(channelOf(out, 1)->sta, "S2");
    }
    // A dbug Packet whose nchannels exceeds its records gains empty records when encoded.
    PktPtr in(packetOf("dbug"));
    addChannel(in.get(), {1, 2});
    // nchannels says 3 but one record exists. Encoding pushes two empty records, so the list count
    // becomes 3 and the decoder finds 0 samples in record 2.
    in->nchannels = 3;
    Encoded e = encode(in.get());
    ASSERT_EQ(e.rc, Pkt_wf);
    EXPECT_EQ(list_count(in->channels), 3);
    Packet* out = nullptr;
    ASSERT_EQ(decode(e.srcname, 0.0, e.bytes, &out), Pkt_wf);
    PktPtr owned(out);
    ASSERT_EQ(out->nchannels, 3);
    EXPECT_EQ(channelOf(out, 2)->nsamp, 0);
}

// ---------------------------------------------------------------- byte layouts

TEST(WaveformCodecs, CougarHeaderIsSeventyEightBytes) {
    set_packet_compression(0);
    PktPtr in(packetOf("Cougar"));
    addChannel(in.get(), {10, -20});
    Encoded e = encode(in.get());
    ASSERT_EQ(e.rc, Pkt_wf);
    // A 78-byte header plus two 4-byte samples.
    ASSERT_EQ(e.bytes.size(), 78u + 8u);
    const char* b = e.bytes.data();
    EXPECT_EQ(be16_get(b), 78);
    EXPECT_EQ(be16_get(b + 2), 8);
    // Two identical 16-bit codes at 4 and 6 follow the header size (78) at 0 and the data size (8)
    // at 2.
    EXPECT_EQ(be16_get(b + 4), 0x0DEB);
    EXPECT_EQ(be16_get(b + 6), 0x0DEB);
    EXPECT_EQ(be32_get(b + 8), 1u);
    // Net, station and channel sit in 10-byte fields at 12, 22 and 32. Time and rate are
    // big-endian doubles at 42 and 50, and nsamp is at 66.
    EXPECT_EQ(std::string(b + 12), "XX");
    EXPECT_EQ(std::string(b + 22), "ABC");
    EXPECT_EQ(std::string(b + 32), "BHZ");
    EXPECT_EQ(bedouble_get(b + 42), 1700000000.25);
    EXPECT_EQ(bedouble_get(b + 50), 40.0);
    EXPECT_EQ(be32_get(b + 66), 2u);
    EXPECT_EQ(be32_get(b + 70), 8u);
    EXPECT_EQ(be32_get(b + 74), 3u);
    // The samples start right after the header, so the second sample sits at 78 + 4 = 82.
    EXPECT_EQ(static_cast<int32_t>(be32_get(b + 82)), -20);

    // Its own time field wins over the lumo packet's.
    Packet* out = nullptr;
    ASSERT_EQ(decode(e.srcname, 1.0, e.bytes, &out), Pkt_wf);
    PktPtr owned(out);
    // The packet is decoded with time 1.0, yet the channel keeps the header's time.
    EXPECT_EQ(channelOf(out, 0)->time, 1700000000.25);
}

TEST(WaveformCodecs, IcewormIsFoundByItsTypeCodes) {
    set_packet_compression(0);
    PktPtr in(packetOf("iceworm"));
    setCode(addChannel(in.get(), {1, 2, 3}), "s2");
    Encoded e = encode(in.get());
    ASSERT_EQ(e.rc, Pkt_wf);
    const std::vector<unsigned char> head(e.bytes.begin(), e.bytes.begin() + 8);
    // Header size 24, total 30, then four fixed code bytes. The decoder uses these codes rather
    // than a source-name suffix.
    EXPECT_EQ(head, (std::vector<unsigned char>{0, 24, 0, 30, 0x0A, 0xDB, 0xAA, 0xDB}));
    EXPECT_EQ(std::string(e.bytes.data() + 20, 2), "s2");
    // 24 header bytes plus three s2 samples of 2 bytes each.
    EXPECT_EQ(e.bytes.size(), 30u);

    // replay t4 is 23 + 4n bytes.
    PktPtr rp(packetOf("replay"));
    setCode(addChannel(rp.get(), ramp(9)), "t4");
    e = encode(rp.get());
    // For 9 samples: 23 + 4 × 9 = 59 bytes. The first byte is the version, 1.
    EXPECT_EQ(e.bytes.size(), 23u + 36u);
    EXPECT_EQ(e.bytes[0], 1);
}

TEST(WaveformCodecs, SubframeLengthsAndPadding) {
    set_packet_compression(0);
    // CD1S: 37 uncompressed samples make a subframe length of 16 + 148, signed 204.
    for (int signature : {0, 1}) {
        PktPtr in(packetOf("CD1S"));
        addChannel(in.get(), ramp(37))->iuser2 = signature;
        Encoded e = encode(in.get());
        ASSERT_EQ(e.rc, Pkt_wf);
        // 37 samples × 4 = 148 data bytes + 16 = 164. A signature adds 40, giving 204. The length
        // is read at offset 20, right after the 20-byte packet header.
        EXPECT_EQ(be32_get(e.bytes.data() + 20), signature ? 204u : 164u);
    }
    // CD11S: 25 "s2" samples give data_size 50 and two zero bytes after them.
    PktPtr in(packetOf("CD11S"));
    PktChannel* a = addChannel(in.get(), ramp(25, 10));
    std::memcpy(a->cuser1, "ABC  BHZ  s2", 12);
    Encoded e = encode(in.get());
    ASSERT_EQ(e.rc, Pkt_wf);
    const char* sub = e.bytes.data() + CD11S_PKT_HEADER_SIZE;
    int status = static_cast<int>(be32_get(sub + CD11_SUB_STATUS_SIZE_OFFSET));
    EXPECT_EQ(status, CD11_STATUS_SIZE);
    const char* dataSize = sub + CD11_SUB_STATUS_OFFSET + status;
    EXPECT_EQ(be32_get(dataSize), 50u);
    // 25 "s2" samples take 50 bytes. The two zero bytes after them bring the data to 52, a
    // multiple of 4.
    EXPECT_EQ(dataSize[4 + 50], 0);
    EXPECT_EQ(dataSize[4 + 51], 0);
    // The subframe's length field counts every byte after itself to the end of the packet.
    EXPECT_EQ(be32_get(sub + CD11_SUB_CHANNEL_LENGTH_OFFSET), e.bytes.size() - CD11S_PKT_HEADER_SIZE - 4);
    Packet* out = nullptr;
    ASSERT_EQ(decode(e.srcname, 0.0, e.bytes, &out), Pkt_wf);
    PktPtr owned(out);
    int32_t timeLength = static_cast<int32_t>(be32_get(sub + CD11_SUB_TIME_LENGTH_OFFSET));
    EXPECT_EQ(timeLength, 625);
    // 25 samples at 40 Hz last 0.625 s, written as 625 ms. The decoder's rate is nsamp / (625 ×
    // 0.001) = 40.
    EXPECT_DOUBLE_EQ(channelOf(out, 0)->samprate, 25 / (timeLength * 0.001));
    EXPECT_EQ(std::string(channelOf(out, 0)->cuser1), "ABC  BHZ  s2");

    // calib 0: option flag 0 and zero calibration fields.
    PktPtr nocal(packetOf("CD11S"));
    addChannel(nocal.get(), {1})->calib = 0;
    e = encode(nocal.get());
    sub = e.bytes.data() + CD11S_PKT_HEADER_SIZE;
    // With calib 0 the option flag is 0 and the 8-byte calibration field is all zero.
    EXPECT_EQ(sub[CD11_SUB_OPTION_FLAG_OFFSET], 0);
    EXPECT_EQ(be64_get(sub + CD11_SUB_CALIB_OFFSET), 0u);
}

TEST(WaveformCodecs, Cd1TextTwinAndFrameTime) {
    set_packet_compression(0);
    PktPtr in(packetOf("CD1"));
    PktChannel* a = addChannel(in.get(), ramp(40), "STA1", "BHZ");
    PktChannel* b = addChannel(in.get(), ramp(40), "STA1", "BHN");
    a->duration = b->duration = 1.0;
    a->time = 100.9;
    b->time = 101.99;
    in->string = strdup("abcde");
    Encoded e = encode(in.get());
    ASSERT_EQ(e.rc, Pkt_wf);
    // The frame time comes from the later channel: floor(101.99 + 0.5 / 40) = floor(102.0025) =
    // 102.
    EXPECT_EQ(e.time, 102.0);  // floor(101.99 + 0.5 / 40)
    EXPECT_EQ(befloat_get(e.bytes.data() + 1), 1.0f);
    // A 9-byte header and two 27-byte channel entries, then 16 more bytes, put the text length at
    // 79.
    int64_t textAt = 9 + 2 * 27 + 16;
    EXPECT_EQ(be32_get(e.bytes.data() + textAt), 8u);
    // "abcde" (5 bytes) is padded with NULs to 8, a multiple of 4. The decoder reports string_size
    // 8 and puts a NUL after it.
    EXPECT_EQ(std::string(e.bytes.data() + textAt + 4, 8), std::string("abcde\0\0\0", 8));
    Packet* out = nullptr;
    ASSERT_EQ(decode(e.srcname, 0.0, e.bytes, &out), Pkt_wf);
    PktPtr owned(out);
    EXPECT_EQ(out->string_size, 8);
    EXPECT_EQ(std::string(out->string, 9), std::string("abcde\0\0\0\0", 9));
    EXPECT_STREQ(channelOf(out, 1)->sta, "STA1");
    EXPECT_EQ(channelOf(out, 1)->duration, 1.0);

    b->duration = 2.0;
    LogCapture log;
    // The channels now differ in duration, which CD1 cannot carry, so encoding fails and names the
    // reason.
    EXPECT_LT(encode(in.get()).rc, 0);
    EXPECT_NE(log.text().find("stuff_CD1: twin must be the same across pktchans."), std::string::npos);
}

TEST(WaveformCodecs, Cd1AcceptsEverySampleWidthAndPaddedData) {
    // A hand-made CD1S packet: header, then length, time, nsamp, status, data.
    auto cd1s = [](int nsamp, const std::vector<unsigned char>& data) {
        // A 20-byte zero header, then the subframe: length (16 + data size) at 20, time as a
        // double at 24, nsamp at 32, a zero status word at 36, and data from 40.
        std::vector<char> p(20 + 20, 0);
        be32_put(p.data() + 20, static_cast<uint32_t>(16 + data.size()));
        bedouble_put(p.data() + 24, 50.0);
        be32_put(p.data() + 32, static_cast<uint32_t>(nsamp));
        p.insert(p.end(), data.begin(), data.end());
        return p;
    };
    struct Case {
        int nsamp;
        std::vector<unsigned char> data;
        Samples want;
    } cases[] = {
        {2, {0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x05}, {-2, 5}},              // 24-bit, exact
        {2, {0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x05}, {-2, 5}},  // 32-bit (also 24-bit padded: exact wins)
        {3, {0xFF, 0xFE, 0x00, 0x05, 0x80, 0x00}, {-2, 5, -32768}},      // 16-bit, exact
        {5,
         {0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x05, 0x00, 0x00, 0x07, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0},
         {-2, 5, 7, 1, -1}},                                          // 24-bit padded to 16
        {3, {0xFF, 0xFE, 0x00, 0x05, 0x00, 0x07, 0, 0}, {-2, 5, 7}},  // 16-bit padded to 8
    };
    for (const auto& c : cases) {
        Packet* out = nullptr;
        auto bytes = cd1s(c.nsamp, c.data);
        ASSERT_EQ(decode("XX_A_B/CD1S", 0.0, bytes, &out), Pkt_wf) << c.data.size();
        PktPtr owned(out);
        EXPECT_EQ(samplesOf(channelOf(out, 0)), c.want) << c.data.size();
        // iuser3 records the data size as found, padding included.
        EXPECT_EQ(channelOf(out, 0)->iuser3, static_cast<int>(c.data.size()));
    }
    LogCapture log;
    Packet* out = nullptr;
    // 25 samples in 60 bytes match none of 50 (padded 52), 75 (76) or 100, so the packet is
    // refused with the sizes.
    EXPECT_EQ(decode("XX_A_B/CD1S", 0.0, cd1s(25, std::vector<unsigned char>(60, 1)), &out), -1);
    freePkt(out);
    EXPECT_NE(log.text().find("unrecognized achan->data type inside CD1S: nb=60 achan->nsamp=25"), std::string::npos);
}

// Bytes written field by field, big-endian.
struct ByteWriter {
    // Every append is big-endian and grows b in place. The methods return *this so fields can be
    // chained.
    std::vector<char> b;
    ByteWriter& u8(int v) {
        b.push_back(static_cast<char>(v));
        return *this;
    }
    ByteWriter& i16(int v) {
        b.resize(b.size() + 2);
        be16_put(b.data() + b.size() - 2, static_cast<uint16_t>(v));
        return *this;
    }
    // The int64_t parameter lets callers pass negative counts and values up to the full unsigned
    // range. Both are cut to 32 bits.
    ByteWriter& i32(int64_t v) {
        b.resize(b.size() + 4);
        be32_put(b.data() + b.size() - 4, static_cast<uint32_t>(v));
        return *this;
    }
    ByteWriter& f32(float v) {
        b.resize(b.size() + 4);
        befloat_put(b.data() + b.size() - 4, v);
        return *this;
    }
    ByteWriter& f64(double v) {
        b.resize(b.size() + 8);
        bedouble_put(b.data() + b.size() - 8, v);
        return *this;
    }
    // Copies at most width bytes and fills the rest with zeros, so a text as long as the field is
    // not NUL-terminated within it.
    ByteWriter& text(const char* t, size_t width) {
        size_t at = b.size();
        b.resize(at + width, 0);
        std::memcpy(b.data() + at, t, std::min(width, std::strlen(t)));
        return *this;
    }
};

TEST(WaveformCodecs, OlderVersionsDecode) {
    // dbug version 1: 10-byte names, no location; version 0: 7 skipped bytes, no calper.
    auto v1 = ByteWriter()
                  .u8(1)
                  .i32(1)
                  .text("NN", 10)
                  .text("STA", 10)
                  .text("BHZ", 10)
                  .f64(20.0)
                  .f64(2.0)
                  .f64(3.0)
                  .text("B", 2)
                  .i32(2)
                  .i32(-7)
                  .i32(9)
                  .b;
    // Version 0 has seven bytes after the version and no calper field; eight zero bytes follow
    // nsamp.
    auto v0 = ByteWriter()
                  .u8(0)
                  .text("", 7)
                  .i32(1)
                  .text("NN", 10)
                  .text("STA", 10)
                  .text("BHZ", 10)
                  .f64(20.0)
                  .f64(2.0)
                  .i32(2)
                  .text("", 8)
                  .i32(-7)
                  .i32(9)
                  .b;
    for (const auto& bytes : {v1, v0}) {
        Packet* out = newPkt();
        PktPtr owned(out);
        ASSERT_EQ(decode("XX_STA/dbug", 4.0, bytes, &out), Pkt_wf) << static_cast<int>(bytes[0]);
        PktChannel* a = channelOf(out, 0);
        EXPECT_EQ(out->version, bytes[0]);
        EXPECT_STREQ(a->net, "NN");
        EXPECT_STREQ(a->chan, "BHZ");
        EXPECT_STREQ(a->loc, "");
        EXPECT_EQ(a->samprate, 20.0);
        EXPECT_EQ(a->calib, 2.0);
        // Version 0 has no calper, and the decoder is expected to give -1 for it.
        EXPECT_EQ(a->calper, bytes[0] == 1 ? 3.0 : -1.0);
        EXPECT_EQ(a->time, 4.0);
        EXPECT_EQ(samplesOf(a), (Samples{-7, 9}));
    }
    // replay version 0: 7 skipped bytes, then the iceworm fields; segment type "V".
    auto r0 = ByteWriter().u8(0).text("", 7).f32(50.0f).f32(1.0f).i16(1).i16(2).text("s2", 2).i16(2).i16(-3).i16(4).b;
    Packet* out = nullptr;
    ASSERT_EQ(decode("XX_STA_BHZ/replay", 4.0, r0, &out), Pkt_wf);
    PktPtr owned(out);
    EXPECT_EQ(samplesOf(channelOf(out, 0)), (Samples{-3, 4}));
    EXPECT_STREQ(channelOf(out, 0)->segtype, "V");
    EXPECT_EQ(channelOf(out, 0)->samprate, 50.0);
    EXPECT_EQ(out->version, 0);
    // dbug version 3 is refused with that reason.
    LogCapture log;
    Packet* none = nullptr;
    // A version byte of 3 with a zero count. The refusal must name the accepted range.
    EXPECT_EQ(decode("XX_STA/dbug", 4.0, ByteWriter().u8(3).i32(0).b, &none), -1);
    freePkt(none);
    EXPECT_TRUE(log.contains("unstuff_dbug: version 3 is not known (0 to 2)")) << log.text();
}

// ---------------------------------------------------------------- limits and refusals

struct Refusal {
    std::string name;
    std::string srcname;
    std::vector<char> bytes;
    // The reason must appear exactly once, so a refusal logged twice fails too.
    std::string message;  // the reason the refusal names, once
};

// The bytes of a packet built by the encoder, then changed by edit.
std::vector<char> edited(const char* type, const std::function<void(Packet*)>& build,
                         const std::function<void(std::vector<char>&)>& edit, std::string* srcname) {
    PktPtr in(packetOf(type));
    build(in.get());
    Encoded e = encode(in.get());
    EXPECT_GE(e.rc, 0) << type;
    edit(e.bytes);
    *srcname = e.srcname;
    return e.bytes;
}

TEST(WaveformCodecs, DecodersRefuseWhatPassesTheirLimits) {
    set_packet_compression(0);
    std::vector<Refusal> cases;
    std::string name;
    // Both helpers write big-endian at a byte offset, cutting the value to the field's width.
    auto put16 = [](std::vector<char>& b, size_t at, int v) { be16_put(b.data() + at, static_cast<uint16_t>(v)); };
    auto put32 = [](std::vector<char>& b, size_t at, int64_t v) { be32_put(b.data() + at, static_cast<uint32_t>(v)); };

    // The channel count sits at offset 1, after the version byte. 13 passes the limit of 12.
    auto dbug13 = edited(
        "dbug", [](Packet* p) { addChannel(p, {1}); }, [&](auto& b) { put32(b, 1, 13); }, &name);
    cases.push_back({"dbug 13 channels", name, dbug13, "pkt->nchannels = 13 > 12"});
    // One sample gives 78 + 4 = 82 bytes, so a header size of 83 passes the packet.
    auto cougarHdr = edited(
        "Cougar", [](Packet* p) { addChannel(p, {1}); }, [&](auto& b) { put16(b, 0, 83); }, &name);
    cases.push_back({"Cougar header length", name, cougarHdr, "hdrsize=83 > nbytes=82"});
    auto cougarData = edited(
        "Cougar", [](Packet* p) { addChannel(p, {1}); }, [&](auto& b) { put16(b, 2, 5); }, &name);
    cases.push_back({"Cougar data length", name, cougarData, "datasize=5 + hdrsize=78 > nbytes=82"});
    auto cougarTwo = edited(
        "Cougar", [](Packet* p) { addChannel(p, {1}); }, [&](auto& b) { put32(b, 8, 2); }, &name);
    cases.push_back({"Cougar two channels", name, cougarTwo, "pkt->nchannels = 2 > 1"});
    auto cougarMany = edited(
        "Cougar", [](Packet* p) { addChannel(p, {1}); }, [&](auto& b) { put32(b, 66, 100001); }, &name);
    cases.push_back({"Cougar nsamp", name, cougarMany, "achan->nsamp=100001 (max=100000)"});
    auto iceNeg = edited(
        "iceworm", [](Packet* p) { setCode(addChannel(p, {1}), "s4"); }, [&](auto& b) { put16(b, 18, -1); }, &name);
    cases.push_back({"iceworm negative nsamp", name, iceNeg, "achan->nsamp=-1 (max=100000)"});
    auto replay2 = edited(
        "replay", [](Packet* p) { setCode(addChannel(p, {1}), "s4"); }, [&](auto& b) { b[0] = 2; }, &name);
    cases.push_back({"replay version 2", name, replay2, "bad pkt->version 2 in replay"});
    auto replayCode = edited(
        "replay", [](Packet* p) { setCode(addChannel(p, {1}), "s4"); }, [&](auto& b) { b[19] = 'x'; }, &name);
    cases.push_back({"replay unknown data code", name, replayCode, "unstuff_replay: data code 'x4' is not known"});
    // 40000 read back as a signed 16-bit count is 40000 - 65536 = -25536. The limit check reports
    // that value.
    auto gen40000 = edited(
        "GEN", [](Packet* p) { addChannel(p, {1}); }, [&](auto& b) { put16(b, 12, 40000); }, &name);
    cases.push_back({"GEN 40000 samples", name, gen40000, "achan->nsamp=-25536 (max=100000)"});
    auto mgenc9 = edited(
        "MGENC", [](Packet* p) { addChannel(p, {1}); }, [&](auto& b) { put16(b, 0, 9); }, &name);
    cases.push_back({"MGENC version 9", name, mgenc9, "bad pkt->version 9 in MGENC"});
    auto mgencNeg = edited(
        "MGENC", [](Packet* p) { addChannel(p, ramp(9)); }, [&](auto& b) { put16(b, 4 + 64, -2); }, &name);
    cases.push_back({"MGENC negative length", name, mgencNeg, "compressed length -2 < 0"});

    // CD11S: the header, then the subframe (the status 32 bytes long).
    constexpr int kSub = CD11S_PKT_HEADER_SIZE;
    auto cd11s = [&](const std::function<void(std::vector<char>&)>& edit) {
        return edited(
            "CD11S", [](Packet* p) { addChannel(p, ramp(8)); }, edit, &name);
    };
    cases.push_back({"CD11S 20001 samples", "XX_ABC_BHZ/CD11S",
                     cd11s([&](auto& b) { put32(b, kSub + CD11_SUB_SAMPLES_OFFSET, 20001); }),
                     "unstuff_cd11s: nsamp=20001 (max=20000)"});
    cases.push_back({"CD11S status 65", "XX_ABC_BHZ/CD11S",
                     cd11s([&](auto& b) { put32(b, kSub + CD11_SUB_STATUS_SIZE_OFFSET, 65); }),
                     "unstuff_cd11s: channel_status_size cannot be larger than 64 bytes."});
    cases.push_back({"CD11S compression 3", "XX_ABC_BHZ/CD11S",
                     cd11s([&](auto& b) { b[kSub + CD11_SUB_COMPRESSION_OFFSET] = 3; }),
                     "(compression flag in this packet is 3)"});
    cases.push_back({"CD11S bad time", "XX_ABC_BHZ/CD11S",
                     cd11s([&](auto& b) { b[kSub + CD11_SUB_TIME_STAMP_OFFSET] = 'x'; }),
                     "unstuff_cd11s: cd11_utc2epoch("});
    cases.push_back({"CD11S bad form", "XX_ABC_BHZ/CD11S",
                     cd11s([&](auto& b) { b[kSub + CD11_SUB_DATA_FORMAT_OFFSET] = 'q'; }),
                     "unrecognized data type inside CD11S: 'q4' nsamp=8"});
    cases.push_back({"CD11S subframe longer than the packet", "XX_ABC_BHZ/CD11S",
                     cd11s([&](auto& b) { put32(b, kSub + CD11_SUB_CHANNEL_LENGTH_OFFSET, 5000); }),
                     "*stack* unstuff_CD11S: read"});
    // The data size is stored right after the status bytes. 4000 points past the subframe, and the
    // refusal is reported by the CD11S wrapper.
    cases.push_back({"CD11S data size past the subframe", "XX_ABC_BHZ/CD11S",
                     cd11s([&](auto& b) { put32(b, kSub + CD11_SUB_STATUS_OFFSET + CD11_STATUS_SIZE, 4000); }),
                     "unstuff_CD11S: unstuff_cd11s() error."});

    auto cd11 = edited(
        "CD11", [](Packet* p) { addChannel(p, ramp(8)); }, [&](auto& b) { put32(b, 4, 101); }, &name);
    cases.push_back({"CD11 101 channels", name, cd11, "unstuff_CD11: 101 channels (1 to 100)"});
    auto cd1s = edited(
        "CD1S", [](Packet* p) { addChannel(p, ramp(8)); }, [&](auto& b) { put32(b, 32, 20001); }, &name);
    cases.push_back({"CD1S 20001 samples", name, cd1s, "cd1_nsamp=20001 (max=20000)"});
    auto cd1Channels = edited(
        "CD1", [](Packet* p) { addChannel(p, ramp(8)); }, [&](auto& b) { put32(b, 5, 101); }, &name);
    cases.push_back({"CD1 101 channels", name, cd1Channels, "unstuff_CD1: 101 channels (1 to 100)"});
    // CD1 subframe length beyond 4 x (nsamp + 12): the subframe starts after 9 + 27 + 20 bytes.
    auto cd1Long = edited(
        "CD1", [](Packet* p) { addChannel(p, ramp(8)); },
        [&](auto& b) {
            // The subframe length at 56 (9 + 27 + 20) is set to 84, past 4 × (8 + 12) = 80. Forty
            // added bytes keep the packet long enough, so only the limit can refuse it.
            put32(b, 56, 4 * (8 + 12) + 4);
            b.resize(b.size() + 40, 0);
        },
        &name);
    cases.push_back(
        {"CD1 subframe too long", name, cd1Long, "unstuff_CD1: a subframe of 8 samples takes 84 bytes, at most 80"});

    // Refusals that once gave no reason, one or more a family.
    cases.push_back({"no bytes", "XX_STA/ch", {}, "unstuffPkt: the packet for XX_STA/ch holds no bytes"});
    cases.push_back({"junk", "XX_STA/junk", {1, 2, 3}, "unstuff_junk: a junk packet holds nothing to decode"});
    cases.push_back({"CPSCLHS version 7", "XX_STA/CPSCLHS", ByteWriter().i16(0).i16(0).i16(7).i16(0).b,
                     "unstuff_CPSCLHS: version 7 is neither 3002 nor 3549"});
    // The 3002 form: calib, rate, format, nsamp, nchannels, skip, name-text length, names.
    auto form3002 = [](int format, int nsamp, int nchannels, const std::string& names) {
        ByteWriter w;
        w.i16(0).i16(0).i16(3002).i16(0xBBCD).f32(1).f32(40).i16(format).i16(nsamp).i16(nchannels).i16(0);
        w.i16(static_cast<int>(names.size()));
        for (char c : names) w.u8(c);
        return w.i16(5).i16(6).b;
    };
    cases.push_back({"CBBHS no channel-name text", "XX_STA/CBBHS", form3002(2, 1, 1, ""),
                     "unstuff_CBBHS: channel-name text of 0 bytes (1 to 64)"});
    cases.push_back({"CBBHS sample format 7", "XX_STA/CBBHS", form3002(7, 1, 1, "__BHZ"),
                     "unstuff_CBBHS: sample format 7 is not known: the samples are not read"});
    // Two channels, but "__BHZ" names only one, so channel 1 has no name.
    cases.push_back({"CBBHS a channel without a name", "XX_STA/CBBHS", form3002(2, 1, 2, "__BHZ"),
                     "unstuff_CBBHS: no channel name for channel 1"});
    // Samples the outside compression services refuse, with their reasons.
    auto mgencTag = edited(
        "MGENC",
        [](Packet* p) {
            addChannel(p, ramp(10));
            addChannel(p, ramp(10), "ABC", "BHN");
        },
        [&](auto& b) { b[70] = 0; }, &name);
    cases.push_back(
        {"MGENC damaged compressed samples", name, mgencTag,
         "unstuff_MGENC: the compressed samples do not expand: the bytes are not a complete compressed form"});
    cases.push_back({"CD11S Canadian samples cut short", "XX_ABC_BHZ/CD11S",
                     edited(
                         "CD11S", [](Packet* p) { addChannel(p, ramp(20))->iuser1 = 1; },
                         [&](auto& b) { put32(b, kSub + CD11_SUB_STATUS_OFFSET + CD11_STATUS_SIZE, 4); }, &name),
                     "uncanada: 20 samples from 4 bytes: fewer compressed bytes than the block indices call for"});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Packet* out = nullptr;
        // Every case must return a negative code. out is freed even on failure, since decoders may
        // allocate a Packet before refusing.
        EXPECT_LT(decode(c.srcname, 0.0, c.bytes, &out), 0);
        freePkt(out);
        EXPECT_EQ(log.count(c.message), 1) << log.text();
    }
}

TEST(WaveformCodecs, LimitsThatAreAccepted) {
    set_packet_compression(0);
    // 12 dbug channels, 32767 GEN samples, 100000 BGENC samples, 20000 CD11S samples.
    PktPtr dbug(packetOf("dbug"));
    // 12 dbug channels, 32767 GEN samples (the most a signed 16-bit count holds), and 20000
    // samples in both CD11S and compressed CD1S are each accepted.
    for (int i = 0; i < 12; ++i) addChannel(dbug.get(), {i});
    PktPtr gen(packetOf("GEN"));
    addChannel(gen.get(), ramp(32767));
    PktPtr cd11s(packetOf("CD11S"));
    addChannel(cd11s.get(), ramp(20000));
    PktPtr cd1(packetOf("CD1S"));
    addChannel(cd1.get(), ramp(20000))->iuser1 = 1;
    for (Packet* p : {dbug.get(), gen.get(), cd11s.get(), cd1.get()}) {
        Encoded e = encode(p);
        ASSERT_EQ(e.rc, Pkt_wf) << p->pkttype->name;
        Packet* out = nullptr;
        EXPECT_EQ(decode(e.srcname, 0.0, e.bytes, &out), Pkt_wf) << p->pkttype->name;
        freePkt(out);
    }
}

TEST(WaveformCodecs, EncodersRefuseWhatTheLayoutCannotCarry) {
    set_packet_compression(0);
    struct Case {
        const char* name;
        const char* type;
        std::function<void(Packet*)> build;
        const char* message;
    } cases[] = {
        {"dbug 13 channels", "dbug",
         [](Packet* p) {
             for (int i = 0; i < 13; ++i) addChannel(p, {i});
         },
         "nchannels 13 does not fit"},
        {"Cougar 2 channels", "Cougar",
         [](Packet* p) {
             addChannel(p, {1});
             addChannel(p, {2});
         },
         "nchannels 2 does not fit"},
        {"Cougar data length past 16 bits", "Cougar", [](Packet* p) { addChannel(p, ramp(8192)); },
         "nsamp 8192 does not fit"},
        {"iceworm nsamp past 16 bits", "iceworm", [](Packet* p) { setCode(addChannel(p, ramp(32768)), "gc"); },
         "nsamp 32768 does not fit"},
        {"iceworm s4 packet length past 16 bits", "iceworm",
         [](Packet* p) { setCode(addChannel(p, ramp(16384)), "s4"); }, "packet length 65560 does not fit"},
        {"iceworm s2 sample out of range", "iceworm",
         [](Packet* p) {
             // Sample index 1, 40000, is past 32767, the largest s2 value.
             setCode(addChannel(p, {1, 40000}), "s2");
         },
         "sample 1 (40000) does not fit the form 's2'"},
        {"replay t4 beyond 2^24", "replay", [](Packet* p) { setCode(addChannel(p, {(1 << 24) + 1}), "t4"); },
         "does not fit the form 't4'"},
        {"replay version 3", "replay",
         [](Packet* p) {
             p->version = 3;
             addChannel(p, {1});
         },
         "bad pkt->version 3 in replay"},
        {"GEN 40000 samples", "GEN", [](Packet* p) { addChannel(p, ramp(40000)); }, "nsamp 40000 does not fit"},
        {"BGENC 100001 samples", "BGENC", [](Packet* p) { addChannel(p, ramp(100001)); }, "nsamp 100001 does not fit"},
        {"MGENC version 4", "MGENC",
         [](Packet* p) {
             p->version = 4;
             addChannel(p, {1});
         },
         "bad pkt->version 4 in MGENC"},
        {"CD11S 20001 samples", "CD11S", [](Packet* p) { addChannel(p, ramp(20001)); }, "nsamp 20001 does not fit"},
        {"CD11S compression 2", "CD11S", [](Packet* p) { addChannel(p, {1})->iuser1 = 2; },
         "CD11S: Can only support Canadian compression applied before signature."},
        {"CD11S no rate", "CD11S", [](Packet* p) { addChannel(p, {1})->samprate = 0; },
         "has 1 samples but sample rate 0"},
        {"CD11S s3 out of range", "CD11S",
         [](Packet* p) { std::memcpy(addChannel(p, {1 << 23})->cuser1, "ABC  BHZ  s3", 12); },
         "does not fit the form 's3'"},
        {"CD11S unknown form", "CD11S", [](Packet* p) { std::memcpy(addChannel(p, {1})->cuser1, "ABC  BHZ  zz", 12); },
         "unrecognized achan->data type inside CD11S: 'zz' achan->nsamp=1"},
        {"CD11 no channel", "CD11", [](Packet* p) { p->nchannels = 0; }, "nchannels 0 does not fit"},
        {"CD1 no rate", "CD1", [](Packet* p) { addChannel(p, {1})->samprate = 0; }, "has 1 samples but sample rate 0"},
        {"samples beyond the buffer", "GEN",
         [](Packet* p) {
             // nsamp 50 exceeds the buffer's room for 3 (two samples plus one), so the encoder
             // refuses before reading past it.
             addChannel(p, {1, 2})->nsamp = 50;
         },
         "holds 50 samples in room for 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PktPtr in(packetOf(c.type));
        c.build(in.get());
        LogCapture log;
        EXPECT_LT(encode(in.get()).rc, 0);
        EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
    }
}

TEST(WaveformCodecs, EncodersThatOnceEndedTheProcessNowWriteOrdinaryPackets) {
    set_packet_compression(0);
    struct Case {
        const char* type;
        std::function<void(Packet*)> build;
    } cases[] = {
        {"Cougar",
         [](Packet* p) {
             addChannel(p, {1, 2});
             // Each case is an edge input: a record with nchannels 0, no channels at all, an empty
             // or one-sample CD11S, an empty signed CD1S, or over-long names. Each must still
             // encode as Pkt_wf and decode back.
             p->nchannels = 0;
         }},
        {"MGENC", [](Packet* p) { p->nchannels = 0; }},
        {"CD11S", [](Packet* p) { addChannel(p, {}); }},
        {"CD11S", [](Packet* p) { addChannel(p, {5}); }},
        {"CD1S", [](Packet* p) { addChannel(p, {})->iuser2 = 1; }},
        {"dbug",
         [](Packet* p) {
             addChannel(p, {}, "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234");
             addChannel(p, ramp(500));
         }},
    };
    for (const auto& c : cases) {
        PktPtr in(packetOf(c.type));
        c.build(in.get());
        Encoded e = encode(in.get());
        ASSERT_EQ(e.rc, Pkt_wf) << c.type;
        Packet* out = nullptr;
        EXPECT_EQ(decode(e.srcname, 0.0, e.bytes, &out), Pkt_wf) << c.type;
        freePkt(out);
    }
}

// ---------------------------------------------------------------- the real station frames

TEST(WaveformCodecs, FixtureFramesDecodeAsCd11Packets) {
    for (const auto& path : fixtures::frameFiles()) {
        SCOPED_TRACE(fixtures::frameName(path));
        auto frame = fixtures::readFile(path);
        auto packet = melktest::cd11PacketOf(frame);
        ASSERT_FALSE(packet.empty());
        Packet* out = nullptr;
        ASSERT_EQ(decode("XX_STA/CD11", 0.0, packet, &out), Pkt_wf);
        PktPtr owned(out);
        // Each frame file holds four channels of 400 samples at 40 Hz.
        ASSERT_EQ(out->nchannels, 4);
        auto body = fixtures::bodyOf(frame);
        double nominal = 0;
        // The frame's nominal time is the 20-character text at offset 8 of its body. Every decoded
        // channel must take this time.
        ASSERT_EQ(cd11_utc2epoch(std::string(body.data() + 8, 20).c_str(), &nominal), 0);
        int64_t pos = cd11_first_subframe_offset(4);
        for (int i = 0; i < 4; ++i) {
            PktChannel* achan = channelOf(out, i);
            const char* sf = body.data() + pos;
            EXPECT_STREQ(achan->net, "XX");
            EXPECT_EQ(std::string(achan->cuser1, 12), std::string(sf + 12, 12));
            EXPECT_EQ(achan->time, nominal);
            EXPECT_EQ(achan->samprate, 40.0);
            EXPECT_EQ(achan->nsamp, 400);
            // iuser1 2 is expected for every channel of these frames.
            EXPECT_EQ(achan->iuser1, 2);
            EXPECT_EQ(achan->calib, static_cast<double>(befloat_get(sf + 24)));
            EXPECT_EQ(achan->calper, static_cast<double>(befloat_get(sf + 28)));
            int status = static_cast<int>(be32_get(sf + 60));
            int size = static_cast<int>(be32_get(sf + 64 + status));
            int32_t* expect = nullptr;
            int count = 400, bytes = 0;
            // Reference samples come from canada_unpack applied to the subframe's data, found
            // after the 64 fixed bytes, the status and the 4-byte size.
            ASSERT_EQ(
                canada_unpack(reinterpret_cast<const unsigned char*>(sf + 68 + status), size, &expect, &count, &bytes),
                0);
            EXPECT_EQ(samplesOf(achan), Samples(expect, expect + 400));
            std::free(expect);
            // The subframe length field does not count its own 4 bytes, so the next subframe
            // starts 4 + length further on.
            pos += 4 + static_cast<int64_t>(be32_get(sf));
        }
    }
}

TEST(WaveformCodecs, FixtureChannelsReencodeToTheirCompressedBytes) {
    // A decoded fixture channel encoded again as CD11S (compressed) carries the same bytes.
    set_packet_compression(0);
    auto frame = fixtures::readFile(fixtures::frameFiles("LBTB").front());
    auto packet = melktest::cd11PacketOf(frame);
    Packet* out = nullptr;
    ASSERT_EQ(decode("XX_STA/CD11", 0.0, packet, &out), Pkt_wf);
    PktPtr owned(out);
    auto body = fixtures::bodyOf(frame);
    const char* sf = body.data() + cd11_first_subframe_offset(4);
    // The status here is 32 bytes long, so the data size is at 64 + 32 and the data at 68 + 32.
    int size = static_cast<int>(be32_get(sf + 64 + 32));
    PktPtr one(packetOf("CD11S"));
    PktChannel* a = addChannel(one.get(), samplesOf(channelOf(out, 0)));
    a->iuser1 = 1;
    Encoded e = encode(one.get());
    ASSERT_EQ(e.rc, Pkt_wf);
    // CD11S puts the subframe after its 20-byte header. The compressed bytes must match the
    // frame's byte for byte.
    ASSERT_EQ(static_cast<int>(be32_get(e.bytes.data() + 20 + 64 + 32)), size);
    EXPECT_EQ(std::memcmp(e.bytes.data() + 20 + 68 + 32, sf + 68 + 32, static_cast<size_t>(size)), 0);
}

// ---------------------------------------------------------------- every prefix

TEST(WaveformCodecs, EveryPrefixOfEveryPacketIsRefused) {
    set_packet_compression(0);
    struct Bytes {
        const char* type;
        std::string srcname;
        std::vector<char> bytes;
    };
    std::vector<Bytes> packets;
    for (const auto& c : roundTrips()) {
        PktPtr in(packetOf(c.type));
        c.build(in.get());
        Encoded e = encode(in.get());
        ASSERT_GE(e.rc, 0) << c.name;
        packets.push_back({c.type, e.srcname, e.bytes});
    }
    for (const auto& path : fixtures::frameFiles())
        packets.push_back({"CD11", "XX_STA/CD11", melktest::cd11PacketOf(fixtures::readFile(path))});
    LogCapture log;
    Packet* out = nullptr;
    for (const auto& [type, srcname, bytes] : packets) {
        // Every cut of a small packet; of a large one the first 4096 and then every 97th.
        for (size_t cut = 1; cut < bytes.size(); cut += cut < 4096 ? 1 : 97) {
            std::vector<char> prefix(bytes.begin(), bytes.begin() + cut);
            // One Packet is reused across all decodes. decodeAs and unstuffPkt receive it filled
            // from earlier attempts and must still refuse.
            EXPECT_LT(decodeAs(type, srcname, 0.0, prefix, &out), 0) << srcname << " cut at " << cut;
        }
        // The log is cleared after each packet so captured refusals do not pile up.
        log.clear();
    }
    freePkt(out);
}

}  // namespace
