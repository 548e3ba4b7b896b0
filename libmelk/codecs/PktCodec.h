// What every packet codec shares (private to the packet library).
//
// Design: a decoder reads the packet through a PktReader, which refuses any read past
// the bytes it was given and logs the one short-packet message for it; an encoder writes
// through a PktWriter, which grows the caller's buffer to the size bound S + 16 first and
// never writes past it. Both are sticky: after the first refusal every later call fails
// without a second message, so a codec may read or write a run of fields and test ok()
// once. Integers are two's complement big-endian, floats and doubles IEEE 754 big-endian.
//
// Decoder pattern:
//
//   int unstuff_dbug(const char* srcname, double time, const char* packet, int nbytes, Packet* pkt) {
//       PktReader in("unstuff_dbug", packet, nbytes);
//       int32_t nchannels = 0;
//       in.u8(pkt->version);
//       in.i32(nchannels);
//       if (!in.ok()) return -1;                    // short packet: already logged
//       if (nchannels > 12) { msglog_log(0, "pkt->nchannels = %d > 12", nchannels); return -1; }
//       for (int i = 0; i < nchannels; ++i) {
//           PktChannel* achan = pkt_channel(pkt, i);   // record i, made on demand
//           in.text(32, achan->net, sizeof achan->net); ...
//           int32_t nsamp = 0; in.i32(nsamp);
//           if (!in.ok()) return -1;
//           if (!in.has(int64_t(nsamp) * 4)) return -1;  // check before sizing: logged
//           pkt_reserve_samples(achan, nsamp);           // data holds nsamp + 1 samples
//           in.i32s(achan->data, nsamp); achan->nsamp = nsamp;
//       }
//       pkt->nchannels = nchannels;
//       return in.ok() ? 0 : -1;
//   }
//
// Encoder pattern:
//
//   int stuff_Cougar(Packet* pkt, char* srcname, double* time, char** ppp, int* nbytes, int* packetsz) {
//       PktChannel* achan = pkt_channel(pkt, 0);
//       int64_t bound = int64_t(pkt->nchannels) * (4 * int64_t(achan->nsamp) + 66) + 20;
//       PktWriter out("stuff_Cougar", ppp, packetsz, bound);   // grows *ppp to bound + 16
//       out.i16(78); size_t lengthAt = out.position(); out.i16(0); ...
//       out.i32s(achan->data, achan->nsamp);
//       out.patch16(lengthAt, 4 * achan->nsamp);
//       if (!out.ok()) return -1;                  // would have reached S: already logged
//       *nbytes = out.length(); *time = achan->time;
//       return 0;
//   }
//
// A writer refuses (complains, returns false from then on) by default when the packet
// would reach its bound; PktWriter::DieWhenTooBig instead ends the program with the
// library's "stuffed packet is too big " fatal message. The bound may be raised while
// writing (raise_bound) when the real content proves larger than first computed.
//
// Threads: readers and writers belong to the calling thread; nothing here keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Pkt.h"
#include "PktCursor.h"
#include "keld/byteorder.h"

// ---------------------------------------------------------------- fatal messages

// "Out of memory in %s at line %d of '%s'\n\tCan't malloc %lu bytes for <name>\n" through
// msglog_die with the system-error flag: func, line, file (its last path part), byte count.
[[noreturn]] void pkt_die_nomem(const char* func, int line, const char* file, unsigned long nbytes, const char* name);
#define PKT_DIE_NOMEM(nbytes, name) pkt_die_nomem(__func__, __LINE__, __FILE__, (unsigned long)(nbytes), (name))

// "%s: %s in file %s, line %d\n" with "stuffed packet is too big ", the encoder's name,
// the source file (its last path part) and line, through msglog_die with the system-error flag.
[[noreturn]] void pkt_die_too_big(const char* encoder, const char* file, int line);
#define PKT_DIE_TOO_BIG(encoder) pkt_die_too_big((encoder), __FILE__, __LINE__)

