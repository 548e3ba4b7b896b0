// miniSEED handle and Steim decoding: the reference records (Steim-1 and Steim-2, both
// word orders), records packed by libmseed from random samples, the handle's attributes,
// and the errors a damaged record reports.
#include <gtest/gtest.h>

#include <climits>
#include <random>

#include "libmseed_pack.h"
#include "mseed/mseed.h"
#include "mseed_records.h"

namespace {

using mseedfix::Record;

// errors holds what steim_unpack returned; samples stays empty when that is negative.
struct Decoded {
    int errors;
    std::vector<int32_t> samples;
};

// The frames themselves go in as the record, with nbytes as its length, and steim_unpack is called
// directly, with no header read.
Decoded decode(const unsigned char* frames, int nbytes, int nsamp, int level, int wordOrder) {
    Mseed* h = mseed_new();
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(mseed_set(h, MSEED_RECORD, frames, MSEED_RECLEN, nbytes, MSEED_NSAMP, nsamp, MSEED_STEIM_LEVEL, level,
                        MSEED_WORDORDER, wordOrder, 0),
              0);
    int32_t* samples = nullptr;
    int count = -1;
    Decoded d;
    d.errors = steim_unpack(h, &samples, &count);
    // A positive error count still keeps the samples, so damaged frames can be checked for what
    // they decoded; the samples are copied out before mseed_free.
    if (d.errors >= 0) d.samples.assign(samples, samples + count);
    mseed_free(h);
    return d;
}

Decoded decodeRecord(const Record& r) {
    // Encoding 10 is read as Steim-1 and any other as Steim-2; only Steim files are passed here.
    return decode(r.data(), r.dataBytes(), r.nsamp, r.encoding == 10 ? 1 : 2, r.wordOrder);
}

// Decodes every record of a file of records back to back.
std::vector<int32_t> decodeAll(const std::vector<Record>& records, int* errors) {
    std::vector<int32_t> all;
    *errors = 0;
    // The error counts of all records are added up, so one bad record shows even when the joined
    // samples match.
    for (const auto& r : records) {
        auto d = decodeRecord(r);
        *errors += d.errors;
        all.insert(all.end(), d.samples.begin(), d.samples.end());
    }
    return all;
}

// Each reference file is checked for the encoding and word order its blockette 1000 states, then
// decoded whole and compared with the matching prefix of the reference samples.
TEST(Steim, ReferenceRecordsDecodeToTheReferenceSamples) {
    const auto reference = mseedfix::referenceSamples();
    ASSERT_EQ(reference.size(), 500u);
    struct Case {
        const char* file;
        int encoding, wordOrder;
        size_t samples;
    } cases[] = {
        {"reference-testdata-steim1.mseed2", 10, 1, 500},
        {"reference-testdata-steim1-LE.mseed2", 10, 0, 500},
        {"reference-testdata-steim2.mseed2", 11, 1, 499},
        {"reference-testdata-steim2-LE.mseed2", 11, 0, 499},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto records = mseedfix::readRecords(c.file);
        ASSERT_FALSE(records.empty());
        for (const auto& r : records) {
            EXPECT_EQ(r.encoding, c.encoding);
            EXPECT_EQ(r.wordOrder, c.wordOrder);
        }
        int errors = 0;
        auto samples = decodeAll(records, &errors);
        EXPECT_EQ(errors, 0);
        EXPECT_EQ(samples, std::vector<int32_t>(reference.begin(), reference.begin() + c.samples));
    }
}

TEST(Steim, LibmseedPackedRandomSamplesDecodeToTheSameSamples) {
    // The fixed seed makes every trial the same on every run, so a failing trial can be found
    // again by its trace.
    std::mt19937 random(77);
    for (int level : {1, 2}) {
        for (int order : {0, 1}) {
            for (int trial = 0; trial < 40; ++trial) {
                SCOPED_TRACE("level " + std::to_string(level) + " order " + std::to_string(order) + " trial " +
                             std::to_string(trial));
                // Between 1 and 3000 samples, so most trials need several 512-byte records and
                // test the joining across records.
                int n = 1 + static_cast<int>(random() % 3000);
                // Steps of every width the level can carry (Steim-2: at most 30 bits).
                int maxBits = level == 1 ? 32 : 30;
                std::vector<int32_t> x(n);
                // Each run starts from a value below 1000; v then follows the last sample.
                uint32_t v = random() % 1000;
                for (int i = 0; i < n; ++i) {
                    // The step is drawn from the signed range of its width: for 3 bits lo is -4
                    // and span 8, giving a step from -4 to 3.
                    int bits = 1 + static_cast<int>(random() % maxBits);
                    int64_t lo = -(int64_t(1) << (bits - 1)), span = int64_t(1) << bits;
                    int64_t step = lo + static_cast<int64_t>(random() % static_cast<uint64_t>(span));
                    int64_t next = static_cast<int64_t>(static_cast<int32_t>(v)) + step;
                    // For Steim-2 a sum out of range is turned into v - step instead, which stays
                    // in range and keeps a difference of at most 30 bits.
                    if (level == 2 && (next > INT32_MAX || next < INT32_MIN)) next -= 2 * step;
                    // For Steim-1 the sum wraps into 32 bits, which a 32-bit difference still
                    // carries.
                    if (level == 1 && (next > INT32_MAX || next < INT32_MIN)) next = static_cast<int32_t>(next);
                    x[i] = static_cast<int32_t>(next);
                    v = static_cast<uint32_t>(x[i]);
                }
                // libmseed packs the samples, and the hand reader then splits its output into
                // records again by their headers.
                auto records = mseedfix::readRecords(mseedfix::libmseedPack(x, level, order));
                int errors = 0;
                auto back = decodeAll(records, &errors);
                EXPECT_EQ(errors, 0);
                ASSERT_EQ(back, x);
            }
        }
    }
}

// A new handle reads a null record, zero length, zero samples, Steim level 1, word order 1 and
// zero rate and start time.
TEST(Steim, HandleAttributesReadBackAndUnknownCodesAreRefused) {
    Mseed* h = mseed_new();
    ASSERT_NE(h, nullptr);
    const void* record = nullptr;
    int reclen = -1, nsamp = -1, level = -1, order = -1;
    double rate = -1, start = -1;
    ASSERT_EQ(mseed_get(h, MSEED_RECORD, &record, MSEED_RECLEN, &reclen, MSEED_NSAMP, &nsamp, MSEED_STEIM_LEVEL, &level,
                        MSEED_WORDORDER, &order, MSEED_SAMPRATE, &rate, MSEED_STARTTIME, &start, 0),
              0);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(reclen, 0);
    EXPECT_EQ(nsamp, 0);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(order, 1);
    EXPECT_EQ(rate, 0.0);
    EXPECT_EQ(start, 0.0);

    unsigned char bytes[64] = {};
    ASSERT_EQ(mseed_set(h, MSEED_RECORD, bytes, MSEED_RECLEN, 64, MSEED_NSAMP, 3, MSEED_STEIM_LEVEL, 2, MSEED_WORDORDER,
                        0, MSEED_SAMPRATE, 40.0, MSEED_STARTTIME, 1.5e9, 0),
              0);
    ASSERT_EQ(mseed_get(h, MSEED_RECORD, &record, MSEED_RECLEN, &reclen, MSEED_NSAMP, &nsamp, MSEED_STEIM_LEVEL, &level,
                        MSEED_WORDORDER, &order, MSEED_SAMPRATE, &rate, MSEED_STARTTIME, &start, 0),
              0);
    EXPECT_EQ(record, bytes);
    EXPECT_EQ(reclen, 64);
    EXPECT_EQ(nsamp, 3);
    EXPECT_EQ(level, 2);
    EXPECT_EQ(order, 0);
    EXPECT_EQ(rate, 40.0);
    EXPECT_EQ(start, 1.5e9);

    // The unknown code 77 stops mseed_set with -1: NSAMP, set before it, is kept, while RECLEN,
    // after it, stays 64.
    EXPECT_EQ(mseed_set(h, MSEED_NSAMP, 9, 77, 5, MSEED_RECLEN, 1, 0), -1);
    EXPECT_EQ(mseed_get(h, MSEED_NSAMP, &nsamp, MSEED_RECLEN, &reclen, 0), 0);
    EXPECT_EQ(nsamp, 9);
    EXPECT_EQ(reclen, 64);  // not reached after the unknown code
    EXPECT_EQ(mseed_get(h, 77, &nsamp, 0), -1);
    // A null destination for a known code is refused with -1.
    EXPECT_EQ(mseed_get(h, MSEED_NSAMP, nullptr, 0), -1);
    EXPECT_EQ(mseed_set(nullptr, 0), -1);
    EXPECT_EQ(mseed_get(nullptr, 0), -1);
    mseed_free(h);
    mseed_free(nullptr);
}

// Even a refused call clears the caller's outputs: the pointer becomes null and the count 0.
TEST(Steim, UnusableHandlesAreRefused) {
    unsigned char frame[64] = {};
    int32_t* samples = reinterpret_cast<int32_t*>(frame);
    int count = 5;
    EXPECT_EQ(steim_unpack(nullptr, &samples, &count), MSEED_EARG);
    EXPECT_EQ(samples, nullptr);
    EXPECT_EQ(count, 0);
    struct Bad {
        const void* record;
        int reclen, nsamp, level, order;
    } cases[] = {
        {nullptr, 64, 1, 1, 1}, {frame, -1, 1, 1, 1}, {frame, 64, -1, 1, 1},
        {frame, 64, 1, 3, 1},   {frame, 64, 1, 0, 1}, {frame, 64, 1, 1, 2},
    };
    for (const auto& c : cases) {
        Mseed* h = mseed_new();
        // The result of mseed_set is not checked, since steim_unpack must refuse each of these
        // settings in any case.
        mseed_set(h, MSEED_RECORD, c.record, MSEED_RECLEN, c.reclen, MSEED_NSAMP, c.nsamp, MSEED_STEIM_LEVEL, c.level,
                  MSEED_WORDORDER, c.order, 0);
        EXPECT_EQ(steim_unpack(h, &samples, &count), MSEED_EARG);
        mseed_free(h);
    }
}

// A big-endian Steim frame built by hand: control word codes, X0, Xn, then data words.
struct FrameBuilder {
    // word puts the 2-bit code of word w at bits 30 - 2w of the control word: w = 3 with code 1
    // sets 1 << 24, the low bit of byte 0; the value is written big-endian at byte 4w.
    unsigned char bytes[64] = {};
    void word(int w, unsigned code, uint32_t value) {
        uint32_t control = (uint32_t(bytes[0]) << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
        control |= code << (30 - 2 * w);
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(control >> (24 - 8 * i));
        for (int i = 0; i < 4; ++i) bytes[4 * w + i] = static_cast<unsigned char>(value >> (24 - 8 * i));
    }
};

TEST(Steim, DamagedFramesCountTheirErrors) {
    // Steim-2: X0 = 100, differences (dropped) 0, +1, +2, +3 as four bytes; Xn = 103.
    FrameBuilder f;
    f.word(1, 0, 100);
    // Xn is 106 because the decoded run is 100, 101, 103, 106: the first difference is dropped and
    // +1, +2 and +3 are added to X0 = 100.
    f.word(2, 0, 106);
    f.word(3, 1, 0x00010203);
    auto clean = decode(f.bytes, 64, 4, 2, 1);
    EXPECT_EQ(clean.errors, 0);
    EXPECT_EQ(clean.samples, (std::vector<int32_t>{100, 101, 103, 106}));

    // Xn that does not match the last sample.
    FrameBuilder wrongLast = f;
    // Zeroing bytes 8 to 11 makes Xn 0, which does not match 106: one error, and all four samples
    // are still kept.
    for (int i = 8; i < 12; ++i) wrongLast.bytes[i] = 0;
    auto d = decode(wrongLast.bytes, 64, 4, 2, 1);
    EXPECT_EQ(d.errors, 1);
    EXPECT_EQ(d.samples.size(), 4u);

    // A Steim-2 word of code 2 with dnib 0, and one of code 3 with dnib 3, before the
    // differences: both bad, both skipped.
    FrameBuilder bad;
    bad.word(1, 0, 100);
    bad.word(2, 0, 106);
    // The top two bits of the value are the dnib: 0x00000001 gives 0 and 0xC0000001 gives 3.
    bad.word(3, 2, 0x00000001);
    bad.word(4, 3, 0xC0000001);
    bad.word(5, 1, 0x00010203);
    d = decode(bad.bytes, 64, 4, 2, 1);
    EXPECT_EQ(d.errors, 2);
    EXPECT_EQ(d.samples, clean.samples);

    // More samples promised than the frames hold.
    d = decode(f.bytes, 64, 9, 2, 1);
    EXPECT_EQ(d.errors, 1);
    EXPECT_EQ(d.samples.size(), 4u);

    // A record shorter than one frame, and a huge count over one frame: no large buffer.
    d = decode(f.bytes, 63, 4, 2, 1);
    EXPECT_EQ(d.errors, 1);
    EXPECT_TRUE(d.samples.empty());
    // A count of INT_MAX must not size the output: 105 is 15 words of at most 7 differences each.
    d = decode(f.bytes, 64, INT_MAX, 2, 1);
    EXPECT_GE(d.errors, 1);
    EXPECT_LE(d.samples.size(), 105u);

    // No samples wanted: nothing decoded, nothing wrong.
    d = decode(f.bytes, 64, 0, 2, 1);
    EXPECT_EQ(d.errors, 0);
    EXPECT_TRUE(d.samples.empty());
}

}  // namespace
