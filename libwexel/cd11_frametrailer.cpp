// CD11FrameTrailer: authentication fields, signing through the signing client, CRC-64.
#include <algorithm>
#include <array>
#if defined(__x86_64__)
#include <immintrin.h>
#define CD11_CRC_CLMUL 1
#endif
#include <ostream>
#include <sstream>

#include "cd11.h"
#include "cd11_config.h"
#include "keld/byteorder.h"
#include "sealix/sealix.h"

using namespace cd11lib;

namespace {

// The CRC-64 tables, built at compile time so that no thread ever sees a partial table.
// byteTable[i] is i * x^64 modulo the generator (i and the generator's low bits multiplied
// as polynomials). sliceTable[p][a] is the register after eight zero bytes, starting from a
// register that holds only the byte a at position p (0 the highest byte): the eight-byte
// step is then the XOR of eight lookups and the next eight input bytes.
struct CrcTables {
    uint64_t byteTable[256];
    uint64_t sliceTable[8][256];
};

constexpr uint64_t stepByte(const uint64_t* byteTable, uint64_t reg, uint8_t b) {
    return byteTable[reg >> 56] ^ ((reg << 8) | b);
}

constexpr CrcTables makeCrcTables() {
    CrcTables t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint64_t entry = 0;
        for (unsigned k = 0; k < 8; ++k)
            if ((i >> k) & 1u) entry ^= CD11FrameTrailer::s_generatorPolynomial << k;
        t.byteTable[i] = entry;
    }
    for (unsigned p = 0; p < 8; ++p) {
        for (unsigned a = 0; a < 256; ++a) {
            uint64_t reg = static_cast<uint64_t>(a) << (56 - 8 * p);
            for (int step = 0; step < 8; ++step) reg = stepByte(t.byteTable, reg, 0);
            t.sliceTable[p][a] = reg;
        }
    }
    return t;
}

constexpr CrcTables kCrc = makeCrcTables();

static_assert(kCrc.byteTable[1] == 0x1B, "CRC-64 table entry 1 is the generator's low bits");

std::string typeName(const CD11Frame* frame) { return frame->frameTypeString(false); }

// Why no check could be made, for an operator.
std::string verifyFailureText(int rc) {
    switch (rc) {
    case SEALIX_ERR_UNREACHABLE: return "the signing service could not be reached or did not answer in time";
    case SEALIX_ERR_UNKNOWN_KEY: return "the signing service has no key under this identifier";
    case SEALIX_ERR_REFUSED: return "the signing service refused the check (key unusable or service busy)";
    case SEALIX_ERR_PROTOCOL: return "the signing service answered something malformed";
    default: return "no check could be made";
    }
}

}  // namespace

CD11FrameTrailer::CD11FrameTrailer(CD11Frame* frame) : m_frame(frame) { resetPointers(); }

void CD11FrameTrailer::resetPointers() {
    if (!m_frame->frameBufPtr()) {
        m_keyId = m_authSize = m_authValue = m_crc = nullptr;
        return;
    }
    unsigned char* base = m_frame->trailerBufPtr();
    m_keyId = base + kTrailerKeyIdAt;
    m_authSize = base + kTrailerAuthSizeAt;
    m_authValue = base + kTrailerAuthValueAt;
    m_crc = base + m_size - kTrailerCrcSize;
}

unsigned int CD11FrameTrailer::authKeyIdentifier() const { return be32_get(m_keyId); }
void CD11FrameTrailer::authKeyIdentifier(unsigned int keyId) { be32_put(m_keyId, keyId); }
int CD11FrameTrailer::authSize() const { return m_authSize ? static_cast<int32_t>(be32_get(m_authSize)) : 0; }
void CD11FrameTrailer::authSize(int size) { be32_put(m_authSize, static_cast<uint32_t>(size)); }

const unsigned char* CD11FrameTrailer::authValue() const {
    static const unsigned char kEmpty[1] = {0};
    return authSize() > 0 ? m_authValue : kEmpty;
}

