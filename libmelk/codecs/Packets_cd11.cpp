// Codecs of the CD-1.1 packets.
//
//   CD11S  a 20-byte header, then one CD-1.1 channel subframe
//   CD11   the CD11 lumo packet: channel records, then a whole data-frame body
//
// The packets, the body and the channel subframe are laid out in Pkt.h.
//
// Samples are Canadian-compressed (compression 1 or 2) or in the data_format's form:
// "s4", "s3", "s2" big-endian, "i4", "i2" little-endian.
//
// The encoders write whole subframes from a channel record: the names and form come from
// cuser1 (as a decoded channel holds them) or, when cuser1 is empty, from sta, chan and loc
// with the form "s4". stuff_CD11 writes a complete data-frame body (nominal time and frame
// length of channel 0) that the frame library sends and the receiver stores unchanged.
// Encoders refuse (complaint, -1) what a subframe cannot carry: more than 20000 samples,
// samples without a positive rate, samples outside the form, flags other than 0 and 1.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "Packets_codecs.h"
#include "Packets_waveform.h"
#include "canada/canada.h"
#include "keld/byteorder.h"
#include "keld/msglog.h"
#include "sample_compression.h"

namespace {

// Both the decoder and the encoders refuse a subframe with more samples than this: the decoder
// logs the refusal, and the encoders complain through pkt_fits.
constexpr int kMaxSamples = 20000;
// This is the size of the decoder's status buffer. A channel_status_size above it is refused, so
// the status bytes always fit in status[] and then in cuser2.
constexpr int kMaxStatus = 64;
// The site, channel and location names travel as one block. The decoder copies this block,
// followed by the two format bytes, into cuser1, and subframeNames reads it back from that
// position.
constexpr int kNameBytes = CD11_CHANNEL_STRING_SIZE;  // site, channel, location
constexpr int kFormatBytes = CD11_DATA_FORMAT_SIZE;
constexpr int kMinChannels = 1;
constexpr int kMaxChannels = 100;

// ---------------------------------------------------------------- sample forms

struct Form {
    const char* name;
    int width;
    bool big;
};

// Each form gives its bytes per sample and its byte order. formOf matches only the first two
// characters of a name.
const Form kForms[] = {{"s4", 4, true}, {"s3", 3, true}, {"s2", 2, true}, {"i4", 4, false}, {"i2", 2, false}};

// The second character is compared only after the first one matches, so an empty text never
// matches. A null result makes both the decoder and subframeOk log and refuse.
const Form* formOf(const char* two) {
    for (const Form& f : kForms)
        if (two[0] == f.name[0] && two[1] == f.name[1]) return &f;
    return nullptr;
}

// The 3-byte form is big-endian only.
int32_t readSample(const unsigned char* p, const Form& f) {
    // For width 3, shifting the 24-bit value into the top byte and back sign-extends it: 0xFFFFFE
    // gives 0xFFFFFE00, which gives -2. For width 2, the int16_t cast sign-extends.
    switch (f.width) {
    case 4: return static_cast<int32_t>(f.big ? be32_get(p) : le32_get(p));
    case 3: return static_cast<int32_t>(be24_get(p) << 8) >> 8;
    default: return static_cast<int16_t>(f.big ? be16_get(p) : le16_get(p));
    }
}

void writeSample(unsigned char* p, const Form& f, int32_t value) {
    // Negative samples are written as two's complement, and the 3- and 2-byte forms keep only the
    // low bytes. subframeOk has already checked that each sample fits the form.
    uint32_t v = static_cast<uint32_t>(value);
    switch (f.width) {
    case 4:
        if (f.big) be32_put(p, v);
        else le32_put(p, v);
        break;
    case 3: be24_put(p, v); break;
    default:
        if (f.big) be16_put(p, static_cast<uint16_t>(v));
        else le16_put(p, static_cast<uint16_t>(v));
        break;
    }
}

// ---------------------------------------------------------------- decoding one subframe

// Decodes the subframe of 4 + channel_length bytes at sub into achan. Returns 0 or -1
// (logged). Reads nothing outside the subframe.
int unstuff_cd11s(const char* sub, int64_t subBytes, PktChannel* achan) {
    // The reader is bounded to this one subframe, so any field that runs past it fails the reader
    // instead of reading the next subframe.
    PktReader in("unstuff_cd11s", sub, static_cast<int>(subBytes));
    int32_t channelLength = 0, authOffset = 0;
    int auth = 0, compression = 0, sensor = 0, option = 0;
    char names[kNameBytes + kFormatBytes];
    in.i32(channelLength);
    in.i32(authOffset);
    in.u8(auth);
    in.u8(compression);
    in.u8(sensor);
    in.u8(option);
    in.bytes(names, sizeof names);
    if (!in.ok()) return -1;
    (void)auth;
    (void)option;
    (void)authOffset;
    // Flags 1 and 2 are both expanded by uncanada, 0 means the samples are in the data_format's
    // form, and anything else is refused. iuser1 keeps the flag as read, but the encoders accept
    // only 0 and 1, so a decoded flag of 2 cannot be written back unchanged.
    bool compressed = compression == 1 || compression == 2;
    if (compression != 0 && !compressed) {
        msglog_log(0,
                   "unstuff_cd11s: Can only support compression flags 1='Canadian compression applied before "
                   "signature' and 2='Canadian compression applied after signature'(compression flag in this packet "
                   "is %d).\n",
                   compression);
        return -1;
    }
    double calib = 0, calper = 0, time = 0;
    // The buffer is zeroed and only the text's bytes are read into it, so the trailing zeros
    // terminate the text for cd11_utc2epoch and for the message.
    char stamp[CD11_TIME_BUFFER_SIZE] = {};
    in.f32(calib);
    in.f32(calper);
    in.bytes(stamp, CD11_TIME_TEXT_LENGTH);
    if (!in.ok()) return -1;
    if (cd11_utc2epoch(stamp, &time) < 0) {
        msglog_log(0, "unstuff_cd11s: cd11_utc2epoch(%s) error.\n", stamp);
        return -1;
    }
    int32_t timeLength = 0, samples = 0, statusSize = 0;
    in.i32(timeLength);
    in.i32(samples);
    if (!in.ok()) return -1;
    if (samples < 0 || samples > kMaxSamples) {
        msglog_log(0, "unstuff_cd11s: nsamp=%d (max=%d)\n", samples, kMaxSamples);
        return -1;
    }
    if (!in.i32(statusSize)) return -1;
    if (statusSize < 0 || statusSize > kMaxStatus) {
        msglog_log(0, "unstuff_cd11s: channel_status_size cannot be larger than 64 bytes.\n");
        return -1;
    }
    // Only statusSize bytes are read into status. cuser2 is zeroed first and then gets exactly
    // those bytes.
    char status[kMaxStatus] = {};
    if (!in.bytes(status, statusSize)) return -1;

    // A subframe without samples has no data_size field. writeSubframe likewise writes that field
    // only when nsamp > 0.
    if (samples > 0) {
        int32_t dataSize = 0;
        if (!in.i32(dataSize)) return -1;
        // Checking dataSize against the reader's remaining bytes keeps both uncanada and the
        // sample loop inside the subframe.
        if (dataSize < 0 || dataSize > in.remaining()) {
            msglog_log(0, "unstuff_cd11s: data_size=%d does not fit the subframe.\n", dataSize);
            return -1;
        }
        // The old capacity is kept so that only the part added by pkt_reserve_samples is zeroed.
        // The reserve has room for three samples more than the count.
        int old = achan->data ? achan->datasz : 0;
        if (pkt_reserve_samples(achan, int64_t(samples) + 3) < 0) return -1;
        if (achan->datasz > old)
            std::memset(achan->data + old, 0, sizeof(int) * static_cast<size_t>(achan->datasz - old));
        const unsigned char* data = reinterpret_cast<const unsigned char*>(in.here());
        if (compressed) {
            // The expander is given the whole reserved array, datasz samples of 4 bytes each, as
            // its output room.
            if (uncanada(reinterpret_cast<int32_t*>(achan->data), samples, achan->datasz * 4, data, dataSize) < 0) {
                msglog_log(0, "unstuff_cd11s: uncanada() error.\n");
                return -1;
            }
        } else {
            const Form* form = formOf(names + kNameBytes);
            if (form == nullptr) {
                msglog_log(0, "unstuff_cd11s: unrecognized data type inside CD11S: '%.2s' nsamp=%d", names + kNameBytes,
                           samples);
                return -1;
            }
            // For example, 100 samples of "s3" need 300 bytes, so a data_size of 298 is refused.
            // Bytes beyond what the samples need, such as padding, are accepted.
            if (int64_t(samples) * form->width > dataSize) {
                msglog_log(0, "unstuff_cd11s: data_size=%d too small for %d samples of '%s'.\n", dataSize, samples,
                           form->name);
                return -1;
            }
            for (int i = 0; i < samples; ++i) achan->data[i] = readSample(data + int64_t(i) * form->width, *form);
        }
    }
    // The channel's time, rate, calibration and names change only once the whole subframe has been
    // decoded.
    achan->time = time;
    // The time length is in milliseconds. For example, 400 samples with a time length of 10000
    // give a duration of 10 s and a rate of 40 Hz. A time length of 0 leaves the rate at 0 instead
    // of dividing by zero.
    achan->duration = timeLength * 0.001;
    achan->samprate = timeLength > 0 ? samples / achan->duration : 0.0;
    achan->calib = calib;
    achan->calper = calper;
    achan->nsamp = samples;
    achan->iuser1 = compression;
    achan->iuser2 = sensor;
    // cuser1 receives the names block followed by the two format bytes, which is the layout that
    // subframeNames expects.
    std::memset(achan->cuser1, 0, sizeof achan->cuser1);
    std::memcpy(achan->cuser1, names, sizeof names);
    std::memset(achan->cuser2, 0, sizeof achan->cuser2);
    std::memcpy(achan->cuser2, status, static_cast<size_t>(statusSize));
    return 0;
}

// Reads the subframe at the reader's position (channel_length first) and moves past it.
// Returns 0, or -1 (the short-packet message is the reader's).
int nextSubframe(PktReader& in, PktChannel* achan) {
    // start is taken before the length word, so unstuff_cd11s also sees channel_length. skip both
    // checks that the subframe's bytes exist and moves the outer reader past them, whatever the
    // decode then does.
    int32_t channelLength = 0;
    const char* start = in.here();
    if (!in.i32(channelLength)) return -1;
    if (channelLength < 0) {
        msglog_log(0, "unstuff_cd11s: channel_length=%d < 0.\n", channelLength);
        return -1;
    }
    if (!in.skip(channelLength)) return -1;
    // The subframe is the 4-byte length word plus channel_length bytes.
    return unstuff_cd11s(start, 4 + int64_t(channelLength), achan);
}

// ---------------------------------------------------------------- encoding one subframe

// Site, channel, location and sample form of a channel as its subframe carries them.
struct SubframeNames {
    // The names block is stored without a terminator.
    char names[kNameBytes];
    // The format has one byte more than its field, to hold a terminator.
    char format[kFormatBytes + 1];
};

// If cuser1 is set, its names block is copied as decoded. Otherwise the block is built from sta,
// chan and loc, each copied into its fixed width.
SubframeNames subframeNames(const PktChannel* achan) {
    SubframeNames n;
    if (achan->cuser1[0] != '\0') {
        std::memcpy(n.names, achan->cuser1, kNameBytes);
    } else {
        zstrcopy(n.names, achan->sta, CD11_SITE_NAME_SIZE);
        zstrcopy(n.names + CD11_SITE_NAME_SIZE, achan->chan, CD11_CHANNEL_NAME_SIZE);
        zstrcopy(n.names + CD11_SITE_NAME_SIZE + CD11_CHANNEL_NAME_SIZE, achan->loc, CD11_LOCATION_NAME_SIZE);
    }
    n.format[0] = achan->cuser1[kNameBytes];
    // The second format byte is taken only when the first is set, so an unset format stays empty.
    n.format[1] = n.format[0] ? achan->cuser1[kNameBytes + 1] : '\0';
    n.format[2] = '\0';
    // A channel whose cuser1 is all zero gets the form "s4". A channel whose names are set but
    // whose format is empty keeps the empty form, which subframeOk refuses when uncompressed
    // samples are present.
    if (achan->cuser1[0] == '\0' && n.format[0] == '\0') std::memcpy(n.format, "s4", 3);
    return n;
}

// The checks before a subframe is written; *timeLength gets subframe_time_length.
bool subframeOk(const char* me, const PktChannel* achan, int index, const SubframeNames& names, int32_t* timeLength) {
    if (!pkt_samples_ok(me, achan, index) || !pkt_fits(me, "nsamp", achan->nsamp, 0, kMaxSamples)) return false;
    // Only 0 and 1 are accepted, and 1 is written as compression flag 1.
    if (achan->iuser1 != 0 && achan->iuser1 != 1) {
        msglog_log(0, "CD11S: Can only support Canadian compression applied before signature.\n");
        return false;
    }
    if (!pkt_fits(me, "sensor type", achan->iuser2, 0, 255)) return false;
    *timeLength = 0;
    if (achan->nsamp > 0) {
        if (!(achan->samprate > 0) || !std::isfinite(achan->samprate)) {
            msglog_complain(0, "%s: channel %d has %d samples but sample rate %g", me, index, achan->nsamp,
                            achan->samprate);
            return false;
        }
        // For example, 400 samples at 40 Hz give 10000.1, which is truncated to 10000. The added
        // 0.1 keeps a quotient such as 9999.9999 from truncating one millisecond short. fmin caps
        // the value before it is converted to int64_t.
        double ms = achan->nsamp / achan->samprate * 1000.0 + 0.1;
        if (!pkt_fits(me, "subframe time length", static_cast<int64_t>(std::fmin(ms, 1e12)), 0, INT32_MAX))
            return false;
        *timeLength = static_cast<int32_t>(ms);
    }
    if (achan->iuser1 == 0 && achan->nsamp > 0) {
        const Form* form = formOf(names.format);
        if (form == nullptr) {
            msglog_log(0, "unrecognized achan->data type inside CD11S: '%s' achan->nsamp=%d", names.format,
                       achan->nsamp);
            return false;
        }
        // For width 4 the range is that of int32_t. For width 3, hi is 8388607, so samples must
        // lie in -8388608..8388607. For width 2, hi is 32767.
        int64_t hi = form->width == 4 ? INT32_MAX : (int64_t(1) << (8 * form->width - 1)) - 1;
        if (!pkt_samples_fit(me, form->name, achan->data, achan->nsamp, -hi - 1, hi)) return false;
    }
    // This call only checks that the time can be written as text. writeSubframe converts the time
    // again and does not check the result.
    char stamp[CD11_TIME_BUFFER_SIZE];
    if (cd11_epoch2utc(stamp, achan->time) < 0) {
        msglog_complain(0, "%s: channel %d time %f has no CD-1.1 time text", me, index, achan->time);
        return false;
    }
    return true;
}

// The most bytes a subframe of the channel takes.
int64_t subframeBytes(const PktChannel* achan) {
    // This is an upper bound used to size the writer. Uncompressed samples are counted at 4 bytes,
    // the widest form, and 3 bytes are added for the padding to 4.
    int64_t n = achan->nsamp;
    int64_t data = achan->iuser1 ? canada_max_bytes(canada_rounded_count(n)) : 4 * n;
    return CD11_SUB_FIXED_SIZE + CD11_STATUS_SIZE + data + 3;
}

// Writes one subframe (checked by subframeOk). Returns 0 or -1.
int writeSubframe(PktWriter& out, const PktChannel* achan, const SubframeNames& names, int32_t timeLength) {
    int64_t start = out.position();
    bool compress = achan->iuser1 != 0;
    // A nonzero calib sets the option flag, and calib and calper are written. Otherwise their span
    // is written as zeros, so the decoder reads calib and calper as 0.
    bool option = achan->calib != 0;
    out.i32(0);  // channel_length, filled in below
    out.i32(0);  // authentication_offset, filled in below
    out.u8(0);
    out.u8(compress ? 1 : 0);
    out.u8(static_cast<unsigned>(achan->iuser2));
    out.u8(option ? 1 : 0);
    out.bytes(names.names, kNameBytes);
    // Compressed subframes carry zero format bytes, because the decoder does not consult the form
    // for flags 1 and 2.
    if (compress) out.zeros(kFormatBytes);
    else out.bytes(names.format, kFormatBytes);
    if (option) {
        out.f32(achan->calib);
        out.f32(achan->calper);
    } else {
        out.zeros(CD11_SUB_TIME_STAMP_OFFSET - CD11_SUB_CALIB_OFFSET);
    }
    char stamp[CD11_TIME_BUFFER_SIZE];
    cd11_epoch2utc(stamp, achan->time);
    out.bytes(stamp, CD11_TIME_TEXT_LENGTH);
    out.i32(timeLength);
    out.i32(achan->nsamp);
    // The status field is always CD11_STATUS_SIZE bytes taken from cuser2. The decoder refuses a
    // status size above 64 bytes.
    out.i32(CD11_STATUS_SIZE);
    out.bytes(achan->cuser2, CD11_STATUS_SIZE);
    if (achan->nsamp > 0) {
        int64_t sizeAt = out.position();
        out.i32(0);
        if (!out.ok()) return -1;
        int64_t dataBytes = 0;
        if (compress) {
            // room goes in as the space left, capped at INT_MAX, and comes back from cmcanada as
            // the number of bytes written.
            int room = static_cast<int>(std::min<int64_t>(out.room(), INT_MAX));
            if (cmcanada(reinterpret_cast<const int32_t*>(achan->data), achan->nsamp,
                         reinterpret_cast<unsigned char*>(out.here()), &room) < 0) {
                msglog_log(0, "CD11S: cmcanada() error.\n");
                return -1;
            }
            dataBytes = room;
            out.advance(dataBytes);
        } else {
            const Form* form = formOf(names.format);
            dataBytes = int64_t(achan->nsamp) * form->width;
            if (dataBytes > out.room()) {
                // Writing zeros past the room lets the writer refuse the write with its own
                // complaint.
                out.zeros(dataBytes);  // refused by the writer, with its complaint
                return -1;
            }
            auto* p = reinterpret_cast<unsigned char*>(out.here());
            for (int i = 0; i < achan->nsamp; ++i) writeSample(p + int64_t(i) * form->width, *form, achan->data[i]);
            out.advance(dataBytes);
        }
        // data_size counts the samples' bytes without padding. For example, 5 samples of "s3" take
        // 15 bytes, followed by 1 zero byte.
        out.patch32(sizeAt, static_cast<int32_t>(dataBytes));
        out.zeros((4 - dataBytes % 4) % 4);
    }
    int64_t tailAt = out.position();
    out.i32(0);  // subframe_count
    out.i32(0);  // authentication_key
    out.i32(0);  // authentication_size
    if (!out.ok()) return -1;
    // authentication_offset is the position of the tail's key field, counted from the subframe's
    // start.
    out.patch32(start + CD11_SUB_AUTH_OFFSET_OFFSET,
                static_cast<int32_t>(tailAt - start + CD11_SUB_TAIL_AUTH_KEY_OFFSET));
    // channel_length counts the bytes from the authentication_offset field to the end of the
    // subframe.
    out.patch32(start + CD11_SUB_CHANNEL_LENGTH_OFFSET,
                static_cast<int32_t>(out.position() - start - CD11_SUB_AUTH_OFFSET_OFFSET));
    return out.ok() ? 0 : -1;
}

}  // namespace

