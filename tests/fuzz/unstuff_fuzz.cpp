// libFuzzer target over the packet dispatch: any bytes, under any packet type, reach the
// type's decoder through unstuffPkt; one Packet is reused from input to input, as the
// library's callers do.
//
// Input: byte 0 chooses how the rest is presented:
//   bits 0-5   the row of the packet-type table whose name becomes the suffix
//              (values past the last row: a name without suffix, found by type codes)
//   bit 6      the rest is first compressed as a whole packet, so that the decoder meets
//              it expanded; with bit 7 as well, one byte of the compressed frame is then
//              changed (position and value from the first two bytes of the rest)
//   bit 7      alone: the rest is a stash packet (byte 255 prepended)

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>
#include "Pkt.h"

#include <filesystem>
#include <fstream>

#include "blob/blob.h"
#include "keld/msglog.h"
#include "packet_seeds.h"
#include "tabdb/tabdb.h"

namespace {

constexpr uint8_t kCompressBit = 0x40;
constexpr uint8_t kStashBit = 0x80;

void quiet(const char*, void*) {}

Packet* reused() {
    static Packet* pkt = [] {
        msglog_set_writer(quiet, nullptr);
        set_packet_compression(0);
        // The schema of the database seeds, so that db packets reach the database.
        std::filesystem::path dir =
            std::filesystem::temp_directory_path() / ("unstuff_fuzz." + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        std::ofstream(dir / (std::string(kSeedSchemaName) + ".schema")) << kSeedSchema;
        tabdb_set_schema_path(dir.c_str());
        return newPkt();
    }();
    return pkt;
}

std::string sourceName(uint8_t selector) { return seed_srcname(selector); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    Packet* pkt = reused();
    uint8_t selector = data[0];
    std::string srcname = sourceName(selector);
    std::vector<char> packet(reinterpret_cast<const char*>(data + 1), reinterpret_cast<const char*>(data + size));

    if (selector & kCompressBit) {
        Blob frame{nullptr, 0, 0};
        if (blob_compress(packet.data(), static_cast<int>(packet.size()), &frame) == BLOB_OK) {
            packet.assign(frame.data, frame.data + frame.nbytes);
            if ((selector & kStashBit) && size >= 3) packet[data[1] % packet.size()] ^= static_cast<char>(data[2] | 1);
        }
        std::free(frame.data);
    } else if (selector & kStashBit) {
        packet.insert(packet.begin(), static_cast<char>(0xFF));
    }

    int mark = msglog_mark();
    unstuffPkt(srcname.c_str(), 1.7e9, packet.data(), static_cast<int>(packet.size()), &pkt);
    msglog_flush(0, mark);
    return 0;
}
