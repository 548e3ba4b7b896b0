// Helpers shared by the waveform codecs (contracts in Packets_waveform.h).
#include "Packets_waveform.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gc/gc.h"
#include "keld/msglog.h"

// A channel with no samples passes even when data is null; otherwise data must exist and hold at
// least nsamp ints, so an encoder reading nsamp values stays inside the buffer.
bool pkt_samples_ok(const char* encoder, const PktChannel* achan, int index) {
    if (achan->nsamp < 0) {
        msglog_complain(0, "%s: channel %d has a negative sample count %d", encoder, index, achan->nsamp);
        return false;
    }
    if (achan->nsamp > 0 && (achan->data == nullptr || achan->nsamp > achan->datasz)) {
        msglog_complain(0, "%s: channel %d holds %d samples in room for %d", encoder, index, achan->nsamp,
                        achan->data == nullptr ? 0 : achan->datasz);
        return false;
    }
    return true;
}

// Both ends are inclusive: v = 32767 with lo -32768 and hi 32767 passes, 40000 is refused.
bool pkt_fits(const char* encoder, const char* what, int64_t v, int64_t lo, int64_t hi) {
    if (v >= lo && v <= hi) return true;
    msglog_complain(0, "%s: %s %ld does not fit (%ld to %ld)", encoder, what, static_cast<long>(v),
                    static_cast<long>(lo), static_cast<long>(hi));
    return false;
}

// Stops at the first sample outside [lo, hi], so only that sample is named. An nsamp of 0 or less
// checks nothing and returns true.
bool pkt_samples_fit(const char* encoder, const char* form, const int* samples, int nsamp, int64_t lo, int64_t hi) {
    for (int i = 0; i < nsamp; ++i) {
        if (samples[i] < lo || samples[i] > hi) {
            msglog_complain(0, "%s: sample %d (%d) does not fit the form '%s' (%ld to %ld)", encoder, i, samples[i],
                            form, static_cast<long>(lo), static_cast<long>(hi));
            return false;
        }
    }
    return true;
}

int64_t pkt_gc_max_bytes(int64_t n) { return gc_max_bytes(n); }

// *compressed stays 0 unless the compressed bytes are written in full.
int pkt_gc_write(PktWriter& out, const int* samples, int nsamp, int64_t* compressed) {
    *compressed = 0;
    // The allocation is never zero bytes: with no samples it still takes room for one int.
    int* idata = static_cast<int*>(std::malloc(static_cast<size_t>(nsamp > 0 ? nsamp : 1) * sizeof(int)));
    if (idata == nullptr) PKT_DIE_NOMEM(static_cast<int64_t>(nsamp) * sizeof(int), "idata");
    // The differences are taken on uint32_t so wraparound is defined. For example, samples 100,
    // 103, 101 give 100, 3, -2. Two extreme samples such as INT_MIN after INT_MAX still give a
    // difference that pkt_gc_read's running sum turns back into the exact sample.
    uint32_t previous = 0;
    for (int i = 0; i < nsamp; ++i) {
        uint32_t v = static_cast<uint32_t>(samples[i]);
        idata[i] = static_cast<int>(v - previous);
        previous = v;
    }
    unsigned char* packed = nullptr;
    int packedBytes = 0, packedSize = 0;
    int rc = gc_compress(&packed, &packedBytes, &packedSize, reinterpret_cast<const int32_t*>(idata), nsamp, 0);
    std::free(idata);
    if (rc != 0) {
        msglog_complain(0, "gc_compress of %d samples failed (%d): %s", nsamp, rc, gc_strerror(rc));
        std::free(packed);
        // A negative compressor code is passed through; a positive one becomes -1.
        return rc < 0 ? rc : -1;
    }
    // The packed buffer belongs to this function either way, so it is freed before the write
    // result is checked.
    bool written = out.bytes(packed, packedBytes);
    std::free(packed);
    if (!written) return -1;
    *compressed = packedBytes;
    return 0;
}

int pkt_gc_read(const char* decoder, PktChannel* achan, const char* bytes, int64_t nbytes, int64_t expected) {
    // gc_expand takes an int byte count, so any count outside 0..INT_MAX is refused before the
    // cast.
    if (nbytes < 0 || nbytes > INT_MAX) {
        msglog_log(0, "%s: %ld bytes of compressed samples cannot be read", decoder, static_cast<long>(nbytes));
        achan->nsamp = 0;
        return -1;
    }
    int32_t* data = reinterpret_cast<int32_t*>(achan->data);
    int n = 0;
    // The channel's capacity is counted in ints, and the expander's is in bytes, hence the factors
    // of 4. A null buffer is passed as size 0.
    int size = achan->data == nullptr ? 0 : achan->datasz * 4;
    int rc = gc_expand(&data, &n, &size, reinterpret_cast<const unsigned char*>(bytes), static_cast<int>(nbytes));
    // Channel data and datasz are updated even when expansion fails, because gc_expand may have
    // replaced the buffer.
    achan->data = reinterpret_cast<int*>(data);
    achan->datasz = size / 4;
    if (rc == 0 && n != expected) {
        msglog_log(0, "%s: the compressed data hold %d samples, the header says %ld", decoder, n,
                   static_cast<long>(expected));
        rc = -1;
    } else if (rc != 0) {
        msglog_log(0, "%s: the compressed samples do not expand: %s", decoder, gc_strerror(rc));
    }
    // On any failure nsamp is 0, so the loop below leaves the buffer alone.
    achan->nsamp = rc == 0 ? n : 0;
    // The running sum undoes pkt_gc_write's differences modulo 2^32. For example, 100, 3, -2
    // becomes 100, 103, 101.
    uint32_t previous = 0;
    for (int i = 0; i < achan->nsamp; ++i) {
        previous += static_cast<uint32_t>(achan->data[i]);
        achan->data[i] = static_cast<int>(previous);
    }
    return rc;
}

bool pkt_float_sample(const char* decoder, float value, int* out) {
    double v = value;
    // The bounds are half a unit outside the int32 range, so any value that rounds to an int32 is
    // kept. For example, 2147483647.4 is accepted and -2147483648.6 is refused.
    if (std::isnan(v) || v >= 2147483647.5 || v < -2147483648.5) {
        msglog_log(0, "%s: float sample %g cannot be an integer", decoder, v);
        return false;
    }
    *out = static_cast<int>(std::nearbyint(v));
    return true;
}

// Writes exactly n bytes; n of 0 or less writes nothing.
void zstrcopy(char* dst, const char* src, int n) {
    int i = 0;
    if (src != nullptr) {
        for (; i < n && src[i] != '\0'; ++i) dst[i] = src[i];
    }
    for (; i < n; ++i) dst[i] = '\0';
}
