// The packet-type table and the dispatch through it.
//
// Every lumo packet belongs to one row of PktList: by the suffix of its source name, or,
// for a name without suffix, by the two 16-bit type codes at bytes 4 to 7. unstuffPkt
// finds the row, expands a compressed packet first and calls the row's decoder; stuffPkt
// calls the row's encoder, writes the source name and compresses the result; a packet
// whose byte 0 is 255 is a stash packet of any bytes. Types that no row knows go to the
// optional user functions "unstuffPkt_User" and "stuffPkt_User" of the program.
//
// Locks: one mutex guards the name index (built once, at the first lookup) and the cache
// of the last row found. The table itself is read-only.

#include "Pkt.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "Packets_codecs.h"
#include "PktCodec.h"
#include "blob/blob.h"
#include "keld/ktime.h"
#include "keld/msglog.h"
#include "keld/process.h"

namespace {

#define ROW(NAME, SUFFIX, CONTENT, HDR, BODY, DESC) \
    { #NAME, SUFFIX, CONTENT, HDR, BODY, DESC, stuff_##NAME, unstuff_##NAME }

constexpr int kRows = 43;

constexpr unsigned char kStashMarker = 255;
constexpr int kTypeCodesEnd = 8;  // a packet needs bytes 4 to 7 for its type codes
constexpr int kHdrcodePos = 4;
constexpr int kBodycodePos = 6;
constexpr int kSuffixListCapacity = 20;
constexpr int kNoContent = -1;
constexpr int kNoEncoder = -2;
constexpr int kLastContentCode = Pkt_msg;

constexpr const char* kUserDecoder = "unstuffPkt_User";
constexpr const char* kUserEncoder = "stuffPkt_User";

// ---------------------------------------------------------------- helpers

// The time as year and day-of-year text for a message (freed by the holder).
struct TimeText {
    explicit TimeText(double epoch) : text(ydtime_text(epoch)) {}
    ~TimeText() { std::free(text); }
    const char* c_str() const { return text ? text : "?"; }
    char* text;
};

const char* nameOrEmpty(const char* srcname) { return srcname ? srcname : ""; }

int16_t signedCodeAt(const char* packet, int pos) { return static_cast<int16_t>(be16_get(packet + pos)); }

// The scratch buffer of a Packet as the compression service's descriptor, and back.
Blob scratchOf(const Packet* pkt) { return Blob{pkt->cbuf, pkt->cbuf_nbytes, pkt->cbuf_size}; }
void keepScratch(Packet* pkt, const Blob& scratch) {
    pkt->cbuf = scratch.data;
    pkt->cbuf_nbytes = scratch.nbytes;
    pkt->cbuf_size = scratch.size;
}

// ---------------------------------------------------------------- name index and cache

std::mutex last_mutex;
const PacketType* last_pkttype = nullptr;
Arr* PktTypes = nullptr;

// Builds the index of rows by name (called with last_mutex held).
void Pkt_init() {
    if (PktTypes != nullptr) return;
    PktTypes = map_new(0);
    if (PktTypes == nullptr) PKT_DIE_NOMEM(sizeof(void*), "PktTypes");
    for (int i = 0; i < nPktList; ++i) {
        if (PktList[i].name[0] != '\0') map_set(PktTypes, PktList[i].name, const_cast<PacketType*>(&PktList[i]));
    }
}

// ---------------------------------------------------------------- unstuffPkt steps

const PacketType* typeOfPacket(const Packet* pkt, const char* packet, int nbytes) {
    if (pkt->parts.src_suffix[0] != '\0') return suffix2pkttype(pkt->parts.src_suffix);
    if (nbytes >= kTypeCodesEnd)
        return header2pkttype(signedCodeAt(packet, kHdrcodePos), signedCodeAt(packet, kBodycodePos));
    return nullptr;
}

void logExpansionFailure(int nbytes, const char* srcname, double time, int code) {
    TimeText when(time);
    msglog_log(0, "expansion failed for %d byte packet for %s at %s: %s", nbytes, nameOrEmpty(srcname), when.c_str(),
               blob_strerror(code));
}

// A new text of n bytes and a NUL; no memory ends the program.
char* copyWithNul(const void* bytes, int64_t n) {
    char* text = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (text == nullptr) PKT_DIE_NOMEM(n + 1, "pkt->string");
    if (n > 0) std::memcpy(text, bytes, static_cast<size_t>(n));
    text[n] = '\0';
    return text;
}

// A stash packet: byte 255, then the stashed bytes, compressed or not. Either way the
// Packet's string holds every stashed byte and a NUL, and string_size counts both.
int unstuffStash(const char* srcname, double time, const char* packet, int nbytes, Packet* pkt) {
    Blob scratch = scratchOf(pkt);
    int expanded = blob_expand(packet + 1, nbytes - 1, &scratch);
    keepScratch(pkt, scratch);
    if (expanded == BLOB_OK) {
        pkt->string = copyWithNul(scratch.data, scratch.nbytes);
        pkt->string_size = scratch.nbytes + 1;
        return Pkt_stash;
    }
    if (expanded == BLOB_NOT_COMPRESSED) {
        pkt->string = copyWithNul(packet + 1, nbytes - 1);
        pkt->string_size = nbytes;
        return Pkt_stash;
    }
    logExpansionFailure(nbytes, srcname, time, expanded);
    return expanded;
}

// Bytes 0 to 3 of a compressed packet (blob.h): no packet format begins with them.
bool looksCompressed(const char* packet, int nbytes) {
    return nbytes > BLOB_HEADER_SIZE && static_cast<unsigned char>(packet[0]) == 0xD7 && packet[1] == 0x42 &&
           packet[2] == 0x4C && packet[3] == 0x5A;
}

int unstuffUnknown(const char* srcname, double time, const char* packet, int nbytes, Packet* pkt);

// A packet of a type: expanded first when compressed. A name without suffix finds its row
// by the type codes of the packet as its encoder wrote it, that is, of the expansion.
int unstuffTyped(const char* srcname, double time, const char* packet, int nbytes, Packet* pkt) {
    Blob scratch = scratchOf(pkt);
    int expanded = blob_expand(packet, nbytes, &scratch);
    keepScratch(pkt, scratch);
    if (expanded == BLOB_OK) {
        const char* body = reinterpret_cast<const char*>(pkt->cbuf);
        if (pkt->parts.src_suffix[0] == '\0') {
            pkt->pkttype = pkt->cbuf_nbytes >= kTypeCodesEnd
                               ? header2pkttype(signedCodeAt(body, kHdrcodePos), signedCodeAt(body, kBodycodePos))
                               : nullptr;
            if (pkt->pkttype == nullptr) return unstuffUnknown(srcname, time, packet, nbytes, pkt);
        }
        return pkt->pkttype->unstuff(srcname, time, body, pkt->cbuf_nbytes, pkt);
    }
    if (expanded == BLOB_NOT_COMPRESSED) {
        if (pkt->pkttype == nullptr) return unstuffUnknown(srcname, time, packet, nbytes, pkt);
        return pkt->pkttype->unstuff(srcname, time, packet, nbytes, pkt);
    }
    logExpansionFailure(nbytes, srcname, time, expanded);
    return expanded;
}

int unstuffUnknown(const char* srcname, double time, const char* packet, int nbytes, Packet* pkt) {
    auto user = reinterpret_cast<PktUnstuffFn>(find_user_method(kUserDecoder));
    if (user != nullptr) return user(srcname, time, packet, nbytes, pkt);
    msglog_log(0, "unstuffPkt: no packet type for %d byte packet %s", nbytes, nameOrEmpty(srcname));
    return kNoContent;
}

// A decoder's result as the dispatch's: 0 is the row's content; another value that is not
// a content code (a count or code of an outside service) is refused.
int contentOf(int result, const Packet* pkt, const char* srcname) {
    if (result == 0) return pkt->pkttype ? pkt->pkttype->content : kNoContent;
    if (result > kLastContentCode) {
        msglog_complain(0, "unstuffPkt: decoder of %s gave %d, which is no content code", nameOrEmpty(srcname), result);
        return kNoContent;
    }
    return result;
}

// ---------------------------------------------------------------- stuffPkt steps

void writeSourceName(Packet* pkt, char* srcname) {
    if (pkt->pkttype != nullptr) pkt_copy_text(pkt->parts.src_suffix, PKT_NAMESIZE, pkt->pkttype->suffix, PKT_NAMESIZE);
    join_srcname(&pkt->parts, srcname);
}

// True when the encoder left a packet that lies inside its buffer.
bool sanePacket(char** packet, int nbytes, int packetsz) {
    return nbytes >= 0 && nbytes <= packetsz && (nbytes == 0 || *packet != nullptr);
}

// Compresses the encoded packet when compression is on; true when it did.
bool compressEncoded(Packet* pkt, const char* srcname, double time, char** packet, int* nbytes, int* packetsz) {
    if (!ok2compress()) return false;
    int original = *nbytes;
    int compressed = pktcompress(pkt, packet, nbytes, packetsz);
    if (compressed == 0) return true;
    TimeText when(time);
    if (compressed == BLOB_NOT_WORTH)
        msglog_complain(0, "inadequate compression for %d byte packet for %s at %s", original, srcname, when.c_str());
    else if (compressed < 0)
        msglog_complain(0, "compression failed for %d byte packet for %s at %s: %s", original, srcname, when.c_str(),
                        blob_strerror(compressed));
    return false;
}

// True when a decoder would not take the bytes as they are: a whole compressed packet,
// which it would expand, or one it would refuse (recording more than the largest packet).
bool readsAsCompressed(const char* bytes, int nbytes) {
    if (!looksCompressed(bytes, nbytes)) return false;
    Blob probe{nullptr, 0, 0};
    int expanded = blob_expand(bytes, nbytes, &probe);
    std::free(probe.data);
    return expanded != BLOB_NOT_COMPRESSED;
}

// Grows a packet buffer to exactly size bytes when it is smaller; no memory ends the program.
void growPacketBuffer(char** packet, int* packetsz, int size) {
    if (*packetsz >= size && *packet != nullptr) return;
    char* buffer = *packetsz <= 0 || *packet == nullptr
                       ? static_cast<char*>(std::calloc(static_cast<size_t>(size), 1))
                       : static_cast<char*>(std::realloc(*packet, static_cast<size_t>(size)));
    if (buffer == nullptr) PKT_DIE_NOMEM(size, "*packet");
    *packet = buffer;
    *packetsz = size;
}

// True when the source name written names the packet's type: a name whose parts push the
// suffix (or the subcode) out of its 63 characters, or hold separators that move it, would
// be read as another type or none.
bool nameKeepsType(const Packet* pkt, const char* srcname) {
    Srcname written;
    split_srcname(srcname, &written);
    if (std::strcmp(written.src_suffix, pkt->parts.src_suffix) != 0) {
        msglog_complain(0, "stuffPkt: the source name '%s' does not end in the suffix '%s' of its type", srcname,
                        pkt->parts.src_suffix);
        return false;
    }
    if (std::strcmp(written.src_subcode, pkt->parts.src_subcode) != 0) {
        msglog_complain(0, "stuffPkt: the source name '%s' cuts the subcode '%s' of the packet", srcname,
                        pkt->parts.src_subcode);
        return false;
    }
    return true;
}

// True (complained) when the packet as stored begins with the stash packets' byte 255,
// which a decoder takes for a stash packet whatever the type (a compressed or framed
// packet begins with the frame's magic instead).
bool startsLikeStash(const Packet* pkt, const char* srcname, const char* packet, int nbytes) {
    if (nbytes < 1 || static_cast<unsigned char>(packet[0]) != kStashMarker) return false;
    msglog_complain(0, "stuffPkt: the %s packet for %s would begin with byte 255, which marks a stash packet",
                    pkt->pkttype->name, srcname);
    return true;
}

// Puts bytes that would read as a compressed packet into a frame of their own, so that the
// expansion gives them back; false (complained) when that fails.
bool frameWhole(const char* srcname, char** packet, int* nbytes, int* packetsz) {
    Blob framed{nullptr, 0, 0};
    int rc = blob_frame(*packet, *nbytes, &framed);
    if (rc != BLOB_OK) {
        std::free(framed.data);
        msglog_complain(0, "stuffPkt: the %d byte packet for %s reads as compressed and cannot be framed (%d)", *nbytes,
                        srcname, rc);
        return false;
    }
    growPacketBuffer(packet, packetsz, framed.nbytes);
    std::memcpy(*packet, framed.data, static_cast<size_t>(framed.nbytes));
    *nbytes = framed.nbytes;
    std::free(framed.data);
    return true;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------- the table

const PacketType PktList[kRows] = {
    ROW(junk, "junk", Pkt_ch, 0, 0, "bad packets"),
    ROW(dbug, "dbug", Pkt_wf, 0, 0, "simple debugging packet type"),
    ROW(Cougar, "Cougar", Pkt_wf, 0xDEB, 0xDEB, "old type used by Cougar drum recorder"),
    ROW(iceworm, "", Pkt_wf, 0xADB, 0xFFFFAADB, "Iceworm packets"),
    ROW(replay, "replay", Pkt_wf, 0, 0, "palvin/rostam packets"),
    ROW(CPSCLHS, "CPSCLHS", Pkt_wf, 0xBBA, 0x4454, "100 sps data stream"),
    ROW(CPSCLLS, "CPSCLLS", Pkt_wf, 0xBBA, 0x4454, "40 sps data stream"),
    ROW(BBA, "BBA", Pkt_wf, 0xBBA, 0xFFFFDAAB, "Broadband array data stream 5/18/01"),
    ROW(CBBHS, "CBBHS", Pkt_wf, 0xBBA, 0xFFFFBBCD, "100 sps data stream"),
    ROW(CBBLS, "CBBLS", Pkt_wf, 0xBBA, 0xFFFFBBCD, "40 sps data stream"),
    ROW(CBB1S, "CBB1S", Pkt_wf, 0xBBA, 0xFFFFBBCD, "1 sps data stream"),
    ROW(CBB1S_delayed, "CBB1S_delayed", Pkt_wf, 0xBBA, 0xFFFFBBCD, "1 sps data stream delayed"),
    ROW(CALS, "CALS", Pkt_wf, 0xBBA, 0xFFFFBBCD, "40 sps data stream"),
    ROW(CAHS, "CAHS", Pkt_wf, 0xBBA, 0xFFFFBBCD, "100 sps data stream"),
    ROW(B3S2DP, "B3S2DP", Pkt_wf, 0xBBA, 0xFFFFBBCD, ""),
    ROW(BSP, "BSP", Pkt_st, 0, 0, "data concentrator status packet"),
    ROW(LISS, "LISS", Pkt_wf, 0x6C6C, 0x6C6C, "wrapped SEED packets"),
    ROW(SEED, "SEED", Pkt_wf, 0, 0, "wrapped SEED packets without the confusing old header stuff"),
    ROW(MSEED, "MSEED", Pkt_wf, 0, 0,
        "wrapped SEED packet, ala Oskarin, lacking calib/calper/segtype and commingling logs"),
    ROW(raw, "raw", Pkt_rw, 0, 0, "binary data wrapped into lumo packet"),
    ROW(file, "file", Pkt_rw, 0, 0, "binary data wrapped into lumo packet"),
    ROW(xfer, "xfer", Pkt_fl, 0, 0, "file fragments from tilbor(1)"),
    ROW(QCDAT, "QCDAT", Pkt_wf, 0x7165, 0x7165, "data from venmar(1)"),
    ROW(CD1S, "CD1S", Pkt_wf, 0, 0, "CD-1 Channel sub-frame packet"),
    ROW(CD1, "CD1", Pkt_wf, 0, 0, "CD-1 data frame packet"),
    ROW(CD11S, "CD11S", Pkt_wf, 0, 0, "CD-1.1 Channel sub-frame packet"),
    ROW(CD11, "CD11", Pkt_wf, 0, 0, "CD-1.1 data frame packet"),
    ROW(GCF, "GCF", Pkt_wf, 0, 0, "Guralp Compressed Format"),
    ROW(GCFS, "GCFS", Pkt_st, 0, 0, "Guralp Compressed Format Status packet"),
    ROW(GEN, "GEN", Pkt_wf, 0, 0, "Generic data frame packet"),
    ROW(GENC, "GENC", Pkt_wf, 0, 0, "Single channel generic compressed data frame packet"),
    ROW(BGENC, "GENC", Pkt_wf, 0, 0,
        "Big single channel generic compressed data frame packet (1,000,000 sample max with 32 bit nsamp)"),
    ROW(MGENC, "MGENC", Pkt_wf, 0, 0, "Multiplexed generic compressed data frame packet"),
    ROW(pf, "pf", Pkt_pf, 3, 3, "parameter file"),
    ROW(db, "db", Pkt_db, 2, 2, "database record"),
    ROW(ch, "ch", Pkt_ch, 0, 0, "character string"),
    ROW(msglog, "msglog", Pkt_ch, 0, 0, "msglog error messages"),
    ROW(syslog, "syslog", Pkt_ch, 0, 0, "system log messages"),
    ROW(log, "log", Pkt_ch, 0x716C, 0x716C, "Quanterra log messages"),
    ROW(cmd, "cmd", Pkt_cn, 0, 0, "Command & Control messages"),
    ROW(msg, "msg", Pkt_msg, 0, 0, "Message passing"),
    ROW(gr, "gr", Pkt_rw, 0, 0, "bugrid data through pkthook"),
    ROW(flt, "flt", Pkt_float, 0, 0, "packet with floating point data"),
};

const int nPktList = kRows;

// ---------------------------------------------------------------- lookups

const PacketType* header2pkttype(int hdrcode, int bodycode) {
    for (int i = 0; i < nPktList; ++i) {
        if (PktList[i].hdrcode == static_cast<unsigned>(hdrcode) &&
            PktList[i].bodycode == static_cast<unsigned>(bodycode))
            return &PktList[i];
    }
    return nullptr;
}

const PacketType* suffix2pkttype(const char* suffix) {
    if (suffix == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(last_mutex);
    if (last_pkttype != nullptr && std::strcmp(last_pkttype->name, suffix) == 0) return last_pkttype;
    Pkt_init();
    auto* row = static_cast<const PacketType*>(map_get(PktTypes, suffix));
    if (row != nullptr) last_pkttype = row;
    return row;
}

Tbl* pktsuffixes(int content) {
    Tbl* suffixes = list_new(kSuffixListCapacity);
    if (suffixes == nullptr) return nullptr;
    for (int i = 0; i < nPktList; ++i) {
        if (PktList[i].content == content && list_push(suffixes, const_cast<char*>(PktList[i].suffix)) < 0) {
            list_free(suffixes, nullptr);
            return nullptr;
        }
    }
    return suffixes;
}

// ---------------------------------------------------------------- dispatch

// Whatever a decoder gave (samples, a text, a refusal part-way), no channel claims more
// samples than its buffer holds: a caller may loop to nsamp over data.
void boundSampleCounts(Packet* pkt) {
    for (long i = 0; i < list_count(pkt->channels); ++i) {
        auto* achan = static_cast<PktChannel*>(list_get(pkt->channels, i));
        if (achan == nullptr) continue;
        if (achan->data == nullptr || achan->datasz <= 0 || achan->nsamp < 0) achan->nsamp = 0;
        else if (achan->nsamp > achan->datasz) achan->nsamp = achan->datasz;
    }
}

int unstuffPkt(const char* srcname, double time, const char* packet, int nbytes, Packet** ppkt) {
    if (ppkt == nullptr) {
        msglog_log(0, "unstuffPkt: no Packet address for %s", nameOrEmpty(srcname));
        return kNoContent;
    }
    if (*ppkt == nullptr) *ppkt = newPkt();
    Packet* pkt = *ppkt;
    clrPkt(pkt);
    pkt->time = time;
    split_srcname(srcname, &pkt->parts);
    if (nbytes < 0 || (packet == nullptr && nbytes > 0)) {
        msglog_log(0, "unstuffPkt: bad packet (%d bytes) for %s", nbytes, nameOrEmpty(srcname));
        pkt->pkttype = nullptr;
        return kNoContent;
    }
    pkt->pkttype = typeOfPacket(pkt, packet, nbytes);
    if (nbytes == 0) {
        msglog_log(0, "unstuffPkt: the packet for %s holds no bytes", nameOrEmpty(srcname));
        return kNoContent;
    }

    int result;
    if (static_cast<unsigned char>(packet[0]) == kStashMarker)
        result = unstuffStash(srcname, time, packet, nbytes, pkt);
    else if (pkt->pkttype != nullptr || (pkt->parts.src_suffix[0] == '\0' && looksCompressed(packet, nbytes)))
        result = unstuffTyped(srcname, time, packet, nbytes, pkt);
    else result = unstuffUnknown(srcname, time, packet, nbytes, pkt);
    boundSampleCounts(pkt);
    return contentOf(result, pkt, srcname);
}

int stuffPkt(Packet* pkt, char* srcname, double* time, char** packet, int* nbytes, int* packetsz) {
    if (pkt == nullptr || srcname == nullptr || time == nullptr || packet == nullptr || nbytes == nullptr ||
        packetsz == nullptr) {
        msglog_log(0, "stuffPkt: missing argument");
        return kNoContent;
    }
    int result;
    if (pkt->pkttype != nullptr) {
        result = pkt->pkttype->stuff(pkt, srcname, time, packet, nbytes, packetsz);
    } else {
        auto user = reinterpret_cast<PktStuffFn>(find_user_method(kUserEncoder));
        if (user == nullptr) return kNoEncoder;
        result = user(pkt, srcname, time, packet, nbytes, packetsz);
    }
    writeSourceName(pkt, srcname);
    if (result < 0 || pkt->pkttype == nullptr) return result;
    if (!sanePacket(packet, *nbytes, *packetsz)) {
        msglog_complain(0, "stuffPkt: encoder of %s left %d bytes in a buffer of %d", srcname, *nbytes, *packetsz);
        return kNoContent;
    }
    if (!nameKeepsType(pkt, srcname)) return kNoContent;
    if (!compressEncoded(pkt, srcname, *time, packet, nbytes, packetsz) && readsAsCompressed(*packet, *nbytes) &&
        !frameWhole(srcname, packet, nbytes, packetsz))
        return kNoContent;
    if (startsLikeStash(pkt, srcname, *packet, *nbytes)) return kNoContent;
    return pkt->pkttype->content;
}

int stuffStashPkt(const char* bytes, int nbytes, char** packet, int* packet_nbytes, int* packetsz) {
    if (nbytes < 0 || nbytes > INT_MAX - 1 || (bytes == nullptr && nbytes > 0) || packet == nullptr ||
        packet_nbytes == nullptr || packetsz == nullptr) {
        msglog_log(0, "stuffStashPkt: bad arguments (%d bytes)", nbytes);
        return kNoContent;
    }
    Blob compressed{nullptr, 0, 0};
    const char* body = bytes;
    int bodyBytes = nbytes;
    // Bytes that read as a compressed packet are framed whatever the switch: a decoder
    // expands what follows byte 255 when it can.
    bool framed = ok2compress() && blob_compress(bytes, nbytes, &compressed) == BLOB_OK;
    if (!framed && readsAsCompressed(bytes, nbytes)) {
        if (blob_frame(bytes, nbytes, &compressed) != BLOB_OK) {
            std::free(compressed.data);
            msglog_complain(0, "stuffStashPkt: %d bytes that read as compressed cannot be framed", nbytes);
            return kNoContent;
        }
        framed = true;
    }
    if (framed) {
        body = reinterpret_cast<const char*>(compressed.data);
        bodyBytes = compressed.nbytes;
    }
    growPacketBuffer(packet, packetsz, bodyBytes + 1);
    (*packet)[0] = static_cast<char>(kStashMarker);
    if (bodyBytes > 0) std::memcpy(*packet + 1, body, static_cast<size_t>(bodyBytes));
    *packet_nbytes = bodyBytes + 1;
    std::free(compressed.data);
    return Pkt_stash;
}

}  // extern "C"
