// Codecs of junk, dbug, Cougar, iceworm, replay.
//
//   dbug     version 2 (also read: 0, 1): channel count, one header per channel (names,
//            rate, calibration, segment type, sample count), then the samples of each
//            channel in turn, int32
//   Cougar   one channel behind a 78-byte header
//   iceworm  one channel behind a 24-byte header (type codes 0ADB AADB at bytes 4-7);
//            samples in the form of the header's data code
//   replay   version 1 (also read: 0): one channel behind a 23-byte header, same data codes
//
// Data codes of iceworm and replay (kept in cuser1): "s4" int32, "s2" int16, "t4" float,
// "gc" or empty first differences through the generic compression.
//
// Encoders refuse (complaint, -1) what a layout cannot carry instead of wrapping it: a
// count or length beyond its 16-bit field, samples outside a 16-bit or float-exact form,
// a channel whose samples are not all in its buffer. Size bounds come from the real
// content, so that no ordinary Packet reaches them.
#include <climits>
#include <cstring>

#include "Packets_codecs.h"
#include "Packets_waveform.h"
#include "keld/msglog.h"

namespace {

constexpr int kDbugVersion = 2;
constexpr int kDbugMaxChannels = 12;
constexpr int kDbugNameWidth = 32;
constexpr int kOldNameWidth = 10;

constexpr int kCougarHeader = 78;
constexpr int kCougarCode = 0x0DEB;
constexpr int kCougarConstant = 3;
constexpr int kCougarMaxNsamp = INT16_MAX / 4;  // the data length travels in 16 bits

constexpr int kIcewormHeader = 24;
constexpr int kIcewormHdrcode = 0x0ADB;
constexpr int kIcewormBodycode = 0xAADB;
constexpr int kReplayHeader = 23;
constexpr int kReplayVersion = 1;

// ---------------------------------------------------------------- data codes

enum class DataCode { S4, S2, T4, GC, Unknown };

DataCode dataCodeOf(const char* code) {
    if (code[0] == '\0' || std::strncmp(code, "gc", 2) == 0) return DataCode::GC;
    if (std::strncmp(code, "s4", 2) == 0) return DataCode::S4;
    if (std::strncmp(code, "s2", 2) == 0) return DataCode::S2;
    if (std::strncmp(code, "t4", 2) == 0) return DataCode::T4;
    return DataCode::Unknown;
}

// The bytes that the samples of a data code take at most.
int64_t dataCodeBytes(DataCode code, int64_t nsamp) {
    switch (code) {
    case DataCode::S4:
    case DataCode::T4: return 4 * nsamp;
    case DataCode::S2: return 2 * nsamp;
    case DataCode::GC: return pkt_gc_max_bytes(nsamp);
    default: return 0;
    }
}

// Checks the samples against the data code's form before anything is written.
bool samplesFitCode(const char* encoder, DataCode code, const PktChannel* achan) {
    if (code == DataCode::S2) return pkt_samples_fit(encoder, "s2", achan->data, achan->nsamp, INT16_MIN, INT16_MAX);
    if (code == DataCode::T4)
        return pkt_samples_fit(encoder, "t4", achan->data, achan->nsamp, -PKT_FLOAT_EXACT, PKT_FLOAT_EXACT);
    return true;
}

// Writes the samples by the data code. Returns 0 (or the compressor's result), -1 on failure
// (an unknown code writes nothing and says nothing).
int writeSamples(PktWriter& out, DataCode code, const PktChannel* achan) {
    int64_t compressed = 0;
    switch (code) {
    case DataCode::S4: return out.i32s(achan->data, achan->nsamp) ? 0 : -1;
    case DataCode::S2: return out.i16s(achan->data, achan->nsamp) ? 0 : -1;
    case DataCode::T4: return out.f32s(achan->data, achan->nsamp) ? 0 : -1;
    case DataCode::GC: return pkt_gc_write(out, achan->data, achan->nsamp, &compressed);
    default: return -1;
    }
}

// Reads nsamp samples by the data code (its two characters in text) from the rest of the packet.
int readSamples(PktReader& in, const char* decoder, const char* text, PktChannel* achan, int nsamp) {
    switch (dataCodeOf(text)) {
    case DataCode::S4:
        if (!in.has(int64_t(nsamp) * 4) || pkt_reserve_samples(achan, nsamp) < 0) return -1;
        if (!in.i32s(achan->data, nsamp)) return -1;
        break;
    case DataCode::S2:
        if (!in.has(int64_t(nsamp) * 2) || pkt_reserve_samples(achan, nsamp) < 0) return -1;
        if (!in.i16s(achan->data, nsamp)) return -1;
        break;
    case DataCode::T4:
        if (!in.has(int64_t(nsamp) * 4) || pkt_reserve_samples(achan, nsamp) < 0) return -1;
        for (int i = 0; i < nsamp; ++i) {
            float value = 0;
            in.f32(value);
            if (!pkt_float_sample(decoder, value, &achan->data[i])) return -1;
        }
        break;
    case DataCode::GC: {
        if (pkt_reserve_samples(achan, 0) < 0) return -1;
        int64_t rest = in.remaining();
        int rc = pkt_gc_read(decoder, achan, in.here(), rest, nsamp);
        in.skip(rest);
        return rc;
    }
    default: msglog_log(0, "%s: data code '%.2s' is not known", decoder, text); return -1;
    }
    achan->nsamp = nsamp;
    return 0;
}

void namesFromSource(const Packet* pkt, PktChannel* achan) {
    pkt_copy_text(achan->net, sizeof achan->net, pkt->parts.src_net, PKT_NAMESIZE);
    pkt_copy_text(achan->sta, sizeof achan->sta, pkt->parts.src_sta, PKT_NAMESIZE);
    pkt_copy_text(achan->chan, sizeof achan->chan, pkt->parts.src_chan, PKT_NAMESIZE);
    pkt_copy_text(achan->loc, sizeof achan->loc, pkt->parts.src_loc, PKT_NAMESIZE);
}

// The data code of a channel (two characters of cuser1, cut at a NUL).
void codeOf(const PktChannel* achan, char code[3]) {
    code[0] = achan->cuser1[0];
    code[1] = code[0] ? achan->cuser1[1] : '\0';
    code[2] = '\0';
}

// Bytes a name takes in a dbug version-2 header: its characters (at most 31) and a NUL.
int64_t cnameBytes(const char* name) { return static_cast<int64_t>(strnlen(name, kDbugNameWidth - 1)) + 1; }

}  // namespace

