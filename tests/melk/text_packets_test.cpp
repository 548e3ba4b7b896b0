// Text and message packets: ch, msglog, syslog, log and msg.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Packets_codecs.h"
#include "keld/byteorder.h"
#include "keld/ktime.h"
#include "keld/pf.h"
#include "melk_test_util.h"

namespace {

using melktest::Encoded;
using melktest::LogCapture;
using melktest::PacketBuffer;
using melktest::PktPtr;
using melktest::unstuffAs;
using Bytes = std::vector<char>;

// Encodes through the dispatch with the row of that name, as station XX_STA.
Encoded encode(Packet* pkt, const char* type, double time_in = -7.0) {
    // Both station parts are set before every encode, so every source name the tests expect begins
    // with "XX_STA" whatever the type.
    std::strcpy(pkt->parts.src_net, "XX");
    std::strcpy(pkt->parts.src_sta, "STA");
    return melktest::stuffAs(pkt, type, time_in);
}

// The Packet takes the strdup copy. A string_size of 0 lets the encoder take the length from the
// text; any other value chooses how many bytes are sent.
PktPtr text_packet(const std::string& text, int string_size) {
    PktPtr pkt(newPkt());
    pkt->string = strdup(text.c_str());
    pkt->string_size = string_size;
    return pkt;
}

TEST(TextPackets, ChRoundTripsAndCountsItsNul) {
    PktPtr pkt = text_packet("hello", 0);
    // The clock is read before encoding. With the default time of -7.0, the encoded time is
    // expected to be a clock reading no earlier than this one.
    const double before = clock_now();
    Encoded e = encode(pkt.get(), "ch");
    ASSERT_EQ(e.rc, Pkt_ch);
    EXPECT_EQ(e.bytes, (Bytes{'h', 'e', 'l', 'l', 'o', '\0'}));
    // After encoding, the input holds 5, the text length without its NUL. The decoded Packet
    // reports 6 below because the NUL was sent and is counted.
    EXPECT_EQ(pkt->string_size, 5);
    EXPECT_GE(e.time, before);
    EXPECT_EQ(e.srcname, "XX_STA/ch");
    int rc = 0;
    PktPtr back = unstuffAs(e.srcname, e.bytes, &rc);
    EXPECT_EQ(rc, Pkt_ch);
    EXPECT_EQ(back->string_size, 6);
    EXPECT_STREQ(back->string, "hello");

    // string_size picks the bytes that travel.
    PktPtr three = text_packet("hello", 3);
    // A string_size of 3 sends "hel" plus a NUL the encoder adds, 4 bytes in all.
    EXPECT_EQ(encode(three.get(), "ch").bytes, (Bytes{'h', 'e', 'l', '\0'}));
}

TEST(TextPackets, MsglogAndSyslogAreChWithAnotherSuffix) {
    // Each suffix must produce the same bytes as "ch" and decode as Pkt_ch; only the source name
    // differs.
    for (const char* type : {"msglog", "syslog"}) {
        PktPtr a = text_packet("a line of text", 0);
        PktPtr b = text_packet("a line of text", 0);
        Encoded ch = encode(a.get(), "ch");
        Encoded other = encode(b.get(), type);
        EXPECT_EQ(other.rc, Pkt_ch);
        EXPECT_EQ(other.bytes, ch.bytes);
        EXPECT_EQ(other.srcname, std::string("XX_STA/") + type);
        int rc = 0;
        PktPtr back = unstuffAs(other.srcname, other.bytes, &rc);
        EXPECT_EQ(rc, Pkt_ch);
        EXPECT_EQ(std::string(back->string), "a line of text");
    }
}

TEST(TextPackets, ChKeepsAtMostAMillionBytes) {
    std::string big(1000005, 'z');
    PktPtr pkt = text_packet(big, 0);
    Encoded e = encode(pkt.get(), "ch");
    ASSERT_EQ(e.rc, Pkt_ch);
    // 1000005 characters are cut to 1,000,000 plus the NUL, giving 1000001 bytes.
    EXPECT_EQ(e.bytes.size(), 1000001u);
    EXPECT_EQ(e.bytes.back(), '\0');
    int rc = 0;
    Bytes longer(1000010, 'y');
    // 1000010 bytes with no NUL are decoded to 1,000,000 characters and terminated, so strlen also
    // stops there.
    PktPtr back = unstuffAs("XX/ch", longer, &rc);
    EXPECT_EQ(rc, Pkt_ch);
    EXPECT_EQ(back->string_size, 1000000);
    EXPECT_EQ(std::strlen(back->string), 1000000u);
}

TEST(TextPackets, LogHeaderFindsItsTypeWithoutSuffix) {
    PktPtr pkt = text_packet("station log", 0);
    Encoded e = encode(pkt.get(), "log", 55.5);
    ASSERT_EQ(e.rc, Pkt_ch);
    EXPECT_EQ(e.time, 55.5);  // the time is left as passed
    // An 8-byte header, then "station log" (11 characters) and its NUL: 8 + 12 = 20.
    ASSERT_EQ(e.bytes.size(), 8u + 12u);
    EXPECT_EQ(be16_get(&e.bytes[0]), 0);
    EXPECT_EQ(be16_get(&e.bytes[2]), 0);
    EXPECT_EQ(be16_get(&e.bytes[4]), 29036);
    EXPECT_EQ(be16_get(&e.bytes[6]), 29036);
    int rc = 0;
    // The header's codes alone select "log", and the decoder records the second pair as the
    // version.
    PktPtr back = unstuffAs("XX_STA", e.bytes, &rc);  // no suffix: the type codes tell
    EXPECT_EQ(rc, Pkt_ch);
    EXPECT_STREQ(back->pkttype->name, "log");
    EXPECT_EQ(back->version, 29036);
    EXPECT_STREQ(back->string, "station log");
    EXPECT_EQ(back->string_size, 12);

    // The text must end inside the packet; the header must be there.
    LogCapture log;
    // Dropping the last byte leaves 19 of the 20 bytes the header and text need, so the decoder
    // reports a 20-byte read.
    Bytes cut(e.bytes.begin(), e.bytes.end() - 1);
    back = unstuffAs("XX_STA/log", cut, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_NE(log.text().find("*stack* unstuff_log: read 20 bytes, but only 19 bytes available."), std::string::npos);
    // Seven zero bytes cannot hold the 8-byte header.
    back = unstuffAs("XX_STA/log", Bytes(7, 0), &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_NE(log.text().find("*stack* unstuff_log: read 8 bytes, but only 7 bytes available."), std::string::npos);
}

// The test fails on a parse error, but the tree is returned anyway, possibly null.
Pf* tree_of(const char* text) {
    Pf* pf = nullptr;
    EXPECT_EQ(parm_compile(text, &pf), 0);
    return pf;
}

// A null conversion becomes "" so the comparison still runs. The malloc'd text is freed here.
std::string text_of(Pf* pf) {
    char* text = parm_to_string(pf);
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

TEST(TextPackets, MsgCarriesATreeAndAStringPart) {
    PktPtr pkt = text_packet("abc", 0);
    pkt->pf = tree_of("command start\nargs &Tbl{\n  one\n  two words\n}\n");
    Encoded e = encode(pkt.get(), "msg");
    ASSERT_EQ(e.rc, Pkt_msg);
    // "abc" plus its NUL gives a string part of 4. The layout is version byte 1, then that length
    // as a big-endian 16-bit count at offset 1, then the tree text.
    EXPECT_EQ(pkt->string_size, 4);
    EXPECT_EQ(pkt->version, 1);
    EXPECT_EQ(e.bytes[0], 1);
    EXPECT_EQ(be16_get(&e.bytes[1]), 4);
    // The string part "abc" with its NUL, then the closing NUL.
    EXPECT_EQ(std::string(e.bytes.end() - 5, e.bytes.end()), std::string("abc\0\0", 5));
    int rc = 0;
    PktPtr back = unstuffAs(e.srcname, e.bytes, &rc);
    ASSERT_EQ(rc, Pkt_msg);
    EXPECT_EQ(back->string_size, 4);
    EXPECT_STREQ(back->string, "abc");
    EXPECT_EQ(text_of(back->pf), text_of(pkt->pf));

    // A binary string part travels whole.
    PktPtr binary(newPkt());
    // The part holds NULs, so its length must come from string_size: strlen would stop at 1 byte.
    const char tail[] = {1, 0, 2, 0, 3};
    binary->string = static_cast<char*>(std::malloc(sizeof tail));
    std::memcpy(binary->string, tail, sizeof tail);
    binary->string_size = sizeof tail;
    binary->pf = tree_of("k v\n");
    e = encode(binary.get(), "msg");
    ASSERT_EQ(e.rc, Pkt_msg);
    back = unstuffAs(e.srcname, e.bytes, &rc);
    ASSERT_EQ(rc, Pkt_msg);
    ASSERT_EQ(back->string_size, 5);
    EXPECT_EQ(std::memcmp(back->string, tail, 5), 0);
}

TEST(TextPackets, MsgRefusals) {
    LogCapture log;
    int rc = 0;
    // A tree text that does not parse: -1 with the text kept.
    Bytes bad = {1, 0, 2};
    for (char c : std::string("key &Tbl{\n")) bad.push_back(c);
    bad.push_back(0);
    bad.push_back('x');
    bad.push_back(0);
    PktPtr back = unstuffAs("XX/msg", bad, &rc);
    EXPECT_EQ(rc, -1);
    ASSERT_NE(back->string, nullptr);
    EXPECT_STREQ(back->string, "key &Tbl{\n");
    // Exactly one log line is expected, the refusal itself.
    EXPECT_EQ(log.lines().size(), 1u) << log.text();
    EXPECT_TRUE(log.contains("unstuff_msg: the parameter-file text of 10 bytes does not parse"))
        << "a tree text that does not parse is refused with that reason, not the parser's messages\n"
        << log.text();

    // A negative string length, a string part past the end, a text without its NUL.
    Bytes negative = {1, char(0xFF), char(0xFE), 'k', ' ', 'v', 0, 0};
    back = unstuffAs("XX/msg", negative, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_NE(log.text().find("unstuff_msg: string part of -2 bytes"), std::string::npos);
    // 3 header bytes + "k v" and its NUL (4) + a 9-byte string part = 16 needed, with 9 present.
    Bytes past = {1, 0, 9, 'k', ' ', 'v', 0, 'a', 'b'};
    back = unstuffAs("XX/msg", past, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_NE(log.text().find("*stack* unstuff_msg: read 16 bytes, but only 9 bytes available."), std::string::npos);
    // The text has no NUL, so the read of 3 + 3 + 1 = 7 bytes passes the 6 present.
    Bytes open_text = {1, 0, 0, 'k', ' ', 'v'};
    back = unstuffAs("XX/msg", open_text, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_NE(log.text().find("*stack* unstuff_msg: read 7 bytes, but only 6 bytes available."), std::string::npos);

    // Encoders refuse what they would read unchecked, and a string part its length cannot hold.
    PktPtr no_tree = text_packet("abc", 0);
    // Without a tree the msg encoder returns -1. Without a string, msg, ch and log each return -1.
    EXPECT_EQ(encode(no_tree.get(), "msg").rc, -1);
    PktPtr no_text(newPkt());
    no_text->pf = tree_of("a b\n");
    EXPECT_EQ(encode(no_text.get(), "msg").rc, -1);
    EXPECT_EQ(encode(no_text.get(), "ch").rc, -1);
    EXPECT_EQ(encode(no_text.get(), "log").rc, -1);
    // 40000 characters plus the NUL make 40001 bytes, past the signed 16-bit limit of 32767.
    PktPtr huge = text_packet(std::string(40000, 'h'), 0);
    huge->pf = tree_of("a b\n");
    EXPECT_EQ(encode(huge.get(), "msg").rc, -1);
    EXPECT_NE(log.text().find("does not fit its 16-bit length"), std::string::npos);
}

// The string part's length travels as a signed 16-bit count: 32,767 bytes (its NUL
// included) are the most it carries.
TEST(TextPackets, MsgTakesAStringPartOf32767BytesAndRefuses32768) {
    LogCapture log;
    // 32766 characters plus the NUL give 32767, the largest count the field holds.
    PktPtr largest = text_packet(std::string(32766, 's'), 0);
    largest->pf = tree_of("a b\n");
    Encoded e = encode(largest.get(), "msg");
    ASSERT_EQ(e.rc, Pkt_msg);
    EXPECT_EQ(be16_get(&e.bytes[1]), 32767);
    int rc = 0;
    PktPtr back = unstuffAs(e.srcname, e.bytes, &rc);
    ASSERT_EQ(rc, Pkt_msg);
    EXPECT_EQ(back->string_size, 32767);
    EXPECT_EQ(std::string(back->string), std::string(32766, 's'));

    // One more character makes 32768, which the encoder refuses and reports with the limit.
    PktPtr past = text_packet(std::string(32767, 's'), 0);
    past->pf = tree_of("a b\n");
    EXPECT_EQ(encode(past.get(), "msg").rc, -1);
    EXPECT_NE(log.text().find("stuff_msg: a string part of 32768 bytes does not fit its 16-bit length (at most 32767)"),
              std::string::npos)
        << log.text();
}

}  // namespace
