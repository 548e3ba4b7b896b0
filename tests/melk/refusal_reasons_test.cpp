// Every refusal of unstuffPkt names its reason, once: the seed packets of every row, cut
// short and with single bytes changed, refused for whatever reason, each give one line that
// names it (the families' reasons one by one are in their own tables: waveform_codecs_test,
// db_packets_test, packets_seed_test).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Packets_db.h"
#include "Pkt.h"
#include "fuzz/packet_seeds.h"
#include "melk_test_util.h"
#include "seed_schema.h"
#include "tabdb/tabdb.h"

namespace fs = std::filesystem;

namespace {

using melktest::Logged;
using melktest::unstuffLogged;
using Bytes = std::vector<char>;

struct Seed {
    std::string srcname;
    Bytes bytes;
};

// The seed packets as the dispatch meets them (compressed-selector seeds left out: they
// carry the same packets).
std::vector<Seed> seeds() {
    std::vector<Seed> out;
    for (const auto& entry : fs::directory_iterator(MELK_FUZZ_SEEDS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        Bytes file((std::istreambuf_iterator<char>(in)), {});
        if (file.size() < 2 || (uint8_t(file[0]) & ~kSeedRowBits) != 0) continue;
        const int row = uint8_t(file[0]);
        std::string srcname =
            row < nPktList && PktList[row].suffix[0] == '\0' ? "XX_STA_BHZ_00" : seed_srcname(uint8_t(row));
        out.push_back(Seed{srcname, Bytes(file.begin() + 1, file.end())});
    }
    return out;
}

std::vector<std::string> linesOf(const std::string& log) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        lines.push_back(log.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// "" when the lines of a refusal name its reason once: the first line names it; a line
// after it may only be a complaint, or say which called step failed ("f() error.", as the
// CD-1.1 decoders report a subframe or a time they could not read); no line twice.
std::string reasonFault(const std::vector<std::string>& lines) {
    if (lines.empty()) return "no reason given";
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].find(": complaint: ") == std::string::npos && !endsWith(lines[i], ") error."))
            return "a second reason: " + lines[i];
        for (size_t k = 0; k < i; ++k)
            if (lines[k] == lines[i]) return "given twice: " + lines[i];
    }
    return "";
}

// Changed copies of a packet: every shorter length, and single bytes set to values that
// break counts, lengths, versions and codes.
std::vector<Bytes> variants(const Bytes& packet) {
    std::vector<Bytes> out;
    const size_t size = packet.size();
    for (size_t n = 0; n < size; n += n < 512 ? 1 : 7) out.emplace_back(packet.begin(), packet.begin() + long(n));
    for (size_t at = 0; at < size; at += at < 256 ? 1 : 11) {
        for (unsigned char value : {0x00, 0xFF, 0x80, 0x7F}) {
            if (uint8_t(packet[at]) == value) continue;
            Bytes changed = packet;
            changed[at] = char(value);
            out.push_back(changed);
        }
        Bytes flipped = packet;
        flipped[at] = char(flipped[at] ^ 0x01);
        out.push_back(flipped);
    }
    return out;
}

TEST(RefusalReasons, EveryRefusalOfASeedPacketNamesOneReason) {
    melktest::SeedSchema schema("refusal_reasons_test");
    long refusals = 0;
    long failures = 0;
    Packet* pkt = nullptr;
    for (const Seed& seed : seeds()) {
        for (const Bytes& bytes : variants(seed.bytes)) {
            Logged got = unstuffLogged(seed.srcname.c_str(), 1.7e9, bytes, &pkt);
            if (got.result >= 0) continue;
            ++refusals;
            const std::string fault = reasonFault(linesOf(got.log));
            if (!fault.empty() && ++failures <= 10) {
                ADD_FAILURE() << seed.srcname << ", " << bytes.size() << " bytes: " << fault << "\n" << got.log;
            }
        }
    }
    freePkt(pkt);
    EXPECT_GT(refusals, 10000) << "the changes no longer reach the decoders' refusals";
    EXPECT_EQ(failures, 0);
}

}  // namespace
