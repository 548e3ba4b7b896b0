// Sample compression for the packet library's codecs: Canadian compression (CD-1 and
// CD-1.1 subframes) and Steim frames (data-logger and QC packets), over the outside
// compression and miniSEED services. Private to the library: not exported.
//
// Every routine returns 0 on success and -1 on failure (never an error count), after
// logging why through the message log where stated. On failure the caller's buffers keep
// their place and size; their content is unspecified.
#pragma once

#include <cstdint>

#define MELK_PRIVATE __attribute__((visibility("hidden")))

// Canadian compression works in blocks of 20 samples: the block-rounded count of n.
inline int64_t canada_rounded_count(int64_t n) { return n <= 0 ? 0 : 20 * ((n - 1) / 20 + 1); }

// Expands nsamp Canadian-compressed samples from nbytes bytes into buf, which holds
// capacity bytes. A count that is a multiple of 20 is expanded in place, and a buffer too
// small for it is refused ("uncanada: Attempt to realloc fixed buffer."); any other count
// is expanded into a scratch buffer of the rounded count, of which the first nsamp are
// copied (buf must hold nsamp samples). A negative nsamp, too few bytes or a failed
// expansion give -1.
MELK_PRIVATE int uncanada(int32_t* buf, int nsamp, int capacity, const unsigned char* bytes, int nbytes);

// Compresses nsamp samples (a count that is not a multiple of 20 is padded with zero
// samples to the next one) into out. *nbytes holds the bytes available in out on entry
// and the bytes written on return (unchanged on failure). Refusals, logged: no memory
// ("cmcanada: malloc() error."), a failed compression ("cmcanada: canada_pack() error.",
// then a blank and the reason), too little room ("cmcanada: packet buffer too small
// (needs %d, has %d).").
MELK_PRIVATE int cmcanada(const int32_t* samples, int nsamp, unsigned char* out, int* nbytes);

// Decodes nsamp samples from a 1024-byte record of big-endian Steim-1 frames into out.
// A decode with errors is complained about ("Steim decompression reports %d errors") and
// leaves out untouched.
MELK_PRIVATE int upscl(const unsigned char* record, int nsamp, int32_t* out);

// Level 0: nsamp little-endian 32-bit integers; levels 1 and 2: little-endian Steim
// frames of that level; from nbytes bytes. -1 when the bytes hold fewer samples, the
// frames decode with errors, or the level is unknown; nothing is logged (the caller
// reports). out is untouched on failure.
MELK_PRIVATE int unsteim(int32_t* out, int nsamp, const unsigned char* bytes, int nbytes, int level);
