// The packet library's round-trip rule as a property, for the unit test and the fuzz
// target alike: a decoded Packet is pushed toward the extremes of its form (samples at the
// ends of 16-, 24-, 32-bit and float-exact ranges, sample counts at the limits of the
// layouts, names of 31 characters, odd versions, texts beginning with byte 255), encoded
// with compression off or on, and then either refused (a negative result) or decoded from
// the bytes and source name written to the same content: the same content code, channel
// count, sample counts and samples, or the same text.
//
// The written source name decodes the packet, except for BGENC, which is named like GENC
// and so is read by its own decoder, as the dispatch would call it.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "Packets_codecs.h"
#include "Pkt.h"
#include "blob/blob.h"
#include "keld/tbl.h"

namespace melkrule {

// splitmix64: small, and the same sequence everywhere for one seed.
class Rng {
public:
    explicit Rng(uint64_t seed) : m_state(seed) {}
    uint64_t next() {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
    // A value of [lo, hi], one of the two ends half of the time.
    int64_t within(int64_t lo, int64_t hi) {
        switch (below(4)) {
        case 0: return lo;
        case 1: return hi;
        default: return lo + static_cast<int64_t>(next() % static_cast<uint64_t>(hi - lo + 1));
        }
    }

private:
    uint64_t m_state;
};

inline PktChannel* channelAt(Packet* pkt, int i) { return static_cast<PktChannel*>(list_get(pkt->channels, i)); }

// Sample ranges of the forms: 32-bit, 24-bit, 16-bit, float-exact, small.
inline constexpr int64_t kRanges[][2] = {
    {INT32_MIN, INT32_MAX}, {-(1 << 23), (1 << 23) - 1}, {INT16_MIN, INT16_MAX}, {-(1 << 24), 1 << 24}, {-8, 8}};
// Sample counts at the limits of the layouts (16-bit fields, CD-1, the decoders' 100000).
inline constexpr int kCounts[] = {0, 1, 4, 5, 20000, 20001, 32767, 32768, 65535, 100000, 100001};
inline constexpr int kVersions[] = {0, 1, 2, 3, 254, 255, 256, 511, -1, -256, 3002, 29029, INT_MAX};

inline void fillSamples(PktChannel* achan, Rng& rng, int range) {
    for (int i = 0; i < achan->nsamp; ++i)
        achan->data[i] = static_cast<int>(rng.within(kRanges[range][0], kRanges[range][1]));
}

inline void resize(PktChannel* achan, int n) {
    if (achan->datasz < n + 1) {
        achan->data = static_cast<int*>(std::realloc(achan->data, sizeof(int) * static_cast<size_t>(n + 1)));
        if (achan->data == nullptr) std::abort();
        achan->datasz = n + 1;
    }
    achan->nsamp = n;
}

inline void longName(char* field, Rng& rng) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    int n = 1 + rng.below(PKT_NAMESIZE - 1);
    for (int i = 0; i < n; ++i) field[i] = kChars[rng.below(36)];
    field[n] = '\0';
}

// One to three changes toward the form's extremes (none at all one time in six).
inline void mutate(Packet* pkt, Rng& rng) {
    // Channel records are only changed in the waveform rows (xfer keeps a file mode in nchannels).
    const int content = pkt->pkttype->content;
    const int nchannels = content == Pkt_wf || content == Pkt_float ? pkt->nchannels : 0;
    int changes = rng.below(6) == 0 ? 0 : 1 + rng.below(3);
    for (int c = 0; c < changes; ++c) {
        switch (rng.below(5)) {
        case 0: {  // samples at the ends of a range
            int range = rng.below(5);
            for (int i = 0; i < nchannels; ++i) {
                PktChannel* achan = channelAt(pkt, i);
                if (achan != nullptr && achan->data != nullptr && achan->nsamp <= achan->datasz)
                    fillSamples(achan, rng, range);
            }
            break;
        }
        case 1: {  // a count at a limit, in every channel (families want them alike) or one
            int n = kCounts[rng.below(sizeof kCounts / sizeof kCounts[0])];
            int range = rng.below(5);
            int only = rng.below(2) == 0 ? rng.below(std::max(nchannels, 1)) : -1;
            for (int i = 0; i < nchannels; ++i) {
                if (only >= 0 && i != only) continue;
                PktChannel* achan = channelAt(pkt, i);
                if (achan == nullptr) continue;
                resize(achan, n);
                fillSamples(achan, rng, range);
            }
            break;
        }
        case 2: {  // long names, in the channels and the source-name parts alike
            for (int i = 0; i < nchannels; ++i) {
                PktChannel* achan = channelAt(pkt, i);
                if (achan == nullptr) continue;
                longName(achan->sta, rng);
                longName(achan->chan, rng);
                if (i == 0) {
                    std::strcpy(pkt->parts.src_sta, achan->sta);
                    std::strcpy(pkt->parts.src_chan, achan->chan);
                }
            }
            break;
        }
        case 3: pkt->version = kVersions[rng.below(sizeof kVersions / sizeof kVersions[0])]; break;
        default: {  // a text of a text row, beginning with byte 255 half of the time
            if (pkt->string == nullptr || content != Pkt_ch) break;
            int n = 1 + rng.below(200);
            char* text = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
            if (text == nullptr) std::abort();
            for (int i = 0; i < n; ++i) text[i] = static_cast<char>(' ' + rng.below(95));
            if (rng.below(2) == 0) text[0] = static_cast<char>(0xFF);
            text[n] = '\0';
            std::free(pkt->string);
            pkt->string = text;
            pkt->string_size = 0;
            break;
        }
        }
    }
}

// The rows whose packets carry more than one channel (the others write channel 0 alone).
inline bool multiChannel(const char* name) {
    static constexpr const char* kNames[] = {"dbug",          "CPSCLHS", "CPSCLLS", "BBA", "CBBHS", "CBBLS", "CBB1S",
                                             "CBB1S_delayed", "CALS",    "CAHS",    "CD1", "CD11",  "MGENC"};
    for (const char* n : kNames)
        if (std::strcmp(n, name) == 0) return true;
    return false;
}

// A Packet of the row made from nothing, for rows whose packets the seeds do not reach:
// one channel, or one to three of equal counts where the row carries several, in a data
// format of the data-logger families.
inline Packet* syntheticPacket(int row, Rng& rng) {
    static constexpr int kFormats[] = {0, 2, 3, 5, 6};
    Packet* pkt = newPkt();
    pkt->pkttype = &PktList[row];
    split_srcname("XX_STA_BHZ_00", &pkt->parts);
    pkt->time = 1.7e9;
    int channels = multiChannel(PktList[row].name) ? 1 + rng.below(3) : 1;
    int n = rng.below(40);
    int format = kFormats[rng.below(5)];
    for (int i = 0; i < channels; ++i) {
        PktChannel* achan = newPktChannel();
        resize(achan, n);
        fillSamples(achan, rng, 4);
        std::strcpy(achan->net, "XX");
        std::strcpy(achan->sta, "STA");
        std::snprintf(achan->chan, sizeof achan->chan, "BH%c", 'Z' - i);
        std::strcpy(achan->loc, "00");
        std::strcpy(achan->segtype, "V");
        achan->time = 1.7e9;
        achan->samprate = 40.0;
        achan->calib = 1.0;
        achan->calper = 1.0;
        achan->iuser1 = format;
        list_push(pkt->channels, achan);
    }
    pkt->nchannels = channels;
    return pkt;
}

// Decodes what stuffPkt wrote, as the dispatch would (see above for BGENC).
inline int decodeWritten(const Packet* first, const char* srcname, double time, const char* bytes, int nbytes,
                         Packet** second) {
    if (std::strcmp(first->pkttype->name, "BGENC") != 0) return unstuffPkt(srcname, time, bytes, nbytes, second);
    if (*second == nullptr) *second = newPkt();
    clrPkt(*second);
    split_srcname(srcname, &(*second)->parts);
    (*second)->pkttype = first->pkttype;
    Blob expanded{nullptr, 0, 0};
    int rc = blob_expand(bytes, nbytes, &expanded);
    if (rc == BLOB_OK) {
        rc = unstuff_BGENC(srcname, time, reinterpret_cast<const char*>(expanded.data), expanded.nbytes, *second);
    } else {
        rc = unstuff_BGENC(srcname, time, bytes, nbytes, *second);
    }
    std::free(expanded.data);
    return rc == 0 ? Pkt_wf : rc;
}

// "" when the rule holds for the packet as it is now; otherwise what differs. second is
// a Packet to decode into (made when null; the caller frees it).
// *stuffed tells whether stuffPkt wrote the packet.
inline std::string checkRule(Packet* pkt, bool compress, Packet** second, bool* stuffed_out) {
    // What the first Packet holds is kept before the encoder may change it.
    int content = pkt->pkttype->content;
    char name[PKT_SRCNAME_SIZE] = {};
    double time = 0.0;
    char* packet = nullptr;
    int nbytes = 0, packetsz = 0;
    int previous = set_packet_compression(compress ? 1 : 0);
    int stuffed = stuffPkt(pkt, name, &time, &packet, &nbytes, &packetsz);
    set_packet_compression(previous);
    *stuffed_out = stuffed >= 0;
    if (stuffed < 0) {
        std::free(packet);
        return "";
    }
    // raw, file and BSP Packets hold nothing: their encoders write the empty packet. The
    // parameter-file rows (pf, cmd, msg) are not held to the rule here: a tree whose names the
    // parser took from quoted text can be written back in a form the parser refuses.
    if ((nbytes == 0 && (content == Pkt_rw || content == Pkt_st)) || content == Pkt_pf || content == Pkt_cn ||
        content == Pkt_msg) {
        std::free(packet);
        return "";
    }
    int again = decodeWritten(pkt, name, time, packet, nbytes, second);
    std::string where = std::string(pkt->pkttype->name) + " as '" + name + "'" + (compress ? " compressed" : "") +
                        " (" + std::to_string(nbytes) + " bytes:";
    for (int i = 0; i < nbytes && i < 16; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", static_cast<unsigned char>(packet[i]));
        where += hex;
    }
    where += ")";
    std::free(packet);
    if (stuffed != content) return where + ": stuffPkt gave " + std::to_string(stuffed);
    if (again != content) return where + ": content code " + std::to_string(again) + " read back";
    if (content == Pkt_ch) {
        std::string_view a = pkt->string ? std::string_view(pkt->string) : std::string_view();
        std::string_view b = (*second)->string ? std::string_view((*second)->string) : std::string_view();
        if (a != b)
            return where + ": text of " + std::to_string(a.size()) + " read back as " + std::to_string(b.size());
        return "";
    }
    if (content != Pkt_wf && content != Pkt_float) return "";
    if (pkt->nchannels != (*second)->nchannels)
        return where + ": " + std::to_string(pkt->nchannels) + " channels read back as " +
               std::to_string((*second)->nchannels);
    for (int i = 0; i < pkt->nchannels; ++i) {
        PktChannel* a = channelAt(pkt, i);
        PktChannel* b = channelAt(*second, i);
        if (a->nsamp != b->nsamp)
            return where + ": channel " + std::to_string(i) + " of " + std::to_string(a->nsamp) +
                   " samples read back with " + std::to_string(b->nsamp);
        for (int k = 0; k < a->nsamp; ++k) {
            if (a->data[k] != b->data[k])
                return where + ": channel " + std::to_string(i) + " sample " + std::to_string(k) + " " +
                       std::to_string(a->data[k]) + " read back as " + std::to_string(b->data[k]);
        }
    }
    return "";
}

}  // namespace melkrule
