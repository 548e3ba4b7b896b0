// Every packet stuffPkt reports written reads back: the round-trip property over every row
// of the packet-type table, and the cases that broke it, each refused with its complaint or
// read back as written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "Packets_codecs.h"
#include "Packets_db.h"
#include "Pkt.h"
#include "blob/blob.h"
#include "fuzz/packet_seeds.h"
#include "keld/byteorder.h"
#include "melk_test_util.h"
#include "packet_fixtures.h"
#include "roundtrip_property.h"
#include "seed_schema.h"
#include "tabdb/tabdb.h"

namespace fs = std::filesystem;

namespace {

using melktest::Encoded;
using melktest::LogCapture;
using melktest::PacketBuffer;
using melktest::PktPtr;
using melktest::samplesOf;

// The seed packets of each row (selectors 0 to 42; the compressed-selector seeds carry
// the same packets).
struct Seed {
    std::string srcname;
    std::vector<char> bytes;
};

std::vector<std::vector<Seed>> seedsByRow() {
    std::vector<std::vector<Seed>> rows(nPktList);
    for (const auto& entry : fs::directory_iterator(MELK_FUZZ_SEEDS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<char> file((std::istreambuf_iterator<char>(in)), {});
        if (file.size() < 2 || (uint8_t(file[0]) & ~kSeedRowBits) != 0 || uint8_t(file[0]) >= nPktList) continue;
        int row = uint8_t(file[0]);
        // iceworm packets travel without suffix: their type codes name them.
        std::string srcname = PktList[row].suffix[0] == '\0' ? "XX_STA_BHZ_00" : seed_srcname(uint8_t(row));
        rows[row].push_back(Seed{srcname, std::vector<char>(file.begin() + 1, file.end())});
    }
    return rows;
}

// The rows whose encoders refuse every Packet (their packets come from elsewhere).
bool neverWritten(const std::string& name) {
    return name == "junk" || name == "B3S2DP" || name == "LISS" || name == "SEED" || name == "MSEED" || name == "QCDAT";
}

uint64_t runSeed() {
    if (const char* given = std::getenv("MELK_ROUNDTRIP_SEED")) return std::strtoull(given, nullptr, 0);
    std::random_device device;
    return (uint64_t(device()) << 32) | device();
}

// ---------------------------------------------------------------- the property

TEST(RoundTripRule, EveryRowReadsBackWhatItWroteOrRefuses) {
    const uint64_t seed = runSeed();
    SCOPED_TRACE("MELK_ROUNDTRIP_SEED=" + std::to_string(seed));
    melktest::SeedSchema schema("roundtrip_rule_test");
    LogCapture log;
    melkrule::Rng rng(seed);
    const auto rows = seedsByRow();
    constexpr int kTriesPerRow = 160;
    Packet* second = nullptr;
    for (int row = 0; row < nPktList; ++row) {
        int written = 0;
        for (int t = 0; t < kTriesPerRow; ++t) {
            // Seed packets and packets made from nothing, taking turns.
            Packet* pkt = nullptr;
            if (t % 2 == 0 && !rows[row].empty()) {
                const Seed& s = rows[row][size_t(t / 2) % rows[row].size()];
                int content = unstuffPkt(s.srcname.c_str(), 1.7e9, s.bytes.data(), int(s.bytes.size()), &pkt);
                if (content <= 0 || pkt->pkttype == nullptr || content != pkt->pkttype->content) {
                    freePkt(pkt);
                    continue;
                }
            } else {
                pkt = melkrule::syntheticPacket(row, rng);
            }
            PktPtr owned(pkt);
            melkrule::mutate(pkt, rng);
            bool stuffed = false;
            std::string why = melkrule::checkRule(pkt, rng.below(2) == 1, &second, &stuffed);
            if (!why.empty()) {
                freePkt(second);
                FAIL() << why << "\n" << log.text();
            }
            written += stuffed;
            log.clear();
        }
        if (!neverWritten(PktList[row].name)) {
            EXPECT_GT(written, 0) << "no packet of " << PktList[row].name;
        }
    }
    freePkt(second);
}

// ---------------------------------------------------------------- the cases, one by one

// A Packet of the type with one channel per sample list (names XX ABC BHZ, then BHN, BHE).
PktPtr built(const char* type, const std::vector<std::vector<int>>& channels) {
    PktPtr pkt(newPkt());
    pkt->pkttype = suffix2pkttype(type);
    split_srcname("XX_ABC_BHZ", &pkt->parts);
    static const char* kChans[] = {"BHZ", "BHN", "BHE"};
    for (size_t i = 0; i < channels.size(); ++i) {
        PktChannel* achan = newPktChannel();
        melkrule::resize(achan, int(channels[i].size()));
        if (!channels[i].empty()) std::memcpy(achan->data, channels[i].data(), channels[i].size() * sizeof(int));
        std::strcpy(achan->net, "XX");
        std::strcpy(achan->sta, "ABC");
        std::strcpy(achan->chan, kChans[i % 3]);
        std::strcpy(achan->segtype, "V");
        achan->time = 1700000000.0;
        achan->samprate = 40.0;
        achan->calib = 1.0;
        achan->calper = 1.0;
        achan->duration = 10.0;
        list_push(pkt->channels, achan);
    }
    pkt->nchannels = int(channels.size());
    return pkt;
}

PktChannel* chan0(const PktPtr& pkt) { return melkrule::channelAt(pkt.get(), 0); }

std::vector<int> ramp(int n, int step = 3) {
    std::vector<int> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) x[size_t(i)] = i * step - 40;
    return x;
}

Encoded stuff(Packet* pkt, bool compress = false) {
    int previous = set_packet_compression(compress ? 1 : 0);
    Encoded w = melktest::stuff(pkt);
    set_packet_compression(previous);
    return w;
}

int unstuff(const std::string& srcname, const std::vector<char>& bytes, Packet** pkt) {
    return unstuffPkt(srcname.c_str(), 1700000000.0, bytes.data(), int(bytes.size()), pkt);
}

// Encoder refusals: each with -1 and its complaint.
TEST(RoundTripRule, EncodersRefuseWhatCannotBeReadBackWithTheirComplaint) {
    std::vector<int> noisy(2000);
    melkrule::Rng rng(11);
    for (int& x : noisy) x = int(uint32_t(rng.next()));
    const std::string longSta(31, 'S');
    struct Case {
        const char* type;
        std::function<void(Packet*)> change;
        std::string complaint;
    } cases[] = {
        {"CD11S", [](Packet* p) { p->version = 255; }, "stuff_CD11S: version 255 does not fit (0 to 254)"},
        {"CD1S", [](Packet* p) { p->version = 255; }, "stuff_CD1S: version 255 does not fit (0 to 254)"},
        {"CD1", [](Packet* p) { p->version = 255; }, "stuff_CD1: version 255 does not fit (0 to 254)"},
        {"CD1", [](Packet* p) { p->version = 511; }, "stuff_CD1: version 511 does not fit (0 to 254)"},
        {"xfer", [](Packet* p) { p->version = 255; }, "stuff_xfer: version 255 does not fit (0 to 254)"},
        {"CD11", [](Packet* p) { p->version = -1; },
         "stuffPkt: the CD11 packet for XX_ABC_BHZ/CD11 would begin with byte 255, which marks a stash packet"},
        {"ch",
         [](Packet* p) {
             p->string = strdup("\xff text");
             p->string_size = 0;
         },
         "stuffPkt: the ch packet for XX_ABC_BHZ/ch would begin with byte 255, which marks a stash packet"},
        {"CD1",
         [&](Packet* p) {
             PktChannel* a = melkrule::channelAt(p, 0);
             melkrule::resize(a, int(noisy.size()));
             std::memcpy(a->data, noisy.data(), noisy.size() * sizeof(int));
             a->iuser1 = 1;
         },
         "stuff_CD1: the compressed subframe of 2000 samples takes"},
        {"CBBHS", [](Packet* p) { melkrule::resize(melkrule::channelAt(p, 0), 32768); },
         "stuff_CBBHS: 32768 samples cannot be carried"},
        {"BBA", [](Packet* p) { melkrule::resize(melkrule::channelAt(p, 0), 0); },
         "stuff_BBA: 0 samples cannot be carried"},
        {"CPSCLHS",
         [](Packet* p) {
             melkrule::channelAt(p, 0)->iuser1 = 5;  // 16-bit samples
             melkrule::channelAt(p, 0)->data[1] = 40000;
         },
         "stuff_CPSCLHS: sample 1 (40000) does not fit the form '16-bit' (-32768 to 32767)"},
    };
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + ": " + c.complaint);
        PktPtr pkt = built(c.type, {ramp(20)});
        if (std::strcmp(c.type, "CBBHS") == 0 || std::strcmp(c.type, "BBA") == 0) chan0(pkt)->iuser1 = 3;
        c.change(pkt.get());
        log.clear();
        EXPECT_EQ(stuff(pkt.get()).rc, -1);
        EXPECT_NE(log.text().find(c.complaint), std::string::npos) << log.text();
    }
}

