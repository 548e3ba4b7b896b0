// Generic sample compression: the stand-in for the outside generic compression service.
//
// Compressed form of n integers v[0..n-1] (our own; nothing else reads it):
//
//   0    1 byte   format tag, GC_FORMAT_TAG
//   1    4 bytes  n, big-endian
//   5    n values, each the first difference d[i] = v[i] - v[i-1] (d[0] = v[0]), taken
//        modulo 2^32, zigzag-mapped (0, -1, 1, -2, ... -> 0, 1, 2, 3, ...) and written as
//        a base-128 varint, low 7 bits first, the top bit of a byte meaning "more": 1 to 5
//        bytes, the fifth carrying at most 4 bits.
//
// Every int32 sequence round-trips exactly, the extremes included. Worst case:
// 5n + 5 bytes (documented bound: at most 5n + 23). Smooth data takes 1 or 2 bytes a value.
//
// Results: 0 on success, a negative GC_E* value on failure; never a positive count.
// Both functions are thread-safe and never touch memory outside the buffers given.
// Buffers are malloc'ed; the caller frees them with free().
#pragma once

#include <cstdint>

inline constexpr unsigned char GC_FORMAT_TAG = 0x47;

inline constexpr int GC_EARG = -1;     // null pointer, negative count, bad flag
inline constexpr int GC_EFORMAT = -2;  // bytes that are not a complete compressed form
inline constexpr int GC_ENOMEM = -3;   // an allocation failed
inline constexpr int GC_ETOOBIG = -4;  // the result would not fit an int byte count

// What a result of these functions means, as a short text (never null).
const char* gc_strerror(int code);

// The largest compressed size of n values (64-bit: safe for any int n).
inline int64_t gc_max_bytes(int64_t n) { return 5 * n + 5; }

// Compresses n values (n >= 0). *out is null with *size 0, or a malloc'ed buffer of *size
// bytes, grown when smaller than gc_max_bytes(n). flag must be 0. Returns 0 with *nbytes
// the compressed length; on failure a negative GC_E* value, *out and *size still a valid
// buffer for the caller to free and *nbytes 0.
int gc_compress(unsigned char** out, int* nbytes, int* size, const int32_t* values, int n, int flag);

// Expands nbytes compressed bytes. *data is null with *size 0, or a malloc'ed buffer of
// *size bytes, replaced by a larger one (content dropped) when it cannot hold the values.
// Returns 0 with *n the number of values in *data; on failure a negative GC_E* value,
// *n 0, and *data and *size a valid buffer for the caller to free. The value count is
// checked against the bytes present before anything is allocated; bytes left over after
// the last value are a format failure.
int gc_expand(int32_t** data, int* n, int* size, const unsigned char* bytes, int nbytes);
