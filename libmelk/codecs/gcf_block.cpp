// GCF blocks: decoding one block into samples and header fields, and writing one back.
//
// The decoder reads every multi-byte field through a small reader that knows the
// block's byte order, so a little-endian block is read where it lies and the caller's
// bytes stay as they were. All offsets are checked against GCF_BLOCK_NEEDED once, up
// front: every field the decoder touches lies below it whatever the record count.

#include "gcf_block.h"

#include <cmath>
#include <cstring>

#include "keld/byteorder.h"
#include "keld/msglog.h"

namespace {

// Digit i of a base-36 text is kBase36Digits[i]; encodebase36 inverts the same mapping and also
// accepts lower case.
constexpr const char* kBase36Digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int kBase36IdDigits = 6;
constexpr int kDaySeconds = 86400;
constexpr int kDateSecondsBits = 17;
constexpr int32_t kDateSecondsMask = (1 << kDateSecondsBits) - 1;
// Days that the 15 signed bits of a date code can count.
constexpr int64_t kMinDateDays = -(int64_t(1) << 14);
constexpr int64_t kMaxDateDays = (int64_t(1) << 14) - 1;
constexpr uint32_t kTop8Bits = 0xFF000000u;
constexpr int kMinPlainRate = 1;
constexpr int kMaxPlainRate = 250;
constexpr int kCompressionMask = 0x07;

constexpr int kSystemIdOffset = 0;
constexpr int kStreamIdOffset = 4;
constexpr int kDateCodeOffset = 8;
constexpr int kRateOffset = 13;
constexpr int kCompressionOffset = 14;
constexpr int kRecordsOffset = 15;
constexpr int kFirstSampleOffset = 16;
constexpr int kDiffsOffset = 20;
constexpr int kRecordSize = 4;

// Rate codes that do not stand for their own value.
struct SpecialRate {
    int code;
    double samprate;
    int offset_denominator;
};
constexpr SpecialRate kSpecialRates[] = {
    {157, 0.1, 0},   {161, 0.125, 0}, {162, 0.2, 0},  {164, 0.25, 0},  {167, 0.5, 0},
    {171, 400, 8},   {174, 500, 2},   {175, 800, 16}, {176, 1000, 4},  {179, 2000, 8},
    {181, 4000, 16}, {182, 625, 5},   {191, 1250, 5}, {193, 2500, 10}, {194, 5000, 20},
};

// Linear search of the static table; the pointer it returns stays valid for the whole program, and
// null means the code is a plain rate.
const SpecialRate* special_rate(int code) {
    for (const SpecialRate& rate : kSpecialRates) {
        if (rate.code == code) {
            return &rate;
        }
    }
    return nullptr;
}

// Reads the block's multi-byte fields in its byte order, without touching the bytes.
class BlockReader {
public:
    // Offsets are not bounds-checked here; gcf_decode_block makes sure first that GCF_BLOCK_NEEDED
    // bytes are present, and every offset it passes lies below that.
    BlockReader(const unsigned char* block, bool little) : m_block(block), m_little(little) {}
    uint32_t u32(int offset) const { return m_little ? le32_get(m_block + offset) : be32_get(m_block + offset); }
    uint16_t u16(int offset) const { return m_little ? le16_get(m_block + offset) : be16_get(m_block + offset); }
    int32_t i32(int offset) const { return static_cast<int32_t>(u32(offset)); }
    int16_t i16(int offset) const { return static_cast<int16_t>(u16(offset)); }
    int8_t i8(int offset) const { return static_cast<int8_t>(m_block[offset]); }
    unsigned char byte(int offset) const { return m_block[offset]; }

private:
    const unsigned char* m_block;
    bool m_little;
};

// The start offset that the compression byte of a high-rate block carries, in seconds.
double fractional_offset(int compression_byte, int denominator) {
    // Bit 3 of the byte adds 16 to the high nibble: for a byte of 0x2C the numerator is 2 + 16 =
    // 18, giving 0.9 s with a denominator of 20, while c & 0x07 leaves compression 4.
    int numerator = ((compression_byte & 0xF0) >> 4) + ((compression_byte & 0x08) << 1);
    return double(numerator) / double(denominator);
}

// Difference i of the block (compression code already checked).
int32_t read_difference(const BlockReader& reader, int compression, int i) {
    // Codes 1 and 2 read 32- and 16-bit differences; the default case is code 4, with one signed
    // byte per difference, so difference i lies inside the 4r bytes of records.
    switch (compression) {
    case 1: return reader.i32(kDiffsOffset + 4 * i);
    case 2: return reader.i16(kDiffsOffset + 2 * i);
    default: return reader.i8(kDiffsOffset + i);
    }
}

void integrate(const BlockReader& reader, int32_t first_sample, GcfBlock* out) {
    // assign zero-fills, so a block with no samples leaves an empty vector. Slot 0 takes the first
    // sample rather than difference 0, which is never read.
    out->samples.assign(static_cast<size_t>(out->nsamp), 0);
    if (out->nsamp == 0) {
        return;
    }
    out->samples[0] = first_sample;
    for (int i = 1; i < out->nsamp; i++) {
        out->samples[i] = add24bit(out->samples[i - 1], read_difference(reader, out->compression, i));
    }
}

bool fits_width(int64_t difference, int compression) {
    switch (compression) {
    case 1: return difference >= INT32_MIN && difference <= INT32_MAX;
    case 2: return difference >= INT16_MIN && difference <= INT16_MAX;
    default: return difference >= INT8_MIN && difference <= INT8_MAX;
    }
}

// The date code of a whole-second time; false when it has none.
bool date_code_of(double time, int32_t* code) {
    // Only finite whole seconds within 1e12 are taken, which keeps the cast to int64 below in
    // range.
    if (!std::isfinite(time) || std::floor(time) != time || std::fabs(time) > 1e12) {
        return false;
    }
    int64_t since = static_cast<int64_t>(time) - static_cast<int64_t>(GCF_EPOCH);
    int64_t days = since / kDaySeconds;
    int64_t seconds = since % kDaySeconds;
    // Division truncates toward zero, so a negative remainder is moved into the previous day: one
    // second before GCF_EPOCH gives since -1, then days -1 and seconds 86399, which datecode2epoch
    // turns back into GCF_EPOCH - 86400 + 86399.
    if (seconds < 0) {
        seconds += kDaySeconds;
        days -= 1;
    }
    if (days < kMinDateDays || days > kMaxDateDays) {
        return false;
    }
    *code = static_cast<int32_t>((static_cast<uint32_t>(days) << kDateSecondsBits) | static_cast<uint32_t>(seconds));
    return true;
}

class BlockWriter {
public:
    BlockWriter(unsigned char* block, bool little) : m_block(block), m_little(little) {}
    void u32(int offset, uint32_t v) const {
        if (m_little) {
            le32_put(m_block + offset, v);
        } else {
            be32_put(m_block + offset, v);
        }
    }
    void u16(int offset, uint16_t v) const {
        if (m_little) {
            le16_put(m_block + offset, v);
        } else {
            be16_put(m_block + offset, v);
        }
    }
    void difference(int compression, int i, int32_t d) const {
        switch (compression) {
        case 1: u32(kDiffsOffset + 4 * i, static_cast<uint32_t>(d)); break;
        case 2: u16(kDiffsOffset + 2 * i, static_cast<uint16_t>(d)); break;
        // Compression 4: the low byte of the difference. check_samples has already made sure that
        // it fits in 8 signed bits.
        default: m_block[kDiffsOffset + i] = static_cast<unsigned char>(d); break;
        }
    }

private:
    unsigned char* m_block;
    bool m_little;
};

// Both rules mirror the decoder: samples must stay within the 24-bit range that add24bit keeps,
// and each step from the previous sample must fit the width that read_difference will read back.
bool check_samples(const GcfBlockSource& source) {
    for (int i = 0; i < source.nsamp; i++) {
        int32_t s = source.samples[i];
        if (s < -GCF_MAX_SAMPLE || s > GCF_MAX_SAMPLE) {
            msglog_log(0, "GCF: sample %d is %d, beyond +-%d", i, s, GCF_MAX_SAMPLE);
            return false;
        }
        if (i > 0 && !fits_width(int64_t(s) - source.samples[i - 1], source.compression)) {
            msglog_log(0, "GCF: difference at sample %d does not fit compression code %d", i, source.compression);
            return false;
        }
    }
    return true;
}

}  // namespace

