// Every prefix of every seed packet of the text, parameter-file, database, grid,
// floating-point and GCF types is decoded from a buffer of exactly its size: a prefix is
// refused or decodes, and never reads past its bytes (the sanitizer build catches that).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Packets_db.h"
#include "Pkt.h"
#include "fuzz/packet_seeds.h"
#include "melk_test_util.h"
#include "tabdb/tabdb.h"

namespace fs = std::filesystem;

namespace {

// The seeds cut here: real packets of these types.
constexpr const char* kSeeds[] = {"gcf-100hz", "gcf-500hz-le", "gcf-500hz-v1", "gcfs",  "pf",           "cmd-v0",
                                  "db",        "db-v0",        "ch",           "log",   "log-by-codes", "msg",
                                  "gr",        "flt-v0",       "flt-v1-two",   "flt-v2"};

// Types whose every proper prefix must be refused.
bool prefixes_refused(const std::string& type) { return type == "gr" || type == "flt" || type == "log"; }

// The type a seed selector names: the row's name, "log" past the last row (found by its codes).
std::string type_of(uint8_t selector) {
    if (selector & ~kSeedRowBits) return "";
    const int row = selector & kSeedRowBits;
    return row < nPktList ? PktList[row].name : "log";
}

TEST(PacketPrefixes, EveryPrefixOfEverySeedIsRefusedOrDecodedWithinItsBytes) {
    const fs::path dir = fs::temp_directory_path() / ("packet_prefix_test." + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / (std::string(kSeedSchemaName) + ".schema")) << kSeedSchema;
    tabdb_set_schema_path(dir.c_str());
    melktest::LogCapture log;

    int seeds = 0;
    for (const char* seed : kSeeds) {
        const fs::path path = fs::path(MELK_FUZZ_SEEDS) / seed;
        std::ifstream in(path, std::ios::binary);
        std::vector<char> file((std::istreambuf_iterator<char>(in)), {});
        ASSERT_GE(file.size(), 2u) << path;
        const uint8_t selector = uint8_t(file[0]);
        const std::string name = type_of(selector);
        const std::string srcname = seed_srcname(selector);
        const std::vector<char> packet(file.begin() + 1, file.end());
        seeds++;

        Packet* pkt = nullptr;
        int whole = unstuffPkt(srcname.c_str(), 1.0, packet.data(), int(packet.size()), &pkt);
        EXPECT_GT(whole, 0) << path << "\n" << log.text();
        for (size_t n = 0; n < packet.size(); n++) {
            char* exact = static_cast<char*>(std::malloc(n ? n : 1));
            std::memcpy(exact, packet.data(), n);
            int rc = unstuffPkt(srcname.c_str(), 1.0, exact, int(n), &pkt);
            std::free(exact);
            EXPECT_TRUE(rc < 0 || rc == whole) << path << " prefix " << n;
            if (prefixes_refused(name) || (name == "GCF" && n < 1063)) {
                EXPECT_LT(rc, 0) << path << " prefix " << n;
            }
        }
        freePkt(pkt);
    }
    EXPECT_GE(seeds, 16);
    close_temp_pkt_databases();
    tabdb_set_schema_path(nullptr);
    fs::remove_all(dir);
}

// Every channel of a result claims no more samples than its buffer holds, whatever the
// result: samples, a text (the SEED text record says 235 samples and has none), or a
// refusal part-way. Every seed of every type, whole and cut, into one reused Packet.
TEST(PacketPrefixes, EveryResultLeavesEachChannelsSampleCountWithinItsBuffer) {
    const fs::path dir = fs::temp_directory_path() / ("packet_nsamp_test." + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / (std::string(kSeedSchemaName) + ".schema")) << kSeedSchema;
    tabdb_set_schema_path(dir.c_str());
    melktest::LogCapture log;

    Packet* pkt = nullptr;
    int seeds = 0;
    for (const auto& entry : fs::directory_iterator(MELK_FUZZ_SEEDS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<char> file((std::istreambuf_iterator<char>(in)), {});
        if (file.size() < 2) continue;
        const uint8_t selector = uint8_t(file[0]);
        const std::string srcname = seed_srcname(selector);
        const std::vector<char> packet(file.begin() + 1, file.end());
        seeds++;
        const size_t step = packet.size() > 256 ? packet.size() / 256 : 1;
        for (size_t n = packet.size() + step; n-- > 0;) {
            size_t cut = n >= packet.size() ? packet.size() : n;
            if (cut != packet.size() && cut % step != 0) continue;
            int rc = unstuffPkt(srcname.c_str(), 1.0, packet.data(), int(cut), &pkt);
            for (long c = 0; c < list_count(pkt->channels); ++c) {
                const auto* achan = static_cast<const PktChannel*>(list_get(pkt->channels, c));
                if (achan == nullptr) continue;
                ASSERT_GE(achan->nsamp, 0) << entry.path() << " " << cut << " bytes, result " << rc;
                ASSERT_TRUE(achan->nsamp == 0 || (achan->data != nullptr && achan->nsamp <= achan->datasz))
                    << entry.path() << " " << cut << " bytes, result " << rc << ": channel " << c << " nsamp "
                    << achan->nsamp << ", datasz " << achan->datasz;
            }
        }
    }
    freePkt(pkt);
    EXPECT_GE(seeds, 100);
    close_temp_pkt_databases();
    tabdb_set_schema_path(nullptr);
    fs::remove_all(dir);
}

}  // namespace
