// Codecs of the CD-1 packets.
//
//   CD1S  a 20-byte header (version, segment type, compression and signature flags, rate,
//         calib, calper, duration as floats), then one CD-1 channel subframe
//   CD1   version, twin (the channels' duration), n channel descriptors of 27 bytes, the
//         constant 1, the bytes from it to the end, frame time, a text, n subframes
//
// A CD-1 channel subframe: length (bytes after it, a multiple of 4), the 40-byte
// signature when signed, time (double), nsamp, a 4-byte status word, the samples
// (Canadian-compressed, or 32-bit; a decoder also takes 24- and 16-bit samples, known by
// the data length), zero bytes up to a multiple of 4.
//
// Decoders take a data length exactly as the samples need it first and then as padded to
// 4, so that conforming padded subframes are read; a signed subframe's 40 signature bytes
// count within CD1's length bound. Encoders refuse (complaint, -1) what a subframe cannot
// carry: more than 20000 samples, samples without a positive rate, flags beyond a byte, a
// version of 255 (the stash byte) or more, CD1 subframes that compress to more than the
// CD1 decoder takes (4 x (nsamp + 12) bytes, 40 more when signed).
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Packets_codecs.h"
#include "Packets_waveform.h"
#include "canada/canada.h"
#include "keld/byteorder.h"
#include "keld/msglog.h"
#include "sample_compression.h"