char* decodebase36(uint32_t value, char* buf, int digits) {
    if (digits < 0) {
        digits = 0;
    }
    // The buffer is zeroed first, so the text stays terminated. Digits above the requested count
    // are dropped: value 36 with 6 digits gives "000010", then "10".
    std::memset(buf, 0, static_cast<size_t>(digits) + 1);
    for (int i = digits - 1; i >= 0; i--) {
        buf[i] = kBase36Digits[value % 36];
        value /= 36;
    }
    int zeros = 0;
    while (zeros < digits && buf[zeros] == '0') {
        zeros++;
    }
    // The memmove also carries the terminating NUL; when every digit is '0' (value 0), only the
    // NUL moves and the text becomes empty.
    std::memmove(buf, buf + zeros, static_cast<size_t>(digits - zeros) + 1);
    return buf;
}

int encodebase36(const char* text, uint32_t* value) {
    uint32_t v = 0;
    int n = 0;
    for (; text[n] != '\0'; n++) {
        // At most six digits are accepted; 36^6 is below 2^32, so v never overflows.
        if (n >= kBase36IdDigits) {
            return -1;
        }
        const char c = text[n];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'A' && c <= 'Z') {
            digit = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'z') {
            digit = c - 'a' + 10;
        } else {
            return -1;
        }
        v = v * 36 + uint32_t(digit);
    }
    *value = v;
    return 0;
}

