// CD11 lumo packets and the CD-1.1 time text, on real frames and on small hand-made bodies.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Pkt.h"
#include "cd11_fixtures.h"
#include "keld/byteorder.h"
#include "keld/msglog.h"
#include "keld/tbl.h"
#include "log_capture.h"
#include "melk_test_util.h"

namespace {

using fixtures::Bytes;
using fixtures::epochOf;

// A list of texts that frees itself.
struct TextList {
    // Owns the strings in list; the destructor frees each one with std::free.
    Tbl* list;
    TextList() : list(list_new(4)) {}
    // Takes ownership of a list such as the one get_cd11_channels returns.
    explicit TextList(Tbl* adopted) : list(adopted) {}
    // Copying is deleted so the same list is never freed twice.
    TextList(const TextList&) = delete;
    TextList& operator=(const TextList&) = delete;
    ~TextList() { list_free(list, std::free); }
    TextList& add(const std::string& text) {
        // strdup gives the list its own copy, which lives on after text is gone.
        list_push(list, strdup(text.c_str()));
        return *this;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        // Reads count entries in order, each as a C string.
        for (long i = 0; i < list->count; ++i) out.push_back(static_cast<const char*>(list_get(list, i)));
        return out;
    }
};

using LumoBytes = melktest::PacketBuffer;

// The field of a channel record up to its first zero byte.
std::string recordField(const char* packet, int channel, int offset, int width) {
    // A packet is a header followed by one fixed-size record per channel; strnlen stops at width,
    // so a name that fills the whole field still reads back correctly.
    const char* field = packet + CD11_PKT_HEADER_SIZE + CD11_CHANNEL_RECORD_SIZE * channel + offset;
    return std::string(field, strnlen(field, width));
}

// A minimal body: n channel strings (site, channel, location each NUL-padded), filler,
// and one subframe per channel holding `subframeBytes` bytes after its length field.
Bytes makeBody(const std::vector<std::array<std::string, 3>>& channels, int subframeBytes = 8) {
    int n = static_cast<int>(channels.size());
    // The body starts all zeros up to the first subframe, so unset name bytes are NUL padding.
    Bytes body(static_cast<size_t>(cd11_first_subframe_offset(n)), '\0');
    // Channel count, big-endian, at offset 0.
    be32_put(body.data(), n);
    std::memcpy(body.data() + CD11_BODY_NOMINAL_TIME_OFFSET, "2020001 00:00:00.000", CD11_TIME_TEXT_LENGTH);
    // The string-count field holds bytes, CD11_CHANNEL_STRING_SIZE per channel.
    be32_put(body.data() + CD11_BODY_CHANNEL_STRING_COUNT_OFFSET, CD11_CHANNEL_STRING_SIZE * n);
    for (int i = 0; i < n; ++i) {
        char* entry = body.data() + CD11_BODY_CHANNEL_STRINGS_OFFSET + CD11_CHANNEL_STRING_SIZE * i;
        // Names longer than their field are cut to its width.
        std::memcpy(entry, channels[i][0].data(), std::min<size_t>(channels[i][0].size(), CD11_SITE_NAME_SIZE));
        std::memcpy(entry + CD11_SITE_NAME_SIZE, channels[i][1].data(),
                    std::min<size_t>(channels[i][1].size(), CD11_CHANNEL_NAME_SIZE));
        std::memcpy(entry + CD11_SITE_NAME_SIZE + CD11_CHANNEL_NAME_SIZE, channels[i][2].data(),
                    std::min<size_t>(channels[i][2].size(), CD11_LOCATION_NAME_SIZE));
    }
    for (int i = 0; i < n; ++i) {
        size_t at = body.size();
        // Each subframe is a 4-byte length followed by subframeBytes bytes of 0x5A; the length
        // counts only the bytes after itself.
        body.resize(at + 4 + subframeBytes, static_cast<char>(0x5A));
        be32_put(body.data() + at, subframeBytes);
    }
    return body;
}

// The CD11 packet of a body with seed codes made from its own channel lines.
Bytes stuffBody(const Bytes& body) {
    // EXPECT rather than ASSERT because the helper returns a value; an empty packet makes the
    // caller's later checks fail.
    Bytes packet = melktest::cd11PacketOfBody(body);
    EXPECT_FALSE(packet.empty());
    return packet;
}

std::string utcText(double epoch) {
    char buf[CD11_TIME_BUFFER_SIZE];
    // On failure the buffer starts with a NUL (as the refusal test checks), so the text returned
    // is empty.
    EXPECT_EQ(cd11_epoch2utc(buf, epoch), 0) << epoch;
    return buf;
}

// ------------------------------------------------------------------ real frames

TEST(Cd11Fixtures, EveryBodyBecomesAPacketAndComesBackUnchanged) {
    auto files = fixtures::frameFiles();
    // The frames folder holds 23 frame files; adding or removing one changes this count.
    ASSERT_EQ(files.size(), 23u);
    for (const auto& file : files) {
        SCOPED_TRACE(fixtures::frameName(file));
        Bytes body = fixtures::bodyOf(fixtures::readFile(file));
        int n = static_cast<int32_t>(be32_get(body.data()));
        Bytes packet = stuffBody(body);
        // The packet is the header, n channel records and the body unchanged, so its size is
        // exactly their sum.
        ASSERT_EQ(static_cast<int>(packet.size()),
                  CD11_PKT_HEADER_SIZE + CD11_CHANNEL_RECORD_SIZE * n + static_cast<int>(body.size()));
        // Word 0 of the packet is the version (0) and word 4 the channel count.
        EXPECT_EQ(be32_get(packet.data()), 0u);
        EXPECT_EQ(static_cast<int>(be32_get(packet.data() + 4)), n);

        const char* found = nullptr;
        int foundNbytes = 0;
        ASSERT_EQ(cd11_unstuff_frame(packet.data(), static_cast<int>(packet.size()), &found, &foundNbytes), 0);
        // The body pointer points into the packet at the end of the records, not into a copy.
        EXPECT_EQ(found, packet.data() + CD11_PKT_HEADER_SIZE + CD11_CHANNEL_RECORD_SIZE * n);
        ASSERT_EQ(foundNbytes, static_cast<int>(body.size()));
        EXPECT_EQ(std::memcmp(found, body.data(), body.size()), 0);
    }
}

TEST(Cd11Fixtures, ChannelLinesAndRecordsOfRealStations) {
    struct Case {
        std::string file;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"LBTB/9720700.cd11", {"LBTB1 SHZ BW", "LBTBB BHZ BW", "LBTBB BHN BW", "LBTBB BHE BW"}},
        {"BOSA-3min/6224716.cd11", {"BOSA1 SHZ US", "BOSAB BHZ US", "BOSAB BHN US", "BOSAB BHE US"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Bytes body = fixtures::bodyOf(fixtures::readFile(fixtures::framesDir() / c.file));
        TextList lines(get_cd11_channels(body.data(), static_cast<long>(body.size())));
        ASSERT_NE(lines.list, nullptr);
        EXPECT_EQ(lines.texts(), c.lines);
        // The form without a length must give the same lines for a body already known to be whole.
        EXPECT_EQ(TextList(get_cd11_channels(body.data())).texts(), c.lines) << "the form for checked bodies";

        Bytes packet = stuffBody(body);
        // Seed codes built from the channel lines give net "XX", station = the line's first 5
        // characters and location = the line from column 10, e.g. "BW" from "LBTB1 SHZ BW".
        EXPECT_EQ(recordField(packet.data(), 0, CD11_NET_FIELD_OFFSET, CD11_NET_FIELD_SIZE), "XX");
        EXPECT_EQ(recordField(packet.data(), 0, CD11_STA_FIELD_OFFSET, CD11_STA_FIELD_SIZE), c.lines[0].substr(0, 5));
        EXPECT_EQ(recordField(packet.data(), 1, CD11_CHAN_FIELD_OFFSET, CD11_CHAN_FIELD_SIZE), "BHZ");
        EXPECT_EQ(recordField(packet.data(), 3, CD11_LOC_FIELD_OFFSET, CD11_LOC_FIELD_SIZE), c.lines[3].substr(10));
        EXPECT_EQ(recordField(packet.data(), 3, CD11_SEGTYPE_FIELD_OFFSET, CD11_SEGTYPE_FIELD_SIZE), "V");
    }
}

// ------------------------------------------------------------------ cd11_stuff

TEST(Cd11Stuff, SeedCodesBecomeChannelRecords) {
    struct Case {
        const char* seed;
        std::optional<std::array<std::string, 5>> record;  // net, sta, chan, loc, segtype; none: refused
        const char* message;                               // part of the diagnostic when refused
    };
    // Expected values show how long parts are cut: net to 7, sta and chan to 15, loc to 2
    // characters, as "NETWORK99" becoming "NETWORK" also shows.
    const std::string longWord =
        std::string(100, 'N') + "_" + std::string(100, 'S') + "_" + std::string(100, 'C') + "_" + std::string(100, 'L');
    // A missing second word gives segtype "-", leading blanks are skipped, words after the second
    // are ignored, the segtype keeps 2 characters ("LONG" to "LO"), and a fifth underscore part is
    // dropped.
    const Case cases[] = {
        {"XX_ABC_BHZ V", {{"XX", "ABC", "BHZ", "", "V"}}, nullptr},
        {"XX_ABC_BHZ", {{"XX", "ABC", "BHZ", "", "-"}}, nullptr},
        {"  XX_ABC_BHZ_00\tV  extra words", {{"XX", "ABC", "BHZ", "00", "V"}}, nullptr},
        {"_ABC_BHZ_00 V", {{"", "ABC", "BHZ", "00", "V"}}, nullptr},
        {"NETWORK99_ABC_BHZ", {{"NETWORK", "ABC", "BHZ", "", "-"}}, nullptr},
        {"XX_ABC_BHZ_001 LONG", {{"XX", "ABC", "BHZ", "00", "LO"}}, nullptr},
        {"XX_ABC_BHZ_00_FIFTH", {{"XX", "ABC", "BHZ", "00", "-"}}, nullptr},
        {longWord.c_str(), {{"NNNNNNN", std::string(15, 'S'), std::string(15, 'C'), "LL", "-"}}, nullptr},
        {"XX_ABC V", std::nullopt, "cd11_stuff: No chan code in XX_ABC."},
        {"XX__BHZ V", std::nullopt, "cd11_stuff: No sta code in XX__BHZ."},
        {"XX", std::nullopt, "cd11_stuff: No sta code in XX."},
        {"", std::nullopt, "cd11_stuff: sscanf(seed_codes) error."},
        {" \t ", std::nullopt, "cd11_stuff: sscanf(seed_codes) error."},
    };
    Bytes body = makeBody({{"ABC", "BHZ", ""}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        // Captures the diagnostics of this one call, so the refusal message can be searched.
        LogCapture log(LogCapture::TakeQueued);
        TextList seeds;
        seeds.add(c.seed);
        LumoBytes packet;
        int result = cd11_stuff(body.data(), static_cast<int>(body.size()), seeds.list, &packet.bytes, &packet.nbytes,
                                &packet.size);
        if (!c.record) {
            EXPECT_EQ(result, -1);
            // On refusal the packet length stays 0.
            EXPECT_EQ(packet.nbytes, 0);
            EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
            continue;
        }
        ASSERT_EQ(result, 0);
        ASSERT_EQ(packet.nbytes, CD11_PKT_HEADER_SIZE + CD11_CHANNEL_RECORD_SIZE + static_cast<int>(body.size()));
        const auto& r = *c.record;
        EXPECT_EQ(recordField(packet.bytes, 0, CD11_NET_FIELD_OFFSET, CD11_NET_FIELD_SIZE), r[0]);
        EXPECT_EQ(recordField(packet.bytes, 0, CD11_STA_FIELD_OFFSET, CD11_STA_FIELD_SIZE), r[1]);
        EXPECT_EQ(recordField(packet.bytes, 0, CD11_CHAN_FIELD_OFFSET, CD11_CHAN_FIELD_SIZE), r[2]);
        EXPECT_EQ(recordField(packet.bytes, 0, CD11_LOC_FIELD_OFFSET, CD11_LOC_FIELD_SIZE), r[3]);
        EXPECT_EQ(recordField(packet.bytes, 0, CD11_SEGTYPE_FIELD_OFFSET, CD11_SEGTYPE_FIELD_SIZE), r[4]);
        // Every record byte past a name is zero: the fields end where the names end.
        const char* record = packet.bytes + CD11_PKT_HEADER_SIZE;
        // The byte before the sta field and the last byte of the record stay zero even with the
        // longest names.
        EXPECT_EQ(record[CD11_STA_FIELD_OFFSET - 1], '\0');
        EXPECT_EQ(record[CD11_CHANNEL_RECORD_SIZE - 1], '\0');
        // The body follows the single record unchanged.
        EXPECT_EQ(std::memcmp(record + CD11_CHANNEL_RECORD_SIZE, body.data(), body.size()), 0);
    }
}

TEST(Cd11Stuff, RefusesBodiesAndTablesThatDoNotFit) {
    struct Case {
        const char* name;
        int nchannels;   // written into the body
        int bodyNbytes;  // -1: the whole body
        int seedCodes;
        bool nullTable;
        const char* message;
    };
    // Each case breaks one thing: no table, a count of zero or below, fewer seed codes than
    // channels, a count whose strings exceed the body, or a body of 3 bytes that cannot even hold
    // the 4-byte count.
    const Case cases[] = {
        {"null table", 1, -1, 1, true, "cd11_stuff: seed_codes table cannot be NULL."},
        {"zero channels", 0, -1, 1, false, "cd11_stuff: nchannels=0 must be > 0."},
        {"negative channels", -3, -1, 1, false, "cd11_stuff: nchannels=-3 must be > 0."},
        {"too few seed codes", 2, -1, 1, false, "cd11_stuff: seed_codes table too small."},
        {"count beyond the body", 1000, -1, 1, false, "cd11_stuff: nchannels=1000 does not fit"},
        {"huge count", INT_MAX, -1, 1, false, "does not fit"},
        {"body shorter than its count", 1, 3, 1, false, "too small"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes body = makeBody({{"ABC", "BHZ", ""}, {"ABC", "BHN", ""}});
        // The count is written over a valid two-channel body; the cast keeps the bit pattern of
        // negative counts.
        be32_put(body.data(), static_cast<uint32_t>(c.nchannels));
        TextList seeds;
        for (int i = 0; i < c.seedCodes; ++i) seeds.add("XX_ABC_BHZ V");
        LogCapture log(LogCapture::TakeQueued);
        LumoBytes packet;
        int nbytes = c.bodyNbytes < 0 ? static_cast<int>(body.size()) : c.bodyNbytes;
        EXPECT_EQ(cd11_stuff(body.data(), nbytes, c.nullTable ? nullptr : seeds.list, &packet.bytes, &packet.nbytes,
                             &packet.size),
                  -1);
        EXPECT_EQ(packet.nbytes, 0);
        EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
    }
}

TEST(Cd11Stuff, KeepsALargeEnoughBufferAndGrowsASmallOneToSize) {
    Bytes body = makeBody({{"ABC", "BHZ", ""}});
    // Bytes needed: packet header, one channel record and the body.
    int size = CD11_PKT_HEADER_SIZE + CD11_CHANNEL_RECORD_SIZE + static_cast<int>(body.size());
    TextList seeds;
    seeds.add("XX_ABC_BHZ V");

    LumoBytes big;
    big.size = size + 100;
    big.bytes = static_cast<char*>(std::malloc(static_cast<size_t>(big.size)));
    std::memset(big.bytes, 0x77, static_cast<size_t>(big.size));
    char* before = big.bytes;
    ASSERT_EQ(cd11_stuff(body.data(), static_cast<int>(body.size()), seeds.list, &big.bytes, &big.nbytes, &big.size),
              0);
    // A buffer already large enough is kept: same pointer, same capacity, only nbytes set.
    EXPECT_EQ(big.bytes, before);
    EXPECT_EQ(big.size, size + 100);
    EXPECT_EQ(big.nbytes, size);
    EXPECT_EQ(big.bytes[size], 0x77) << "bytes past the packet are not touched";

    LumoBytes small;
    small.size = 4;
    small.bytes = static_cast<char*>(std::malloc(4));
    ASSERT_EQ(
        cd11_stuff(body.data(), static_cast<int>(body.size()), seeds.list, &small.bytes, &small.nbytes, &small.size),
        0);
    // A 4-byte buffer is grown to exactly the size needed, not more.
    EXPECT_EQ(small.size, size);
    EXPECT_EQ(small.nbytes, size);
    // The body lies at the end of the grown packet.
    EXPECT_EQ(std::memcmp(small.bytes + size - body.size(), body.data(), body.size()), 0);
}

// ------------------------------------------------------------------ cd11_unstuff_frame

TEST(Cd11Unstuff, RefusesMalformedPacketsAndIgnoresBytesAfterTheBody) {
    Bytes body = makeBody({{"ABC", "BHZ", ""}});
    const Bytes packet = stuffBody(body);
    const int bodyStart = CD11_PKT_HEADER_SIZE + CD11_CHANNEL_RECORD_SIZE;
    // The packet offset of the first subframe's channel_length field.
    const int firstLength = bodyStart + static_cast<int>(cd11_first_subframe_offset(1));

    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        const char* message;  // null: accepted with the original body's length
    };
    auto put32 = [](Bytes& b, size_t at, int32_t v) { be32_put(b.data() + at, static_cast<uint32_t>(v)); };
    // Each case makes one change to a copy of a good packet: the cut to 7 bytes, the version, the
    // header count (0, -1, INT_MAX), the body's own count, the first channel_length (-4, INT_MAX),
    // or the length. Cutting one byte off the end breaks the subframe; 13 extra bytes are
    // accepted, and the body length leaves them out.
    const Case cases[] = {
        {"7 bytes", [](Bytes& b) { b.resize(7); }, "cd11_unstuff_frame: nbytes=7 too small."},
        {"version 1", [&](Bytes& b) { put32(b, 0, 1); }, "cd11_unstuff_frame: version=1 not supported."},
        {"no channel", [&](Bytes& b) { put32(b, 4, 0); }, "cd11_unstuff_frame: nchannels=0 must be > 0."},
        {"negative channels", [&](Bytes& b) { put32(b, 4, -1); }, "nchannels=-1 must be > 0."},
        {"records past the end", [&](Bytes& b) { put32(b, 4, INT_MAX); }, "too small"},
        {"body says 2 channels", [&](Bytes& b) { put32(b, bodyStart, 2); },
         "cd11_unstuff_frame: nchannels=1 and nchannels_frame=2 must be the same."},
        {"negative channel_length", [&](Bytes& b) { put32(b, firstLength, -4); }, "too small"},
        {"channel_length past the end", [&](Bytes& b) { put32(b, firstLength, INT_MAX); }, "too small"},
        {"cut inside the subframe", [](Bytes& b) { b.pop_back(); }, "too small"},
        {"extra bytes after the body", [](Bytes& b) { b.insert(b.end(), 13, '\x11'); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case mutates a fresh copy, so changes do not build up.
        Bytes mutated = packet;
        c.change(mutated);
        LogCapture log(LogCapture::TakeQueued);
        const char* found = nullptr;
        // -1 shows whether success left the length untouched.
        int foundNbytes = -1;
        int result = cd11_unstuff_frame(mutated.data(), static_cast<int>(mutated.size()), &found, &foundNbytes);
        if (c.message == nullptr) {
            ASSERT_EQ(result, 0);
            EXPECT_EQ(found, mutated.data() + bodyStart);
            EXPECT_EQ(foundNbytes, static_cast<int>(body.size()));
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
        }
    }
}

TEST(Cd11Unstuff, EveryTruncatedPacketOfARealFrameIsRefused) {
    Bytes body = fixtures::bodyOf(fixtures::readFile(fixtures::framesDir() / "LBTB/9720700.cd11"));
    const Bytes made = stuffBody(body);
    LogCapture log(LogCapture::TakeQueued);
    // Every length from 0 up to one byte short of the whole packet must be refused.
    for (int length = 0; length < static_cast<int>(made.size()); ++length) {
        // A copy of exactly `length` bytes, so that a read past it is caught by the sanitizer.
        std::vector<char> prefix(made.begin(), made.begin() + length);
        const char* found = nullptr;
        int foundNbytes = 0;
        ASSERT_EQ(cd11_unstuff_frame(prefix.data(), length, &found, &foundNbytes), -1) << "length " << length;
    }
}

// ------------------------------------------------------------------ channel lines

TEST(Cd11Channels, ChannelStringsBecomeLines) {
    struct Case {
        const char* name;
        std::vector<std::array<std::string, 3>> channels;
        std::vector<std::string> lines;  // empty: refused
        const char* message;
    };
    // Lines join the parts with single spaces and leave out an empty location; blanks inside the
    // fields are kept, so "AB ", "BH ", "  " give "AB  BH    ". One empty site or channel code
    // refuses the whole body with a null list.
    const Case cases[] = {
        {"no location", {{"ABC", "BHZ", ""}}, {"ABC BHZ"}, nullptr},
        {"location", {{"ABC", "BHZ", "00"}}, {"ABC BHZ 00"}, nullptr},
        {"full widths", {{"ABCDE", "BHZ", "10"}, {"A", "L", "1"}}, {"ABCDE BHZ 10", "A L 1"}, nullptr},
        {"blanks kept", {{"AB ", "BH ", "  "}}, {"AB  BH    "}, nullptr},
        {"empty channel at 1", {{"ABC", "BHZ", ""}, {"ABC", "", ""}}, {}, "NULL channel code for channel 1."},
        {"empty site at 0", {{"", "BHZ", ""}}, {}, "NULL site code for channel 0."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes body = makeBody(c.channels);
        LogCapture log(LogCapture::TakeQueued);
        TextList lines(get_cd11_channels(body.data(), static_cast<long>(body.size())));
        if (c.lines.empty()) {
            EXPECT_EQ(lines.list, nullptr);
            EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
            continue;
        }
        ASSERT_NE(lines.list, nullptr);
        EXPECT_EQ(lines.texts(), c.lines);
    }
}

TEST(Cd11Channels, CountsThatTheBodyCannotHoldAreRefused) {
    Bytes body = makeBody({{"ABC", "BHZ", ""}, {"ABC", "BHN", ""}});
    struct Case {
        int32_t nchannels;
        long nbytes;
        const char* message;
    };
    const Case cases[] = {
        {0, static_cast<long>(body.size()), "nchannels=0 must be > 0."},
        {-7, static_cast<long>(body.size()), "nchannels=-7 must be > 0."},
        {INT_MAX, static_cast<long>(body.size()), "does not fit"},
        {2, 51, "does not fit"},  // the second channel string ends at 52
        {1, 3, "must be > 0"},    // not even the count fits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nchannels);
        // The copy is exactly the bytes given, so a read past them is outside the buffer.
        Bytes copy(body.begin(), body.begin() + std::min<long>(c.nbytes, static_cast<long>(body.size())));
        // With fewer than 4 bytes there is no count to overwrite.
        if (copy.size() >= 4) be32_put(copy.data(), static_cast<uint32_t>(c.nchannels));
        LogCapture log(LogCapture::TakeQueued);
        EXPECT_EQ(get_cd11_channels(copy.data(), c.nbytes), nullptr);
        EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
    }
}

TEST(Cd11Names, SplitNetStaChanLoc) {
    struct Case {
        const char* word;
        std::array<std::string, 4> parts;
    };
    // Parts split at underscores; missing parts come back empty and a fifth part is dropped.
    const Case cases[] = {
        {"XX_ABC_BHZ_00", {"XX", "ABC", "BHZ", "00"}},
        {"XX_ABC_BHZ", {"XX", "ABC", "BHZ", ""}},
        {"_ABC_BHZ", {"", "ABC", "BHZ", ""}},
        {"XX_ABC_BHZ_00_E", {"XX", "ABC", "BHZ", "00"}},
        {"XX", {"XX", "", "", ""}},
        {"", {"", "", "", ""}},
        {"XX__BHZ_", {"XX", "", "BHZ", ""}},
    };
    for (const Case& c : cases) {
        char net[32], sta[32], chan[32], loc[32];
        // loc is filled with 'q' first, so a function that left it unwritten would fail the
        // empty-string checks.
        std::memset(loc, 'q', sizeof loc);
        split_netstachanloc(c.word, net, sta, chan, loc);
        EXPECT_EQ((std::array<std::string, 4>{net, sta, chan, loc}), c.parts) << c.word;
    }
}

// ------------------------------------------------------------------ time text

TEST(Cd11Time, EpochToTextRoundsAndCarries) {
    struct Case {
        const char* name;
        double epoch;
        const char* text;
    };
    // Text rounds to the millisecond: 59.9994 s stays at .999, but 59.9996 s rounds to 60.000 and
    // carries into the minute, hour, day and year; 2019-06-06 is day 157. Day numbers follow leap
    // years, including 1900 (none) and 2000 (one). Before 1970, -0.001 is the last millisecond of
    // 1969, and -0.0004 rounds up to the epoch.
    const Case cases[] = {
        {"epoch", 0.0, "1970001 00:00:00.000"},
        {"real frame", epochOf(2019, 6, 6, 17, 26, 0.0), "2019157 17:26:00.000"},
        {"no carry below half", epochOf(2019, 6, 6, 17, 26, 59.9994), "2019157 17:26:59.999"},
        {"end of minute", epochOf(2019, 6, 6, 17, 26, 59.9996), "2019157 17:27:00.000"},
        {"end of hour", epochOf(2019, 6, 6, 17, 59, 59.9996), "2019157 18:00:00.000"},
        {"end of day", epochOf(2019, 6, 6, 23, 59, 59.9996), "2019158 00:00:00.000"},
        {"end of common year", epochOf(2019, 12, 31, 23, 59, 59.9996), "2020001 00:00:00.000"},
        {"day 366 of a leap year", epochOf(2020, 12, 31, 12, 0, 0.0), "2020366 12:00:00.000"},
        {"end of leap year", epochOf(2020, 12, 31, 23, 59, 59.9996), "2021001 00:00:00.000"},
        {"1900 is no leap year", epochOf(1900, 12, 31, 23, 59, 59.9996), "1901001 00:00:00.000"},
        {"2000 is a leap year", epochOf(2000, 12, 31, 0, 0, 0.0), "2000366 00:00:00.000"},
        {"just before the epoch", -0.001, "1969365 23:59:59.999"},
        {"rounds up to the epoch", -0.0004, "1970001 00:00:00.000"},
        {"last year", epochOf(9999, 12, 31, 23, 59, 59.0), "9999365 23:59:59.000"},
    };
    for (const Case& c : cases) EXPECT_EQ(utcText(c.epoch), c.text) << c.name;
}

TEST(Cd11Time, EpochToTextRefusesWhatTwentyCharactersCannotHold) {
    // Refused: NaN, the infinities, huge values, a year of three digits, and a time in 9999 that
    // rounds into year 10000.
    const double cases[] = {NAN,
                            INFINITY,
                            -INFINITY,
                            1e300,
                            -1e300,
                            epochOf(999, 12, 31, 0, 0, 0.0),
                            epochOf(9999, 12, 31, 23, 59, 59.9996)};
    for (double epoch : cases) {
        // Eight '#' guard bytes after the buffer catch any write past CD11_TIME_BUFFER_SIZE.
        char buf[CD11_TIME_BUFFER_SIZE + 8];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(cd11_epoch2utc(buf, epoch), -1) << epoch;
        // On refusal the buffer is left as an empty string.
        EXPECT_EQ(buf[0], '\0');
        EXPECT_EQ(std::string(buf + CD11_TIME_BUFFER_SIZE, 8), std::string(8, '#'));
    }
}

TEST(Cd11Time, TextToEpoch) {
    struct Case {
        const char* text;
        std::optional<double> epoch;
    };
    // Only exactly 20 characters are read. Day 0, day 366 of a common year, day 367, hour 24,
    // minute 60, second 61, a wrong separator or a non-digit are refused.
    const Case cases[] = {
        {"2019157 17:26:00.000", epochOf(2019, 6, 6, 17, 26, 0.0)},
        {"2019157T17:26:00.000", epochOf(2019, 6, 6, 17, 26, 0.0)},  // the eighth character is not read
        {"1970001 00:00:00.000", 0.0},
        {"2020366 23:59:59.999", epochOf(2020, 12, 31, 23, 59, 59.999)},
        {"1969365 23:59:59.999", -0.001},
        {"2019157 17:26:00.00", std::nullopt},    // 19 characters
        {"2019157 17:26:00.0000", std::nullopt},  // 21
        {"", std::nullopt},
        {"2019000 17:26:00.000", std::nullopt},
        {"2019366 17:26:00.000", std::nullopt},
        {"2020367 17:26:00.000", std::nullopt},
        {"2019157 24:00:00.000", std::nullopt},
        {"2019157 17:60:00.000", std::nullopt},
        {"2019157 17:26:61.000", std::nullopt},
        {"2019157 17-26:00.000", std::nullopt},
        {"2019157 17:26:00,000", std::nullopt},
        {"20x9157 17:26:00.000", std::nullopt},
        {" 019157 17:26:00.000", std::nullopt},
        {"2019157 17:26:0-.000", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log(LogCapture::TakeQueued);
        // Sentinel: a refused text must leave the output as it was.
        double epoch = -12345.0;
        int result = cd11_utc2epoch(c.text, &epoch);
        if (c.epoch) {
            ASSERT_EQ(result, 0);
            EXPECT_NEAR(epoch, *c.epoch, 1e-6);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(epoch, -12345.0);
            // Every refusal logs a message with the function's name.
            EXPECT_NE(log.text().find("cd11_utc2epoch: "), std::string::npos);
        }
    }
}

TEST(Cd11Time, TextAndBackStaysWithinHalfAMillisecond) {
    // Fixed seed, so every run checks the same 200000 times.
    std::mt19937_64 random(20240611);
    // About -2e9 to 4e9 seconds, which covers times before 1970 as well.
    std::uniform_real_distribution<double> times(-2.0e9, 4.0e9);
    for (int i = 0; i < 200000; ++i) {
        double epoch = times(random);
        char text[CD11_TIME_BUFFER_SIZE];
        ASSERT_EQ(cd11_epoch2utc(text, epoch), 0) << epoch;
        double back = 0.0;
        ASSERT_EQ(cd11_utc2epoch(text, &back), 0) << text;
        // Rounding to milliseconds moves a time by at most 0.5 ms, e.g. x.0004 becomes x.000; 1e-6
        // is allowed for floating-point error in the parse.
        ASSERT_LE(std::fabs(back - epoch), 0.0005 + 1e-6) << text;
    }
}

}  // namespace
