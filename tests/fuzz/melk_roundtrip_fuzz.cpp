// libFuzzer property target over the packet codecs: whatever a decoder accepts, its type's
// encoder writes back, and the decoder reads that again to the same content.
//
// Input: byte 0 chooses the packet type (bits 0-5 the row of the packet-type table, as the
// unstuff_fuzz seeds have it; values past the last row: a name without suffix, found by
// the type codes) and, by bit 6, whether the encoder's packet is compressed (which the
// second decode then expands); the rest is the packet. When unstuffPkt decodes it to waveform, float
// or text content, stuffPkt encodes the decoded Packet (same type) and unstuffPkt decodes
// the result into a second Packet. The second decode must succeed with the same content:
// the same channel count, sample counts and samples, or the same text. The encoders must
// never crash or write out of bounds on what a decoder produced (the sanitizers watch);
// they may refuse it cleanly (a negative result), as their contracts list: a packet without
// channels, CD-1.1 compression flags other than 0 and 1, samples outside a form's range ...
// The second decode is under the row's name, not the source name stuffPkt wrote: that name
// is built from the decoded channel names, which may hold the separators "_" and "/" and
// then name another type (BGENC, named GENC, is reached by its row name only, too).
// With MELK_FUZZ_LOG in the environment the library's messages are printed.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "Pkt.h"
#include "keld/msglog.h"
#include "keld/tbl.h"

namespace {

constexpr uint8_t kRowBits = 0x3F;
constexpr uint8_t kCompressBit = 0x40;

void quiet(const char*, void*) {}

void setUp() {
    if (!std::getenv("MELK_FUZZ_LOG")) msglog_set_writer(quiet, nullptr);
    set_packet_compression(0);
}

// The row's name as the suffix (no subcode: only database packets carry one, and their
// content is not compared); past the last row a name without suffix.
std::string sourceName(uint8_t selector) {
    int row = selector & kRowBits;
    if (row >= nPktList) return "XX_STA_BHZ_00";
    return std::string("XX_STA_BHZ_00/") + PktList[row].name;
}

bool comparedContent(int content) { return content == Pkt_wf || content == Pkt_float || content == Pkt_ch; }

[[noreturn]] void fail(const char* what, const Packet* pkt, long a, long b) {
    std::fprintf(stderr, "round trip of %s: %s differs (%ld then %ld)\n",
                 pkt->pkttype != nullptr ? pkt->pkttype->name : "?", what, a, b);
    msglog_flush(std::getenv("MELK_FUZZ_LOG") != nullptr, 0);
    std::abort();
}

void sameChannels(const Packet* first, const Packet* second) {
    if (first->nchannels != second->nchannels) fail("channel count", first, first->nchannels, second->nchannels);
    for (int i = 0; i < first->nchannels; ++i) {
        const auto* a = static_cast<const PktChannel*>(list_get(first->channels, i));
        const auto* b = static_cast<const PktChannel*>(list_get(second->channels, i));
        if (a->nsamp != b->nsamp) fail("sample count", first, a->nsamp, b->nsamp);
        for (int k = 0; k < a->nsamp && a->data != nullptr; ++k) {
            if (a->data[k] != b->data[k]) fail("sample", first, a->data[k], b->data[k]);
        }
    }
}

// The text up to its NUL: a ch packet's string_size counts the NUL its encoder wrote, so
// it grows by one from decode to decode.
void sameText(const Packet* first, const Packet* second) {
    std::string_view a = first->string != nullptr ? std::string_view(first->string) : std::string_view();
    std::string_view b = second->string != nullptr ? std::string_view(second->string) : std::string_view();
    if (a != b) fail("text", first, static_cast<long>(a.size()), static_cast<long>(b.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setUp(), true);
    (void)ready;
    if (size < 1 || size > (1u << 20)) return 0;
    static Packet* first = newPkt();
    static Packet* second = newPkt();
    std::string srcname = sourceName(data[0]);
    int mark = msglog_mark();
    int content =
        unstuffPkt(srcname.c_str(), 1.7e9, reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1), &first);
    if (content > 0 && comparedContent(content) && first->pkttype != nullptr) {
        char name[PKT_SRCNAME_SIZE] = {};
        double time = 0.0;
        char* packet = nullptr;
        int nbytes = 0;
        int packetsz = 0;
        set_packet_compression((data[0] & kCompressBit) != 0);
        int stuffed = stuffPkt(first, name, &time, &packet, &nbytes, &packetsz);
        set_packet_compression(0);
        if (stuffed >= 0) {
            std::string rowName = std::string("XX_STA_BHZ_00/") + first->pkttype->name;
            int again = unstuffPkt(rowName.c_str(), time, packet, nbytes, &second);
            if (again != content) fail("content code", first, content, again);
            if (content == Pkt_ch) {
                sameText(first, second);
            } else {
                sameChannels(first, second);
            }
        }
        std::free(packet);
    }
    msglog_flush(0, mark);
    return 0;
}
