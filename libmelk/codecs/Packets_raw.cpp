// Codecs of the packets at the edges of the packet model: raw and file (bytes used as
// they are; the Packet holds nothing of them), xfer (one numbered fragment of a file with
// its 16-byte digest) and QCDAT (one channel of little-endian or Steim-compressed samples).
//
// xfer packet:                            QCDAT packet:
//   0   1  version        -> version        0   4  two 16-bit zeros
//   1   4  file mode      -> nchannels      4   2  29029
//   5   4  sequence       -> string_size    6   2  version -> version
//   9  16  digest         -> string         8   2  two characters -> cuser1
//   25  4  data length    -> dfile_size     10  2  Steim level (0: none) -> iuser1
//   29  .. data (sequence 0: the file name) 12  4  nsamp, 0 to 100000
//                                           16 12  samprate, calib, calper (floats)
//                                           28  4  four characters -> cuser2
//                                           32  4  segtype (version 29029 only)
//                                           32/36  samples
//
// Bounds: every count read from a packet is checked against the bytes that are there
// before it sizes a buffer.
#include <cstdlib>
#include <cstring>

#include "Packets_codecs.h"
#include "Packets_waveform.h"
#include "PktCodec.h"
#include "keld/ktime.h"
#include "keld/msglog.h"
#include "keld/process.h"
#include "sample_compression.h"

namespace {

constexpr int kRawBound = 10;

constexpr int kXferHeader = 29;
constexpr int kDigestBytes = 16;
constexpr int kDigestBuffer = 20;
constexpr int kXferExtra = 36;
constexpr char kNoData[] = "<null>";

constexpr int kQcdatCode = 29029;
constexpr int kQcdatMaxSamples = 100000;
constexpr int kQcdatHeaderWithSegtype = 36;
// Steim frames are 64 bytes and hold at most 105 samples (Steim-2, 7 a word).
constexpr int kSteimFrame = 64;
constexpr int kSteimMaxPerFrame = 105;

// The type codes of the encoding row, or the given ones when the Packet names none.
unsigned rowCode(const Packet* pkt, bool header, unsigned fallback) {
    if (pkt->pkttype == nullptr) return fallback;
    return header ? pkt->pkttype->hdrcode : pkt->pkttype->bodycode;
}

}  // namespace

