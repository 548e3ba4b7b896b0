// GCF blocks: the real blocks under the test data folder, both byte orders, the rate
// codes real digitisers use, the block encoder, and the helper routines.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gcf_block.h"
#include "keld/byteorder.h"
#include "keld/msglog.h"
#include "log_capture.h"

namespace {

using Block = std::vector<unsigned char>;

// Length of one block as stored back to back in the GCF test files; the decoder's envelope,
// GCF_BLOCK_SIZE, is longer and its extra bytes hold the trailer.
constexpr int kRawBlockSize = 1024;

// Reads the whole file under TARVO_TEST_DATA/gcf; a file that cannot be opened yields an empty
// vector, which the size check in enveloped then reports.
std::vector<unsigned char> read_file(const std::string& name) {
    std::ifstream in(std::filesystem::path(TARVO_TEST_DATA) / "gcf" / name, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// Block i (1024 bytes) of a GCF file, in the 1063-byte envelope with its trailer: a
// big-endian byte-order code and an empty text.
Block enveloped(const std::string& file, int i) {
    std::vector<unsigned char> bytes = read_file(file);
    // Reports, with the file name, a file too short to hold block i.
    EXPECT_GE(bytes.size(), size_t(kRawBlockSize) * (i + 1)) << file;
    // The envelope starts zeroed, so the trailer value is 0 and the text is empty unless a test
    // writes them.
    Block block(GCF_BLOCK_SIZE, 0);
    std::copy_n(bytes.begin() + kRawBlockSize * i, kRawBlockSize, block.begin());
    // The blocks in the test files are big-endian, so the envelope's order code must say so before
    // decoding.
    block[GCF_BYTE_ORDER_OFFSET] = GCF_BIG_ENDIAN;
    return block;
}

// Swaps the bytes of one field in place, turning a big-endian value of that width into its
// little-endian form.
void reverse(Block& block, int offset, int width) {
    std::reverse(block.begin() + offset, block.begin() + offset + width);
}

// The same big-endian block written little-endian.
Block little_endian_of(Block block) {
    // Only the low three bits of byte 14 are the compression code: 0x14 gives 4. Byte 15 counts
    // the 4-byte data records.
    const int compression = block[14] & 0x07;
    const int records = block[15];
    // The 32-bit header words at 0, 4, 8 and 16 are swapped; bytes 12 to 15 are single bytes and
    // keep their places.
    for (int offset : {0, 4, 8, 16}) {
        reverse(block, offset, 4);
    }
    // Each difference is 4 / compression bytes wide. With compression 2 and 3 records there are 6
    // two-byte differences at 20, 22, up to 30. With code 4 the differences are single bytes, so
    // the loop does nothing.
    const int width = 4 / compression;
    for (int i = 0; i < compression * records && width > 1; i++) {
        reverse(block, 20 + width * i, width);
    }
    // The 32-bit word just past the records (the reverse integration constant) is also swapped, as
    // is the 2-byte trailer value.
    reverse(block, 20 + 4 * records, 4);
    reverse(block, GCF_TRAILER_VALUE_OFFSET, 2);
    block[GCF_BYTE_ORDER_OFFSET] = GCF_LITTLE_ENDIAN;
    return block;
}

// A failed decode is reported by the EXPECT, but the partly filled block is still returned, so
// callers' checks run against it.
GcfBlock decode(const Block& block) {
    GcfBlock out;
    EXPECT_EQ(gcf_decode_block(block.data(), int64_t(block.size()), &out), 0);
    return out;
}

// Both ids become base-36 text of up to six characters, joined by an underscore; the 8-byte
// buffers hold six characters and the NUL.
std::string ids_of(const GcfBlock& block) {
    char sys[8];
    char stream[8];
    return std::string(decodebase36(block.system_id, sys, 6)) + "_" + decodebase36(block.stream_id, stream, 6);
}

constexpr double kDay20160603 = 1464912000.0;  // 2016-06-03 00:00:00 UTC

TEST(GcfBlock, RealBlocksDecodeToTheirKnownFigures) {
    struct Expected {
        const char* file;
        int block;
        double time;
        double samprate;
        int nsamp;
        int32_t first;
        int32_t last;
        const char* stream;
    };
    // A first or last of 0 leaves that figure unchecked. 19 * 3600 + 55 * 60 is 71700 seconds
    // after midnight. Block 1 of each file starts where block 0 ends: 2 s after it at 100 Hz, 1 s
    // after it at 500 Hz.
    const Expected cases[] = {
        {"20160603_1955n.gcf", 0, kDay20160603 + 19 * 3600 + 55 * 60, 100, 200, -49378, 0, "6018N4"},
        {"20160603_1955n.gcf", 1, kDay20160603 + 19 * 3600 + 55 * 60 + 2, 100, 100, 0, 0, "6018N4"},
        {"20160603_1910n.gcf", 0, kDay20160603 + 19 * 3600 + 10 * 60, 500, 500, -49345, -49952, "6018N2"},
        {"20160603_1910n.gcf", 1, kDay20160603 + 19 * 3600 + 10 * 60 + 1, 500, 500, -49519, -49625, "6018N2"},
    };
    for (const Expected& e : cases) {
        SCOPED_TRACE(std::string(e.file) + " block " + std::to_string(e.block));
        GcfBlock block = decode(enveloped(e.file, e.block));
        EXPECT_DOUBLE_EQ(block.time, e.time);
        EXPECT_EQ(block.samprate, e.samprate);
        // ASSERT, not EXPECT, because the checks below index the samples by this count.
        ASSERT_EQ(block.nsamp, e.nsamp);
        ASSERT_EQ(int(block.samples.size()), e.nsamp);
        if (e.first != 0) {
            EXPECT_EQ(block.samples.front(), e.first);
        }
        if (e.last != 0) {
            EXPECT_EQ(block.last_sample, e.last);
        }
        // The integrated samples end on the block's reverse integration constant.
        EXPECT_EQ(block.samples.back(), block.last_sample);
        // Only the stream part, after the underscore, is compared; the system id is the same in
        // both files.
        EXPECT_EQ(ids_of(block).substr(ids_of(block).find('_') + 1), e.stream);
    }

    // The first twenty samples of the 100 Hz file, and 300 samples in all ending at 19:55:02.99.
    const int32_t first20[] = {-49378, -49213, -49273, -49277, -49341, -49415, -49289, -49309, -49277, -49381,
                               -49441, -49276, -49331, -49268, -49250, -49407, -49421, -49282, -49224, -49281};
    GcfBlock one = decode(enveloped("20160603_1955n.gcf", 0));
    GcfBlock two = decode(enveloped("20160603_1955n.gcf", 1));
    EXPECT_TRUE(std::equal(std::begin(first20), std::end(first20), one.samples.begin()));
    EXPECT_EQ(one.nsamp + two.nsamp, 300);
    // Blocks of 200 and 100 samples make 300. The second block starts at 19:55:02, and its 99th
    // step at 100 Hz falls at 02.99.
    EXPECT_DOUBLE_EQ(two.time + (two.nsamp - 1) / two.samprate, kDay20160603 + 19 * 3600 + 55 * 60 + 2.99);
}

TEST(GcfBlock, LittleEndianBlockDecodesLikeBigEndianAndStaysUnchanged) {
    for (const char* file : {"20160603_1955n.gcf", "20160603_1910n.gcf"}) {
        SCOPED_TRACE(file);
        Block big = enveloped(file, 0);
        // A trailer value whose two bytes differ shows whether its byte swap is undone.
        big[GCF_TRAILER_VALUE_OFFSET] = 0x12;
        big[GCF_TRAILER_VALUE_OFFSET + 1] = 0x34;
        // Only GCF_TEXT_SIZE bytes are copied, and the checks below expect the first 32 characters
        // back as the text.
        std::memcpy(&big[GCF_TEXT_OFFSET], "status text of thirty-two bytes!XY", GCF_TEXT_SIZE);
        const Block little = little_endian_of(big);
        // Copies taken before decoding show that neither call writes into its input.
        const Block big_before = big;
        const Block little_before = little;

        GcfBlock a = decode(big);
        GcfBlock b = decode(little);
        // A second decode of the same bytes must match the first, so no state left over from
        // decoding may change the result.
        GcfBlock again = decode(little);
        EXPECT_EQ(big, big_before);
        EXPECT_EQ(little, little_before);
        EXPECT_EQ(a.samples, b.samples);
        EXPECT_EQ(b.samples, again.samples);
        EXPECT_EQ(ids_of(a), ids_of(b));
        EXPECT_EQ(a.time, b.time);
        EXPECT_EQ(a.last_sample, b.last_sample);
        EXPECT_EQ(a.trailer_value, 0x1234);
        EXPECT_EQ(b.trailer_value, 0x1234);
        EXPECT_STREQ(a.text, "status text of thirty-two bytes!");
        EXPECT_STREQ(b.text, a.text);
        EXPECT_EQ(a.byte_order, GCF_BIG_ENDIAN);
        EXPECT_EQ(b.byte_order, GCF_LITTLE_ENDIAN);
    }
}

// A small big-endian block: rate code, compression byte, records and 8-bit differences.
Block small_block(int rate_code, int compression_byte, int records) {
    Block block(GCF_BLOCK_SIZE, 0);
    // The date code puts whole days above bit 17 and seconds below it: 131077 = 1 * 131072 + 5.
    be32_put(&block[8], 131077);  // one day and 5 seconds
    block[13] = uint8_t(rate_code);
    block[14] = uint8_t(compression_byte);
    block[15] = uint8_t(records);
    // The first sample, -5, is taken from this word. Each later sample adds one difference, so
    // with every difference byte set to 1 and 2 records, the 8 samples run from -5 up to 2.
    be32_put(&block[16], uint32_t(-5));
    // 4 * records difference bytes are set. At 250 records this fills the block up to offset 1020.
    // The reverse integration constant after them is left 0.
    for (int i = 0; i < 4 * records; i++) {
        block[20 + i] = 1;
    }
    block[GCF_BYTE_ORDER_OFFSET] = GCF_BIG_ENDIAN;
    return block;
}

TEST(GcfBlock, RateCodesOfRealDigitisersAndFractionalStartOffsets) {
    // Day one of the date code plus 5 seconds, as in DateCodes.
    const double day_and_5 = 627350405.0;
    struct Case {
        int code;
        int compression_byte;
        double samprate;
        double offset;
    };
    // Below 251 the code is the rate itself, except the codes 157 to 167, which stand for rates
    // under 1 Hz. Above 250 the upper bits of the compression byte give the start offset's
    // numerator: the top four bits, plus 16 when bit 3 is set. So 0x3C gives 3 + 16 = 19, taken
    // over 16 at 800 Hz.
    const Case cases[] = {
        {100, 4, 100, 0},
        {250, 4, 250, 0},
        {158, 4, 158, 0},
        {157, 4, 0.1, 0},
        {161, 4, 0.125, 0},
        {162, 4, 0.2, 0},
        {164, 4, 0.25, 0},
        {167, 4, 0.5, 0},
        {171, 0x14, 400, 1.0 / 8},
        {174, 0x14, 500, 1.0 / 2},
        {175, 0x3C, 800, 19.0 / 16},
        {176, 0x24, 1000, 2.0 / 4},
        {179, 0x74, 2000, 7.0 / 8},
        {181, 0xF4, 4000, 15.0 / 16},
        {182, 0x0C, 625, 16.0 / 5},
        {191, 0x44, 1250, 4.0 / 5},
        {193, 0x94, 2500, 9.0 / 10},
        {194, 0x1C, 5000, 17.0 / 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        GcfBlock block = decode(small_block(c.code, c.compression_byte, 2));
        EXPECT_EQ(block.samprate, c.samprate);
        EXPECT_DOUBLE_EQ(block.time, day_and_5 + c.offset);
        // Whatever the upper bits hold, the compression code read back is the low three bits, 4.
        EXPECT_EQ(block.compression, 4);
        ASSERT_EQ(block.nsamp, 8);
        EXPECT_EQ(block.samples, (std::vector<int32_t>{-5, -4, -3, -2, -1, 0, 1, 2}));
    }
}

TEST(GcfBlock, RefusalsLogTheirReason) {
    LogCapture lines(LogCapture::TakeQueued);
    GcfBlock out;
    Block block = small_block(100, 4, 250);
    // 3 is neither the big-endian nor the little-endian code.
    block[GCF_BYTE_ORDER_OFFSET] = 3;
    EXPECT_EQ(gcf_decode_block(block.data(), int64_t(block.size()), &out), -1);
    EXPECT_NE(lines.text().find("gcf: unknown byte order"), std::string::npos);

    block = small_block(100, 3, 250);
    EXPECT_EQ(gcf_decode_block(block.data(), int64_t(block.size()), &out), -1);
    EXPECT_NE(lines.text().find("gcf_diffs type 3 in GCF not understood"), std::string::npos);

    // Above 250 Hz the compression code is the low three bits: 0x13 is code 3.
    block = small_block(174, 0x13, 10);
    EXPECT_EQ(gcf_decode_block(block.data(), int64_t(block.size()), &out), -1);
    EXPECT_NE(lines.text().find("gcf_diffs type 3 in GCF not understood"), std::string::npos);

    // One byte short of the byte-order code.
    block = small_block(100, 4, 250);
    // The length argument alone is cut, so the refusal comes from the length check and not from
    // the contents.
    EXPECT_EQ(gcf_decode_block(block.data(), GCF_BLOCK_NEEDED - 1, &out), -1);

    // Code 4 and 250 records: the most samples a block holds.
    block = small_block(100, 4, 250);
    // Exactly GCF_BLOCK_NEEDED bytes are enough; 250 records of four 8-bit differences give 1000
    // samples.
    ASSERT_EQ(gcf_decode_block(block.data(), GCF_BLOCK_NEEDED, &out), 0);
    EXPECT_EQ(out.nsamp, 1000);
}

TEST(GcfBlock, LastSampleIsNeverCompared) {
    // One record gives four samples, -5 to -2. The reverse integration constant sits at 20 + 4 * 1
    // = 24 and is set here to a value that disagrees with them.
    Block block = small_block(100, 4, 1);
    be32_put(&block[24], 12345);
    LogCapture lines(LogCapture::TakeQueued);
    GcfBlock out = decode(block);
    // The decoder keeps the integrated samples and the stored constant apart, and logs no
    // mismatch.
    EXPECT_EQ(out.samples.back(), -2);
    EXPECT_EQ(out.last_sample, 12345);
    EXPECT_EQ(lines.text(), "");
}

TEST(GcfHelpers, DateCodes) {
    const std::pair<int32_t, double> cases[] = {
        {0, 627264000.0},
        {131077, 627350405.0},
        {131071, 627264000.0 + 131071},       // seconds beyond a day are taken as they are
        {-131072, 627264000.0 - 86400},       // days count back with the sign bit
        {int32_t(0x4BBF1814), 1464983700.0},  // 2016-06-03 19:55:00
    };
    for (const auto& [code, epoch] : cases) {
        EXPECT_EQ(datecode2epoch(code), epoch) << code;
    }
}

TEST(GcfHelpers, Add24Bit) {
    // Sums are wrapped into a 24-bit range from -8388607 to 8388608. For example, 8388600 + 10 =
    // 8388610, minus 16777216, gives -8388606. -8388608 comes out as +8388608.
    const std::array<int, 3> cases[] = {
        {8388600, 10, -8388606}, {-8388600, -10, 8388606}, {-8388607, -1, 8388608}, {8388607, 0, 8388607},
        {-8388607, 0, -8388607}, {100, -200, -100},        {0, -8388608, 8388608},
    };
    for (const auto& [a, b, sum] : cases) {
        EXPECT_EQ(add24bit(a, b), sum) << a << " + " << b;
    }
}

TEST(GcfHelpers, Base36BothWays) {
    const std::pair<uint32_t, const char*> cases[] = {
        {0, ""},
        {36, "10"},
        {1295, "ZZ"},
        {2176782336u, ""},
        {2176782335u, "ZZZZZZ"},
        {0x15A0BA00, "6018N4"},
        {0x880450C1, "1QMU9T"},
        {35, "Z"},
    };
    for (const auto& [value, text] : cases) {
        char buf[7];
        EXPECT_STREQ(decodebase36(value, buf, 6), text) << value;
        // Starting from 1 shows that encoding the empty text really writes 0.
        uint32_t back = 1;
        ASSERT_EQ(encodebase36(text, &back), 0) << text;
        EXPECT_EQ(back, value % 2176782336u) << text;
    }
    char two[3];
    // 1332 is "110" in base 36; a width of 2 keeps the low two digits, "10".
    EXPECT_STREQ(decodebase36(1296 + 36, two, 2), "10");
    uint32_t v = 0;
    // Lowercase letters are taken like uppercase.
    EXPECT_EQ(encodebase36("6018n4", &v), 0);
    EXPECT_EQ(v, 0x15A0BA00u);
    // Refused: more than six digits, and characters outside 0-9 and A-Z.
    for (const char* bad : {"1234567", "AB-C", "A B"}) {
        EXPECT_EQ(encodebase36(bad, &v), -1) << bad;
    }
}

// ---------------------------------------------------------------- encoding

struct Encoded {
    int rc;
    Block block;
};

Encoded encode(const GcfBlockSource& source) {
    // The buffer is filled with 0xEE rather than zero, so a field the encoder leaves unwritten
    // does not pass as a zero.
    Encoded out{0, Block(GCF_BLOCK_SIZE, 0xEE)};
    out.rc = gcf_encode_block(source, out.block.data());
    return out;
}

TEST(GcfBlock, EncodedBlocksDecodeBack) {
    std::vector<int32_t> samples;
    for (int i = 0; i < 1000; i++) {
        // Values stay within -50 to 50, and each step is +37 or -64, for example -50, -13, 24,
        // then -40. So every difference fits in 8 bits, and one sample array serves all three
        // compressions.
        samples.push_back(int32_t((i * 37) % 101) - 50);
    }
    for (int order : {GCF_BIG_ENDIAN, GCF_LITTLE_ENDIAN}) {
        for (int compression : {1, 2, 4}) {
            for (double rate : {100.0, 0.1, 500.0, 5000.0, 1.0, 250.0}) {
                SCOPED_TRACE(std::to_string(order) + "/" + std::to_string(compression) + "/" + std::to_string(rate));
                GcfBlockSource source;
                source.byte_order = order;
                source.system_id = 1295;
                source.stream_id = 0x15A0BA00;
                source.time = 1464983700.0;
                source.samprate = rate;
                source.compression = compression;
                source.samples = samples.data();
                // 250 full records at each code: 250 samples at code 1, 500 at code 2, 1000 at
                // code 4.
                source.nsamp = 250 * compression;
                source.text = "a short text";
                source.trailer_value = 0xBEEF;
                Encoded e = encode(source);
                ASSERT_EQ(e.rc, 0);
                GcfBlock back = decode(e.block);
                EXPECT_EQ(back.byte_order, order);
                EXPECT_EQ(back.system_id, 1295u);
                EXPECT_EQ(back.stream_id, 0x15A0BA00u);
                EXPECT_EQ(back.time, 1464983700.0);
                EXPECT_EQ(back.samprate, rate);
                EXPECT_EQ(back.compression, compression);
                EXPECT_EQ(back.samples, std::vector<int32_t>(samples.begin(), samples.begin() + source.nsamp));
                EXPECT_EQ(back.last_sample, samples[source.nsamp - 1]);
                EXPECT_STREQ(back.text, "a short text");
                EXPECT_EQ(back.trailer_value, 0xBEEF);
            }
        }
    }
}

TEST(GcfBlock, RealBlocksSurviveDecodeEncodeDecode) {
    for (const char* file : {"20160603_1955n.gcf", "20160603_1910n.gcf"}) {
        for (int i = 0; i < 2; i++) {
            // The re-encode sets no byte order, text or trailer value, so only samples, time and
            // rate are compared.
            GcfBlock first = decode(enveloped(file, i));
            GcfBlockSource source;
            source.system_id = first.system_id;
            source.stream_id = first.stream_id;
            source.time = first.time;
            source.samprate = first.samprate;
            source.compression = first.compression;
            source.samples = first.samples.data();
            source.nsamp = first.nsamp;
            Encoded e = encode(source);
            ASSERT_EQ(e.rc, 0) << file;
            GcfBlock second = decode(e.block);
            EXPECT_EQ(second.samples, first.samples);
            EXPECT_EQ(second.time, first.time);
            EXPECT_EQ(second.samprate, first.samprate);
        }
    }
}

TEST(GcfBlock, EncoderRefusesWhatABlockCannotCarry) {
    std::vector<int32_t> samples(1000, 0);
    // Builds a valid 8-sample source at compression 4, then lets each case change one thing, so
    // the refusal comes from that change alone.
    auto source_with = [&](auto change) {
        GcfBlockSource source;
        source.time = 1464983700.0;
        source.samprate = 100;
        source.compression = 4;
        source.samples = samples.data();
        source.nsamp = 8;
        change(source);
        return source;
    };
    struct Case {
        const char* what;
        GcfBlockSource source;
        const char* message;
    };
    // 8388608 is 2^23, one past the largest 24-bit value. A step of 128 does not fit a signed
    // 8-bit difference, and 40000 does not fit a 16-bit one.
    std::vector<int32_t> big = {0, 8388608, 0, 0};
    std::vector<int32_t> jump = {0, 128, 0, 0};
    std::vector<int32_t> wide = {0, 40000};
    const Case cases[] = {
        {"compression 3", source_with([](GcfBlockSource& s) {
             // 9 samples divide into 3 per record, so only the compression code is at fault.
             s.compression = 3;
             s.nsamp = 9;
         }),
         "gcf_diffs type 3 in GCF not understood"},
        {"not whole records", source_with([](GcfBlockSource& s) { s.nsamp = 7; }), "whole number of records"},
        {"251 records", source_with([](GcfBlockSource& s) {
             // At compression 1, 251 samples need 251 records, one more than the 250 the block
             // allows.
             s.compression = 1;
             s.nsamp = 251;
         }),
         "whole number of records"},
        {"fractional time", source_with([](GcfBlockSource& s) { s.time += 0.5; }), "whole second"},
        {"time out of range", source_with([](GcfBlockSource& s) { s.time = 627264000.0 + 16384.0 * 86400; }),
         "whole second"},
        {"no time", source_with([](GcfBlockSource& s) { s.time = NAN; }), "whole second"},
        {"rate 157", source_with([](GcfBlockSource& s) { s.samprate = 157; }), "no rate code"},
        {"rate 300", source_with([](GcfBlockSource& s) { s.samprate = 300; }), "no rate code"},
        {"rate 2.5", source_with([](GcfBlockSource& s) { s.samprate = 2.5; }), "no rate code"},
        {"sample beyond 24 bits", source_with([&](GcfBlockSource& s) {
             s.samples = big.data();
             s.nsamp = 4;
         }),
         "beyond"},
        {"8-bit difference", source_with([&](GcfBlockSource& s) {
             s.samples = jump.data();
             s.nsamp = 4;
         }),
         "does not fit"},
        {"16-bit difference", source_with([&](GcfBlockSource& s) {
             s.samples = wide.data();
             s.nsamp = 2;
             s.compression = 2;
         }),
         "does not fit"},
    };
    for (const Case& c : cases) {
        LogCapture lines(LogCapture::TakeQueued);
        EXPECT_EQ(encode(c.source).rc, -1) << c.what;
        EXPECT_NE(lines.text().find(c.message), std::string::npos) << c.what;
    }
    // The boundaries themselves are carried.
    std::vector<int32_t> edges = {-8388607, 8388607, 8388607, -8388607};
    Encoded e = encode(source_with([&](GcfBlockSource& s) {
        s.samples = edges.data();
        s.nsamp = 4;
        s.compression = 1;
    }));
    ASSERT_EQ(e.rc, 0);
    EXPECT_EQ(decode(e.block).samples, edges);
}

}  // namespace
