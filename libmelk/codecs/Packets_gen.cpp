// Codecs of the generic data-frame packets.
//
//   GEN    one channel: rate, calib, calper (float), nsamp (16-bit), segment type, int32 samples
//   GENC   the same header, then the first differences through the generic compression
//   BGENC  a version (16-bit) first and a 32-bit nsamp; named like GENC (suffix "GENC")
//   MGENC  version 1-3 and a channel count, then one block per channel: names by version,
//          segment type, time (not in version 1 with one channel), nsamp, rate, calib,
//          calper, and 4 samples or fewer as int32, more as a 16-bit length L and L bytes
//          of compressed first differences
//
// Encoders refuse (complaint, -1) what the layout cannot carry: counts beyond their 16-bit
// fields, BGENC counts beyond what its decoder accepts, channels whose samples are not all
// in their buffers. Size bounds come from the real content.
#include <climits>
#include <cstring>

#include "Packets_codecs.h"
#include "Packets_waveform.h"
#include "keld/msglog.h"

namespace {

// Encodes and decodes GEN, GENC, BGENC and MGENC packets between a Packet's channels and a packet
// buffer. Each encoder first checks its channels with pkt_samples_ok and pkt_fits, then sizes a
// PktWriter from the real content and writes the fields in order. Each decoder chains PktReader
// reads and checks ok() once, then reads samples raw with i32s or expands them with pkt_gc_read.
// The one-channel decoders take names from the packet's source-name parts and time from the
// caller, and the encoders copy channel names back into those parts.
constexpr int kGenHeader = 16;
// Version (2) + samprate, calib and calper (12) + 32-bit nsamp (4) + segment type (2) = 20 bytes;
// the GEN header is the same without the version and with a 16-bit nsamp: 12 + 2 + 2 = 16.
constexpr int kBgencHeader = 20;
constexpr int kMgencRawMax = 4;  // channels of at most this many samples travel uncompressed
// MGENC name fields: 10 bytes each in versions 1 and 2, 32 bytes each in version 3.
constexpr int kOldNameWidth = 10;
constexpr int kNameWidth = 32;

void namesFromSource(const Packet* pkt, PktChannel* achan) {
    pkt_copy_text(achan->net, sizeof achan->net, pkt->parts.src_net, PKT_NAMESIZE);
    pkt_copy_text(achan->sta, sizeof achan->sta, pkt->parts.src_sta, PKT_NAMESIZE);
    pkt_copy_text(achan->chan, sizeof achan->chan, pkt->parts.src_chan, PKT_NAMESIZE);
    pkt_copy_text(achan->loc, sizeof achan->loc, pkt->parts.src_loc, PKT_NAMESIZE);
}

// With all false only net and sta are copied; MGENC does this for its first channel, since chan
// and loc differ from channel to channel.
void sourceFromNames(Packet* pkt, const PktChannel* achan, bool all) {
    pkt_copy_text(pkt->parts.src_net, PKT_NAMESIZE, achan->net, PKT_NAMESIZE);
    pkt_copy_text(pkt->parts.src_sta, PKT_NAMESIZE, achan->sta, PKT_NAMESIZE);
    if (!all) return;
    pkt_copy_text(pkt->parts.src_chan, PKT_NAMESIZE, achan->chan, PKT_NAMESIZE);
    pkt_copy_text(pkt->parts.src_loc, PKT_NAMESIZE, achan->loc, PKT_NAMESIZE);
}

// Two segment-type characters and a NUL.
void readSegtype(PktReader& in, PktChannel* achan) {
    char two[2] = {0, 0};
    in.bytes(two, 2);
    // Clearing the whole field first leaves nothing of a previous segment type behind the two new
    // characters.
    std::memset(achan->segtype, 0, sizeof achan->segtype);
    std::memcpy(achan->segtype, two, 2);
}

bool nsampWithinLimit(int64_t nsamp) {
    // A 16-bit count read from a packet can be negative, so both ends are checked.
    if (nsamp >= 0 && nsamp <= PKT_MAX_NSAMP) return true;
    msglog_log(0, "achan->nsamp=%ld (max=%d)", static_cast<long>(nsamp), PKT_MAX_NSAMP);
    return false;
}

// The channel fields of the one-channel types that the source name and the packet give.
PktChannel* oneChannel(Packet* pkt, double time) {
    PktChannel* achan = pkt_channel(pkt, 0);
    pkt->nchannels = 1;
    namesFromSource(pkt, achan);
    // The one-channel layouts carry no time, so the caller's time is used.
    achan->time = time;
    return achan;
}

// Expands the compressed differences after the header: none when there are no bytes and
// no samples were announced.
int readCompressed(const char* decoder, PktReader& in, PktChannel* achan, int64_t announced) {
    if (pkt_reserve_samples(achan, 0) < 0) return -1;
    // Every byte left after the header goes to the expander; nothing follows the compressed data
    // in these layouts.
    int64_t rest = in.remaining();
    if (rest == 0 && announced == 0) {
        achan->nsamp = 0;
        return 0;
    }
    int rc = pkt_gc_read(decoder, achan, in.here(), rest, announced);
    // Moves the reader to the end so that its position matches what was consumed.
    in.skip(rest);
    return rc;
}

// Writes the compressed differences of a one-channel packet (nothing for no samples).
int writeCompressed(PktWriter& out, const PktChannel* achan) {
    // No samples means no bytes after the header, which readCompressed reads back as zero samples
    // through its empty-rest check.
    if (achan->nsamp <= 0) return 0;
    int64_t compressed = 0;
    return pkt_gc_write(out, achan->data, achan->nsamp, &compressed);
}

// The GEN and GENC header (16 bytes).
bool genHeaderOk(const char* me, PktChannel* achan) {
    // nsamp travels in a 16-bit field here, so it must lie in 0..32767.
    return pkt_samples_ok(me, achan, 0) && pkt_fits(me, "nsamp", achan->nsamp, 0, INT16_MAX);
}

void writeGenHeader(PktWriter& out, const PktChannel* achan) {
    out.f32(achan->samprate);
    out.f32(achan->calib);
    out.f32(achan->calper);
    out.i16(achan->nsamp);
    out.text(2, achan->segtype);
}

bool readGenHeader(PktReader& in, PktChannel* achan, int* nsamp) {
    in.f32(achan->samprate);
    in.f32(achan->calib);
    in.f32(achan->calper);
    in.i16(*nsamp);
    readSegtype(in, achan);
    // ok() is checked first so that a short header is not also logged as a bad count.
    return in.ok() && nsampWithinLimit(*nsamp);
}

}  // namespace

