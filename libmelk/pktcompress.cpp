// Whole-packet compression of encoded packets and the process-wide switch that turns it on.
//
// The switch is decided once: by set_packet_compression, or at the first use from the
// boolean compress_packets of the parameter file "packet_compression.pf". The decision
// is made under a lock, so two threads that use it first at the same moment read the file
// once; afterwards it is a plain atomic read.
//
// pktcompress compresses through the Packet's scratch buffer and, on success, swaps it
// with the caller's packet buffer. The scratch buffer is first made as large as the
// caller's, so that the two buffers are alike and a stream of packets allocates nothing
// after the first.

#include "Pkt.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "blob/blob.h"
#include "keld/msglog.h"
#include "keld/pf.h"

namespace {

constexpr const char* kSwitchFile = "packet_compression.pf";
constexpr const char* kSwitchKey = "compress_packets";

std::mutex switch_mutex;
std::atomic<int> Initialized{0};
std::atomic<int> Ok{0};

// Reads the switch from the parameter file (called once, with switch_mutex held).
void readSwitch() {
    Pf* pf = nullptr;
    if (parm_read(kSwitchFile, &pf) < 0) {
        msglog_complain(0, "*** Can't read %s : no packet compression", kSwitchFile);
        return;
    }
    Ok.store(parm_get_boolean(pf, kSwitchKey) ? 1 : 0);
    parm_free(pf);
}

// Grows the scratch buffer to the caller's capacity, so that after a swap the caller holds a
// buffer as large as the one it gave: its encoder then need not grow it for the next packet.
bool scratchAsLargeAs(Packet* pkt, int capacity) {
    if (capacity <= 0 || (pkt->cbuf_size >= capacity && pkt->cbuf != nullptr)) return true;
    void* grown = std::realloc(pkt->cbuf_size > 0 ? pkt->cbuf : nullptr, static_cast<size_t>(capacity));
    if (grown == nullptr) return false;
    pkt->cbuf = static_cast<unsigned char*>(grown);
    pkt->cbuf_size = capacity;
    return true;
}

}  // namespace

extern "C" {

int ok2compress(void) {
    if (Initialized.load(std::memory_order_acquire)) return Ok.load();
    std::lock_guard<std::mutex> lock(switch_mutex);
    if (!Initialized.load(std::memory_order_relaxed)) {
        readSwitch();
        Initialized.store(1, std::memory_order_release);
    }
    return Ok.load();
}

int set_packet_compression(int on) {
    std::lock_guard<std::mutex> lock(switch_mutex);
    int previous = Ok.exchange(on);
    Initialized.store(1, std::memory_order_release);
    return previous;
}

int pktcompress(Packet* pkt, char** packet, int* nbytes, int* packetsz) {
    if (!ok2compress()) return 0;
    if (pkt == nullptr || packet == nullptr || nbytes == nullptr || packetsz == nullptr) {
        msglog_log(0, "pktcompress: missing argument");
        return BLOB_BAD_ARGUMENT;
    }
    if (!scratchAsLargeAs(pkt, *packetsz)) {
        msglog_log(0, "pktcompress: no memory for a %d byte scratch buffer", *packetsz);
        return BLOB_NO_MEMORY;
    }
    Blob scratch{pkt->cbuf, pkt->cbuf_nbytes, pkt->cbuf_size};
    int result = blob_compress(*packet, *nbytes, &scratch);
    if (result != BLOB_OK) {
        // The service may have moved the scratch buffer: the Packet always takes it back.
        pkt->cbuf = scratch.data;
        pkt->cbuf_nbytes = scratch.nbytes;
        pkt->cbuf_size = scratch.size;
        return result;
    }
    pkt->cbuf = reinterpret_cast<unsigned char*>(*packet);
    pkt->cbuf_nbytes = *nbytes;
    pkt->cbuf_size = *packetsz;
    *packet = reinterpret_cast<char*>(scratch.data);
    *nbytes = scratch.nbytes;
    *packetsz = scratch.size;
    return 0;
}

}  // extern "C"
