// libFuzzer target of the packet library's round-trip rule (tests/melk/roundtrip_property.h):
// every Packet that stuffPkt reports written reads back from the bytes and the source name
// it wrote, at the extremes of each form.
//
// Input: byte 0 chooses the row of the packet-type table (bits 0-5, as the packet seeds
// have it; other values are skipped), the rest is a packet of that row. The input's bytes
// seed the changes: a packet that decodes is changed toward its form's extremes, one that
// does not (or decodes to another content, a stash packet say) is replaced by a Packet of
// the row made from nothing; then it is encoded with
// compression off or on and must be refused or read back the same. A failure prints what
// differs and the run's input; with MELK_FUZZ_LOG in the environment the library's messages
// are printed as well.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Pkt.h"
#include "fuzz/packet_seeds.h"
#include "keld/msglog.h"
#include "roundtrip_property.h"

namespace {

void quiet(const char*, void*) {}

// FNV-1a of the input: the changes follow from its bytes.
uint64_t hashOf(const uint8_t* data, size_t size) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001B3ull;
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        if (!std::getenv("MELK_FUZZ_LOG")) msglog_set_writer(quiet, nullptr);
        set_packet_compression(0);
        return true;
    }();
    (void)ready;
    if (size < 1 || size > (1u << 20) || (data[0] & ~kSeedRowBits) != 0 || data[0] >= nPktList) return 0;
    const int row = data[0];
    melkrule::Rng rng(hashOf(data, size));
    std::string srcname = PktList[row].suffix[0] == '\0' ? "XX_STA_BHZ_00" : seed_srcname(uint8_t(row));
    static Packet* second = nullptr;
    Packet* pkt = nullptr;
    int mark = msglog_mark();
    int content =
        unstuffPkt(srcname.c_str(), 1.7e9, reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1), &pkt);
    if (content <= 0 || pkt->pkttype == nullptr || content != pkt->pkttype->content) {
        freePkt(pkt);
        pkt = melkrule::syntheticPacket(row, rng);
    }
    melkrule::mutate(pkt, rng);
    bool stuffed = false;
    std::string why = melkrule::checkRule(pkt, rng.below(2) == 1, &second, &stuffed);
    if (!why.empty()) {
        std::fprintf(stderr, "round-trip rule broken: %s\n", why.c_str());
        msglog_flush(std::getenv("MELK_FUZZ_LOG") != nullptr, 0);
        std::abort();
    }
    freePkt(pkt);
    msglog_flush(0, mark);
    return 0;
}