// The last part of a path (the text after the last '/').
const char* pkt_basename(const char* path);

// ---------------------------------------------------------------- channel records and samples

// Record i of pkt->channels; when the table has no record i yet, records up to i are made
// (newPktChannel) and pushed. Never null (no memory ends the program, buffer "achan").
// i must be 0 or more.
PktChannel* pkt_channel(Packet* pkt, int i);

// Makes achan->data hold at least nsamp + 1 samples: when datasz is smaller, allocates
// nsamp + 1 zeroed samples (datasz 0) or resizes data (otherwise) and sets datasz to
// nsamp + 1. Returns 0; -1 (logged, nothing changed) for a negative nsamp or one whose
// nsamp + 1 does not fit an int. No memory ends the program (buffer "achan->data", count
// nsamp + 1). Check the packet holds the samples (PktReader::has) before calling it with a
// count read from the packet, so that a forged count never drives a large allocation.
int pkt_reserve_samples(PktChannel* achan, int64_t nsamp);

// Copies at most width bytes of a field up to its first NUL into a text of size bytes
// (size - 1 characters at most), always terminated. Returns the characters copied.
size_t pkt_copy_text(char* dst, size_t size, const void* field, size_t width);

// Writes a text into a fixed-width field: its first characters, NUL-padded (no NUL when
// the text fills the width). A null text gives an all-NUL field.
void pkt_put_text(void* field, size_t width, const char* text);

// ---------------------------------------------------------------- reading

// A bounded big-endian reader over the bytes of one packet.
//
// Every read tests first that its bytes lie inside the packet; one that does not logs
//   "*stack* <decoder>: read %ld bytes, but only %d bytes available.\n"
// (msglog_log; the bytes the layout needs up to the end of that read, and the packet's
// length), zeroes its output, and marks the reader failed; every later read then fails
// silently. A negative length counts as an empty packet.
class PktReader {
public:
    PktReader(const char* decoder, const void* packet, int nbytes)
        : m_decoder(decoder), m_cursor(packet, nbytes), m_nbytes(nbytes) {}

    bool ok() const { return m_ok; }
    int64_t position() const { return m_cursor.position(); }
    int64_t remaining() const { return m_cursor.remaining(); }
    int nbytes() const { return m_nbytes; }
    // The current position as a pointer into the packet (valid while the packet is).
    const char* here() const { return reinterpret_cast<const char*>(m_cursor.here()); }

    // True when n more bytes lie inside the packet; otherwise logs the short-packet message
    // for them and fails the reader. A negative n fails with the message as well.
    bool has(int64_t n);
    // Moves to an absolute position / skips n bytes (the same test and message).
    bool seek(int64_t pos);
    bool skip(int64_t n);

    bool u8(uint8_t& out);
    bool i8(int8_t& out);
    bool u8(int& out);  // an unsigned byte into an int (e.g. a version)
    bool i16(int16_t& out);
    bool u16(uint16_t& out);
    bool i16(int& out);  // sign-extended into an int
    bool u16(int& out);  // zero-extended into an int
    bool i32(int32_t& out);
    bool u32(uint32_t& out);
    bool i64(int64_t& out);
    bool f32(float& out);
    bool f32(double& out);  // a float widened to a double
    bool f64(double& out);
    // n raw bytes copied out.
    bool bytes(void* out, int64_t n);
    // A fixed-width name field: its characters up to the first NUL or the width, into a text
    // of size bytes (cut at size - 1, always terminated); the position advances by width.
    bool text(int64_t width, char* out, size_t size);
    // A NUL-terminated name of at most width bytes including its NUL (dbug version 2): when
    // a NUL comes within width bytes, the text up to it, the position advancing past it;
    // otherwise the first size - 1 characters, the position advancing by width. Fewer than
    // width bytes left: the NUL must come within what is left.
    bool ctext(int64_t width, char* out, size_t size);
    // n big-endian int32 / int16 (sign-extended) / float (rounded to the nearest integer,
    // saturated) samples into out (room for n).
    bool i32s(int* out, int64_t n);
    bool i16s(int* out, int64_t n);
    bool f32s(int* out, int64_t n);

private:
    bool refuse(int64_t needed);
    const char* m_decoder;
    PktCursor m_cursor;
    int m_nbytes;
    bool m_ok = true;
};

