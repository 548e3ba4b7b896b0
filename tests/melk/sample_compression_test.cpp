// The codecs' sample compression routines: Canadian block rounding and the fixed-buffer
// rule, Steim records through upscl (big-endian Steim-1) and unsteim (little-endian
// Steim-1/2 and plain integers), with their messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "canada/canada.h"
#include "keld/msglog.h"
#include "log_capture.h"
#include "mseed_records.h"
#include "sample_compression.h"

namespace {

// Each sample is (i*i*7919) % 100003 - 50000, so values lie in [-50000, 50002] and jump far
// between neighbours: i = 1 gives -42081 and i = 2 gives -18324. The product stays inside int only
// while i is at most 520, and the callers here ask for no more than 300.
std::vector<int32_t> ramp(int n) {
    std::vector<int32_t> x(n);
    for (int i = 0; i < n; ++i) x[i] = (i * i * 7919) % 100003 - 50000;
    return x;
}

// canada_pack allocates the packed stream, so the used nbytes are copied out and the allocation is
// freed. size is the allocated capacity, which is not needed. EXPECT is used rather than ASSERT
// because ASSERT cannot return from a function that returns a value.
std::vector<unsigned char> canadaBytes(const std::vector<int32_t>& x) {
    unsigned char* out = nullptr;
    int nbytes = 0, size = 0;
    EXPECT_EQ(canada_pack(x.data(), static_cast<int>(x.size()), &out, &nbytes, &size), 0);
    std::vector<unsigned char> bytes(out, out + nbytes);
    std::free(out);
    return bytes;
}

// The message log is flushed before the capture is read, so the text includes what the call under
// test logged.
std::string flushed(LogCapture& log) {
    msglog_flush(1, 0);
    return log.text();
}

// Blocks hold 20 samples, so 60 samples pack as three whole blocks. A request for 45 samples ends
// inside the third block, while 40 covers exactly two. The output holds exactly 45 ints, so any
// write past the request leaves the vector's storage.
TEST(Uncanada, PartialBlocksGoThroughScratchAndWholeOnesInPlace) {
    auto x = ramp(60);
    auto bytes = canadaBytes(x);
    std::vector<int32_t> out(45, 7);
    // The room is given as 45 * 4 bytes. The stream holds 60 samples, but only the first 45 may be
    // written.
    ASSERT_EQ(uncanada(out.data(), 45, 45 * 4, bytes.data(), static_cast<int>(bytes.size())), 0);
    EXPECT_EQ(out, std::vector<int32_t>(x.begin(), x.begin() + 45));

    auto x40 = ramp(40);
    auto bytes40 = canadaBytes(x40);
    std::vector<int32_t> in(40);
    ASSERT_EQ(uncanada(in.data(), 40, 40 * 4, bytes40.data(), static_cast<int>(bytes40.size())), 0);
    EXPECT_EQ(in, x40);
}

TEST(Uncanada, RefusalsLeaveTheCallersBufferInPlace) {
    LogCapture log;
    auto x = ramp(40);
    auto bytes = canadaBytes(x);
    std::vector<int32_t> small(40, 3);
    // 39 * 4 bytes cannot hold 40 samples. The call must refuse before touching the buffer, which
    // still holds its 3s afterwards.
    EXPECT_EQ(uncanada(small.data(), 40, 39 * 4, bytes.data(), static_cast<int>(bytes.size())), -1);
    EXPECT_NE(flushed(log).find("uncanada: Attempt to realloc fixed buffer."), std::string::npos);
    EXPECT_EQ(small, std::vector<int32_t>(40, 3));

    // The cuts at 0 bytes, 5 bytes and one byte short of the stream are each refused, both for a
    // count that is a whole number of blocks (40) and for one that is not (33).
    for (int cut : {0, 5, static_cast<int>(bytes.size()) - 1}) {
        EXPECT_EQ(uncanada(small.data(), 40, 40 * 4, bytes.data(), cut), -1) << cut;
        EXPECT_EQ(uncanada(small.data(), 33, 40 * 4, bytes.data(), cut), -1) << cut;
    }
    // A negative count is refused even though the stream and the room are both complete.
    EXPECT_EQ(uncanada(small.data(), -20, 40 * 4, bytes.data(), static_cast<int>(bytes.size())), -1);
    // 33 samples need 132 bytes, and the room given is 128.
    EXPECT_EQ(uncanada(small.data(), 33, 32 * 4, bytes.data(), static_cast<int>(bytes.size())), -1);
}

// 45 samples are encoded as three blocks, with the last block filled out to 60 samples by zeros.
// The bytes must therefore equal the reference packing of the zero-padded copy.
TEST(Cmcanada, PartialBlocksArePaddedWithZerosAndRoomIsChecked) {
    auto x = ramp(45);
    std::vector<unsigned char> out(2000);
    // nbytes goes in as the room in out and comes back as the number of bytes written.
    int nbytes = static_cast<int>(out.size());
    ASSERT_EQ(cmcanada(x.data(), 45, out.data(), &nbytes), 0);
    auto padded = x;
    padded.resize(60, 0);
    EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + nbytes), canadaBytes(padded));

    LogCapture log;
    int exact = nbytes;
    int room = exact - 1;
    // With one byte too little room, the call fails and leaves room as it was. The message states
    // both the need and the room.
    EXPECT_EQ(cmcanada(x.data(), 45, out.data(), &room), -1);
    EXPECT_EQ(room, exact - 1);
    EXPECT_NE(flushed(log).find("cmcanada: packet buffer too small (needs " + std::to_string(exact) + ", has " +
                                std::to_string(exact - 1) + ")."),
              std::string::npos);
    room = exact;
    // Exactly enough room succeeds and reports the same count of bytes.
    EXPECT_EQ(cmcanada(x.data(), 45, out.data(), &room), 0);
    EXPECT_EQ(room, exact);
}

