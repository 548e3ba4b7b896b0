// Grid and floating-point packets: gr with its grid hook, flt in its three versions.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "Packets_codecs.h"
#include "Packets_grid.h"
#include "keld/byteorder.h"
#include "keld/ktime.h"
#include "melk_test_util.h"

namespace {

using melktest::Encoded;
using melktest::LogCapture;
using melktest::PacketBuffer;
using melktest::PktPtr;
using Bytes = std::vector<char>;

// Hands stuffPkt a time of -1, and the tests then check which time the codec gives back: the grid
// time, or the current time when the grid time is 0.
Encoded encode(Packet* pkt, const char* type) { return melktest::stuffAs(pkt, type, -1); }

// Passes *pkt through, so a packet left from an earlier call can be filled again; returns
// unstuffPkt's code, and time is handed to the decoder as the packet time.
int decode_into(Packet** pkt, const std::string& srcname, const Bytes& bytes, double time = 0.0) {
    return unstuffPkt(srcname.c_str(), time, bytes.data(), int(bytes.size()), pkt);
}

// Returns a malloc'ed copy of the values that the caller owns; the grid packets below hand these
// arrays to their grid.
float* floats(std::initializer_list<float> values) {
    float* out = static_cast<float*>(std::malloc(values.size() * sizeof(float)));
    std::copy(values.begin(), values.end(), out);
    return out;
}

// A Packet holding a 3 x 2 x 1 grid without texts behind a grid hook.
PktPtr grid_packet(double grid_time) {
    // "XX" as network gives the source name "XX/gr". The 3 + 2 coordinates and 3 x 2 x 1 = 6 data
    // values match nx, ny, nz, and data_capacity records the 6 slots of data. grid_params[19] is
    // the last of the 20 parameter doubles, so it checks the far end of that block.
    PktPtr pkt(newPkt());
    std::strcpy(pkt->parts.src_net, "XX");
    BUGrid* grid = bugrid_new();
    grid->nx = 3;
    grid->ny = 2;
    grid->nz = 1;
    grid->xgrid_coords = floats({0.0f, 0.5f, 1.0f});
    grid->ygrid_coords = floats({-1.0f, 1.0f});
    grid->data = floats({1, 2, 3, 4, 5, 6.25f});
    grid->data_capacity = 6;
    grid->grid_time = grid_time;
    grid->grid_aux = 7.5;
    grid->grid_params[19] = -3.0;
    // free_bugrid is given to the hook as its release routine, and GRID_HOOK_TAG marks the hook as
    // a grid for the gr codec.
    pkt->pkthook = hook_new(free_bugrid);
    pkt->pkthook->type = GRID_HOOK_TAG;
    pkt->pkthook->p = grid;
    return pkt;
}

// Reads the hook's pointer as a grid without checking its tag; it is only used on packets whose
// hook is a grid.
BUGrid* grid_of(Packet* pkt) { return static_cast<BUGrid*>(pkt->pkthook->p); }

// The 246-byte packet of that grid, written out field by field.
Bytes expected_246() {
    // The header is a 2-byte version, then a 4-byte length L that counts the bytes after those six
    // (240 = 246 - 6). nx, ny, nz follow as 4-byte ints at 6, 10 and 14, then the grid time and
    // aux doubles at 18 and 26, and 20 parameter doubles from 34 to 193.
    Bytes b(246, 0);
    be16_put(&b[0], 1);
    be32_put(&b[2], 240);
    be32_put(&b[6], 3);
    be32_put(&b[10], 2);
    be32_put(&b[14], 1);
    bedouble_put(&b[18], 1e9);
    bedouble_put(&b[26], 7.5);
    // Parameter 19 sits at 34 + 19 x 8 = 186, the last 8 bytes before the floats.
    bedouble_put(&b[34 + 19 * 8], -3.0);
    const float values[] = {0.0f, 0.5f, 1.0f, -1.0f, 1.0f, 1, 2, 3, 4, 5, 6.25f};
    // The 11 floats are 3 x coordinates, 2 y coordinates and 6 data values, from 194 to 194 + 11 x
    // 4 = 238; the 8 bytes left up to 246 stay zero.
    for (int i = 0; i < 11; i++) befloat_put(&b[194 + 4 * i], values[i]);
    return b;  // eight lone NULs end it
}

TEST(GridPackets, SmallGridIsThe246BytePacket) {
    PktPtr pkt = grid_packet(1e9);
    Encoded e = encode(pkt.get(), "gr");
    ASSERT_EQ(e.rc, 6);
    EXPECT_EQ(e.bytes, expected_246());
    // With a nonzero grid time, the time result is that grid time.
    EXPECT_EQ(e.time, 1e9);
    EXPECT_EQ(e.srcname, "XX/gr");
    // The encoder sets the packet's version to the 1 it writes in the first two bytes.
    EXPECT_EQ(pkt->version, 1);

    Packet* raw = nullptr;
    ASSERT_EQ(decode_into(&raw, e.srcname, e.bytes), 6);
    PktPtr back(raw);
    ASSERT_NE(back->pkthook, nullptr);
    EXPECT_EQ(back->pkthook->type, GRID_HOOK_TAG);
    BUGrid* g = grid_of(back.get());
    EXPECT_EQ(g->nx, 3);
    EXPECT_EQ(g->ny, 2);
    EXPECT_EQ(g->nz, 1);
    EXPECT_EQ(g->grid_time, 1e9);
    EXPECT_EQ(g->grid_aux, 7.5);
    EXPECT_EQ(g->grid_params[19], -3.0);
    EXPECT_EQ(g->ygrid_coords[0], -1.0f);
    EXPECT_EQ(g->data[5], 6.25f);
    // Texts that were absent come back null, not as empty strings.
    EXPECT_EQ(g->xgrid_text1, nullptr);
    EXPECT_EQ(g->data_text4, nullptr);

    // Without a grid time the time result is the current time.
    PktPtr untimed = grid_packet(0.0);
    // Read just before encoding, so a result at or after it can only be a clock reading, not the 0
    // grid time.
    const double before = clock_now();
    Encoded now = encode(untimed.get(), "gr");
    ASSERT_EQ(now.rc, 6);
    EXPECT_GE(now.time, before);
}

TEST(GridPackets, TextsTravelAndEmptyOnesComeBackAbsent) {
    PktPtr pkt = grid_packet(5.0);
    grid_of(pkt.get())->xgrid_text2 = strdup("x label");
    grid_of(pkt.get())->data_text3 = strdup("");
    grid_of(pkt.get())->data_text4 = strdup("units");
    Encoded e = encode(pkt.get(), "gr");
    ASSERT_EQ(e.rc, 6);
    // Each text takes its characters plus the NUL in place of its lone NUL. "x label" adds 7 bytes
    // and "units" adds 5, while the empty text adds nothing, so it cannot be told apart from an
    // absent one.
    EXPECT_EQ(e.bytes.size(), 246u + 7u + 5u);
    Packet* raw = nullptr;
    ASSERT_EQ(decode_into(&raw, e.srcname, e.bytes), 6);
    PktPtr back(raw);
    BUGrid* g = grid_of(back.get());
    EXPECT_EQ(g->xgrid_text1, nullptr);
    EXPECT_STREQ(g->xgrid_text2, "x label");
    EXPECT_EQ(g->data_text3, nullptr);
    EXPECT_STREQ(g->data_text4, "units");
}

// Counts calls to the foreign hook's release routine, so the test can check that it runs once when
// the decoder replaces that hook.
int g_other_released = 0;
void release_other(void*) { g_other_released++; }

TEST(GridPackets, HookOfAnotherKindIsReplacedAndArraysAreReused) {
    PktPtr source = grid_packet(5.0);
    Encoded six = encode(source.get(), "gr");
    // The same grid encoded as 1 x 2 x 1, two data values, to be decoded over the six-value grid.
    grid_of(source.get())->nx = 1;  // 1 x 2 x 1: fewer values
    Encoded two = encode(source.get(), "gr");

    Packet* raw = newPkt();
    // pkt owns the packet while raw is also handed to the decoder; the checks read through pkt, so
    // they rely on the decoder filling the packet it is given in place.
    PktPtr pkt(raw);
    pkt->pkthook = hook_new(release_other);
    pkt->pkthook->type = 42;
    pkt->pkthook->p = &g_other_released;
    g_other_released = 0;
    // Decoding into a packet whose hook has another tag releases that hook once and puts a grid
    // hook in its place.
    ASSERT_EQ(decode_into(&raw, six.srcname, six.bytes), 6);
    EXPECT_EQ(g_other_released, 1);
    EXPECT_EQ(pkt->pkthook->type, GRID_HOOK_TAG);
    // The array addresses are kept to show that the next decode writes into the same arrays
    // instead of allocating new ones.
    float* x = grid_of(pkt.get())->xgrid_coords;
    float* data = grid_of(pkt.get())->data;

    ASSERT_EQ(decode_into(&raw, six.srcname, six.bytes), 6);
    EXPECT_EQ(grid_of(pkt.get())->xgrid_coords, x);
    EXPECT_EQ(grid_of(pkt.get())->data, data);

    // The smaller grid fits, so data keeps its address and data_capacity stays 6 rather than
    // dropping to the 2 values now held.
    ASSERT_EQ(decode_into(&raw, two.srcname, two.bytes), 6);
    EXPECT_EQ(grid_of(pkt.get())->nx, 1);
    EXPECT_EQ(grid_of(pkt.get())->data, data);
    EXPECT_EQ(grid_of(pkt.get())->data_capacity, 6);
}

TEST(GridPackets, Refusals) {
    LogCapture log;
    PktPtr none(newPkt());
    // Encoding refuses with -1 a packet without a hook, one whose hook has another tag, and a grid
    // with a negative size.
    EXPECT_EQ(encode(none.get(), "gr").rc, -1);
    EXPECT_NE(log.text().find("stuff_bugrid: NULL pkthook."), std::string::npos);
    none->pkthook = hook_new(nullptr);
    none->pkthook->type = 7;
    EXPECT_EQ(encode(none.get(), "gr").rc, -1);
    EXPECT_NE(log.text().find("stuff_bugrid: Wrong pkthook type."), std::string::npos);
    PktPtr negative = grid_packet(1.0);
    grid_of(negative.get())->nz = -1;
    EXPECT_EQ(encode(negative.get(), "gr").rc, -1);

    Bytes good = expected_246();
    Packet* raw = nullptr;
    // Shorter than 6 + L; a grid that needs more than its L; sizes that would need a huge
    // allocation; negative sizes and lengths.
    Bytes cut(good.begin(), good.end() - 1);
    // 245 bytes against the 6 + 240 = 246 the header claims.
    EXPECT_EQ(decode_into(&raw, "XX/gr", cut), -1);
    EXPECT_NE(log.text().find("*stack* unstuff_gr: read 246 bytes, but only 245 bytes available."), std::string::npos);
    Bytes small_l = good;
    // An L of 200 is less than the 240 bytes the 3 x 2 x 1 grid and its texts take.
    be32_put(&small_l[2], 200);
    EXPECT_EQ(decode_into(&raw, "XX/gr", small_l), -1);
    Bytes huge = good;
    // 2^20 along each axis claims 2^60 values.
    be32_put(&huge[6], 1 << 20);
    be32_put(&huge[10], 1 << 20);
    be32_put(&huge[14], 1 << 20);
    EXPECT_EQ(decode_into(&raw, "XX/gr", huge), -1);
    Bytes neg = good;
    // ny of -2 once the size is read as signed.
    be32_put(&neg[10], uint32_t(-2));
    EXPECT_EQ(decode_into(&raw, "XX/gr", neg), -1);
    Bytes neg_l = good;
    be32_put(&neg_l[2], uint32_t(-6));
    EXPECT_EQ(decode_into(&raw, "XX/gr", neg_l), -1);
    Bytes no_text_end = good;
    // The last text loses its terminating NUL, so it would run past the packet's end.
    no_text_end.back() = 'x';
    EXPECT_EQ(decode_into(&raw, "XX/gr", no_text_end), -1);
    freePkt(raw);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer runtimes reserve large address ranges, so in such builds the address-space limit below
// is not set.
#define GRID_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define GRID_TEST_SANITIZED 1
#endif
#endif

// A 3 x 2 grid with 2^28 planes claims 6 GB of values in a 246-byte packet: it is refused
// by its size before anything is allocated. The child runs under a 1 GiB address-space
// limit, where a decoder that allocated first would fail in malloc and say so.
TEST(GridPacketsDeathTest, AHugeDepthOverASmallPlaneIsRefusedBeforeAllocating) {
    Bytes deep = expected_246();
    // 3 x 2 x 2^28 = 1,610,612,736 data floats of 4 bytes each.
    be32_put(&deep[14], 1u << 28);
    // Runs in the death test's child process, so the address-space limit never reaches the test
    // runner.
    auto decodeUnderLimit = [&deep] {
#ifndef GRID_TEST_SANITIZED
        // 1L << 30 bytes as both the soft and the hard limit.
        struct rlimit limit = {1L << 30, 1L << 30};
        // Exit code 3 marks a limit that could not be set, kept apart from the 1 of a failed
        // check.
        if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
#endif
        LogCapture log;
        Packet* raw = nullptr;
        int rc = decode_into(&raw, "XX/gr", deep);
        bool refusedBySize =
            log.text().find("unstuff_gr: read 247 bytes, but only 246 bytes available.") != std::string::npos;
        // Any "malloc" in the log means the decoder tried to allocate for the claimed size.
        bool allocated = log.text().find("malloc") != std::string::npos;
        // Copies the child's log to stderr, so a failing run shows what the decoder said.
        std::fprintf(stderr, "%s", log.text().c_str());
        // _Exit ends the child without destructors or exit handlers. It exits 0 only when the call
        // failed, the size message appeared and no allocation was reported.
        std::_Exit(rc == -1 && refusedBySize && !allocated ? 0 : 1);
    };
    EXPECT_EXIT(decodeUnderLimit(), testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------- flt

int as_bits(float f) {
    // Channel samples are ints; as_bits stores a float's bit pattern in one, and as_float reads it
    // back, both by a 4-byte memcpy.
    int bits;
    std::memcpy(&bits, &f, 4);
    return bits;
}

float as_float(int bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Reuses channels already in the list and creates only the missing ones. Channel i gets the name
// XX_STA_BHi_00, time 1e9 + i, and three float samples stored as bits; datasz and nsamp both match
// the 3-int array.
PktPtr flt_packet(int nchannels, int version) {
    PktPtr pkt(newPkt());
    pkt->version = version;
    pkt->nchannels = nchannels;
    for (int i = 0; i < nchannels; i++) {
        PktChannel* c = static_cast<PktChannel*>(list_get(pkt->channels, i));
        if (c == nullptr) {
            c = newPktChannel();
            list_push(pkt->channels, c);
        }
        std::strcpy(c->net, "XX");
        std::strcpy(c->sta, "STA");
        std::snprintf(c->chan, sizeof c->chan, "BH%d", i);
        std::strcpy(c->loc, "00");
        std::strcpy(c->segtype, "V");
        c->time = 1e9 + i;
        c->samprate = 40;
        c->calib = 0.5;
        c->calper = 1;
        c->data = static_cast<int*>(std::malloc(3 * sizeof(int)));
        c->datasz = 3;
        c->nsamp = 3;
        c->data[0] = as_bits(1.5f);
        c->data[1] = as_bits(-0.25f);
        c->data[2] = as_bits(float(i) + 1e-7f);
    }
    return pkt;
}

TEST(FltPackets, FloatsComeBackExactInVersionsOneAndTwo) {
    for (int version : {0, 1, 2}) {
        for (int nchannels : {1, 3}) {
            SCOPED_TRACE(std::to_string(version) + "/" + std::to_string(nchannels));
            PktPtr pkt = flt_packet(nchannels, version);
            Encoded e = encode(pkt.get(), "flt");
            ASSERT_EQ(e.rc, Pkt_float);
            // Version 0 is written as version 2.
            const int written = version == 0 ? 2 : version;
            EXPECT_EQ(pkt->version, written);
            EXPECT_EQ(e.bytes[0], written);
            // The packet time is channel 0's time.
            EXPECT_EQ(e.time, 1e9);
            if (nchannels == 1) {
                // No names and no time travel: 3 + 2 + 2 + 12 + 12 bytes.
                EXPECT_EQ(e.bytes.size(), 31u);
                EXPECT_EQ(e.srcname, "XX_STA_BH0_00/flt");
            } else {
                // With several channels the source name keeps only the network and station.
                EXPECT_EQ(e.srcname, "XX_STA/flt");
            }
            Packet* raw = nullptr;
            // For one channel the packet carries no names or time, so a different source name and
            // the time 77.0 are passed to show where the decoder takes channel, location and time
            // from.
            ASSERT_EQ(decode_into(&raw, nchannels == 1 ? "AA_BBB_CCC_11/flt" : e.srcname, e.bytes, 77.0), Pkt_float);
            PktPtr back(raw);
            ASSERT_EQ(back->nchannels, nchannels);
            EXPECT_EQ(back->version, written);
            for (int i = 0; i < nchannels; i++) {
                PktChannel* c = static_cast<PktChannel*>(list_get(back->channels, i));
                ASSERT_EQ(c->nsamp, 3);
                EXPECT_EQ(as_float(c->data[0]), 1.5f);
                EXPECT_EQ(as_float(c->data[1]), -0.25f);
                EXPECT_EQ(as_float(c->data[2]), float(i) + 1e-7f);
                EXPECT_EQ(c->samprate, 40.0);
                EXPECT_EQ(c->calib, 0.5);
                EXPECT_STREQ(c->segtype, "V");
                if (nchannels == 1) {
                    EXPECT_STREQ(c->chan, "CCC");
                    EXPECT_STREQ(c->loc, "11");
                    EXPECT_EQ(c->time, 77.0);
                } else {
                    EXPECT_EQ(c->chan, "BH" + std::to_string(i));
                    EXPECT_STREQ(c->loc, "00");
                    EXPECT_EQ(c->time, 1e9 + i);
                }
            }
        }
    }
}

// A version-0 packet of n channels of two float samples each.
Bytes flt_version0(int nchannels) {
    // A version byte 0 comes first, then a 4-byte channel count at 1, then a 60-byte header per
    // channel. Each header holds network at 0, station at 10, channel at 20, three doubles from 30
    // (sample rate first), segment type at 54 and sample count at 56. All samples follow after
    // every header, 5 + 68n bytes in all.
    Bytes b(5, 0);
    b[0] = 0;
    be32_put(&b[1], uint32_t(nchannels));
    for (int i = 0; i < nchannels; i++) {
        Bytes h(60, 0);
        std::memcpy(&h[0], "XX", 2);
        std::memcpy(&h[10], "STA", 3);
        std::memcpy(&h[20], "BHZ", 3);
        bedouble_put(&h[30], 20.0);
        bedouble_put(&h[38], 2.0);
        bedouble_put(&h[46], 1.0);
        h[54] = 'V';
        be32_put(&h[56], 2);
        b.insert(b.end(), h.begin(), h.end());
    }
    for (int i = 0; i < 2 * nchannels; i++) {
        char f[4];
        befloat_put(f, i % 2 ? -0.25f : 1.5f);
        b.insert(b.end(), f, f + 4);
    }
    return b;
}

TEST(FltPackets, VersionZeroDecodesUpTo24Channels) {
    Packet* raw = nullptr;
    // Version-0 headers carry no location or time, so the location comes back empty and the time
    // is the 5.0 handed in.
    ASSERT_EQ(decode_into(&raw, "XX/flt", flt_version0(24), 5.0), Pkt_float);
    PktPtr pkt(raw);
    EXPECT_EQ(pkt->nchannels, 24);
    PktChannel* last = static_cast<PktChannel*>(list_get(pkt->channels, 23));
    EXPECT_STREQ(last->chan, "BHZ");
    EXPECT_STREQ(last->loc, "");
    EXPECT_EQ(last->time, 5.0);
    EXPECT_EQ(last->samprate, 20.0);
    EXPECT_EQ(as_float(last->data[0]), 1.5f);
    EXPECT_EQ(as_float(last->data[1]), -0.25f);

    LogCapture log;
    // 25 channels is one past the limit and is refused with -1.
    EXPECT_EQ(decode_into(&raw, "XX/flt", flt_version0(25)), -1);
    EXPECT_TRUE(log.contains("unstuff_flt: 25 channels in a version-0 packet (0 to 24)")) << log.text();
}

TEST(FltPackets, Refusals) {
    LogCapture log;
    Packet* raw = nullptr;
    // A first byte of 3 is a version the decoder rejects.
    EXPECT_EQ(decode_into(&raw, "XX/flt", Bytes{3, 0, 1}), -1);
    EXPECT_NE(log.text().find("bad pkt->version 3 in flt"), std::string::npos);

    PktPtr pkt = flt_packet(1, 2);
    Encoded e = encode(pkt.get(), "flt");
    Bytes many = e.bytes;
    // The 16-bit sample count sits at offset 5; 40000 read as signed is 40000 - 65536 = -25536.
    be16_put(&many[5], 40000);  // nsamp as i16: negative
    EXPECT_EQ(decode_into(&raw, "XX/flt", many), -1);
    EXPECT_NE(log.text().find("achan->nsamp=-25536 (max=100000)"), std::string::npos);
    Bytes cut(e.bytes.begin(), e.bytes.end() - 1);
    EXPECT_EQ(decode_into(&raw, "XX/flt", cut), -1);
    EXPECT_NE(log.text().find("*stack* unstuff_flt: read 31 bytes, but only 30 bytes available."), std::string::npos);
    Bytes v0 = flt_version0(1);
    // Offset 61 is 5 + 56, the sample count of the only channel.
    be32_put(&v0[61], 0x7FFFFFFF);  // more samples than the packet holds
    EXPECT_EQ(decode_into(&raw, "XX/flt", v0), -1);
    freePkt(raw);

    // The encoder refuses version 3, a packet without channels, and the oversized channel below.
    pkt->version = 3;
    EXPECT_EQ(encode(pkt.get(), "flt").rc, -1);
    EXPECT_NE(log.text().find("bad pkt->version 3 in flt"), std::string::npos);
    PktPtr empty(newPkt());
    EXPECT_EQ(encode(empty.get(), "flt").rc, -1);
    PktPtr too_long = flt_packet(1, 2);
    // 40000 exceeds both the 32767 of a signed 16-bit count and the 3 samples the channel holds.
    static_cast<PktChannel*>(list_get(too_long->channels, 0))->nsamp = 40000;
    EXPECT_EQ(encode(too_long.get(), "flt").rc, -1);
}

}  // namespace