// ---------------------------------------------------------------- junk

extern "C" int stuff_junk(Packet*, char*, double*, char**, int* nbytes, int*) {
    *nbytes = 0;
    return -1;
}

extern "C" int unstuff_junk(const char*, double, const char*, int nbytes, Packet*) {
    if (nbytes < 0) msglog_log(0, "*stack* unstuff_junk: read %ld bytes, but only %d bytes available.\n", 0L, nbytes);
    else msglog_log(0, "unstuff_junk: a junk packet holds nothing to decode");
    return -1;
}

// ---------------------------------------------------------------- dbug

extern "C" int stuff_dbug(Packet* pkt, char*, double* time, char** ppp, int* nbytes, int* packetsz) {
    const char* me = "stuff_dbug";
    if (!pkt_fits(me, "nchannels", pkt->nchannels, 0, kDbugMaxChannels)) return -1;
    int64_t size = 5;
    for (int i = 0; i < pkt->nchannels; ++i) {
        PktChannel* achan = pkt_channel(pkt, i);
        if (!pkt_samples_ok(me, achan, i)) return -1;
        size += cnameBytes(achan->net) + cnameBytes(achan->sta) + cnameBytes(achan->chan) + cnameBytes(achan->loc);
        size += 3 * 8 + 2 + 4 + 4 * int64_t(achan->nsamp);
    }
    PktWriter out(me, ppp, packetsz, size + 1);
    pkt->version = kDbugVersion;
    out.u8(kDbugVersion);
    out.i32(pkt->nchannels);
    for (int i = 0; i < pkt->nchannels; ++i) {
        PktChannel* achan = pkt_channel(pkt, i);
        out.ctext(kDbugNameWidth, achan->net);
        out.ctext(kDbugNameWidth, achan->sta);
        out.ctext(kDbugNameWidth, achan->chan);
        out.ctext(kDbugNameWidth, achan->loc);
        out.f64(achan->samprate);
        out.f64(achan->calib);
        out.f64(achan->calper);
        out.text(2, achan->segtype);
        out.i32(achan->nsamp);
        *time = achan->time;
    }
    for (int i = 0; i < pkt->nchannels; ++i) {
        PktChannel* achan = pkt_channel(pkt, i);
        out.i32s(achan->data, achan->nsamp);
    }
    if (!out.ok()) return -1;
    *nbytes = out.length();
    return 0;
}