// A failed compression is logged with its fixed text first, the reason after it. The
// encoder refuses a count whose result would not fit an int before it reads a sample.
TEST(Cmcanada, AFailedCompressionKeepsItsFixedTextAtTheStartOfTheLine) {
    LogCapture log;
    auto x = ramp(20);
    std::vector<unsigned char> out(16);
    int room = static_cast<int>(out.size());
    constexpr int kTooMany = 600000000;  // a multiple of 20, so no padded copy is made
    // x holds only 20 samples. If anything were read for this count, it would run far past x, so
    // the -1 must come from the count check alone.
    ASSERT_EQ(cmcanada(x.data(), kTooMany, out.data(), &room), -1);
    std::string text = flushed(log);
    std::string fixed = "cmcanada: canada_pack() error. ";
    size_t at = text.find(fixed);
    ASSERT_NE(at, std::string::npos) << text;
    // The fixed text may follow a prefix added by the log, but only when a space separates it from
    // that prefix.
    EXPECT_TRUE(at == 0 || text[at - 1] == ' ') << text;
    // Nothing but the reason for CANADA_ETOOBIG and a newline may follow the fixed text.
    EXPECT_EQ(text.substr(at + fixed.size()), std::string(canada_strerror(CANADA_ETOOBIG)) + "\n");
}

// The Steim frames of a record, placed at the start of a 1024-byte zero-filled block.
std::vector<unsigned char> framesIn1024(const mseedfix::Record& r) {
    // upscl takes no byte count, so it is given a whole zeroed block. dataBytes must not exceed
    // 1024.
    std::vector<unsigned char> block(1024, 0);
    std::memcpy(block.data(), r.data(), static_cast<size_t>(r.dataBytes()));
    return block;
}

TEST(SteimRoutines, ReferenceRecordsDecodeThroughUpsclAndUnsteim) {
    auto reference = mseedfix::referenceSamples();
    std::vector<int32_t> all;
    // The samples of every record are joined in order and compared with the reference series as a
    // whole.
    for (const auto& r : mseedfix::readRecords("reference-testdata-steim1.mseed2")) {
        std::vector<int32_t> out(r.nsamp);
        auto block = framesIn1024(r);
        ASSERT_EQ(upscl(block.data(), r.nsamp, out.data()), 0);
        all.insert(all.end(), out.begin(), out.end());
    }
    EXPECT_EQ(all, reference);

    struct Case {
        const char* file;
        int level;
        size_t samples;
    } cases[] = {{"reference-testdata-steim1-LE.mseed2", 1, 500}, {"reference-testdata-steim2-LE.mseed2", 2, 499}};
    for (const auto& c : cases) {
        all.clear();
        for (const auto& r : mseedfix::readRecords(c.file)) {
            std::vector<int32_t> out(r.nsamp);
            ASSERT_EQ(unsteim(out.data(), r.nsamp, r.data(), r.dataBytes(), c.level), 0) << c.file;
            all.insert(all.end(), out.begin(), out.end());
        }
        EXPECT_EQ(all, std::vector<int32_t>(reference.begin(), reference.begin() + c.samples)) << c.file;
    }
}