// ---------------------------------------------------------------- CD11S

extern "C" int stuff_CD11S(Packet* pkt, char*, double* time, char** ppp, int* nbytes, int* packetsz) {
    const char* me = "stuff_CD11S";
    PktChannel* achan = pkt_channel(pkt, 0);
    // The names must be resolved before the checks, because subframeOk checks the format they
    // carry.
    SubframeNames names = subframeNames(achan);
    int32_t timeLength = 0;
    // The version is byte 0: 255 would make the packet a stash packet.
    if (!pkt_fits(me, "version", pkt->version, 0, 254) || !subframeOk(me, achan, 0, names, &timeLength)) return -1;
    PktWriter out(me, ppp, packetsz, CD11S_PKT_HEADER_SIZE + subframeBytes(achan) + 1);
    out.u8(static_cast<unsigned>(pkt->version) & 0xFF);
    out.u8(static_cast<unsigned char>(achan->segtype[0]));
    // subframeOk has already limited iuser1 to 0 or 1, so this byte matches the subframe's
    // compression flag.
    out.u8(achan->iuser1 ? 1 : 0);
    out.u8(static_cast<unsigned>(achan->iuser2));
    out.f32(achan->samprate);
    out.f32(achan->calib);
    out.f32(achan->calper);
    out.f32(achan->duration);
    if (writeSubframe(out, achan, names, timeLength) < 0) return -1;
    *nbytes = out.length();
    *time = achan->time;
    return 0;
}