namespace {

constexpr int kCd1sHeader = 20;
constexpr int kMaxSamples = 20000;
constexpr int kSignatureBytes = 40;
constexpr int kFixedSubframe = 16;  // time 8, nsamp 4, status 4
constexpr int kMinChannels = 1;
constexpr int kMaxChannels = 100;
constexpr int kDescriptorNameWidth = 6;

// ---------------------------------------------------------------- decoding one subframe

// The sample width that a data length gives for nsamp samples: exactly 3, 4 or 2 bytes a
// sample first, then the same padded to 4. 0 when none fits.
int sampleWidth(int64_t dataLength, int64_t nsamp) {
    for (int width : {3, 4, 2})
        if (dataLength == width * nsamp) return width;
    for (int width : {3, 4, 2})
        if (dataLength == (width * nsamp + 3) / 4 * 4) return width;
    return 0;
}

int32_t bigEndianSample(const unsigned char* p, int width) {
    switch (width) {
    case 4: return static_cast<int32_t>(be32_get(p));
    case 3: return static_cast<int32_t>(be24_get(p) << 8) >> 8;
    default: return static_cast<int16_t>(be16_get(p));
    }
}

// How one caller of readSubframe differs from the other.
struct SubframeRules {
    const char* typeName;  // "CD1S" or "CD1", for the unrecognised-data message
    bool lengthBound;      // CD1: length at most 4 x (nsamp + 12), plus 40 when signed
    bool keepRaw;          // CD1S: rawdata and iuser3 (compressed too)
};

// Reads one subframe at the reader's position into achan, whose iuser1 (compressed) and
// iuser2 (signed) are set. Returns 0, the expander's result, or -1.
int readSubframe(PktReader& in, PktChannel* achan, const SubframeRules& rules) {
    int32_t length = 0, nsamp = 0;
    if (!in.i32(length)) return -1;
    if (length < 0) {
        msglog_log(0, "cd1 subframe length=%d < 0", length);
        return -1;
    }
    int64_t start = in.position();
    if (!in.has(length)) return -1;
    bool signedSub = achan->iuser2 != 0;
    if (signedSub) {
        std::memset(achan->cuser2, 0, sizeof achan->cuser2);
        in.bytes(achan->cuser2, kSignatureBytes);
    }
    char status[4] = {};
    in.f64(achan->time);
    in.i32(nsamp);
    if (!in.ok()) return -1;
    if (nsamp < 0 || nsamp > kMaxSamples) {
        msglog_log(0, "cd1_nsamp=%d (max=%d)", nsamp, kMaxSamples);
        return -1;
    }
    const int64_t lengthBound = 4 * (int64_t(nsamp) + 12) + (signedSub ? kSignatureBytes : 0);
    if (rules.lengthBound && int64_t(length) > lengthBound) {
        msglog_log(0, "unstuff_CD1: a subframe of %d samples takes %d bytes, at most %ld", nsamp, length,
                   static_cast<long>(lengthBound));
        return -1;
    }
    if (!in.bytes(status, 4)) return -1;
    std::memcpy(achan->cuser1, status, 4);
    if (pkt_reserve_samples(achan, int64_t(nsamp) + 2) < 0) return -1;
    int64_t dataLength = length - kFixedSubframe - (signedSub ? kSignatureBytes : 0);
    int rc = 0;
    if (nsamp > 0) {
        if (dataLength < 0 || !in.has(dataLength)) {
            msglog_log(0, "cd1 subframe data length %ld does not fit", static_cast<long>(dataLength));
            return -1;
        }
        const auto* data = reinterpret_cast<const unsigned char*>(in.here());
        if (rules.keepRaw) achan->rawdata = in.here();
        if (achan->iuser1) {
            if (rules.keepRaw) achan->iuser3 = static_cast<int>(dataLength);
            rc = uncanada(reinterpret_cast<int32_t*>(achan->data), nsamp, 4 * (nsamp + 2), data,
                          static_cast<int>(dataLength));
            if (rc < 0) return rc;
        } else {
            achan->iuser3 = static_cast<int>(dataLength);
            int width = sampleWidth(dataLength, nsamp);
            if (width == 0) {
                msglog_log(0, "unrecognized achan->data type inside %s: nb=%ld achan->nsamp=%d", rules.typeName,
                           static_cast<long>(dataLength), nsamp);
                return -1;
            }
            for (int i = 0; i < nsamp; ++i) achan->data[i] = bigEndianSample(data + int64_t(i) * width, width);
        }
    }
    achan->nsamp = nsamp;
    if (!in.seek(start + length)) return -1;
    return rc;
}

// ---------------------------------------------------------------- encoding one subframe

// The one-byte version: 255 would make the packet a stash packet.
constexpr int kMaxVersion = 254;

bool subframeOk(const char* me, const PktChannel* achan, int index) {
    return pkt_samples_ok(me, achan, index) && pkt_fits(me, "nsamp", achan->nsamp, 0, kMaxSamples) &&
           pkt_fits(me, "compression flag", achan->iuser1, 0, 255) &&
           pkt_fits(me, "signature flag", achan->iuser2, 0, 255);
}

int64_t subframeBytes(const PktChannel* achan) {
    int64_t n = achan->nsamp;
    int64_t data = achan->iuser1 ? canada_max_bytes(canada_rounded_count(n)) : 4 * n;
    return 4 + (achan->iuser2 ? kSignatureBytes : 0) + kFixedSubframe + data + 3;
}

// The longest subframe (bytes after its length) that a CD1 decoder takes.
int64_t cd1LengthBound(const PktChannel* achan) {
    return 4 * (int64_t(achan->nsamp) + 12) + (achan->iuser2 ? kSignatureBytes : 0);
}

// Writes one subframe; with bounded, refuses (complaint, -1) one longer than cd1LengthBound.
// Returns 0 (or cmcanada's result), negative on failure.
int writeSubframe(PktWriter& out, const PktChannel* achan, bool bounded = false) {
    int64_t lengthAt = out.position();
    out.i32(0);
    if (achan->iuser2) out.bytes(achan->cuser2, kSignatureBytes);
    out.f64(achan->time);
    out.i32(achan->nsamp);
    out.bytes(achan->cuser1, 4);
    if (!out.ok()) return -1;
    int rc = 0;
    if (achan->nsamp > 0) {
        if (achan->iuser1) {
            int room = static_cast<int>(out.room() < INT_MAX ? out.room() : INT_MAX);
            rc = cmcanada(reinterpret_cast<const int32_t*>(achan->data), achan->nsamp,
                          reinterpret_cast<unsigned char*>(out.here()), &room);
            if (rc < 0) return rc;
            out.advance(room);
        } else {
            out.i32s(achan->data, achan->nsamp);
        }
    }
    int64_t length = out.position() - lengthAt - 4;
    if (bounded && (length + 3) / 4 * 4 > cd1LengthBound(achan)) {
        msglog_complain(
            0, "stuff_CD1: the compressed subframe of %d samples takes %ld bytes, a CD1 subframe at most %ld",
            achan->nsamp, static_cast<long>((length + 3) / 4 * 4), static_cast<long>(cd1LengthBound(achan)));
        return -1;
    }
    out.zeros((4 - length % 4) % 4);
    out.patch32(lengthAt, static_cast<int32_t>((length + 3) / 4 * 4));
    return out.ok() ? rc : -1;
}

void writeHeader(PktWriter& out, const Packet* pkt, const PktChannel* achan) {
    out.u8(static_cast<unsigned>(pkt->version) & 0xFF);
    out.u8(static_cast<unsigned char>(achan->segtype[0]));
    out.u8(static_cast<unsigned>(achan->iuser1));
    out.u8(static_cast<unsigned>(achan->iuser2));
    out.f32(achan->samprate);
    out.f32(achan->calib);
    out.f32(achan->calper);
    out.f32(achan->duration);
}

}  // namespace

