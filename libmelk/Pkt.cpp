// The packet model: making, resetting and freeing Packets and their channel records, and
// the two conversions between a source-name text and its parts.
//
// A Packet is reused from packet to packet: clrPkt keeps the channel records with their
// sample buffers and the scratch buffers, so that a stream of packets of one kind
// allocates nothing after the first. Source names are cut, never overflowed: every part
// holds at most 31 characters and the joined text at most 63.

#include "Pkt.h"

#include <cstdlib>
#include <cstring>

#include "PktCodec.h"
#include "keld/msglog.h"
#include "keld/pf.h"
#include "keld/process.h"

namespace {

constexpr int kPartChars = PKT_NAMESIZE - 1;        // 31 characters of a part
constexpr int kJoinedLimit = 62;                    // parts are copied while below this
constexpr int kSuffixRoomLimit = kJoinedLimit - 1;  // a suffix needs the count at most 61
constexpr int kChannelsCapacity = 4;
constexpr double kClearedCalper = -1.0;
constexpr const char* kClearedSegtype = "-";

// ---------------------------------------------------------------- join_srcname

// Writes characters of a text into out while the count stays below the limit.
class SrcnameWriter {
public:
    explicit SrcnameWriter(char* out) : m_out(out) {}
    int count() const { return m_count; }
    void put(char c) {
        if (m_count < PKT_SRCNAME_SIZE - 1) m_out[m_count++] = c;
    }
    // Copies at most 31 characters of the part, while the count is below limit.
    void copy(const char* part, int limit) {
        for (int i = 0; i < kPartChars && part[i] != '\0' && m_count < limit; ++i) put(part[i]);
    }
    // Writes underscores until `places` of them have been written, while the count is below limit.
    void underscoresTo(int places, int limit) {
        while (m_underscores < places && m_count < limit) {
            put('_');
            ++m_underscores;
        }
    }
    void finish() { m_out[m_count] = '\0'; }

private:
    char* m_out;
    int m_count = 0;
    int m_underscores = 0;
};

bool isEmpty(const char* part) { return part[0] == '\0'; }

// ---------------------------------------------------------------- split_srcname

// Takes characters into a 32-byte part up to one of the stop characters or the end; a
// part longer than 31 characters is cut and the scan stops at the first character not taken.
const char* takePart(const char* p, const char* stops, char* part) {
    int n = 0;
    while (*p != '\0' && std::strchr(stops, *p) == nullptr && n < kPartChars) part[n++] = *p++;
    part[n] = '\0';
    return p;
}

void clearParts(Srcname* parts) { std::memset(parts, 0, sizeof(*parts)); }

}  // namespace

extern "C" {

// ---------------------------------------------------------------- records

PktChannel* newPktChannel(void) {
    PktChannel* achan = static_cast<PktChannel*>(std::calloc(1, sizeof(PktChannel)));
    if (achan == nullptr) PKT_DIE_NOMEM(sizeof(PktChannel), "achan");
    achan->calper = kClearedCalper;
    return achan;
}

void clrPktChannel(PktChannel* achan) {
    if (achan == nullptr) return;
    int* data = achan->data;
    int datasz = achan->datasz;
    Hook* chanhook = achan->chanhook;  // the hook is released only with the record
    std::memset(achan, 0, sizeof(*achan));
    achan->data = data;
    achan->datasz = datasz;
    achan->chanhook = chanhook;
    achan->calper = kClearedCalper;
    std::strcpy(achan->segtype, kClearedSegtype);
}

void freePktChannel(PktChannel* achan) {
    if (achan == nullptr) return;
    std::free(achan->data);
    hook_free(&achan->chanhook);
    std::free(achan);
}

Packet* newPkt(void) {
    Packet* pkt = static_cast<Packet*>(std::calloc(1, sizeof(Packet)));
    if (pkt == nullptr) PKT_DIE_NOMEM(sizeof(Packet), "pkt");
    pkt->channels = list_new(kChannelsCapacity);
    if (pkt->channels == nullptr) PKT_DIE_NOMEM(sizeof(Tbl), "pkt");
    pkt->db = tabdb_invalid();
    return pkt;
}

void clrPkt(Packet* pkt) {
    if (pkt == nullptr) return;
    pkt->version = 0;
    pkt->nchannels = 0;
    for (long i = 0; i < list_count(pkt->channels); ++i)
        clrPktChannel(static_cast<PktChannel*>(list_get(pkt->channels, i)));
    parm_free(pkt->pf);
    pkt->pf = nullptr;
    std::free(pkt->string);
    pkt->string = nullptr;
    pkt->string_size = 0;
    pkt->db = tabdb_invalid();
}

void freePkt(Packet* pkt) {
    if (pkt == nullptr) return;
    list_free(pkt->channels, [](void* achan) { freePktChannel(static_cast<PktChannel*>(achan)); });
    parm_free(pkt->pf);
    std::free(pkt->string);
    std::free(pkt->dfile);
    hook_free(&pkt->pkthook);
    std::free(pkt->cbuf);
    std::free(pkt);
}

// ---------------------------------------------------------------- source names

void join_srcname(const Srcname* parts, char* srcname) {
    SrcnameWriter out(srcname);
    out.copy(parts->src_net, PKT_SRCNAME_SIZE);
    if (!isEmpty(parts->src_sta)) {
        out.underscoresTo(1, PKT_SRCNAME_SIZE);
        out.copy(parts->src_sta, kJoinedLimit);
    }
    if (!isEmpty(parts->src_chan)) {
        out.underscoresTo(2, kJoinedLimit);
        out.copy(parts->src_chan, kJoinedLimit);
    }
    if (!isEmpty(parts->src_loc)) {
        out.underscoresTo(3, kJoinedLimit);
        out.copy(parts->src_loc, kJoinedLimit);
    }
    if (!isEmpty(parts->src_suffix) && out.count() <= kSuffixRoomLimit) {
        out.put('/');
        out.copy(parts->src_suffix, kJoinedLimit);
    }
    if (!isEmpty(parts->src_subcode)) {
        out.put('/');
        out.copy(parts->src_subcode, kJoinedLimit);
    }
    out.finish();
}

void split_srcname(const char* srcname, Srcname* parts) {
    clearParts(parts);
    if (srcname == nullptr) return;
    const char* p = takePart(srcname, "_/", parts->src_net);
    if (*p == '_') p = takePart(p + 1, "_/", parts->src_sta);
    if (*p == '_') p = takePart(p + 1, "_/", parts->src_chan);
    if (*p == '_') p = takePart(p + 1, "/", parts->src_loc);
    if (*p == '/') ++p;
    p = takePart(p, "/", parts->src_suffix);
    if (*p == '/') ++p;
    p = takePart(p, "/", parts->src_subcode);
}

}  // extern "C"