void CD11FrameTrailer::authValue(const unsigned char* bytes, int n) {
    if (n < 1 || !bytes) return;
    int room = m_size - kMinTrailerSize;
    if (n > room)
        throw Cd11Exception("CD11FrameTrailer::authValue: " + std::to_string(n) + " bytes do not fit the trailer");
    std::copy(bytes, bytes + n, m_authValue);
}

uint64_t CD11FrameTrailer::commCRC() const { return be64_get(m_crc); }
void CD11FrameTrailer::commCRC(uint64_t crc) { be64_put(m_crc, crc); }

int CD11FrameTrailer::signedRangeSize() const { return m_frame->headerSize() + m_frame->payloadSize(); }

// ---- signature ----------------------------------------------------------------------

void CD11FrameTrailer::sign() {
    int n = signedRangeSize();
    unsigned int keyId = authKeyIdentifier();
    unsigned char signature[SEALIX_MAX_SIGNATURE];
    int length = 0;
    if (keyId != 0) {
        Sealix* handle = Cd11Cnf ? Cd11Cnf->getSealix() : nullptr;
        if (!handle) throw Cd11AuthSignatureException("Failed to sign packet with sealixd: no signing client");
        length = SEALIX_MAX_SIGNATURE;
        int rc = sealix_sign(handle, keyId, m_frame->frameBufPtr(), static_cast<size_t>(n), signature, &length);
        if (rc != 0 || length < 0 || length > SEALIX_MAX_SIGNATURE)
            throw Cd11AuthSignatureException("Failed to sign packet with sealixd");
    }
    m_size = CD11Frame::pad4(length) + kMinTrailerSize;
    m_frame->resizeTrailer(m_size);
    resetPointers();
    authSize(length);
    authValue(signature, length);
    if (tracing()) {
        std::ostringstream text;
        text << "\tSuccessfully signed " << n << " bytes of " << typeName(m_frame) << " frame with authorization key '"
             << keyId << "', signature='" << hexDump(signature, length) << "'";
        logTrace(text.str());
    }
}

// " (frame set 'CREATOR:DEST', sequence number N, key identifier K)".
std::string CD11FrameTrailer::frameIdentity(unsigned int keyId) const {
    return " (frame set '" + m_frame->frameSetName() + "', sequence number " +
           std::to_string(m_frame->header()->sequenceNumber()) + ", key identifier " + std::to_string(keyId) + ")";
}

void CD11FrameTrailer::authenticate() {
    int n = signedRangeSize();
    unsigned int keyId = authKeyIdentifier();
    if (keyId == 0) {
        logTrace("\tCD11FrameTrailer: Bypassing authentication since auth key is 0");
        return;
    }
    Sealix* handle = Cd11Cnf ? Cd11Cnf->getSealix() : nullptr;
    if (!handle)
        throw Cd11AuthSignatureException("Failed while attempting to verify " + typeName(m_frame) +
                                         " frame with sealixd: no signing client");
    int size = authSize();
    int rc = sealix_verify(handle, keyId, m_frame->frameBufPtr(), static_cast<size_t>(n), authValue(), size);
    if (rc < 0)
        throw Cd11AuthSignatureException("Failed while attempting to verify " + typeName(m_frame) +
                                         " frame with sealixd, rc = " + std::to_string(rc) + ": " +
                                         verifyFailureText(rc) + frameIdentity(keyId));
    if (rc == 0)
        throw Cd11AuthSignatureException(typeName(m_frame) + " frame failed verification with sealixd" +
                                         ": the signature did not verify" + frameIdentity(keyId));
    if (rc != 1) throw Cd11Exception("Unexpected failure in CD11FrameTrailer::verify()");
    if (tracing()) {
        std::ostringstream text;
        text << "\tSuccessfully verified " << n << " bytes of " << typeName(m_frame) << " frame, signature='"
             << hexDump(authValue(), size) << "'";
        logTrace(text.str());
    }
}

