// Packet compression: the buffer swap of pktcompress, compressed stash packets and
// compressed typed packets met by the dispatch (the switch is set by each test).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Pkt.h"
#include "blob/blob.h"
#include "keld/byteorder.h"
#include "keld/process.h"
#include "melk_test_util.h"

namespace {

using melktest::LogCapture;
using melktest::PacketBuffer;
using melktest::PktPtr;

std::vector<char> compressible(size_t n, unsigned seed = 1) {
    std::vector<char> out(n);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 8 < 6 ? 0 : rng() % 4);
    return out;
}

std::vector<char> noise(size_t n) {
    std::vector<char> out(n);
    std::mt19937 rng(42);
    for (auto& b : out) b = static_cast<char>(rng());
    return out;
}

void fill(PacketBuffer& buffer, const std::vector<char>& bytes) {
    if (buffer.size < static_cast<int>(bytes.size())) {
        buffer.bytes = static_cast<char*>(std::realloc(buffer.bytes, bytes.size()));
        buffer.size = static_cast<int>(bytes.size());
    }
    std::memcpy(buffer.bytes, bytes.data(), bytes.size());
    buffer.nbytes = static_cast<int>(bytes.size());
}

std::vector<char> expanded(const char* bytes, int nbytes) {
    Blob out{nullptr, 0, 0};
    int rc = blob_expand(bytes, nbytes, &out);
    std::vector<char> result = rc == BLOB_OK ? std::vector<char>(out.data, out.data + out.nbytes) : std::vector<char>{};
    std::free(out.data);
    return result;
}

// ---------------------------------------------------------------- pktcompress

class Compression : public testing::Test {
protected:
    void SetUp() override { set_packet_compression(1); }
    void TearDown() override { set_packet_compression(0); }
};

TEST_F(Compression, SwapsBuffersAndAllocatesNothingTheSecondRound) {
    PktPtr pkt(newPkt());
    PacketBuffer caller;
    std::vector<char> first = compressible(30000, 1);
    fill(caller, first);
    char* callerBuffer = caller.bytes;
    int callerSize = caller.size;

    ASSERT_EQ(pktcompress(pkt.get(), &caller.bytes, &caller.nbytes, &caller.size), 0);
    EXPECT_LT(caller.nbytes, 30000);
    EXPECT_EQ(expanded(caller.bytes, caller.nbytes), first);
    EXPECT_EQ(reinterpret_cast<char*>(pkt->cbuf), callerBuffer) << "the former packet buffer is the scratch buffer";
    EXPECT_EQ(pkt->cbuf_nbytes, 30000);
    EXPECT_EQ(pkt->cbuf_size, callerSize);
    char* scratchBuffer = caller.bytes;

    // The next packet is encoded into the buffer the caller now holds; compressing it swaps
    // the two buffers back without growing either.
    std::vector<char> second = compressible(30000, 2);
    std::memcpy(caller.bytes, second.data(), second.size());
    caller.nbytes = 30000;
    ASSERT_EQ(pktcompress(pkt.get(), &caller.bytes, &caller.nbytes, &caller.size), 0);
    EXPECT_EQ(caller.bytes, callerBuffer);
    EXPECT_EQ(reinterpret_cast<char*>(pkt->cbuf), scratchBuffer);
    EXPECT_EQ(expanded(caller.bytes, caller.nbytes), second);
}

TEST_F(Compression, FailureKeepsThePacketAndTheGrownScratchBuffer) {
    PktPtr pkt(newPkt());
    PacketBuffer caller;
    std::vector<char> bytes = noise(5000);
    fill(caller, bytes);
    char* before = caller.bytes;
    EXPECT_EQ(pktcompress(pkt.get(), &caller.bytes, &caller.nbytes, &caller.size), BLOB_NOT_WORTH);
    EXPECT_EQ(caller.bytes, before);
    EXPECT_EQ(caller.contents(), bytes);
    EXPECT_NE(pkt->cbuf, nullptr) << "the scratch buffer the service grew stays with the Packet";
    EXPECT_GE(pkt->cbuf_size, 5000);

    set_packet_compression(0);
    std::vector<char> small = compressible(30000);
    fill(caller, small);
    EXPECT_EQ(pktcompress(pkt.get(), &caller.bytes, &caller.nbytes, &caller.size), 0);
    EXPECT_EQ(caller.nbytes, 30000) << "compression off changes nothing";
}