// ---------------------------------------------------------------- GEN

extern "C" int stuff_GEN(Packet* pkt, char*, double* time, char** ppp, int* nbytes, int* packetsz) {
    const char* me = "stuff_GEN";
    PktChannel* achan = pkt_channel(pkt, 0);
    if (!genHeaderOk(me, achan)) return -1;
    // Header, 4 bytes per sample and one spare: 100 samples give a bound of 16 + 400 + 1 = 417
    // bytes.
    PktWriter out(me, ppp, packetsz, kGenHeader + 4 * int64_t(achan->nsamp) + 1);
    writeGenHeader(out, achan);
    out.i32s(achan->data, achan->nsamp);
    if (!out.ok()) return -1;
    *nbytes = out.length();
    *time = achan->time;
    return 0;
}

extern "C" int unstuff_GEN(const char*, double time, const char* packet, int nbytes, Packet* pkt) {
    PktReader in("unstuff_GEN", packet, nbytes);
    PktChannel* achan = oneChannel(pkt, time);
    int nsamp = 0;
    if (!readGenHeader(in, achan, &nsamp)) return -1;
    // The bytes are checked before memory is reserved, so a count larger than the packet holds is
    // refused without reserving; 100 samples need 400 bytes after the header.
    if (!in.has(int64_t(nsamp) * 4) || pkt_reserve_samples(achan, nsamp) < 0) return -1;
    if (!in.i32s(achan->data, nsamp)) return -1;
    // nsamp is set only after every sample has been read.
    achan->nsamp = nsamp;
    return 0;
}

// ---------------------------------------------------------------- GENC

extern "C" int stuff_GENC(Packet* pkt, char*, double* time, char** ppp, int* nbytes, int* packetsz) {
    const char* me = "stuff_GENC";
    PktChannel* achan = pkt_channel(pkt, 0);
    if (!genHeaderOk(me, achan)) return -1;
    PktWriter out(me, ppp, packetsz, kGenHeader + pkt_gc_max_bytes(achan->nsamp) + 1);
    writeGenHeader(out, achan);
    // GENC, unlike GEN, writes the channel's names back into the packet's source-name parts.
    sourceFromNames(pkt, achan, true);
    int rc = writeCompressed(out, achan);
    if (!out.ok() || rc < 0) return -1;
    *nbytes = out.length();
    *time = achan->time;
    // A non-negative result of pkt_gc_write passes through as the encoder's result.
    return rc;
}

extern "C" int unstuff_GENC(const char*, double time, const char* packet, int nbytes, Packet* pkt) {
    PktReader in("unstuff_GENC", packet, nbytes);
    PktChannel* achan = oneChannel(pkt, time);
    int nsamp = 0;
    if (!readGenHeader(in, achan, &nsamp)) return -1;
    return readCompressed("unstuff_GENC", in, achan, nsamp);
}

