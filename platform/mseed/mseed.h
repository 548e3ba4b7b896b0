// miniSEED record handle and Steim frame decoding: the stand-in for the outside miniSEED
// service.
//
// A handle (Mseed) describes one record to decode: where its bytes are, how long they
// are, how many samples they hold, the Steim level, the word order, and (for callers that
// take them from a record header) the sample rate and start time. Attributes are set and
// read in variadic lists of (code, value) or (code, address) pairs that end with 0:
//
//   Mseed* h = mseed_new();
//   mseed_set(h, MSEED_RECORD, bytes, MSEED_RECLEN, 1024, MSEED_NSAMP, n,
//             MSEED_STEIM_LEVEL, 1, MSEED_WORDORDER, 1, 0);
//   int32_t* samples; int count;
//   int errors = steim_unpack(h, &samples, &count);   // samples owned by h
//   ...
//   mseed_free(h);
//
// Attribute codes and the C type of their value (mseed_set takes the value, mseed_get
// the address of one):
//
//   MSEED_RECORD       129  const void*  the record's bytes (not copied: they must stay valid
//                                        and unchanged while the handle decodes them)
//   MSEED_RECLEN       119  int          record length in bytes (>= 0)
//   MSEED_NSAMP        116  int          number of samples (>= 0)
//   MSEED_STEIM_LEVEL  113  int          Steim level, 1 or 2
//   MSEED_WORDORDER    107  int          word order: 0 little-endian, 1 big-endian
//   MSEED_SAMPRATE     120  double       sample rate (carried, not used by the decoder)
//   MSEED_STARTTIME    125  double       start time, epoch seconds (carried, not used)
//
// A new handle has no record, length 0, 0 samples, level 1, word order 1, rate 0 and time 0.
//
// Steim data: a run of 64-byte frames of 16 words. Word 0 of each frame is the control
// word: 16 two-bit codes, the first (bits 31-30) for word 0 itself. In the first frame
// words 1 and 2 hold the first sample X0 and the last sample Xn. Code 0 marks a word
// without differences; in Steim-1, 1 is four 8-bit differences, 2 two 16-bit, 3 one
// 32-bit; in Steim-2, 1 is four 8-bit differences, 2 and 3 take the word's top two bits
// (dnib): code 2 with dnib 1, 2, 3 is one 30-bit, two 15-bit, three 10-bit differences,
// code 3 with dnib 0, 1, 2 is five 6-bit, six 5-bit, seven 4-bit differences. The first
// difference is the step from the previous record and is not used: sample 0 is X0,
// sample i is sample i - 1 plus difference i.
//
// Little-endian word order: control word, X0, Xn, 32-bit differences and Steim-2 packed
// words are little-endian 32-bit words; 8-bit differences stay in address order and each
// 16-bit difference is a little-endian halfword in address order.
//
// Threads: a handle belongs to one thread at a time; different handles are independent.
// Ownership: mseed_free frees the handle and the samples it holds, never the record.
//
// Other whole-record functions of this service (header decoding, record sample decoding)
// live beside this file and work on the same handle.
#pragma once

#include <cstdint>

// Attribute codes.
inline constexpr int MSEED_RECORD = 129;
inline constexpr int MSEED_RECLEN = 119;
inline constexpr int MSEED_NSAMP = 116;
inline constexpr int MSEED_STEIM_LEVEL = 113;
inline constexpr int MSEED_WORDORDER = 107;
inline constexpr int MSEED_SAMPRATE = 120;
inline constexpr int MSEED_STARTTIME = 125;

// Word orders.
inline constexpr int MSEED_LITTLE_ENDIAN = 0;
inline constexpr int MSEED_BIG_ENDIAN = 1;

// Bytes of one Steim frame.
inline constexpr int STEIM_FRAME_BYTES = 64;

// Failure results of steim_unpack (negative; error counts are 0 or more).
inline constexpr int MSEED_EARG = -1;    // null handle or output, no record, bad level/order/length/count
inline constexpr int MSEED_ENOMEM = -2;  // the sample buffer could not be allocated

// What a failure result of steim_unpack means, as a short text (never null); an error
// count (0 or more) reads as a count.
const char* mseed_strerror(int code);

typedef struct Mseed Mseed;

// A new handle with the defaults above; null when out of memory.
Mseed* mseed_new(void);
// Frees the handle and the samples it holds (not the record). A null handle is ignored.
void mseed_free(Mseed* handle);

// Sets the attributes of the (code, value) pairs, up to the code 0. Returns 0; -1 for a
// null handle or an unknown code (the pairs before it are set, the rest are not, since
// the type of an unknown code's value is not known). Values are checked by steim_unpack.
int mseed_set(Mseed* handle, ...);
// Stores the attributes of the (code, address) pairs, up to the code 0, through the
// addresses. Returns 0; -1 for a null handle, a null address or an unknown code (the
// pairs before it are stored).
int mseed_get(Mseed* handle, ...);

// Decodes the handle's record as Steim frames of its level and word order: the frames
// start at the record's first byte, as many whole frames as the record length holds.
// Sets *samples to the decoded integers (owned by the handle, valid until the next
// steim_unpack or mseed_free) and *count to their number, at most the handle's sample
// count. Returns the number of errors found, 0 for a clean decode; each of these counts
// one: a word code that the level does not define (its word is skipped; words after the
// last wanted difference are not looked at), frames that end
// before the sample count is reached (*count is then smaller), a last decoded sample that
// differs from Xn. A record shorter than one frame gives no samples and, when samples
// are wanted, one error. Only the samples that the frames hold are allocated, so a
// large sample count over a short record costs no large allocation.
// Returns a negative MSEED_E* value (with *samples null and *count 0) when the handle
// cannot be decoded at all. Never reads outside the record length.
int steim_unpack(Mseed* handle, int32_t** samples, int* count);
