// CRC-64 throughput of calculateCRC beside the best a user could pick on this CPU, in one
// run: standalone 512-bit carry-less folds of the same polynomial written here (four or
// eight 512-bit accumulators, the faster counts; the last 128 bits reduced by two
// carry-less products), over the same bytes. Three sizes: one Data frame (what the programs check), 1 MiB (in
// the caches) and 256 MiB (bound by memory; the plain read rate of the memory is printed
// beside it). For reference also each of the library's methods called by name, and the
// byte-at-a-time method. Project and limit are timed in turns, several times each, and
// the medians are compared, so that both meet the machine in the same states.
//
// Also the CRC-32C of lumo records and blob frames (keld::crc32c) at a frame's size and
// at 1 MiB, beside the CRC32 instruction's limit: one instruction starts each cycle (its
// latency is three, so three lanes keep it busy), eight bytes a cycle at the clock measured
// by a chain of dependent additions timed in the same turns, or three lanes of the
// instruction over the whole buffer joined at the end with constants made before the
// timing (written here), whichever is higher.
//
//   bench_crc
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cd11.h"
#include "keld/byteorder.h"
#include "keld/crc32c.h"

namespace {

using Crc = std::function<uint64_t(const unsigned char*, size_t)>;

constexpr double kMega = 1e6;
constexpr double kTrialSeconds = 0.15;                                  // each timed trial runs at least this long
constexpr int kTrials = 7;                                              // per method, in turns; the median counts
constexpr uint64_t kLowBits = CD11FrameTrailer::s_generatorPolynomial;  // the generator is x^64 + kLowBits

// ---- the reference fold, independent of the library -----------------------------------

constexpr uint64_t xPowerModP(unsigned k) {
    uint64_t reg = 1;
    for (unsigned i = 0; i < k; ++i) reg = (reg << 1) ^ ((reg >> 63) ? kLowBits : 0);
    return reg;
}

struct ByteTable {
    uint64_t entry[256];
};

constexpr ByteTable makeByteTable() {
    ByteTable t{};
    for (unsigned i = 0; i < 256; ++i)
        for (unsigned k = 0; k < 8; ++k)
            if ((i >> k) & 1u) t.entry[i] ^= kLowBits << k;
    return t;
}

constexpr ByteTable kTable = makeByteTable();

// at[p][b]: the register after eight zero bytes from a register holding only byte b at
// position p (0 the highest).
struct SliceTables {
    uint64_t at[8][256];
};

constexpr SliceTables makeSliceTables() {
    SliceTables t{};
    for (unsigned p = 0; p < 8; ++p)
        for (unsigned b = 0; b < 256; ++b) {
            uint64_t reg = static_cast<uint64_t>(b) << (56 - 8 * p);
            for (int i = 0; i < 8; ++i) reg = kTable.entry[reg >> 56] ^ (reg << 8);
            t.at[p][b] = reg;
        }
    return t;
}

constexpr SliceTables kSlices = makeSliceTables();

#define REFERENCE_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq,pclmul,sse4.1")))

// x^k mod P for the needed k, at compile time: kPower[j] is x^(64 j).
struct Powers {
    uint64_t at[66];
};

constexpr Powers makePowers() {
    Powers p{};
    for (unsigned j = 0; j < 66; ++j) p.at[j] = xPowerModP(64 * j);
    return p;
}

constexpr Powers kPower = makePowers();

// The fold constants for k = 64 j bits.
REFERENCE_TARGET inline __m128i pair(unsigned j) {
    return _mm_set_epi64x(static_cast<long long>(kPower.at[j + 1]), static_cast<long long>(kPower.at[j]));
}

// Four copies of a 128-bit value (not by the broadcast intrinsic, which GCC 12 warns about).
REFERENCE_TARGET inline __m512i four(__m128i v) {
    const auto low = static_cast<long long>(_mm_cvtsi128_si64(v));
    const auto high = static_cast<long long>(_mm_extract_epi64(v, 1));
    return _mm512_set_epi64(high, low, high, low, high, low, high, low);
}

REFERENCE_TARGET inline __m128i reverse16(__m128i v) {
    return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

REFERENCE_TARGET inline __m512i load64(const unsigned char* p, __m512i reverse) {
    return _mm512_shuffle_epi8(_mm512_loadu_si512(p), reverse);
}

REFERENCE_TARGET inline __m512i fold512(__m512i a, __m512i k, __m512i b) {
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(a, k, 0x11), _mm512_clmulepi64_epi128(a, k, 0x00), b,
                                     0x96);
}

REFERENCE_TARGET inline __m128i fold128(__m128i a, __m128i k, __m128i b) {
    return _mm_ternarylogic_epi64(_mm_clmulepi64_si128(a, k, 0x11), _mm_clmulepi64_si128(a, k, 0x00), b, 0x96);
}

// H * x^64 + L modulo x^64 + p: H * x^64 is H * p, whose top bits (at most 4) are folded once more.
REFERENCE_TARGET inline uint64_t reduce128(__m128i a) {
    const __m128i p = _mm_set_epi64x(0, static_cast<long long>(kLowBits));
    __m128i hp = _mm_clmulepi64_si128(a, p, 0x01);    // H * p, up to 68 bits
    __m128i top = _mm_clmulepi64_si128(hp, p, 0x01);  // its bits above 64, times p
    return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_xor_si128(_mm_xor_si128(a, hp), top)));
}