// ---------------------------------------------------------------- BGENC

extern "C" int stuff_BGENC(Packet* pkt, char*, double* time, char** ppp, int* nbytes, int* packetsz) {
    const char* me = "stuff_BGENC";
    PktChannel* achan = pkt_channel(pkt, 0);
    // The count is bounded by PKT_MAX_NSAMP, the same limit the BGENC decoder applies, rather than
    // by 16 bits.
    if (!pkt_samples_ok(me, achan, 0) || !pkt_fits(me, "nsamp", achan->nsamp, 0, PKT_MAX_NSAMP)) return -1;
    // An unset (0) version is written as 1, and the chosen version is kept in the Packet.
    if (pkt->version == 0) pkt->version = 1;
    if (!pkt_fits(me, "version", pkt->version, INT16_MIN, INT16_MAX)) return -1;
    PktWriter out(me, ppp, packetsz, kBgencHeader + pkt_gc_max_bytes(achan->nsamp) + 1);
    out.i16(pkt->version);
    out.f32(achan->samprate);
    out.f32(achan->calib);
    out.f32(achan->calper);
    out.i32(achan->nsamp);
    out.text(2, achan->segtype);
    sourceFromNames(pkt, achan, true);
    int rc = writeCompressed(out, achan);
    if (!out.ok() || rc < 0) return -1;
    *nbytes = out.length();
    *time = achan->time;
    return rc;
}

extern "C" int unstuff_BGENC(const char*, double time, const char* packet, int nbytes, Packet* pkt) {
    PktReader in("unstuff_BGENC", packet, nbytes);
    PktChannel* achan = oneChannel(pkt, time);
    int version = 0;
    int32_t nsamp = 0;
    in.i16(version);
    in.f32(achan->samprate);
    in.f32(achan->calib);
    in.f32(achan->calper);
    in.i32(nsamp);
    readSegtype(in, achan);
    if (!in.ok()) return -1;
    // The version is stored only once the whole header has been read.
    pkt->version = version;
    if (!nsampWithinLimit(nsamp)) return -1;
    return readCompressed("unstuff_BGENC", in, achan, nsamp);
}

// ---------------------------------------------------------------- MGENC

namespace {

bool mgencVersionOk(int version) {
    if (version >= 1 && version <= 3) return true;
    msglog_log(0, "bad pkt->version %d in MGENC", version);
    return false;
}

// Bytes of one channel block at most.
int64_t mgencBlockBytes(const PktChannel* achan, int version, bool namesInPacket) {
    int64_t names = 0;
    // Version 3 carries four 32-byte names (128 bytes), older versions four 10-byte names (40).
    // The total adds segment type 2, time 8, nsamp 2 and three floats 12; for version 2 with 3 raw
    // samples it is 40 + 24 + 12 = 76.
    if (namesInPacket) names = version == 3 ? 2 * kNameWidth + 2 * kNameWidth : 4 * kOldNameWidth;
    int64_t samples = achan->nsamp <= kMgencRawMax ? 4 * int64_t(achan->nsamp) : 2 + pkt_gc_max_bytes(achan->nsamp);
    return names + 2 + 8 + 2 + 12 + samples;
}

}  // namespace

