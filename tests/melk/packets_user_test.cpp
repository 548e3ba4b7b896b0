// The program's own codecs for packets that no row of the table knows: this test program
// exports "unstuffPkt_User" and "stuffPkt_User", which the dispatch finds by name.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Pkt.h"
#include "melk_test_util.h"

namespace {
int userDecodes = 0;
int userResult = 0;
const PacketType* userType = nullptr;
}  // namespace

extern "C" int unstuffPkt_User(const char* srcname, double, const char*, int nbytes, Packet* pkt) {
    ++userDecodes;
    pkt->string = strdup(srcname);
    pkt->string_size = nbytes;
    pkt->pkttype = userType;
    return userResult;
}

extern "C" int stuffPkt_User(Packet* pkt, char*, double* time, char** packet, int* nbytes, int* packetsz) {
    *packet = static_cast<char*>(std::realloc(*packet, 4));
    *packetsz = 4;
    std::memcpy(*packet, "USER", 4);
    *nbytes = 4;
    *time = pkt->time;
    return 0;
}

namespace {

using melktest::LogCapture;
using melktest::PacketBuffer;
using melktest::PktPtr;

TEST(UserCodecs, UnknownPacketsGoToTheUserDecoder) {
    LogCapture log;
    Packet* pkt = nullptr;
    const char bytes[] = {1, 2, 3, 4, 5};
    userResult = 0;
    userType = nullptr;
    EXPECT_EQ(unstuffPkt("XX_ABC/NOPE", 0.0, bytes, 5, &pkt), -1) << "0 without a type is no content";
    EXPECT_EQ(userDecodes, 1);
    EXPECT_STREQ(pkt->string, "XX_ABC/NOPE");

    userType = &PktList[35];  // the user decoder may name a row: 0 becomes its content
    EXPECT_EQ(unstuffPkt("XX_ABC", 0.0, bytes, 5, &pkt), Pkt_ch) << "under 8 bytes: no type";
    userResult = Pkt_pf;
    EXPECT_EQ(unstuffPkt("XX_ABC/NOPE", 0.0, bytes, 5, &pkt), Pkt_pf);
    userResult = -7;
    EXPECT_EQ(unstuffPkt("XX_ABC/NOPE", 0.0, bytes, 5, &pkt), -7);
    // A value that is no content code never passes as one.
    userResult = 4711;
    EXPECT_EQ(unstuffPkt("XX_ABC/NOPE", 0.0, bytes, 5, &pkt), -1);
    EXPECT_NE(log.text().find("no content code"), std::string::npos);
    EXPECT_EQ(userDecodes, 5);
    freePkt(pkt);
}

TEST(UserCodecs, PacketsWithoutTypeGoToTheUserEncoder) {
    PktPtr pkt(newPkt());
    split_srcname("XX_ABC/mine", &pkt->parts);
    pkt->time = 12.5;
    PacketBuffer out;
    char srcname[PKT_SRCNAME_SIZE] = "";
    double time = 0;
    EXPECT_EQ(stuffPkt(pkt.get(), srcname, &time, &out.bytes, &out.nbytes, &out.size), 0);
    EXPECT_STREQ(srcname, "XX_ABC/mine") << "the suffix as the caller left it";
    EXPECT_EQ(out.nbytes, 4);
    EXPECT_EQ(time, 12.5);
}

}  // namespace