extern "C" {

int stuff_raw(Packet* /*pkt*/, char* /*srcname*/, double* time, char** ppp, int* nbytes, int* packetsz) {
    PktWriter out("stuff_raw", ppp, packetsz, kRawBound);
    if (!out.ok()) return -1;
    *nbytes = 0;
    *time = clock_now();
    return 0;
}

int unstuff_raw(const char* /*srcname*/, double /*time*/, const char* /*packet*/, int nbytes, Packet* /*pkt*/) {
    if (nbytes < 0) {
        msglog_log(0, "*stack* unstuff_raw: read %ld bytes, but only %d bytes available.\n", 0L, nbytes);
        return -1;
    }
    return 0;
}

int stuff_file(Packet* pkt, char* srcname, double* time, char** ppp, int* nbytes, int* packetsz) {
    return stuff_raw(pkt, srcname, time, ppp, nbytes, packetsz);
}

int unstuff_file(const char* srcname, double time, const char* packet, int nbytes, Packet* pkt) {
    return unstuff_raw(srcname, time, packet, nbytes, pkt);
}

int unstuff_xfer(const char* /*srcname*/, double /*time*/, const char* packet, int nbytes, Packet* pkt) {
    if (nbytes <= kXferHeader - 1) {
        msglog_log(0, "*stack* unstuff_xfer: read %ld bytes, but only %d bytes available.\n",
                   static_cast<long>(kXferHeader), nbytes);
        return -1;
    }
    PktReader in("unstuff_xfer", packet, nbytes);
    int32_t mode = 0;
    int32_t sequence = 0;
    int32_t length = 0;
    in.u8(pkt->version);
    in.i32(mode);
    in.i32(sequence);
    pkt->nchannels = mode;
    pkt->string_size = sequence;
    std::free(pkt->string);
    pkt->string = static_cast<char*>(std::calloc(kDigestBuffer, 1));
    if (pkt->string == nullptr) PKT_DIE_NOMEM(kDigestBuffer, "pkt->string");
    in.bytes(pkt->string, kDigestBytes);
    in.i32(length);
    if (!in.ok()) return -1;
    pkt->dfile_size = length;
    if (length == 0) {
        std::free(pkt->dfile);
        pkt->dfile = strdup(kNoData);
        if (pkt->dfile == nullptr) PKT_DIE_NOMEM(sizeof kNoData, "pkt->dfile");
        return 0;
    }
    if (length < 0 || length > lumo_max_data_bytes()) {
        msglog_log(0, "pkt->dfile_size=%d > %ld", length, lumo_max_data_bytes());
        return -1;
    }
    if (!in.has(length)) return -1;
    char* data = static_cast<char*>(std::malloc(static_cast<size_t>(length)));
    if (data == nullptr) PKT_DIE_NOMEM(length, "pkt->dfile");
    in.bytes(data, length);
    std::free(pkt->dfile);
    pkt->dfile = data;
    return 0;
}

int stuff_xfer(Packet* pkt, char* /*srcname*/, double* /*time*/, char** ppp, int* nbytes, int* packetsz) {
    if (pkt->dfile_size < 0 || (pkt->dfile_size > 0 && pkt->dfile == nullptr)) {
        msglog_complain(0, "stuff_xfer: %d data bytes announced, %s", pkt->dfile_size,
                        pkt->dfile_size < 0 ? "a negative count" : "but there is no data");
        return -1;
    }
    // The version is byte 0: 255 would make the packet a stash packet.
    if (!pkt_fits("stuff_xfer", "version", pkt->version, 0, 254)) return -1;
    PktWriter out("stuff_xfer", ppp, packetsz, int64_t{pkt->dfile_size} + kXferExtra);
    char digest[kDigestBytes] = {};
    if (pkt->string != nullptr) std::memcpy(digest, pkt->string, kDigestBytes);
    out.u8(static_cast<unsigned>(pkt->version) & 0xffu);
    out.i32(pkt->nchannels);
    out.i32(pkt->string_size);
    out.bytes(digest, kDigestBytes);
    out.i32(pkt->dfile_size);
    if (pkt->dfile_size > 0) out.bytes(pkt->dfile, pkt->dfile_size);
    if (!out.ok()) return -1;
    *nbytes = out.length();
    return 0;
}

int unstuff_QCDAT(const char* /*srcname*/, double time, const char* packet, int nbytes, Packet* pkt) {
    PktReader in("unstuff_QCDAT", packet, nbytes);
    PktChannel* achan = pkt_channel(pkt, 0);
    int nsamp = 0;
    in.skip(6);
    in.i16(pkt->version);
    in.text(2, achan->cuser1, 3);
    in.i16(achan->iuser1);
    int32_t count = 0;
    in.i32(count);
    if (!in.ok()) return -1;
    if (count < 0 || count > kQcdatMaxSamples) {
        msglog_log(0, "achan->nsamp=%d (max=%d)", count, kQcdatMaxSamples);
        return -1;
    }
    nsamp = count;
    achan->nsamp = nsamp;
    in.f32(achan->samprate);
    in.f32(achan->calib);
    in.f32(achan->calper);
    in.bytes(achan->cuser2, 4);
    if (pkt->version == kQcdatCode) {
        in.text(4, achan->segtype, 5);
    } else {
        std::strcpy(achan->segtype, "V");
    }
    if (!in.ok()) return -1;
    pkt->nchannels = 1;
    achan->time = time;
    pkt_copy_text(achan->net, sizeof achan->net, pkt->parts.src_net, sizeof pkt->parts.src_net);
    pkt_copy_text(achan->sta, sizeof achan->sta, pkt->parts.src_sta, sizeof pkt->parts.src_sta);
    pkt_copy_text(achan->chan, sizeof achan->chan, pkt->parts.src_chan, sizeof pkt->parts.src_chan);
    pkt_copy_text(achan->loc, sizeof achan->loc, pkt->parts.src_loc, sizeof pkt->parts.src_loc);

    int level = achan->iuser1;
    int64_t available = in.remaining();
    // The samples must be able to lie in the bytes that are there before they size a buffer.
    if (level == 0 && !in.has(int64_t{nsamp} * 4)) return -1;
    if (level != 0 && int64_t{nsamp} > available / kSteimFrame * kSteimMaxPerFrame) {
        msglog_log(0, "unstuff_QCDAT: %d Steim samples cannot lie in %lld bytes", nsamp,
                   static_cast<long long>(available));
        return -1;
    }
    pkt_reserve_samples(achan, nsamp);
    if (unsteim(achan->data, nsamp, reinterpret_cast<const unsigned char*>(in.here()), static_cast<int>(available),
                level) != 0) {
        msglog_complain(0, "unstuff_QCDAT: %d samples of Steim level %d do not decode from %lld bytes", nsamp, level,
                        static_cast<long long>(available));
        return -1;
    }
    return 0;
}

int stuff_QCDAT(Packet* pkt, char* /*srcname*/, double* time, char** ppp, int* nbytes, int* packetsz) {
    PktChannel* achan = pkt_channel(pkt, 0);
    int64_t bound = int64_t{pkt->nchannels} * (5 * int64_t{achan->nsamp} + 28) + 8;
    PktWriter out("stuff_QCDAT", ppp, packetsz, bound > kQcdatHeaderWithSegtype ? bound : kQcdatHeaderWithSegtype + 1);
    if (achan->nsamp >= 0) pkt_reserve_samples(achan, achan->nsamp);
    out.i16(0);
    out.i16(0);
    out.i16(static_cast<int>(rowCode(pkt, true, kQcdatCode)));
    out.i16(static_cast<int>(rowCode(pkt, false, kQcdatCode)));
    out.bytes(achan->cuser1, 2);
    out.i16(achan->iuser1);
    out.i32(achan->nsamp);
    out.f32(achan->samprate);
    out.f32(achan->calib);
    out.f32(achan->calper);
    out.bytes(achan->cuser2, 4);
    if (pkt->version == kQcdatCode) out.text(4, achan->segtype);
    *nbytes = out.length();
    *time = achan->time;
    return -1;
}

}  // extern "C"