// Reads the 20-byte head of a single-channel segment packet (CD1S, CD11S): version,
// segment type, the two user bytes, sample rate, calibration, calibration period and
// duration, into pkt->version and channel 0 (achan); sets pkt->nchannels to 1. Returns 0,
// or -1 when the packet is shorter (logged by the reader, pkt unchanged but for zeroes).
int pkt_read_segment_head(PktReader& in, Packet* pkt, PktChannel* achan);

// ---------------------------------------------------------------- writing

// A big-endian writer into the caller's growable packet buffer (*ppp, capacity *packetsz).
//
// The constructor computes nothing: it takes the encoder's size bound S and grows the
// buffer to S + 16 bytes when its capacity is smaller (zeroed allocation for capacity 0,
// else a resize keeping the content), storing the new capacity; no memory ends the program
// (buffer "*ppp", count S + 16). A bound below 0 or one whose S + 16 does not fit an int is
// refused at once. The packet must stay shorter than S: a write that would make its length
// reach S is refused ("%s: stuffed packet is too big: %ld bytes for a bound of %ld",
// msglog_complain) or, with DieWhenTooBig, ends the program with the library's fatal
// message naming the file and line where the writer was made. Refused writes write
// nothing; the writer then stays failed.
class PktWriter {
public:
    enum TooBig { RefuseWhenTooBig, DieWhenTooBig };

    // file and line name the encoder's place in the fatal message (the caller's by default).
    PktWriter(const char* encoder, char** ppp, int* packetsz, int64_t bound, TooBig policy = RefuseWhenTooBig,
              const char* file = __builtin_FILE(), int line = __builtin_LINE());

    bool ok() const { return m_ok; }
    // Bytes written so far (the packet's length).
    int length() const { return static_cast<int>(m_pos); }
    int64_t position() const { return m_pos; }
    int64_t bound() const { return m_bound; }
    // Raises the bound (and grows the buffer to the new bound + 16); a lower bound is ignored.
    bool raise_bound(int64_t bound);
    // The buffer at the current position, with room() bytes writable before the bound.
    char* here() const { return *m_ppp + m_pos; }
    int64_t room() const { return m_bound - 1 - m_pos; }
    // Advances over n bytes that the caller wrote at here() (n <= room()).
    bool advance(int64_t n);

    bool u8(unsigned v);
    bool i16(int v);  // the low 16 bits
    bool i32(int32_t v);
    bool u32(uint32_t v);
    bool i64(int64_t v);
    bool f32(double v);  // narrowed to a float
    bool f64(double v);
    bool bytes(const void* data, int64_t n);
    bool zeros(int64_t n);
    // A fixed-width name field (pkt_put_text).
    bool text(int64_t width, const char* text);
    // A text's characters followed by one NUL, at most width bytes (cut to width - 1 characters).
    bool ctext(int64_t width, const char* text);
    // n samples as int32 / the low 16 bits / floats.
    bool i32s(const int* samples, int64_t n);
    bool i16s(const int* samples, int64_t n);
    bool f32s(const int* samples, int64_t n);
    // Overwrites a field written earlier (the position must lie inside what was written).
    bool patch16(int64_t at, int v);
    bool patch32(int64_t at, int32_t v);

private:
    bool reserve(int64_t n);
    bool misuse(const char* why);
    bool grow(int64_t capacity);
    const char* m_encoder;
    char** m_ppp;
    int* m_packetsz;
    int64_t m_bound;
    TooBig m_policy;
    const char* m_file;
    int m_line;
    int64_t m_pos = 0;
    bool m_ok = true;
};
