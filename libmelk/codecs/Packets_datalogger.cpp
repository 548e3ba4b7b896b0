// Codecs of the data-logger packets that carry the word 3002 (0BBA) at offset 4 (the
// CPSCLHS, BBA and CBBHS families with their aliases, and B3S2DP) and of the status
// packet BSP.
//
// The family decoders read two forms, told apart by the 16-bit word at offset 4:
//
//   3002 form                               3549 form
//   8   4  calib (float)                    28  64  channel-name text, NUL-padded
//   12  4  samprate (float)                 92   4  sample format
//   16  2  sample format                    104  8  calib (double)
//   18  2  nsamp (all channels)             112  4  samprate (float)
//   20  2  nchannels                        116  4  nsamp (all channels)
//   22  2  skip count                       120  4  nchannels
//   24  2  L, length of the name text       124  4  skip count
//   26  L  channel-name text                128 + skip count: samples
//   26 + L + skip count: samples
//
// The name text holds the channel codes in order, separated by underscores. Samples come
// channel after channel in the packet's format: 16- or 32-bit big-endian integers, a
// 1024-byte Steim-1 record that starts 64 bytes before them (CPSCLHS format 0, through
// upscl), or the vendor's compressed form (BBA and CBBHS format 0, through bbdata_unpack,
// which this system cannot decode). A BBA channel's samples follow a 4-byte prefix whose
// bytes 2-3 count the compressed bytes.
//
// The family encoders write the 3002 form as the decoders read it (skip count 0, then L
// and the name text "_" followed by "_<chan>" per channel) and refuse what the form cannot
// carry: channels whose sample count or format differ from channel 0's, more channels than
// the decoder takes, names that do not fit.
//
// Bounds: no count read from a packet sizes a buffer before the bytes it needs are known to
// be there, and the Steim record of CPSCLHS is read only within the packet.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Packets_codecs.h"
#include "Packets_waveform.h"
#include "PktCodec.h"
#include "bbdata/bbdata.h"
#include "keld/byteorder.h"
#include "keld/msglog.h"
#include "sample_compression.h"

