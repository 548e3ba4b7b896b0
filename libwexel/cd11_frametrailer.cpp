// CD11FrameTrailer: authentication fields, signing through the signing client, CRC-64.
#include <algorithm>
#include <array>
#include <ostream>
#include <sstream>

#include "cd11.h"
#include "cd11_config.h"
#include "keld/byteorder.h"
#include "sealix/sealix.h"

using namespace cd11lib;

namespace {

// Field offsets within the trailer; the CRC is its last 8 bytes.
constexpr int kKeyIdAt = 0;
constexpr int kAuthSizeAt = 4;
constexpr int kAuthValueAt = 8;
constexpr int kCrcSize = 8;
constexpr int kKeyIdSize = 4;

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

}  // namespace

CD11FrameTrailer::CD11FrameTrailer(CD11Frame* frame) : m_frame(frame) { resetPointers(); }

void CD11FrameTrailer::resetPointers() {
    if (!m_frame->frameBufPtr()) {
        m_keyId = m_authSize = m_authValue = m_crc = nullptr;
        return;
    }
    unsigned char* base = m_frame->trailerBufPtr();
    m_keyId = base + kKeyIdAt;
    m_authSize = base + kAuthSizeAt;
    m_authValue = base + kAuthValueAt;
    m_crc = base + m_size - kCrcSize;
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
    if (n > room) throw Cd11Exception("CD11FrameTrailer::authValue: " + std::to_string(n) + " bytes do not fit the trailer");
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
                                         " frame with sealixd, rc = " + std::to_string(rc));
    if (rc == 0) throw Cd11AuthSignatureException(typeName(m_frame) + " frame failed verification with sealixd");
    if (rc != 1) throw Cd11Exception("Unexpected failure in CD11FrameTrailer::verify()");
    if (tracing()) {
        std::ostringstream text;
        text << "\tSuccessfully verified " << n << " bytes of " << typeName(m_frame) << " frame, signature='"
             << hexDump(authValue(), size) << "'";
        logTrace(text.str());
    }
}

// ---- CRC-64 -------------------------------------------------------------------------

uint64_t CD11FrameTrailer::calculateCRCBytewise(const unsigned char* data, size_t n) {
    uint64_t reg = 0;
    for (size_t i = 0; i < n; ++i) reg = stepByte(kCrc.byteTable, reg, data[i]);
    return reg;
}

// Starting from a zero register, the first eight bytes only shift in, so this equals the
// definition that loads them as the initial register.
uint64_t CD11FrameTrailer::crcUpdate(uint64_t reg, const unsigned char* data, size_t n) {
    const auto& s = kCrc.sliceTable;
    while (n >= 8) {
        reg = be64_get(data) ^ s[0][reg >> 56] ^ s[1][(reg >> 48) & 0xFF] ^ s[2][(reg >> 40) & 0xFF] ^
              s[3][(reg >> 32) & 0xFF] ^ s[4][(reg >> 24) & 0xFF] ^ s[5][(reg >> 16) & 0xFF] ^
              s[6][(reg >> 8) & 0xFF] ^ s[7][reg & 0xFF];
        data += 8;
        n -= 8;
    }
    while (n-- > 0) reg = stepByte(kCrc.byteTable, reg, *data++);
    return reg;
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
        static const unsigned char kZeroKey[kKeyIdSize] = {0, 0, 0, 0};
        size_t keyAt = static_cast<size_t>(m_keyId - buf);
        remainder = crcUpdate(0, buf, keyAt);
        remainder = crcUpdate(remainder, kZeroKey, kKeyIdSize);
        remainder = crcUpdate(remainder, m_keyId + kKeyIdSize, total - keyAt - kKeyIdSize);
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
    m_frame->receiveBytes(in, start, kAuthValueAt);
    WireCursor cursor(m_frame->trailerBufPtr(), kAuthValueAt, "CD11FrameTrailer");
    cursor.u32("key identifier");
    int size = cursor.i32("authentication size");
    cursor.requireRange(size, 0, kMaxAuthSize, "authentication size");
    m_size = CD11Frame::pad4(size) + kMinTrailerSize;
    m_frame->resizeTrailer(m_size);
    resetPointers();
    m_frame->receiveBytes(in, start + kAuthValueAt, m_size - kAuthValueAt);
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