extern "C" int stuff_MGENC(Packet* pkt, char*, double* time, char** ppp, int* nbytes, int* packetsz) {
    const char* me = "stuff_MGENC";
    // An unset (0) version is written as 2.
    if (pkt->version == 0) pkt->version = 2;
    if (!pkt_fits(me, "nchannels", pkt->nchannels, 0, INT16_MAX)) return -1;
    int version = pkt->version;
    // The version is checked only when there are channels; with none the packet is just the 4-byte
    // version and count.
    if (pkt->nchannels > 0 && !mgencVersionOk(version)) return -1;
    bool single = version == 1 && pkt->nchannels <= 1;  // no names, no time in the packet
    // 4 bytes for the version and the channel count.
    int64_t size = 4;
    for (int i = 0; i < pkt->nchannels; ++i) {
        PktChannel* achan = pkt_channel(pkt, i);
        if (!pkt_samples_ok(me, achan, i) || !pkt_fits(me, "nsamp", achan->nsamp, 0, INT16_MAX)) return -1;
        size += mgencBlockBytes(achan, version, !single);
    }
    PktWriter out(me, ppp, packetsz, size + 1);
    out.i16(version);
    out.i16(pkt->nchannels);
    int rc = 0;
    for (int i = 0; i < pkt->nchannels; ++i) {
        PktChannel* achan = pkt_channel(pkt, i);
        if (single) {
            sourceFromNames(pkt, achan, true);
        } else {
            if (i == 0) sourceFromNames(pkt, achan, false);
            if (version == 3) {
                out.ctext(kNameWidth, achan->net);
                out.ctext(kNameWidth, achan->sta);
                out.text(kNameWidth, achan->chan);
                out.text(kNameWidth, achan->loc);
            } else {
                out.text(kOldNameWidth, achan->net);
                out.text(kOldNameWidth, achan->sta);
                out.text(kOldNameWidth, achan->chan);
                out.text(kOldNameWidth, achan->loc);
            }
        }
        out.text(2, achan->segtype);
        if (!single) out.f64(achan->time);
        // The packet's time is the first channel's; with no channels *time is not written.
        if (i == 0) *time = achan->time;
        out.i16(achan->nsamp);
        out.f32(achan->samprate);
        out.f32(achan->calib);
        out.f32(achan->calper);
        // Four samples or fewer go raw, with no length field.
        if (achan->nsamp <= kMgencRawMax) {
            out.i32s(achan->data, achan->nsamp);
            continue;
        }
        // A zero length is written first and patched once the compressed size is known; 300
        // compressed bytes make those two bytes 300.
        int64_t lengthAt = out.position();
        int64_t compressed = 0;
        out.i16(0);
        rc = pkt_gc_write(out, achan->data, achan->nsamp, &compressed);
        if (rc < 0) return -1;
        // The compressed size must fit its 16-bit length field.
        if (!pkt_fits(me, "compressed length", compressed, 0, INT16_MAX)) return -1;
        out.patch16(lengthAt, static_cast<int>(compressed));
    }
    if (!out.ok()) return -1;
    *nbytes = out.length();
    // The result is that of the last compressed channel, or 0 when no channel was compressed.
    return rc;
}

extern "C" int unstuff_MGENC(const char*, double time, const char* packet, int nbytes, Packet* pkt) {
    PktReader in("unstuff_MGENC", packet, nbytes);
    int version = 0, nchannels = 0;
    in.i16(version);
    in.i16(nchannels);
    if (!in.ok()) return -1;
    pkt->version = version;
    if (nchannels < 0) {
        msglog_log(0, "pkt->nchannels = %d < 0", nchannels);
        return -1;
    }
    // Same single-channel rule as the encoder: version 1 with at most one channel carries no names
    // and no time.
    bool single = version == 1 && nchannels <= 1;
    int rc = 0;
    for (int i = 0; i < nchannels; ++i) {
        PktChannel* achan = pkt_channel(pkt, i);
        // The version is checked at the first channel, so a packet with no channels is accepted
        // whatever its version.
        if (i == 0 && !mgencVersionOk(version)) return -1;
        if (single) {
            namesFromSource(pkt, achan);
        } else if (version == 3) {
            in.ctext(kNameWidth, achan->net, sizeof achan->net);
            in.ctext(kNameWidth, achan->sta, sizeof achan->sta);
            in.text(kNameWidth, achan->chan, sizeof achan->chan);
            in.text(kNameWidth, achan->loc, sizeof achan->loc);
        } else {
            in.text(kOldNameWidth, achan->net, sizeof achan->net);
            in.text(kOldNameWidth, achan->sta, sizeof achan->sta);
            in.text(kOldNameWidth, achan->chan, sizeof achan->chan);
            in.text(kOldNameWidth, achan->loc, sizeof achan->loc);
        }
        readSegtype(in, achan);
        if (single) achan->time = time;
        else in.f64(achan->time);
        int nsamp = 0;
        in.i16(nsamp);
        in.f32(achan->samprate);
        in.f32(achan->calib);
        in.f32(achan->calper);
        // ok() is checked before the count, so a short block is not also logged as a bad count.
        if (!in.ok() || !nsampWithinLimit(nsamp)) return -1;
        if (nsamp <= kMgencRawMax) {
            if (!in.has(int64_t(nsamp) * 4) || pkt_reserve_samples(achan, nsamp) < 0) return -1;
            in.i32s(achan->data, nsamp);
            achan->nsamp = nsamp;
            continue;
        }
        int length = 0;
        if (!in.i16(length)) return -1;
        if (length < 0) {
            msglog_log(0, "compressed length %d < 0", length);
            return -1;
        }
        // The announced compressed bytes must all be in the packet before they are expanded.
        if (!in.has(length) || pkt_reserve_samples(achan, 0) < 0) return -1;
        // The first channel that fails decides the result.
        rc = pkt_gc_read("unstuff_MGENC", achan, in.here(), length, nsamp);
        if (rc < 0) return rc;
        // Exactly length bytes are skipped, which places the reader at the next channel's block.
        in.skip(length);
    }
    // nchannels is set only after every channel has been read; on an early return it keeps its old
    // value, though some channels may already be filled.
    pkt->nchannels = nchannels;
    return in.ok() ? rc : -1;
}