// ---- CRC-64 -------------------------------------------------------------------------
//
// Four methods with one result. The reference steps one byte at a time through a table.
// The portable fast method steps eight bytes at a time through eight tables. Where the CPU
// multiplies polynomials without carries (PCLMULQDQ, checked once at run time), long
// inputs are folded: the bytes are read as a polynomial in blocks of 128 bits (first bit
// highest), and an accumulator A of 128 bits is carried forward as A * x^k + next block.
// A * x^k is replaced by the congruent Ahigh * (x^(k+64) mod P) + Alow * (x^k mod P),
// two 64 x 64 bit products that fit 128 bits again. Four accumulators run side by side
// over 64-byte steps to keep the multiplier busy; at the end they are folded into one,
// and its 128 bits plus the last few bytes go through the eight-bytes-a-step method.
// Where the CPU also multiplies four such pairs in one 512-bit instruction (VPCLMULQDQ
// with AVX-512), the same folding runs on four 512-bit accumulators of four blocks each,
// 256 bytes a step, and ends in the 128-bit method.

uint64_t CD11FrameTrailer::calculateCRCBytewise(const unsigned char* data, size_t n) {
    uint64_t reg = 0;
    for (size_t i = 0; i < n; ++i) reg = stepByte(kCrc.byteTable, reg, data[i]);
    return reg;
}

// Starting from a zero register, the first eight bytes only shift in, so this equals the
// definition that loads them as the initial register.
uint64_t CD11FrameTrailer::crcUpdateSliced(uint64_t reg, const unsigned char* data, size_t n) {
    const auto& s = kCrc.sliceTable;
    while (n >= 8) {
        reg = be64_get(data) ^ s[0][reg >> 56] ^ s[1][(reg >> 48) & 0xFF] ^ s[2][(reg >> 40) & 0xFF] ^
              s[3][(reg >> 32) & 0xFF] ^ s[4][(reg >> 24) & 0xFF] ^ s[5][(reg >> 16) & 0xFF] ^ s[6][(reg >> 8) & 0xFF] ^
              s[7][reg & 0xFF];
        data += 8;
        n -= 8;
    }
    while (n-- > 0) reg = stepByte(kCrc.byteTable, reg, *data++);
    return reg;
}

#ifdef CD11_CRC_CLMUL
namespace {

// x^k modulo the generator (x^64 + s_generatorPolynomial), at compile time.
constexpr uint64_t xPowerModP(unsigned k) {
    uint64_t reg = 1;
    for (unsigned i = 0; i < k; ++i) reg = (reg << 1) ^ ((reg >> 63) ? CD11FrameTrailer::s_generatorPolynomial : 0);
    return reg;
}

static_assert(xPowerModP(64) == CD11FrameTrailer::s_generatorPolynomial, "x^64 is the generator's low bits");

// Below this many bytes the set-up of the folding costs more than it saves.
constexpr size_t kFoldMinBytes = 128;
// The 512-bit folding starts with four full accumulators (one step).
constexpr size_t kWideFoldMinBytes = 256;

struct FoldConstant {
    uint64_t low;   // x^k mod P, for the low half
    uint64_t high;  // x^(k+64) mod P, for the high half
};

constexpr FoldConstant foldBy(unsigned bits) { return {xPowerModP(bits), xPowerModP(bits + 64)}; }

constexpr FoldConstant kFold128 = foldBy(128);
constexpr FoldConstant kFold256 = foldBy(256);
constexpr FoldConstant kFold384 = foldBy(384);
constexpr FoldConstant kFold512 = foldBy(512);
constexpr FoldConstant kFold1024 = foldBy(1024);
constexpr FoldConstant kFold1536 = foldBy(1536);
constexpr FoldConstant kFold2048 = foldBy(2048);

__attribute__((target("pclmul,ssse3"))) inline __m128i constantVector(FoldConstant k) {
    return _mm_set_epi64x(static_cast<long long>(k.high), static_cast<long long>(k.low));
}

// Sixteen bytes as a 128-bit polynomial, the first byte's top bit the highest coefficient.
__attribute__((target("pclmul,ssse3"))) inline __m128i loadBlock(const unsigned char* p) {
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

// A value congruent to a * x^k modulo the generator, for the k of the constant.
__attribute__((target("pclmul,ssse3"))) inline __m128i fold(__m128i a, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x11), _mm_clmulepi64_si128(a, k, 0x00));
}

