// The packet-type table and the dispatch: every row and named constant, the lookups by
// suffix and by type codes, and unstuffPkt / stuffPkt / stuffStashPkt on real and built
// packets. This program defines no user codec (see packets_user_test.cpp for those).

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Pkt.h"
#include "keld/byteorder.h"
#include "melk_test_util.h"

namespace {

using melktest::LogCapture;
using melktest::PacketBuffer;
using melktest::PktPtr;

// Mirrors PacketType's fields, so each expected row can be compared field by field with PktList.
struct Row {
    const char* name;
    const char* suffix;
    int content;
    unsigned hdrcode;
    unsigned bodycode;
    const char* desc;
};

// The table as it must stand, row by row.
const Row kRows[] = {
    {"junk", "junk", 7, 0, 0, "bad packets"},
    {"dbug", "dbug", 1, 0, 0, "simple debugging packet type"},
    {"Cougar", "Cougar", 1, 0xDEB, 0xDEB, "old type used by Cougar drum recorder"},
    {"iceworm", "", 1, 0xADB, 0xFFFFAADB, "Iceworm packets"},
    {"replay", "replay", 1, 0, 0, "palvin/rostam packets"},
    {"CPSCLHS", "CPSCLHS", 1, 0xBBA, 0x4454, "100 sps data stream"},
    {"CPSCLLS", "CPSCLLS", 1, 0xBBA, 0x4454, "40 sps data stream"},
    {"BBA", "BBA", 1, 0xBBA, 0xFFFFDAAB, "Broadband array data stream 5/18/01"},
    {"CBBHS", "CBBHS", 1, 0xBBA, 0xFFFFBBCD, "100 sps data stream"},
    {"CBBLS", "CBBLS", 1, 0xBBA, 0xFFFFBBCD, "40 sps data stream"},
    {"CBB1S", "CBB1S", 1, 0xBBA, 0xFFFFBBCD, "1 sps data stream"},
    {"CBB1S_delayed", "CBB1S_delayed", 1, 0xBBA, 0xFFFFBBCD, "1 sps data stream delayed"},
    {"CALS", "CALS", 1, 0xBBA, 0xFFFFBBCD, "40 sps data stream"},
    {"CAHS", "CAHS", 1, 0xBBA, 0xFFFFBBCD, "100 sps data stream"},
    {"B3S2DP", "B3S2DP", 1, 0xBBA, 0xFFFFBBCD, ""},
    {"BSP", "BSP", 2, 0, 0, "data concentrator status packet"},
    {"LISS", "LISS", 1, 0x6C6C, 0x6C6C, "wrapped SEED packets"},
    {"SEED", "SEED", 1, 0, 0, "wrapped SEED packets without the confusing old header stuff"},
    {"MSEED", "MSEED", 1, 0, 0, "wrapped SEED packet, ala Oskarin, lacking calib/calper/segtype and commingling logs"},
    {"raw", "raw", 6, 0, 0, "binary data wrapped into lumo packet"},
    {"file", "file", 6, 0, 0, "binary data wrapped into lumo packet"},
    {"xfer", "xfer", 10, 0, 0, "file fragments from tilbor(1)"},
    {"QCDAT", "QCDAT", 1, 0x7165, 0x7165, "data from venmar(1)"},
    {"CD1S", "CD1S", 1, 0, 0, "CD-1 Channel sub-frame packet"},
    {"CD1", "CD1", 1, 0, 0, "CD-1 data frame packet"},
    {"CD11S", "CD11S", 1, 0, 0, "CD-1.1 Channel sub-frame packet"},
    {"CD11", "CD11", 1, 0, 0, "CD-1.1 data frame packet"},
    {"GCF", "GCF", 1, 0, 0, "Guralp Compressed Format"},
    {"GCFS", "GCFS", 2, 0, 0, "Guralp Compressed Format Status packet"},
    {"GEN", "GEN", 1, 0, 0, "Generic data frame packet"},
    {"GENC", "GENC", 1, 0, 0, "Single channel generic compressed data frame packet"},
    {"BGENC", "GENC", 1, 0, 0,
     "Big single channel generic compressed data frame packet (1,000,000 sample max with 32 bit nsamp)"},
    {"MGENC", "MGENC", 1, 0, 0, "Multiplexed generic compressed data frame packet"},
    {"pf", "pf", 4, 3, 3, "parameter file"},
    {"db", "db", 3, 2, 2, "database record"},
    {"ch", "ch", 7, 0, 0, "character string"},
    {"msglog", "msglog", 7, 0, 0, "msglog error messages"},
    {"syslog", "syslog", 7, 0, 0, "system log messages"},
    {"log", "log", 7, 0x716C, 0x716C, "Quanterra log messages"},
    {"cmd", "cmd", 5, 0, 0, "Command & Control messages"},
    {"msg", "msg", 12, 0, 0, "Message passing"},
    {"gr", "gr", 6, 0, 0, "bugrid data through pkthook"},
    {"flt", "flt", 11, 0, 0, "packet with floating point data"},
};

// Linear search of PktList by row name. It returns a pointer into the table, or nullptr when no
// row has that name, so results can be compared with lookups by address.
const PacketType* row(const char* name) {
    for (int i = 0; i < nPktList; ++i)
        if (std::strcmp(PktList[i].name, name) == 0) return &PktList[i];
    return nullptr;
}

// A packet without suffix whose bytes 4 to 7 hold the two codes.
std::vector<char> codedPacket(std::initializer_list<unsigned char> codes, size_t size = 16) {
    // Bytes 0 to 3 stay zero and the codes go to bytes 4 to 7, where the dispatch reads them for a
    // srcname without suffix. The default of 16 bytes leaves room after the codes; a size of 8
    // holds the codes and nothing else.
    std::vector<char> bytes(size, 0);
    size_t i = 4;
    for (unsigned char c : codes) bytes[i++] = static_cast<char>(c);
    return bytes;
}

// ---------------------------------------------------------------- the table

TEST(PacketTable, EveryRowAndConstant) {
    // The table has 43 rows, and kRows must list them in the same order, since they are compared
    // by index.
    ASSERT_EQ(nPktList, 43);
    ASSERT_EQ(sizeof kRows / sizeof kRows[0], 43u);
    for (int i = 0; i < nPktList; ++i) {
        SCOPED_TRACE(kRows[i].name);
        const PacketType& r = PktList[i];
        EXPECT_STREQ(r.name, kRows[i].name);
        EXPECT_STREQ(r.suffix, kRows[i].suffix);
        EXPECT_EQ(r.content, kRows[i].content);
        EXPECT_EQ(r.hdrcode, kRows[i].hdrcode);
        EXPECT_EQ(r.bodycode, kRows[i].bodycode);
        EXPECT_STREQ(r.desc, kRows[i].desc);
        // Every row, waveform or not, has both an encoder and a decoder.
        EXPECT_NE(r.stuff, nullptr);
        EXPECT_NE(r.unstuff, nullptr);
        // Every row is found by its name (for all but iceworm and BGENC also its suffix).
        EXPECT_EQ(suffix2pkttype(r.name), &r);
    }

    // Names and values in Pktxlat order; some flags share numbers with content codes, e.g.
    // PKT_DUMP and Pkt_wf are both 1.
    const struct {
        const char* name;
        int num;
    } xlat[] = {{"Pkt_ch", 7},        {"Pkt_cn", 5},      {"Pkt_db", 3},   {"Pkt_pf", 4},        {"Pkt_rw", 6},
                {"Pkt_st", 2},        {"Pkt_tp", 8},      {"Pkt_wf", 1},   {"Pkt_stash", 9},     {"Pkt_fl", 10},
                {"Pkt_float", 11},    {"Pkt_msg", 12},    {"PKT_DUMP", 1}, {"PKT_NOSAMPLES", 3}, {"PKT_TERSE", 4},
                {"PKT_TYPESIZE", 32}, {"PKT_UNSTUFF", 2}, {"PKT_PEEK", 5}};
    ASSERT_EQ(Pktxlatn, 18);
    for (int i = 0; i < Pktxlatn; ++i) {
        EXPECT_STREQ(Pktxlat[i].name, xlat[i].name);
        EXPECT_EQ(Pktxlat[i].num, xlat[i].num) << xlat[i].name;
    }
}

TEST(PacketTable, HeaderCodesFindTheFirstMatchingRow) {
    const struct {
        std::vector<char> packet;
        const char* row;
    } cases[] = {
        {codedPacket({0x0D, 0xEB, 0x0D, 0xEB}), "Cougar"},
        {codedPacket({0x0A, 0xDB, 0xAA, 0xDB}), "iceworm"},  // body code sign-extended
        {codedPacket({0x0B, 0xBA, 0xDA, 0xAB}), "BBA"},
        {codedPacket({0x0B, 0xBA, 0x44, 0x54}), "CPSCLHS"},  // first of two rows
        {codedPacket({0x0B, 0xBA, 0xBB, 0xCD}), "CBBHS"},    // first of seven
        {codedPacket({0x6C, 0x6C, 0x6C, 0x6C}), "LISS"},
        {codedPacket({0x71, 0x65, 0x71, 0x65}), "QCDAT"},
        {codedPacket({0x71, 0x6C, 0x71, 0x6C}), "log"},
        {codedPacket({0x00, 0x03, 0x00, 0x03}), "pf"},
        {codedPacket({0x00, 0x02, 0x00, 0x02}), "db"},
        {codedPacket({0, 0, 0, 0}), "junk"},
        {codedPacket({0x71, 0x6C, 0x71, 0x6C}, 8), "log"},  // nothing but the codes
        {codedPacket({0x0A, 0xDB, 0x2A, 0xDB}), nullptr},
        {codedPacket({0x12, 0x34, 0x56, 0x78}), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row ? c.row : "no row");
        // The big-endian words are cast to int16_t, so a code with its top bit set turns negative:
        // 0xAADB becomes -21797, whose bits as an int equal the iceworm row's 0xFFFFAADB.
        int16_t hdr = static_cast<int16_t>(be16_get(c.packet.data() + 4));
        int16_t body = static_cast<int16_t>(be16_get(c.packet.data() + 6));
        // Rows that share codes resolve to the earliest: CPSCLHS before CPSCLLS, CBBHS before six
        // other rows, and junk before the other all-zero rows.
        EXPECT_EQ(header2pkttype(hdr, body), c.row ? row(c.row) : nullptr);
        // unstuffPkt finds the same row for a name without suffix.
        LogCapture log;
        Packet* pkt = nullptr;
        // The result code is not checked; unstuffPkt sets pkttype even for a packet it then
        // refuses, and only that choice matters here.
        unstuffPkt("XX_ABC", 0.0, c.packet.data(), static_cast<int>(c.packet.size()), &pkt);
        EXPECT_EQ(pkt->pkttype, c.row ? row(c.row) : nullptr);
        freePkt(pkt);
    }
    // Codes given without sign extension match no row whose code is negative.
    EXPECT_EQ(header2pkttype(0x0ADB, 0xAADB), nullptr);
}

TEST(PacketTable, SuffixLookups) {
    // Lookups are by exact suffix, and asking twice gives the same row.
    EXPECT_EQ(suffix2pkttype("GENC"), row("GENC"));
    EXPECT_EQ(suffix2pkttype("GENC"), row("GENC")) << "after BGENC was looked up";
    EXPECT_EQ(suffix2pkttype("NOPE"), nullptr);
    // Case counts: the table has CD11, not cd11.
    EXPECT_EQ(suffix2pkttype("cd11"), nullptr);
    // An empty suffix finds nothing, although the iceworm row's suffix is the empty string; a null
    // suffix finds nothing either.
    EXPECT_EQ(suffix2pkttype(""), nullptr);
    EXPECT_EQ(suffix2pkttype(nullptr), nullptr);
}

TEST(PacketTable, SuffixesByContent) {
    // pktsuffixes returns a new table of the suffixes of all rows with that content, in table
    // order; the caller frees it.
    Tbl* wf = pktsuffixes(Pkt_wf);
    ASSERT_NE(wf, nullptr);
    ASSERT_EQ(wf->count, 27);
    std::vector<std::string> got;
    for (long i = 0; i < wf->count; ++i) got.push_back(static_cast<const char*>(list_get(wf, i)));
    // Duplicates and the empty string are kept: iceworm adds "", and BGENC a second "GENC".
    const std::vector<std::string> want = {"dbug",  "Cougar", "",      "replay",        "CPSCLHS", "CPSCLLS", "BBA",
                                           "CBBHS", "CBBLS",  "CBB1S", "CBB1S_delayed", "CALS",    "CAHS",    "B3S2DP",
                                           "LISS",  "SEED",   "MSEED", "QCDAT",         "CD1S",    "CD1",     "CD11S",
                                           "CD11",  "GCF",    "GEN",   "GENC",          "GENC",    "MGENC"};
    EXPECT_EQ(got, want);
    list_free(wf, nullptr);

    Tbl* ch = pktsuffixes(Pkt_ch);
    // Five rows have content 7: junk, ch, msglog, syslog and log.
    ASSERT_EQ(ch->count, 5);
    list_free(ch, nullptr);
    // No row has content Pkt_tp (8); the result is an empty table, not nullptr.
    Tbl* none = pktsuffixes(Pkt_tp);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->count, 0);
    list_free(none, nullptr);
}