double datecode2epoch(int32_t code) {
    // The shift is arithmetic on a signed code, so negative day counts come before GCF_EPOCH; the
    // 17-bit seconds field is added as it stands, even past 86399.
    return GCF_EPOCH + double(code >> kDateSecondsBits) * kDaySeconds + double(code & kDateSecondsMask);
}

int add24bit(int a, int b) {
    int64_t sum = int64_t(a) + b;
    // Example: a = 8388600, b = 10 gives a sum of 8388610, out of range; b with its top byte
    // inverted is -16777206, so the result is -8388606, which is the sum minus 2^24.
    if (sum < -GCF_MAX_SAMPLE || sum > GCF_MAX_SAMPLE) {
        int32_t flipped = static_cast<int32_t>(static_cast<uint32_t>(b) ^ kTop8Bits);
        sum = int64_t(a) + flipped;
    }
    return static_cast<int>(static_cast<int32_t>(static_cast<uint32_t>(sum)));
}

GcfRate gcf_rate_of_code(int code) {
    if (const SpecialRate* rate = special_rate(code)) {
        return {rate->samprate, rate->offset_denominator};
    }
    return {double(code), 0};
}

int gcf_code_of_rate(double samprate) {
    // The table is searched first so that the special rates get their own codes. A whole rate
    // equal to one of the table's codes gets -1, because that code would read back as the table's
    // rate.
    for (const SpecialRate& rate : kSpecialRates) {
        if (rate.samprate == samprate) {
            return rate.code;
        }
    }
    if (samprate >= kMinPlainRate && samprate <= kMaxPlainRate && std::floor(samprate) == samprate &&
        special_rate(int(samprate)) == nullptr) {
        return int(samprate);
    }
    return -1;
}

int gcf_decode_block(const unsigned char* block, int64_t available, GcfBlock* out) {
    // A short block returns -1 without a log; the caller reports the short packet.
    if (available < GCF_BLOCK_NEEDED) {
        return -1;
    }
    out->byte_order = block[GCF_BYTE_ORDER_OFFSET];
    if (out->byte_order != GCF_BIG_ENDIAN && out->byte_order != GCF_LITTLE_ENDIAN) {
        msglog_complain(0, "gcf: unknown byte order\n");
        return -1;
    }
    const BlockReader reader(block, out->byte_order == GCF_LITTLE_ENDIAN);
    out->system_id = reader.u32(kSystemIdOffset);
    out->stream_id = reader.u32(kStreamIdOffset);
    out->date_code = reader.i32(kDateCodeOffset);
    out->time = datecode2epoch(out->date_code);

    out->rate_code = reader.byte(kRateOffset);
    const GcfRate rate = gcf_rate_of_code(out->rate_code);
    out->samprate = rate.samprate;
    int compression_byte = reader.byte(kCompressionOffset);
    // The compression byte is kept whole for plain rates, so a byte with high bits set fails the
    // 1, 2, 4 test below. Only rates with a denominator split off the offset.
    out->compression = compression_byte;
    if (rate.offset_denominator > 0) {
        out->compression = compression_byte & kCompressionMask;
        out->time += fractional_offset(compression_byte, rate.offset_denominator);
    }
    out->nrecords = reader.byte(kRecordsOffset);
    // At most 255 records at code 4 is 1020 samples; even then the last difference ends at byte
    // 1040.
    out->nsamp = out->compression * out->nrecords;
    if (out->nsamp < 0 || out->nsamp > GCF_MAX_NSAMP) {
        msglog_log(0, "achan->nsamp=%d (max=%d)", out->nsamp, GCF_MAX_NSAMP);
        return -1;
    }
    if (out->compression != 1 && out->compression != 2 && out->compression != 4) {
        msglog_log(0, "gcf_diffs type %d in GCF not understood", out->compression);
        return -1;
    }
    integrate(reader, reader.i32(kFirstSampleOffset), out);
    // With at most 255 records, the last-sample field ends at byte 1044, still inside
    // GCF_BLOCK_NEEDED.
    out->last_sample = reader.i32(kDiffsOffset + kRecordSize * out->nrecords);

    std::memcpy(out->text, block + GCF_TEXT_OFFSET, GCF_TEXT_KEPT);
    out->text[GCF_TEXT_KEPT] = '\0';
    out->trailer_value = reader.u16(GCF_TRAILER_VALUE_OFFSET);
    return 0;
}

