// Codecs of the SEED-wrapping packets: LISS, SEED and MSEED.
//
// Each packet is a short header of its own followed by one miniSEED record. The decoders
// read the header, hand the record to deseed, which decodes it through a record handle
// kept in the Packet's pkthook (made on the first decode, reused by the next ones,
// released with the Packet), and turn a record without samples (a log record) into a
// character-string packet whose text is the record's data area. The encoders write only
// the wrapper's header and fail: these types are decoded, not produced.
//
// Bounds: the record is read only within the bytes that follow the header, and its text
// only within the record (from the record's own data offset); a record that yields fewer
// samples than its header announces is a failure, with the samples that did come out kept.
#include <cstdlib>
#include <cstring>

#include "Packets_codecs.h"
#include "PktCodec.h"
#include "keld/byteorder.h"
#include "keld/msglog.h"
#include "keld/process.h"
#include "mseed/mseed.h"
#include "mseed/mseed_record.h"

namespace {

// Record-handle attribute codes.
constexpr int kAttrRecord = 129;
constexpr int kAttrRecordLength = 119;
constexpr int kAttrSamples = 116;
constexpr int kAttrSampleRate = 120;
constexpr int kAttrStartTime = 125;

constexpr int kLissVersionFull = 2;
constexpr int kLissVersionShort = 27756;
constexpr int kLissMaxSamples = 6700;
constexpr int kLissRecordFull = 25;
constexpr int kLissRecordShort = 16;
constexpr int kSeedRecord = 14;
constexpr int kMseedRecord = 8;
constexpr int kSeedBound = 8192;

// Fixed-header fields of a miniSEED record used here.
constexpr int kYearOffset = 20;
constexpr int kDataOffsetOffset = 44;
constexpr int kFixedHeaderSize = 48;
constexpr int kMinYear = 1900;
constexpr int kMaxYear = 2100;

void releaseHandle(void* handle) { mseed_free(static_cast<Mseed*>(handle)); }

// The record handle kept in the Packet's hook: reused when the hook holds one, else the
// hook there is released and a new one made.
Mseed* recordHandle(Hook** pkthook) {
    if (*pkthook != nullptr && (*pkthook)->release == releaseHandle && (*pkthook)->p != nullptr) {
        return static_cast<Mseed*>((*pkthook)->p);
    }
    hook_free(pkthook);
    Hook* hook = hook_new(releaseHandle);
    if (hook == nullptr) PKT_DIE_NOMEM(sizeof(Hook), "pkt->pkthook");
    Mseed* handle = mseed_new();
    if (handle == nullptr) {
        std::free(hook);
        PKT_DIE_NOMEM(sizeof(void*), "mseed handle");
    }
    hook->p = handle;
    *pkthook = hook;
    return handle;
}

// What deseed found besides the channel's fields.
struct Record {
    const char* start = nullptr;  // first byte of the record inside the packet
    int length = 0;               // its length in bytes
};

// Decodes the record of nbytes bytes at start into the channel (time, samprate, nsamp and
// the samples). Returns 0; 7 for a record without samples; -1 when the record claims more
// bytes than there are or its samples fail to decode (complained; those that came out are kept); the
// header decoder's non-zero result when it refuses the header.
int deseed(const char* start, int nbytes, PktChannel* achan, Hook** pkthook, Record* record) {
    Mseed* handle = recordHandle(pkthook);
    mseed_set(handle, kAttrRecord, start, kAttrRecordLength, nbytes, 0);
    int rc = mseed_unpack_header(handle);
    if (rc != 0) return rc;
    int reclen = 0;
    int nsamp = 0;
    double samprate = 0.0;
    double starttime = 0.0;
    mseed_get(handle, kAttrRecordLength, &reclen, kAttrSamples, &nsamp, kAttrSampleRate, &samprate, kAttrStartTime,
              &starttime, 0);
    record->start = start;
    record->length = reclen;
    if (reclen > nbytes) {
        msglog_log(0, "deseed: a record of %d bytes in a packet that holds %d for it", reclen, nbytes);
        return -1;
    }
    if (reclen <= 0 || nsamp < 0) {
        msglog_log(0, "deseed: a record of %d bytes and %d samples", reclen, nsamp);
        return -1;
    }
    achan->time = starttime;
    achan->samprate = samprate;
    achan->nsamp = nsamp;
    if (nsamp == 0 || samprate == 0.0) return 7;

    int* samples = nullptr;
    int count = 0;
    int result = mseed_unpack_data(handle, &samples, &count) != 0 ? -1 : 0;
    if (samples == nullptr || count < 0) count = 0;
    if (count > nsamp) count = nsamp;
    if (count < nsamp) result = -1;
    if (result != 0) {
        msglog_complain(0, "deseed: the record's samples do not decode (%d of %d came out)", count, nsamp);
    }
    pkt_reserve_samples(achan, nsamp);
    if (count > 0) std::memcpy(achan->data, samples, static_cast<size_t>(count) * sizeof(int));
    std::memset(achan->data + count, 0, static_cast<size_t>(nsamp - count + 1) * sizeof(int));
    return result;
}

// The byte order of a record's fixed header, told by its year field: true for big-endian.
bool bigEndianHeader(const char* record) {
    int year = be16_get(record + kYearOffset);
    return year >= kMinYear && year <= kMaxYear;
}

// Stores the text of a record without samples in the Packet: its data area from the
// record's own data offset, the record's sample count of bytes (or the rest of the record
// when the count is 0). Returns 7; -1 when the text does not lie within the record.
int storeText(const char* decoder, const char* packet, const Record& record, int nsamp, Packet* pkt) {
    if (record.length < kFixedHeaderSize) {
        msglog_log(0, "%s: a record of %d bytes is shorter than its fixed header", decoder, record.length);
        return -1;
    }
    const char* at = record.start + kDataOffsetOffset;
    int offset = bigEndianHeader(record.start) ? be16_get(at) : le16_get(at);
    int64_t first = record.start - packet;
    int64_t count = nsamp > 0 ? nsamp : static_cast<int64_t>(record.length) - offset;
    if (offset < kFixedHeaderSize || count < 0 || offset + count > record.length) {
        msglog_log(0, "*stack* %s: read %ld bytes, but only %d bytes available.\n", decoder,
                   static_cast<long>(first + offset + (count > 0 ? count : 0)),
                   static_cast<int>(first + record.length));
        return -1;
    }
    char* text = static_cast<char*>(std::malloc(static_cast<size_t>(count) + 1));
    if (text == nullptr) PKT_DIE_NOMEM(count + 1, "pkt->string");
    std::memcpy(text, record.start + offset, static_cast<size_t>(count));
    text[count] = '\0';
    std::free(pkt->string);
    pkt->string = text;
    pkt->string_size = static_cast<int>(count);
    return 7;
}

void copySourceNames(const Packet* pkt, PktChannel* achan) {
    pkt_copy_text(achan->net, sizeof achan->net, pkt->parts.src_net, sizeof pkt->parts.src_net);
    pkt_copy_text(achan->sta, sizeof achan->sta, pkt->parts.src_sta, sizeof pkt->parts.src_sta);
    pkt_copy_text(achan->chan, sizeof achan->chan, pkt->parts.src_chan, sizeof pkt->parts.src_chan);
    pkt_copy_text(achan->loc, sizeof achan->loc, pkt->parts.src_loc, sizeof pkt->parts.src_loc);
}

// Decodes the record that follows a wrapper header of `header` bytes, storing the text of a
// log record; the channel's time becomes the lumo packet's time.
int unwrap(const char* decoder, const char* packet, int nbytes, int header, double time, Packet* pkt,
           PktChannel* achan) {
    Record record;
    int result = deseed(packet + header, nbytes - header, achan, &pkt->pkthook, &record);
    if (result == 7) result = storeText(decoder, packet, record, achan->nsamp, pkt);
    achan->time = time;
    return result;
}

void setSegtype(PktChannel* achan, char c) {
    achan->segtype[0] = c;
    achan->segtype[1] = '\0';
}

// The name of channel 0 becomes the Packet's source-name parts.
void namesToParts(Packet* pkt, const PktChannel* achan) {
    pkt_copy_text(pkt->parts.src_net, sizeof pkt->parts.src_net, achan->net, sizeof achan->net);
    pkt_copy_text(pkt->parts.src_sta, sizeof pkt->parts.src_sta, achan->sta, sizeof achan->sta);
    pkt_copy_text(pkt->parts.src_chan, sizeof pkt->parts.src_chan, achan->chan, sizeof achan->chan);
    pkt_copy_text(pkt->parts.src_loc, sizeof pkt->parts.src_loc, achan->loc, sizeof achan->loc);
}

}  // namespace

