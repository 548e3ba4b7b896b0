// Sample compression for the codecs (contracts in sample_compression.h).
//
// The wrappers own the block rounding of Canadian compression, the rule that a fixed
// caller buffer is never replaced, and the copying between scratch and caller buffers;
// the compressed forms belong to the canada and mseed services.
#include "sample_compression.h"

#include <cstdlib>
#include <cstring>

#include "canada/canada.h"
#include "keld/byteorder.h"
#include "keld/msglog.h"
#include "mseed/mseed.h"

namespace {

// Record length that upscl hands to the miniSEED handle: no length comes with the record, so the
// caller's record must hold this many bytes.
constexpr int kSteimRecordBytes = 1024;

// Decodes through a miniSEED handle; copies the samples into out only when all nsamp
// came out clean. Returns the error count, or steim_unpack's negative code when the handle
// could not decode (MSEED_ENOMEM when no handle could be made).
int steimDecode(const unsigned char* bytes, int nbytes, int nsamp, int level, int wordOrder, int32_t* out) {
    Mseed* handle = mseed_new();
    if (!handle) return MSEED_ENOMEM;
    mseed_set(handle, MSEED_RECORD, bytes, MSEED_RECLEN, nbytes, MSEED_WORDORDER, wordOrder, MSEED_NSAMP, nsamp,
              MSEED_STEIM_LEVEL, level, 0);
    int32_t* samples = nullptr;
    int count = 0;
    int errors = steim_unpack(handle, &samples, &count);
    // A decode yielding fewer than nsamp samples counts as one error, so the copy below never
    // reads past what came out; any extra samples are dropped.
    if (errors == 0 && count < nsamp) errors = 1;
    if (errors == 0 && count > 0) std::memcpy(out, samples, static_cast<size_t>(nsamp) * sizeof(int32_t));
    // The handle is released on every path once it exists, after the samples have been copied out.
    mseed_free(handle);
    return errors;
}

}  // namespace

int uncanada(int32_t* buf, int nsamp, int capacity, const unsigned char* bytes, int nbytes) {
    if (nsamp < 0 || !buf || nbytes < 0) {
        msglog_log(0, "uncanada: %s", canada_strerror(CANADA_EARG));
        return -1;
    }
    // A multiple of 20 needs no padding, so canada_unpack writes straight into buf; fixed and size
    // let the check below see whether it would have swapped in another buffer.
    if (nsamp % CANADA_BLOCK == 0) {
        // Room is compared in 64 bits so a huge nsamp cannot wrap; capacity counts bytes, four per
        // sample, e.g. 40 samples need 160.
        if (static_cast<int64_t>(nsamp) * 4 > capacity) {
            msglog_log(0, "uncanada: Attempt to realloc fixed buffer.");
            return -1;
        }
        int32_t* fixed = buf;
        int size = capacity;
        int rc = canada_unpack(bytes, nbytes, &fixed, &nsamp, &size);
        if (rc < 0) {
            msglog_log(0, "uncanada: %d samples from %d bytes: %s", nsamp, nbytes, canada_strerror(rc));
            return -1;
        }
        if (fixed != buf || size != capacity) {  // cannot happen with room checked above
            msglog_log(0, "uncanada: Attempt to realloc fixed buffer.");
            return -1;
        }
        return 0;
    }
    // Same room rule for the padded path: only nsamp samples land in buf, so the rounded count
    // need not fit.
    if (static_cast<int64_t>(nsamp) * 4 > capacity) {
        msglog_log(0, "uncanada: Attempt to realloc fixed buffer.");
        return -1;
    }
    // E.g. nsamp 30 rounds to 40: canada_unpack gets a null buffer of size 0 to fill with all 40,
    // and only the first 30 are copied back.
    int rounded = static_cast<int>(canada_rounded_count(nsamp));
    int32_t* scratch = nullptr;
    int size = 0;
    int rc = canada_unpack(bytes, nbytes, &scratch, &rounded, &size);
    if (rc == 0) std::memcpy(buf, scratch, static_cast<size_t>(nsamp) * sizeof(int32_t));
    // The scratch buffer is freed whether or not the expansion succeeded.
    std::free(scratch);
    if (rc < 0) msglog_log(0, "uncanada: %d samples from %d bytes: %s", nsamp, nbytes, canada_strerror(rc));
    return rc < 0 ? -1 : 0;
}