namespace {

enum class Member { Cpsclhs, Bba, Cbbhs };

constexpr int kVersion3002 = 3002;
constexpr int kVersion3549 = 3549;
constexpr unsigned kCodeCpsclhs = 0x4454;
constexpr unsigned kCodeBba = 0xFFFFDAAB;
constexpr unsigned kCodeCbbhs = 0xFFFFBBCD;

constexpr int kMaxSamples = 100000;
constexpr int kMaxChannels = 3;
constexpr int kNameText = 64;
constexpr int kBbaNameText = 128;
constexpr int kHeader3002 = 26;
constexpr int kBbaPrefix = 4;

// CPSCLHS formats.
constexpr int kCpsclSteim = 0;
constexpr int kCpscl16 = 5;
constexpr int kCpscl32 = 6;
// BBA and CBBHS formats.
constexpr int kBbCompressed = 0;
constexpr int kBb16 = 2;
constexpr int kBb32 = 3;

// The Steim record of CPSCLHS format 0: 1024 bytes from 64 bytes before the samples, at
// most 60 samples in each 64-byte frame.
constexpr int kSteimRecord = 1024;
constexpr int kSteimLead = 64;
constexpr int kSteimFrame = 64;
constexpr int kSteim1PerFrame = 60;

constexpr int kB3s2dpSamples = 20;
constexpr int kB3s2dpBytes = 60;
constexpr int kB3s2dpBound = 200;
constexpr int kBspBound = 24;

const char* decoderName(Member m) {
    switch (m) {
    case Member::Cpsclhs: return "unstuff_CPSCLHS";
    case Member::Bba: return "unstuff_BBA";
    default: return "unstuff_CBBHS";
    }
}

const char* encoderName(Member m) {
    switch (m) {
    case Member::Cpsclhs: return "stuff_CPSCLHS";
    case Member::Bba: return "stuff_BBA";
    default: return "stuff_CBBHS";
    }
}

// The header fields of either form.
struct FamilyHeader {
    double calib = 0.0;
    double samprate = 0.0;
    int format = 0;
    int64_t nsamp = 0;
    int64_t nchannels = 0;
    int64_t skip = 0;
    std::string names;
};

bool read3002(Member m, PktReader& in, FamilyHeader& h) {
    int format = 0, nsamp = 0, nchannels = 0, skip = 0, length = 0;
    in.seek(8);
    in.f32(h.calib);
    in.f32(h.samprate);
    in.i16(format);
    in.i16(nsamp);
    in.i16(nchannels);
    in.i16(skip);
    in.i16(length);
    if (!in.ok()) return false;
    // The words are two's complement: 8000 and above are negative counts.
    if (nsamp < 0) {
        msglog_log(0, "lnsamp=%d (max=%d)", nsamp, kMaxSamples);
        return false;
    }
    if (skip < 0) {
        msglog_log(0, "skip count %d < 0", skip);
        return false;
    }
    h.format = format;
    h.nsamp = nsamp;
    h.nchannels = nchannels;
    h.skip = skip;
    int limit = m == Member::Bba ? kBbaNameText : kNameText;
    if (length < 1) {
        if (m == Member::Bba) msglog_log(0, "chlen = %d <= 0", length);
        else msglog_log(0, "%s: channel-name text of %d bytes (1 to %d)", decoderName(m), length, limit);
        return false;
    }
    if (length > limit) {
        if (m == Member::Bba) msglog_log(0, "chlen = %d > %d", length, limit);
        else msglog_log(0, "%s: channel-name text of %d bytes (1 to %d)", decoderName(m), length, limit);
        return false;
    }
    char text[kBbaNameText + 1] = {};
    if (!in.bytes(text, length)) return false;
    h.names.assign(text, strnlen(text, static_cast<size_t>(length)));
    return true;
}

bool read3549(PktReader& in, FamilyHeader& h) {
    char text[kNameText + 1] = {};
    int32_t format = 0, nsamp = 0, nchannels = 0, skip = 0;
    in.seek(28);
    in.bytes(text, kNameText);
    in.i32(format);
    in.skip(8);
    in.f64(h.calib);
    in.f32(h.samprate);
    in.i32(nsamp);
    in.i32(nchannels);
    in.i32(skip);
    if (!in.ok()) return false;
    h.names.assign(text, strnlen(text, kNameText));
    h.format = format;
    h.nsamp = nsamp;
    h.nchannels = nchannels;
    h.skip = skip;
    return true;
}

// The limits of each member on the sample and channel counts (logged or complained).
bool withinLimits(Member m, const FamilyHeader& h) {
    if (m == Member::Bba) {
        if (h.nsamp < 1 || h.nsamp > kMaxSamples) {
            msglog_complain(0, "lnsamp=%d", static_cast<int>(h.nsamp));
            return false;
        }
        if (h.nchannels < 1) {
            msglog_complain(0, "pkt->nchannels=%d", static_cast<int>(h.nchannels));
            return false;
        }
        return true;
    }
    if (h.nsamp < 0 || h.nsamp > kMaxSamples) {
        msglog_log(0, "lnsamp=%d (max=%d)", static_cast<int>(h.nsamp), kMaxSamples);
        return false;
    }
    if (h.nchannels < 1 || h.nchannels > kMaxChannels) {
        if (m == Member::Cpsclhs) {
            msglog_complain(0, "pkt->nchannels=%d", static_cast<int>(h.nchannels));
        } else {
            msglog_log(0, "pkt->nchannels=%d", static_cast<int>(h.nchannels));
        }
        return false;
    }
    return true;
}

// The next channel code of the name text (tokens between runs of underscores).
bool nextName(const std::string& names, size_t& at, std::string& name) {
    at = names.find_first_not_of('_', at);
    if (at == std::string::npos) return false;
    size_t end = names.find('_', at);
    if (end == std::string::npos) end = names.size();
    name = names.substr(at, end - at);
    at = end;
    return true;
}

// Reads n fixed-width samples after checking that they are there.
bool readPlain(PktReader& in, PktChannel* achan, int64_t n, int width) {
    if (!in.has(n * width)) return false;
    pkt_reserve_samples(achan, n);
    return width == 2 ? in.i16s(achan->data, n) : in.i32s(achan->data, n);
}

// CPSCLHS format 0: the Steim-1 record that starts 64 bytes before the position. Bytes of
// the record past the packet's end read as zero; a record that would start before the
// packet is refused.
int readSteimRecord(PktReader& in, const char* packet, PktChannel* achan, int64_t n) {
    int64_t start = in.position() - kSteimLead;
    if (start < 0) {
        msglog_log(0, "unstuff_CPSCLHS: the Steim record would start %lld bytes before the packet",
                   static_cast<long long>(-start));
        return -2;
    }
    if (n > kSteimRecord / kSteimFrame * kSteim1PerFrame) {
        msglog_log(0, "unstuff_CPSCLHS: %lld samples cannot lie in a Steim record of %d bytes",
                   static_cast<long long>(n), kSteimRecord);
        return -2;
    }
    int64_t there = in.nbytes() - start;
    achan->rawdata = packet + start;
    achan->iuser2 = static_cast<int>(there);
    std::vector<char> record(kSteimRecord, 0);
    std::memcpy(record.data(), packet + start, static_cast<size_t>(std::min<int64_t>(there, kSteimRecord)));
    pkt_reserve_samples(achan, n);
    return upscl(reinterpret_cast<const unsigned char*>(record.data()), static_cast<int>(n), achan->data);
}

// BBA and CBBHS format 0: the vendor's compressed form.
int readVendor(Member m, PktReader& in, PktChannel* achan, int64_t n, int64_t count) {
    if (!in.has(count)) return -2;
    pkt_reserve_samples(achan, n);
    const char* position = in.here();
    int errors = bbdata_unpack(achan->data, &position, static_cast<int>(count), static_cast<int>(n));
    if (errors != 0) {
        msglog_complain(0, "%s: %d errors decoding the compressed samples of channel %s", decoderName(m), errors,
                        achan->chan);
        return -1;
    }
    in.skip(position - in.here());
    return 0;
}

// Reads one channel's samples by the packet's format. Returns 0; -1 for a failure after
// which decoding may go on (the result is then -1); -2 for one that ends decoding.
int readChannel(Member m, PktReader& in, const char* packet, PktChannel* achan, const FamilyHeader& h) {
    int64_t n = h.nsamp;
    if (m == Member::Cpsclhs) {
        switch (h.format) {
        case kCpscl16: return readPlain(in, achan, n, 2) ? 0 : -2;
        case kCpscl32: return readPlain(in, achan, n, 4) ? 0 : -2;
        case kCpsclSteim: {
            int rc = readSteimRecord(in, packet, achan, n);
            return rc == 0 ? 0 : rc == -2 ? -2 : -1;
        }
        default: msglog_log(0, "Bad achan->iuser1 value %d in CPSCLHS", h.format); return -2;
        }
    }
    int64_t compressed = in.remaining();
    if (m == Member::Bba) {
        uint16_t count = 0;
        in.skip(2);
        if (!in.u16(count)) return -2;
        compressed = count;
    }
    switch (h.format) {
    case kBb16: return readPlain(in, achan, n, 2) ? 0 : -2;
    case kBb32: return readPlain(in, achan, n, 4) ? 0 : -2;
    case kBbCompressed: return readVendor(m, in, achan, n, compressed) == 0 ? 0 : -2;
    default: return -3;  // samples not read; the packet's result becomes -1
    }
}

int unstuffFamily(Member m, double time, const char* packet, int nbytes, Packet* pkt) {
    PktReader in(decoderName(m), packet, nbytes);
    int version = 0;
    in.seek(4);
    if (!in.i16(version)) return -1;
    pkt->version = version;
    FamilyHeader h;
    if (version == kVersion3002) {
        if (!read3002(m, in, h)) return -1;
    } else if (version == kVersion3549) {
        if (!read3549(in, h)) return -1;
    } else {
        if (m == Member::Bba) msglog_log(0, "bad pkt->version = %d in BBA", version);
        else msglog_log(0, "%s: version %d is neither 3002 nor 3549", decoderName(m), version);
        return -1;
    }
    if (!withinLimits(m, h)) return -1;
    if (!in.skip(h.skip)) return -1;
    if (m == Member::Cpsclhs && h.format == kCpsclSteim && h.nchannels > 1) {
        msglog_complain(0, "unstuff_CPSCLHS: %d channels of Steim samples would all decode the same record",
                        static_cast<int>(h.nchannels));
        return -1;
    }
    int result = 0;
    int reasonGiven = 0;
    size_t at = 0;
    for (int64_t i = 0; i < h.nchannels; ++i) {
        PktChannel* achan = pkt_channel(pkt, static_cast<int>(i));
        pkt_copy_text(achan->net, sizeof achan->net, pkt->parts.src_net, sizeof pkt->parts.src_net);
        pkt_copy_text(achan->sta, sizeof achan->sta, pkt->parts.src_sta, sizeof pkt->parts.src_sta);
        std::string name;
        if (!nextName(h.names, at, name)) {
            // One reason a packet: a channel whose samples could not be read has given it.
            if (result < 0) return -1;
            if (m == Member::Bba) msglog_log(0, "No channel name");
            else msglog_log(0, "%s: no channel name for channel %d", decoderName(m), static_cast<int>(i));
            return -1;
        }
        pkt_copy_text(achan->chan, sizeof achan->chan, name.c_str(), name.size());
        achan->time = time;
        achan->samprate = h.samprate;
        achan->calib = h.calib;
        std::strcpy(achan->segtype, "V");
        achan->calper = 0.0;
        achan->nsamp = static_cast<int>(h.nsamp);
        achan->iuser1 = h.format;
        if (m == Member::Cpsclhs) {
            achan->rawdata = nullptr;
            achan->iuser2 = 0;
        }
        int rc = readChannel(m, in, packet, achan, h);
        if (rc == -2) {
            if (result < 0) msglog_flush(0, reasonGiven);  // the first failure's reason is the packet's
            return -1;
        }
        if (rc == -3 && result == 0)
            msglog_log(0, "%s: sample format %d is not known: the samples are not read", decoderName(m), h.format);
        if (rc < 0 && result == 0) {
            result = -1;
            reasonGiven = msglog_mark();
        }
        pkt->nchannels = static_cast<int>(i) + 1;
    }
    return result;
}

// ---------------------------------------------------------------- encoders

// Bytes per sample of a channel's format in the member's packets; 0 when the format is
// not an uncompressed one.
int sampleWidth(Member m, int format) {
    if (m == Member::Cpsclhs) return format == kCpscl16 ? 2 : format == kCpscl32 ? 4 : 0;
    return format == kBb16 ? 2 : format == kBb32 ? 4 : 0;
}

// Checks what the 3002 form can carry; complains and returns false otherwise.
bool encodable(Member m, Packet* pkt, const std::string& names) {
    const char* name = encoderName(m);
    int limit = m == Member::Bba ? kBbaNameText : kNameText;
    if (pkt->nchannels < 1 || (m != Member::Bba && pkt->nchannels > kMaxChannels)) {
        msglog_complain(0, "%s: %d channels cannot be carried", name, pkt->nchannels);
        return false;
    }
    PktChannel* first = pkt_channel(pkt, 0);
    // The BBA decoder takes one sample or more.
    if (first->nsamp < (m == Member::Bba ? 1 : 0) || first->nsamp > INT16_MAX) {
        msglog_complain(0, "%s: %d samples cannot be carried", name, first->nsamp);
        return false;
    }
    for (int i = 0; i < pkt->nchannels; ++i) {
        PktChannel* achan = pkt_channel(pkt, i);
        if (!pkt_samples_ok(name, achan, i)) return false;
        // 16-bit formats carry 16-bit samples only.
        if (sampleWidth(m, first->iuser1) == 2 &&
            !pkt_samples_fit(name, "16-bit", achan->data, achan->nsamp, INT16_MIN, INT16_MAX))
            return false;
        if (i == 0) continue;
        if (achan->nsamp != first->nsamp || achan->iuser1 != first->iuser1) {
            msglog_complain(0, "%s: channel %d has %d samples in format %d, channel 0 %d in format %d", name, i,
                            achan->nsamp, achan->iuser1, first->nsamp, first->iuser1);
            return false;
        }
    }
    if (names.size() > static_cast<size_t>(limit)) {
        msglog_complain(0, "%s: the channel names need %zu bytes, at most %d fit", name, names.size(), limit);
        return false;
    }
    return true;
}

unsigned rowCode(const Packet* pkt, bool header, unsigned fallback) {
    if (pkt->pkttype == nullptr) return fallback;
    return header ? pkt->pkttype->hdrcode : pkt->pkttype->bodycode;
}

int stuffFamily(Member m, unsigned bodycode, Packet* pkt, double* time, char** ppp, int* nbytes, int* packetsz) {
    const char* name = encoderName(m);
    PktChannel* first = pkt_channel(pkt, 0);
    if (m == Member::Cpsclhs && sampleWidth(m, first->iuser1) == 0 && first->iuser1 != kCpsclSteim) {
        msglog_log(0, "Bad achan->iuser1 value %d in CPSCLHS", first->iuser1);
        return -1;
    }
    std::string names = "_";
    for (int i = 0; i < pkt->nchannels; ++i) names += "_" + std::string(pkt_channel(pkt, i)->chan);
    if (!encodable(m, pkt, names)) return -1;

    int64_t n = first->nsamp;
    int64_t c = pkt->nchannels;
    int width = sampleWidth(m, first->iuser1);
    int64_t prefix = m == Member::Bba ? kBbaPrefix : 0;
    int64_t need = kHeader3002 + static_cast<int64_t>(names.size()) + c * (prefix + n * width) + 1;
    PktWriter out(name, ppp, packetsz, std::max<int64_t>(c * (4 * n + 12) + 84, need));
    out.i16(0);
    out.i16(0);
    out.i16(static_cast<int>(rowCode(pkt, true, kVersion3002)));
    out.i16(static_cast<int>(rowCode(pkt, false, bodycode)));
    out.f32(first->calib);
    out.f32(first->samprate);
    out.i16(first->iuser1);
    out.i16(first->nsamp);
    out.i16(pkt->nchannels);
    out.i16(0);
    out.i16(static_cast<int>(names.size()));
    out.bytes(names.data(), static_cast<int64_t>(names.size()));
    for (int i = 0; width > 0 && i < pkt->nchannels; ++i) {
        PktChannel* achan = pkt_channel(pkt, i);
        if (m == Member::Bba) {
            out.i16(0);
            out.i16(static_cast<int>(n * width));
        }
        if (width == 2) {
            out.i16s(achan->data, n);
        } else {
            out.i32s(achan->data, n);
        }
    }
    if (!out.ok()) return -1;
    *nbytes = out.length();
    *time = first->time;
    return width > 0 ? 0 : -1;
}

int32_t signed24(const unsigned char* p) { return static_cast<int32_t>(be24_get(p) << 8) >> 8; }

}  // namespace