extern "C" {

int unstuff_LISS(const char* /*srcname*/, double time, const char* packet, int nbytes, Packet* pkt) {
    PktReader in("unstuff_LISS", packet, nbytes);
    PktChannel* achan = pkt_channel(pkt, 0);
    int nsamp = 0;
    in.skip(6);
    in.i16(pkt->version);
    in.i16(nsamp);
    if (!in.ok()) return -1;
    if (nsamp < 0 || nsamp > kLissMaxSamples) {
        msglog_log(0, "achan->nsamp=%d (max seed=%d)", nsamp, kLissMaxSamples);
        return -1;
    }
    achan->nsamp = nsamp;
    in.skip(2);
    in.f32(achan->samprate);
    pkt->nchannels = 1;
    pkt_reserve_samples(achan, nsamp);
    copySourceNames(pkt, achan);
    if (!in.ok()) return -1;
    int header = 0;
    if (pkt->version == kLissVersionFull) {
        uint8_t segtype = 0;
        in.f32(achan->calib);
        in.f32(achan->calper);
        in.u8(segtype);
        setSegtype(achan, static_cast<char>(segtype));
        header = kLissRecordFull;
    } else if (pkt->version == kLissVersionShort) {
        setSegtype(achan, 'V');
        header = kLissRecordShort;
    } else {
        msglog_log(0, "unstuff_LISS: version %d is not known", pkt->version);
        return -1;
    }
    if (!in.ok()) return -1;
    return unwrap("unstuff_LISS", packet, nbytes, header, time, pkt, achan);
}

int unstuff_SEED(const char* /*srcname*/, double time, const char* packet, int nbytes, Packet* pkt) {
    PktReader in("unstuff_SEED", packet, nbytes);
    PktChannel* achan = pkt_channel(pkt, 0);
    uint8_t segtype = 0;
    in.u8(pkt->version);
    in.u8(segtype);
    in.f32(achan->samprate);
    in.f32(achan->calib);
    in.f32(achan->calper);
    if (!in.ok()) return -1;
    setSegtype(achan, static_cast<char>(segtype));
    pkt->nchannels = 1;
    copySourceNames(pkt, achan);
    return unwrap("unstuff_SEED", packet, nbytes, kSeedRecord, time, pkt, achan);
}

int unstuff_MSEED(const char* /*srcname*/, double time, const char* packet, int nbytes, Packet* pkt) {
    PktReader in("unstuff_MSEED", packet, nbytes);
    PktChannel* achan = pkt_channel(pkt, 0);
    if (!in.skip(kMseedRecord)) return -1;
    pkt->nchannels = 1;
    copySourceNames(pkt, achan);
    return unwrap("unstuff_MSEED", packet, nbytes, kMseedRecord, time, pkt, achan);
}

int stuff_LISS(Packet* pkt, char* /*srcname*/, double* time, char** ppp, int* nbytes, int* packetsz) {
    PktChannel* achan = pkt_channel(pkt, 0);
    int64_t bound = int64_t{pkt->nchannels} * (5 * int64_t{achan->nsamp} + 15) + 8;
    PktWriter out("stuff_LISS", ppp, packetsz, bound > kLissRecordFull ? bound : kLissRecordFull + 1);
    out.i16(0);
    out.i16(0);
    out.i16(kLissVersionShort);
    out.i16(kLissVersionFull);
    out.i16(achan->nsamp);
    out.zeros(2);
    out.f32(achan->samprate);
    if (pkt->version == kLissVersionFull) {
        out.f32(achan->calib);
        out.f32(achan->calper);
        out.u8(static_cast<unsigned char>(achan->segtype[0]));
    }
    *nbytes = out.length();
    *time = achan->time;
    return -1;
}

int stuff_SEED(Packet* pkt, char* /*srcname*/, double* time, char** ppp, int* nbytes, int* packetsz) {
    PktChannel* achan = pkt_channel(pkt, 0);
    PktWriter out("stuff_SEED", ppp, packetsz, kSeedBound);
    out.u8(static_cast<unsigned>(pkt->version) & 0xffu);
    out.u8(static_cast<unsigned char>(achan->segtype[0]));
    out.f32(achan->samprate);
    out.f32(achan->calib);
    out.f32(achan->calper);
    namesToParts(pkt, achan);
    *nbytes = out.length();
    *time = achan->time;
    return -1;
}

int stuff_MSEED(Packet* pkt, char* /*srcname*/, double* time, char** ppp, int* nbytes, int* packetsz) {
    PktChannel* achan = pkt_channel(pkt, 0);
    PktWriter out("stuff_MSEED", ppp, packetsz, kSeedBound);
    namesToParts(pkt, achan);
    *nbytes = kMseedRecord;
    *time = achan->time;
    return -1;
}

}  // extern "C"