// ---------------------------------------------------------------- CD1S

extern "C" int stuff_CD1S(Packet* pkt, char*, double* time, char** ppp, int* nbytes, int* packetsz) {
    const char* me = "stuff_CD1S";
    PktChannel* achan = pkt_channel(pkt, 0);
    if (!pkt_fits(me, "version", pkt->version, 0, kMaxVersion) || !subframeOk(me, achan, 0)) return -1;
    PktWriter out(me, ppp, packetsz, kCd1sHeader + subframeBytes(achan) + 1);
    writeHeader(out, pkt, achan);
    int rc = writeSubframe(out, achan);
    if (rc < 0) return rc;
    *nbytes = out.length();
    *time = achan->time;
    return rc;
}

extern "C" int unstuff_CD1S(const char*, double, const char* packet, int nbytes, Packet* pkt) {
    PktReader in("unstuff_CD1S", packet, nbytes);
    PktChannel* achan = pkt_channel(pkt, 0);
    if (pkt_read_segment_head(in, pkt, achan) < 0) return -1;
    int rc = readSubframe(in, achan, SubframeRules{"CD1S", false, true});
    if (rc < 0) return rc;
    pkt_copy_text(achan->net, sizeof achan->net, pkt->parts.src_net, PKT_NAMESIZE);
    pkt_copy_text(achan->sta, sizeof achan->sta, pkt->parts.src_sta, PKT_NAMESIZE);
    pkt_copy_text(achan->chan, sizeof achan->chan, pkt->parts.src_chan, PKT_NAMESIZE);
    pkt_copy_text(achan->loc, sizeof achan->loc, pkt->parts.src_loc, PKT_NAMESIZE);
    return rc;
}

// ---------------------------------------------------------------- CD1

