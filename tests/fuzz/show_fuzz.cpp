// libFuzzer target over the packet display: any bytes, under any packet type and in every
// display mode that decodes, go through showPktMatch to a sink stream; the sanitizers watch
// that neither the decoders nor the printers (CD-1.1 dumps included) read or write outside
// the packet.
//
// Input: byte 0 chooses the packet type and the mode:
//   bits 0-5   the row of the packet-type table whose name becomes the suffix (values past
//              the last row: a name without suffix, found by the type codes)
//   bits 6-7   the mode: PKT_UNSTUFF, PKT_PEEK, PKT_NOSAMPLES or PKT_DUMP
// byte 1 holds flags:
//   bit 0      the rest is first compressed as a whole packet (the display then shows the
//              expansion)
//   bit 1      a channel filter is given
//   bit 2      channel lines end with the full-precision time
// The rest is the packet.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Pkt.h"
#include "blob/blob.h"
#include "keld/msglog.h"

namespace {

constexpr uint8_t kRowBits = 0x3F;
constexpr int kModeShift = 6;
constexpr uint8_t kCompressFlag = 0x01;
constexpr uint8_t kFilterFlag = 0x02;
constexpr uint8_t kPrecisionFlag = 0x04;
constexpr int kModes[4] = {PKT_UNSTUFF, PKT_PEEK, PKT_NOSAMPLES, PKT_DUMP};

void quiet(const char*, void*) {}

FILE* sink() {
    static FILE* file = [] {
        msglog_set_writer(quiet, nullptr);
        set_packet_compression(0);
        return std::fopen("/dev/null", "w");
    }();
    return file;
}

std::string sourceName(uint8_t selector) {
    int row = selector & kRowBits;
    if (row >= nPktList) return "XX_STA_BHZ_00";
    return std::string("XX_STA_BHZ_00/") + PktList[row].name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 20)) return 0;
    FILE* file = sink();
    uint8_t selector = data[0];
    uint8_t flags = data[1];
    std::string srcname = sourceName(selector);
    std::vector<char> packet(reinterpret_cast<const char*>(data + 2), reinterpret_cast<const char*>(data + size));
    if (flags & kCompressFlag) {
        Blob frame{nullptr, 0, 0};
        if (blob_compress(packet.data(), static_cast<int>(packet.size()), &frame) == BLOB_OK) {
            packet.assign(frame.data, frame.data + frame.nbytes);
        }
        std::free(frame.data);
    }
    showPktFullPrecisionTime((flags & kPrecisionFlag) != 0);
    int mark = msglog_mark();
    showPktMatch(1, srcname.c_str(), 1.7e9, packet.data(), static_cast<int>(packet.size()), file,
                 (flags & kFilterFlag) ? "STA_BH.*" : nullptr, kModes[selector >> kModeShift]);
    msglog_flush(0, mark);
    return 0;
}
