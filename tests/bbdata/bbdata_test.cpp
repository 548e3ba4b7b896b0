// The vendor sample form cannot be decoded: every call reports errors and touches nothing.
#include <gtest/gtest.h>

#include "bbdata/bbdata.h"
#include "keld/msglog.h"
#include "log_capture.h"

namespace {

TEST(BbdataTest, EveryCallFailsWithoutTouchingTheSamplesOrThePosition) {
    LogCapture log;
    int samples[4] = {7, 7, 7, 7};
    const char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const char* position = bytes;
    // With 8 bytes and room for 4 samples the call answers 4, and the checks below show the
    // position still at the start and every sample still 7.
    EXPECT_EQ(bbdata_unpack(samples, &position, 8, 4), 4);
    EXPECT_EQ(position, bytes);
    for (int s : samples) EXPECT_EQ(s, 7);
    // Even with no buffers and zero counts the answer is 1, so a caller that tests for 0 always
    // sees a failure.
    EXPECT_EQ(bbdata_unpack(nullptr, nullptr, 0, 0), 1) << "an error count is never 0";
    msglog_flush(1, 0);
    // The logged message gives the first call's counts: 4 samples in 8 bytes.
    EXPECT_NE(
        log.text().find("bbdata_unpack: the vendor's compressed sample form cannot be decoded (4 samples in 8 bytes)"),
        std::string::npos)
        << log.text();
}

}  // namespace
