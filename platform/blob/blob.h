// Whole-packet compression: a self-checking frame around a zstd-compressed copy of a
// buffer.
//
// Frame layout (all integers big-endian):
//
//   0    4   magic D7 42 4C 5A (byte 0 is neither a text character, 0, nor the stash
//            packet's FF, and no packet format of the system begins with it)
//   4    4   original length in bytes (1 .. BLOB_MAX_ORIGINAL)
//   8    4   CRC-32C (Castagnoli) of the original bytes
//   12   ..  one zstd frame that records the same content size and ends the buffer
//
// blob_expand runs on every packet a decoder meets, compressed or not, so it refuses a
// foreign buffer by its first bytes and answers "not compressed" for anything that is not
// a whole, valid frame; only a frame that expands to exactly its recorded length with the
// recorded CRC counts as compressed. Nothing but 0 and 1 is positive.
//
// Buffers: the output descriptor is the caller's malloc'ed buffer (data may be null with
// size 0); the functions grow it with realloc and store the new address and size in the
// descriptor whatever they return, so the caller must always take the descriptor back.
// Threads: any number of threads may call at once (each keeps its own zstd contexts).
#pragma once

#include <cstdint>

struct Blob {
    unsigned char* data;  // malloc'ed, owned by the caller
    int nbytes;           // bytes in use
    int size;             // capacity in bytes
};

inline constexpr int BLOB_OK = 0;              // compressed / expanded
inline constexpr int BLOB_NOT_COMPRESSED = 1;  // blob_expand: the input is no frame
inline constexpr int BLOB_BAD_ARGUMENT = -1;   // null pointers, negative counts
inline constexpr int BLOB_NOT_WORTH = -2;      // blob_compress: the frame would not be smaller
inline constexpr int BLOB_NO_MEMORY = -3;
inline constexpr int BLOB_TOO_LARGE = -4;  // an original past the largest packet (see below)
inline constexpr int BLOB_FAILED = -5;     // the compressor reported an error

inline constexpr int BLOB_HEADER_SIZE = 12;
inline constexpr int BLOB_MAX_ORIGINAL = 1 << 30;  // the largest packet any lumo may carry

extern "C" {

// Compresses nbytes bytes at in into out (out->nbytes the frame's length). Returns 0;
// BLOB_NOT_WORTH when the frame would not be shorter than the input (out->nbytes is then
// 0); BLOB_TOO_LARGE for more bytes than the largest packet of the process's lumo (a frame
// that blob_expand would refuse); another negative code on failure. out->data is grown to at least nbytes bytes (never
// beyond), so a buffer that once held a packet of this size takes the next without growing.
int blob_compress(const void* in, int nbytes, Blob* out);

// Frames nbytes bytes (1 or more) whatever the gain: as blob_compress, but the frame may be
// longer than the input, and out->data is grown to the largest frame. For bytes that must
// not be read as a frame of their own (a stashed frame, say), so that blob_expand gives
// them back unchanged. Returns 0; BLOB_NOT_WORTH for no bytes; another negative code on failure.
int blob_frame(const void* in, int nbytes, Blob* out);

// Expands a frame of nbytes bytes at in into out. Returns 0 (out->nbytes the original
// length, out->data grown to hold it), 1 when the input is not a whole valid frame (out's
// content is then undefined, out->nbytes 0), negative on failure (bad arguments, no memory).
// A frame whose header and zstd frame agree but that records more than the largest packet
// of the process's lumo (lumo_max_data_bytes(), keld/process.h) is refused with
// BLOB_TOO_LARGE before anything is allocated: it is a compressed packet that this process
// cannot read, never plain bytes. out->data grows as the frame expands, so a frame that fails part-way has cost
// no more than it produced (and a buffer that holds the recorded length is used as it is).
int blob_expand(const void* in, int nbytes, Blob* out);

// What a result of these functions means, as a short text (never null).
const char* blob_strerror(int code);

// The CRC-32C of n bytes (initial and final XOR with FFFFFFFF; "123456789" gives E3069283).
uint32_t blob_crc32c(const void* data, long n);

}  // extern "C"