TEST(SteimRoutines, DamagedOrShortRecordsAreFailuresThatLeaveTheOutputAlone) {
    LogCapture log;
    auto r = mseedfix::readRecords("reference-testdata-steim1.mseed2").front();
    auto block = framesIn1024(r);
    block[8] ^= 0x40;  // Xn no longer matches the last sample
    // The output is prefilled with 42, so any partial write before the failure shows up in the
    // comparison.
    std::vector<int32_t> out(r.nsamp, 42);
    EXPECT_EQ(upscl(block.data(), r.nsamp, out.data()), -1);
    EXPECT_EQ(out, std::vector<int32_t>(r.nsamp, 42));
    EXPECT_NE(log.text().find("Steim decompression reports 1 errors"), std::string::npos);

    auto le = mseedfix::readRecords("reference-testdata-steim2-LE.mseed2").front();
    std::vector<int32_t> many(le.nsamp + 1, 42);
    // The count is one more than the frames hold. The call must fail without writing any of the
    // samples it could decode.
    EXPECT_EQ(unsteim(many.data(), le.nsamp + 1, le.data(), le.dataBytes(), 2), -1);  // more than the frames hold
    EXPECT_EQ(many, std::vector<int32_t>(le.nsamp + 1, 42));
    // 63 bytes is one short of a single 64-byte Steim frame.
    EXPECT_EQ(unsteim(many.data(), le.nsamp, le.data(), 63, 2), -1);
    // Only levels 0, 1 and 2 are accepted, so level 3 is refused.
    EXPECT_EQ(unsteim(many.data(), le.nsamp, le.data(), le.dataBytes(), 3), -1);
}

TEST(SteimRoutines, EveryPrefixOfAReferenceRecordFailsOrDecodesExactly) {
    // A record's last frames may hold no differences: a prefix keeping every frame in use
    // decodes to the same samples, any shorter one fails and leaves the output alone.
    for (const char* file : {"reference-testdata-steim1-LE.mseed2", "reference-testdata-steim2-LE.mseed2"}) {
        // The Steim level is taken from the file name.
        int level = std::string(file).find("steim1") != std::string::npos ? 1 : 2;
        for (const auto& r : mseedfix::readRecords(file)) {
            std::vector<int32_t> full(r.nsamp);
            ASSERT_EQ(unsteim(full.data(), r.nsamp, r.data(), r.dataBytes(), level), 0);
            // Every length from 0 bytes up to one byte short of the record is tried.
            for (int cut = 0; cut < r.dataBytes(); ++cut) {
                std::vector<unsigned char> prefix(r.data(), r.data() + cut);
                std::vector<int32_t> out(r.nsamp, 42);
                int rc = unsteim(out.data(), r.nsamp, prefix.data(), cut, level);
                // No prefix may leave a partial decode: the output is either the full result or
                // untouched.
                if (rc == 0) EXPECT_EQ(out, full) << file << " cut " << cut;
                else EXPECT_EQ(out, std::vector<int32_t>(r.nsamp, 42)) << file << " cut " << cut;
            }
        }
    }
}

TEST(SteimRoutines, LevelZeroReadsLittleEndianIntegers) {
    // The bytes are read as three 4-byte little-endian words, expected as 1, -2 and INT32_MIN.
    const unsigned char bytes[] = {0x01, 0x00, 0x00, 0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80};
    int32_t out[3] = {};
    // A count of 1 needs only the first 4 bytes.
    ASSERT_EQ(unsteim(out, 1, bytes, 4, 0), 0);
    EXPECT_EQ(out[0], 1);
    ASSERT_EQ(unsteim(out, 3, bytes, 12, 0), 0);
    EXPECT_EQ(out[1], -2);
    EXPECT_EQ(out[2], INT32_MIN);
    // 11 bytes are one short of three whole integers.
    EXPECT_EQ(unsteim(out, 3, bytes, 11, 0), -1);
}

}  // namespace
