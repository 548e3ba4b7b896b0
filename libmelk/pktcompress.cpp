// Whole-packet compression of encoded packets and the process-wide switch that turns it on.
//
// The switch is decided once: by set_packet_compression, or at the first use from the
// boolean compress_packets of the parameter file "packet_compression.pf". The decision
// is made under a lock, so two threads that use it first at the same moment read the file
// once; afterwards it is a plain atomic read.
//
// pktcompress compresses through the Packet's scratch buffer and, on success, swaps it
// with the caller's packet buffer, so that a stream of packets allocates nothing once both
// buffers are large enough.

#include "Pkt.h"

#include <atomic>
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
