// The shared pieces of every packet codec: fatal messages, channel records and sample
// buffers, the bounded reader and the bounded writer (see PktCodec.h).

#include "PktCodec.h"

#include <climits>
#include <cmath>
#include <cstdlib>

#include "Packets_codecs.h"
#include "keld/msglog.h"

namespace {

// The slack means a writer can exceed its stated bound by a few bytes without reallocating, and
// PktWriter refuses bounds whose sum with it would not fit an int.
constexpr int64_t kWriterSlack = 16;  // the buffer is grown to the bound plus this
constexpr const char* kTooBig = "stuffed packet is too big ";

// Unlike pkt_float_sample, NaN becomes 0 and out-of-range values are clamped to INT_MIN or INT_MAX
// rather than refused.
int roundedSample(float value) {
    if (std::isnan(value)) return 0;
    double rounded = std::nearbyint(static_cast<double>(value));
    if (rounded >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (rounded <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(rounded);
}

}  // namespace

// ---------------------------------------------------------------- fatal messages

const char* pkt_basename(const char* path) {
    // For example, "a/b/c.cpp" gives "c.cpp"; a path without '/' is returned whole.
    if (path == nullptr) return "";
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void pkt_die_nomem(const char* func, int line, const char* file, unsigned long nbytes, const char* name) {
    msglog_die(MSGLOG_SYSERR, "Out of memory in %s at line %d of '%s'\n\tCan't malloc %lu bytes for %s\n", func, line,
               pkt_basename(file), nbytes, name);
}

void pkt_die_too_big(const char* encoder, const char* file, int line) {
    msglog_die(MSGLOG_SYSERR, "%s: %s in file %s, line %d\n", kTooBig, encoder, pkt_basename(file), line);
}

// ---------------------------------------------------------------- channel records and samples

PktChannel* pkt_channel(Packet* pkt, int i) {
    // Appends fresh channel records until index i exists, so asking for channel 2 of an empty list
    // creates three. Existing records are reused.
    while (list_count(pkt->channels) <= i) {
        if (list_push(pkt->channels, newPktChannel()) < 0) PKT_DIE_NOMEM(sizeof(void*), "pkt->channels");
    }
    return static_cast<PktChannel*>(list_get(pkt->channels, i));
}

int pkt_reserve_samples(PktChannel* achan, int64_t nsamp) {
    // The upper limit keeps nsamp + 1 inside int, which datasz must hold.
    if (nsamp < 0 || nsamp >= INT_MAX) {
        msglog_log(0, "pkt_reserve_samples: bad sample count %ld", static_cast<long>(nsamp));
        return -1;
    }
    // One slot more than nsamp is kept, so a request for 0 samples still leaves a one-int buffer.
    int64_t want = nsamp + 1;
    if (achan->datasz >= want && achan->data != nullptr) return 0;
    size_t bytes = static_cast<size_t>(want) * sizeof(int);
    // Calloc is used when there is no buffer yet; a realloc keeps the existing samples but does
    // not zero the new tail.
    int* data = achan->datasz == 0 || achan->data == nullptr
                    ? static_cast<int*>(std::calloc(static_cast<size_t>(want), sizeof(int)))
                    : static_cast<int*>(std::realloc(achan->data, bytes));
    if (data == nullptr) PKT_DIE_NOMEM(want, "achan->data");
    achan->data = data;
    achan->datasz = static_cast<int>(want);
    return 0;
}

// Copying stops at the field width, at the NUL, or when only the terminator fits, and dst is
// always NUL-terminated when size > 0. For example, width 6, size 4 and "ABCDEF" give "ABC" and
// return 3.
size_t pkt_copy_text(char* dst, size_t size, const void* field, size_t width) {
    if (size == 0) return 0;
    const char* src = static_cast<const char*>(field);
    size_t n = 0;
    while (n < width && n + 1 < size && src[n] != '\0') {
        dst[n] = src[n];
        ++n;
    }
    dst[n] = '\0';
    return n;
}

// The field is zero-filled first, so short text is NUL-padded. Text as long as the width fills it
// with no terminator.
void pkt_put_text(void* field, size_t width, const char* text) {
    char* out = static_cast<char*>(field);
    std::memset(out, 0, width);
    if (text == nullptr) return;
    for (size_t i = 0; i < width && text[i] != '\0'; ++i) out[i] = text[i];
}

// ---------------------------------------------------------------- PktReader

bool PktReader::refuse(int64_t needed) {
    // Failure is sticky: once m_ok is false, every later read returns false without logging again.
    // A decoder can therefore chain reads and report only the first short read.
    if (m_ok) {
        msglog_log(0, "*stack* %s: read %ld bytes, but only %d bytes available.\n", m_decoder,
                   static_cast<long>(needed), m_nbytes);
    }
    m_ok = false;
    return false;
}

bool PktReader::has(int64_t n) {
    if (!m_ok) return false;
    // A negative count is refused and reported at the current position.
    if (n < 0 || !m_cursor.has(n)) return refuse(m_cursor.position() + (n < 0 ? 0 : n));
    return true;
}

bool PktReader::seek(int64_t pos) {
    if (!m_ok) return false;
    if (!m_cursor.seek(pos)) return refuse(pos);
    return true;
}

bool PktReader::skip(int64_t n) {
    if (!has(n)) return false;
    m_cursor.skip(n);
    return true;
}

bool PktReader::bytes(void* out, int64_t n) {
    if (!has(n)) {
        // On failure the caller's buffer is zeroed, so it never holds stale bytes.
        if (n > 0) std::memset(out, 0, static_cast<size_t>(n));
        return false;
    }
    std::memcpy(out, m_cursor.here(), static_cast<size_t>(n));
    m_cursor.skip(n);
    return true;
}

bool PktReader::u8(uint8_t& out) {
    // Each scalar read sets its output to zero first, so a failed read leaves 0 rather than the
    // caller's old value.
    out = 0;
    if (!has(1)) return false;
    out = *m_cursor.here();
    m_cursor.skip(1);
    return true;
}

bool PktReader::i8(int8_t& out) {
    uint8_t v = 0;
    bool got = u8(v);
    out = static_cast<int8_t>(v);
    return got;
}

bool PktReader::u8(int& out) {
    uint8_t v = 0;
    bool got = u8(v);
    out = v;
    return got;
}

bool PktReader::u16(uint16_t& out) {
    out = 0;
    if (!has(2)) return false;
    out = be16_get(m_cursor.here());
    m_cursor.skip(2);
    return true;
}

bool PktReader::i16(int16_t& out) {
    uint16_t v = 0;
    bool got = u16(v);
    out = static_cast<int16_t>(v);
    return got;
}

bool PktReader::i16(int& out) {
    int16_t v = 0;
    bool got = i16(v);
    out = v;
    return got;
}

bool PktReader::u16(int& out) {
    uint16_t v = 0;
    bool got = u16(v);
    out = v;
    return got;
}

bool PktReader::u32(uint32_t& out) {
    out = 0;
    if (!has(4)) return false;
    out = be32_get(m_cursor.here());
    m_cursor.skip(4);
    return true;
}

bool PktReader::i32(int32_t& out) {
    uint32_t v = 0;
    bool got = u32(v);
    out = static_cast<int32_t>(v);
    return got;
}

bool PktReader::i64(int64_t& out) {
    out = 0;
    if (!has(8)) return false;
    out = static_cast<int64_t>(be64_get(m_cursor.here()));
    m_cursor.skip(8);
    return true;
}

bool PktReader::f32(float& out) {
    out = 0.0f;
    if (!has(4)) return false;
    out = befloat_get(m_cursor.here());
    m_cursor.skip(4);
    return true;
}

bool PktReader::f32(double& out) {
    float v = 0.0f;
    bool got = f32(v);
    out = static_cast<double>(v);
    return got;
}

bool PktReader::f64(double& out) {
    out = 0.0;
    if (!has(8)) return false;
    out = bedouble_get(m_cursor.here());
    m_cursor.skip(8);
    return true;
}

bool PktReader::text(int64_t width, char* out, size_t size) {
    if (size > 0) out[0] = '\0';
    if (!has(width)) return false;
    pkt_copy_text(out, size, m_cursor.here(), static_cast<size_t>(width));
    m_cursor.skip(width);
    return true;
}

bool PktReader::ctext(int64_t width, char* out, size_t size) {
    if (size > 0) out[0] = '\0';
    if (!m_ok) return false;
    // The NUL is looked for only within the width and the bytes left, so the search never passes
    // the packet end.
    int64_t window = width < m_cursor.remaining() ? width : m_cursor.remaining();
    if (window < 0) window = 0;
    const void* nul = std::memchr(m_cursor.here(), 0, static_cast<size_t>(window));
    // With a NUL inside the window, only the text and its NUL are consumed, not the full width.
    // For example, width 8 over "ab\0..." advances 3 bytes.
    if (nul != nullptr) {
        int64_t length = static_cast<const uint8_t*>(nul) - m_cursor.here();
        pkt_copy_text(out, size, m_cursor.here(), static_cast<size_t>(length));
        m_cursor.skip(length + 1);
        return true;
    }
    // Without a NUL, the full width must be present and is consumed as fixed-width text.
    if (!has(width)) return false;
    pkt_copy_text(out, size, m_cursor.here(), static_cast<size_t>(width));
    m_cursor.skip(width);
    return true;
}

bool PktReader::i32s(int* out, int64_t n) {
    // Capping n at INT32_MAX keeps n * 4 well inside int64_t, so the byte count for has() cannot
    // overflow.
    if (n < 0 || n > INT32_MAX) return refuse(position());
    if (!has(n * 4)) return false;
    const uint8_t* p = m_cursor.here();
    for (int64_t i = 0; i < n; ++i) out[i] = static_cast<int32_t>(be32_get(p + 4 * i));
    m_cursor.skip(n * 4);
    return true;
}

bool PktReader::i16s(int* out, int64_t n) {
    if (n < 0 || n > INT32_MAX) return refuse(position());
    if (!has(n * 2)) return false;
    const uint8_t* p = m_cursor.here();
    // Each 16-bit value is sign-extended through int16_t, so 0xFFFF reads as -1.
    for (int64_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(be16_get(p + 2 * i));
    m_cursor.skip(n * 2);
    return true;
}

bool PktReader::f32s(int* out, int64_t n) {
    if (n < 0 || n > INT32_MAX) return refuse(position());
    if (!has(n * 4)) return false;
    const uint8_t* p = m_cursor.here();
    // Non-integral floats are rounded and out-of-range ones clamped by roundedSample. This read
    // never refuses a value.
    for (int64_t i = 0; i < n; ++i) out[i] = roundedSample(befloat_get(p + 4 * i));
    m_cursor.skip(n * 4);
    return true;
}

// ---------------------------------------------------------------- PktWriter

PktWriter::PktWriter(const char* encoder, char** ppp, int* packetsz, int64_t bound, TooBig policy, const char* file,
                     int line)
    : m_encoder(encoder),
      m_ppp(ppp),
      m_packetsz(packetsz),
      m_bound(bound),
      m_policy(policy),
      m_file(file),
      m_line(line) {
    // The bound plus kWriterSlack must fit the int packet size, hence the limit.
    if (bound < 0 || bound > INT_MAX - kWriterSlack) {
        msglog_complain(0, "%s: packet size bound %ld out of range", m_encoder, static_cast<long>(bound));
        m_ok = false;
        return;
    }
    // A negative size, or a positive size with no buffer, is treated as no buffer, so grow
    // allocates rather than reallocating a null pointer.
    if (*m_packetsz < 0 || (*m_packetsz > 0 && *m_ppp == nullptr)) *m_packetsz = 0;
    // The buffer is sized once, up front, to bound + 16. For example, bound 100 gives a 116-byte
    // buffer, and a caller's larger buffer is kept as is.
    if (*m_packetsz < bound + kWriterSlack) grow(bound + kWriterSlack);
}

// The new bytes of a fresh buffer are zero; a realloc keeps the packet written so far. Running out
// of memory ends the program, so this returns only true.
bool PktWriter::grow(int64_t capacity) {
    char* buffer = *m_packetsz == 0 ? static_cast<char*>(std::calloc(static_cast<size_t>(capacity), 1))
                                    : static_cast<char*>(std::realloc(*m_ppp, static_cast<size_t>(capacity)));
    if (buffer == nullptr) PKT_DIE_NOMEM(capacity, "*ppp");
    *m_ppp = buffer;
    *m_packetsz = static_cast<int>(capacity);
    return true;
}

// The bound only ever goes up. A smaller value is accepted and changes nothing.
bool PktWriter::raise_bound(int64_t bound) {
    if (!m_ok) return false;
    if (bound <= m_bound) return true;
    if (bound > INT_MAX - kWriterSlack) {
        msglog_complain(0, "%s: packet size bound %ld out of range", m_encoder, static_cast<long>(bound));
        m_ok = false;
        return false;
    }
    m_bound = bound;
    if (*m_packetsz < bound + kWriterSlack) grow(bound + kWriterSlack);
    return true;
}

// Every writing method calls this before touching the buffer. Under DieWhenTooBig an overrun ends
// the program; otherwise it is logged once and the writer stays failed.
bool PktWriter::reserve(int64_t n) {
    if (!m_ok) return false;
    if (n < 0) return misuse("negative byte count");
    if (n <= room()) return true;
    if (m_policy == DieWhenTooBig) pkt_die_too_big(m_encoder, m_file, m_line);
    msglog_complain(0, "%s: stuffed packet is too big: %ld bytes for a bound of %ld", m_encoder,
                    static_cast<long>(m_pos + n), static_cast<long>(m_bound));
    m_ok = false;
    return false;
}

// Like the reader, the writer logs only its first problem and then refuses everything.
bool PktWriter::misuse(const char* why) {
    if (m_ok) msglog_complain(0, "%s: %s", m_encoder, why);
    m_ok = false;
    return false;
}

bool PktWriter::advance(int64_t n) {
    if (!reserve(n)) return false;
    m_pos += n;
    return true;
}

bool PktWriter::u8(unsigned v) {
    if (!reserve(1)) return false;
    (*m_ppp)[m_pos++] = static_cast<char>(v & 0xFF);
    return true;
}

// Only the low 16 bits of v are written, big-endian.
bool PktWriter::i16(int v) {
    if (!reserve(2)) return false;
    be16_put(here(), static_cast<uint16_t>(v));
    m_pos += 2;
    return true;
}

bool PktWriter::u32(uint32_t v) {
    if (!reserve(4)) return false;
    be32_put(here(), v);
    m_pos += 4;
    return true;
}

bool PktWriter::i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }

bool PktWriter::i64(int64_t v) {
    if (!reserve(8)) return false;
    be64_put(here(), static_cast<uint64_t>(v));
    m_pos += 8;
    return true;
}

bool PktWriter::f32(double v) {
    if (!reserve(4)) return false;
    // Narrowing to float can round the value.
    befloat_put(here(), static_cast<float>(v));
    m_pos += 4;
    return true;
}

bool PktWriter::f64(double v) {
    if (!reserve(8)) return false;
    bedouble_put(here(), v);
    m_pos += 8;
    return true;
}

bool PktWriter::bytes(const void* data, int64_t n) {
    if (!reserve(n)) return false;
    if (n > 0) std::memcpy(here(), data, static_cast<size_t>(n));
    m_pos += n;
    return true;
}

bool PktWriter::zeros(int64_t n) {
    if (!reserve(n)) return false;
    if (n > 0) std::memset(here(), 0, static_cast<size_t>(n));
    m_pos += n;
    return true;
}

// Always takes exactly width bytes: the text is NUL-padded, or cut with no terminator when it is
// longer.
bool PktWriter::text(int64_t width, const char* text) {
    if (!reserve(width)) return false;
    pkt_put_text(here(), static_cast<size_t>(width), text);
    m_pos += width;
    return true;
}

bool PktWriter::ctext(int64_t width, const char* text) {
    // At most width - 1 characters are copied, so a NUL always fits. For example, width 8 with
    // "ABCDEFGHIJ" writes "ABCDEFG" and a NUL. Shorter text takes only its length + 1 bytes, not
    // the full width.
    if (width <= 0) return misuse("bad text width");
    size_t length = text == nullptr ? 0 : strnlen(text, static_cast<size_t>(width - 1));
    if (!reserve(static_cast<int64_t>(length) + 1)) return false;
    if (length > 0) std::memcpy(here(), text, length);
    (*m_ppp)[m_pos + static_cast<int64_t>(length)] = '\0';
    m_pos += static_cast<int64_t>(length) + 1;
    return true;
}

bool PktWriter::i32s(const int* samples, int64_t n) {
    if (n < 0 || n > INT32_MAX) return misuse("bad sample count");
    if (!reserve(n * 4)) return false;
    for (int64_t i = 0; i < n; ++i) be32_put(here() + 4 * i, static_cast<uint32_t>(samples[i]));
    m_pos += n * 4;
    return true;
}

bool PktWriter::i16s(const int* samples, int64_t n) {
    if (n < 0 || n > INT32_MAX) return misuse("bad sample count");
    if (!reserve(n * 2)) return false;
    // Each sample is cut to its low 16 bits, so values outside the 16-bit range change.
    for (int64_t i = 0; i < n; ++i) be16_put(here() + 2 * i, static_cast<uint16_t>(samples[i]));
    m_pos += n * 2;
    return true;
}

bool PktWriter::f32s(const int* samples, int64_t n) {
    if (n < 0 || n > INT32_MAX) return misuse("bad sample count");
    if (!reserve(n * 4)) return false;
    // Integers beyond PKT_FLOAT_EXACT in magnitude may not survive the float conversion exactly.
    for (int64_t i = 0; i < n; ++i) befloat_put(here() + 4 * i, static_cast<float>(samples[i]));
    m_pos += n * 4;
    return true;
}

bool PktWriter::patch16(int64_t at, int v) {
    if (!m_ok) return false;
    // A patch may only overwrite bytes already written. For example, at 4 with m_pos 6 is
    // accepted, and at 5 is refused.
    if (at < 0 || at + 2 > m_pos) return misuse("patch outside the packet");
    be16_put(*m_ppp + at, static_cast<uint16_t>(v));
    return true;
}

bool PktWriter::patch32(int64_t at, int32_t v) {
    if (!m_ok) return false;
    if (at < 0 || at + 4 > m_pos) return misuse("patch outside the packet");
    be32_put(*m_ppp + at, static_cast<uint32_t>(v));
    return true;
}

// ---------------------------------------------------------------- codecs not written yet

int pkt_codec_not_yet(const char* function, const char* type, const char* what) {
    // Always returns -1 after the complaint, so a codec can return this directly.
    msglog_complain(0, "%s: packets of type %s cannot be %s yet", function, type, what);
    return -1;
}

// The reads are not checked one by one: after a short read every later read gives 0, and the
// single ok() test catches any failure. The channel fields may already hold those zeros, but pkt
// is changed only on success.
int pkt_read_segment_head(PktReader& in, Packet* pkt, PktChannel* achan) {
    int version = 0, segtype = 0;
    in.u8(version);
    in.u8(segtype);
    in.u8(achan->iuser1);
    in.u8(achan->iuser2);
    in.f32(achan->samprate);
    in.f32(achan->calib);
    in.f32(achan->calper);
    in.f32(achan->duration);
    if (!in.ok()) return -1;
    pkt->version = version;
    // Only the first character of segtype is set here.
    achan->segtype[0] = static_cast<char>(segtype);
    pkt->nchannels = 1;
    return 0;
}