extern "C" int unstuff_CD11S(const char*, double, const char* packet, int nbytes, Packet* pkt) {
    PktReader in("unstuff_CD11S", packet, nbytes);
    PktChannel* achan = pkt_channel(pkt, 0);
    // The 20-byte segment header is read first, and the single subframe follows it.
    if (pkt_read_segment_head(in, pkt, achan) < 0) return -1;
    if (nextSubframe(in, achan) < 0) {
        msglog_complain(0, "unstuff_CD11S: unstuff_cd11s() error.\n");
        return -1;
    }
    pkt_copy_text(achan->net, sizeof achan->net, pkt->parts.src_net, PKT_NAMESIZE);
    pkt_copy_text(achan->sta, sizeof achan->sta, pkt->parts.src_sta, PKT_NAMESIZE);
    pkt_copy_text(achan->chan, sizeof achan->chan, pkt->parts.src_chan, PKT_NAMESIZE);
    pkt_copy_text(achan->loc, sizeof achan->loc, pkt->parts.src_loc, PKT_NAMESIZE);
    return 0;
}

// ---------------------------------------------------------------- CD11

extern "C" int stuff_CD11(Packet* pkt, char*, double* time, char** ppp, int* nbytes, int* packetsz) {
    const char* me = "stuff_CD11";
    int n = pkt->nchannels;
    if (!pkt_fits(me, "nchannels", n, kMinChannels, kMaxChannels)) return -1;
    // n has already been bounded by kMaxChannels, so these arrays hold every channel.
    SubframeNames names[kMaxChannels];
    int32_t timeLengths[kMaxChannels] = {};
    int64_t size = CD11_PKT_HEADER_SIZE + int64_t(n) * CD11_CHANNEL_RECORD_SIZE + cd11_first_subframe_offset(n);
    for (int i = 0; i < n; ++i) {
        PktChannel* achan = pkt_channel(pkt, i);
        names[i] = subframeNames(achan);
        // Every channel is checked before the writer is created, so a refused channel returns
        // before anything is written.
        if (!subframeOk(me, achan, i, names[i], &timeLengths[i])) return -1;
        size += subframeBytes(achan);
    }
    PktWriter out(me, ppp, packetsz, size + 1);
    // The version is a 4-byte word here, unlike the single byte of CD11S.
    out.i32(pkt->version);
    out.i32(n);
    for (int i = 0; i < n; ++i) {
        PktChannel* achan = pkt_channel(pkt, i);
        out.text(CD11_NET_FIELD_SIZE, achan->net);
        out.text(CD11_STA_FIELD_SIZE, achan->sta);
        out.text(CD11_CHAN_FIELD_SIZE, achan->chan);
        out.text(CD11_LOC_FIELD_SIZE, achan->loc);
        // An empty segment type is written as "-".
        out.text(CD11_SEGTYPE_FIELD_SIZE, achan->segtype[0] ? achan->segtype : "-");
    }
    // The data-frame body: channel 0 gives the nominal time and the frame's length.
    PktChannel* first = pkt_channel(pkt, 0);
    char stamp[CD11_TIME_BUFFER_SIZE];
    cd11_epoch2utc(stamp, first->time);
    int64_t bodyAt = out.position();
    // The body starts with the channel count, then the time length and time text of channel 0,
    // then the byte count of the names.
    out.i32(n);
    out.i32(timeLengths[0]);
    out.bytes(stamp, CD11_TIME_TEXT_LENGTH);
    out.i32(n * CD11_CHANNEL_STRING_SIZE);
    for (int i = 0; i < n; ++i) out.bytes(names[i].names, kNameBytes);
    // The names are padded with zeros so that the subframes begin at
    // cd11_first_subframe_offset(n), counted from the start of the body.
    out.zeros(bodyAt + cd11_first_subframe_offset(n) - out.position());
    for (int i = 0; i < n; ++i) {
        if (writeSubframe(out, pkt_channel(pkt, i), names[i], timeLengths[i]) < 0) return -1;
    }
    if (!out.ok()) return -1;
    *nbytes = out.length();
    *time = first->time;
    return 0;
}