// ---------------------------------------------------------------- compressed packets in the dispatch

TEST_F(Compression, StashPacketsRoundTrip) {
    Packet* pkt = nullptr;
    PacketBuffer out;
    for (const auto& bytes : {compressible(5000), noise(300), std::vector<char>{}}) {
        SCOPED_TRACE(bytes.size());
        ASSERT_EQ(stuffStashPkt(bytes.data(), static_cast<int>(bytes.size()), &out.bytes, &out.nbytes, &out.size),
                  Pkt_stash);
        EXPECT_EQ(static_cast<unsigned char>(out.bytes[0]), 255);
        if (bytes.size() == 5000) {
            EXPECT_LT(out.nbytes, 1000) << "compressed";
        }
        if (bytes.size() == 300) {
            EXPECT_EQ(out.nbytes, 301) << "not worth compressing";
        }
        ASSERT_EQ(unstuffPkt("XX_ABC/raw", 0.0, out.bytes, out.nbytes, &pkt), Pkt_stash);
        ASSERT_EQ(pkt->string_size, static_cast<int>(bytes.size()) + 1);
        EXPECT_TRUE(bytes.empty() || std::memcmp(pkt->string, bytes.data(), bytes.size()) == 0);
        EXPECT_EQ(pkt->string[bytes.size()], '\0');
    }
    freePkt(pkt);
}

// A compressed packet of a known type reaches its decoder expanded: the scratch buffer
// holds exactly the original bytes.
TEST_F(Compression, TypedPacketsAreExpandedBeforeDecoding) {
    std::vector<char> original = compressible(20000, 5);
    original[0] = 0;
    Blob frame{nullptr, 0, 0};
    ASSERT_EQ(blob_compress(original.data(), 20000, &frame), BLOB_OK);
    LogCapture log;
    Packet* pkt = nullptr;
    unstuffPkt("XX_ABC/CD11", 0.0, reinterpret_cast<char*>(frame.data), frame.nbytes, &pkt);
    EXPECT_EQ(pkt->pkttype, suffix2pkttype("CD11"));
    ASSERT_EQ(pkt->cbuf_nbytes, 20000);
    EXPECT_EQ(std::memcmp(pkt->cbuf, original.data(), 20000), 0);
    // The same packet uncompressed leaves the scratch buffer out of it.
    unstuffPkt("XX_ABC/CD11", 0.0, original.data(), 20000, &pkt);
    EXPECT_EQ(pkt->cbuf_nbytes, 0);
    // A frame that fails its CRC only after the scratch buffer was grown for it is decoded
    // as the plain packet it then is, and the grown buffer stays with the Packet (a fresh
    // Packet, so that the buffer must grow; LeakSanitizer sees a lost one).
    be32_put(frame.data + 8, be32_get(frame.data + 8) ^ 1);
    Packet* fresh = nullptr;
    unstuffPkt("XX_ABC/CD11", 0.0, reinterpret_cast<char*>(frame.data), frame.nbytes, &fresh);
    EXPECT_EQ(fresh->cbuf_nbytes, 0);
    EXPECT_GE(fresh->cbuf_size, 20000);
    freePkt(fresh);
    freePkt(pkt);
    std::free(frame.data);
}

