// GCF and GCFS packets: the real GCF blocks in the packet envelope, both byte orders,
// the version header, round trips through the encoders, and refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Packets_codecs.h"
#include "gcf_block.h"
#include "keld/byteorder.h"
#include "keld/tbl.h"
#include "melk_test_util.h"

namespace {

using melktest::LogCapture;
using melktest::PacketBuffer;
using melktest::PktPtr;
using Bytes = std::vector<char>;

// Midnight of the test files' day, as in gcf_block_test.cpp.
constexpr double kDay20160603 = 1464912000.0;

// Block i of a GCF file in the 1063-byte envelope (big-endian byte-order code).
Bytes fixture_packet(const std::string& file, int i) {
    // Unlike enveloped in the block tests, there is no check that the file holds block i.
    std::ifstream in(std::filesystem::path(TARVO_TEST_DATA) / "gcf" / file, std::ios::binary);
    Bytes all((std::istreambuf_iterator<char>(in)), {});
    Bytes packet(GCF_BLOCK_SIZE, 0);
    std::copy_n(all.begin() + 1024 * i, 1024, packet.begin());
    packet[GCF_BYTE_ORDER_OFFSET] = GCF_BIG_ENDIAN;
    return packet;
}

// The same block written little-endian (fields reversed by their widths).
Bytes little_endian_of(Bytes block) {
    auto rev = [&](int at, int width) { std::reverse(block.begin() + at, block.begin() + at + width); };
    const int compression = block[14] & 0x07;
    // Bytes holds char, which may be signed, so the record count is read as unsigned; otherwise
    // counts above 127 would come out negative.
    const int records = static_cast<unsigned char>(block[15]);
    for (int at : {0, 4, 8, 16}) rev(at, 4);
    // The compression < 4 condition skips the 1-byte differences, which need no swap.
    for (int i = 0; i < compression * records && compression < 4; i++) rev(20 + (4 / compression) * i, 4 / compression);
    rev(20 + 4 * records, 4);
    rev(GCF_TRAILER_VALUE_OFFSET, 2);
    block[GCF_BYTE_ORDER_OFFSET] = GCF_LITTLE_ENDIAN;
    return block;
}

// Fills the source parts that the encoder builds the source name from. The names are copied
// without a length check, so they must fit those fields.
PktPtr new_packet(const char* net = "XX", const char* sta = "6018", const char* chan = "HHN") {
    PktPtr pkt(newPkt());
    std::strcpy(pkt->parts.src_net, net);
    std::strcpy(pkt->parts.src_sta, sta);
    std::strcpy(pkt->parts.src_chan, chan);
    return pkt;
}

// Calls the GCF decoder directly, bypassing the dispatch, with a fixed source name and time 0.
int decode_gcf(const Bytes& packet, Packet* pkt) {
    return unstuff_GCF("XX_6018_HHN/GCF", 0.0, packet.data(), int(packet.size()), pkt);
}

PktChannel* chan0(Packet* pkt) { return static_cast<PktChannel*>(list_get(pkt->channels, 0)); }

std::vector<int> samples_of(Packet* pkt) {
    PktChannel* c = chan0(pkt);
    return std::vector<int>(c->data, c->data + c->nsamp);
}

TEST(GcfPackets, RealBlocksDecodeThroughTheDispatch) {
    struct Case {
        const char* file;
        int block;
        double time;
        double rate;
        int nsamp;
        int first;
        int last;
        const char* ids;
    };
    // 71700 s is 19:55:00 and 69000 s is 19:10:00. The ids are system and stream in base 36,
    // joined by an underscore.
    const Case cases[] = {
        {"20160603_1955n.gcf", 0, kDay20160603 + 71700, 100, 200, -49378, 0, "1QMU9T_6018N4"},
        {"20160603_1955n.gcf", 1, kDay20160603 + 71702, 100, 100, 0, 0, "1QMU9T_6018N4"},
        {"20160603_1910n.gcf", 0, kDay20160603 + 69000, 500, 500, -49345, -49952, "1QMU9T_6018N2"},
        {"20160603_1910n.gcf", 1, kDay20160603 + 69001, 500, 500, -49519, -49625, "1QMU9T_6018N2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.block));
        const Bytes packet = fixture_packet(c.file, c.block);
        const Bytes before = packet;
        Packet* raw = nullptr;
        // The GCF suffix of the source name picks the decoder. The channel time below comes from
        // the block's date code, not from the 123.0 passed here.
        ASSERT_EQ(unstuffPkt("XX_6018_HHN/GCF", 123.0, packet.data(), int(packet.size()), &raw), Pkt_wf);
        PktPtr pkt(raw);
        EXPECT_EQ(packet, before);
        // No version header in front of the block means version 0, segment type "V" and zero
        // calibration.
        EXPECT_EQ(pkt->version, 0);
        ASSERT_EQ(pkt->nchannels, 1);
        PktChannel* a = chan0(pkt.get());
        EXPECT_STREQ(a->net, "XX");
        EXPECT_STREQ(a->sta, "6018");
        EXPECT_STREQ(a->chan, "HHN");
        EXPECT_STREQ(a->loc, "");
        EXPECT_STREQ(a->segtype, "V");
        EXPECT_EQ(a->calib, 0.0);
        EXPECT_EQ(a->calper, 0.0);
        EXPECT_DOUBLE_EQ(a->time, c.time);
        EXPECT_EQ(a->samprate, c.rate);
        ASSERT_EQ(a->nsamp, c.nsamp);
        // The data buffer holds at least one sample more than the count.
        EXPECT_GE(a->datasz, c.nsamp + 1);
        if (c.first != 0) {
            EXPECT_EQ(a->data[0], c.first);
        }
        // The last sample equals the block's reverse integration constant.
        const int ric = int(be32_get(packet.data() + 20 + 4 * static_cast<unsigned char>(packet[15])));
        EXPECT_EQ(a->data[a->nsamp - 1], ric);
        if (c.last != 0) {
            EXPECT_EQ(ric, c.last);
        }
        // iuser1 carries the byte order and iuser2 the compression code: 1 for the 100 Hz file, 2
        // for the 500 Hz one.
        EXPECT_EQ(a->iuser1, GCF_BIG_ENDIAN);
        EXPECT_EQ(a->iuser2, c.rate == 100 ? 1 : 2);
        EXPECT_STREQ(a->cuser2, c.ids);
    }
}

TEST(GcfPackets, LittleEndianPacketGivesTheSameChannelAndStaysUnchanged) {
    const Bytes big = fixture_packet("20160603_1910n.gcf", 0);
    const Bytes little = little_endian_of(big);
    const Bytes little_before = little;
    PktPtr a = new_packet();
    PktPtr b = new_packet();
    ASSERT_EQ(decode_gcf(big, a.get()), 0);
    ASSERT_EQ(decode_gcf(little, b.get()), 0);
    EXPECT_EQ(little, little_before);
    EXPECT_EQ(samples_of(a.get()), samples_of(b.get()));
    EXPECT_STREQ(chan0(a.get())->cuser2, chan0(b.get())->cuser2);
    EXPECT_EQ(chan0(a.get())->time, chan0(b.get())->time);
    EXPECT_EQ(chan0(b.get())->iuser1, GCF_LITTLE_ENDIAN);
    // Decoding the same bytes again gives the same result.
    PktPtr c = new_packet();
    ASSERT_EQ(decode_gcf(little, c.get()), 0);
    EXPECT_EQ(samples_of(b.get()), samples_of(c.get()));
}

// A 12-byte big-endian header goes before the block: a 2-byte version, a 2-byte segment type, a
// float calib and a float calper.
Bytes with_header(const Bytes& block, int version, const char* segtype, float calib, float calper) {
    Bytes packet(12 + block.size(), 0);
    std::copy(block.begin(), block.end(), packet.begin() + 12);
    be16_put(&packet[0], uint16_t(version));
    // At most two characters are copied, stopping at a NUL, so "V" leaves the second byte zero.
    for (size_t i = 0; i < 2 && segtype[i] != '\0'; i++) {
        packet[2 + i] = segtype[i];
    }
    befloat_put(&packet[4], calib);
    befloat_put(&packet[8], calper);
    return packet;
}

TEST(GcfPackets, VersionHeaderAndItsRefusals) {
    const Bytes block = fixture_packet("20160603_1955n.gcf", 0);
    PktPtr pkt = new_packet();
    ASSERT_EQ(decode_gcf(with_header(block, 1, "AB", 2.5f, 1.25f), pkt.get()), 0);
    EXPECT_EQ(pkt->version, 1);
    EXPECT_STREQ(chan0(pkt.get())->segtype, "AB");
    EXPECT_EQ(chan0(pkt.get())->calib, 2.5);
    EXPECT_EQ(chan0(pkt.get())->calper, 1.25);
    EXPECT_EQ(chan0(pkt.get())->nsamp, 200);

    LogCapture log;
    clrPkt(pkt.get());
    EXPECT_EQ(decode_gcf(with_header(block, 2, "AB", 0, 0), pkt.get()), -1);
    EXPECT_NE(log.text().find("unrecognized pkt->version 2 for GCF"), std::string::npos);

    // With the 12-byte header the decoder needs 1073 bytes, so 1072 is refused and 1073, just
    // below, is accepted.
    Bytes short_one = with_header(block, 1, "V", 0, 0);
    short_one.resize(1072);
    clrPkt(pkt.get());
    EXPECT_EQ(decode_gcf(short_one, pkt.get()), -1);
    EXPECT_NE(log.text().find("*stack* unstuff_GCF: read 1073 bytes, but only 1072 bytes available."),
              std::string::npos);
    short_one = with_header(block, 1, "V", 0, 0);
    short_one.resize(1073);
    clrPkt(pkt.get());
    EXPECT_EQ(decode_gcf(short_one, pkt.get()), 0) << log.text();

    Bytes bad_order = block;
    bad_order[GCF_BYTE_ORDER_OFFSET] = 7;
    clrPkt(pkt.get());
    EXPECT_EQ(decode_gcf(bad_order, pkt.get()), -1);
    EXPECT_NE(log.text().find("gcf: unknown byte order"), std::string::npos);
    // The byte-order code is stored in iuser1 before the refusal, so the channel still shows the
    // bad value.
    EXPECT_EQ(chan0(pkt.get())->iuser1, 7);
}

TEST(GcfPackets, EncodedPacketsDecodeBack) {
    const Bytes block = fixture_packet("20160603_1910n.gcf", 1);
    for (int version : {0, 1}) {
        for (int order : {GCF_BIG_ENDIAN, GCF_LITTLE_ENDIAN}) {
            SCOPED_TRACE(std::to_string(version) + "/" + std::to_string(order));
            PktPtr first = new_packet();
            ASSERT_EQ(decode_gcf(block, first.get()), 0);
            PktChannel* a = chan0(first.get());
            // These fields are changed after decoding, so the round trip shows which of them the
            // encoder carries.
            first->version = version;
            a->iuser1 = order;
            a->iuser3 = 4242;
            std::strcpy(a->cuser1, "status");
            std::strcpy(a->segtype, "W");
            a->calib = 0.5;
            a->calper = 2.0;
            // stuffPkt picks its encoder from pkttype, which has to name GCF here.
            first->pkttype = suffix2pkttype("GCF");
            PacketBuffer out;
            char srcname[PKT_SRCNAME_SIZE];
            double time = 0;
            ASSERT_EQ(stuffPkt(first.get(), srcname, &time, &out.bytes, &out.nbytes, &out.size), Pkt_wf);
            // The source name is rebuilt from the net, station and channel parts, plus the GCF
            // suffix.
            EXPECT_STREQ(srcname, "XX_6018_HHN/GCF");
            EXPECT_EQ(time, a->time);
            // Version 0 writes the bare block; version 1 puts the 12-byte header in front.
            EXPECT_EQ(out.nbytes, version == 0 ? GCF_BLOCK_SIZE : GCF_BLOCK_SIZE + 12);

            Packet* raw = nullptr;
            ASSERT_EQ(unstuffPkt(srcname, time, out.bytes, out.nbytes, &raw), Pkt_wf);
            PktPtr second(raw);
            PktChannel* b = chan0(second.get());
            EXPECT_EQ(samples_of(second.get()), samples_of(first.get()));
            EXPECT_EQ(b->time, a->time);
            EXPECT_EQ(b->samprate, 500.0);
            EXPECT_EQ(b->iuser1, order);
            EXPECT_EQ(b->iuser2, a->iuser2);
            EXPECT_EQ(b->iuser3, 4242);
            EXPECT_STREQ(b->cuser1, "status");
            EXPECT_STREQ(b->cuser2, a->cuser2);
            // Segment type and calibration travel only in the version 1 header; version 0 decodes
            // back to "V" and 0.
            EXPECT_STREQ(b->segtype, version == 0 ? "V" : "W");
            EXPECT_EQ(b->calib, version == 0 ? 0.0 : 0.5);
            EXPECT_EQ(second->version, version);
        }
    }
}

TEST(GcfPackets, EncoderRefusals) {
    PacketBuffer out;
    char srcname[PKT_SRCNAME_SIZE];
    double time = 0;
    LogCapture log;

    PktPtr empty = new_packet();
    // A packet with no channel cannot be encoded.
    EXPECT_EQ(stuff_GCF(empty.get(), srcname, &time, &out.bytes, &out.nbytes, &out.size), -1);
    EXPECT_NE(log.text().find("stuff_GCF: the packet has no channel 0"), std::string::npos);

    PktPtr pkt = new_packet();
    ASSERT_EQ(decode_gcf(fixture_packet("20160603_1955n.gcf", 0), pkt.get()), 0);
    pkt->version = 2;
    EXPECT_EQ(stuff_GCF(pkt.get(), srcname, &time, &out.bytes, &out.nbytes, &out.size), -1);
    EXPECT_NE(log.text().find("unrecognized pkt->version 2 for GCF"), std::string::npos);
    pkt->version = 0;
    // iuser2 is taken as the compression code, and 3 is not one of 1, 2 and 4.
    chan0(pkt.get())->iuser2 = 3;
    EXPECT_EQ(stuff_GCF(pkt.get(), srcname, &time, &out.bytes, &out.nbytes, &out.size), -1);
    EXPECT_NE(log.text().find("gcf_diffs type 3 in GCF not understood"), std::string::npos);
    chan0(pkt.get())->iuser2 = 1;
    // cuser2 must hold the system and stream ids joined by an underscore.
    std::strcpy(chan0(pkt.get())->cuser2, "no-underscore");
    EXPECT_EQ(stuff_GCF(pkt.get(), srcname, &time, &out.bytes, &out.nbytes, &out.size), -1);
    // A lone underscore is enough, with both ids empty.
    std::strcpy(chan0(pkt.get())->cuser2, "_");
    // An order code that is neither known value is written as big-endian instead of being refused.
    chan0(pkt.get())->iuser1 = 9;  // taken as big-endian
    ASSERT_EQ(stuff_GCF(pkt.get(), srcname, &time, &out.bytes, &out.nbytes, &out.size), 0);
    EXPECT_EQ(out.bytes[GCF_BYTE_ORDER_OFFSET], GCF_BIG_ENDIAN);
}

// A GCFS block puts the record count in byte 15 and the status text from byte 16 on.
Bytes gcfs_block(int records, const std::string& text) {
    Bytes block(GCF_BLOCK_SIZE, 0);
    block[15] = char(records);
    std::copy(text.begin(), text.end(), block.begin() + 16);
    return block;
}

int decode_gcfs(const Bytes& packet, Packet* pkt) {
    return unstuff_GCFS("XX_6018/GCFS", 0.0, packet.data(), int(packet.size()), pkt);
}

TEST(GcfsPackets, StatusTextIsCutAtItsRecords) {
    PktPtr pkt = new_packet();
    // Each record carries four characters, so 3 records keep 12 of the 16 given.
    ASSERT_EQ(decode_gcfs(gcfs_block(3, "ABCDEFGHIJKLMNOP"), pkt.get()), 0);
    EXPECT_STREQ(pkt->string, "ABCDEFGHIJKL");
    EXPECT_EQ(pkt->version, 0);

    // Version header of 2 bytes; the block may end after the text's NUL.
    Bytes packet = {0, 1};
    Bytes block = gcfs_block(10, "status line");
    // 2 + 16 + 12 bytes: the 11-character text and its NUL fit inside the 10 records, and the
    // packet stops there.
    packet.insert(packet.end(), block.begin(), block.begin() + 16 + 12);
    clrPkt(pkt.get());
    ASSERT_EQ(decode_gcfs(packet, pkt.get()), 0);
    EXPECT_EQ(pkt->version, 1);
    EXPECT_STREQ(pkt->string, "status line");

    // A full data part without a NUL, and 252 records: all 1008 characters.
    Bytes full = {0, 1};
    // 252 records of four characters cover the whole 1008-byte data part.
    block = gcfs_block(252, std::string(1008, 'x'));
    full.insert(full.end(), block.begin(), block.end());
    clrPkt(pkt.get());
    ASSERT_EQ(decode_gcfs(full, pkt.get()), 0);
    EXPECT_EQ(std::strlen(pkt->string), 1008u);
}

TEST(GcfsPackets, Refusals) {
    LogCapture log;
    PktPtr pkt = new_packet();
    Bytes packet = {0, 2};
    Bytes block = gcfs_block(1, "x");
    packet.insert(packet.end(), block.begin(), block.end());
    EXPECT_EQ(decode_gcfs(packet, pkt.get()), -1);
    EXPECT_NE(log.text().find("unrecognized pkt->version 2 for GCFS"), std::string::npos);

    clrPkt(pkt.get());
    // 253 records would need more than 1008 characters; the refusal leaves pkt->string unset.
    EXPECT_EQ(decode_gcfs(gcfs_block(253, "x"), pkt.get()), -1);
    EXPECT_NE(log.text().find("unstuff_GCFS: 253 records"), std::string::npos);
    EXPECT_EQ(pkt->string, nullptr);

    // The text runs to the end of the packet without its NUL: it needs the whole data part.
    Bytes cut = {0, 1};
    block = gcfs_block(10, "status line");
    // Eleven text bytes with no NUL after them, so the decoder asks for the full 1026 bytes of
    // header and block, and only 29 are there.
    cut.insert(cut.end(), block.begin(), block.begin() + 16 + 11);
    clrPkt(pkt.get());
    EXPECT_EQ(decode_gcfs(cut, pkt.get()), -1);
    EXPECT_NE(log.text().find("*stack* unstuff_GCFS: read 1026 bytes, but only 29 bytes available."),
              std::string::npos);

    // Three bytes are short of the 2-byte version plus the 16 bytes before the text.
    Bytes tiny = {0, 1, 0};
    clrPkt(pkt.get());
    EXPECT_EQ(decode_gcfs(tiny, pkt.get()), -1);
    EXPECT_NE(log.text().find("*stack* unstuff_GCFS: read 18 bytes, but only 3 bytes available."), std::string::npos);
}

TEST(GcfsPackets, EncodedStatusDecodesBack) {
    for (int version : {0, 1}) {
        // Texts of 0, 2 and 1000 characters; 1000 is the longest the encoder accepts, as the
        // 1001-character refusal below shows.
        for (const std::string& text : {std::string(""), std::string("ok"), std::string(1000, 's')}) {
            PktPtr pkt = new_packet();
            pkt->version = version;
            pkt->string = strdup(text.c_str());
            PacketBuffer out;
            char srcname[PKT_SRCNAME_SIZE];
            double time = 0;
            ASSERT_EQ(stuff_GCFS(pkt.get(), srcname, &time, &out.bytes, &out.nbytes, &out.size), 0);
            // Version 1 adds only a 2-byte header in front of the block.
            EXPECT_EQ(out.nbytes, version == 0 ? GCF_BLOCK_SIZE : GCF_BLOCK_SIZE + 2);
            PktPtr back = new_packet();
            ASSERT_EQ(unstuff_GCFS(srcname, 0.0, out.bytes, out.nbytes, back.get()), 0);
            EXPECT_EQ(std::string(back->string), text);
            EXPECT_EQ(back->version, version);
        }
    }
    LogCapture log;
    PktPtr none = new_packet();
    PacketBuffer out;
    char srcname[PKT_SRCNAME_SIZE];
    double time = 0;
    // A packet without a status string is refused.
    EXPECT_EQ(stuff_GCFS(none.get(), srcname, &time, &out.bytes, &out.nbytes, &out.size), -1);
    none->string = strdup(std::string(1001, 'x').c_str());
    EXPECT_EQ(stuff_GCFS(none.get(), srcname, &time, &out.bytes, &out.nbytes, &out.size), -1);
    none->version = 3;
    EXPECT_EQ(stuff_GCFS(none.get(), srcname, &time, &out.bytes, &out.nbytes, &out.size), -1);
    EXPECT_NE(log.text().find("unrecognized pkt->version 3 for GCFS"), std::string::npos);
}

}  // namespace
