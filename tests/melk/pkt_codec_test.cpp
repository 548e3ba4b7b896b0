// The conventions every codec shares: the bounded reader with its short-packet message,
// the bounded writer with its size bound, channel records and sample buffers.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PktCodec.h"
#include "keld/byteorder.h"
#include "melk_test_util.h"

namespace {

using melktest::LogCapture;
using melktest::PacketBuffer;
using melktest::PktPtr;

// Overlapping matches are counted too, as each search starts one byte after the last hit.
int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(PktReader, ReadsBigEndianFieldsAndRefusesShortPackets) {
    // The fields lie at: u8 at 0, i32 at 1, i16 at 5, a 4-byte text at 7, i16 at 11, f64 at 13 and
    // f32 at 21, ending at 25.
    unsigned char bytes[32] = {2, 0, 0, 0, 3, 0xFF, 0xFE, 'A', 'B', 0, 'Z', 0x80, 0x00};
    bedouble_put(bytes + 13, 40.5);
    befloat_put(bytes + 21, -2.5f);
    LogCapture log;
    // The reader is given 25 bytes, the exact end of the fields, though the array holds 32.
    PktReader in("unstuff_dbug", bytes, 25);
    int version = 0;
    int32_t n = 0;
    int16_t s = 0;
    char name[PKT_NAMESIZE];
    int word = 0;
    double rate = 0, calib = 0;
    EXPECT_TRUE(in.u8(version));
    EXPECT_TRUE(in.i32(n));
    EXPECT_TRUE(in.i16(s));
    // The field 'A', 'B', NUL, 'Z' gives "AB": the text ends at its NUL.
    EXPECT_TRUE(in.text(4, name, sizeof name));
    // 0x8000 read as a signed 16-bit word is -32768, even when stored into an int.
    EXPECT_TRUE(in.i16(word));
    EXPECT_TRUE(in.f64(rate));
    EXPECT_TRUE(in.f32(calib));
    EXPECT_EQ(version, 2);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(s, -2);
    EXPECT_STREQ(name, "AB");
    EXPECT_EQ(word, static_cast<int16_t>(0x8000));
    EXPECT_EQ(rate, 40.5);
    EXPECT_EQ(calib, -2.5);
    EXPECT_TRUE(in.ok());
    EXPECT_EQ(in.position(), 25);

    // One byte past the end: refused with the message, once; later reads fail quietly.
    int32_t more = 77;
    // Needs 4 bytes at 25, so the message reports 29 against 25; the output is zeroed, not left at
    // 77.
    EXPECT_FALSE(in.i32(more));
    EXPECT_EQ(more, 0);
    // After the first failure, reads fail without logging, so exactly one '*stack*' line appears.
    EXPECT_FALSE(in.u8(version));
    EXPECT_FALSE(in.ok());
    std::string text = log.text();
    EXPECT_NE(text.find("*stack* unstuff_dbug: read 29 bytes, but only 25 bytes available."), std::string::npos)
        << text;
    EXPECT_EQ(countOf(text, "*stack*"), 1);
}

TEST(PktReader, ForgedCountsNeverPassTheBounds) {
    LogCapture log;
    std::vector<char> bytes(16, 0);
    int samples[4];
    const struct {
        int64_t n;
        long needed;
    } cases[] = {{5, 20}, {INT_MAX, 4L * INT_MAX}, {-1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        log.clear();
        PktReader in("unstuff_GEN", bytes.data(), 16);
        // A failed has() already logs the shortfall and fails the reader, so ok() stays false
        // after the zero-sample read.
        EXPECT_FALSE(in.has(c.n * 4));
        EXPECT_FALSE(in.i32s(samples, 0) && in.ok());
        EXPECT_NE(log.text().find("read " + std::to_string(c.needed) + " bytes, but only 16"), std::string::npos)
            << log.text();
    }
    // A negative length is treated as an empty packet.
    PktReader negative("unstuff_junk", bytes.data(), -3);
    EXPECT_EQ(negative.remaining(), 0);
    EXPECT_FALSE(negative.skip(1));
}

TEST(PktReader, NulTerminatedNames) {
    // 14 bytes are given: 'BHZ' with its NUL, then ten letters with no NUL, since the literal's
    // closing NUL lies past that length.
    const char bytes[] = "BHZ\0ABCDEFGHIJ";  // a name, then one without its NUL
    char name[8];
    PktReader in("unstuff_dbug", bytes, 14);
    // A NUL within the field ends the name, and the reader moves past it, to 4.
    EXPECT_TRUE(in.ctext(32, name, sizeof name));
    EXPECT_STREQ(name, "BHZ");
    EXPECT_EQ(in.position(), 4);
    LogCapture log;
    // Only 10 bytes are left, none a NUL, fewer than the 32 the field may span, so the read fails.
    EXPECT_FALSE(in.ctext(32, name, sizeof name)) << "no NUL within what is left";
    PktReader cut("unstuff_dbug", "ABCDEFGHIJKL", 12);
    // A 10-byte field without a NUL is taken whole when 10 bytes are there; the name keeps what
    // fits in 8 bytes with its NUL.
    EXPECT_TRUE(cut.ctext(10, name, sizeof name));
    EXPECT_STREQ(name, "ABCDEFG") << "cut to the text's room";
    EXPECT_EQ(cut.position(), 10);
}

TEST(PktReader, SampleRuns) {
    unsigned char bytes[12];
    be32_put(bytes, static_cast<uint32_t>(-5));
    be16_put(bytes + 4, 0xFFFF);
    befloat_put(bytes + 6, 2.6f);
    int out[3];
    // 10 bytes: a 32-bit sample, a 16-bit sample and a float, each stored as an int.
    PktReader in("unstuff_replay", bytes, 10);
    EXPECT_TRUE(in.i32s(out, 1));
    EXPECT_TRUE(in.i16s(out + 1, 1));
    EXPECT_TRUE(in.f32s(out + 2, 1));
    EXPECT_EQ(out[0], -5);
    // 0xFFFF is read as signed, giving -1.
    EXPECT_EQ(out[1], -1);
    // The float 2.6 is rounded to 3, not cut to 2.
    EXPECT_EQ(out[2], 3);
}

TEST(PktWriter, GrowsToTheBoundAndStaysBelowIt) {
    PacketBuffer out;
    LogCapture log;
    {
        // The buffer gets the bound plus 16 bytes: 36 for a bound of 20.
        PktWriter w("stuff_Cougar", &out.bytes, &out.size, 20);
        EXPECT_EQ(out.size, 36);
        EXPECT_TRUE(w.i16(78));
        EXPECT_TRUE(w.i16(0));
        EXPECT_TRUE(w.i32(-2));
        EXPECT_TRUE(w.f64(1.5));
        EXPECT_TRUE(w.text(3, "ABCDEF"));
        // 2 + 2 + 4 + 8 + 3 = 19; text(3, ...) writes only the first three letters.
        EXPECT_EQ(w.length(), 19);
        // The length must stay below the bound, so a 20th byte fails, is logged once and fails the
        // writer.
        EXPECT_FALSE(w.u8(1)) << "a length of 20 reaches the bound";
        EXPECT_FALSE(w.ok());
        EXPECT_FALSE(w.i16(1));
        EXPECT_TRUE(w.patch16(2, 99) == false) << "a failed writer writes nothing more";
        EXPECT_EQ(w.length(), 19);
    }
    // The writer's scope has ended; what it wrote stays in the caller's buffer.
    EXPECT_EQ(be16_get(out.bytes), 78);
    EXPECT_EQ(static_cast<int32_t>(be32_get(out.bytes + 4)), -2);
    EXPECT_EQ(bedouble_get(out.bytes + 8), 1.5);
    EXPECT_EQ(std::memcmp(out.bytes + 16, "ABC", 3), 0);
    EXPECT_EQ(countOf(log.text(), "stuff_Cougar: stuffed packet is too big"), 1);

    // A buffer large enough is kept as it is; patches land where they were asked.
    char* before = out.bytes;
    // A bound of 10 needs 26 bytes, which the 36-byte buffer already has, so it is not
    // reallocated.
    PktWriter again("stuff_iceworm", &out.bytes, &out.size, 10);
    EXPECT_EQ(out.bytes, before);
    EXPECT_TRUE(again.i16(0) && again.i16(0) && again.i32(7));
    EXPECT_TRUE(again.patch16(0, 24));
    // 8 bytes were written, and a 4-byte patch at 6 would reach byte 10.
    EXPECT_FALSE(again.patch32(6, 1)) << "outside what was written";
    EXPECT_EQ(be16_get(out.bytes), 24);
}

TEST(PktWriter, RaisedBoundsAndForeignWrites) {
    PacketBuffer out;
    PktWriter w("stuff_GENC", &out.bytes, &out.size, 8);
    // Raising the bound to 100 grows the buffer to at least 116, keeping the 16-byte margin.
    EXPECT_TRUE(w.raise_bound(100));
    EXPECT_GE(out.size, 116);
    ASSERT_GE(w.room(), 50);
    // here() and advance() let other code fill the buffer directly, within what room() reports.
    std::memset(w.here(), 'x', 50);
    EXPECT_TRUE(w.advance(50));
    // A fixed 8-byte field whose last byte is its NUL, so 'LONGNAME' keeps 7 letters and the
    // length reaches 58.
    EXPECT_TRUE(w.ctext(8, "LONGNAME"));
    EXPECT_EQ(w.length(), 58);
    EXPECT_EQ(out.bytes[57], '\0');
    LogCapture log;
    // A negative bound, like one of INT_MAX, leaves the writer failed from the start.
    PktWriter bad("stuff_GENC", &out.bytes, &out.size, -1);
    EXPECT_FALSE(bad.ok());
    PktWriter huge("stuff_GENC", &out.bytes, &out.size, INT_MAX);
    EXPECT_FALSE(huge.ok());
}

TEST(PktWriterDeathTest, TooBigEndsTheProcessWhenAsked) {
    // With DieWhenTooBig, a 4-byte write against a bound of 4 ends the process with code 1, naming
    // the encoder and the caller's file and line.
    EXPECT_EXIT(
        {
            PacketBuffer out;
            PktWriter w("stuff_dbug", &out.bytes, &out.size, 4, PktWriter::DieWhenTooBig);
            w.i32(1);
        },
        testing::ExitedWithCode(1), "stuffed packet is too big : stuff_dbug in file pkt_codec_test.cpp, line [0-9]+");
}

TEST(Channels, RecordsOnDemandAndSampleBuffers) {
    PktPtr pkt(newPkt());
    // Asking for channel 2 creates records 0 to 2; asking again returns the same record.
    PktChannel* third = pkt_channel(pkt.get(), 2);
    EXPECT_EQ(pkt->channels->count, 3);
    EXPECT_EQ(pkt_channel(pkt.get(), 2), third);
    EXPECT_EQ(third->calper, -1.0);

    // The buffer holds one sample more than asked: 401 for 400.
    EXPECT_EQ(pkt_reserve_samples(third, 400), 0);
    EXPECT_EQ(third->datasz, 401);
    int* data = third->data;
    EXPECT_EQ(pkt_reserve_samples(third, 100), 0);
    EXPECT_EQ(third->data, data) << "a large enough buffer is kept";
    EXPECT_EQ(pkt_reserve_samples(third, 1000), 0);
    EXPECT_EQ(third->datasz, 1001);
    LogCapture log;
    // Negative and INT_MAX counts are refused with -1, and the buffer keeps its size.
    EXPECT_EQ(pkt_reserve_samples(third, -1), -1);
    EXPECT_EQ(pkt_reserve_samples(third, INT_MAX), -1);
    EXPECT_EQ(third->datasz, 1001);

    char field[4];
    // Fills the 4-byte field with the first four letters and no NUL.
    pkt_put_text(field, sizeof field, "ABCDEF");
    EXPECT_EQ(std::memcmp(field, "ABCD", 4), 0);
    char text[PKT_NAMESIZE];
    // Copies at most the field's 4 bytes, adds a NUL in the destination and returns the length 4.
    EXPECT_EQ(pkt_copy_text(text, sizeof text, field, sizeof field), 4u);
    EXPECT_STREQ(text, "ABCD");
}

}  // namespace