int gcf_encode_block(const GcfBlockSource& source, unsigned char* out) {
    if (source.compression != 1 && source.compression != 2 && source.compression != 4) {
        msglog_log(0, "gcf_diffs type %d in GCF not understood", source.compression);
        return -1;
    }
    // The compression code was checked above, so the remainder and division here never divide by
    // zero.
    if (source.nsamp < 0 || source.nsamp % source.compression != 0 ||
        source.nsamp / source.compression > GCF_MAX_RECORDS || (source.nsamp > 0 && source.samples == nullptr)) {
        msglog_log(0, "GCF: %d samples are not a whole number of records up to %d with compression code %d",
                   source.nsamp, GCF_MAX_RECORDS, source.compression);
        return -1;
    }
    int32_t date_code = 0;
    if (!date_code_of(source.time, &date_code)) {
        msglog_log(0, "GCF: time %.6f is not a whole second that a date code can hold", source.time);
        return -1;
    }
    const int rate_code = gcf_code_of_rate(source.samprate);
    if (rate_code < 0) {
        msglog_log(0, "GCF: sample rate %g has no rate code", source.samprate);
        return -1;
    }
    if (!check_samples(source)) {
        return -1;
    }

    const int byte_order = source.byte_order == GCF_LITTLE_ENDIAN ? GCF_LITTLE_ENDIAN : GCF_BIG_ENDIAN;
    const int nrecords = source.nsamp / source.compression;
    // Zeroing the whole block leaves byte 12, difference slot 0, the unused records, the last text
    // byte and the two bytes after the byte-order code all zero.
    std::memset(out, 0, GCF_BLOCK_SIZE);
    const BlockWriter writer(out, byte_order == GCF_LITTLE_ENDIAN);
    writer.u32(kSystemIdOffset, source.system_id);
    writer.u32(kStreamIdOffset, source.stream_id);
    writer.u32(kDateCodeOffset, static_cast<uint32_t>(date_code));
    out[kRateOffset] = static_cast<unsigned char>(rate_code);
    out[kCompressionOffset] = static_cast<unsigned char>(source.compression);
    out[kRecordsOffset] = static_cast<unsigned char>(nrecords);
    const int32_t first = source.nsamp > 0 ? source.samples[0] : 0;
    const int32_t last = source.nsamp > 0 ? source.samples[source.nsamp - 1] : 0;
    writer.u32(kFirstSampleOffset, static_cast<uint32_t>(first));
    for (int i = 1; i < source.nsamp; i++) {
        // Samples lie within ±8388607 after check_samples, so this int32 subtraction cannot
        // overflow.
        writer.difference(source.compression, i, source.samples[i] - source.samples[i - 1]);
    }
    // With no samples, nrecords is 0 and the zero last sample lands at offset 20.
    writer.u32(kDiffsOffset + kRecordSize * nrecords, static_cast<uint32_t>(last));
    if (source.text != nullptr) {
        // strncpy copies up to 32 bytes and NUL-pads the rest; the 33rd text byte keeps its zero
        // from the memset.
        std::strncpy(reinterpret_cast<char*>(out + GCF_TEXT_OFFSET), source.text, GCF_TEXT_KEPT);
    }
    writer.u16(GCF_TRAILER_VALUE_OFFSET, static_cast<uint16_t>(source.trailer_value));
    out[GCF_BYTE_ORDER_OFFSET] = static_cast<unsigned char>(byte_order);
    return 0;
}
