#include "keld/crc32c.h"

#include <array>
#include <cstddef>

#include "keld/byteorder.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace keld {
namespace {

constexpr uint32_t kPolynomial = 0x82F63B78;  // CRC-32C, reflected

// kTables[s][b]: the CRC of byte b followed by s zero bytes, so that eight bytes take
// eight lookups at once.
constexpr std::array<std::array<uint32_t, 256>, 8> makeTables() {
    std::array<std::array<uint32_t, 256>, 8> tables{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
        }
        tables[0][i] = c;
    }
    for (int s = 1; s < 8; ++s) {
        for (int i = 0; i < 256; ++i) {
            tables[s][i] = (tables[s - 1][i] >> 8) ^ tables[0][tables[s - 1][i] & 0xFF];
        }
    }
    return tables;
}

constexpr auto kTables = makeTables();

// Products modulo the polynomial in the reflected order of the CRC: bit 31 is x^0.
constexpr uint32_t kOne = 1u << 31;

constexpr uint32_t multiplyModP(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (uint32_t m = kOne; m != 0; m >>= 1) {
        if (a & m) {
            product ^= b;
        }
        b = (b & 1) ? (b >> 1) ^ kPolynomial : b >> 1;
    }
    return product;
}

// kSquares[k] is x^(2^k) modulo the polynomial.
constexpr int kSquareCount = 67;  // x^(8n) for every n below 2^64

constexpr std::array<uint32_t, kSquareCount> makeSquares() {
    std::array<uint32_t, kSquareCount> squares{};
    squares[0] = kOne >> 1;  // x^1
    for (int k = 1; k < kSquareCount; ++k) {
        squares[k] = multiplyModP(squares[k - 1], squares[k - 1]);
    }
    return squares;
}

constexpr std::array<uint32_t, kSquareCount> kSquares = makeSquares();

// kByteShifts[j][b] is x^(8 * b * 256^j): the factor of n bytes from n's digits in base 256,
// for n below 2^24 (a record is far smaller) with two products instead of one per bit of n.
constexpr int kShiftDigits = 3;

constexpr std::array<std::array<uint32_t, 256>, kShiftDigits> makeByteShifts() {
    std::array<std::array<uint32_t, 256>, kShiftDigits> shifts{};
    for (int j = 0; j < kShiftDigits; ++j) {
        shifts[j][0] = kOne;
        for (int b = 1; b < 256; ++b) {
            shifts[j][b] = multiplyModP(shifts[j][b - 1], kSquares[3 + 8 * j]);  // times x^(8 * 256^j)
        }
    }
    return shifts;
}

constexpr auto kByteShifts = makeByteShifts();

// x^(8n) modulo the polynomial, for constants.
constexpr uint32_t bytesShift(uint64_t n) {
    uint32_t factor = kOne;
    for (int k = 3; n != 0; n >>= 1, ++k) {  // 8n = n * 2^3
        if (n & 1) {
            factor = multiplyModP(kSquares[k], factor);
        }
    }
    return factor;
}

}  // namespace

#if defined(__x86_64__)
namespace {

// Long runs are taken in blocks of three lanes whose CRCs the processor computes side by
// side (one lane's instructions would wait for each other), then joined with two products.
constexpr std::size_t kLaneBytes = 512;
constexpr uint32_t kOneLaneShift = bytesShift(kLaneBytes);
constexpr uint32_t kTwoLanesShift = bytesShift(2 * kLaneBytes);

// multiplyModP with the carry-less multiply: the 63-bit product, moved up one bit, holds the
// low powers in its high half and the powers from x^32 up in its low half, which the CRC
// instruction reduces (it multiplies by x^32 modulo the polynomial).
__attribute__((target("sse4.2,pclmul"))) uint32_t multiplyFast(uint32_t a, uint32_t b) {
    __m128i product =
        _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(a)), _mm_cvtsi32_si128(static_cast<int>(b)), 0);
    uint64_t v = static_cast<uint64_t>(_mm_cvtsi128_si64(product)) << 1;
    return static_cast<uint32_t>(v >> 32) ^ _mm_crc32_u32(0, static_cast<uint32_t>(v));
}