// Names that push the suffix out of the 63 characters of a source name are refused; the
// generic types take the name from their channel.
TEST(RoundTripRule, NamesThatPushTheSuffixOutAreRefused) {
    LogCapture log;
    for (const char* type : {"GENC", "BGENC", "MGENC"}) {
        PktPtr pkt = built(type, {ramp(10)});
        pkt->version = 1;  // MGENC: one channel, named by the source name alone
        std::strcpy(chan0(pkt)->sta, std::string(31, 'S').c_str());
        std::strcpy(chan0(pkt)->chan, std::string(25, 'C').c_str());
        log.clear();
        Encoded w = stuff(pkt.get());
        EXPECT_EQ(w.rc, -1) << type << " as " << w.srcname;
        const std::string name =
            "XX_" + std::string(31, 'S') + "_" + std::string(25, 'C') + "/" + pkt->parts.src_suffix[0];
        EXPECT_NE(log.text().find("stuffPkt: the source name '" + name + "' does not end in the suffix '" +
                                  pkt->parts.src_suffix + "' of its type"),
                  std::string::npos)
            << type << "\n"
            << log.text();
        // One character fewer fits, and reads back.
        std::strcpy(chan0(pkt)->chan, std::string(21, 'C').c_str());
        w = stuff(pkt.get());
        ASSERT_EQ(w.rc, Pkt_wf) << type;
        if (std::strcmp(type, "BGENC") == 0) continue;  // named GENC: read by the GENC decoder
        Packet* back = nullptr;
        EXPECT_EQ(unstuff(w.srcname, w.bytes, &back), Pkt_wf) << type << " as " << w.srcname;
        freePkt(back);
    }
}

