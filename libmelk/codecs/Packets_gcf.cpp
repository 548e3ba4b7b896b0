// Codecs of the GCF packets: GCF (one channel of a GCF data block) and GCFS (the text
// of a GCF status block).
//
// Envelope of both: a packet of exactly 1063 bytes is version 0, the block alone. Any
// other length starts with a version header: GCF 12 bytes (version i16, segtype 2
// characters, calib f32, calper f32), GCFS 2 bytes (version i16); the block follows.
// The block itself is read and written by gcf_block.h; nothing here writes to the
// caller's packet bytes. The encoders write versions 0 and 1 only; a GCF block whose
// first byte is 255 (a little-endian system identifier) is written as version 1, since a
// packet that begins with 255 is a stash packet.

#include <cstdlib>
#include <cstring>

#include "Packets_codecs.h"
#include "PktCodec.h"
#include "gcf_block.h"
#include "keld/msglog.h"
#include "keld/tbl.h"

namespace {

constexpr int kGcfHeaderSize = 12;
constexpr int kGcfsHeaderSize = 2;
constexpr int kSegtypeChars = 2;
constexpr int kMaxVersion = 1;
constexpr int kBase36Digits = 6;
constexpr int kGcfsRecordsOffset = 15;
constexpr int kGcfsTextOffset = 16;
// Records of text the 1008-byte data part holds.
constexpr int kGcfsMaxRecords = GCF_DATA_SIZE / 4;
// Records of text the encoder writes at most, as in a data block.
constexpr int kGcfsMaxEncodedChars = 4 * GCF_MAX_RECORDS;
// The encoders' size bound: the largest packet plus room.
constexpr int64_t kGcfBound = GCF_BLOCK_SIZE + kGcfHeaderSize + 16;

// Channel record 0 of a Packet that an encoder reads, or null (complained) when absent.
PktChannel* channel0_or_complain(Packet* pkt, const char* encoder) {
    PktChannel* achan = pkt->channels ? static_cast<PktChannel*>(list_get(pkt->channels, 0)) : nullptr;
    if (achan == nullptr) {
        msglog_complain(0, "%s: the packet has no channel 0", encoder);
    }
    return achan;
}

// System and stream identifiers from a "SYS_STREAM" text of base-36 digits (the empty
// text is 0 and 0).
bool identifiers_of(const char* text, uint32_t* system_id, uint32_t* stream_id) {
    char copy[sizeof(PktChannel::cuser2) + 1] = {};
    std::strncpy(copy, text, sizeof(PktChannel::cuser2));
    if (copy[0] == '\0') {
        *system_id = 0;
        *stream_id = 0;
        return true;
    }
    char* underscore = std::strchr(copy, '_');
    if (underscore == nullptr) {
        return false;
    }
    *underscore = '\0';
    return encodebase36(copy, system_id) == 0 && encodebase36(underscore + 1, stream_id) == 0;
}

void fill_channel(const GcfBlock& block, PktChannel* achan) {
    achan->time = block.time;
    achan->samprate = block.samprate;
    achan->iuser2 = block.compression;
    achan->iuser3 = block.trailer_value;
    std::memcpy(achan->cuser1, block.text, sizeof block.text);
    char system_text[kBase36Digits + 1];
    char stream_text[kBase36Digits + 1];
    std::snprintf(achan->cuser2, sizeof achan->cuser2, "%s_%s",
                  decodebase36(block.system_id, system_text, kBase36Digits),
                  decodebase36(block.stream_id, stream_text, kBase36Digits));
}

}  // namespace

int unstuff_GCF(const char*, double, const char* packet, int nbytes, Packet* pkt) {
    PktChannel* achan = pkt_channel(pkt, 0);
    PktReader in("unstuff_GCF", packet, nbytes);
    int block_offset = 0;
    if (nbytes == GCF_BLOCK_SIZE) {
        pkt->version = 0;
        std::strcpy(achan->segtype, "V");
        achan->calib = 0.0;
        achan->calper = 0.0;
    } else {
        char segtype[kSegtypeChars] = {};
        in.i16(pkt->version);
        in.bytes(segtype, kSegtypeChars);
        in.f32(achan->calib);
        in.f32(achan->calper);
        if (!in.ok()) {
            return -1;
        }
        pkt_copy_text(achan->segtype, sizeof achan->segtype, segtype, kSegtypeChars);
        block_offset = kGcfHeaderSize;
    }
    if (pkt->version > kMaxVersion) {
        msglog_complain(0, "unrecognized pkt->version %d for GCF", pkt->version);
        return -1;
    }
    pkt->nchannels = 1;
    pkt_copy_text(achan->net, sizeof achan->net, pkt->parts.src_net, sizeof pkt->parts.src_net);
    pkt_copy_text(achan->sta, sizeof achan->sta, pkt->parts.src_sta, sizeof pkt->parts.src_sta);
    pkt_copy_text(achan->chan, sizeof achan->chan, pkt->parts.src_chan, sizeof pkt->parts.src_chan);
    if (!in.seek(block_offset) || !in.has(GCF_BLOCK_NEEDED)) {
        return -1;
    }

    GcfBlock block;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(packet) + block_offset;
    int rc = gcf_decode_block(bytes, int64_t(nbytes) - block_offset, &block);
    achan->iuser1 = block.byte_order;
    if (rc != 0) {
        return -1;
    }
    fill_channel(block, achan);
    if (pkt_reserve_samples(achan, block.nsamp) != 0) {
        return -1;
    }
    if (block.nsamp > 0) {
        std::memcpy(achan->data, block.samples.data(), sizeof(int) * size_t(block.nsamp));
    }
    achan->nsamp = block.nsamp;
    return 0;
}

