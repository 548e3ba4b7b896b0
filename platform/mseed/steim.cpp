// Steim-1 and Steim-2 frame decoding (layout in mseed.h).
//
// One pass over the frames: every difference word is cut into its differences and each
// is added to the running sample at once, so no separate difference array is built. The
// word order is a template argument, so that each order gets its own straight loop; words
// are read in that order whatever the host's. Sample arithmetic is unsigned 32-bit (defined
// wrap-around).
#include <cstdlib>

#include "keld/byteorder.h"
#include "mseed/mseed_handle.h"

namespace {

constexpr int kWordsPerFrame = 16;
// The most differences one frame can hold (15 words of seven 4-bit differences).
constexpr int64_t kMaxPerFrame = 15 * 7;

template <bool BigEndian>
inline uint32_t word(const unsigned char* p) {
    return BigEndian ? be32_get(p) : le32_get(p);
}

template <bool BigEndian>
inline uint16_t half(const unsigned char* p) {
    return BigEndian ? be16_get(p) : le16_get(p);
}

// Where decoded differences go: each one moves the running sample, which is stored. The
// first difference (the step from the previous record) is taken in too, from a start one
// first difference below X0, so that the inner loop has no test for it. The buffer has
// room for a whole word's differences past the wanted count, so that the count is tested
// once per word.
struct Sink {
    int32_t* out;
    int64_t wanted;
    int64_t seen = 0;  // differences seen so far, the first one included
    uint32_t last;

    bool full() const { return seen >= wanted; }
    inline void add(int32_t d) {
        last += static_cast<uint32_t>(d);
        out[seen++] = static_cast<int32_t>(last);
    }
};

// Room past the wanted count: the most differences one word holds.
constexpr int64_t kWordSlack = 7;

// Sign-extends the low bits of v.
inline int32_t extend(uint32_t v, int bits) { return static_cast<int32_t>(v << (32 - bits)) >> (32 - bits); }

template <bool BigEndian>
int steim1Word(const unsigned char* w, unsigned code, Sink& sink) {
    switch (code) {
    case 1:
        for (int i = 0; i < 4; ++i) sink.add(static_cast<int8_t>(w[i]));
        break;
    case 2:
        sink.add(static_cast<int16_t>(half<BigEndian>(w)));
        sink.add(static_cast<int16_t>(half<BigEndian>(w + 2)));
        break;
    case 3: sink.add(static_cast<int32_t>(word<BigEndian>(w))); break;
    default: break;
    }
    return 0;
}

// Count differences of the given bits from the low 30 bits of v, first difference in the
// highest bits (unrolled per case).
template <int Count, int Bits>
inline void unpackWord(uint32_t v, Sink& sink) {
    for (int i = Count - 1; i >= 0; --i) sink.add(extend(v >> (i * Bits), Bits));
}

template <bool BigEndian>
int steim2Word(const unsigned char* w, unsigned code, Sink& sink) {
    if (code == 0) return 0;
    if (code == 1) {
        for (int i = 0; i < 4; ++i) sink.add(static_cast<int8_t>(w[i]));
        return 0;
    }
    uint32_t v = word<BigEndian>(w);
    switch ((code << 2) | (v >> 30)) {
    case (2 << 2) | 1: unpackWord<1, 30>(v, sink); return 0;
    case (2 << 2) | 2: unpackWord<2, 15>(v, sink); return 0;
    case (2 << 2) | 3: unpackWord<3, 10>(v, sink); return 0;
    case (3 << 2) | 0: unpackWord<5, 6>(v, sink); return 0;
    case (3 << 2) | 1: unpackWord<6, 5>(v, sink); return 0;
    case (3 << 2) | 2: unpackWord<7, 4>(v, sink); return 0;
    default: return 1;  // code 2 with dnib 0, code 3 with dnib 3
    }
}

template <bool BigEndian>
int decodeFrames(const unsigned char* rec, int64_t frames, int level, Sink& sink) {
    int errors = 0;
    for (int64_t f = 0; f < frames && !sink.full(); ++f) {
        const unsigned char* frame = rec + f * STEIM_FRAME_BYTES;
        uint32_t control = word<BigEndian>(frame);
        for (int w = (f == 0 ? 3 : 1); w < kWordsPerFrame && !sink.full(); ++w) {
            unsigned code = (control >> (30 - 2 * w)) & 3u;
            const unsigned char* p = frame + 4 * w;
            errors += level == 1 ? steim1Word<BigEndian>(p, code, sink) : steim2Word<BigEndian>(p, code, sink);
        }
    }
    return errors;
}

// The first difference of the frames (0 when they hold none): the first one that a
// word of a defined code gives.
template <bool BigEndian>
uint32_t firstDifference(const unsigned char* rec, int64_t frames, int level) {
    int32_t scratch[kWordSlack + 1];
    for (int64_t f = 0; f < frames; ++f) {
        const unsigned char* frame = rec + f * STEIM_FRAME_BYTES;
        uint32_t control = word<BigEndian>(frame);
        for (int w = (f == 0 ? 3 : 1); w < kWordsPerFrame; ++w) {
            unsigned code = (control >> (30 - 2 * w)) & 3u;
            Sink probe{scratch, 1, 0, 0};
            if (level == 1) steim1Word<BigEndian>(frame + 4 * w, code, probe);
            else steim2Word<BigEndian>(frame + 4 * w, code, probe);
            if (probe.seen > 0) return static_cast<uint32_t>(scratch[0]);
        }
    }
    return 0;
}

bool makeRoom(Mseed* h, int64_t n) {
    if (h->samplesCapacity >= n && h->samples) return true;
    void* fresh = std::realloc(h->samples, static_cast<size_t>(n > 0 ? n : 1) * sizeof(int32_t));
    if (!fresh) return false;
    h->samples = static_cast<int32_t*>(fresh);
    h->samplesCapacity = n;
    return true;
}

}  // namespace