extern "C" int unstuff_dbug(const char*, double time, const char* packet, int nbytes, Packet* pkt) {
    PktReader in("unstuff_dbug", packet, nbytes);
    int version = 0;
    if (!in.u8(version)) return -1;
    pkt->version = version;
    if (version > kDbugVersion) {
        msglog_log(0, "unstuff_dbug: version %d is not known (0 to %d)", version, kDbugVersion);
        return -1;
    }
    int32_t nchannels = 0;
    if (version == 0) in.skip(7);
    if (!in.i32(nchannels)) return -1;
    if (nchannels > kDbugMaxChannels) {
        msglog_log(0, "pkt->nchannels = %d > 12", nchannels);
        return -1;
    }
    if (nchannels < 0) {
        msglog_log(0, "pkt->nchannels = %d < 0", nchannels);
        return -1;
    }
    int32_t counts[kDbugMaxChannels] = {};
    for (int i = 0; i < nchannels; ++i) {
        PktChannel* achan = pkt_channel(pkt, i);
        if (version == 2) {
            in.ctext(kDbugNameWidth, achan->net, sizeof achan->net);
            in.ctext(kDbugNameWidth, achan->sta, sizeof achan->sta);
            in.ctext(kDbugNameWidth, achan->chan, sizeof achan->chan);
            in.ctext(kDbugNameWidth, achan->loc, sizeof achan->loc);
        } else {
            in.text(kOldNameWidth, achan->net, sizeof achan->net);
            in.text(kOldNameWidth, achan->sta, sizeof achan->sta);
            in.text(kOldNameWidth, achan->chan, sizeof achan->chan);
        }
        in.f64(achan->samprate);
        in.f64(achan->calib);
        if (version >= 1) {
            in.f64(achan->calper);
            in.text(2, achan->segtype, sizeof achan->segtype);
        }
        in.i32(counts[i]);
        if (version == 0) in.skip(8);
        if (!in.ok()) return -1;
        if (counts[i] < 0) {
            msglog_log(0, "achan->nsamp=%d < 0", counts[i]);
            return -1;
        }
        achan->time = time;
    }
    for (int i = 0; i < nchannels; ++i) {
        PktChannel* achan = pkt_channel(pkt, i);
        if (!in.has(int64_t(counts[i]) * 4) || pkt_reserve_samples(achan, counts[i]) < 0) return -1;
        if (!in.i32s(achan->data, counts[i])) return -1;
        achan->nsamp = counts[i];
    }
    pkt->nchannels = nchannels;
    return 0;
}

// ---------------------------------------------------------------- Cougar

extern "C" int stuff_Cougar(Packet* pkt, char*, double* time, char** ppp, int* nbytes, int* packetsz) {
    const char* me = "stuff_Cougar";
    if (!pkt_fits(me, "nchannels", pkt->nchannels, 0, 1)) return -1;
    PktChannel* achan = pkt_channel(pkt, 0);
    if (!pkt_samples_ok(me, achan, 0) || !pkt_fits(me, "nsamp", achan->nsamp, 0, kCougarMaxNsamp)) return -1;
    int n = achan->nsamp;
    PktWriter out(me, ppp, packetsz, kCougarHeader + 4 * int64_t(n) + 1);
    out.i16(kCougarHeader);
    out.i16(4 * n);
    out.i16(kCougarCode);
    out.i16(kCougarCode);
    out.i32(pkt->nchannels);
    out.text(kOldNameWidth, achan->net);
    out.text(kOldNameWidth, achan->sta);
    out.text(kOldNameWidth, achan->chan);
    out.f64(achan->time);
    out.f64(achan->samprate);
    out.f64(achan->calib);
    out.i32(n);
    out.i32(4 * n);
    out.i32(kCougarConstant);
    out.i32s(achan->data, n);
    if (!out.ok()) return -1;
    *nbytes = out.length();
    *time = achan->time;
    return 0;
}

