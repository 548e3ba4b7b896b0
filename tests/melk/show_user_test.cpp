// The display hands packets it cannot decode to the program's own "showPkt_User".
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Pkt.h"
#include "log_capture.h"

// Looked up by name in the process (the test exports its symbols).
extern "C" int showPkt_User(int pktid, const char* srcname, double time, const char* packet, int nbytes, Packet* pkt,
                            FILE* file, int mode) {
    std::fprintf(file, "user: #%d %s %.1f %d bytes, first '%c', mode %d, decoded %s\n", pktid, srcname, time, nbytes,
                 nbytes > 0 ? packet[0] : '-', mode, pkt != nullptr ? "into a Packet" : "nowhere");
    return 0;
}

namespace {

TEST(ShowPktUserTest, APacketOfNoKnownTypeGoesToTheUserPrinter) {
    LogCapture log;
    char* text = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    showPktMatch(4, "XX_A/NOPE", 12.0, "zz", 2, stream, nullptr, PKT_PEEK);
    std::fclose(stream);
    EXPECT_EQ(std::string(text, size),
              "#4 'XX_A/NOPE': 1970-001 00:00:12.000 : 2 bytes\n"
              "user: #4 XX_A/NOPE 12.0 2 bytes, first 'z', mode 5, decoded into a Packet\n");
    EXPECT_EQ(log.text().find("couldn't unstuff"), std::string::npos) << log.text();
    std::free(text);
}

}  // namespace