int steim_unpack(Mseed* h, int32_t** samples, int* count) {
    if (samples) *samples = nullptr;
    if (count) *count = 0;
    if (!h || !samples || !count || !h->record || h->reclen < 0 || h->nsamp < 0) return MSEED_EARG;
    if (h->steimLevel != 1 && h->steimLevel != 2) return MSEED_EARG;
    if (h->wordOrder != MSEED_LITTLE_ENDIAN && h->wordOrder != MSEED_BIG_ENDIAN) return MSEED_EARG;
    if (h->nsamp == 0) return 0;

    int64_t frames = h->reclen / STEIM_FRAME_BYTES;
    if (frames == 0) return 1;  // not even X0 and Xn
    int64_t room = frames * kMaxPerFrame < h->nsamp ? frames * kMaxPerFrame : h->nsamp;
    if (!makeRoom(h, room + kWordSlack)) return MSEED_ENOMEM;

    bool big = h->wordOrder == MSEED_BIG_ENDIAN;
    uint32_t x0 = big ? word<true>(h->record + 4) : word<false>(h->record + 4);
    uint32_t xn = big ? word<true>(h->record + 8) : word<false>(h->record + 8);
    // Start the running sample one first difference below X0, so that taking in the
    // first difference (the step from the previous record) makes sample 0 X0 itself.
    uint32_t d0 = big ? firstDifference<true>(h->record, frames, h->steimLevel)
                      : firstDifference<false>(h->record, frames, h->steimLevel);
    Sink sink{h->samples, room, 0, x0 - d0};
    int errors = big ? decodeFrames<true>(h->record, frames, h->steimLevel, sink)
                     : decodeFrames<false>(h->record, frames, h->steimLevel, sink);
    int64_t decoded = sink.seen < room ? sink.seen : room;
    if (decoded == 0) {
        h->samples[0] = static_cast<int32_t>(x0);
        decoded = 1;  // sample 0 is X0 even before any difference
    }
    if (decoded < h->nsamp) ++errors;
    else if (static_cast<uint32_t>(h->samples[decoded - 1]) != xn) ++errors;
    *samples = h->samples;
    *count = static_cast<int>(decoded);
    return errors;
}