// Many threads looking up at once, each alternating names so that the cache keeps changing
// (the index is built by whichever thread comes first).
TEST(PacketTable, ConcurrentLookups) {
    // Atomic, since all eight threads add to it.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 20000; ++i) {
                // (t * 7 + i) % 43 starts each thread at a different row and walks the whole
                // table, so the threads ask for different names at once.
                const PacketType& want = PktList[(t * 7 + i) % nPktList];
                if (suffix2pkttype(want.name) != &want) ++wrong;
                // A miss after each hit, so the lookups keep alternating between found and unknown
                // names.
                if (suffix2pkttype("none") != nullptr) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ---------------------------------------------------------------- unstuffPkt

// The receiver stores every frame as a CD11 packet named NET_STA/CD11: the dispatch finds
// the CD11 row by the suffix and its decoder gives one channel record per channel.
TEST(Dispatch, FixtureFramesReachTheCd11Decoder) {
    // Each fixture file holds one frame; cd11PacketOf builds the packet the receiver stores for
    // it.
    auto files = fixtures::frameFiles();
    ASSERT_FALSE(files.empty());
    Packet* pkt = nullptr;
    for (const auto& file : files) {
        SCOPED_TRACE(fixtures::frameName(file));
        std::vector<char> packet = melktest::cd11PacketOf(fixtures::readFile(file));
        ASSERT_FALSE(packet.empty());
        LogCapture log;
        // The suffix picks the CD11 row; net and station come from the part before the slash, and
        // the time argument becomes the packet's time.
        int rc = unstuffPkt("XX_BOSA/CD11", 1.7e9, packet.data(), static_cast<int>(packet.size()), &pkt);
        ASSERT_NE(pkt, nullptr);
        EXPECT_EQ(pkt->pkttype, row("CD11"));
        EXPECT_STREQ(pkt->parts.src_net, "XX");
        EXPECT_STREQ(pkt->parts.src_sta, "BOSA");
        EXPECT_EQ(pkt->time, 1.7e9);
        EXPECT_EQ(rc, Pkt_wf) << log.text();
        fixtures::Bytes body = fixtures::bodyOf(fixtures::readFile(file));
        // The frame body starts with its channel count as a big-endian 32-bit word, and the
        // decoder must make that many channel records.
        EXPECT_EQ(pkt->nchannels, static_cast<int32_t>(be32_get(body.data()))) << "one record per channel";
    }
    freePkt(pkt);
}

TEST(Dispatch, PacketsNoRowKnows) {
    LogCapture log;
    Packet* pkt = nullptr;
    const char bytes[] = {1, 2, 3, 4, 5, 6, 7};
    // This program has no user codec, so an unknown suffix gives -1 and no type.
    EXPECT_EQ(unstuffPkt("XX_ABC/NOPE", 0.0, bytes, 7, &pkt), -1);
    EXPECT_EQ(pkt->pkttype, nullptr);
    EXPECT_EQ(unstuffPkt("XX_ABC", 0.0, bytes, 7, &pkt), -1) << "no suffix and under 8 bytes";
    EXPECT_EQ(pkt->pkttype, nullptr);
    // A known suffix sets the type before the byte count is checked, so the refused empty packet
    // still shows the CD11 row.
    EXPECT_EQ(unstuffPkt("XX_ABC/CD11", 0.0, bytes, 0, &pkt), -1) << "no bytes";
    EXPECT_EQ(pkt->pkttype, row("CD11"));
    // A negative count, null bytes and a null Packet pointer are each refused with -1.
    EXPECT_EQ(unstuffPkt("XX_ABC/CD11", 0.0, bytes, -5, &pkt), -1);
    EXPECT_EQ(unstuffPkt("XX_ABC/CD11", 0.0, nullptr, 5, &pkt), -1);
    EXPECT_EQ(unstuffPkt("XX_ABC/CD11", 0.0, bytes, 7, nullptr), -1);
    freePkt(pkt);
}

// ---------------------------------------------------------------- stuffPkt

TEST(Dispatch, StuffWithoutTypeOrUserEncoder) {
    // A new Packet has no type and this program exports no user encoder, so stuffPkt returns -2.
    PktPtr pkt(newPkt());
    PacketBuffer out;
    char srcname[PKT_SRCNAME_SIZE];
    std::strcpy(srcname, "untouched");
    double time = 0;
    EXPECT_EQ(stuffPkt(pkt.get(), srcname, &time, &out.bytes, &out.nbytes, &out.size), -2);
    // On that refusal the srcname buffer is left as it was.
    EXPECT_STREQ(srcname, "untouched");
}

TEST(Dispatch, StuffWritesTheRowsSuffixWhateverTheEncoderSays) {
    set_packet_compression(0);
    LogCapture log;
    PktPtr pkt(newPkt());
    // The caller's suffix 'whatever' is overwritten with the row's suffix.
    split_srcname("XX_ABC_BHZ/whatever", &pkt->parts);
    // The BGENC row's suffix is GENC, so the name must end in /GENC, not /BGENC.
    pkt->pkttype = row("BGENC");
    // The BGENC encoder names the packet after its channel 0.
    PktChannel* achan = newPktChannel();
    std::strcpy(achan->net, "XX");
    std::strcpy(achan->sta, "ABC");
    std::strcpy(achan->chan, "BHZ");
    list_push(pkt->channels, achan);
    pkt->nchannels = 1;
    PacketBuffer out;
    char srcname[PKT_SRCNAME_SIZE] = "";
    double time = 0;
    int rc = stuffPkt(pkt.get(), srcname, &time, &out.bytes, &out.nbytes, &out.size);
    // Only the naming is under test; the encoding itself may succeed or fail.
    EXPECT_TRUE(rc == -1 || rc == Pkt_wf) << rc;
    EXPECT_STREQ(pkt->parts.src_suffix, "GENC");
    EXPECT_STREQ(srcname, "XX_ABC_BHZ/GENC");
}

// ---------------------------------------------------------------- stash packets, compression off

TEST(Stash, TenBytesUncompressed) {
    // With compression off, the stash packet is the payload after one marker byte.
    set_packet_compression(0);
    PacketBuffer out;
    const char bytes[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(stuffStashPkt(bytes, 10, &out.bytes, &out.nbytes, &out.size), Pkt_stash);
    // Ten payload bytes plus the leading 255 give 11.
    ASSERT_EQ(out.nbytes, 11);
    EXPECT_EQ(out.size, 11);
    EXPECT_EQ(static_cast<unsigned char>(out.bytes[0]), 255);
    EXPECT_EQ(std::memcmp(out.bytes + 1, bytes, 10), 0);

    Packet* pkt = nullptr;
    // A stash packet decodes as one whatever its suffix says.
    for (const char* name : {"XX_ABC/CD11", "XX_ABC", "XX_ABC/NOPE"}) {
        // The leading 255 marks a stash packet whatever the suffix says, even when there is none.
        EXPECT_EQ(unstuffPkt(name, 0.0, out.bytes, out.nbytes, &pkt), Pkt_stash) << name;
        // string_size counts the NUL the decoder adds after the 10 bytes.
        EXPECT_EQ(pkt->string_size, 11);
        ASSERT_NE(pkt->string, nullptr);
        EXPECT_EQ(std::memcmp(pkt->string, bytes, 10), 0);
        EXPECT_EQ(pkt->string[10], '\0');
    }
    // Nothing stashed: the byte 255 alone.
    EXPECT_EQ(stuffStashPkt(nullptr, 0, &out.bytes, &out.nbytes, &out.size), Pkt_stash);
    // An empty stash is the marker byte alone; it decodes to an empty string of size 1.
    EXPECT_EQ(out.nbytes, 1);
    EXPECT_EQ(unstuffPkt("XX", 0.0, out.bytes, out.nbytes, &pkt), Pkt_stash);
    EXPECT_EQ(pkt->string_size, 1);
    EXPECT_EQ(pkt->string[0], '\0');
    freePkt(pkt);

    // A negative length is refused with -1.
    EXPECT_EQ(stuffStashPkt(bytes, -1, &out.bytes, &out.nbytes, &out.size), -1);
}

}  // namespace
