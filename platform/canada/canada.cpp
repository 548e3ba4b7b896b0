// Canadian compression (layout in canada.h).
//
// Encoding runs in two passes per block: the 20 second differences first, then their
// widths, the block index and the packed groups. Decoding first checks that the bytes
// hold every group that the block indices announce, then unpacks without further tests.
// All sample arithmetic is unsigned 32-bit, so wrap-around is defined.
#include "canada/canada.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "keld/byteorder.h"

namespace {

constexpr int kGroupsPerBlock = 5;
constexpr int kCodesPerGroup = 4;
constexpr int kIndexBytes = 2;
constexpr int kFirstSampleBytes = 4;
constexpr unsigned kTableBit = 0x8000;
constexpr int kTable0MaxWidth = 18;

// Bits (4..32, even) that the two's complement value v needs, at least 4.
int widthOf(int32_t v) {
    uint32_t magnitude = v < 0 ? ~static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    int bits = 1;  // the sign bit
    while (magnitude) {
        ++bits;
        magnitude >>= 1;
    }
    if (bits < 4) bits = 4;
    return (bits + 1) & ~1;
}

int groupWidth(int table, unsigned k) { return table ? 4 + 4 * static_cast<int>(k) : 4 + 2 * static_cast<int>(k); }

// The bytes taken by the packed groups of one block index.
int64_t blockBytes(unsigned index) {
    int table = (index & kTableBit) ? 1 : 0;
    int64_t bytes = 0;
    for (int g = 0; g < kGroupsPerBlock; ++g) {
        unsigned k = (index >> (3 * (kGroupsPerBlock - 1 - g))) & 7u;
        bytes += groupWidth(table, k) / 2;
    }
    return bytes;
}

// ---- encoding ----

// The 20 codes of the block that starts at sample b (count samples in all).
void blockCodes(const int32_t* x, int count, int b, int32_t codes[CANADA_BLOCK]) {
    for (int j = 0; j < CANADA_BLOCK; ++j) {
        int i = b + j;
        if (i == 0) {
            codes[j] = count > 1 ? static_cast<int32_t>(static_cast<uint32_t>(x[1]) - static_cast<uint32_t>(x[0])) : 0;
        } else if (i + 1 < count) {
            uint32_t next = static_cast<uint32_t>(x[i + 1]) - static_cast<uint32_t>(x[i]);
            uint32_t here = static_cast<uint32_t>(x[i]) - static_cast<uint32_t>(x[i - 1]);
            codes[j] = static_cast<int32_t>(next - here);
        } else {
            codes[j] = 0;  // straight-line continuation past the last sample
        }
    }
}

// Picks the table and the group widths of a block; returns the block index.
unsigned blockIndex(const int32_t codes[CANADA_BLOCK], int widths[kGroupsPerBlock]) {
    int widest = 0;
    for (int g = 0; g < kGroupsPerBlock; ++g) {
        int w = 4;
        for (int c = 0; c < kCodesPerGroup; ++c) {
            int cw = widthOf(codes[g * kCodesPerGroup + c]);
            if (cw > w) w = cw;
        }
        widths[g] = w;
        if (w > widest) widest = w;
    }
    unsigned index = 0;
    int table = widest > kTable0MaxWidth ? 1 : 0;
    if (table) index |= kTableBit;
    for (int g = 0; g < kGroupsPerBlock; ++g) {
        if (table) widths[g] = (widths[g] + 3) & ~3;
        unsigned k = static_cast<unsigned>(table ? (widths[g] - 4) / 4 : (widths[g] - 4) / 2);
        index |= k << (3 * (kGroupsPerBlock - 1 - g));
    }
    return index;
}

// Writes four codes of w bits, most significant bit first, as w / 2 bytes.
unsigned char* packGroup(unsigned char* out, const int32_t* codes, int w) {
    unsigned __int128 bits = 0;
    uint64_t mask = (w == 32) ? 0xffffffffull : ((1ull << w) - 1);
    for (int c = 0; c < kCodesPerGroup; ++c) bits = (bits << w) | (static_cast<uint32_t>(codes[c]) & mask);
    int nbytes = w / 2;
    for (int i = nbytes - 1; i >= 0; --i) {
        out[i] = static_cast<unsigned char>(bits);
        bits >>= 8;
    }
    return out + nbytes;
}

// ---- decoding ----

// Reads four codes of w bits from w / 2 bytes into the running difference and sample.
inline void unpackGroup(const unsigned char* in, int w, uint32_t& r, uint32_t& p, int32_t* out, int emit) {
    int nbytes = w / 2;
    int32_t codes[kCodesPerGroup];
    if (w <= 16) {
        uint64_t bits = 0;
        for (int i = 0; i < nbytes; ++i) bits = (bits << 8) | in[i];
        int shift = 64 - w;
        for (int c = 0; c < kCodesPerGroup; ++c) {
            uint64_t field = bits >> (w * (kCodesPerGroup - 1 - c));
            codes[c] = static_cast<int32_t>(static_cast<int64_t>(field << shift) >> shift);
        }
    } else {
        unsigned __int128 bits = 0;
        for (int i = 0; i < nbytes; ++i) bits = (bits << 8) | in[i];
        int shift = 64 - w;
        for (int c = 0; c < kCodesPerGroup; ++c) {
            uint64_t field = static_cast<uint64_t>(bits >> (w * (kCodesPerGroup - 1 - c)));
            codes[c] = static_cast<int32_t>(static_cast<int64_t>(field << shift) >> shift);
        }
    }
    for (int c = 0; c < emit; ++c) {
        r += static_cast<uint32_t>(codes[c]);
        p += r;
        out[c] = static_cast<int32_t>(p);
    }
}

int ensureCapacity(int32_t** samples, int* size, int count) {
    int64_t need = static_cast<int64_t>(count) * 4;
    if (*samples && *size >= need) return 0;
    void* fresh = std::malloc(need > 0 ? static_cast<size_t>(need) : 4);
    if (!fresh) return CANADA_ENOMEM;
    std::free(*samples);
    *samples = static_cast<int32_t*>(fresh);
    *size = static_cast<int>(need);
    return 0;
}

}  // namespace