extern "C" {

int unstuff_CPSCLHS(const char* /*srcname*/, double time, const char* packet, int nbytes, Packet* pkt) {
    return unstuffFamily(Member::Cpsclhs, time, packet, nbytes, pkt);
}
int unstuff_BBA(const char* /*srcname*/, double time, const char* packet, int nbytes, Packet* pkt) {
    return unstuffFamily(Member::Bba, time, packet, nbytes, pkt);
}
int unstuff_CBBHS(const char* /*srcname*/, double time, const char* packet, int nbytes, Packet* pkt) {
    return unstuffFamily(Member::Cbbhs, time, packet, nbytes, pkt);
}

int stuff_CPSCLHS(Packet* pkt, char* /*srcname*/, double* time, char** ppp, int* nbytes, int* packetsz) {
    return stuffFamily(Member::Cpsclhs, kCodeCpsclhs, pkt, time, ppp, nbytes, packetsz);
}
int stuff_BBA(Packet* pkt, char* /*srcname*/, double* time, char** ppp, int* nbytes, int* packetsz) {
    return stuffFamily(Member::Bba, kCodeBba, pkt, time, ppp, nbytes, packetsz);
}
int stuff_CBBHS(Packet* pkt, char* /*srcname*/, double* time, char** ppp, int* nbytes, int* packetsz) {
    return stuffFamily(Member::Cbbhs, kCodeCbbhs, pkt, time, ppp, nbytes, packetsz);
}

// The aliases share their member's codecs.
int stuff_CPSCLLS(Packet* pkt, char* srcname, double* time, char** ppp, int* nbytes, int* packetsz) {
    return stuff_CPSCLHS(pkt, srcname, time, ppp, nbytes, packetsz);
}
int unstuff_CPSCLLS(const char* srcname, double time, const char* packet, int nbytes, Packet* pkt) {
    return unstuff_CPSCLHS(srcname, time, packet, nbytes, pkt);
}

#define CBBHS_ALIAS(NAME)                                                                                \
    int stuff_##NAME(Packet* pkt, char* srcname, double* time, char** ppp, int* nbytes, int* packetsz) { \
        return stuff_CBBHS(pkt, srcname, time, ppp, nbytes, packetsz);                                   \
    }                                                                                                    \
    int unstuff_##NAME(const char* srcname, double time, const char* packet, int nbytes, Packet* pkt) {  \
        return unstuff_CBBHS(srcname, time, packet, nbytes, pkt);                                        \
    }