int stuff_GCF(Packet* pkt, char*, double* time, char** packet, int* nbytes, int* packetsz) {
    if (pkt->version < 0 || pkt->version > kMaxVersion) {
        msglog_complain(0, "unrecognized pkt->version %d for GCF", pkt->version);
        return -1;
    }
    PktChannel* achan = channel0_or_complain(pkt, "stuff_GCF");
    if (achan == nullptr) {
        return -1;
    }
    if (achan->nsamp > 0 && achan->data == nullptr) {
        msglog_complain(0, "stuff_GCF: channel 0 holds %d samples but no sample buffer", achan->nsamp);
        return -1;
    }
    GcfBlockSource source;
    source.byte_order = achan->iuser1 == GCF_LITTLE_ENDIAN ? GCF_LITTLE_ENDIAN : GCF_BIG_ENDIAN;
    if (!identifiers_of(achan->cuser2, &source.system_id, &source.stream_id)) {
        msglog_log(0, "stuff_GCF: identifiers \"%.63s\" are not SYSTEM_STREAM in base 36", achan->cuser2);
        return -1;
    }
    source.time = achan->time;
    source.samprate = achan->samprate;
    source.compression = achan->iuser2;
    source.samples = achan->data;
    source.nsamp = achan->nsamp;
    source.text = achan->cuser1;
    source.trailer_value = achan->iuser3;
    unsigned char block[GCF_BLOCK_SIZE];
    if (gcf_encode_block(source, block) != 0) {
        return -1;
    }

    // A block alone begins with its system identifier: a little-endian one whose low byte
    // is 255 would make the packet a stash packet, so such a block goes behind the header.
    if (pkt->version == 0 && block[0] == 0xFF) pkt->version = 1;
    PktWriter out("stuff_GCF", packet, packetsz, kGcfBound);
    if (pkt->version != 0) {
        out.i16(pkt->version);
        out.text(kSegtypeChars, achan->segtype);
        out.f32(achan->calib);
        out.f32(achan->calper);
    }
    out.bytes(block, GCF_BLOCK_SIZE);
    if (!out.ok()) {
        return -1;
    }
    *nbytes = out.length();
    *time = achan->time;
    return 0;
}

int unstuff_GCFS(const char*, double, const char* packet, int nbytes, Packet* pkt) {
    PktReader in("unstuff_GCFS", packet, nbytes);
    int block_offset = 0;
    if (nbytes == GCF_BLOCK_SIZE) {
        pkt->version = 0;
    } else {
        if (!in.i16(pkt->version)) {
            return -1;
        }
        block_offset = kGcfsHeaderSize;
    }
    if (pkt->version > kMaxVersion) {
        msglog_complain(0, "unrecognized pkt->version %d for GCFS", pkt->version);
        return -1;
    }
    int records = 0;
    if (!in.has(block_offset + kGcfsTextOffset - in.position()) || !in.seek(block_offset + kGcfsRecordsOffset) ||
        !in.u8(records)) {
        return -1;
    }
    if (records > kGcfsMaxRecords) {
        msglog_log(0, "unstuff_GCFS: %d records of text, but a block holds %d", records, kGcfsMaxRecords);
        return -1;
    }
    // The text: up to its NUL within the 1008-byte data part, or all of it without one.
    const int64_t available = in.remaining() < GCF_DATA_SIZE ? in.remaining() : GCF_DATA_SIZE;
    const void* nul = std::memchr(in.here(), 0, size_t(available));
    int64_t length = nul ? static_cast<const char*>(nul) - in.here() : GCF_DATA_SIZE;
    if (!in.has(nul ? length + 1 : GCF_DATA_SIZE)) {
        return -1;
    }
    char* text = static_cast<char*>(std::calloc(GCF_DATA_SIZE + 1, 1));
    if (text == nullptr) {
        PKT_DIE_NOMEM(GCF_DATA_SIZE + 1, "pkt->string");
    }
    std::memcpy(text, in.here(), size_t(length));
    text[4 * records] = '\0';
    std::free(pkt->string);
    pkt->string = text;
    return 0;
}

int stuff_GCFS(Packet* pkt, char*, double* time, char** packet, int* nbytes, int* packetsz) {
    if (pkt->version < 0 || pkt->version > kMaxVersion) {
        msglog_complain(0, "unrecognized pkt->version %d for GCFS", pkt->version);
        return -1;
    }
    if (pkt->string == nullptr) {
        msglog_complain(0, "stuff_GCFS: the packet has no status text");
        return -1;
    }
    const size_t length = strnlen(pkt->string, kGcfsMaxEncodedChars + 1);
    if (length > size_t(kGcfsMaxEncodedChars)) {
        msglog_log(0, "stuff_GCFS: a status text of more than %d characters does not fit a block",
                   kGcfsMaxEncodedChars);
        return -1;
    }
    unsigned char block[GCF_BLOCK_SIZE] = {};
    block[kGcfsRecordsOffset] = static_cast<unsigned char>((length + 3) / 4);
    std::memcpy(block + kGcfsTextOffset, pkt->string, length);
    block[GCF_BYTE_ORDER_OFFSET] = GCF_BIG_ENDIAN;

    PktWriter out("stuff_GCFS", packet, packetsz, kGcfBound);
    if (pkt->version != 0) {
        out.i16(pkt->version);
    }
    out.bytes(block, GCF_BLOCK_SIZE);
    if (!out.ok()) {
        return -1;
    }
    *nbytes = out.length();
    *time = pkt->time;
    return 0;
}