extern "C" int unstuff_Cougar(const char*, double, const char* packet, int nbytes, Packet* pkt) {
    PktReader in("unstuff_Cougar", packet, nbytes);
    int hdrsize = 0, datasize = 0;
    if (!in.i16(hdrsize)) return -1;
    if (hdrsize > nbytes || hdrsize < 0) {
        msglog_log(0, "hdrsize=%d > nbytes=%d", hdrsize, nbytes);
        return -1;
    }
    if (!in.i16(datasize)) return -1;
    if (int64_t(hdrsize) + datasize > nbytes || datasize < 0) {
        msglog_log(0, "datasize=%d + hdrsize=%d > nbytes=%d", datasize, hdrsize, nbytes);
        return -1;
    }
    int32_t nchannels = 0;
    in.skip(4);
    if (!in.i32(nchannels)) return -1;
    if (nchannels > 1 || nchannels < 0) {
        msglog_log(0, "pkt->nchannels = %d > 1", nchannels);
        return -1;
    }
    PktChannel* achan = pkt_channel(pkt, 0);
    int32_t nsamp = 0;
    in.text(kOldNameWidth, achan->net, sizeof achan->net);
    in.text(kOldNameWidth, achan->sta, sizeof achan->sta);
    in.text(kOldNameWidth, achan->chan, sizeof achan->chan);
    in.f64(achan->time);
    in.f64(achan->samprate);
    in.f64(achan->calib);
    if (!in.i32(nsamp)) return -1;
    if (nsamp < 0 || nsamp > PKT_MAX_NSAMP) {
        msglog_log(0, "achan->nsamp=%d (max=%d)", nsamp, PKT_MAX_NSAMP);
        return -1;
    }
    in.skip(8);
    if (!in.has(int64_t(nsamp) * 4) || pkt_reserve_samples(achan, nsamp) < 0) return -1;
    if (!in.i32s(achan->data, nsamp)) return -1;
    achan->nsamp = nsamp;
    pkt->nchannels = nchannels;
    return 0;
}

// ---------------------------------------------------------------- iceworm and replay

namespace {

// The header fields that iceworm and replay share, checked before anything is written.
struct OneChannel {
    PktChannel* achan;
    char code[3];
    DataCode form;
};

bool prepareOneChannel(const char* me, Packet* pkt, OneChannel* c) {
    c->achan = pkt_channel(pkt, 0);
    codeOf(c->achan, c->code);
    c->form = dataCodeOf(c->code);
    const PktChannel* achan = c->achan;
    return pkt_samples_ok(me, achan, 0) && pkt_fits(me, "nsamp", achan->nsamp, 0, INT16_MAX) &&
           pkt_fits(me, "iuser1", achan->iuser1, INT16_MIN, INT16_MAX) &&
           pkt_fits(me, "iuser2", achan->iuser2, INT16_MIN, INT16_MAX) && samplesFitCode(me, c->form, achan);
}

// The fields from the sample rate to iuser2, as iceworm and replay version 1 lay them out
// after their own first fields.
void writeRateToIuser2(PktWriter& out, const OneChannel& c) {
    out.f32(c.achan->samprate);
    out.f32(c.achan->calib);
    out.i16(c.achan->iuser1);
    out.i16(c.achan->nsamp);
    out.bytes(c.code[0] ? c.code : "\0\0", 2);
    out.i16(c.achan->iuser2);
}

// Reads the same fields back; the sample count and the data code are returned.
bool readRateToIuser2(PktReader& in, PktChannel* achan, int* nsamp, char code[3]) {
    in.f32(achan->samprate);
    in.f32(achan->calib);
    in.i16(achan->iuser1);
    in.i16(*nsamp);
    code[2] = '\0';
    in.bytes(code, 2);
    in.i16(achan->iuser2);
    if (!in.ok()) return false;
    if (*nsamp < 0 || *nsamp > PKT_MAX_NSAMP) {
        msglog_log(0, "achan->nsamp=%d (max=%d)", *nsamp, PKT_MAX_NSAMP);
        return false;
    }
    return true;
}

// The channel fields that the source name and the packet time give, and the data code.
void finishOneChannel(Packet* pkt, PktChannel* achan, double time, const char code[3]) {
    namesFromSource(pkt, achan);
    achan->time = time;
    std::memset(achan->cuser1, 0, 3);
    std::memcpy(achan->cuser1, code, 2);
    pkt->nchannels = 1;
}

}  // namespace