// The end of both foldings: acc stands for everything before data; the remaining blocks
// are folded in one at a time, then the accumulator H * x^64 + L is reduced to 64 bits
// (H * x^64 is congruent to H * p, p the generator's low bits, whose bits from x^64 up,
// at most four, are multiplied by p once more), and the last few bytes go through the
// table method.
__attribute__((target("pclmul,ssse3"))) uint64_t finishFolded(__m128i acc, const unsigned char* data, size_t n) {
    const __m128i by128 = constantVector(kFold128);
    while (n >= 16) {
        acc = _mm_xor_si128(fold(acc, by128), loadBlock(data));
        data += 16;
        n -= 16;
    }
    const __m128i p = _mm_set_epi64x(0, static_cast<long long>(CD11FrameTrailer::s_generatorPolynomial));
    const __m128i hp = _mm_clmulepi64_si128(acc, p, 0x01);
    const __m128i top = _mm_clmulepi64_si128(hp, p, 0x01);
    uint64_t reg = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_xor_si128(_mm_xor_si128(acc, hp), top)));
    return CD11FrameTrailer::crcUpdateSliced(reg, data, n);
}

// n >= kFoldMinBytes.
__attribute__((target("pclmul,ssse3"))) uint64_t crcUpdateFolded(uint64_t reg, const unsigned char* data, size_t n) {
    // The register stands for reg * x^(8n): carried into the first block as reg * x^128.
    __m128i a0 = _mm_xor_si128(loadBlock(data), _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(reg)),
                                                                     constantVector(kFold128), 0x00));
    __m128i a1 = loadBlock(data + 16);
    __m128i a2 = loadBlock(data + 32);
    __m128i a3 = loadBlock(data + 48);
    data += 64;
    n -= 64;
    const __m128i by512 = constantVector(kFold512);
    while (n >= 64) {
        a0 = _mm_xor_si128(fold(a0, by512), loadBlock(data));
        a1 = _mm_xor_si128(fold(a1, by512), loadBlock(data + 16));
        a2 = _mm_xor_si128(fold(a2, by512), loadBlock(data + 32));
        a3 = _mm_xor_si128(fold(a3, by512), loadBlock(data + 48));
        data += 64;
        n -= 64;
    }
    __m128i acc = _mm_xor_si128(_mm_xor_si128(fold(a0, constantVector(kFold384)), fold(a1, constantVector(kFold256))),
                                _mm_xor_si128(fold(a2, constantVector(kFold128)), a3));
    return finishFolded(acc, data, n);
}

#define CD11_CRC_WIDE_TARGET "avx512f,avx512bw,vpclmulqdq,pclmul,ssse3"

// The same constant in each of the four 128-bit lanes. (Built from 64-bit halves: GCC's
// broadcast and extract intrinsics start from an undefined vector and warn.)
__attribute__((target(CD11_CRC_WIDE_TARGET))) inline __m512i wideConstant(FoldConstant k) {
    const auto low = static_cast<long long>(k.low);
    const auto high = static_cast<long long>(k.high);
    return _mm512_set_epi64(high, low, high, low, high, low, high, low);
}

// Sixty-four bytes as four blocks, each reversed like loadBlock; the first block in the
// lowest lane.
__attribute__((target(CD11_CRC_WIDE_TARGET))) inline __m512i loadBlocks(const unsigned char* p) {
    const long long low = 0x08090A0B0C0D0E0F;  // byte i of a lane from byte 15 - i
    const long long high = 0x0001020304050607;
    const __m512i reverse = _mm512_set_epi64(high, low, high, low, high, low, high, low);
    return _mm512_shuffle_epi8(_mm512_loadu_si512(p), reverse);
}