// The standalone fold with K 512-bit accumulators (K * 64 bytes a step), pairwise joined,
// the last 128 bits reduced by two carry-less products and the last few bytes eight at a
// step through tables.
template <int K>
REFERENCE_TARGET uint64_t referenceFold(const unsigned char* data, size_t n) {
    constexpr size_t kStep = 64 * K;
    uint64_t reg = 0;
    if (n >= kStep) {
        const __m512i reverse = four(_mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
        __m512i a[K];
#pragma GCC unroll 8
        for (int i = 0; i < K; ++i) a[i] = load64(data + 64 * i, reverse);
        data += kStep;
        n -= kStep;
        const __m512i byStep = four(pair(8 * K));
        while (n >= kStep) {
#pragma GCC unroll 8
            for (int i = 0; i < K; ++i) a[i] = fold512(a[i], byStep, load64(data + 64 * i, reverse));
            data += kStep;
            n -= kStep;
        }
        for (int half = K / 2; half >= 1; half /= 2) {
            const __m512i by = four(pair(8 * half));
#pragma GCC unroll 8
            for (int i = 0; i < half; ++i) a[i] = fold512(a[i], by, a[i + half]);
        }
        __m512i acc = a[0];
        const __m512i by512 = four(pair(8));
        while (n >= 64) {
            acc = fold512(acc, by512, load64(data, reverse));
            data += 64;
            n -= 64;
        }
        // Lanes 0..3 (lane 0 the highest powers) into one.
        const __m512i lanes =
            _mm512_set_epi64(0, 0, static_cast<long long>(kPower.at[3]), static_cast<long long>(kPower.at[2]),
                             static_cast<long long>(kPower.at[5]), static_cast<long long>(kPower.at[4]),
                             static_cast<long long>(kPower.at[7]), static_cast<long long>(kPower.at[6]));
        __m512i products =
            _mm512_xor_si512(_mm512_clmulepi64_epi128(acc, lanes, 0x11), _mm512_clmulepi64_epi128(acc, lanes, 0x00));
        alignas(64) __m128i folded[4], last[4];
        _mm512_store_si512(folded, products);
        _mm512_store_si512(last, acc);
        __m128i one = _mm_ternarylogic_epi64(folded[0], folded[1], folded[2], 0x96);
        one = _mm_xor_si128(one, last[3]);
        const __m128i by128 = pair(2);
        while (n >= 16) {
            one = fold128(one, by128, reverse16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data))));
            data += 16;
            n -= 16;
        }
        reg = reduce128(one);
    }
    if (n >= 8) {
        uint64_t word = 0;
        for (int i = 0; i < 8; ++i) word = (word << 8) | data[i];
        const auto& t = kSlices.at;
        reg = word ^ t[0][reg >> 56] ^ t[1][(reg >> 48) & 0xFF] ^ t[2][(reg >> 40) & 0xFF] ^ t[3][(reg >> 32) & 0xFF] ^
              t[4][(reg >> 24) & 0xFF] ^ t[5][(reg >> 16) & 0xFF] ^ t[6][(reg >> 8) & 0xFF] ^ t[7][reg & 0xFF];
        data += 8;
        n -= 8;
    }
    for (size_t i = 0; i < n; ++i) reg = kTable.entry[reg >> 56] ^ ((reg << 8) | data[i]);
    return reg;
}

