// Whole miniSEED records on the record handle (mseed.h): the fixed header with its
// blockettes, and the samples in any integer encoding, read through libmseed, the field's
// own miniSEED library. Steim frames alone, without a record header, are steim_unpack's.
//
// Both functions read the record set on the handle (MSEED_RECORD) within the bytes that
// MSEED_RECLEN says are available there, never beyond, and never write them. Their reasons
// for a refusal are queued diagnostics of the message log (msglog_log), one line each.
// libmseed's own messages about a record go to the message log as one line when the record
// is read (those of a header whose samples are to be decoded with the samples' read), and
// are dropped when it is refused: a refusal's one line is its reason.
//
// Threads: a handle belongs to one thread at a time; the functions keep no other state.
#pragma once

#include "mseed/mseed.h"

// Decodes the fixed header of the record on the handle (MSEED_RECLEN holding the bytes
// available) and sets MSEED_RECLEN to the record's own length (from blockette 1000),
// MSEED_NSAMP, MSEED_SAMPRATE (blockette 100 when present, else the nominal rate),
// MSEED_STARTTIME (time correction applied), MSEED_WORDORDER and, for a Steim record,
// MSEED_STEIM_LEVEL. Returns 0; a record longer than the bytes available also gives 0,
// with only MSEED_RECLEN set (to the longer length) and 0 samples. Returns -1 (handle
// unchanged) for a null handle, no record, or bytes that are not a miniSEED record of a
// known length.
int mseed_unpack_header(Mseed* handle);

// Decodes the samples of the handle's record (MSEED_RECLEN bytes, as the header decoder
// set it) into a buffer that the handle owns (valid until the next decode or mseed_free)
// and sets *samples and *count to it. Returns 0 when exactly the number of samples that
// the header announces came out (and a Steim record's first and last samples equal its
// X0 and Xn); -1 otherwise, with the samples that did come out still given. Text and
// floating-point records give -1 and no samples. Out of memory also gives -1.
int mseed_unpack_data(Mseed* handle, int** samples, int* count);