// Each lane of a folded by the constant's k, plus b (a three-way XOR).
__attribute__((target(CD11_CRC_WIDE_TARGET))) inline __m512i foldAdd(__m512i a, __m512i k, __m512i b) {
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(a, k, 0x11), _mm512_clmulepi64_epi128(a, k, 0x00), b,
                                     0x96);
}

// n >= kWideFoldMinBytes.
__attribute__((target(CD11_CRC_WIDE_TARGET))) uint64_t crcUpdateFoldedWide(uint64_t reg, const unsigned char* data,
                                                                           size_t n) {
    const __m128i carried =
        _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(reg)), constantVector(kFold128), 0x00);
    __m512i a0 = _mm512_xor_si512(loadBlocks(data), _mm512_zextsi128_si512(carried));
    __m512i a1 = loadBlocks(data + 64);
    __m512i a2 = loadBlocks(data + 128);
    __m512i a3 = loadBlocks(data + 192);
    data += 256;
    n -= 256;
    const __m512i by2048 = wideConstant(kFold2048);
    while (n >= 256) {
        a0 = foldAdd(a0, by2048, loadBlocks(data));
        a1 = foldAdd(a1, by2048, loadBlocks(data + 64));
        a2 = foldAdd(a2, by2048, loadBlocks(data + 128));
        a3 = foldAdd(a3, by2048, loadBlocks(data + 192));
        data += 256;
        n -= 256;
    }
    const __m512i by512 = wideConstant(kFold512);
    __m512i acc = foldAdd(a0, wideConstant(kFold1536), foldAdd(a1, wideConstant(kFold1024), foldAdd(a2, by512, a3)));
    while (n >= 64) {
        acc = foldAdd(acc, by512, loadBlocks(data));
        data += 64;
        n -= 64;
    }
    // The four lanes into one, the lowest (first) lane the highest powers.
    alignas(64) __m128i lanes[4];
    _mm512_store_si512(lanes, acc);
    __m128i one =
        _mm_xor_si128(_mm_xor_si128(fold(lanes[0], constantVector(kFold384)), fold(lanes[1], constantVector(kFold256))),
                      _mm_xor_si128(fold(lanes[2], constantVector(kFold128)), lanes[3]));
    return finishFolded(one, data, n);
}

CD11FrameTrailer::CrcMethod bestCrcMethod() {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("pclmul") || !__builtin_cpu_supports("ssse3"))
        return CD11FrameTrailer::CrcMethod::Sliced;
    if (__builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"))
        return CD11FrameTrailer::CrcMethod::FoldWide;
    return CD11FrameTrailer::CrcMethod::Fold;
}

}  // namespace
#endif

CD11FrameTrailer::CrcMethod CD11FrameTrailer::crcMethod() {
#ifdef CD11_CRC_CLMUL
    static const CrcMethod kBest = bestCrcMethod();
    return kBest;
#else
    return CrcMethod::Sliced;
#endif
}

bool CD11FrameTrailer::crcMethodAvailable(CrcMethod method) {
    return static_cast<int>(method) <= static_cast<int>(crcMethod());
}

bool CD11FrameTrailer::crcUsesCarrylessMultiply() { return crcMethod() != CrcMethod::Sliced; }

uint64_t CD11FrameTrailer::crcUpdateBy(CrcMethod method, uint64_t reg, const unsigned char* data, size_t n) {
    if (!crcMethodAvailable(method)) return crcUpdate(reg, data, n);
#ifdef CD11_CRC_CLMUL
    if (method == CrcMethod::FoldWide && n >= kWideFoldMinBytes) return crcUpdateFoldedWide(reg, data, n);
    if (method != CrcMethod::Sliced && n >= kFoldMinBytes) return crcUpdateFolded(reg, data, n);
#endif
    return crcUpdateSliced(reg, data, n);
}

uint64_t CD11FrameTrailer::crcUpdate(uint64_t reg, const unsigned char* data, size_t n) {
    return crcUpdateBy(crcMethod(), reg, data, n);
}

uint64_t CD11FrameTrailer::calculateCRC(const unsigned char* data, size_t n) { return crcUpdate(0, data, n); }