// The plain read rate: every byte loaded once, 512 bits at a time, with nothing else done.
REFERENCE_TARGET uint64_t readOnly(const unsigned char* data, size_t n) {
    __m512i a[8];
    for (auto& v : a) v = _mm512_setzero_si512();
    size_t i = 0;
    for (; i + 512 <= n; i += 512)
        for (int j = 0; j < 8; ++j) a[j] = _mm512_xor_si512(a[j], _mm512_loadu_si512(data + i + 64 * j));
    for (int j = 1; j < 8; ++j) a[0] = _mm512_xor_si512(a[0], a[j]);
    uint64_t lanes[8];
    _mm512_storeu_si512(lanes, a[0]);
    uint64_t sum = 0;
    for (uint64_t lane : lanes) sum ^= lane;
    for (; i < n; ++i) sum ^= data[i];
    return sum;
}

// ---- timing ----------------------------------------------------------------------------

volatile uint64_t g_sink;

// MB/s of one trial: repeats the call until kTrialSeconds have passed.
double trial(const Crc& crc, const std::vector<unsigned char>& data) {
    auto start = std::chrono::steady_clock::now();
    long calls = 0;
    double seconds = 0;
    uint64_t acc = 0;
    do {
        for (int i = 0; i < 8; ++i, ++calls) acc += crc(data.data(), data.size());
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (seconds < kTrialSeconds);
    g_sink = acc;
    return static_cast<double>(data.size()) * static_cast<double>(calls) / seconds / kMega;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Medians of the methods' MB/s, timed in turns.
std::vector<double> inTurns(const std::vector<Crc>& methods, const std::vector<unsigned char>& data) {
    std::vector<std::vector<double>> rates(methods.size());
    for (int t = 0; t < kTrials; ++t)
        for (size_t m = 0; m < methods.size(); ++m) rates[m].push_back(trial(methods[m], data));
    std::vector<double> medians;
    for (auto& r : rates) medians.push_back(median(r));
    return medians;
}

uint64_t byMethod(CD11FrameTrailer::CrcMethod method, const unsigned char* data, size_t n) {
    return CD11FrameTrailer::crcUpdateBy(method, 0, data, n);
}

const char* methodName(CD11FrameTrailer::CrcMethod method) {
    switch (method) {
    case CD11FrameTrailer::CrcMethod::Sliced: return "eight bytes a step";
    case CD11FrameTrailer::CrcMethod::Fold: return "128-bit fold";
    case CD11FrameTrailer::CrcMethod::FoldWide: return "512-bit fold";
    }
    return "?";
}

struct Size {
    const char* label;
    size_t bytes;
};

// ---- the CRC32 instruction's limit ------------------------------------------------------

constexpr uint32_t kCrc32cPolynomial = 0x82F63B78;  // reflected: bit 31 is x^0
constexpr uint32_t kCrc32cOne = 1u << 31;

// a * b modulo the polynomial, in the CRC's reflected order.
constexpr uint32_t crc32cMultiply(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (uint32_t m = kCrc32cOne; m != 0; m >>= 1) {
        if (a & m) product ^= b;
        b = (b & 1) ? (b >> 1) ^ kCrc32cPolynomial : b >> 1;
    }
    return product;
}

// x^(8 n) modulo the polynomial: what a register becomes over n zero bytes.
uint32_t crc32cZeroBytes(size_t n) {
    uint32_t factor = kCrc32cOne;
    uint32_t square = kCrc32cOne >> 8;  // x^8
    for (; n != 0; n >>= 1) {
        if (n & 1) factor = crc32cMultiply(factor, square);
        square = crc32cMultiply(square, square);
    }
    return factor;
}

// crc32cMultiply by the carry-less multiply: the 63-bit product moved up one bit holds the
// low powers in its high half and the powers from x^32 up in its low half, which the CRC32
// instruction reduces (it multiplies by x^32 modulo the polynomial).
__attribute__((target("sse4.2,pclmul"))) uint32_t crc32cMultiplyFast(uint32_t a, uint32_t b) {
    __m128i product =
        _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(a)), _mm_cvtsi32_si128(static_cast<int>(b)), 0);
    uint64_t v = static_cast<uint64_t>(_mm_cvtsi128_si64(product)) << 1;
    return static_cast<uint32_t>(v >> 32) ^ _mm_crc32_u32(0, static_cast<uint32_t>(v));
}