// stuffPkt compresses what the encoder wrote; unstuffPkt gives the same text back. A packet
// not worth compressing goes out as encoded, with one complaint.
TEST_F(Compression, EncodedPacketsAreCompressedAndComeBack) {
    PktPtr pkt(newPkt());
    split_srcname("XX_ABC", &pkt->parts);
    pkt->pkttype = suffix2pkttype("ch");
    std::string text;
    for (int i = 0; text.size() < 20000; ++i) text += "line " + std::to_string(i % 50) + " of the station log\n";
    pkt->string = strdup(text.c_str());
    pkt->string_size = static_cast<int>(text.size());

    PacketBuffer out;
    char srcname[PKT_SRCNAME_SIZE];
    double time = 0;
    ASSERT_EQ(stuffPkt(pkt.get(), srcname, &time, &out.bytes, &out.nbytes, &out.size), Pkt_ch);
    EXPECT_STREQ(srcname, "XX_ABC/ch");
    EXPECT_LT(out.nbytes, 5000) << "compressed";
    EXPECT_EQ(static_cast<unsigned char>(out.bytes[0]), 0xD7);
    char* first = out.bytes;

    Packet* back = nullptr;
    ASSERT_EQ(unstuffPkt(srcname, time, out.bytes, out.nbytes, &back), Pkt_ch);
    ASSERT_NE(back->string, nullptr);
    EXPECT_EQ(std::string(back->string), text);
    freePkt(back);

    // The next packet of the same size swaps the buffers back: nothing is allocated.
    ASSERT_EQ(stuffPkt(pkt.get(), srcname, &time, &out.bytes, &out.nbytes, &out.size), Pkt_ch);
    ASSERT_EQ(stuffPkt(pkt.get(), srcname, &time, &out.bytes, &out.nbytes, &out.size), Pkt_ch);
    EXPECT_EQ(out.bytes, first);

    LogCapture log;
    std::vector<char> random = noise(3000);
    for (auto& c : random) c = static_cast<char>(1 + static_cast<unsigned char>(c) % 255);  // no NUL
    std::free(pkt->string);
    pkt->string = strndup(random.data(), random.size());
    pkt->string_size = 3000;
    ASSERT_EQ(stuffPkt(pkt.get(), srcname, &time, &out.bytes, &out.nbytes, &out.size), Pkt_ch);
    EXPECT_EQ(out.nbytes, 3001) << "sent as encoded";
    EXPECT_EQ(std::memcmp(out.bytes, random.data(), 3000), 0);
    EXPECT_NE(log.text().find("inadequate compression for 3001 byte packet for XX_ABC/ch at "), std::string::npos)
        << log.text();
}

// ---------------------------------------------------------------- what is stored reads back

// The largest packet of the process's lumo, for the life of the object.
class LargestPacket {
public:
    explicit LargestPacket(long bytes) : m_saved(lumo_max_data_bytes()) { set_lumo_max_data_bytes(bytes); }
    ~LargestPacket() { set_lumo_max_data_bytes(m_saved); }
    LargestPacket(const LargestPacket&) = delete;
    LargestPacket& operator=(const LargestPacket&) = delete;

private:
    long m_saved;
};

PktPtr textPacket(const std::string& text) {
    PktPtr pkt(newPkt());
    split_srcname("XX_ABC", &pkt->parts);
    pkt->pkttype = suffix2pkttype("ch");
    pkt->string = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(pkt->string, text.c_str(), text.size() + 1);
    pkt->string_size = static_cast<int>(text.size());
    return pkt;
}

