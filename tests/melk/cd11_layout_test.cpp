// The CD-1.1 channel-subframe layout of Pkt.h: its offsets read a real station's subframes,
// and every writer of subframes (the CD11 encoder, the generator) follows it as real
// stations do.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Pkt.h"
#include "cd11_fixtures.h"
#include "cd11gen_body.h"
#include "keld/byteorder.h"
#include "melk_test_util.h"

namespace {

using fixtures::Bytes;

int32_t int32At(const char* p, int64_t at) { return static_cast<int32_t>(be32_get(p + at)); }

std::string textAt(const char* p, int64_t at, int width) { return std::string(p + at, strnlen(p + at, width)); }

// Where each subframe of a body starts, found by the channel_length fields.
std::vector<int64_t> subframesOf(const Bytes& body) {
    const int32_t n = int32At(body.data(), CD11_BODY_NCHANNELS_OFFSET);
    std::vector<int64_t> starts;
    int64_t at = cd11_first_subframe_offset(n);
    for (int32_t i = 0; i < n && at + 4 <= static_cast<int64_t>(body.size()); ++i) {
        starts.push_back(at);
        at += 4 + int32At(body.data(), at + CD11_SUB_CHANNEL_LENGTH_OFFSET);
    }
    return starts;
}

// The body of a CD11 lumo packet; empty when the packet library refuses it.
Bytes bodyOfPacket(const std::vector<char>& packet) {
    const char* body = nullptr;
    int nbytes = 0;
    if (cd11_unstuff_frame(packet.data(), static_cast<int>(packet.size()), &body, &nbytes) != 0) return {};
    return Bytes(body, body + nbytes);
}

// A real frame's packet decoded and written again by the CD11 encoder, each channel first
// changed by edit.
Bytes reencoded(const char* frame, const std::function<void(PktChannel*)>& edit) {
    int rc = 0;
    melktest::PktPtr pkt = melktest::unstuffAs(
        "XX_BOSA/CD11", melktest::cd11PacketOf(fixtures::readFile(fixtures::framesDir() / frame)), &rc);
    if (rc != Pkt_wf) return {};
    for (int i = 0; i < pkt->nchannels; ++i) edit(static_cast<PktChannel*>(list_get(pkt->channels, i)));
    melktest::Encoded packet = melktest::stuffAs(pkt.get(), "CD11");
    return packet.rc < 0 ? Bytes{} : bodyOfPacket(packet.bytes);
}

TEST(Cd11Layout, TheOffsetsReadARealStationsSubframes) {
    // Four channels of 400 samples in "s4", Canadian-compressed after signing, each
    // subframe signed with a 40-byte value, all starting at the frame's nominal time.
    Bytes body = fixtures::bodyOf(fixtures::readFile(fixtures::framesDir() / "LBTB/9720700.cd11"));
    std::vector<int64_t> starts = subframesOf(body);
    ASSERT_EQ(starts.size(), 4u);
    const char* const channels[] = {"SHZ", "BHZ", "BHN", "BHE"};
    for (size_t i = 0; i < starts.size(); ++i) {
        SCOPED_TRACE(i);
        const char* sub = body.data() + starts[i];
        EXPECT_EQ(sub[CD11_SUB_AUTHENTICATION_OFFSET], 1);
        EXPECT_EQ(sub[CD11_SUB_COMPRESSION_OFFSET], 2);
        EXPECT_EQ(textAt(sub, CD11_SUB_NAMES_OFFSET, CD11_SITE_NAME_SIZE), i == 0 ? "LBTB1" : "LBTBB");
        EXPECT_EQ(textAt(sub, CD11_SUB_NAMES_OFFSET + CD11_SITE_NAME_SIZE, CD11_CHANNEL_NAME_SIZE), channels[i]);
        EXPECT_EQ(
            textAt(sub, CD11_SUB_NAMES_OFFSET + CD11_SITE_NAME_SIZE + CD11_CHANNEL_NAME_SIZE, CD11_LOCATION_NAME_SIZE),
            "US");
        EXPECT_EQ(textAt(sub, CD11_SUB_DATA_FORMAT_OFFSET, CD11_DATA_FORMAT_SIZE), "s4");
        EXPECT_EQ(textAt(sub, CD11_SUB_TIME_STAMP_OFFSET, CD11_TIME_TEXT_LENGTH), "2019157 17:26:00.000");
        EXPECT_EQ(int32At(sub, CD11_SUB_TIME_LENGTH_OFFSET), 10000);
        EXPECT_EQ(int32At(sub, CD11_SUB_SAMPLES_OFFSET), 400);
        ASSERT_EQ(int32At(sub, CD11_SUB_STATUS_SIZE_OFFSET), CD11_STATUS_SIZE);
        const char* status = sub + CD11_SUB_STATUS_OFFSET;
        EXPECT_EQ(status[CD11_STATUS_FORMAT_OFFSET], 1);
        EXPECT_EQ(textAt(status, CD11_STATUS_GPS_TIME_OFFSET, CD11_TIME_TEXT_LENGTH), "2019157 17:26:09.000");
        // The authentication fields, reached through authentication_offset, end the subframe.
        const int32_t key = int32At(sub, CD11_SUB_AUTH_OFFSET_OFFSET);
        const int64_t size = 4 + int64_t{int32At(sub, CD11_SUB_CHANNEL_LENGTH_OFFSET)};
        const int32_t authSize = int32At(sub, key - CD11_SUB_TAIL_AUTH_KEY_OFFSET + CD11_SUB_TAIL_AUTH_SIZE_OFFSET);
        EXPECT_EQ(authSize, 40);
        EXPECT_EQ(key - CD11_SUB_TAIL_AUTH_KEY_OFFSET + CD11_SUB_TAIL_SIZE + authSize, size);
    }
}

// Every subframe's authentication_offset leads to its authentication_key, found by walking
// the fields, and its channel_length covers exactly the fields and the authentication value.
TEST(Cd11Layout, EveryWriterLaysSubframesOutAsRealStationsDo) {
    struct Case {
        std::string name;
        Bytes body;
    };
    set_packet_compression(0);  // the encoder's packets are read back as they were written
    std::vector<Case> cases;
    for (const auto& file : fixtures::frameFiles())
        cases.push_back({fixtures::frameName(file), fixtures::bodyOf(fixtures::readFile(file))});
    cases.push_back({"CD11 encoder, s4", reencoded("BOSA-3min/6224716.cd11", [](PktChannel* c) {
                         c->iuser1 = 0;
                         std::memcpy(c->cuser1 + CD11_CHANNEL_STRING_SIZE, "s4", CD11_DATA_FORMAT_SIZE);
                     })});
    cases.push_back({"CD11 encoder, s2 (data filled to 4)", reencoded("BOSA-3min/6224716.cd11", [](PktChannel* c) {
                         c->iuser1 = 0;
                         c->nsamp = 3;
                         for (int i = 0; i < c->nsamp; ++i) c->data[i] = i - 1;
                         std::memcpy(c->cuser1 + CD11_CHANNEL_STRING_SIZE, "s2", CD11_DATA_FORMAT_SIZE);
                     })});
    cases.push_back({"CD11 encoder, compressed", reencoded("LBTB/9720700.cd11", [](PktChannel* c) { c->iuser1 = 1; })});
    cd11gen::Station station{"XX", "ABC", {"BHZ", "BHN", "BHE"}, 40};
    std::vector<char> generated = cd11gen::makeBody(station, 1700000010000);
    cases.push_back({"generator", Bytes(generated.begin(), generated.end())});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.body.empty());
        std::vector<int64_t> starts = subframesOf(c.body);
        ASSERT_EQ(static_cast<int32_t>(starts.size()), int32At(c.body.data(), CD11_BODY_NCHANNELS_OFFSET));
        for (int64_t start : starts) {
            const char* sub = c.body.data() + start;
            const int64_t size = 4 + int64_t{int32At(sub, CD11_SUB_CHANNEL_LENGTH_OFFSET)};
            ASSERT_LE(start + size, static_cast<int64_t>(c.body.size()));
            const int64_t dataSizeAt = CD11_SUB_STATUS_OFFSET + int32At(sub, CD11_SUB_STATUS_SIZE_OFFSET);
            const int64_t dataSize = int32At(sub, dataSizeAt);
            const int64_t tail = dataSizeAt + 4 + (dataSize + 3) / 4 * 4;
            EXPECT_EQ(int32At(sub, CD11_SUB_AUTH_OFFSET_OFFSET), tail + CD11_SUB_TAIL_AUTH_KEY_OFFSET);
            const int64_t authSize = int32At(sub, tail + CD11_SUB_TAIL_AUTH_SIZE_OFFSET);
            EXPECT_EQ(tail + CD11_SUB_TAIL_SIZE + authSize, size);
            EXPECT_EQ(CD11_SUB_FIXED_SIZE + (dataSizeAt - CD11_SUB_STATUS_OFFSET) + (dataSize + 3) / 4 * 4 + authSize,
                      size);
        }
    }
}

}  // namespace