// The whole buffer in three lanes of the CRC32 instruction, eight bytes a step each, joined
// with two carry-less products by constants made for the buffer's size before the timing;
// the last few bytes after them. Returns the CRC-32C (with its inversions).
class ThreeLanes {
public:
    explicit ThreeLanes(size_t n)
        : m_lane(n / 24 * 8), m_byTwoLanes(crc32cZeroBytes(2 * m_lane)), m_byOneLane(crc32cZeroBytes(m_lane)) {}

    __attribute__((target("sse4.2,pclmul"))) uint64_t operator()(const unsigned char* p, size_t n) const {
        uint64_t a = 0xFFFFFFFFu, b = 0, c = 0;
        const unsigned char* q = p + m_lane;
        const unsigned char* r = p + 2 * m_lane;
        for (size_t i = 0; i < m_lane; i += 8) {
            a = _mm_crc32_u64(a, le64_get(p + i));
            b = _mm_crc32_u64(b, le64_get(q + i));
            c = _mm_crc32_u64(c, le64_get(r + i));
        }
        uint32_t crc = crc32cMultiplyFast(static_cast<uint32_t>(a), m_byTwoLanes) ^
                       crc32cMultiplyFast(static_cast<uint32_t>(b), m_byOneLane) ^ static_cast<uint32_t>(c);
        p += 3 * m_lane;
        n -= 3 * m_lane;
        for (; n > 0; ++p, --n) crc = _mm_crc32_u8(crc, *p);
        return ~crc;
    }

private:
    size_t m_lane;
    uint32_t m_byTwoLanes;
    uint32_t m_byOneLane;
};

// The clock as a method timed in turns with the CRCs: n dependent additions of a register
// (one cycle each; an addition of a constant some cores fold away), so that its "MB/s" is
// millions of cycles a second, measured under the same load as the CRCs beside it.
uint64_t additionChain(const unsigned char*, size_t n) {
    long rounds = static_cast<long>(n / 64);  // of 64 additions each
    uint64_t x = 0;
    uint64_t step = g_sink | 1;
    if (rounds == 0) return x;
    asm volatile(
        "1:\n\t"
        ".rept 64\n\t"
        "addq %[step], %[x]\n\t"
        ".endr\n\t"
        "decq %[n]\n\t"
        "jnz 1b"
        : [x] "+r"(x), [n] "+r"(rounds)
        : [step] "r"(step)
        : "cc");
    return x;
}

uint64_t sharedCrc32c(const unsigned char* p, size_t n) { return keld::crc32c(0, p, n); }

// The CRC-32C figures; false when keld::crc32c and the limit disagree.
bool crc32cFigures(std::mt19937_64& random) {
    if (!__builtin_cpu_supports("sse4.2") || !__builtin_cpu_supports("pclmul")) {
        std::printf(
            "this CPU has no CRC32 instruction or no carry-less multiply: no CRC-32C limit to measure against\n");
        return true;
    }
    std::printf(
        "CRC-32C: keld::crc32c beside the CRC32 instruction's limit, the higher of three lanes of it over the whole "
        "buffer and eight bytes a cycle at the clock measured in the same turns, median of %d trials each\n",
        kTrials);
    bool agree = true;
    const Size sizes[] = {{"frame", 2012}, {"1MiB", size_t{1} << 20}};
    for (const Size& size : sizes) {
        std::vector<unsigned char> data(size.bytes);
        for (auto& b : data) b = static_cast<unsigned char>(random());
        ThreeLanes threeLanes(size.bytes);
        bool same = sharedCrc32c(data.data(), data.size()) == threeLanes(data.data(), data.size());
        agree = agree && same;
        std::vector<double> rates = inTurns({sharedCrc32c, threeLanes, additionChain}, data);
        const double perCycle = 8.0 * rates[2];  // rates[2]: millions of cycles a second
        const double limit = std::max(rates[1], perCycle);
        std::printf(
            "%-7s (%9zu bytes): keld::crc32c %6.0f MB/s; three lanes %6.0f MB/s; eight bytes a cycle at %.2f GHz "
            "%6.0f MB/s; ratio %.2f%s\n",
            size.label, size.bytes, rates[0], rates[1], rates[2] / 1000.0, perCycle, limit > 0 ? rates[0] / limit : 0.0,
            same ? "" : "  RESULTS DIFFER");
        std::printf("RATIO crc32c-%s %.0f %.0f MB/s higher\n", size.label, rates[0], limit);
    }
    return agree;
}

}  // namespace