extern "C" int stuff_iceworm(Packet* pkt, char*, double* time, char** ppp, int* nbytes, int* packetsz) {
    const char* me = "stuff_iceworm";
    OneChannel c;
    if (!prepareOneChannel(me, pkt, &c)) return -1;
    int64_t size = kIcewormHeader + dataCodeBytes(c.form, c.achan->nsamp);
    PktWriter out(me, ppp, packetsz, size + 1);
    unsigned hdrcode = pkt->pkttype ? pkt->pkttype->hdrcode : kIcewormHdrcode;
    unsigned bodycode = pkt->pkttype ? pkt->pkttype->bodycode : kIcewormBodycode;
    out.i16(0);
    out.i16(0);
    out.i16(static_cast<int>(hdrcode & 0xFFFF));
    out.i16(static_cast<int>(bodycode & 0xFFFF));
    writeRateToIuser2(out, c);
    out.patch16(0, kIcewormHeader);
    *time = c.achan->time;
    int rc = writeSamples(out, c.form, c.achan);
    if (!out.ok()) return -1;
    if (!pkt_fits(me, "packet length", out.length(), 0, UINT16_MAX)) return -1;
    out.patch16(2, out.length());
    *nbytes = out.length();
    return rc;
}

extern "C" int unstuff_iceworm(const char*, double time, const char* packet, int nbytes, Packet* pkt) {
    PktReader in("unstuff_iceworm", packet, nbytes);
    PktChannel* achan = pkt_channel(pkt, 0);
    int nsamp = 0;
    char code[3];
    in.seek(8);
    if (!readRateToIuser2(in, achan, &nsamp, code)) return -1;
    std::strcpy(achan->segtype, "V");
    finishOneChannel(pkt, achan, time, code);
    return readSamples(in, "unstuff_iceworm", code, achan, nsamp);
}

extern "C" int stuff_replay(Packet* pkt, char*, double* time, char** ppp, int* nbytes, int* packetsz) {
    const char* me = "stuff_replay";
    if (pkt->version != 0 && pkt->version != kReplayVersion) {
        msglog_log(0, "bad pkt->version %d in replay", pkt->version);
        return -1;
    }
    OneChannel c;
    if (!prepareOneChannel(me, pkt, &c)) return -1;
    pkt->version = kReplayVersion;
    int64_t size = kReplayHeader + dataCodeBytes(c.form, c.achan->nsamp);
    PktWriter out(me, ppp, packetsz, size + 1);
    out.u8(kReplayVersion);
    out.f32(c.achan->calper);
    out.text(2, c.achan->segtype);
    writeRateToIuser2(out, c);
    *time = c.achan->time;
    int rc = writeSamples(out, c.form, c.achan);
    if (!out.ok()) return -1;
    *nbytes = out.length();
    return rc;
}

extern "C" int unstuff_replay(const char*, double time, const char* packet, int nbytes, Packet* pkt) {
    PktReader in("unstuff_replay", packet, nbytes);
    int version = 0;
    if (!in.u8(version)) return -1;
    if (version != 0 && version != kReplayVersion) {
        msglog_log(0, "bad pkt->version %d in replay", version);
        return -1;
    }
    pkt->version = version;
    PktChannel* achan = pkt_channel(pkt, 0);
    if (version == 0) {
        in.seek(8);
        std::strcpy(achan->segtype, "V");
    } else {
        in.f32(achan->calper);
        in.text(2, achan->segtype, sizeof achan->segtype);
    }
    int nsamp = 0;
    char code[3];
    if (!readRateToIuser2(in, achan, &nsamp, code)) return -1;
    finishOneChannel(pkt, achan, time, code);
    return readSamples(in, "unstuff_replay", code, achan, nsamp);
}
