// SEED-wrapping packets (LISS, SEED, MSEED) over the real miniSEED records of the test data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Pkt.h"
#include "keld/byteorder.h"
#include "keld/msglog.h"
#include "keld/process.h"
#include "log_capture.h"
#include "packet_fixtures.h"

namespace {

using packets::Bytes;

// The time given to every unstuffPkt call; decodeAll expects each channel to carry it instead of
// the time in the record's own header.
constexpr double kLumoTime = 1700000000.25;
// The sample rate every test record carries; the wrappers hold other rate bytes, so a match shows
// that the record's rate was used.
constexpr double kRecordRate = 40.0;

// The wrappers' headers in front of a record.
Bytes seedPacket(const Bytes& record) {
    // Fourteen header bytes: a version byte, a segment type letter, then three four-byte
    // big-endian floats. The refusal case that flips a Steim word counts on this length of 14.
    Bytes p =
        packets::bytes({1, 'Q', 0x41, 0x20, 0, 0, 0x3F, 0x80, 0, 0, 0x40, 0, 0, 0});  // rate 10, calib 1, calper 2
    p.insert(p.end(), record.begin(), record.end());
    return p;
}
Bytes mseedPacket(const Bytes& record) {
    // Eight filler bytes take the place of the MSEED header ahead of the record; a packet of 3
    // bytes is refused for lacking them.
    Bytes p(8, 0x33);
    p.insert(p.end(), record.begin(), record.end());
    return p;
}
Bytes lissPacket(const Bytes& record, int version, int nsamp) {
    // A 16-byte header: four zero bytes, the code 0x6C6C, then the version and the sample count as
    // big-endian 16-bit words, and rate bytes at 12 to 15. For version 27756, which is 0x6C6C,
    // bytes 4 to 7 read 0x6C6C6C6C, the LISS row's header and body codes, so such a packet is
    // found without a suffix.
    Bytes p = packets::bytes({0, 0, 0, 0, 0x6C, 0x6C, (version >> 8) & 0xFF, version & 0xFF, (nsamp >> 8) & 0xFF,
                              nsamp & 0xFF, 0, 0, 0x41, 0x20, 0, 0});
    // Only version 2 carries calib, calper and a segment type letter, nine bytes more.
    if (version == 2) {
        Bytes extra = packets::bytes({0x3F, 0x80, 0, 0, 0x40, 0, 0, 0, 'Z'});
        p.insert(p.end(), extra.begin(), extra.end());
    }
    p.insert(p.end(), record.begin(), record.end());
    return p;
}

// Pairs a srcname suffix with the function that builds that kind of packet around a record.
struct Wrapper {
    const char* suffix;
    Bytes (*wrap)(const Bytes&);
};
// Both LISS versions claim 100 samples while the records hold other counts, so a decoder that
// trusted the wrapper's count would fail the sample comparison.
Bytes liss27756(const Bytes& record) { return lissPacket(record, 27756, 100); }
Bytes liss2(const Bytes& record) { return lissPacket(record, 2, 100); }
// LISS is listed twice, once per header version, so every loop over the wrappers covers both
// layouts under the same suffix.
const Wrapper kWrappers[] = {{"SEED", seedPacket}, {"MSEED", mseedPacket}, {"LISS", liss27756}, {"LISS", liss2}};

// Decodes every record of a file wrapped one way, in order, into one Packet; returns the
// samples joined.
std::vector<int> decodeAll(const std::string& file, const Wrapper& w, Packet** pkt) {
    // Samples are appended in file order, so the result compares directly with a prefix of the
    // reference samples.
    std::vector<int> all;
    std::string name = std::string("IU_ANMO_BHZ_00/") + w.suffix;
    // One Packet is reused for every record; unstuffPkt refills it on each call, so a channel's
    // values must be read before the next call.
    for (const Bytes& record : packets::records(file)) {
        Bytes p = w.wrap(record);
        int rc = unstuffPkt(name.c_str(), kLumoTime, p.data(), static_cast<int>(p.size()), pkt);
        EXPECT_EQ(rc, Pkt_wf) << file << " as " << w.suffix;
        // Stops at the first refused record, since the Packet then holds no channel to read.
        if (rc != Pkt_wf) break;
        const PktChannel* achan = static_cast<const PktChannel*>(list_get((*pkt)->channels, 0));
        EXPECT_EQ((*pkt)->nchannels, 1);
        EXPECT_DOUBLE_EQ(achan->samprate, kRecordRate);
        EXPECT_DOUBLE_EQ(achan->time, kLumoTime) << "the lumo packet's time replaces the record's";
        EXPECT_STREQ(achan->sta, "ANMO");
        EXPECT_STREQ(achan->loc, "00");
        // The sample buffer is expected to hold more than the count, as pkt_reserve_samples gives
        // one slot more than asked.
        EXPECT_GT(achan->datasz, achan->nsamp);
        all.insert(all.end(), achan->data, achan->data + achan->nsamp);
    }
    return all;
}

TEST(SeedPacketsTest, EveryRecordFileDecodesToTheReferenceSamplesInEveryWrapper) {
    std::vector<int> reference = packets::referenceSamples();
    // Files are compared with only the first 'samples' reference values: 499 for the Steim-2 files
    // and 220 for the int16 file.
    ASSERT_EQ(reference.size(), 500u);
    struct File {
        const char* name;
        size_t samples;
    };
    const File files[] = {{"reference-testdata-steim1.mseed2", 500}, {"reference-testdata-steim1-LE.mseed2", 500},
                          {"reference-testdata-steim2.mseed2", 499}, {"reference-testdata-steim2-LE.mseed2", 499},
                          {"reference-testdata-int32.mseed2", 500},  {"reference-testdata-int16.mseed2", 220}};
    // Each wrapper keeps one Packet for all six files, so decoding a file after a differently
    // encoded one is covered as well; it is freed once per wrapper.
    for (const Wrapper& w : kWrappers) {
        Packet* pkt = nullptr;
        for (const File& f : files) {
            std::vector<int> got = decodeAll(f.name, w, &pkt);
            std::vector<int> want(reference.begin(), reference.begin() + static_cast<long>(f.samples));
            EXPECT_EQ(got, want) << f.name << " as " << w.suffix;
        }
        freePkt(pkt);
    }
}

TEST(SeedPacketsTest, WrapperFieldsAreKeptAsTheirLayoutsSay) {
    Bytes record = packets::records("reference-testdata-steim1.mseed2").at(0);
    Packet* pkt = nullptr;

    Bytes seed = seedPacket(record);
    // The fields checked below come from the wrapper header that seedPacket builds.
    ASSERT_EQ(unstuffPkt("IU_ANMO_BHZ/SEED", kLumoTime, seed.data(), static_cast<int>(seed.size()), &pkt), Pkt_wf);
    const PktChannel* achan = static_cast<const PktChannel*>(list_get(pkt->channels, 0));
    EXPECT_EQ(pkt->version, 1);
    EXPECT_STREQ(achan->segtype, "Q");
    EXPECT_DOUBLE_EQ(achan->calib, 1.0);
    EXPECT_DOUBLE_EQ(achan->calper, 2.0);
    EXPECT_DOUBLE_EQ(achan->samprate, kRecordRate) << "the record's rate replaces the wrapper's";

    Bytes mseed = mseedPacket(record);
    ASSERT_EQ(unstuffPkt("IU_ANMO_BHZ/MSEED", kLumoTime, mseed.data(), static_cast<int>(mseed.size()), &pkt), Pkt_wf);
    achan = static_cast<const PktChannel*>(list_get(pkt->channels, 0));
    // The MSEED header carries no segment type or calibration, so the channel keeps the marker '-'
    // and the calper of -1 that a new channel record has.
    EXPECT_STREQ(achan->segtype, "-");
    EXPECT_DOUBLE_EQ(achan->calper, -1.0);

    Bytes liss = liss2(record);
    ASSERT_EQ(unstuffPkt("IU_ANMO_BHZ/LISS", kLumoTime, liss.data(), static_cast<int>(liss.size()), &pkt), Pkt_wf);
    achan = static_cast<const PktChannel*>(list_get(pkt->channels, 0));
    EXPECT_EQ(pkt->version, 2);
    EXPECT_STREQ(achan->segtype, "Z");
    EXPECT_DOUBLE_EQ(achan->calper, 2.0);
    EXPECT_EQ(achan->nsamp, 244) << "the record's count replaces the wrapper's";

    Bytes shortLiss = liss27756(record);
    // The name has no suffix, so the type comes from bytes 4 to 7 alone; this only works because
    // 27756 equals the code 0x6C6C.
    ASSERT_EQ(unstuffPkt("IU_ANMO_BHZ", kLumoTime, shortLiss.data(), static_cast<int>(shortLiss.size()), &pkt), Pkt_wf)
        << "version 27756 is known by its type codes";
    achan = static_cast<const PktChannel*>(list_get(pkt->channels, 0));
    // The test expects 'V' here, as this header version holds no segment type letter of its own.
    EXPECT_STREQ(achan->segtype, "V");
    freePkt(pkt);
}

TEST(SeedPacketsTest, ATextRecordGivesContentSevenAndItsText) {
    Bytes record = packets::records("reference-testdata-text.mseed2").at(0);
    // Only this opening of the text is compared; its full length is checked separately.
    const std::string start = "I've seen things you people wouldn't believe.";
    for (const Wrapper& w : kWrappers) {
        Packet* pkt = nullptr;
        Bytes p = w.wrap(record);
        std::string name = std::string("XX_LOG/") + w.suffix;
        // A text record decodes as character content (Pkt_ch) in every wrapper, not as a waveform.
        ASSERT_EQ(unstuffPkt(name.c_str(), kLumoTime, p.data(), static_cast<int>(p.size()), &pkt), Pkt_ch) << w.suffix;
        ASSERT_NE(pkt->string, nullptr) << w.suffix;
        EXPECT_EQ(pkt->string_size, 235) << w.suffix;
        EXPECT_EQ(std::string(pkt->string).substr(0, start.size()), start) << w.suffix;
        EXPECT_EQ(std::strlen(pkt->string), 235u) << w.suffix;
        // The record's 235 "samples" are its text: no channel claims samples it has not.
        for (long c = 0; c < list_count(pkt->channels); ++c) {
            const auto* achan = static_cast<const PktChannel*>(list_get(pkt->channels, c));
            EXPECT_TRUE(achan->nsamp == 0 || (achan->data != nullptr && achan->nsamp <= achan->datasz))
                << w.suffix << ": nsamp " << achan->nsamp << ", datasz " << achan->datasz;
        }
        freePkt(pkt);
    }
}

// The record with its fixed header and its one blockette (1000) in little-endian order,
// as a little-endian logger writes them.
Bytes littleEndianHeader(Bytes record) {
    // Swaps the two bytes of each two-byte field of the fixed header and the blockette; the data
    // after the header is left as it was.
    for (int at : {20, 22, 28, 30, 32, 34, 44, 46, 48, 50}) std::swap(record.at(at), record.at(at + 1));
    // The four-byte field at 40 is reversed end to end: 40 with 43, then 41 with 42.
    std::swap(record.at(40), record.at(43));
    std::swap(record.at(41), record.at(42));
    record.at(53) = 0;  // word order
    return record;
}

TEST(SeedPacketsTest, ATextRecordWithALittleEndianHeaderGivesTheSameText) {
    const Bytes big = packets::records("reference-testdata-text.mseed2").at(0);
    std::string texts[2];
    int i = 0;
    // The original record and its little-endian copy are decoded in turn into texts[0] and
    // texts[1].
    for (const Bytes& record : {big, littleEndianHeader(big)}) {
        Packet* pkt = nullptr;
        Bytes p = seedPacket(record);
        ASSERT_EQ(unstuffPkt("XX_LOG/SEED", kLumoTime, p.data(), static_cast<int>(p.size()), &pkt), Pkt_ch) << i;
        ASSERT_NE(pkt->string, nullptr);
        // Exactly string_size bytes are copied, so the comparison covers the length the decoder
        // reported.
        texts[i++] = std::string(pkt->string, static_cast<size_t>(pkt->string_size));
        freePkt(pkt);
    }
    EXPECT_EQ(texts[1], texts[0]);
    EXPECT_EQ(texts[0].size(), 235u);
}

// A hook of another kind that tells when it is released.
int g_released = 0;
// Counts releases, so the test can see that the decoder frees a hook it did not make before
// installing its own.
void countRelease(void*) { ++g_released; }

TEST(SeedPacketsTest, TheRecordHandleIsKeptInTheHookReusedAndReplacesAForeignHook) {
    Packet* pkt = newPkt();
    // A hook with a pointer of its own, installed before any decode, as code outside the decoder
    // might leave it.
    pkt->pkthook = hook_new(countRelease);
    pkt->pkthook->p = &g_released;
    // Reset after installing, so only releases done by unstuffPkt are counted.
    g_released = 0;
    std::vector<Bytes> records = packets::records("reference-testdata-steim2.mseed2");
    Bytes first = seedPacket(records[0]);
    Bytes second = seedPacket(records[1]);
    ASSERT_EQ(unstuffPkt("X_Y/SEED", 0.0, first.data(), static_cast<int>(first.size()), &pkt), Pkt_wf);
    EXPECT_EQ(g_released, 1) << "the foreign hook was released";
    Hook* hook = pkt->pkthook;
    ASSERT_NE(hook, nullptr);
    // The record handle the first decode stored in its hook; the second decode must find and reuse
    // it.
    void* handle = hook->p;
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(unstuffPkt("X_Y/SEED", 0.0, second.data(), static_cast<int>(second.size()), &pkt), Pkt_wf);
    EXPECT_EQ(pkt->pkthook, hook);
    EXPECT_EQ(pkt->pkthook->p, handle) << "the second decode reuses the handle";
    // clrPkt empties the packet but leaves the hook, so a cleared Packet keeps its handle for the
    // next decode.
    clrPkt(pkt);
    EXPECT_EQ(pkt->pkthook, hook) << "clearing keeps the handle";
    freePkt(pkt);  // releases the handle (the leak checker of the sanitized build sees it)
}

TEST(SeedPacketsTest, RefusalsAndTheirMessages) {
    // Collects the messages, so each case can look for its own text.
    LogCapture log;
    Bytes record = packets::records("reference-testdata-steim1.mseed2").at(0);
    Packet* pkt = nullptr;
    struct Case {
        const char* name;
        Bytes packet;
        int result;
        const char* says;
    };
    Bytes cut = seedPacket(record);
    // One byte short: the wrapper leaves 511 bytes for a 512-byte record.
    cut.resize(cut.size() - 1);
    Bytes corrupt = seedPacket(record);
    // The offset 14 steps past seedPacket's header; flipping bit 0x40 of that word makes the
    // decoded samples disagree with it.
    corrupt[14 + 64 + 8] ^= 0x40;  // the last-sample word of the first Steim frame
    // 512 bytes of 'x' behind a valid wrapper: the wrapper header reads, but no record follows it.
    Bytes garbage = seedPacket(Bytes(512, 'x'));
    // The corrupt packet appears twice so that each of its two messages is checked on a run of its
    // own; LISS counts above 6700 and below zero are both refused.
    const Case cases[] = {
        {"XX_A/LISS", lissPacket(record, 27756, 6701), -1, "achan->nsamp=6701 (max seed=6700)"},
        {"XX_A/LISS", lissPacket(record, 27756, -1), -1, "achan->nsamp=-1 (max seed=6700)"},
        {"XX_A/LISS", lissPacket(record, 5, 10), -1, "unstuff_LISS: version 5 is not known"},
        {"XX_A/SEED", packets::bytes({1, 2, 3}), -1, "*stack* unstuff_SEED: read"},
        {"XX_A/MSEED", packets::bytes({1, 2, 3}), -1,
         "*stack* unstuff_MSEED: read 8 bytes, but only 3 bytes available."},
        {"XX_A/LISS", Bytes(10, 0), -1, "*stack* unstuff_LISS: read"},
        {"XX_A/SEED", cut, -1, "deseed: a record of 512 bytes in a packet that holds 511 for it"},
        {"XX_A/SEED", corrupt, -1, "Steim integrity check failed"},
        {"XX_A/SEED", corrupt, -1, "complaint: deseed: the record's samples do not decode (244 of 244 came out)"},
        {"XX_A/SEED", garbage, -1, "not a miniSEED record"},
    };
    for (const Case& c : cases) {
        log.clear();
        // The mark lets msglog_flush pass on only the messages of this case.
        int mark = msglog_mark();
        EXPECT_EQ(unstuffPkt(c.name, 0.0, c.packet.data(), static_cast<int>(c.packet.size()), &pkt), c.result)
            << c.says;
        // The messages since the mark are flushed before the search, so the captured text holds
        // what this case logged.
        msglog_flush(1, mark);
        EXPECT_NE(log.text().find(c.says), std::string::npos) << c.says << "\n" << log.text();
    }
    // One Packet served every case; it is freed once at the end.
    freePkt(pkt);
}

TEST(SeedPacketsTest, EncodersWriteTheirHeaderAndFail) {
    Packet* pkt = newPkt();
    // A one-channel packet holding just the fields the encoders read for naming and time.
    pkt->nchannels = 1;
    PktChannel* achan = newPktChannel();
    list_push(pkt->channels, achan);
    std::strcpy(achan->net, "IU");
    std::strcpy(achan->sta, "ANMO");
    std::strcpy(achan->chan, "BHZ");
    std::strcpy(achan->segtype, "V");
    achan->samprate = 20.0;
    achan->time = 1234.5;
    char* buffer = nullptr;
    int nbytes = 0;
    int size = 0;
    double time = 0.0;
    char srcname[PKT_SRCNAME_SIZE] = {};
    // Each of the three SEED-wrapping encoders is expected to fail with -1, yet still set the time
    // from the channel's time.
    for (const char* type : {"LISS", "SEED", "MSEED"}) {
        pkt->pkttype = suffix2pkttype(type);
        time = 0.0;
        EXPECT_EQ(stuffPkt(pkt, srcname, &time, &buffer, &nbytes, &size), -1) << type;
        EXPECT_DOUBLE_EQ(time, 1234.5) << type;
    }
    // nbytes holds what the last encoder, MSEED, left: its 8 header bytes.
    EXPECT_EQ(nbytes, 8) << "MSEED reports its 8 header bytes";
    EXPECT_STREQ(pkt->parts.src_sta, "ANMO");
    // The three calls share one output buffer, which is released once after the loop.
    std::free(buffer);
    freePkt(pkt);
}

}  // namespace