CBBHS_ALIAS(CBBLS)
CBBHS_ALIAS(CBB1S)
CBBHS_ALIAS(CBB1S_delayed)
CBBHS_ALIAS(CALS)
CBBHS_ALIAS(CAHS)
#undef CBBHS_ALIAS

int unstuff_B3S2DP(const char* /*srcname*/, double time, const char* packet, int nbytes, Packet* pkt) {
    PktChannel* achan = pkt_channel(pkt, 0);
    pkt_copy_text(achan->net, sizeof achan->net, pkt->parts.src_net, sizeof pkt->parts.src_net);
    pkt_copy_text(achan->sta, sizeof achan->sta, pkt->parts.src_sta, sizeof pkt->parts.src_sta);
    pkt_copy_text(achan->chan, sizeof achan->chan, pkt->parts.src_chan, sizeof pkt->parts.src_chan);
    if (nbytes < kB3s2dpBytes) {
        msglog_log(0, "*stack* unstuff_B3S2DP: read %ld bytes, but only %d bytes available.\n",
                   static_cast<long>(kB3s2dpBytes), nbytes);
        return -1;
    }
    achan->nsamp = kB3s2dpSamples;
    achan->samprate = 20.0;
    achan->time = time;
    pkt->nchannels = 1;
    pkt_reserve_samples(achan, kB3s2dpSamples);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(packet) + nbytes - kB3s2dpBytes;
    for (int i = 0; i < kB3s2dpSamples; ++i) achan->data[i] = signed24(p + 3 * i);
    return 0;
}

