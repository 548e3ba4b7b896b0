// The packet model and source names: records made, cleared and freed; join and split of
// source names, with the cut-offs at 31 characters per part and 63 in all.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Pkt.h"
#include "keld/process.h"
#include "melk_test_util.h"

namespace {

using melktest::PktPtr;

// Builds a Srcname from six C strings, copying at most PKT_NAMESIZE - 1 characters of each, so a
// longer input is cut and the zeroed last byte stays its terminator.
Srcname partsOf(const char* net, const char* sta, const char* chan, const char* loc, const char* suffix,
                const char* subcode) {
    // Value-initialising zeroes every byte after each copied part; the whole-record memcmp in
    // SplitCases compares against these zero tails.
    Srcname parts{};
    std::strncpy(parts.src_net, net, PKT_NAMESIZE - 1);
    std::strncpy(parts.src_sta, sta, PKT_NAMESIZE - 1);
    std::strncpy(parts.src_chan, chan, PKT_NAMESIZE - 1);
    std::strncpy(parts.src_loc, loc, PKT_NAMESIZE - 1);
    std::strncpy(parts.src_suffix, suffix, PKT_NAMESIZE - 1);
    std::strncpy(parts.src_subcode, subcode, PKT_NAMESIZE - 1);
    return parts;
}

std::string joined(const Srcname& parts) {
    // Sixteen guard bytes past PKT_SRCNAME_SIZE are filled with 'Z' so that any write by
    // join_srcname beyond its limit shows up in the loop below.
    char text[PKT_SRCNAME_SIZE + 16];
    std::memset(text, 'Z', sizeof text);
    join_srcname(&parts, text);
    for (size_t i = PKT_SRCNAME_SIZE; i < sizeof text; ++i) EXPECT_EQ(text[i], 'Z') << "written past 64 bytes";
    return text;
}

// ---------------------------------------------------------------- join and split

struct NameCase {
    // Each case must hold both ways: the parts join to text, and text splits back to exactly these
    // parts.
    Srcname parts;
    std::string text;
};

TEST(SourceNames, JoinAndSplitRoundTrip) {
    const std::string s31(31, 's');
    const std::string c30(30, 'c');
    // Only texts that split back to their own parts are listed: "XX__BHZ" keeps an empty station
    // as nothing between two "_", and in "0_1" every "_" after the channel stays in the location.
    const NameCase cases[] = {
        {partsOf("XX", "ABC", "", "", "CD11", ""), "XX_ABC/CD11"},
        {partsOf("XX", "", "BHZ", "", "", ""), "XX__BHZ"},
        {partsOf("", "ABC", "", "", "", ""), "_ABC"},
        {partsOf("XX", "ABC", "BHZ", "0_1", "GEN", "sub"), "XX_ABC_BHZ_0_1/GEN/sub"},
        {partsOf("XX", "", "", "00", "", ""), "XX___00"},
        {partsOf("", "", "", "", "", ""), ""},
        {partsOf("", "", "", "", "raw", ""), "/raw"},
        {partsOf("IM", s31.c_str(), "", "", "CD11", ""), "IM_" + s31 + "/CD11"},
        // 2 + 1 + 31 + 1 + 27 = 62 characters before the suffix: the suffix is left out.
        {partsOf("IM", s31.c_str(), std::string(27, 'c').c_str(), "", "", ""),
         "IM_" + s31 + "_" + std::string(27, 'c')},
        {partsOf("N", c30.c_str(), "", "", "GEN", "x"), "N_" + c30 + "/GEN/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(joined(c.parts), c.text);
        Srcname back;
        // Filling the record with 'Q' makes any part that split_srcname leaves unwritten fail the
        // comparison, instead of passing as a leftover empty string.
        std::memset(&back, 'Q', sizeof back);
        split_srcname(c.text.c_str(), &back);
        EXPECT_STREQ(back.src_net, c.parts.src_net);
        EXPECT_STREQ(back.src_sta, c.parts.src_sta);
        EXPECT_STREQ(back.src_chan, c.parts.src_chan);
        EXPECT_STREQ(back.src_loc, c.parts.src_loc);
        EXPECT_STREQ(back.src_suffix, c.parts.src_suffix);
        EXPECT_STREQ(back.src_subcode, c.parts.src_subcode);
    }
}

// A subcode without suffix is joined after one "/", so it reads back as the suffix.
TEST(SourceNames, SubcodeWithoutSuffix) {
    EXPECT_EQ(joined(partsOf("XX", "", "", "", "", "S")), "XX/S");
    EXPECT_EQ(joined(partsOf("XX", "ABC", "", "", "", "sub")), "XX_ABC/sub");
    Srcname back;
    // Because this join cannot be split back to its parts, the split is checked on its own rather
    // than against partsOf.
    split_srcname("XX/S", &back);
    EXPECT_STREQ(back.src_suffix, "S");
    EXPECT_STREQ(back.src_subcode, "");
}

TEST(SourceNames, SplitCases) {
    struct Case {
        const char* text;
        Srcname parts;
    } cases[] = {
        {"XX_ABC/CD11", partsOf("XX", "ABC", "", "", "CD11", "")},
        {"XX_ABC_BHZ_0_1/GEN/sub", partsOf("XX", "ABC", "BHZ", "0_1", "GEN", "sub")},
        {"XX_ABC_BHZ", partsOf("XX", "ABC", "BHZ", "", "", "")},
        {"XX/a/b/c", partsOf("XX", "", "", "", "a", "b")},
        {"/", partsOf("", "", "", "", "", "")},
        {"_a_b_c_d_e/f", partsOf("", "a", "b", "c_d_e", "f", "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Srcname got;
        split_srcname(c.text, &got);
        // Comparing the whole record also checks the bytes after each terminator; on failure the
        // joined form of what was read is printed.
        EXPECT_EQ(std::memcmp(&got, &c.parts, sizeof got), 0) << joined(got);
    }
}

// Every part is cut at 31 characters; the joined text never passes 63 characters.
TEST(SourceNames, OverlongInputIsCutNeverOverflowed) {
    const std::string s40(40, 'a');
    Srcname got;
    split_srcname((s40 + "_" + s40 + "_" + s40 + "_" + s40 + "/" + s40 + "/" + s40).c_str(), &got);
    EXPECT_EQ(std::string(got.src_net), std::string(31, 'a'));
    // The net's rest does not start with "_": it lands in the suffix and the subcode.
    EXPECT_STREQ(got.src_sta, "");
    // The suffix holds the net's 9 leftover characters, the "_" and 21 more: 9 + 1 + 21 = 31, the
    // per-part cut-off.
    EXPECT_EQ(std::string(got.src_suffix), std::string(9, 'a') + "_" + std::string(21, 'a'));
    EXPECT_EQ(std::strlen(got.src_subcode), 31u);

    // A 31-character net with a 31-character station: the station is cut at 62 characters
    // and the suffix is left out with its "/"; a subcode's "/" is always written.
    Srcname full = partsOf(std::string(31, 'n').c_str(), std::string(31, 's').c_str(), "BHZ", "00", "CD11", "");
    std::string text = joined(full);
    // 31 + 1 + 30 = 62 characters; the channel, the location and the suffix are all left out.
    EXPECT_EQ(text, std::string(31, 'n') + "_" + std::string(30, 's'));
    full = partsOf(std::string(31, 'n').c_str(), std::string(31, 's').c_str(), "", "", "CD11", "sub");
    // 62 characters plus the subcode's "/" give 63, the most the joined text may hold.
    EXPECT_EQ(joined(full), std::string(31, 'n') + "_" + std::string(30, 's') + "/");

    // Parts without their NUL (filled to 32 bytes) are read up to 31 characters.
    Srcname unterminated;
    std::memset(&unterminated, 'x', sizeof unterminated);
    // With no terminator in any part, the guard bytes checked in joined and the length bound are
    // what show the read stayed within each part.
    text = joined(unterminated);
    EXPECT_LE(text.size(), 63u);

    // Long runs of separators only.
    split_srcname(std::string(500, '_').c_str(), &got);
    split_srcname(std::string(500, '/').c_str(), &got);
    EXPECT_STREQ(got.src_suffix, "");
    split_srcname(nullptr, &got);
    EXPECT_STREQ(got.src_net, "");
}

// ---------------------------------------------------------------- records

TEST(PacketModel, NewRecordsAreEmpty) {
    PktPtr pkt(newPkt());
    ASSERT_NE(pkt->channels, nullptr);
    EXPECT_EQ(pkt->channels->count, 0);
    EXPECT_EQ(pkt->db.database, -1);
    EXPECT_EQ(pkt->db.table, -1);
    EXPECT_EQ(pkt->db.field, -1);
    EXPECT_EQ(pkt->db.record, -1);
    EXPECT_EQ(pkt->pkttype, nullptr);
    EXPECT_EQ(pkt->cbuf, nullptr);

    PktChannel* achan = newPktChannel();
    EXPECT_STREQ(achan->segtype, "");
    EXPECT_EQ(achan->calper, -1.0);
    EXPECT_EQ(achan->data, nullptr);
    // A new channel has an empty segtype, but clearing sets it to "-"; both leave calper at -1.
    clrPktChannel(achan);
    EXPECT_STREQ(achan->segtype, "-");
    freePktChannel(achan);
}

// Reset just before the Packet is freed, so it counts only the hook releases made by freePkt;
// countRelease also frees each hook's payload.
int releasedHooks = 0;
void countRelease(void* p) {
    ++releasedHooks;
    std::free(p);
}

TEST(PacketModel, ClearKeepsRecordsBuffersAndHooks) {
    PktPtr pkt(newPkt());
    // Each channel gets a distinct datasz, from 10 to 14, so the loop after clrPkt can tell that
    // every record kept its own buffer size.
    for (int i = 0; i < 5; ++i) {
        PktChannel* achan = newPktChannel();
        achan->datasz = 10 + i;
        achan->data = static_cast<int*>(std::calloc(achan->datasz, sizeof(int)));
        achan->nsamp = 7;
        achan->samprate = 40.0;
        std::strcpy(achan->sta, "ABC");
        achan->calper = 2.0;
        list_push(pkt->channels, achan);
    }
    // nchannels is 3 while the list holds 5: clrPkt zeroes the count but keeps all five records
    // for reuse.
    pkt->nchannels = 3;
    pkt->version = 2;
    pkt->string = strdup("text");
    pkt->string_size = 5;
    pkt->dfile = strdup("file");
    pkt->cbuf = static_cast<unsigned char*>(std::malloc(8));
    pkt->cbuf_size = 8;
    pkt->pkthook = hook_new(countRelease);
    pkt->pkthook->p = std::malloc(4);
    auto* first = static_cast<PktChannel*>(list_get(pkt->channels, 0));
    first->chanhook = hook_new(countRelease);
    first->chanhook->p = std::malloc(4);
    // The first channel's data pointer is kept to show that clearing keeps the same sample buffer.
    int* firstData = first->data;

    clrPkt(pkt.get());
    EXPECT_EQ(pkt->nchannels, 0);
    EXPECT_EQ(pkt->version, 0);
    EXPECT_EQ(pkt->string, nullptr);
    EXPECT_EQ(pkt->string_size, 0);
    ASSERT_EQ(pkt->channels->count, 5);
    for (int i = 0; i < 5; ++i) {
        auto* achan = static_cast<PktChannel*>(list_get(pkt->channels, i));
        EXPECT_EQ(achan->datasz, 10 + i);
        EXPECT_NE(achan->data, nullptr);
        EXPECT_EQ(achan->nsamp, 0);
        EXPECT_EQ(achan->samprate, 0.0);
        EXPECT_STREQ(achan->sta, "");
        EXPECT_STREQ(achan->segtype, "-");
        EXPECT_EQ(achan->calper, -1.0);
    }
    EXPECT_EQ(first->data, firstData);
    EXPECT_NE(first->chanhook, nullptr) << "a cleared record keeps its hook";
    // Unlike string, which is freed and set to null, dfile, cbuf and pkthook outlive clrPkt.
    EXPECT_NE(pkt->dfile, nullptr);
    EXPECT_NE(pkt->cbuf, nullptr);
    EXPECT_NE(pkt->pkthook, nullptr);

    releasedHooks = 0;
    pkt.reset();  // freePkt releases both hooks (and AddressSanitizer checks the rest)
    EXPECT_EQ(releasedHooks, 2);
}

}  // namespace