__attribute__((target("sse4.2,pclmul"))) uint32_t crcLanes(uint32_t crc, const unsigned char*& p, std::size_t& n) {
    uint64_t c = crc;
    while (n >= 3 * kLaneBytes) {
        uint64_t a = c, b = 0, d = 0;
        for (std::size_t i = 0; i < kLaneBytes; i += 8) {
            a = _mm_crc32_u64(a, le64_get(p + i));
            b = _mm_crc32_u64(b, le64_get(p + kLaneBytes + i));
            d = _mm_crc32_u64(d, le64_get(p + 2 * kLaneBytes + i));
        }
        c = multiplyFast(static_cast<uint32_t>(a), kTwoLanesShift) ^
            multiplyFast(static_cast<uint32_t>(b), kOneLaneShift) ^ static_cast<uint32_t>(d);
        p += 3 * kLaneBytes;
        n -= 3 * kLaneBytes;
    }
    return static_cast<uint32_t>(c);
}

bool haveCarrylessMultiply() {
    static const bool have = __builtin_cpu_supports("pclmul");
    return have;
}

}  // namespace

__attribute__((target("sse4.2"))) uint32_t crc32c_ways::hardware(uint32_t crc, const unsigned char* p, std::size_t n) {
    if (n >= 3 * kLaneBytes && haveCarrylessMultiply()) {
        crc = crcLanes(crc, p, n);
    }
    uint64_t c = crc;
    while (n >= 8) {
        c = __builtin_ia32_crc32di(c, le64_get(p));
        p += 8;
        n -= 8;
    }
    uint32_t c32 = static_cast<uint32_t>(c);
    while (n > 0) {
        c32 = __builtin_ia32_crc32qi(c32, *p);
        ++p;
        --n;
    }
    return c32;
}

bool crc32c_ways::haveHardware() {
    static const bool have = __builtin_cpu_supports("sse4.2");
    return have;
}
#else
bool crc32c_ways::haveHardware() { return false; }
uint32_t crc32c_ways::hardware(uint32_t crc, const unsigned char*, std::size_t) { return crc; }
#endif

// Eight bytes a step (little-endian loads, as the reflected CRC wants).
uint32_t crc32c_ways::software(uint32_t crc, const unsigned char* p, std::size_t n) {
    while (n >= 8) {
        uint64_t word = le64_get(p) ^ crc;
        crc = kTables[7][word & 0xFF] ^ kTables[6][(word >> 8) & 0xFF] ^ kTables[5][(word >> 16) & 0xFF] ^
              kTables[4][(word >> 24) & 0xFF] ^ kTables[3][(word >> 32) & 0xFF] ^ kTables[2][(word >> 40) & 0xFF] ^
              kTables[1][(word >> 48) & 0xFF] ^ kTables[0][word >> 56];
        p += 8;
        n -= 8;
    }
    while (n-- > 0) {
        crc = kTables[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}

namespace {

// multiplyModP, with the carry-less multiply where the processor has it (every put makes
// three products: a loop of 32 steps each, without it).
uint32_t multiply(uint32_t a, uint32_t b) {
#if defined(__x86_64__)
    if (crc32c_ways::haveHardware() && haveCarrylessMultiply()) {
        return multiplyFast(a, b);
    }
#endif
    return multiplyModP(a, b);
}

}  // namespace

uint32_t crc32cShiftFactor(uint64_t n) {
    uint32_t factor = kOne;
    if (n < (uint64_t{1} << (8 * kShiftDigits))) {
        factor = multiply(kByteShifts[0][n & 0xFF], kByteShifts[1][(n >> 8) & 0xFF]);
        return (n >> 16) == 0 ? factor : multiply(kByteShifts[2][n >> 16], factor);
    }
    return bytesShift(n);
}

// The pre- and post-inversion of the CRC cancel out here: crc(A B) = crc(A) x^(8|B|) + crc(B).
uint32_t crc32cConcat(uint32_t crcA, uint32_t crcB, uint32_t factorB) { return multiply(factorB, crcA) ^ crcB; }

uint32_t crc32c(uint32_t crc, const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    crc = ~crc;
    if (crc32c_ways::haveHardware()) {
        return ~crc32c_ways::hardware(crc, p, n);
    }
    return ~crc32c_ways::software(crc, p, n);
}

}  // namespace keld
