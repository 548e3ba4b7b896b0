// libFuzzer target: received Data and AckNack payloads and the CD11 packet functions.
//
// An input is a whole CD-1.1 frame as on the wire (the real frames seed the corpus) or any
// bytes: its payload (the bytes between a 36-byte header and a 16-byte trailer, or the
// whole input when it is shorter) is wrapped into a sound Data frame and a sound AckNack
// frame, which are read and used every way the programs use them. The input itself is
// also given to the packet functions as a CD11 lumo packet and as a body. Failures must be
// the libraries' exceptions or return codes; the sanitizers catch everything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Pkt.h"
#include "cd11.h"
#include "cd11_gapset.h"
#include "datapath_util.h"
#include "keld/msglog.h"
#include "keld/tbl.h"
#include "qel/lumo.h"

namespace {

constexpr size_t kWrappedOverhead = fixtures::kFrameHeaderSize + datapath::kTrailerSize;

datapath::Bytes payloadOf(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    if (size < kWrappedOverhead) return datapath::Bytes(bytes, bytes + size);
    return datapath::Bytes(bytes + fixtures::kFrameHeaderSize, bytes + size - datapath::kTrailerSize);
}

void useData(const CD11Frame& frame) {
    CD11DataPayload* data = frame.dataPayload();
    if (data == nullptr) return;
    data->nChannels();
    data->channelStringCount();
    if (Tbl* lines = data->channelStrings()) list_free(lines, std::free);
    frame.toString();
    try {
        data->nominalTime();
    } catch (const Cd11Exception&) {}
    std::shared_ptr<QelLumoPacket> packet;
    try {
        packet = data->lumoPacket("XX", "F_Z/");
        CD11Frame again(CD11FrameType::Data, packet);
    } catch (const Cd11Exception&) {}
    // The packet built directly is the one of the general way, and refused alike.
    std::shared_ptr<QelLumoPacket> general;
    try {
        general = data->lumoPacketTheGeneralWay("XX", data->nominalTime(), "XX_F%5FZ%2F/CD11");
    } catch (const Cd11Exception&) {}
    if ((packet == nullptr) != (general == nullptr) ||
        (packet &&
         (packet->getNbytes() != general->getNbytes() ||
          std::memcmp(packet->getPktBuf(), general->getPktBuf(), static_cast<size_t>(packet->getNbytes())) != 0 ||
          packet->getSrcname() != general->getSrcname()))) {
        std::abort();
    }
}

void useAckNack(const CD11Frame& frame) {
    CD11AckNackPayload* acknack = frame.acknackPayload();
    if (acknack == nullptr) return;
    frame.toString();
    std::unique_ptr<GapSet> set(acknack->gapSet());
    for (int i = 0; i < 64 && set->popHighestMissingSeqNo() != -1; ++i) {}
    set->stateFields();
}

void readAndUse(CD11FrameType type, const datapath::Bytes& payload) {
    try {
        std::shared_ptr<CD11Frame> frame = datapath::readFrame(datapath::frameAround(type, payload));
        useData(*frame);
        useAckNack(*frame);
    } catch (const Cd11Exception&) {}
}

void usePacketFunctions(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    const char* body = nullptr;
    int bodyNbytes = 0;
    cd11_unstuff_frame(bytes, static_cast<int>(size), &body, &bodyNbytes);
    if (Tbl* lines = get_cd11_channels(bytes, static_cast<long>(size))) list_free(lines, std::free);
    if (size > CD11_TIME_TEXT_LENGTH) {
        char text[CD11_TIME_BUFFER_SIZE] = {};
        std::memcpy(text, bytes, CD11_TIME_TEXT_LENGTH);
        double epoch = 0.0;
        if (cd11_utc2epoch(text, &epoch) == 0) cd11_epoch2utc(text, epoch);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool configured = (testConfig(), true);
    (void)configured;
    int mark = msglog_mark();
    datapath::Bytes payload = payloadOf(data, size);
    readAndUse(CD11FrameType::Data, payload);
    readAndUse(CD11FrameType::AckNack, payload);
    usePacketFunctions(data, size);
    msglog_flush(0, mark);
    return 0;
}