// An original larger than the largest packet is not compressed: the expansion of this
// process would refuse its frame. A well-formed frame over the bound is refused with that
// reason, stashed or typed, and never handed to a decoder as the bytes it is.
TEST_F(Compression, APacketOverTheLargestPacketIsNeitherCompressedNorReadAsItsFrame) {
    const std::string text(900000, 'x');
    LargestPacket bound(512L << 10);
    LogCapture log;
    PktPtr pkt = textPacket(text);
    PacketBuffer out;
    char srcname[PKT_SRCNAME_SIZE];
    double time = 0;
    int written = stuffPkt(pkt.get(), srcname, &time, &out.bytes, &out.nbytes, &out.size);
    if (written >= 0) {
        Packet* back = nullptr;
        int rc = unstuffPkt(srcname, time, out.bytes, out.nbytes, &back);
        PktPtr owned(back);
        EXPECT_EQ(written, Pkt_ch);
        ASSERT_EQ(rc, Pkt_ch) << "written with success, refused when read";
        ASSERT_NE(back->string, nullptr);
        EXPECT_TRUE(back->string == text)
            << "read back as a text of " << std::strlen(back->string) << " bytes from a packet of " << out.nbytes;
    }
    EXPECT_EQ(out.nbytes, 900001) << "goes out as encoded";
    EXPECT_TRUE(log.contains("compression failed for 900001 byte packet for XX_ABC/ch at ")) << log.text();
    EXPECT_TRUE(log.contains("the original is larger than the largest packet")) << log.text();

    // The frame another process made, with room for it.
    std::vector<char> original(text.begin(), text.end());
    original.push_back('\0');
    std::vector<char> frame;
    {
        LargestPacket roomy(16L << 20);
        Blob made{nullptr, 0, 0};
        ASSERT_EQ(blob_compress(original.data(), static_cast<int>(original.size()), &made), BLOB_OK);
        frame.assign(made.data, made.data + made.nbytes);
        std::free(made.data);
    }
    ASSERT_LT(frame.size(), 1000u);
    std::vector<char> stashed = frame;
    stashed.insert(stashed.begin(), static_cast<char>(0xFF));
    struct Case {
        const char* srcname;
        const std::vector<char>& bytes;
    } cases[] = {{"XX_ABC/ch", frame}, {"XX_ABC", frame}, {"XX_ABC/raw", stashed}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.srcname);
        log.clear();
        Packet* back = nullptr;
        int rc = unstuffPkt(c.srcname, 0.0, c.bytes.data(), static_cast<int>(c.bytes.size()), &back);
        PktPtr owned(back);
        EXPECT_EQ(rc, BLOB_TOO_LARGE);
        EXPECT_EQ(back->string, nullptr);
        EXPECT_EQ(log.count("expansion failed for " + std::to_string(c.bytes.size()) + " byte packet for " + c.srcname),
                  1)
            << log.text();
        EXPECT_TRUE(log.contains("the original is larger than the largest packet")) << log.text();
    }

    // Such a frame stashed as bytes is framed again, and comes back as the bytes it was.
    for (int compress : {0, 1}) {
        set_packet_compression(compress);
        PacketBuffer stash;
        ASSERT_EQ(stuffStashPkt(frame.data(), static_cast<int>(frame.size()), &stash.bytes, &stash.nbytes, &stash.size),
                  Pkt_stash);
        Packet* back = nullptr;
        int rc = unstuffPkt("XX_ABC", 0.0, stash.bytes, stash.nbytes, &back);
        PktPtr owned(back);
        ASSERT_EQ(rc, Pkt_stash) << compress;
        ASSERT_EQ(back->string_size, static_cast<int>(frame.size()) + 1);
        EXPECT_EQ(std::vector<char>(back->string, back->string + frame.size()), frame);
    }
}

// A packet is refused for beginning with byte 255 only when it is stored so: a text that
// begins with it goes out compressed, beginning with the frame's magic, and reads back.
TEST_F(Compression, TheStashByteIsLookedForInTheBytesStored) {
    std::string text = "\xFF\xFE";
    while (text.size() < 20000) text += "a line of the station log\n";
    PktPtr pkt = textPacket(text);
    PacketBuffer out;
    char srcname[PKT_SRCNAME_SIZE];
    double time = 0;
    LogCapture log;
    ASSERT_EQ(stuffPkt(pkt.get(), srcname, &time, &out.bytes, &out.nbytes, &out.size), Pkt_ch) << log.text();
    EXPECT_EQ(static_cast<unsigned char>(out.bytes[0]), 0xD7);
    Packet* back = nullptr;
    ASSERT_EQ(unstuffPkt(srcname, time, out.bytes, out.nbytes, &back), Pkt_ch);
    PktPtr owned(back);
    EXPECT_EQ(std::string(back->string), text);

    // Not worth compressing, it would be stored beginning with 255: refused.
    PktPtr shortText = textPacket("\xFF\xFE short");
    log.clear();
    EXPECT_EQ(stuffPkt(shortText.get(), srcname, &time, &out.bytes, &out.nbytes, &out.size), -1);
    EXPECT_TRUE(log.contains("stuffPkt: the ch packet for XX_ABC/ch would begin with byte 255")) << log.text();
}

}  // namespace
