// Whole miniSEED records on the record handle: header facts and samples of every encoding
// in the test data, records cut short, damaged and foreign bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "keld/msglog.h"
#include "log_capture.h"
#include "mseed/mseed.h"
#include "mseed/mseed_record.h"
#include "mseed_records.h"

namespace {

using mseedfix::Record;

std::vector<int> referenceSamples() {
    std::ifstream in(mseedfix::dataDir() / "reference-samples.txt");
    std::vector<int> out;
    long v = 0;
    while (in >> v) out.push_back(static_cast<int>(v));
    return out;
}

// A handle set to the bytes, freed at the end of the test.
struct Handle {
    Mseed* h = mseed_new();
    ~Handle() { mseed_free(h); }
    void set(const unsigned char* bytes, int n) { mseed_set(h, MSEED_RECORD, bytes, MSEED_RECLEN, n, 0); }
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
    msglog_flush(1, mark);
    return log.text();
}

TEST(MseedRecordTest, EveryIntegerEncodingGivesTheReferenceSamplesWithTheHeaderFacts) {
    std::vector<int> reference = referenceSamples();
    ASSERT_EQ(reference.size(), 500u);
    struct File {
        const char* name;
        size_t samples;
        int level;
        int order;
    };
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
            handle.set(padded.data(), static_cast<int>(padded.size()));
            ASSERT_EQ(mseed_unpack_header(handle.h), 0) << f.name;
            EXPECT_EQ(handle.get(MSEED_RECLEN), 512) << f.name;
            EXPECT_EQ(handle.get(MSEED_NSAMP), r.nsamp) << f.name;
            EXPECT_DOUBLE_EQ(handle.getDouble(MSEED_SAMPRATE), 40.0) << f.name;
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
            expectedStart += r.nsamp / 40.0;
        }
        EXPECT_EQ(all, std::vector<int>(reference.begin(), reference.begin() + static_cast<long>(f.samples))) << f.name;
    }
}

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
    const Case headerCases[] = {
        {"47 bytes", &steim.bytes, 47, -1, "47 bytes cannot hold a record header"},
        {"not a record", &garbage, 512, -1, "not a miniSEED record"},
    };
    for (const Case& c : headerCases) {
        log.clear();
        int mark = msglog_mark();
        handle.set(c.bytes->data(), c.n);
        EXPECT_EQ(mseed_unpack_header(handle.h), c.header) << c.what;
        EXPECT_NE(flushedLog(log, mark).find(c.says), std::string::npos) << c.what << "\n" << log.text();
    }
    EXPECT_EQ(mseed_unpack_header(nullptr), -1);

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

TEST(MseedRecordTest, ASteimRecordWhoseLastSampleMissesXnFailsButKeepsItsSamples) {
    LogCapture log;
    int mark = msglog_mark();
    Record r = mseedfix::readRecords(mseedfix::readFile("reference-testdata-steim1.mseed2")).at(0);
    r.bytes[r.dataOffset + 8 + 3] ^= 0x01;  // Xn, low bit
    Handle handle;
    handle.set(r.bytes.data(), static_cast<int>(r.bytes.size()));
    ASSERT_EQ(mseed_unpack_header(handle.h), 0);
    int32_t* samples = nullptr;
    int count = 0;
    EXPECT_EQ(mseed_unpack_data(handle.h, &samples, &count), -1);
    EXPECT_EQ(count, r.nsamp);
    EXPECT_NE(samples, nullptr);
    std::string text = flushedLog(log, mark);
    EXPECT_NE(text.find("Steim integrity check failed"), std::string::npos) << text;
    EXPECT_NE(text.find("libmseed: "), std::string::npos) << "libmseed's own warning reaches the log\n" << text;
}

TEST(MseedRecordTest, EveryCutOfARecordIsReadSafely) {
    for (const char* file : {"reference-testdata-steim2.mseed2", "reference-testdata-int16.mseed2"}) {
        Record r = mseedfix::readRecords(mseedfix::readFile(file)).at(0);
        for (int n = 0; n <= static_cast<int>(r.bytes.size()); ++n) {
            std::vector<unsigned char> cut(r.bytes.begin(), r.bytes.begin() + n);  // exactly n bytes for ASan
            Handle handle;
            handle.set(cut.data(), n);
            int rc = mseed_unpack_header(handle.h);
            if (rc != 0 || handle.get(MSEED_RECLEN) > n) continue;
            int32_t* samples = nullptr;
            int count = 0;
            EXPECT_EQ(mseed_unpack_data(handle.h, &samples, &count), 0) << file << " at " << n;
        }
        msglog_flush(0, 0);
    }
}

}  // namespace
