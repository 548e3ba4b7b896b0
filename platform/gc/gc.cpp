// Generic sample compression (format in gc.h): first differences, zigzag, varints.
#include "gc/gc.h"

#include <climits>
#include <cstdlib>

#include "keld/byteorder.h"

namespace {

// One tag byte followed by the four-byte big-endian count.
constexpr int kHeaderBytes = 5;
// 32 bits at 7 bits per byte need at most 5 bytes, so the fifth byte carries only the top 4 bits.
constexpr int kMaxVarintBytes = 5;

// Maps small magnitudes of either sign to small codes: d = 0xFFFFFFFF (-1) gives 0xFFFFFFFE ^
// 0xFFFFFFFF = 1, and d = 1 gives 2.
inline uint32_t zigzag(uint32_t d) { return (d << 1) ^ (0u - (d >> 31)); }
// Inverts zigzag: z = 3 gives 1 ^ 0xFFFFFFFF = 0xFFFFFFFE, that is -2.
inline uint32_t unzigzag(uint32_t z) { return (z >> 1) ^ (0u - (z & 1u)); }

// Low 7 bits first, with 0x80 meaning more follow: 300 is written as 0xAC 0x02. The caller must
// leave room for 5 bytes.
inline unsigned char* putVarint(unsigned char* out, uint32_t v) {
    while (v >= 0x80) {
        *out++ = static_cast<unsigned char>(v | 0x80);
        v >>= 7;
    }
    *out++ = static_cast<unsigned char>(v);
    return out;
}

// Reads one varint within [p, end); null when it is cut short or longer than 32 bits.
inline const unsigned char* getVarint(const unsigned char* p, const unsigned char* end, uint32_t* v) {
    uint32_t result = 0;
    for (int i = 0; i < kMaxVarintBytes; ++i) {
        if (p == end) return nullptr;
        unsigned char b = *p++;
        // A fifth byte above 0x0F either sets bits beyond 32 or asks for a sixth byte; both are
        // rejected.
        if (i == kMaxVarintBytes - 1 && b > 0x0F) return nullptr;
        result |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) {
            *v = result;
            return p;
        }
    }
    return nullptr;
}

}  // namespace

int gc_compress(unsigned char** out, int* nbytes, int* size, const int32_t* values, int n, int flag) {
    if (!out || !nbytes || !size) return GC_EARG;
    *nbytes = 0;
    // *nbytes is already 0 here, so every failure below leaves it 0.
    if (n < 0 || flag != 0 || (n > 0 && !values) || *size < 0) return GC_EARG;
    int64_t bound = gc_max_bytes(n);
    if (bound > INT_MAX) return GC_ETOOBIG;
    // The buffer is grown to the full bound once, so the loop below can write up to 5 bytes a
    // value without further checks.
    if (!*out || *size < bound) {
        void* grown = std::realloc(*out, static_cast<size_t>(bound));
        if (!grown) return GC_ENOMEM;
        *out = static_cast<unsigned char*>(grown);
        *size = static_cast<int>(bound);
    }
    unsigned char* p = *out;
    *p++ = GC_FORMAT_TAG;
    uint32_t count = static_cast<uint32_t>(n);
    be32_put(p, count);
    p += 4;
    uint32_t previous = 0;
    for (int i = 0; i < n; ++i) {
        uint32_t v = static_cast<uint32_t>(values[i]);
        // The difference wraps modulo 2^32: 0x7FFFFFFF followed by 0x80000000 gives 1, which
        // zigzags to 2.
        p = putVarint(p, zigzag(v - previous));
        previous = v;
    }
    *nbytes = static_cast<int>(p - *out);
    return 0;
}

int gc_expand(int32_t** data, int* n, int* size, const unsigned char* bytes, int nbytes) {
    if (!data || !n || !size) return GC_EARG;
    *n = 0;
    if (nbytes < 0 || (nbytes > 0 && !bytes) || *size < 0) return GC_EARG;
    if (nbytes < kHeaderBytes || bytes[0] != GC_FORMAT_TAG) return GC_EFORMAT;
    // Read into 64 bits so that a count up to 2^32 - 1 stays positive.
    int64_t count = be32_get(bytes + 1);
    // Checked before allocating, so a forged count cannot ask for more memory than the input could
    // describe.
    if (count > nbytes - kHeaderBytes) return GC_EFORMAT;  // every value takes at least one byte
    int64_t need = count * 4;
    if (need > INT_MAX) return GC_ETOOBIG;
    if (!*data || *size < need) {
        // A new buffer, not realloc, because the old content is dropped; 4 bytes for a zero count
        // keep the pointer non-null. The old buffer is freed only after the new one exists.
        void* fresh = std::malloc(need > 0 ? static_cast<size_t>(need) : 4);
        if (!fresh) return GC_ENOMEM;
        std::free(*data);
        *data = static_cast<int32_t*>(fresh);
        *size = static_cast<int>(need > 0 ? need : 4);
    }
    const unsigned char* p = bytes + kHeaderBytes;
    const unsigned char* end = bytes + nbytes;
    uint32_t previous = 0;
    for (int64_t i = 0; i < count; ++i) {
        uint32_t z;
        p = getVarint(p, end, &z);
        if (!p) return GC_EFORMAT;
        previous += unzigzag(z);
        (*data)[i] = static_cast<int32_t>(previous);
    }
    // On this or any failure in the loop, *n stays 0 although *data may hold some values.
    if (p != end) return GC_EFORMAT;
    *n = static_cast<int>(count);
    return 0;
}

const char* gc_strerror(int code) {
    switch (code) {
    case 0: return "done";
    case GC_EARG: return "bad arguments";
    case GC_EFORMAT: return "the bytes are not a complete compressed form";
    case GC_ENOMEM: return "out of memory";
    case GC_ETOOBIG: return "the result would not fit an int byte count";
    default: return "unknown generic compression result";
    }
}
