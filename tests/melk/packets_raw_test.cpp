// Raw, file-fragment (xfer) and QCDAT packets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Pkt.h"
#include "keld/byteorder.h"
#include "keld/ktime.h"
#include "keld/msglog.h"
#include "keld/process.h"
#include "log_capture.h"
#include "melk_test_util.h"
#include "packet_fixtures.h"

namespace {

using packets::Bytes;

// Fixed decode time; the QCDAT tests expect channel times and encoded times to equal it.
constexpr double kLumoTime = 1500000000.0;

using melktest::Logged;
constexpr auto channel = melktest::channelOf;

Logged decodeLogged(const char* srcname, const Bytes& b, Packet** pkt) {
    return melktest::unstuffLogged(srcname, kLumoTime, b, pkt);
}

struct Encoded {
    int result;
    Bytes bytes;
    double time;
};
// Wraps stuffPkt, copying its output into a vector and freeing the buffer. The time starts at −1
// so the test can see that encoding stamped it.
Encoded encode(Packet* pkt) {
    char* buffer = nullptr;
    int nbytes = 0;
    int size = 0;
    double time = -1.0;
    char srcname[PKT_SRCNAME_SIZE] = {};
    int rc = stuffPkt(pkt, srcname, &time, &buffer, &nbytes, &size);
    // Bytes are kept when the result is non-negative, or when a failing encode still reported
    // bytes. This lets the QCDAT test inspect the header written before its failure.
    Encoded e{rc, Bytes(buffer, buffer + (rc >= 0 || nbytes > 0 ? nbytes : 0)), time};
    std::free(buffer);
    return e;
}

TEST(RawPacketsTest, RawAndFileBytesDecodeToNothingAndEncodeToAnEmptyPacket) {
    for (const char* name : {"XX_A/raw", "XX_A/file"}) {
        Packet* pkt = nullptr;
        for (size_t n : {1u, 17u, 4000u}) {
            Bytes b(n, 0x42);
            ASSERT_EQ(unstuffPkt(name, kLumoTime, b.data(), static_cast<int>(n), &pkt), Pkt_rw) << name;
            EXPECT_EQ(pkt->nchannels, 0);
            EXPECT_EQ(pkt->string, nullptr);
            EXPECT_EQ(pkt->dfile, nullptr);
        }
        // name + 5 skips "XX_A/", leaving "raw" or "file" as the suffix.
        pkt->pkttype = suffix2pkttype(name + 5);
        double before = clock_now();
        Encoded e = encode(pkt);
        EXPECT_EQ(e.result, Pkt_rw) << name;
        EXPECT_TRUE(e.bytes.empty());
        // One second of slack allows for the clock moving between the two readings.
        EXPECT_GE(e.time, before - 1.0) << "stamped with the current time";
        freePkt(pkt);
    }
}

Packet* fragment(int sequence, const std::string& data) {
    Packet* pkt = newPkt();
    pkt->pkttype = suffix2pkttype("xfer");
    std::strcpy(pkt->parts.src_subcode, "job42");
    pkt->version = 1;
    // 0644 is octal, 420; it only has to survive the round trip unchanged.
    pkt->nchannels = 0644;
    pkt->string_size = sequence;
    // 20 zeroed bytes with 0xF0..0xFF in the first 16, so byte 16 stays NUL.
    pkt->string = static_cast<char*>(std::calloc(20, 1));
    for (int i = 0; i < 16; ++i) pkt->string[i] = static_cast<char>(0xF0 + i);
    pkt->dfile_size = static_cast<int>(data.size());
    // An empty payload is stored as a null dfile with size 0.
    pkt->dfile = data.empty() ? nullptr : static_cast<char*>(std::malloc(data.size()));
    if (!data.empty()) std::memcpy(pkt->dfile, data.data(), data.size());
    return pkt;
}

TEST(RawPacketsTest, XferRoundTripsEveryField) {
    // The second payload has a leading NUL and nine bytes, checking that the data is copied by
    // length rather than as a string.
    for (const std::string& data : {std::string("name/of/the/file.txt"), std::string("\0\1\2binary", 9)}) {
        Packet* pkt = fragment(data.size() == 9 ? 7 : 0, data);
        Encoded e = encode(pkt);
        ASSERT_EQ(e.result, Pkt_fl);
        // The header is a fixed 29 bytes: the data length is a 32-bit word at 25, and 25 + 4 = 29.
        ASSERT_EQ(e.bytes.size(), 29 + data.size());
        Packet* back = nullptr;
        ASSERT_EQ(unstuffPkt("XX_A/xfer/job42", kLumoTime, e.bytes.data(), static_cast<int>(e.bytes.size()), &back),
                  Pkt_fl);
        EXPECT_EQ(back->version, 1);
        EXPECT_EQ(back->nchannels, 0644);
        EXPECT_EQ(back->string_size, pkt->string_size);
        EXPECT_EQ(std::memcmp(back->string, pkt->string, 16), 0);
        EXPECT_EQ(back->string[16], '\0');
        ASSERT_EQ(back->dfile_size, static_cast<int>(data.size()));
        EXPECT_EQ(std::string(back->dfile, static_cast<size_t>(back->dfile_size)), data);
        freePkt(back);
        freePkt(pkt);
    }
}

TEST(RawPacketsTest, XferClosingFragmentAndTheTwentyNineByteBoundary) {
    Packet* closing = fragment(3, "");
    Encoded e = encode(closing);
    ASSERT_EQ(e.bytes.size(), 29u);
    Packet* pkt = nullptr;
    ASSERT_EQ(unstuffPkt("XX_A/xfer/x", kLumoTime, e.bytes.data(), 29, &pkt), Pkt_fl);
    EXPECT_EQ(pkt->dfile_size, 0);
    // An empty closing fragment decodes to the text "<null>" rather than a null pointer.
    EXPECT_STREQ(pkt->dfile, "<null>");

    Bytes cut(e.bytes.begin(), e.bytes.begin() + 28);
    Logged r = decodeLogged("XX_A/xfer/x", cut, &pkt);
    EXPECT_EQ(r.result, -1);
    EXPECT_NE(r.log.find("*stack* unstuff_xfer: read 29 bytes, but only 28 bytes available."), std::string::npos)
        << r.log;
    freePkt(pkt);
    freePkt(closing);
}

TEST(RawPacketsTest, XferDataLengthsAreCheckedBeforeAnyAllocation) {
    // The limit is lowered to 100 so small lengths reach it, then restored at the end.
    long saved = lumo_max_data_bytes();
    set_lumo_max_data_bytes(100);
    Packet* pkt = fragment(1, std::string(10, 'd'));
    Bytes good = encode(pkt).bytes;
    freePkt(pkt);
    struct Case {
        int32_t length;
        size_t keep;
        const char* says;
    };
    // The good packet is 29 + 10 = 39 bytes. 101 exceeds the limit, and −5 draws the same "> 100"
    // message. A length of 11 needs 40 bytes but 39 are kept, and 10 needs 39 but 38 are kept.
    const Case cases[] = {
        {101, 39, "pkt->dfile_size=101 > 100"},
        {-5, 39, "pkt->dfile_size=-5 > 100"},
        {11, 39, "*stack* unstuff_xfer: read 40 bytes, but only 39 bytes available."},
        {10, 38, "*stack* unstuff_xfer: read 39 bytes, but only 38 bytes available."},
    };
    for (const Case& c : cases) {
        Bytes b = good;
        be32_put(b.data() + 25, static_cast<uint32_t>(c.length));
        b.resize(c.keep);
        Packet* p = nullptr;
        Logged r = decodeLogged("XX_A/xfer/x", b, &p);
        EXPECT_EQ(r.result, -1) << c.says;
        EXPECT_NE(r.log.find(c.says), std::string::npos) << c.says << "\n" << r.log;
        freePkt(p);
    }
    set_lumo_max_data_bytes(saved);
}

TEST(RawPacketsTest, TheFortyEightByteQcdatPacketDecodes) {
    // With or without the suffix the type resolves to QCDAT.
    for (const char* name : {"XX_STA_BHZ_00/QCDAT", "XX_STA_BHZ_00"}) {
        Packet* pkt = nullptr;
        Bytes b = packets::qcdat48();
        ASSERT_EQ(b.size(), 48u);
        ASSERT_EQ(unstuffPkt(name, kLumoTime, b.data(), 48, &pkt), Pkt_wf) << name;
        EXPECT_STREQ(pkt->pkttype->name, "QCDAT");
        EXPECT_EQ(pkt->version, 29029);
        const PktChannel* achan = channel(pkt, 0);
        ASSERT_EQ(achan->nsamp, 3);
        EXPECT_EQ(std::vector<int>(achan->data, achan->data + 3), (std::vector<int>{1, -2, 256}));
        EXPECT_DOUBLE_EQ(achan->samprate, 20.0);
        EXPECT_DOUBLE_EQ(achan->calib, 1.0);
        EXPECT_DOUBLE_EQ(achan->calper, 2.0);
        // cuser1 takes the two characters at 8 and cuser2 the four at 28. segtype comes from 32,
        // iuser1 is the level at 10, and loc comes from the source name.
        EXPECT_STREQ(achan->cuser1, "qc");
        EXPECT_EQ(std::string(achan->cuser2, 4), "abcd");
        EXPECT_STREQ(achan->segtype, "BB");
        EXPECT_EQ(achan->iuser1, 0);
        EXPECT_STREQ(achan->loc, "00");
        EXPECT_DOUBLE_EQ(achan->time, kLumoTime);
        freePkt(pkt);
    }
}

TEST(RawPacketsTest, QcdatOfAnotherVersionAndOfSteimFrames) {
    Bytes old = packets::qcdat48();
    // Version 1 has no segtype field: after removing bytes 32..35 the samples start at 32, and
    // segtype falls back to "V".
    old[6] = 0;
    old[7] = 1;
    old.erase(old.begin() + 32, old.begin() + 36);  // no segtype: samples from 32
    Packet* pkt = nullptr;
    ASSERT_EQ(unstuffPkt("XX_STA/QCDAT", kLumoTime, old.data(), static_cast<int>(old.size()), &pkt), Pkt_wf);
    EXPECT_STREQ(channel(pkt, 0)->segtype, "V");
    EXPECT_EQ(channel(pkt, 0)->data[2], 256);

    // Level 1: the little-endian Steim-1 frames of a reference record.
    Bytes record = packets::records("reference-testdata-steim1-LE.mseed2").at(0);
    Bytes steim = packets::qcdat48();
    // Keep the 36-byte header and set level 1 in the low byte of the level word. nsamp is set to
    // 244, followed by the record's frames from offset 64.
    steim.resize(36);
    steim[11] = 1;
    be32_put(steim.data() + 12, 244);
    steim.insert(steim.end(), record.begin() + 64, record.end());
    ASSERT_EQ(unstuffPkt("XX_STA/QCDAT", kLumoTime, steim.data(), static_cast<int>(steim.size()), &pkt), Pkt_wf);
    std::vector<int> reference = packets::referenceSamples();
    const PktChannel* achan = channel(pkt, 0);
    EXPECT_EQ(std::vector<int>(achan->data, achan->data + achan->nsamp),
              std::vector<int>(reference.begin(), reference.begin() + 244));

    Bytes damaged = steim;
    damaged[36 + 8] ^= 0x01;  // Xn
    Logged r = decodeLogged("XX_STA/QCDAT", damaged, &pkt);
    EXPECT_EQ(r.result, -1);
    EXPECT_NE(r.log.find("complaint: unstuff_QCDAT: 244 samples of Steim level 1 do not decode"), std::string::npos)
        << r.log;
    freePkt(pkt);
}

TEST(RawPacketsTest, QcdatLimits) {
    Bytes many = packets::qcdat48();
    be32_put(many.data() + 12, 100001);
    Bytes cut = packets::qcdat48();
    // 47 bytes is one short of 36 + 3 × 4 = 48.
    cut.resize(47);
    Bytes steimTooShort = packets::qcdat48();
    // Level 2 with 1000 samples, but only 48 − 36 = 12 bytes follow the header.
    steimTooShort[11] = 2;
    be32_put(steimTooShort.data() + 12, 1000);
    struct Case {
        Bytes packet;
        const char* says;
    };
    const Case cases[] = {
        {many, "achan->nsamp=100001 (max=100000)"},
        {cut, "*stack* unstuff_QCDAT: read 48 bytes, but only 47 bytes available."},
        {steimTooShort, "1000 Steim samples cannot lie in 12 bytes"},
    };
    for (const Case& c : cases) {
        Packet* pkt = nullptr;
        Logged r = decodeLogged("XX_STA/QCDAT", c.packet, &pkt);
        EXPECT_EQ(r.result, -1) << c.says;
        EXPECT_NE(r.log.find(c.says), std::string::npos) << c.says << "\n" << r.log;
        freePkt(pkt);
    }
}

TEST(RawPacketsTest, QcdatEncodingWritesTheHeaderAndFails) {
    Packet* pkt = nullptr;
    Bytes b = packets::qcdat48();
    ASSERT_EQ(unstuffPkt("XX_STA/QCDAT", kLumoTime, b.data(), 48, &pkt), Pkt_wf);
    // Encoding writes a header identical to the decoded packet's first 36 bytes, then returns −1.
    // The stamped time is the packet's own, kLumoTime.
    Encoded e = encode(pkt);
    EXPECT_EQ(e.result, -1);
    ASSERT_EQ(e.bytes.size(), 36u);
    EXPECT_EQ(Bytes(e.bytes.begin(), e.bytes.begin() + 36), Bytes(b.begin(), b.begin() + 36));
    EXPECT_DOUBLE_EQ(e.time, kLumoTime);
    freePkt(pkt);
}

}  // namespace
