// Codecs of the text and message packets.
//
//   ch, msglog, syslog   the text's bytes and one NUL (at most 1000000 text bytes)
//   log                  i16 0, i16 0, the row's two type codes as i16, the text and a NUL
//   msg                  u8 version 1, i16 s, the parameter-file text of pf and a NUL,
//                        s bytes of string, a NUL
//
// A msg tree text that does not parse is refused (-1, the text kept in the Packet's string)
// with one queued line that says so, not the parser's messages: a peer cannot make a line of
// its choosing per packet.
//
// Decoders never read past the packet: a text's NUL must lie inside it, and every count
// is checked against the bytes present before anything is allocated for it. Encoders
// refuse a Packet without the text (or tree) they would read.

#include <cstdlib>
#include <cstring>

#include "Packets_codecs.h"
#include "PktCodec.h"
#include "keld/ktime.h"
#include "keld/msglog.h"
#include "keld/pf.h"

namespace {

constexpr int kMaxTextBytes = 1000000;
constexpr int kLogTypeCode = 0x716C;  // "ql"
constexpr int kMsgVersion = 1;
constexpr int kMsgMaxStringPart = 32767;
constexpr int64_t kBoundSlack = 10;

// A new buffer of n + 1 bytes holding the n bytes at text and a NUL; no memory ends the program.
char* copy_text(const char* text, int64_t n) {
    char* copy = static_cast<char*>(std::calloc(size_t(n) + 1, 1));
    if (copy == nullptr) {
        PKT_DIE_NOMEM(n + 1, "pkt->string");
    }
    std::memcpy(copy, text, size_t(n));
    return copy;
}

// The length of the NUL-terminated text at the reader's position; false (the short-packet
// message logged) when no NUL comes before the end of the packet.
bool text_length(PktReader& in, int64_t* length) {
    const int64_t left = in.remaining();
    const void* nul = left > 0 ? std::memchr(in.here(), 0, size_t(left)) : nullptr;
    if (nul == nullptr) {
        in.has(left + 1);
        return false;
    }
    *length = static_cast<const char*>(nul) - in.here();
    return true;
}

bool has_string_or_complain(const Packet* pkt, const char* encoder) {
    if (pkt->string == nullptr) {
        msglog_complain(0, "%s: the packet has no text", encoder);
        return false;
    }
    return true;
}

[[noreturn]] void die_no_text(const char* encoder, int line) {
    msglog_die(MSGLOG_SYSERR, "%s: %s in file %s, line %d\n", "parm_to_string failed!", encoder, pkt_basename(__FILE__),
               line);
}

}  // namespace

// ---------------------------------------------------------------- ch, msglog, syslog

int stuff_ch(Packet* pkt, char*, double* time, char** packet, int* nbytes, int* packetsz) {
    if (!has_string_or_complain(pkt, "stuff_ch")) {
        return -1;
    }
    int64_t length = pkt->string_size > 0 ? pkt->string_size : int64_t(std::strlen(pkt->string));
    if (length > kMaxTextBytes) {
        length = kMaxTextBytes;
    }
    PktWriter out("stuff_ch", packet, packetsz, length + kBoundSlack, PktWriter::DieWhenTooBig);
    pkt->string_size = int(length);
    out.bytes(pkt->string, length);
    out.u8(0);
    if (!out.ok()) {
        return -1;
    }
    *nbytes = out.length();
    *time = clock_now();
    return 0;
}

int unstuff_ch(const char*, double, const char* packet, int nbytes, Packet* pkt) {
    if (nbytes < 0) {
        msglog_log(0, "*stack* unstuff_ch: read %ld bytes, but only %d bytes available.\n", 0L, nbytes);
        return -1;
    }
    const int length = nbytes > kMaxTextBytes ? kMaxTextBytes : nbytes;
    std::free(pkt->string);
    pkt->string = copy_text(packet, length);
    pkt->string_size = length;
    return 0;
}

int stuff_msglog(Packet* pkt, char* srcname, double* time, char** packet, int* nbytes, int* packetsz) {
    return stuff_ch(pkt, srcname, time, packet, nbytes, packetsz);
}

int unstuff_msglog(const char* srcname, double time, const char* packet, int nbytes, Packet* pkt) {
    return unstuff_ch(srcname, time, packet, nbytes, pkt);
}