int stuff_B3S2DP(Packet* pkt, char* /*srcname*/, double* time, char** ppp, int* nbytes, int* packetsz) {
    PktChannel* achan = pkt_channel(pkt, 0);
    PktWriter out("stuff_B3S2DP", ppp, packetsz, kB3s2dpBound);
    out.i16(0);
    out.i16(0);
    out.i16(static_cast<int>(rowCode(pkt, true, kVersion3002)));
    out.i16(static_cast<int>(rowCode(pkt, false, kCodeCbbhs)));
    *nbytes = out.length();
    *time = achan->time;
    return -1;
}

int unstuff_BSP(const char* /*srcname*/, double /*time*/, const char* /*packet*/, int nbytes, Packet* /*pkt*/) {
    if (nbytes < 0) {
        msglog_log(0, "*stack* unstuff_BSP: read %ld bytes, but only %d bytes available.\n", 0L, nbytes);
        return -1;
    }
    return 0;
}

int stuff_BSP(Packet* /*pkt*/, char* /*srcname*/, double* /*time*/, char** ppp, int* nbytes, int* packetsz) {
    PktWriter out("stuff_BSP", ppp, packetsz, kBspBound);
    if (!out.ok()) return -1;
    *nbytes = 0;
    return 0;
}

}  // extern "C"
