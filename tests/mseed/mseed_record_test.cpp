// Whole miniSEED records on the record handle: header facts and samples of every encoding
// in the test data, records cut short, damaged and foreign bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "keld/msglog.h"
#include "log_capture.h"
#include "mseed/mseed.h"
#include "mseed/mseed_record.h"
#include "mseed_records.h"

namespace {

using mseedfix::Record;

// Reads whitespace-separated integers until the first token that does not parse or the end of the
// file, narrowing each from long to int; a missing file gives an empty vector, which the
// 500-sample assertion in the first test then reports.
std::vector<int> referenceSamples() {
    std::ifstream in(mseedfix::dataDir() / "reference-samples.txt");
    std::vector<int> out;
    long v = 0;
    while (in >> v) out.push_back(static_cast<int>(v));
    return out;
}

// A handle set to the bytes, freed at the end of the test.
struct Handle {
    // The handle is made when the struct is built and freed by its destructor, so every test's
    // handle ends with its scope, even when an ASSERT returns early.
    Mseed* h = mseed_new();
    ~Handle() { mseed_free(h); }
    // The bytes go in as the record, with n as MSEED_RECLEN; the trailing 0 ends the code and
    // value list, so n is only how many bytes may be read and not the record's own length.
    void set(const unsigned char* bytes, int n) { mseed_set(h, MSEED_RECORD, bytes, MSEED_RECLEN, n, 0); }
    // v starts at 0 and the result of mseed_get is ignored, so a code the handle cannot answer
    // reads as 0.
    int get(int code) {
        int v = 0;
        mseed_get(h, code, &v, 0);
        return v;
    }
    double getDouble(int code) {
        double v = 0;
        mseed_get(h, code, &v, 0);
        return v;
    }
};

// The queued diagnostics printed into a capture.
std::string flushedLog(LogCapture& log, int mark) {
    // The diagnostics queued since the mark are written into the capture; the whole capture text
    // is returned, so callers clear the capture first when they want one case's lines only.
    msglog_flush(1, mark);
    return log.text();
}

// Each file's records are read in order on one handle, their samples are appended, and the whole
// run is compared with the first f.samples reference values while every record's header is checked
// on the way.
TEST(MseedRecordTest, EveryIntegerEncodingGivesTheReferenceSamplesWithTheHeaderFacts) {
    std::vector<int> reference = referenceSamples();
    ASSERT_EQ(reference.size(), 500u);
    struct File {
        const char* name;
        size_t samples;
        int level;
        int order;
    };
    // Level 0 marks the two integer files, whose Steim level is not checked; the Steim-2 files
    // hold 499 samples, not 500, and the int16 file holds 220.
    const File files[] = {
        {"reference-testdata-steim1.mseed2", 500, 1, 1}, {"reference-testdata-steim1-LE.mseed2", 500, 1, 0},
        {"reference-testdata-steim2.mseed2", 499, 2, 1}, {"reference-testdata-steim2-LE.mseed2", 499, 2, 0},
        {"reference-testdata-int32.mseed2", 500, 0, 1},  {"reference-testdata-int16.mseed2", 220, 0, 1}};
    Handle handle;  // one handle for every record: nothing carries over
    for (const File& f : files) {
        std::vector<int> all;
        double expectedStart = 1336780800.0;
        for (const Record& r : mseedfix::readRecords(mseedfix::readFile(f.name))) {
            std::vector<unsigned char> padded = r.bytes;
            padded.resize(padded.size() + 100, 0xAA);  // bytes after the record are not part of it
            // The length given is the record plus 100 padding bytes, so the 512 read back from
            // MSEED_RECLEN after unpacking must come from the record's header and not from this
            // length.
            handle.set(padded.data(), static_cast<int>(padded.size()));
            ASSERT_EQ(mseed_unpack_header(handle.h), 0) << f.name;
            EXPECT_EQ(handle.get(MSEED_RECLEN), 512) << f.name;
            EXPECT_EQ(handle.get(MSEED_NSAMP), r.nsamp) << f.name;
            EXPECT_DOUBLE_EQ(handle.getDouble(MSEED_SAMPRATE), 40.0) << f.name;
            // The expected start is a running sum of fractions of a second, so the comparison
            // allows 1e-6 s rather than asking for equality.
            EXPECT_NEAR(handle.getDouble(MSEED_STARTTIME), expectedStart, 1e-6) << f.name;
            EXPECT_EQ(handle.get(MSEED_WORDORDER), f.order) << f.name;
            if (f.level != 0) {
                EXPECT_EQ(handle.get(MSEED_STEIM_LEVEL), f.level) << f.name;
            }
            int32_t* samples = nullptr;
            int count = -1;
            ASSERT_EQ(mseed_unpack_data(handle.h, &samples, &count), 0) << f.name;
            ASSERT_EQ(count, r.nsamp) << f.name;
            all.insert(all.end(), samples, samples + count);
            // The next record starts where this one ends: a record of 100 samples at 40 Hz moves
            // the start by 2.5 s.
            expectedStart += r.nsamp / 40.0;
        }
        EXPECT_EQ(all, std::vector<int>(reference.begin(), reference.begin() + static_cast<long>(f.samples))) << f.name;
    }
}

// A text record reports its 235 characters as NSAMP and a rate of 0; unpacking its data fails with
// the pointer set to null, the count set to 0 and a message naming encoding 0.
TEST(MseedRecordTest, ATextRecordHasARateOfZeroAndNoIntegerSamples) {
    LogCapture log;
    int mark = msglog_mark();
    Record r = mseedfix::readRecords(mseedfix::readFile("reference-testdata-text.mseed2")).at(0);
    Handle handle;
    handle.set(r.bytes.data(), static_cast<int>(r.bytes.size()));
    ASSERT_EQ(mseed_unpack_header(handle.h), 0);
    EXPECT_EQ(handle.get(MSEED_NSAMP), 235);
    EXPECT_EQ(handle.getDouble(MSEED_SAMPRATE), 0.0);
    int32_t* samples = nullptr;
    int count = -1;
    EXPECT_EQ(mseed_unpack_data(handle.h, &samples, &count), -1);
    EXPECT_EQ(samples, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_NE(flushedLog(log, mark).find("mseed_unpack_data: encoding 0 gives no integer samples"), std::string::npos)
        << log.text();
}

// Only 300 bytes of a 512-byte record are given: the header still reads and reports the 512 it
// states, but NSAMP reads 0, so no samples are taken from the bytes that are not there.
TEST(MseedRecordTest, ARecordLongerThanTheBytesGivesItsLengthAndNoSamples) {
    Record r = mseedfix::readRecords(mseedfix::readFile("reference-testdata-steim1.mseed2")).at(0);
    Handle handle;
    handle.set(r.bytes.data(), 300);
    ASSERT_EQ(mseed_unpack_header(handle.h), 0);
    EXPECT_EQ(handle.get(MSEED_RECLEN), 512);
    EXPECT_EQ(handle.get(MSEED_NSAMP), 0);
}

TEST(MseedRecordTest, ForeignShortAndDamagedBytesAreRefusedWithTheirReason) {
    LogCapture log;
    Record steim = mseedfix::readRecords(mseedfix::readFile("reference-testdata-steim1.mseed2")).at(0);
    Record int32 = mseedfix::readRecords(mseedfix::readFile("reference-testdata-int32.mseed2")).at(0);
    // 512 bytes of 'x' are long enough to hold a header but are not a record.
    std::vector<unsigned char> garbage(512, 'x');
    std::vector<unsigned char> badOffset = int32.bytes;
    badOffset[44] = 0x02;  // data offset 512 + 56: past the record
    std::vector<unsigned char> tooMany = int32.bytes;
    tooMany[30] = 0x01;  // 114 + 256 samples of 4 bytes cannot lie in 456 data bytes

    std::vector<unsigned char> steimTooMany = steim.bytes;
    steimTooMany[30] = 0xEA;  // 60000 samples in 7 frames
    steimTooMany[31] = 0x60;

    Handle handle;
    struct Case {
        const char* what;
        const std::vector<unsigned char>* bytes;
        int n;
        int header;
        const char* says;
    };
    // Each header case reads from a fresh set of the bytes on the same handle and looks for its
    // reason in that case's log lines only.
    const Case headerCases[] = {
        {"47 bytes", &steim.bytes, 47, -1, "47 bytes cannot hold a record header"},
        {"not a record", &garbage, 512, -1, "not a miniSEED record"},
    };
    for (const Case& c : headerCases) {
        // The capture is emptied before each case, so finding the reason cannot match a line left
        // by an earlier case.
        log.clear();
        int mark = msglog_mark();
        handle.set(c.bytes->data(), c.n);
        EXPECT_EQ(mseed_unpack_header(handle.h), c.header) << c.what;
        EXPECT_NE(flushedLog(log, mark).find(c.says), std::string::npos) << c.what << "\n" << log.text();
    }
    // A null handle is refused with -1 instead of being read.
    EXPECT_EQ(mseed_unpack_header(nullptr), -1);

    // These records have a readable header, and each is refused by mseed_unpack_data called with
    // no mseed_unpack_header before it, so the data read has to find the damage in the header on
    // its own; 448 is the 512-byte record less its 64 header bytes, which is 7 frames of 64.
    const Case dataCases[] = {
        {"data offset past the record", &badOffset, 512, 0, "data offset"},
        {"more samples than bytes", &tooMany, 512, 0, "do not fit"},
        {"more samples than Steim frames hold", &steimTooMany, 512, 0, "60000 samples cannot lie in 448 bytes"},
    };
    for (const Case& c : dataCases) {
        log.clear();
        int mark = msglog_mark();
        handle.set(c.bytes->data(), c.n);
        int32_t* samples = nullptr;
        int count = 0;
        EXPECT_EQ(mseed_unpack_data(handle.h, &samples, &count), -1) << c.what;
        EXPECT_NE(flushedLog(log, mark).find(c.says), std::string::npos) << c.what << "\n" << log.text();
    }
}

// The last sample of a Steim record is checked against Xn; a mismatch makes the read fail while it
// still hands back the decoded count and buffer.
TEST(MseedRecordTest, ASteimRecordWhoseLastSampleMissesXnFailsButKeepsItsSamples) {
    Record r = mseedfix::readRecords(mseedfix::readFile("reference-testdata-steim1.mseed2")).at(0);
    // Xn is the third word of the first frame, after the control word and X0, and +3 is its last
    // byte in this big-endian file, so the XOR changes Xn by one.
    r.bytes[r.dataOffset + 8 + 3] ^= 0x01;  // Xn, low bit
    Handle handle;
    handle.set(r.bytes.data(), static_cast<int>(r.bytes.size()));
    ASSERT_EQ(mseed_unpack_header(handle.h), 0);
    int32_t* samples = nullptr;
    int count = 0;
    EXPECT_EQ(mseed_unpack_data(handle.h, &samples, &count), -1);
    EXPECT_EQ(count, r.nsamp);
    EXPECT_NE(samples, nullptr);
    // The queued integrity message is flushed here so it is not left in the queue for a later
    // test's mark.
    msglog_flush(0, 0);
}

// The lines a header and a sample read of the record leave in the message log.
std::vector<std::string> readLines(const std::vector<unsigned char>& bytes, int expectData) {
    // The capture is opened before the mark so that the flush from the mark writes this read's
    // lines into it; expectData is the return the data read must give, 0 or -1.
    LogCapture log;
    int mark = msglog_mark();
    Handle handle;
    handle.set(bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_EQ(mseed_unpack_header(handle.h), 0);
    int32_t* samples = nullptr;
    int count = 0;
    EXPECT_EQ(mseed_unpack_data(handle.h, &samples, &count), expectData);
    msglog_flush(1, mark);
    return log.lines();
}

// libmseed's own messages reach the log as one line when the record is read, each once
// however often libmseed repeats it, and not at all when the record is refused: a refusal
// is one line, its reason.
TEST(MseedRecordTest, LibmseedsMessagesAreOneLineForARecordReadAndNoneForARefusal) {
    // The edits below write bytes 56 to 63, so the data must start at 64 or later for them to stay
    // clear of the samples.
    const Record steim = mseedfix::readRecords(mseedfix::readFile("reference-testdata-steim1.mseed2")).at(0);
    ASSERT_GE(steim.dataOffset, 64);
    // Two blockettes of unknown types in the free bytes before the data, and a blockette
    // count of 3: libmseed warns twice at each read of the header, and reads the record.
    std::vector<unsigned char> unknownBlockettes = steim.bytes;
    const unsigned char chain[] = {0x03, 0xE7, 0x00, 0x3C, 0x03, 0xE6, 0x00, 0x00};
    // Byte 39 holds the blockette count of the fixed header; the warning expected below quotes it
    // as 3.
    unknownBlockettes[39] = 3;
    unknownBlockettes[51] = 56;
    std::copy(std::begin(chain), std::end(chain), unknownBlockettes.begin() + 56);
    std::vector<unsigned char> badXn = steim.bytes;
    badXn[steim.dataOffset + 8 + 3] ^= 0x01;
    std::vector<unsigned char> both = unknownBlockettes;
    // This record carries both the unknown blockettes and the damaged Xn, to show that a refusal
    // drops libmseed's warnings as well.
    both[steim.dataOffset + 8 + 3] ^= 0x01;

    // Although libmseed warns twice for each header read, the record that is read leaves one line
    // tagged ": libmseed: ", with each warning in it once.
    std::vector<std::string> read = readLines(unknownBlockettes, 0);
    ASSERT_EQ(read.size(), 1u) << ::testing::PrintToString(read);
    EXPECT_NE(read[0].find(": libmseed: "), std::string::npos) << read[0];
    for (const char* says : {"Unknown blockette length for type 999", "Number of blockettes in fixed header (3)"}) {
        size_t at = read[0].find(says);
        EXPECT_NE(at, std::string::npos) << read[0];
        // A second search starting just past the first hit finds nothing only if the warning
        // appears once in the line.
        EXPECT_EQ(read[0].find(says, at + 1), std::string::npos) << "told twice: " << read[0];
    }

    // Both damaged records give exactly one line, the integrity failure, whether or not libmseed
    // also warned about their blockettes.
    for (const auto* refused : {&badXn, &both}) {
        std::vector<std::string> lines = readLines(*refused, -1);
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
        EXPECT_NE(lines[0].find("mseed_unpack_data: Steim integrity check failed"), std::string::npos) << lines[0];
    }
}

// Every prefix of a record, from 0 bytes up to the whole, is read: the header read may refuse, but
// once it accepts and the whole stated record is present, the data read must succeed.
TEST(MseedRecordTest, EveryCutOfARecordIsReadSafely) {
    for (const char* file : {"reference-testdata-steim2.mseed2", "reference-testdata-int16.mseed2"}) {
        Record r = mseedfix::readRecords(mseedfix::readFile(file)).at(0);
        for (int n = 0; n <= static_cast<int>(r.bytes.size()); ++n) {
            std::vector<unsigned char> cut(r.bytes.begin(), r.bytes.begin() + n);  // exactly n bytes for ASan
            Handle handle;
            handle.set(cut.data(), n);
            int rc = mseed_unpack_header(handle.h);
            // Cuts the header read refuses, and cuts shorter than the record length the header
            // states, are skipped; only complete records go on to the data read.
            if (rc != 0 || handle.get(MSEED_RECLEN) > n) continue;
            int32_t* samples = nullptr;
            int count = 0;
            EXPECT_EQ(mseed_unpack_data(handle.h, &samples, &count), 0) << file << " at " << n;
        }
        // The messages queued by the many refused cuts are flushed once for each file.
        msglog_flush(0, 0);
    }
}

}  // namespace
