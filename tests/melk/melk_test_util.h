// Test helpers of the packet library: a log collector, owned Packets and packet buffers,
// channels and samples, stuffing and unstuffing through the dispatch (with the log), and CD11 lumo packets built from
// the fixture frames.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Pkt.h"
#include "cd11_fixtures.h"
#include "keld/msglog.h"
#include "keld/tbl.h"
#include "log_capture.h"

namespace melktest {

// The message log's lines while it lives, the queued diagnostics of the thread too.
class LogCapture : public ::LogCapture {
public:
    LogCapture() : ::LogCapture(TakeQueued) {}
};

struct PktFree {
    void operator()(Packet* pkt) const { freePkt(pkt); }
};
using PktPtr = std::unique_ptr<Packet, PktFree>;

// A growable packet buffer as the library's callers keep one.
struct PacketBuffer {
    char* bytes = nullptr;
    int nbytes = 0;
    int size = 0;
    PacketBuffer() = default;
    PacketBuffer(const PacketBuffer&) = delete;
    PacketBuffer& operator=(const PacketBuffer&) = delete;
    ~PacketBuffer() { std::free(bytes); }
    std::vector<char> contents() const { return std::vector<char>(bytes, bytes + nbytes); }
};

// What stuffPkt made of a Packet: its return code, the packet's bytes (none on failure),
// the time and the source name it gave.
struct Encoded {
    int rc = -1;
    std::vector<char> bytes;
    double time = 0;
    std::string srcname;
};

// Channel i of a Packet.
inline PktChannel* channelOf(const Packet* pkt, int i) { return static_cast<PktChannel*>(list_get(pkt->channels, i)); }

// The samples of a channel.
inline std::vector<int> samplesOf(const PktChannel* achan) {
    return std::vector<int>(achan->data, achan->data + achan->nsamp);
}

// What unstuffPkt returned, and the message-log lines that the call printed or queued.
struct Logged {
    int result;
    std::string log;
};

inline Logged unstuffLogged(const char* srcname, double time, const std::vector<char>& bytes, Packet** pkt) {
    ::LogCapture capture;
    int mark = msglog_mark();
    int rc = unstuffPkt(srcname, time, bytes.data(), static_cast<int>(bytes.size()), pkt);
    msglog_flush(1, mark);
    return {rc, capture.text()};
}

// Stuffs pkt as its packet type says; `time` is what stuffPkt is handed.
inline Encoded stuff(Packet* pkt, double time = 0) {
    PacketBuffer out;
    char srcname[PKT_SRCNAME_SIZE] = {};
    int rc = stuffPkt(pkt, srcname, &time, &out.bytes, &out.nbytes, &out.size);
    return Encoded{rc, rc >= 0 ? out.contents() : std::vector<char>{}, time, srcname};
}

// Stuffs pkt as the packet type of that suffix; `time` is what stuffPkt is handed.
inline Encoded stuffAs(Packet* pkt, const char* type, double time = 0) {
    pkt->pkttype = suffix2pkttype(type);
    return stuff(pkt, time);
}

// Unstuffs the bytes under srcname at that time; sets *rc to unstuffPkt's return code.
inline PktPtr unstuffAs(const std::string& srcname, const std::vector<char>& bytes, int* rc, double time = 0) {
    Packet* raw = nullptr;
    *rc = unstuffPkt(srcname.c_str(), time, bytes.data(), static_cast<int>(bytes.size()), &raw);
    return PktPtr(raw);
}

// "SITE CHAN [LOC]" -> "XX_SITE_CHAN[_LOC] V", the seed codes the frame library forms.
inline std::string seedCodeOf(const std::string& line) {
    std::string code = "XX";
    size_t start = 0;
    while (start < line.size()) {
        size_t end = line.find(' ', start);
        if (end == std::string::npos) end = line.size();
        code += "_" + line.substr(start, end - start);
        start = end + 1;
    }
    return code + " V";
}

// The CD11 lumo packet of a Data-frame body, with seed codes made from its own channel
// lines, as the receiver stores it; empty on failure.
inline std::vector<char> cd11PacketOfBody(const fixtures::Bytes& body) {
    Tbl* lines = get_cd11_channels(body.data(), static_cast<long>(body.size()));
    if (lines == nullptr) return {};
    Tbl* seeds = list_new(lines->count);
    for (long i = 0; i < lines->count; ++i)
        list_push(seeds, strdup(seedCodeOf(static_cast<const char*>(list_get(lines, i))).c_str()));
    list_free(lines, std::free);
    PacketBuffer packet;
    int rc = cd11_stuff(body.data(), static_cast<int>(body.size()), seeds, &packet.bytes, &packet.nbytes, &packet.size);
    list_free(seeds, std::free);
    return rc == 0 ? packet.contents() : std::vector<char>{};
}

// The CD11 lumo packet of a fixture frame, as the receiver stores it; empty on failure.
inline std::vector<char> cd11PacketOf(const fixtures::Bytes& frame) {
    return cd11PacketOfBody(fixtures::bodyOf(frame));
}

}  // namespace melktest