int canada_pack(const int32_t* samples, int count, unsigned char** out, int* nbytes, int* size) {
    if (!out || !nbytes || !size || count < 0 || count % CANADA_BLOCK || (count > 0 && !samples)) return CANADA_EARG;
    int64_t bound = canada_max_bytes(count);
    if (bound > INT_MAX) return CANADA_ETOOBIG;
    if (!*out || *size < bound) {
        void* grown = std::realloc(*out, static_cast<size_t>(bound));
        if (!grown) return CANADA_ENOMEM;
        *out = static_cast<unsigned char*>(grown);
        *size = static_cast<int>(bound);
    }
    int nblocks = count / CANADA_BLOCK;
    unsigned char* indices = *out;
    unsigned char* packed = *out + static_cast<int64_t>(nblocks) * kIndexBytes;
    uint32_t first = count > 0 ? static_cast<uint32_t>(samples[0]) : 0;
    be32_put(packed, first);
    packed += kFirstSampleBytes;
    for (int block = 0; block < nblocks; ++block) {
        int32_t codes[CANADA_BLOCK];
        int widths[kGroupsPerBlock];
        blockCodes(samples, count, block * CANADA_BLOCK, codes);
        unsigned index = blockIndex(codes, widths);
        be16_put(indices + 2 * block, static_cast<uint16_t>(index));
        for (int g = 0; g < kGroupsPerBlock; ++g) packed = packGroup(packed, codes + g * kCodesPerGroup, widths[g]);
    }
    *nbytes = static_cast<int>(packed - *out);
    return 0;
}

int canada_unpack(const unsigned char* bytes, int nbytes, int32_t** samples, const int* count, int* size) {
    if (!samples || !count || !size || *count < 0 || *count % CANADA_BLOCK || nbytes < 0 || (nbytes > 0 && !bytes))
        return CANADA_EARG;
    int n = *count;
    int nblocks = n / CANADA_BLOCK;
    if (n == 0) return ensureCapacity(samples, size, 0);
    int64_t need = static_cast<int64_t>(nblocks) * kIndexBytes + kFirstSampleBytes;
    if (need > nbytes) return CANADA_ESHORT;
    for (int block = 0; block < nblocks; ++block) need += blockBytes(be16_get(bytes + 2 * block));
    if (need > nbytes) return CANADA_ESHORT;
    int rc = ensureCapacity(samples, size, n);
    if (rc) return rc;

    int32_t* out = *samples;
    const unsigned char* in = bytes + static_cast<int64_t>(nblocks) * kIndexBytes;
    uint32_t p = be32_get(in);
    in += kFirstSampleBytes;
    out[0] = static_cast<int32_t>(p);
    uint32_t r = 0;
    int64_t written = 1;  // samples stored so far; the last code of the last block is dropped
    for (int block = 0; block < nblocks; ++block) {
        unsigned index = be16_get(bytes + 2 * block);
        int table = (index & kTableBit) ? 1 : 0;
        for (int g = 0; g < kGroupsPerBlock; ++g) {
            int w = groupWidth(table, (index >> (3 * (kGroupsPerBlock - 1 - g))) & 7u);
            int64_t left = n - written;
            int emit = left < kCodesPerGroup ? static_cast<int>(left) : kCodesPerGroup;
            unpackGroup(in, w, r, p, out + written, emit);
            written += emit;
            in += w / 2;
        }
    }
    return 0;
}

const char* canada_strerror(int code) {
    switch (code) {
    case 0: return "done";
    case CANADA_EARG: return "bad arguments (a null pointer, or a count not a multiple of 20)";
    case CANADA_ESHORT: return "fewer compressed bytes than the block indices call for";
    case CANADA_ENOMEM: return "out of memory";
    case CANADA_ETOOBIG: return "the result would not fit an int byte count";
    default: return "unknown Canadian compression result";
    }
}