// iceworm packets have no suffix: a compressed one is found by the codes of its expansion.
TEST(RoundTripRule, CompressedIcewormPacketsAreFoundByTheCodesOfTheirExpansion) {
    PktPtr pkt = built("iceworm", {ramp(400, 0)});
    Encoded w = stuff(pkt.get(), true);
    ASSERT_EQ(w.rc, Pkt_wf);
    EXPECT_EQ(w.srcname, "XX_ABC_BHZ");
    ASSERT_EQ(uint8_t(w.bytes[0]), 0xD7) << "compressed";
    Packet* back = nullptr;
    EXPECT_EQ(unstuff(w.srcname, w.bytes, &back), Pkt_wf);
    ASSERT_NE(back->pkttype, nullptr);
    EXPECT_STREQ(back->pkttype->name, "iceworm");
    EXPECT_EQ(samplesOf(melkrule::channelAt(back, 0)), ramp(400, 0));
    freePkt(back);
}

// A little-endian GCF block whose system identifier's low byte is 255 goes behind the
// version header, so that the packet does not begin with 255.
TEST(RoundTripRule, GcfBlocksBeginningWith255AreWrittenBehindTheHeader) {
    std::ifstream in(fs::path(MELK_FUZZ_SEEDS) / "gcf-500hz-le", std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(file.size(), 1u);
    Packet* first = nullptr;
    ASSERT_EQ(unstuffPkt(seed_srcname(uint8_t(file[0])).c_str(), 1.0, file.data() + 1, int(file.size() - 1), &first),
              Pkt_wf);
    PktPtr owned(first);
    PktChannel* achan = melkrule::channelAt(first, 0);
    ASSERT_EQ(achan->iuser1, 2) << "little-endian";
    std::strcpy(achan->cuser2, "73_4");  // system 0x000000FF
    first->version = 0;
    Encoded w = stuff(first);
    ASSERT_EQ(w.rc, Pkt_wf);
    EXPECT_NE(uint8_t(w.bytes[0]), 0xFF);
    EXPECT_EQ(first->version, 1);
    Packet* back = nullptr;
    ASSERT_EQ(unstuff(w.srcname, w.bytes, &back), Pkt_wf);
    EXPECT_EQ(back->version, 1);
    EXPECT_STREQ(melkrule::channelAt(back, 0)->cuser2, "73_4");
    EXPECT_EQ(samplesOf(melkrule::channelAt(back, 0)), samplesOf(achan));
    freePkt(back);
}

// A frame of the whole-packet compression, stashed or as a text, comes back as the bytes
// it was, with compression off or on.
std::vector<char> frameOf(const std::string& bytes) {
    Blob frame{nullptr, 0, 0};
    EXPECT_EQ(blob_compress(bytes.data(), int(bytes.size()), &frame), BLOB_OK);
    std::vector<char> out(frame.data, frame.data + frame.nbytes);
    std::free(frame.data);
    return out;
}

TEST(RoundTripRule, StashedFramesComeBackStashed) {
    const std::vector<char> frame = frameOf(std::string(300, 'a'));
    for (int compress : {0, 1}) {
        PacketBuffer out;
        int previous = set_packet_compression(compress);
        EXPECT_EQ(stuffStashPkt(frame.data(), int(frame.size()), &out.bytes, &out.nbytes, &out.size), Pkt_stash);
        set_packet_compression(previous);
        Packet* back = nullptr;
        ASSERT_EQ(unstuffPkt("XX_ABC", 1.0, out.bytes, out.nbytes, &back), Pkt_stash) << compress;
        ASSERT_EQ(back->string_size, int(frame.size()) + 1) << compress;
        EXPECT_EQ(std::vector<char>(back->string, back->string + frame.size()), frame) << compress;
        freePkt(back);
    }
}

TEST(RoundTripRule, AnEncodedPacketThatReadsAsCompressedIsFramed) {
    // A ch packet is its text and a NUL: a frame ending in 0, less that byte, is such a text.
    // Random bytes after a block's worth of one letter end the frame as they are.
    std::string bytes(131072, 'a');
    melkrule::Rng rng(7);
    for (int i = 0; i < 999; ++i) bytes += char(1 + rng.below(255));
    bytes += '\0';
    const std::vector<char> frame = frameOf(bytes);
    ASSERT_EQ(frame.back(), 0);
    PktPtr pkt = built("ch", {});
    pkt->string = static_cast<char*>(std::malloc(frame.size()));
    std::memcpy(pkt->string, frame.data(), frame.size());
    pkt->string_size = int(frame.size()) - 1;
    Encoded w = stuff(pkt.get());
    ASSERT_EQ(w.rc, Pkt_ch);
    Packet* back = nullptr;
    ASSERT_EQ(unstuff(w.srcname, w.bytes, &back), Pkt_ch);
    ASSERT_EQ(back->string_size, int(frame.size()));
    EXPECT_EQ(std::vector<char>(back->string, back->string + frame.size()), frame);
    freePkt(back);
}

// The generic, iceworm and replay decoders take the sample count of the header: compressed
// data holding another count are refused.
TEST(RoundTripRule, CompressedSampleCountsMustAgreeWithTheHeader) {
    struct Case {
        const char* type;
        int countAt;  // offset of the header's count
        bool wide;    // 32-bit count
        const char* decoder;
    } cases[] = {
        {"GENC", 12, false, "unstuff_GENC"},     {"BGENC", 14, true, "unstuff_BGENC"},
        {"MGENC", 54, false, "unstuff_MGENC"},   {"iceworm", 18, false, "unstuff_iceworm"},
        {"replay", 17, false, "unstuff_replay"},
    };
    LogCapture log;
    for (const Case& c : cases) {
        PktPtr pkt = built(c.type, {ramp(10)});
        std::strcpy(chan0(pkt)->cuser1, "gc");
        if (std::strcmp(c.type, "replay") == 0) pkt->version = 1;
        Encoded w = stuff(pkt.get());
        ASSERT_GE(w.rc, 0) << c.type;
        if (c.wide) {
            be32_put(reinterpret_cast<unsigned char*>(w.bytes.data()) + c.countAt, 7);
        } else {
            be16_put(reinterpret_cast<unsigned char*>(w.bytes.data()) + c.countAt, 7);
        }
        std::string srcname = std::strcmp(c.type, "iceworm") == 0 ? "XX_ABC_BHZ" : "XX_ABC_BHZ/" + std::string(c.type);
        log.clear();
        Packet* back = nullptr;
        int rc = std::strcmp(c.type, "BGENC") == 0 ? melkrule::decodeWritten(pkt.get(), srcname.c_str(), 1.0,
                                                                             w.bytes.data(), int(w.bytes.size()), &back)
                                                   : unstuff(srcname, w.bytes, &back);
        EXPECT_LT(rc, 0) << c.type;
        EXPECT_NE(log.text().find(std::string(c.decoder) + ": the compressed data hold 10 samples, the header says 7"),
                  std::string::npos)
            << c.type << "\n"
            << log.text();
        freePkt(back);
    }
}

// MGENC: a damaged channel 0 decides, whatever the channels after it.
TEST(RoundTripRule, MgencFirstFailingChannelDecides) {
    PktPtr pkt = built("MGENC", {ramp(10), ramp(10)});
    Encoded w = stuff(pkt.get());
    ASSERT_EQ(w.rc, Pkt_wf);
    // Channel 0: 4 + names 40 + segtype 2 + time 8 + nsamp 2 + rate, calib, calper 12, then the
    // compressed length (2) and the compressed bytes, whose first is the format tag.
    w.bytes[70] = 0;
    LogCapture log;
    Packet* back = nullptr;
    EXPECT_LT(unstuff(w.srcname, w.bytes, &back), 0);
    freePkt(back);
}

// The 3002 form's counts are two's complement.
TEST(RoundTripRule, Form3002NegativeCountsAreRefused) {
    LogCapture log;
    Packet* back = nullptr;
    packets::Bytes b = packets::form3002();
    b[18] = char(0x80);
    b[19] = 0;
    EXPECT_EQ(unstuffPkt("XX_STA/CPSCLHS", 1.0, b.data(), int(b.size()), &back), -1);
    EXPECT_NE(log.text().find("lnsamp=-32768 (max=100000)"), std::string::npos) << log.text();
    b = packets::form3002();
    b[22] = char(0xFF);
    b[23] = char(0xFE);
    log.clear();
    EXPECT_EQ(unstuffPkt("XX_STA/CPSCLHS", 1.0, b.data(), int(b.size()), &back), -1);
    EXPECT_NE(log.text().find("skip count -2 < 0"), std::string::npos) << log.text();
    freePkt(back);
}

}  // namespace
