// Canadian compression: the sample compression of CD-1.1 channel subframes.
//
// Samples go in blocks of 20. For n samples (n a multiple of 20, nb = n / 20 blocks)
// the compressed bytes are:
//
//   nb block indices, 2 bytes each, big-endian, all of them first
//   the first sample, 4 bytes, big-endian two's complement
//   the packed codes, block after block
//
// A block is 5 groups of 4 codes; a group of width w bits takes exactly w / 2 bytes,
// most significant bit first, each code two's complement in w bits. A block index picks
// the widths: bit 15 chooses the table, bits 14-12, 11-9, 8-6, 5-3 and 2-0 give k for
// groups 0 to 4; table 0 has w = 4 + 2k (4 to 18 bits), table 1 w = 4 + 4k (4 to 32).
//
// Codes are second differences taken modulo 2^32: with d[i] = x[i] - x[i-1], code 0 is
// d[1], code i is d[i+1] - d[i]; the last code stands for a straight-line continuation
// (it is 0 when written here, and ignored when read). Every int32 sequence survives a
// round trip, the extremes included.
//
// The encoder picks, per group, the smallest width that holds its four codes, table 0
// when every group of the block fits 18 bits and table 1 otherwise (6, 10, 14 and 18 bits
// then round up to 8, 12, 16 and 20): this reproduces, byte for byte, what stations send.
//
// Both functions are thread-safe (no shared state) and never read or write outside the
// buffers they are given. Buffers are malloc'ed; the caller frees them with free().
#pragma once

#include <cstdint>

// Samples per block; counts given to both functions are multiples of it.
inline constexpr int CANADA_BLOCK = 20;

// Failure results (all negative).
inline constexpr int CANADA_EARG = -1;     // null pointer, negative count or count not a multiple of 20
inline constexpr int CANADA_ESHORT = -2;   // fewer compressed bytes than the block indices call for
inline constexpr int CANADA_ENOMEM = -3;   // an allocation failed
inline constexpr int CANADA_ETOOBIG = -4;  // the result would not fit an int byte count

// What a result of these functions means, as a short text (never null).
const char* canada_strerror(int code);

// The largest number of compressed bytes for count samples: every group at 32 bits.
// 64-bit, so that any int count is safe.
inline int64_t canada_max_bytes(int64_t count) { return count / CANADA_BLOCK * 82 + 4; }

// Compresses count samples (a multiple of 20, 0 allowed). *out must be null with *nbytes
// and *size 0 on entry, or a malloc'ed buffer of *size bytes that is grown as needed.
// On success returns 0, *out holds *nbytes compressed bytes and *size its capacity; the
// caller frees *out. On failure returns a negative CANADA_E* value; *out, *nbytes and
// *size then still describe a valid (possibly null) buffer for the caller to free.
int canada_pack(const int32_t* samples, int count, unsigned char** out, int* nbytes, int* size);

// Expands count samples (a multiple of 20) from nbytes compressed bytes. *samples is a
// malloc'ed buffer of *size bytes, or null: it is allocated, or replaced by a larger one
// (old content dropped), when it cannot hold count samples; *samples and *size then
// change. Bytes after the ones the block indices call for are ignored. Returns 0 with
// *samples holding count samples; on failure a negative CANADA_E* value, with *samples and
// *size still a valid buffer (content unspecified). *count is never changed.
int canada_unpack(const unsigned char* bytes, int nbytes, int32_t** samples, const int* count, int* size);