extern "C" int stuff_CD1(Packet* pkt, char*, double* time, char** ppp, int* nbytes, int* packetsz) {
    const char* me = "stuff_CD1";
    int n = pkt->nchannels;
    if (!pkt_fits(me, "nchannels", n, kMinChannels, kMaxChannels) ||
        !pkt_fits(me, "version", pkt->version, 0, kMaxVersion))
        return -1;
    double twin = pkt_channel(pkt, 0)->duration;
    double frameTime = 0.0;
    int64_t size = 30;
    for (int i = 0; i < n; ++i) {
        PktChannel* achan = pkt_channel(pkt, i);
        if (achan->duration != twin) {
            msglog_log(0, "stuff_CD1: twin must be the same across pktchans.");
            return -1;
        }
        if (!subframeOk(me, achan, i)) return -1;
        if (achan->nsamp > 0 && !(achan->samprate > 0)) {
            msglog_complain(0, "%s: channel %d has %d samples but sample rate %g", me, i, achan->nsamp,
                            achan->samprate);
            return -1;
        }
        double start = achan->samprate > 0 ? std::floor(achan->time + 0.5 / achan->samprate) : std::floor(achan->time);
        if (start > frameTime) frameTime = start;
        size += 27 + subframeBytes(achan);
    }
    int64_t textLength = pkt->string ? (static_cast<int64_t>(std::strlen(pkt->string)) + 3) / 4 * 4 : 0;
    size += textLength;
    PktWriter out(me, ppp, packetsz, size + 1);
    out.u8(static_cast<unsigned>(pkt->version) & 0xFF);
    out.f32(twin);
    out.i32(n);
    for (int i = 0; i < n; ++i) {
        PktChannel* achan = pkt_channel(pkt, i);
        char name[kDescriptorNameWidth];
        out.f32(achan->samprate);
        out.f32(achan->calib);
        out.f32(achan->calper);
        zstrcopy(name, achan->sta, kDescriptorNameWidth);
        out.bytes(name, kDescriptorNameWidth);
        zstrcopy(name, achan->chan, kDescriptorNameWidth);
        out.bytes(name, kDescriptorNameWidth);
        out.u8(static_cast<unsigned char>(achan->segtype[0]));
        out.u8(static_cast<unsigned>(achan->iuser1));
        out.u8(static_cast<unsigned>(achan->iuser2));
    }
    int64_t constantAt = out.position();
    out.i32(1);
    out.i32(0);  // bytes from the constant to the end, filled in below
    out.f64(frameTime);
    out.i32(static_cast<int32_t>(textLength));
    if (textLength > 0) {
        int64_t used = static_cast<int64_t>(std::strlen(pkt->string));
        out.bytes(pkt->string, used);
        out.zeros(textLength - used);
    }
    int rc = 0;
    for (int i = 0; i < n; ++i) {
        PktChannel* achan = pkt_channel(pkt, i);
        pkt_copy_text(pkt->parts.src_net, PKT_NAMESIZE, achan->net, PKT_NAMESIZE);
        rc = writeSubframe(out, achan, true);
        if (rc < 0) return rc;
    }
    out.patch32(constantAt + 4, static_cast<int32_t>(out.position() - constantAt));
    if (!out.ok()) return -1;
    *nbytes = out.length();
    *time = frameTime;
    return rc;
}

extern "C" int unstuff_CD1(const char*, double, const char* packet, int nbytes, Packet* pkt) {
    PktReader in("unstuff_CD1", packet, nbytes);
    pkt_channel(pkt, 0);
    int version = 0;
    double twin = 0;
    int32_t n = 0;
    in.u8(version);
    in.f32(twin);
    in.i32(n);
    if (!in.ok()) return -1;
    pkt->version = version;
    if (n < kMinChannels || n > kMaxChannels) {
        msglog_log(0, "unstuff_CD1: %d channels (%d to %d)", n, kMinChannels, kMaxChannels);
        return -1;
    }
    pkt->nchannels = n;
    for (int i = 0; i < n; ++i) {
        PktChannel* achan = pkt_channel(pkt, i);
        int segtype = 0;
        in.f32(achan->samprate);
        in.f32(achan->calib);
        in.f32(achan->calper);
        in.text(kDescriptorNameWidth, achan->sta, sizeof achan->sta);
        in.text(kDescriptorNameWidth, achan->chan, sizeof achan->chan);
        in.u8(segtype);
        in.u8(achan->iuser1);
        in.u8(achan->iuser2);
        achan->segtype[0] = static_cast<char>(segtype);
        achan->duration = twin;
    }
    int32_t textLength = 0;
    in.skip(16);
    if (!in.i32(textLength)) return -1;
    if (textLength < 0) {
        msglog_log(0, "unstuff_CD1: text length %d < 0", textLength);
        return -1;
    }
    if (textLength > 0) {
        if (!in.has(textLength)) return -1;
        char* text = static_cast<char*>(std::malloc(static_cast<size_t>(textLength) + 1));
        if (text == nullptr) PKT_DIE_NOMEM(int64_t(textLength) + 1, "pkt->string");
        in.bytes(text, textLength);
        text[textLength] = '\0';
        std::free(pkt->string);
        pkt->string = text;
        pkt->string_size = textLength;
    }
    int rc = 0;
    for (int i = 0; i < n; ++i) {
        PktChannel* achan = pkt_channel(pkt, i);
        rc = readSubframe(in, achan, SubframeRules{"CD1", true, false});
        if (rc < 0) return rc;
        pkt_copy_text(achan->net, sizeof achan->net, pkt->parts.src_net, PKT_NAMESIZE);
    }
    return rc;
}
