// Helpers shared by the waveform codecs (private to the packet library): the checks
// that keep an encoder from reading past a channel's samples or writing a value its
// field cannot hold, the generic-compression step of first differences, and the CD-1 /
// CD-1.1 fixed-width name copy.
//
// Every check that refuses logs why (msglog_complain for an encoder, which has no other
// channel to say so; msglog_log for a decoder) and returns false or -1.
#pragma once

#include <cstdint>

#include "Pkt.h"
#include "PktCodec.h"

// Decoders' sample-count limit for one channel of the simple and generic types.
inline constexpr int PKT_MAX_NSAMP = 100000;

// True when the channel's samples can be read: nsamp 0 or more, and data holding them
// (nsamp <= datasz). Otherwise complains "<encoder>: channel <i> holds ..." and false.
bool pkt_samples_ok(const char* encoder, const PktChannel* achan, int index);

// True when v lies in [lo, hi]; otherwise complains "<encoder>: <what> <v> does not fit
// (<lo> to <hi>)" and false.
bool pkt_fits(const char* encoder, const char* what, int64_t v, int64_t lo, int64_t hi);

// True when every sample fits [lo, hi] (e.g. 16-bit forms); otherwise complains naming the
// first sample that does not, and false.
bool pkt_samples_fit(const char* encoder, const char* form, const int* samples, int nsamp, int64_t lo, int64_t hi);

// Writes the first differences of the samples (d[0] = x[0], d[i] = x[i] - x[i-1], modulo
// 2^32) through gc_compress at the writer's position. *compressed gets the bytes written.
// Returns the compressor's result (0), or -1 after a complaint (compressor failure, or no
// room before the writer's bound). No memory for the differences ends the program
// (buffer "idata").
int pkt_gc_write(PktWriter& out, const int* samples, int nsamp, int64_t* compressed);

// The bytes gc_compress may need for n samples.
int64_t pkt_gc_max_bytes(int64_t n);

// Expands nbytes compressed first differences into the channel (data may be replaced by
// a larger buffer; datasz follows), rebuilds the samples and sets nsamp to their number,
// which must be the expected count of the packet's header. Returns the expander's result:
// 0, or negative (nsamp then 0); -1 (logged, naming the decoder) when the count differs.
int pkt_gc_read(const char* decoder, PktChannel* achan, const char* bytes, int64_t nbytes, int64_t expected);

// Float samples ("t4") to integers: refuses (msglog_log, false) a NaN or a value outside
// the int32 range; otherwise the nearest integer.
bool pkt_float_sample(const char* decoder, float value, int* out);

// Largest magnitude for which every integer converts to a float exactly.
inline constexpr int64_t PKT_FLOAT_EXACT = int64_t(1) << 24;

extern "C" {
// Copies src up to its NUL or n characters into dst and zero-fills the rest: exactly n
// bytes written, no terminator when src fills them. A null src gives n zero bytes.
void zstrcopy(char* dst, const char* src, int n);
}
