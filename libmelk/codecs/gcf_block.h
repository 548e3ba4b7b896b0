// One GCF (Guralp Compressed Format) block: the 1063-byte unit that the GCF and GCFS
// packets carry, its decoder and encoder, and the three helpers the decoder uses.
//
// Block layout (offsets from the block's first byte; multi-byte integers in the block's
// byte order, given by the code at offset 1060: 1 big-endian, 2 little-endian):
//
//   0     4   system identifier (shown in base 36)
//   4     4   stream identifier (shown in base 36)
//   8     4   date code: bits 17..31 days since 1989-11-17, bits 0..16 seconds of the day
//   12    1   not read
//   13    1   sample-rate code
//   14    1   compression code: 1, 2 or 4 differences (32, 16, 8 bits) per 4-byte record
//   15    1   record count r
//   16    4   first sample
//   20    4r  the differences (the first one is not used: the first sample stands for it)
//   20+4r 4   last sample (the reverse integration constant; read, not used)
//   1025  33  text (its first 32 bytes are kept)
//   1058  2   unsigned 16-bit trailer value
//   1060  1   byte-order code
//
// Sample-rate codes from 1 to 250 are the rate in samples per second, except for the
// codes of the table below, which real digitisers use for rates below 1 Hz and above
// 250 Hz. For the codes above 250 Hz the compression byte also carries a fractional
// start offset (numerator ((c & 0xF0) >> 4) + ((c & 0x08) << 1) over the code's own
// denominator, in seconds) and the compression code is c & 0x07.
//
// The decoder never writes to the bytes it reads (little-endian blocks are read in
// place); it reads only the first GCF_BLOCK_NEEDED bytes of the block.
#pragma once

#include <cstdint>
#include <vector>

inline constexpr int GCF_BLOCK_SIZE = 1063;
// Bytes a decoder needs: the block up to and including its byte-order code.
inline constexpr int GCF_BLOCK_NEEDED = 1061;
inline constexpr int GCF_HEADER_SIZE = 16;
inline constexpr int GCF_DATA_SIZE = 1008;
inline constexpr int GCF_TEXT_OFFSET = 1025;
inline constexpr int GCF_TEXT_SIZE = 33;
inline constexpr int GCF_TEXT_KEPT = 32;
inline constexpr int GCF_TRAILER_VALUE_OFFSET = 1058;
inline constexpr int GCF_BYTE_ORDER_OFFSET = 1060;
inline constexpr int GCF_BIG_ENDIAN = 1;
inline constexpr int GCF_LITTLE_ENDIAN = 2;
inline constexpr int GCF_MAX_NSAMP = 100000;
// Records of differences that the 1024-byte block holds with its first and last samples.
inline constexpr int GCF_MAX_RECORDS = 250;
// Largest magnitude of a sample that survives the 24-bit integration.
inline constexpr int32_t GCF_MAX_SAMPLE = 8388607;
// 1989-11-17 00:00:00 UTC, the origin of the date code, in epoch seconds.
inline constexpr double GCF_EPOCH = 627264000.0;

// Writes the `digits` lowest base-36 digits of value ("0".."9", "A".."Z", most significant
// first) into buf (room for digits + 1 bytes, zero-filled first), then removes the leading
// zeros (so 0 gives the empty text). Returns buf. digits must be 0 or more.
char* decodebase36(uint32_t value, char* buf, int digits);
// The inverse for the texts decodebase36 writes with 6 digits: at most 6 characters of
// 0-9, A-Z (a-z taken as A-Z); the empty text is 0. Returns 0 and *value, -1 otherwise.
int encodebase36(const char* text, uint32_t* value);
// Epoch seconds of a date code: GCF_EPOCH + (code >> 17, arithmetic) * 86400 + (code &
// 0x1FFFF). The seconds field is not limited to 86399.
double datecode2epoch(int32_t code);
// a + b, brought back into the 24-bit range: when the sum lies outside -8388607..8388607
// the result is a + (b with its top 8 bits inverted), i.e. one correction by 2^24.
int add24bit(int a, int b);

// The sample rate a rate code stands for, and the denominator of its fractional start
// offset (0 for codes whose compression byte carries no offset).
struct GcfRate {
    double samprate;
    int offset_denominator;
};
GcfRate gcf_rate_of_code(int code);
// The rate code of a sample rate; -1 when no code stands for it.
int gcf_code_of_rate(double samprate);

// A decoded block.
struct GcfBlock {
    int byte_order = 0;
    uint32_t system_id = 0;
    uint32_t stream_id = 0;
    int32_t date_code = 0;
    double time = 0.0;  // date code plus any fractional start offset
    int rate_code = 0;
    double samprate = 0.0;
    int compression = 0;  // 1, 2 or 4 once decoded
    int nrecords = 0;
    int nsamp = 0;
    int32_t last_sample = 0;       // as stored; not compared with the samples
    std::vector<int32_t> samples;  // nsamp integrated samples
    char text[GCF_TEXT_KEPT + 1] = {};
    int trailer_value = 0;
};

// Decodes the block at `block` of which `available` bytes lie in the packet (at least
// GCF_BLOCK_NEEDED for a successful decode; the caller checks that first and reports a
// short packet itself). Fills *out as far as it gets. Returns 0; -1 after logging
// "gcf: unknown byte order\n" (msglog_complain), "achan->nsamp=%d (max=%d)" or
// "gcf_diffs type %d in GCF not understood" (msglog_log). Thread-safe.
int gcf_decode_block(const unsigned char* block, int64_t available, GcfBlock* out);

// What the encoder needs of a block.
struct GcfBlockSource {
    int byte_order = GCF_BIG_ENDIAN;  // 1 or 2; anything else is taken as 1
    uint32_t system_id = 0;
    uint32_t stream_id = 0;
    double time = 0.0;      // whole seconds
    double samprate = 0.0;  // one that gcf_code_of_rate codes
    int compression = 1;    // 1, 2 or 4
    const int32_t* samples = nullptr;
    int nsamp = 0;               // compression x r, r at most 250
    const char* text = nullptr;  // its first 32 bytes (up to a NUL) travel; may be null
    int trailer_value = 0;       // low 16 bits travel
};

// Writes the block into out (GCF_BLOCK_SIZE bytes, all written). Returns 0; -1 after a
// log naming the reason when the block cannot carry the source: a compression code other
// than 1, 2, 4 ("gcf_diffs type %d in GCF not understood"), a sample count that is not a
// whole number of records up to 250, a sample outside +-8388607, a difference that does
// not fit the compression's width, a time that is not whole seconds or outside the date
// code's range, or a rate without a code.
int gcf_encode_block(const GcfBlockSource& source, unsigned char* out);