int stuff_syslog(Packet* pkt, char* srcname, double* time, char** packet, int* nbytes, int* packetsz) {
    return stuff_ch(pkt, srcname, time, packet, nbytes, packetsz);
}

int unstuff_syslog(const char* srcname, double time, const char* packet, int nbytes, Packet* pkt) {
    return unstuff_ch(srcname, time, packet, nbytes, pkt);
}

// ---------------------------------------------------------------- log

int stuff_log(Packet* pkt, char*, double*, char** packet, int* nbytes, int* packetsz) {
    if (!has_string_or_complain(pkt, "stuff_log")) {
        return -1;
    }
    const int64_t length = int64_t(std::strlen(pkt->string));
    const int hdrcode = pkt->pkttype ? int(pkt->pkttype->hdrcode) : kLogTypeCode;
    const int bodycode = pkt->pkttype ? int(pkt->pkttype->bodycode) : kLogTypeCode;
    PktWriter out("stuff_log", packet, packetsz, length + 20, PktWriter::DieWhenTooBig);
    out.i16(0);
    out.i16(0);
    out.i16(hdrcode);
    out.i16(bodycode);
    out.bytes(pkt->string, length);
    out.u8(0);
    if (!out.ok()) {
        return -1;
    }
    *nbytes = out.length();
    return 0;
}

int unstuff_log(const char*, double, const char* packet, int nbytes, Packet* pkt) {
    PktReader in("unstuff_log", packet, nbytes);
    int64_t length = 0;
    if (!in.seek(6) || !in.i16(pkt->version) || !text_length(in, &length)) {
        return -1;
    }
    std::free(pkt->string);
    pkt->string = copy_text(in.here(), length);
    pkt->string_size = int(length) + 1;
    return 0;
}

// ---------------------------------------------------------------- msg

int stuff_msg(Packet* pkt, char*, double* time, char** packet, int* nbytes, int* packetsz) {
    if (pkt->pf == nullptr) {
        msglog_complain(0, "stuff_msg: the packet has no parameter-file tree");
        return -1;
    }
    if (!has_string_or_complain(pkt, "stuff_msg")) {
        return -1;
    }
    int64_t s = pkt->string_size > 0 ? pkt->string_size : int64_t(std::strlen(pkt->string)) + 1;
    if (s > kMaxTextBytes) {
        s = kMaxTextBytes;
    }
    if (s > kMsgMaxStringPart) {
        msglog_log(0, "stuff_msg: a string part of %ld bytes does not fit its 16-bit length (at most %d)", long(s),
                   kMsgMaxStringPart);
        return -1;
    }
    char* text = parm_to_string(pkt->pf);
    if (text == nullptr) {
        die_no_text("stuff_msg", __LINE__);
    }
    pkt->version = kMsgVersion;
    pkt->string_size = int(s);
    const int64_t p = int64_t(std::strlen(text));
    PktWriter out("stuff_msg", packet, packetsz, p + 1 + s + 5, PktWriter::DieWhenTooBig);
    out.u8(kMsgVersion);
    out.i16(int(s));
    out.bytes(text, p + 1);
    out.bytes(pkt->string, s);
    out.u8(0);
    std::free(text);
    if (!out.ok()) {
        return -1;
    }
    *nbytes = out.length();
    *time = clock_now();
    return 0;
}

int unstuff_msg(const char*, double, const char* packet, int nbytes, Packet* pkt) {
    PktReader in("unstuff_msg", packet, nbytes);
    int s = 0;
    int64_t p = 0;
    if (!in.u8(pkt->version) || !in.i16(s) || !text_length(in, &p)) {
        return -1;
    }
    if (s < 0) {
        msglog_log(0, "unstuff_msg: string part of %d bytes", s);
        return -1;
    }
    const char* text = in.here();
    parm_free(pkt->pf);
    pkt->pf = nullptr;
    if (parm_compile_quietly(text, long(p), &pkt->pf) != 0) {
        std::free(pkt->string);
        pkt->string = copy_text(text, p);
        msglog_log(0, "unstuff_msg: the parameter-file text of %ld bytes does not parse", long(p));
        return -1;
    }
    const int size = s > kMaxTextBytes ? kMaxTextBytes : s;
    if (!in.skip(p + 1) || !in.has(size)) {
        return -1;
    }
    std::free(pkt->string);
    pkt->string = copy_text(in.here(), size);
    pkt->string_size = size;
    return 0;
}