void CD11FrameTrailer::addCRC() {
    commCRC(0);
    commCRC(calculateCRC(m_frame->frameBufPtr(), static_cast<size_t>(m_frame->frameSize())));
    if (tracing()) {
        std::ostringstream text;
        text << "\tSuccessfully created CRC for " << m_frame->frameSize() << " bytes of " << typeName(m_frame)
             << " frame, checksum=" << commCRC();
        logTrace(text.str());
    }
}

// A frame with a key identifier and no signature is checked as if the key identifier were
// 0; the frame itself is not changed (it may be shared by then).
void CD11FrameTrailer::verifyCRC() const {
    const unsigned char* buf = m_frame->frameBufPtr();
    size_t total = static_cast<size_t>(m_frame->frameSize());
    uint64_t remainder;
    if (authSize() == 0 && authKeyIdentifier() != 0) {
        static const unsigned char kZeroKey[kTrailerKeyIdSize] = {0, 0, 0, 0};
        size_t keyAt = static_cast<size_t>(m_keyId - buf);
        remainder = crcUpdate(0, buf, keyAt);
        remainder = crcUpdate(remainder, kZeroKey, kTrailerKeyIdSize);
        remainder = crcUpdate(remainder, m_keyId + kTrailerKeyIdSize, total - keyAt - kTrailerKeyIdSize);
    } else {
        remainder = calculateCRC(buf, total);
    }
    if (remainder != 0) {
        std::ostringstream text;
        text << "CRC check failed, nonzero remainder=" << remainder << " computed for verification on "
             << m_frame->frameSize() << " bytes of " << typeName(m_frame) << " frame (received CRC=" << commCRC()
             << ")";
        throw Cd11ChecksumException(text.str(), remainder);
    }
    if (tracing()) {
        std::ostringstream text;
        text << "\tSuccessfully verified CRC for " << m_frame->frameSize() << " bytes of " << typeName(m_frame)
             << " frame, CRC=" << commCRC();
        logTrace(text.str());
    }
}

// ---- reading and display ------------------------------------------------------------

template <class Source>
void CD11FrameTrailer::readFrom(Source& in) {
    long start = m_frame->headerSize() + m_frame->payloadSize();
    m_frame->receiveBytes(in, start, kTrailerAuthValueAt);
    WireCursor cursor(m_frame->trailerBufPtr(), kTrailerAuthValueAt, "CD11FrameTrailer");
    cursor.u32("key identifier");
    int size = cursor.i32("authentication size");
    cursor.requireRange(size, 0, kMaxAuthSize, "authentication size");
    m_size = CD11Frame::pad4(size) + kMinTrailerSize;
    m_frame->resizeTrailer(m_size);
    resetPointers();
    m_frame->receiveBytes(in, start + kTrailerAuthValueAt, m_size - kTrailerAuthValueAt);
}

void CD11FrameTrailer::unmarshal(SbufStream* in) {
    readFrom(in);
    logTrace("\tSuccessfully UNmarshaled CD11FrameTrailer");
}

void CD11FrameTrailer::read(std::istream& in) { readFrom(in); }

std::string CD11FrameTrailer::toString() const {
    std::ostringstream text;
    text << "\tFrame trailer:\n";
    text << "\t\tAuth Key Identifier\t" << authKeyIdentifier() << "\n";
    text << "\t\tAuth Size\t\t" << authSize() << "\n";
    text << "\t\tAuth Value\t" << hexDump(authValue(), std::max(0, std::min(authSize(), m_size - kMinTrailerSize)))
         << "\n";
    text << "\t\tCRC\t\t\t" << commCRC() << "\n";
    text << "\t\tTrailer Size\t\t" << m_size << "\n";
    text << "\t\tTrailer Padding (%4)\t" << m_size % 4 << (m_size % 4 == 0 ? " => PASS" : " => FAIL") << "\n";
    return text.str();
}

void CD11FrameTrailer::print(std::ostream& out) const { out << toString(); }