int main() {
    __builtin_cpu_init();
    std::mt19937_64 crc32cRandom(7);
    const bool crc32cAgrees = crc32cFigures(crc32cRandom);
    if (!__builtin_cpu_supports("vpclmulqdq") || !__builtin_cpu_supports("avx512bw")) {
        std::printf("this CPU has no 512-bit carry-less multiplication: no reference fold to measure against\n");
        return crc32cAgrees ? 0 : 1;
    }
    using Method = CD11FrameTrailer::CrcMethod;
    std::printf(
        "calculateCRC uses the %s on this CPU; limit: the faster of two standalone 512-bit folds (4 and 8 "
        "accumulators), median of %d trials each\n",
        methodName(CD11FrameTrailer::crcMethod()), kTrials);
    std::mt19937_64 random(42);
    const Size sizes[] = {{"frame", 2012}, {"1MiB", size_t{1} << 20}, {"256MiB", size_t{256} << 20}};
    bool agree = true;
    for (const Size& size : sizes) {
        std::vector<unsigned char> data(size.bytes);
        for (auto& b : data) b = static_cast<unsigned char>(random());
        uint64_t expected = CD11FrameTrailer::calculateCRCBytewise(data.data(), data.size());
        std::vector<Crc> methods{CD11FrameTrailer::calculateCRC, referenceFold<4>, referenceFold<8>};
        bool same = true;
        for (const auto& crc : methods) same = same && crc(data.data(), data.size()) == expected;
        std::vector<Method> named;
        for (Method m : {Method::Sliced, Method::Fold, Method::FoldWide}) {
            if (!CD11FrameTrailer::crcMethodAvailable(m)) continue;
            same = same && byMethod(m, data.data(), data.size()) == expected;
            named.push_back(m);
            methods.push_back([m](const unsigned char* p, size_t n) { return byMethod(m, p, n); });
        }
        bool large = size.bytes > (size_t{64} << 20);
        if (large) methods.push_back(readOnly);
        std::vector<double> rates = inTurns(methods, data);
        agree = agree && same;
        double limit = std::max(rates[1], rates[2]);
        std::printf(
            "%-7s (%9zu bytes): calculateCRC %6.0f MB/s; standalone fold %6.0f MB/s (4 accumulators), "
            "%6.0f MB/s (8); ratio %.2f%s\n",
            size.label, size.bytes, rates[0], rates[1], rates[2], limit > 0 ? rates[0] / limit : 0.0,
            same ? "" : "  RESULTS DIFFER");
        std::printf("        by method:");
        for (size_t i = 0; i < named.size(); ++i) std::printf(" %s %.0f MB/s;", methodName(named[i]), rates[3 + i]);
        if (large) std::printf(" reading the bytes alone %.0f MB/s", rates.back());
        std::printf("\n");
        std::printf("RATIO crc64-%s %.0f %.0f MB/s higher\n", size.label, rates[0], limit);
    }
    {
        std::vector<unsigned char> data(size_t{1} << 20);
        for (auto& b : data) b = static_cast<unsigned char>(random());
        std::vector<Crc> one{CD11FrameTrailer::calculateCRCBytewise};
        std::printf("byte at a time (the reference method), 1 MiB: %.0f MB/s\n", trial(one[0], data));
    }
    agree = agree && crc32cAgrees;
    std::printf("results %s\n", agree ? "agree" : "DIFFER");
    return agree ? 0 : 1;
}