int cmcanada(const int32_t* samples, int nsamp, unsigned char* out, int* nbytes) {
    if (nsamp < 0 || !nbytes || !out || (nsamp > 0 && !samples)) return -1;
    int64_t rounded = canada_rounded_count(nsamp);
    int32_t* scratch = nullptr;
    const int32_t* input = samples;
    // E.g. 25 samples round to 40: a zeroed scratch of 40 takes the 25 and leaves 15 zero pads; a
    // count already a multiple of 20 is packed from the caller's array.
    if (rounded != nsamp) {
        scratch = static_cast<int32_t*>(std::calloc(static_cast<size_t>(rounded), sizeof(int32_t)));
        if (!scratch) {
            msglog_log(MSGLOG_SYSERR, "cmcanada: malloc() error.");
            return -1;
        }
        std::memcpy(scratch, samples, static_cast<size_t>(nsamp) * sizeof(int32_t));
        input = scratch;
    }
    unsigned char* packed = nullptr;
    int packedBytes = 0, packedSize = 0;
    int rc = canada_pack(input, static_cast<int>(rounded), &packed, &packedBytes, &packedSize);
    // scratch is freed before the result is checked, so each later return has only the packed
    // buffer to release.
    std::free(scratch);
    if (rc < 0) {
        msglog_log(0, "cmcanada: canada_pack() error. %s", canada_strerror(rc));
        std::free(packed);
        return -1;
    }
    // *nbytes is written only after this room check passes, so on refusal the caller still sees
    // its capacity.
    if (packedBytes > *nbytes) {
        msglog_log(MSGLOG_SYSERR, "cmcanada: packet buffer too small (needs %d, has %d).", packedBytes, *nbytes);
        std::free(packed);
        return -1;
    }
    std::memcpy(out, packed, static_cast<size_t>(packedBytes));
    *nbytes = packedBytes;
    std::free(packed);
    return 0;
}

int upscl(const unsigned char* record, int nsamp, int32_t* out) {
    if (!record || !out || nsamp < 0) return -1;
    // Zero samples succeed without making a handle, and out is left untouched.
    if (nsamp == 0) return 0;
    // Level 1 and big-endian word order are fixed here; negative results are handle or decode
    // failures, positive ones are error counts.
    int errors = steimDecode(record, kSteimRecordBytes, nsamp, 1, MSEED_BIG_ENDIAN, out);
    if (errors < 0) {
        msglog_complain(0, "Steim decompression failed: %s", mseed_strerror(errors));
        return -1;
    }
    if (errors != 0) {
        msglog_complain(0, "Steim decompression reports %d errors", errors);
        return -1;
    }
    return 0;
}

int unsteim(int32_t* out, int nsamp, const unsigned char* bytes, int nbytes, int level) {
    if (!out || nsamp < 0 || nbytes < 0 || (nbytes > 0 && !bytes)) return -1;
    if (nsamp == 0) return 0;
    if (level == 0) {
        // Level 0 is raw little-endian words: the bytes must hold four per sample, checked in 64
        // bits; e.g. 3 samples need 12 bytes.
        if (static_cast<int64_t>(nsamp) * 4 > nbytes) return -1;
        for (int i = 0; i < nsamp; ++i) out[i] = static_cast<int32_t>(le32_get(bytes + 4 * static_cast<int64_t>(i)));
        return 0;
    }
    if (level != 1 && level != 2) return -1;
    // Negative codes and error counts alike become -1, with nothing logged.
    return steimDecode(bytes, nbytes, nsamp, level, MSEED_LITTLE_ENDIAN, out) == 0 ? 0 : -1;
}