extern "C" int unstuff_CD11(const char*, double, const char* packet, int nbytes, Packet* pkt) {
    PktReader in("unstuff_CD11", packet, nbytes);
    pkt_channel(pkt, 0);
    int32_t version = 0, n = 0;
    in.i32(version);
    in.i32(n);
    if (!in.ok()) return -1;
    // The version is stored before the channel count is checked.
    pkt->version = version;
    if (n < kMinChannels || n > kMaxChannels) {
        msglog_log(0, "unstuff_CD11: %d channels (%d to %d)", n, kMinChannels, kMaxChannels);
        return -1;
    }
    pkt->nchannels = n;
    for (int i = 0; i < n; ++i) {
        PktChannel* achan = pkt_channel(pkt, i);
        in.text(CD11_NET_FIELD_SIZE, achan->net, sizeof achan->net);
        in.text(CD11_STA_FIELD_SIZE, achan->sta, sizeof achan->sta);
        in.text(CD11_CHAN_FIELD_SIZE, achan->chan, sizeof achan->chan);
        in.text(CD11_LOC_FIELD_SIZE, achan->loc, sizeof achan->loc);
        in.text(CD11_SEGTYPE_FIELD_SIZE, achan->segtype, sizeof achan->segtype);
    }
    int32_t strings = 0;
    // The reader now stands at the start of the body. This skips the body's fields ahead of
    // channel_string_count.
    in.skip(CD11_BODY_CHANNEL_STRING_COUNT_OFFSET);
    if (!in.i32(strings)) return -1;
    if (strings < 0) {
        msglog_log(0, "unstuff_CD11: channel_string_count=%d < 0", strings);
        return -1;
    }
    // The names are skipped, padded up to 4 bytes; for example, a count of 10 skips 12 bytes.
    if (!in.skip((int64_t(strings) + 3) / 4 * 4)) return -1;
    // One subframe is decoded for each channel record, in order. nextSubframe moves the reader
    // past each one.
    for (int i = 0; i < n; ++i) {
        if (nextSubframe(in, pkt_channel(pkt, i)) < 0) {
            msglog_complain(0, "CD11_unstuff: unstuff_cd11s() error.\n");
            return -1;
        }
    }
    return 0;
}
