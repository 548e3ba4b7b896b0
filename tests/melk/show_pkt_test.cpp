// The packet display: golden texts of each mode, the channel filter, the status word, the
// CD-1.1 dumps over whole and cut frames, and every mode over damaged and random packets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Packets_db.h"
#include "Pkt.h"
#include "blob/blob.h"
#include "cd11_fixtures.h"
#include "keld/byteorder.h"
#include "keld/msglog.h"
#include "log_capture.h"
#include "packet_fixtures.h"
#include "showPkt.h"
#include "tabdb/tabdb.h"

namespace {

using packets::Bytes;

// Every expected summary below shows this time at millisecond precision.
constexpr double kTime = 1559841960.0;  // 2019-157 17:26:00
// 0 and 99 are not among the named modes. The last test also runs the display with them.
const int kModes[] = {PKT_DUMP, PKT_UNSTUFF, PKT_NOSAMPLES, PKT_TERSE, PKT_PEEK, 0, 99};

// What a printer writes to a stream.
template <typename Print>
std::string captured(Print print) {
    // open_memstream grows text as the printer writes. text and size are read only after fclose
    // has finished the stream. The copy is made before free.
    char* text = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    print(stream);
    std::fclose(stream);
    std::string out(text, size);
    std::free(text);
    return out;
}

// id 7 and kTime are the defaults behind most golden texts. A null match means no channel filter
// is applied.
std::string shown(const std::string& srcname, const Bytes& b, int mode, const char* match = nullptr, int id = 7,
                  double time = kTime) {
    return captured([&](FILE* f) {
        showPktMatch(id, srcname.c_str(), time, b.data(), static_cast<int>(b.size()), f, match, mode);
    });
}

// A CPSCLHS packet of one 16-bit sample run per channel (samples 1..n, times 100 per channel).
Bytes waveform(const std::vector<std::string>& channels, int nsamp) {
    // b.resize(26) extends the fixed 18 leading bytes to 26, and the four big-endian 16-bit fields
    // are then written at 18 to 25. One channel of 25 samples gives 26 + 4 ("_BHZ") + 50 = 80
    // bytes, the size in the summaries below.
    Bytes b = packets::bytes({0, 0, 0, 0, 0x0B, 0xBA, 0x44, 0x54, 0x3F, 0xC0, 0, 0, 0x42, 0xC8, 0, 0, 0, 5});
    std::string names;
    for (const std::string& c : channels) names += "_" + c;
    b.resize(26);
    be16_put(b.data() + 18, static_cast<uint16_t>(nsamp));
    be16_put(b.data() + 20, static_cast<uint16_t>(channels.size()));
    be16_put(b.data() + 22, 0);
    be16_put(b.data() + 24, static_cast<uint16_t>(names.size()));
    b.insert(b.end(), names.begin(), names.end());
    for (size_t c = 0; c < channels.size(); ++c) {
        for (int i = 1; i <= nsamp; ++i) {
            // Channel c holds i + 100 * c, so channel 1's third sample is 103, written high byte
            // first as 0x00 0x67.
            int v = i + 100 * static_cast<int>(c);
            b.push_back(static_cast<char>(v >> 8));
            b.push_back(static_cast<char>(v));
        }
    }
    return b;
}

TEST(ShowPktTest, TheSummaryCutsALongNameAndKeepsTheFacts) {
    std::string name(63, 'N');
    char* text = strshowPkt(12345, name.c_str(), kTime, "ab", 2012);
    // The line is 95 characters: "#12345 '" (8) + 50 name characters + "': " (3) + a 21-character
    // time + " : " (3) + "2012 bytes" (10).
    EXPECT_EQ(std::string(text), "#12345 '" + name.substr(0, 50) + "': 2019-157 17:26:00.000 : 2012 bytes");
    EXPECT_EQ(std::strlen(text), 95u);
    std::free(text);
    text = strshowPkt(-2000000000, name.c_str(), kTime, "\xff", 2000000000);
    // A longer id and size and the stash marker take more room, so the name is cut to 30. The
    // total is again 14 + 30 + 3 + 21 + 3 + 24 = 95.
    EXPECT_EQ(std::string(text),
              "#-2000000000 '" + name.substr(0, 30) + "': 2019-157 17:26:00.000 : 2000000000 bytes *stash*");
    EXPECT_EQ(std::strlen(text), 95u);
    std::free(text);
    // A 40-character name is kept whole.
    text = strshowPkt(1, name.substr(0, 40).c_str(), kTime, "ab", 2);
    EXPECT_EQ(std::string(text), "#1 '" + name.substr(0, 40) + "': 2019-157 17:26:00.000 : 2 bytes");
    std::free(text);
    text = strshowPkt(3, "XX_A/CD11", kTime, "ab", 2);
    EXPECT_STREQ(text, "#3 'XX_A/CD11': 2019-157 17:26:00.000 : 2 bytes");
    std::free(text);
}

TEST(ShowPktTest, AStashPacketIsMarkedAndShownByMode) {
    // A first byte of 0xFF marks a stash packet. The other 19 bytes are its text.
    Bytes stash = packets::bytes({0xFF});
    std::string text = "stash of 19 bytes!!";
    stash.insert(stash.end(), text.begin(), text.end());
    ASSERT_EQ(stash.size(), 20u);
    // Terse mode prints only the summary with its stash marker.
    EXPECT_EQ(shown("XX_A/ch", stash, PKT_TERSE), "#7 'XX_A/ch': 2019-157 17:26:00.000 : 20 bytes *stash*\n");
    EXPECT_EQ(shown("XX_A/ch", stash, PKT_UNSTUFF),
              "#7 'XX_A/ch': 2019-157 17:26:00.000 : 20 bytes *stash*\n"
              "    stash packet\n"
              "stash of 19 bytes!!\n");
    EXPECT_EQ(shown("XX_A/ch", stash, PKT_PEEK),
              "#7 'XX_A/ch': 2019-157 17:26:00.000 : 20 bytes *stash*\n"
              "    stash packet\n"
              "00000000  73 74 61 73 68 20 6f 66 20 31 39 20 62 79 74 65  |stash of 19 byte|\n"
              "00000010  73 21 21 00                                      |s!!.|\n");
}

TEST(ShowPktTest, DumpModeWritesTheLumoLineAndTheBytes) {
    Bytes b = packets::bytes({'h', 'i', 0, 1});
    // Dump mode adds a line with the source name, the size and the time at seven decimals, then
    // the hex dump of every byte.
    EXPECT_EQ(shown("XX_A/raw", b, PKT_DUMP, nullptr, 9, 1559841960.25),
              "#9 'XX_A/raw': 2019-157 17:26:00.250 : 4 bytes\n"
              "#lumo x XX_A/raw 4 1559841960.2500000\n"
              "00000000  68 69 00 01                                      |hi..|\n");
}

TEST(ShowPktTest, SamplesAreLaidOutTenToALine) {
    Bytes b = waveform({"BHZ"}, 25);
    // The size of 80 bytes comes from the header, name and sample layout of waveform.
    const std::string summary = "#7 'XX_ABC/CPSCLHS': 2019-157 17:26:00.000 : 80 bytes\n";
    const std::string channel =
        "     0 : XX       ABC      BHZ               100.000/s calib=         1.5 calper= 0.000 segtype=V 25 samps "
        "Thu 2019-157 Jun 06 17:26:00.000000 - 17:26:00.250000\n";
    // Each sample is right-aligned in nine characters after a tab, ten to a line. The last line
    // holds the remaining five.
    EXPECT_EQ(shown("XX_ABC/CPSCLHS", b, PKT_UNSTUFF),
              summary + channel +
                  "\t        1        2        3        4        5        6        7        8        9       10\n"
                  "\t       11       12       13       14       15       16       17       18       19       20\n"
                  "\t       21       22       23       24       25\n");
    // Peek shows only the first line of samples.
    EXPECT_EQ(shown("XX_ABC/CPSCLHS", b, PKT_PEEK),
              summary + channel +
                  "\t        1        2        3        4        5        6        7        8        9       10\n");
    EXPECT_EQ(shown("XX_ABC/CPSCLHS", b, PKT_NOSAMPLES), summary + channel);
    EXPECT_EQ(shown("XX_ABC/CPSCLHS", b, PKT_TERSE), summary);

    // An end time a fraction of a microsecond before the next second is written as that
    // second: 25 samples at 100.0002/s from 17:26:00.75 end at 17:26:00.9999998.
    Bytes fast = b;
    // Offset 12 holds the rate: overwriting it moves the end time in the line checked below.
    befloat_put(fast.data() + 12, 100.0002f);
    EXPECT_NE(shown("XX_ABC/CPSCLHS", fast, PKT_NOSAMPLES, nullptr, 7, kTime + 0.75)
                  .find(" 25 samps Thu 2019-157 Jun 06 17:26:00.750000 - 17:26:01.000000\n"),
              std::string::npos)
        << shown("XX_ABC/CPSCLHS", fast, PKT_NOSAMPLES, nullptr, 7, kTime + 0.75);

    // showPktFullPrecisionTime returns the previous setting, so the second call restores it. Its
    // result of 1 confirms the first call took effect.
    int before = showPktFullPrecisionTime(1);
    // Doubles near this time step by 2^-22, about 2.4e-7. The double nearest kTime + 0.0000004 is
    // two steps above kTime, about 4.8e-7 above it, which prints at seven decimals as the .0000005
    // checked below.
    std::string full = shown("XX_ABC/CPSCLHS", b, PKT_NOSAMPLES, nullptr, 7, kTime + 0.0000004);
    EXPECT_EQ(showPktFullPrecisionTime(before), 1);
    EXPECT_NE(full.find("17:26:00.250000 (1559841960.0000005)\n"), std::string::npos) << full;
}

TEST(ShowPktTest, TheChannelFilterMatchesStationAndChannelAsAWhole) {
    Bytes b = waveform({"BHZ", "BHN", "LHZ"}, 2);
    auto channelLines = [](const std::string& text) {
        std::vector<std::string> chans;
        for (const char* c : {"BHZ", "BHN", "LHZ"}) {
            // Requiring six spaces after the name finds the padded channel column rather than
            // another occurrence of the same letters.
            if (text.find(std::string(c) + "      ") != std::string::npos) chans.push_back(c);
        }
        return chans;
    };
    // The filter is matched against the channel's STA_CHAN, such as ABC_BHZ.
    EXPECT_EQ(channelLines(shown("XX_ABC/CPSCLHS", b, PKT_NOSAMPLES, "ABC_BH.*")),
              (std::vector<std::string>{"BHZ", "BHN"}));
    EXPECT_EQ(channelLines(shown("XX_ABC/CPSCLHS", b, PKT_NOSAMPLES, "BH.*")), std::vector<std::string>{})
        << "the expression must match the whole STA_CHAN";
    EXPECT_EQ(channelLines(shown("XX_ABC/CPSCLHS", b, PKT_NOSAMPLES, "ABC_BH")), std::vector<std::string>{})
        << "a match must reach the end of STA_CHAN";
    // "LHZ" alone does not match "ABC_LHZ", so only BHZ is shown.
    EXPECT_EQ(channelLines(shown("XX_ABC/CPSCLHS", b, PKT_NOSAMPLES, "ABC_BHZ|LHZ")), std::vector<std::string>{"BHZ"})
        << "each alternative must match the whole STA_CHAN";
    // An empty filter and a null filter both show all three channels.
    EXPECT_EQ(channelLines(shown("XX_ABC/CPSCLHS", b, PKT_NOSAMPLES, "")).size(), 3u);
    EXPECT_EQ(channelLines(shown("XX_ABC/CPSCLHS", b, PKT_NOSAMPLES, nullptr)).size(), 3u);
    LogCapture log;
    // An invalid expression shows no channel and logs a message naming the expression.
    EXPECT_EQ(channelLines(shown("XX_ABC/CPSCLHS", b, PKT_NOSAMPLES, "(")).size(), 0u);
    EXPECT_NE(log.text().find("channel filter '(' is not a regular expression"), std::string::npos) << log.text();
}

TEST(ShowPktTest, TheStatusWordShowsItsNamedBitsCalibrationAndVoltage) {
    const unsigned char word[4] = {0x94, 0x00, 0x14, 0x00};  // bits 31, 28, 26; voltage 5
    // Bits are listed from the highest down, followed by the calibration line and the voltage.
    EXPECT_EQ(captured([&](FILE* f) { showStatusWord(f, word); }),
              "bit #31: dead channel from digitizer\n"
              "bit #28: calibration signal\n"
              "step calibration\n"
              "Digitizer Voltage: 0x5\n");
    const unsigned char low[4] = {0x00, 0x00, 0x03, 0x01};  // bits 0, 8, 9: no calibration
    // Bits 9 and 8 both print the **error** text.
    EXPECT_EQ(captured([&](FILE* f) { showStatusWord(f, low); }),
              "bit # 9: **error**\n"
              "bit # 8: **error**\n"
              "bit # 0: signature at digitizer\n"
              "Digitizer Voltage: 0x0\n");
}

// A CD-1 packet of one channel of three samples, made by the library's own encoder.
Bytes cd1Packet(const char* type, int signedFlag, const char* weather) {
    // Compression is turned off, so the display reports "not compressed" and the samples below are
    // printed as given.
    set_packet_compression(0);
    Packet* pkt = newPkt();
    pkt->pkttype = suffix2pkttype(type);
    std::strcpy(pkt->parts.src_net, "XX");
    std::strcpy(pkt->parts.src_sta, "ABC");
    std::strcpy(pkt->parts.src_chan, "BHZ");
    pkt->nchannels = 1;
    if (weather != nullptr) pkt->string = strdup(weather);
    PktChannel* achan = newPktChannel();
    list_push(pkt->channels, achan);
    std::strcpy(achan->net, "XX");
    std::strcpy(achan->sta, "ABC");
    std::strcpy(achan->chan, "BHZ");
    std::strcpy(achan->segtype, "V");
    achan->samprate = 20.0;
    achan->calib = 1.0;
    achan->calper = 1.0;
    achan->duration = 0.15;
    achan->time = kTime;
    achan->nsamp = 3;
    // The sample buffer holds 4 ints, while only 3 samples are declared in nsamp.
    achan->datasz = 4;
    achan->data = static_cast<int*>(std::calloc(4, sizeof(int)));
    achan->data[0] = 1;
    achan->data[1] = -2;
    achan->data[2] = 3;
    // iuser2 selects whether the packet counts as signed. Only a signed packet shows the signature
    // dump.
    achan->iuser2 = signedFlag;
    // These 40 bytes, 0 through 39, are the ones dumped as 00 through 27 in the signed case.
    for (int i = 0; i < 40; ++i) achan->cuser2[i] = static_cast<char>(i);
    const unsigned char status[4] = {0x94, 0x00, 0x14, 0x00};
    // The same status word as above, so both CD-1 cases end with the same status lines.
    std::memcpy(achan->cuser1, status, 4);
    char* buffer = nullptr;
    int nbytes = 0;
    int size = 0;
    double time = 0.0;
    char srcname[PKT_SRCNAME_SIZE] = {};
    // stuffPkt allocates the packet bytes, so they are copied out and freed along with the Packet.
    EXPECT_GE(stuffPkt(pkt, srcname, &time, &buffer, &nbytes, &size), 0) << type;
    Bytes out(buffer, buffer + nbytes);
    std::free(buffer);
    freePkt(pkt);
    return out;
}

TEST(ShowPktTest, CdOnePacketsShowWeatherFlagsSignatureAndStatusWord) {
    const std::string channel =
        "     0 : XX       ABC      BHZ               20.000/s calib=           1 calper= 1.000 segtype=V 3 samps "
        "Thu 2019-157 Jun 06 17:26:00.000000 - 17:26:00.150000\n";
    const std::string status =
        "bit #31: dead channel from digitizer\n"
        "bit #28: calibration signal\n"
        "step calibration\n"
        "Digitizer Voltage: 0x5\n";
    std::string cd1 = shown("XX_ABC/CD1", cd1Packet("CD1", 0, "windy"), PKT_UNSTUFF);
    // The summary line is skipped. The weather text comes first, then the channel, the flags, the
    // status word and the samples.
    EXPECT_EQ(cd1.substr(cd1.find('\n') + 1), "weather: windy\n" + channel + "not compressed, not signed\n" + status +
                                                  "\t        1       -2        3\n");
    // A signed CD-1S packet has no weather line and dumps its 40 signature bytes. No samples are
    // shown in this mode.
    std::string cd1s = shown("XX_ABC_BHZ/CD1S", cd1Packet("CD1S", 1, nullptr), PKT_NOSAMPLES);
    EXPECT_EQ(cd1s.substr(cd1s.find('\n') + 1),
              channel +
                  "not compressed, signed:\n"
                  "00000000  00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f  |................|\n"
                  "00000010  10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f  |................|\n"
                  "00000020  20 21 22 23 24 25 26 27                          | !\"#$%&'|\n" +
                  status);
}

// A db packet of a remark record of the schema "showdemo" (version 1, schema, record text).
Bytes remarkPacket(const std::string& record) {
    // One version byte, then the schema name and the record text, each ended by a NUL. The first
    // record below is 15 characters, so the packet is 1 + 9 + 16 = 26 bytes.
    Bytes packet = packets::bytes({1});
    std::string rest = std::string("showdemo") + '\0' + record + '\0';
    packet.insert(packet.end(), rest.begin(), rest.end());
    return packet;
}

TEST(ShowPktTest, ADatabaseRecordShowsItsTableAndTheFieldsThatAreNotEmpty) {
    std::string dir = ::testing::TempDir() + "show_db." + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    {
        std::FILE* schema = std::fopen((dir + "/showdemo.schema").c_str(), "w");
        ASSERT_NE(schema, nullptr);
        // Each field named in the schema becomes a column of the remark table.
        std::fputs("table remark primary\nfield commid\nfield remark\nfield lddate\n", schema);
        std::fclose(schema);
    }
    tabdb_set_schema_path(dir.c_str());
    // lddate is the empty string in this record, so it is not listed.
    EXPECT_EQ(shown("XX/db/remark", remarkPacket("1 \"not sent\" \"\""), PKT_UNSTUFF),
              "#7 'XX/db/remark': 2019-157 17:26:00.000 : 26 bytes\n"
              "    database row\n"
              "    Table remark\n"
              "    commid = '1'\n"
              "    remark = 'not sent'\n");
    // PEEK: the names, each padded or cut to its field's size, until the sizes pass 100.
    std::string longRemark(120, 'r');
    // The record is 3 + 120 + 8 = 131 characters, giving 1 + 9 + 132 = 142 bytes.
    EXPECT_EQ(shown("XX/db/remark", remarkPacket("12 " + longRemark + " 2019157"), PKT_PEEK),
              "#7 'XX/db/remark': 2019-157 17:26:00.000 : 142 bytes\n"
              "    database row\n"
              "    Table remark\n"
              "co     commid = '12'\n"
              "    remark = '" +
                  longRemark + "'\n");
    // The packet databases are closed before the schema path is reset and the folder is removed.
    close_temp_pkt_databases();
    tabdb_set_schema_path(nullptr);
    std::filesystem::remove_all(dir);
}

// A MSEED packet of the text record whose text is replaced by the given one.
Bytes textPacket(const std::string& text) {
    // The text fills the record from byte 56 and the rest is blanked with spaces, so the text must
    // fit in 456 bytes. The big-endian count at byte 30 is set to the text length.
    Bytes record = packets::records("reference-testdata-text.mseed2").at(0);
    EXPECT_LE(text.size(), 512u - 56u);
    std::fill(record.begin() + 56, record.end(), ' ');
    std::copy(text.begin(), text.end(), record.begin() + 56);
    be16_put(record.data() + 30, static_cast<uint16_t>(text.size()));
    // Eight zero bytes come before the 512-byte record, which gives the 520 bytes in the
    // summaries.
    Bytes p(8, 0);
    p.insert(p.end(), record.begin(), record.end());
    return p;
}

TEST(ShowPktTest, PeekTakesAtMostThreeLinesOfTheFirst250CharactersOfAText) {
    std::string letters;
    for (int i = 0; i < 300; ++i) letters += static_cast<char>('a' + i % 26);
    std::string out = shown("XX_LOG/MSEED", textPacket(letters), PKT_PEEK);
    // Of 300 letters, Peek shows the first 250 and then a tab and an ellipsis on their own line.
    EXPECT_EQ(out,
              "#7 'XX_LOG/MSEED': 2019-157 17:26:00.000 : 520 bytes\n"
              "    string packet\n"
              "    '" +
                  letters.substr(0, 250) + "\n\t...\n'\n");
    std::string lines = "one\ntwo\nthree\nfour\n" + std::string(280, 'x');
    // With line breaks, Peek stops after three lines, before the 250-character limit is reached.
    EXPECT_EQ(shown("XX_LOG/MSEED", textPacket(lines), PKT_PEEK),
              "#7 'XX_LOG/MSEED': 2019-157 17:26:00.000 : 520 bytes\n"
              "    string packet\n"
              "    'one\ntwo\nthree'\n");
    EXPECT_EQ(shown("XX_LOG/MSEED", textPacket("short text"), PKT_UNSTUFF),
              "#7 'XX_LOG/MSEED': 2019-157 17:26:00.000 : 520 bytes\n"
              "    string packet\n"
              "    'short text'\n");
}

TEST(ShowPktTest, AFileFragmentIsWrittenToTheGivenStream) {
    // The size is 9 + 16 digest bytes + 12 = 37.
    Bytes b = packets::bytes({1, 0, 0, 0x01, 0xA4, 0, 0, 0, 0});  // version 1, mode 0644, sequence 0
    for (int i = 0; i < 16; ++i) b.push_back(static_cast<char>(0xF0 + i));
    Bytes rest = packets::bytes({0, 0, 0, 8, 'n', 'a', 'm', 'e', '.', 't', 'x', 't'});
    b.insert(b.end(), rest.begin(), rest.end());
    // The id comes from the last part of the source name. The mode bytes are shown as the octal
    // 644.
    EXPECT_EQ(shown("XX_A/xfer/job42", b, PKT_UNSTUFF),
              "#7 'XX_A/xfer/job42': 2019-157 17:26:00.000 : 37 bytes\n"
              "    id       = job42\n"
              "    sequence =        0\n"
              "    filename   = name.txt\n"
              "    mode       =      644\n"
              "    digest   = f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff    ndata    =        8\n");
    Bytes closing = b;
    // Byte 8 is the sequence, now 2. The name is dropped and the four bytes after the digest are
    // zeroed. The display then leaves out the filename and the mode and marks the trailer.
    closing[8] = 2;
    closing.resize(29);
    std::memset(closing.data() + 25, 0, 4);
    EXPECT_EQ(shown("XX_A/xfer/job42", closing, PKT_UNSTUFF),
              "#7 'XX_A/xfer/job42': 2019-157 17:26:00.000 : 29 bytes\n"
              "    id       = job42\n"
              "    sequence =        2\n"
              "    digest   = f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff    *trailer packet*\n");
}

// A one-channel CD-1.1 body whose subframe holds 13 data bytes.
Bytes cd11Body() {
    // Each field is written big-endian in the order kCd11BodyDump lists them, so the two texts can
    // be compared line for line.
    Bytes b;
    auto i32 = [&](int32_t v) {
        char w[4];
        be32_put(w, static_cast<uint32_t>(v));
        b.insert(b.end(), w, w + 4);
    };
    auto text = [&](const std::string& t) { b.insert(b.end(), t.begin(), t.end()); };
    i32(1);
    i32(10000);
    text("2019157 17:26:00.000");
    i32(10);
    text(std::string("ABC\0\0BHZ00", 10));
    // Two NUL bytes pad the 10-byte channel string to 12. The dump shows them as a second line of
    // empty names.
    text(std::string(2, '\0'));
    // start marks the channel_length field, which can only be filled in once the subframe is
    // complete.
    size_t start = b.size();
    i32(0);  // channel_length, set below
    i32(0);
    b.insert(b.end(), {0, 1, 0, 1});
    text(std::string("ABC\0\0BHZ00s4", 12));
    i32(0x3F800000);  // calib 1.0
    i32(0x40000000);  // calper 2.0
    text("2019157 17:26:00.000");
    i32(10000);
    i32(3);
    i32(32);
    b.insert(b.end(), {1, 0x10, 0x20, 0x30, 0x40, 0, 0, 0});
    text("2019157 17:25:59.000");
    i32(-7);
    i32(13);
    for (int i = 0; i < 13; ++i) b.push_back(static_cast<char>(i));
    // Three zero bytes pad the 13 data bytes to 16.
    b.insert(b.end(), {0, 0, 0});
    i32(5);
    i32(0);
    i32(2);
    b.insert(b.end(), {static_cast<char>(0xAB), static_cast<char>(0xCD)});
    // The length counts the bytes after its own four, which gives the 126 shown in the dump.
    be32_put(b.data() + start, static_cast<uint32_t>(b.size() - start - 4));
    return b;
}

// Each line gives a field's name, its bytes in hex and its value. The channel description and the
// status data are then broken down into their parts.
const char kCd11BodyDump[] =
    "P: New CD11 packet\n"
    "P: number_of_channels   : 00 00 00 01 (1)\n"
    "P: frame_time_length    : 00 00 27 10 (10000)\n"
    "P: nominal_time      : 32 30 31 39 31 35 37 20 31 37 3a 32 36 3a 30 30 2e 30 30 30 (2019157 17:26:00.000)\n"
    "P: channel_string_count : 00 00 00 0a (10)\n"
    "P: channel_string       : 41 42 43 00 00 42 48 5a 30 30 ('ABC', 'BHZ', '00')\n"
    "P:                        00 00 ('', '', '')\n"
    "P: sub-channel frame    : 0\n"
    "P: New CD11S packet\n"
    "P: channel_length       : 00 00 00 7e (126)\n"
    "P: authentication_offset: 00 00 00 00 (0)\n"
    "P: channel_description  : 00 01 00 01 41 42 43 00 00 42 48 5a 30 30 73 34 3f 80 00 00 40 00 00 00\n"
    "P:    authentication    : 0\n"
    "P:    compression       : 1\n"
    "P:    sensor_type       : 0\n"
    "P:    option_flag       : 1\n"
    "P:    site_name         : ABC\n"
    "P:    channel_name      : BHZ\n"
    "P:    location_name     : 00\n"
    "P:    data_format       : s4\n"
    "P:    calib             : 1.000000\n"
    "P:    calper            : 2.000000\n"
    "P: time_stamp           : 32 30 31 39 31 35 37 20 31 37 3a 32 36 3a 30 30 2e 30 30 30 (2019157 17:26:00.000)\n"
    "P: subframe_time_length : 00 00 27 10 (10000)\n"
    "P: samples              : 00 00 00 03 (3)\n"
    "P: channel_status_size  : 00 00 00 20 (32)\n"
    "P: channel_status_data  : 01 10 20 30 40 00 00 00 32 30 31 39 31 35 37 20 31 37 3a 32 35 3a 35 39 2e 30 30 30 ff "
    "ff ff f9\n"
    "P:    format            : 1\n"
    "P:    data_status       : 0x10\n"
    "P:    channel_security  : 0x20\n"
    "P:    miscellaneous_status: 0x30\n"
    "P:    voltage_indicator : 0x40\n"
    "P:    last_gps_time     : 32 30 31 39 31 35 37 20 31 37 3a 32 35 3a 35 39 2e 30 30 30 (2019157 17:25:59.000)\n"
    "P:    clock_drift       : ff ff ff f9 (-7)\n"
    "P: data_size            : 00 00 00 0d (13)\n"
    "P: channel_data         : 00 01 02 03 04 05 06 07 08 09 0a 0b 0c\n"
    "P: subframe_count       : 00 00 00 05 (5)\n"
    "P: authentication_key   : 00 00 00 00 (0)\n"
    "P: authentication_size  : 00 00 00 02 (2)\n"
    "P: authentication_value : ab cd\n";

TEST(ShowPktTest, ACd11BodyIsDumpedFieldByFieldAndThirteenDataBytesStepSixteen) {
    Bytes body = cd11Body();
    // The unbounded and the bounded form must produce the same text when the bound is the whole
    // body.
    EXPECT_EQ(captured([&](FILE* f) { cd11_show(f, body.data(), "P"); }), kCd11BodyDump);
    EXPECT_EQ(captured([&](FILE* f) { cd11_show_bounded(f, body.data(), static_cast<long>(body.size()), "P"); }),
              kCd11BodyDump);
    LogCapture log;
    // 44 = 4 + 4 + 20 + 4 + 12 is where the subframe starts in this body.
    cd11s_show(nullptr, body.data() + 44, "N");
    EXPECT_NE(log.text().find("notice: N: authentication_value : ab cd"), std::string::npos)
        << "a null stream sends the lines to the message log\n"
        << log.text();
}

// The walk of the two-argument form counts in 64 bits: the largest channel-string count
// with its padding is 2^31 + 2 bytes, not a negative length.
TEST(ShowPktTest, TheAnnouncedBodyLengthOfTheLargestStringCountDoesNotOverflow) {
    Bytes body = cd11Body();
    // With one subframe, the announced length equals the bytes actually built.
    EXPECT_EQ(cd11AnnouncedBody(body.data()), static_cast<int64_t>(body.size()));
    be32_put(body.data(), 0);  // no subframes
    for (uint32_t count : {0x7FFFFFFFu, 0x7FFFFFFDu}) {
        be32_put(body.data() + CD11_BODY_CHANNEL_STRING_COUNT_OFFSET, count);
        // The expected length is the strings offset plus count + count % 4, the same rule
        // oneChannelCd11 uses to find the first subframe.
        EXPECT_EQ(cd11AnnouncedBody(body.data()), CD11_BODY_CHANNEL_STRINGS_OFFSET + int64_t{count} + count % 4)
            << count;
    }
}

TEST(ShowPktTest, ACutBodyIsDumpedUpToTheCutAndSaysWhatIsMissing) {
    Bytes body = cd11Body();
    // Every length from 0 bytes up to one byte short of the body is tried.
    for (size_t n = 0; n < body.size(); ++n) {
        Bytes cut(body.begin(), body.begin() + static_cast<long>(n));  // exactly n bytes for the sanitizers
        std::string out =
            captured([&](FILE* f) { cd11_show_bounded(f, cut.data(), static_cast<long>(cut.size()), "P"); });
        EXPECT_NE(out.find(" bytes, only "), std::string::npos) << n << "\n" << out;
        // Everything before the last "P: ***" line must be identical to the start of the
        // whole-body dump.
        EXPECT_EQ(std::string(kCd11BodyDump).compare(0, out.rfind("P: ***"), out, 0, out.rfind("P: ***")), 0)
            << "the lines before the cut are those of the whole body, at " << n;
    }
    std::string out = captured([&](FILE* f) { cd11_show_bounded(f, body.data(), 80, "P"); });
    // 80 bytes leave 28 after the subframe's start at 44 and its two 4-byte words. The description
    // (24 bytes) and the time stamp (20 bytes) need 44.
    EXPECT_NE(out.find("P: *** channel_description and time_stamp needs 44 bytes, only 28 left ***\n"),
              std::string::npos)
        << out;
}

// A CD11 packet of the first channel of a real fixture frame: the frame's header with one
// channel, its first channel string and its first subframe as they came.
Bytes oneChannelCd11() {
    Bytes body = fixtures::bodyOf(fixtures::readFile(fixtures::framesDir() / "BOSA-3min" / "6224716.cd11"));
    // The channel-string count sits at byte 28, and the first subframe follows the strings at 32 +
    // count + count % 4.
    int32_t count = static_cast<int32_t>(be32_get(body.data() + 28));
    size_t first = 32 + static_cast<size_t>(count + count % 4);
    size_t length = 4 + be32_get(body.data() + first);
    // The first 42 bytes are the 32-byte header plus the first 10-byte channel string.
    Bytes one(body.begin(), body.begin() + 42);
    be32_put(one.data(), 1);
    be32_put(one.data() + 28, 10);
    // The channel count becomes 1 and the string count 10. Two zero bytes pad the strings to 12.
    one.resize(44, 0);
    one.insert(one.end(), body.begin() + static_cast<long>(first), body.begin() + static_cast<long>(first + length));
    // The packet header is a 4-byte channel count at offset 4 and one 48-byte channel entry. Net,
    // station, channel, location and segtype sit at 0, 8, 24, 40 and 44 within the entry.
    Bytes packet(8 + 48, 0);
    be32_put(packet.data() + 4, 1);
    std::memcpy(packet.data() + 8, "IM", 2);
    std::memcpy(packet.data() + 16, "BOSA1", 5);
    std::memcpy(packet.data() + 32, "SHZ", 3);
    std::memcpy(packet.data() + 48, "US", 2);
    std::memcpy(packet.data() + 52, "V", 1);
    packet.insert(packet.end(), one.begin(), one.end());
    return packet;
}

std::string goldenPath(const std::string& mode) {
    return std::string(TARVO_TEST_DATA) + "/show/BOSA-one-channel." + mode + ".txt";
}

TEST(ShowPktTest, AFixtureCd11PacketInEachMode) {
    Bytes packet = oneChannelCd11();
    const std::pair<const char*, int> modes[] = {{"terse", PKT_TERSE},
                                                 {"dump", PKT_DUMP},
                                                 {"nosamples", PKT_NOSAMPLES},
                                                 {"peek", PKT_PEEK},
                                                 {"unstuff", PKT_UNSTUFF}};
    for (const auto& [name, mode] : modes) {
        LogCapture log;
        // Time 0.0 puts the epoch in the summary of each golden text.
        std::string out = shown("IM_BOSA1/CD11", packet, mode, nullptr, 7, 0.0);
        // When TARVO_WRITE_GOLDEN is set, the golden file is rewritten from this output before the
        // comparison, so the comparison then passes by construction.
        if (std::getenv("TARVO_WRITE_GOLDEN") != nullptr) {
            std::FILE* f = std::fopen(goldenPath(name).c_str(), "w");
            std::fputs(out.c_str(), f);
            std::fclose(f);
        }
        Bytes golden = packets::readFile(goldenPath(name));
        EXPECT_EQ(out, std::string(golden.begin(), golden.end())) << name;
        // The display must log nothing for an intact packet.
        EXPECT_EQ(log.text(), "") << name;
    }
}

// Record i of a miniSEED fixture behind a wrapper header.
Bytes wrappedRecord(const Bytes& header, const std::string& file, size_t i) {
    Bytes packet = header;
    Bytes record = packets::records(file).at(i);
    packet.insert(packet.end(), record.begin(), record.end());
    return packet;
}

// Block i of a GCF fixture as a packet of the block alone (big-endian byte-order code).
Bytes gcfBlock(const std::string& file, size_t i) {
    Bytes blocks = packets::readFile(std::filesystem::path(TARVO_TEST_DATA) / "gcf" / file);
    // The block is cut out at 1024 * i and padded with zeros to 1063 bytes. Byte 1060 is the
    // byte-order code.
    Bytes packet(blocks.begin() + static_cast<long>(1024 * i), blocks.begin() + static_cast<long>(1024 * (i + 1)));
    packet.resize(1063, 0);
    packet[1060] = 1;
    return packet;
}

// What the lumo tool's dump prints by default for real records and blocks of the other
// families, each with the source name and time its writer gives it: the record's start.
TEST(ShowPktTest, FixtureSeedAndGcfPacketsAsTheLumoToolDumpsThem) {
    constexpr double kRecordStart = 1336780800.0;  // 2012-133 00:00:00
    constexpr double kBlockDay = 1464912000.0;     // 2016-155 00:00:00
    // SEED wrapper: version 1, segtype V, rate 40, calib 0.5, calper 1.25.
    const Bytes seedHeader = packets::bytes({1, 'V', 0x42, 0x20, 0, 0, 0x3F, 0, 0, 0, 0x3F, 0xA0, 0, 0});
    struct Case {
        const char* golden;
        const char* srcname;
        double time;
        Bytes packet;
    };
    const Case cases[] = {
        {"TEST-steim1-record0", "XX_TEST_BHZ/MSEED", kRecordStart,
         wrappedRecord(Bytes(8, 0), "reference-testdata-steim1.mseed2", 0)},
        // A record that continues a stream, little-endian words, behind the SEED header.
        {"TEST-steim2-LE-record1", "XX_TEST_BHZ/SEED", kRecordStart + 6.175,
         wrappedRecord(seedHeader, "reference-testdata-steim2-LE.mseed2", 1)},
        {"TEST-text-record0", "XX_TEST_LOG/MSEED", kRecordStart,
         wrappedRecord(Bytes(8, 0), "reference-testdata-text.mseed2", 0)},
        {"6018-1955n-block0", "XX_6018_HHN/GCF", kBlockDay + 71700, gcfBlock("20160603_1955n.gcf", 0)},
        // 500 samples a second: a rate code of the digitisers' own table.
        {"6018-1910n-block0", "XX_6018_HHN/GCF", kBlockDay + 69000, gcfBlock("20160603_1910n.gcf", 0)},
    };
    for (const Case& c : cases) {
        // The golden file for each case is chosen by name, and TARVO_WRITE_GOLDEN rewrites it as
        // in the fixture test above.
        std::string path = std::string(TARVO_TEST_DATA) + "/show/" + c.golden + ".unstuff.txt";
        LogCapture log;
        std::string out = shown(c.srcname, c.packet, PKT_UNSTUFF, nullptr, 7, c.time);
        if (std::getenv("TARVO_WRITE_GOLDEN") != nullptr) {
            std::FILE* f = std::fopen(path.c_str(), "w");
            ASSERT_NE(f, nullptr) << path;
            std::fputs(out.c_str(), f);
            std::fclose(f);
        }
        Bytes golden = packets::readFile(path);
        EXPECT_EQ(out, std::string(golden.begin(), golden.end())) << c.golden;
        EXPECT_EQ(log.text(), "") << c.golden;
    }
}

TEST(ShowPktTest, ACd11sPacketDumpsItsSubframeFromByteTwenty) {
    Bytes cd11 = oneChannelCd11();
    Bytes packet =
        packets::bytes({0, 'V', 2, 0, 0x42, 0x20, 0, 0, 0x3F, 0x80, 0, 0, 0x3F, 0x80, 0, 0, 0x41, 0x20, 0, 0});
    // The subframe starts after the 8 + 48 packet header and the 44-byte body header of the
    // one-channel packet.
    packet.insert(packet.end(), cd11.begin() + 8 + 48 + 44, cd11.end());
    std::string out = shown("IM_BOSA1_SHZ_US/CD11S", packet, PKT_NOSAMPLES, nullptr, 7, 0.0);
    Bytes golden = packets::readFile(goldenPath("nosamples"));
    std::string subframe(golden.begin(), golden.end());
    // From its CD11S line onward, the golden nosamples text must match the end of this output.
    subframe = subframe.substr(subframe.find("       : New CD11S packet\n"));
    ASSERT_GT(out.size(), subframe.size());
    EXPECT_EQ(out.substr(out.size() - subframe.size()), subframe) << out;
    EXPECT_NE(out.find("     0 : IM       BOSA1    SHZ      US       40.000/s "), std::string::npos) << out;
}

TEST(ShowPktTest, ACompressedCd11PacketIsShownFromItsExpansion) {
    Bytes packet = oneChannelCd11();
    Blob frame{nullptr, 0, 0};
    // blob_compress allocates frame.data, so the bytes are copied out and the allocation is freed.
    ASSERT_EQ(blob_compress(packet.data(), static_cast<int>(packet.size()), &frame), BLOB_OK);
    Bytes compressed(frame.data, frame.data + frame.nbytes);
    std::free(frame.data);
    std::string plain = shown("IM_BOSA1/CD11", packet, PKT_PEEK, nullptr, 7, 0.0);
    std::string expanded = shown("IM_BOSA1/CD11", compressed, PKT_PEEK, nullptr, 7, 0.0);
    std::string summary =
        "#7 'IM_BOSA1/CD11': 1970-001 00:00:00.000 : " + std::to_string(compressed.size()) + " bytes\n";
    ASSERT_EQ(expanded.rfind(summary, 0), 0u) << expanded;
    // Only the summary's size differs: everything after it matches the display of the plain
    // packet.
    EXPECT_EQ(expanded.substr(summary.size()), plain.substr(plain.find('\n') + 1));
}

// Every frame of the fixtures as a CD11 packet: all channels, their samples and the frame.
TEST(ShowPktTest, EveryFixtureFrameShowsItsChannelsSamplesAndFields) {
    for (const auto& path : fixtures::frameFiles()) {
        Bytes body = fixtures::bodyOf(fixtures::readFile(path));
        int32_t n = static_cast<int32_t>(be32_get(body.data()));
        // One 48-byte entry is built per channel.
        Bytes packet(8 + 48 * static_cast<size_t>(n), 0);
        be32_put(packet.data() + 4, static_cast<uint32_t>(n));
        for (int32_t i = 0; i < n; ++i) {
            // Each channel string is 10 bytes from offset 32. Its first 5 bytes go to the entry's
            // station at 8, and the next 3 to the channel at 24.
            std::memcpy(packet.data() + 8 + 48 * i + 8, body.data() + 32 + 10 * i, 5);
            std::memcpy(packet.data() + 8 + 48 * i + 24, body.data() + 32 + 10 * i + 5, 3);
        }
        packet.insert(packet.end(), body.begin(), body.end());
        LogCapture log;
        std::string out = shown("IM_STA/CD11", packet, PKT_UNSTUFF);
        auto count = [&](const std::string& what) {
            size_t k = 0;
            for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++k;
            return k;
        };
        EXPECT_EQ(count(" 400 samps "), static_cast<size_t>(n)) << fixtures::frameName(path);
        // "\t " counts sample lines: each 400-sample channel gives 40 lines of ten.
        EXPECT_EQ(count("\t "), static_cast<size_t>(n) * 40) << "40 lines of 10 samples a channel";
        EXPECT_EQ(count(": New CD11S packet\n"), static_cast<size_t>(n));
        EXPECT_EQ(count(": authentication_value : "), static_cast<size_t>(n));
        // No "***" may appear, so no field ran short.
        EXPECT_EQ(out.find("***"), std::string::npos) << out;
        EXPECT_EQ(log.text(), "") << fixtures::frameName(path);
    }
}

// Every packet the tests know, whole and cut, under every type and mode: the display must
// stay inside the bytes (the sanitized build checks) and always print its summary.
TEST(ShowPktTest, EveryModeOverDamagedAndRandomPacketsIsClean) {
    std::vector<std::pair<std::string, Bytes>> samples = {{"XX_ABC/CPSCLHS", waveform({"BHZ", "BHN"}, 12)},
                                                          {"XX_A/CBBHS", packets::form3549()},
                                                          {"XX_A/QCDAT", packets::qcdat48()},
                                                          {"XX_A/B3S2DP", packets::b3s2dp(8)},
                                                          {"XX_LOG/MSEED", textPacket("some text")}};
    Bytes record = packets::records("reference-testdata-steim2.mseed2").at(0);
    // Fourteen zero bytes stand before the record as the SEED wrapper.
    Bytes seed(14, 0);
    seed.insert(seed.end(), record.begin(), record.end());
    samples.emplace_back("XX_A/SEED", seed);
    for (const auto& path : fixtures::frameFiles()) {
        Bytes body = fixtures::bodyOf(fixtures::readFile(path));
        Bytes cd11(8 + 48, 0);
        // The low byte of the big-endian count at offset 4 is set, so the packet claims one
        // channel.
        cd11[7] = 1;
        cd11.insert(cd11.end(), body.begin(), body.end());
        samples.emplace_back("XX_BOSA/CD11", cd11);
        // The same body is also shown under the CD11S type.
        samples.emplace_back("XX_BOSA/CD11S", body);
    }
    // Real blocks and records of other formats, under every packet type.
    for (const char* file : {"20160603_1910n.gcf", "20160603_1955n.gcf"}) {
        Bytes blocks = packets::readFile(std::filesystem::path(TARVO_TEST_DATA) / "gcf" / file);
        // Only whole 1024-byte blocks are taken, and each is shown under every packet type.
        for (size_t at = 0; at + 1024 <= blocks.size(); at += 1024) {
            samples.emplace_back(
                "", Bytes(blocks.begin() + static_cast<long>(at), blocks.begin() + static_cast<long>(at + 1024)));
        }
    }
    for (const auto& entry : std::filesystem::directory_iterator(packets::miniseedDir())) {
        if (entry.path().extension() == ".mseed2") samples.emplace_back("", packets::readFile(entry.path()));
    }
    // The fixed seed gives the same noise on every run, so a failure can be reproduced.
    std::mt19937 random(20261212);
    for (int i = 0; i < 40; ++i) {
        Bytes noise(static_cast<size_t>(random() % 300), 0);
        for (char& c : noise) c = static_cast<char>(random());
        samples.emplace_back("", noise);
    }
    LogCapture quiet;  // the decoders' and the display's complaints
    FILE* sink = std::fopen("/dev/null", "w");
    ASSERT_NE(sink, nullptr);
    int mark = msglog_mark();
    for (const auto& [name, whole] : samples) {
        // When a cut is larger than a short sample, std::min below clamps it to the whole sample.
        std::vector<size_t> cuts = {whole.size(), whole.size() / 2, whole.size() > 0 ? whole.size() - 1 : 0, 8, 1, 0};
        for (size_t cut : cuts) {
            Bytes b(whole.begin(), whole.begin() + static_cast<long>(std::min(cut, whole.size())));
            for (int row = 0; row < nPktList; ++row) {
                // A sample without a name runs under the suffix of every row of PktList. A named
                // sample runs only under its own name, which the break below enforces.
                std::string srcname = name.empty() ? std::string("XX_A/") + PktList[row].suffix : name;
                for (int mode : kModes) {
                    // The filter "A_.*" is applied in every call.
                    showPktMatch(1, srcname.c_str(), kTime, b.data(), static_cast<int>(b.size()), sink, "A_.*", mode);
                }
                if (!name.empty()) break;
            }
        }
        // After each sample, the messages logged since the mark are flushed.
        msglog_flush(0, mark);
    }
    std::fclose(sink);
    // An empty packet still prints its summary with 0 bytes.
    EXPECT_EQ(shown("XX_A/CD11", Bytes(), PKT_UNSTUFF).rfind("#7 'XX_A/CD11': 2019-157 17:26:00.000 : 0 bytes\n", 0),
              0u);
}

}  // namespace
