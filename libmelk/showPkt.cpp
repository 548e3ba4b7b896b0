// Packet display: one summary line per packet, then the decoded content in one of the
// display modes (PKT_DUMP, PKT_UNSTUFF, PKT_NOSAMPLES, PKT_TERSE, PKT_PEEK), with a
// channel filter for waveform packets and field-by-field dumps of CD-1.1 frames.
//
// Design: showPktMatch decodes the packet into a Packet of its own with unstuffPkt and
// hands the result to one small printer per content code. The CD-1.1 dumps work on
// bounded views (a start pointer and the bytes that belong to it): a field that would
// reach past its subframe or past the packet is reported on a line of its own and the dump
// of that part stops there, so the display reads nothing outside the packet it was given.
// A packet that arrived compressed is dumped from its expansion.
//
// Every printer writes to the caller's stream and flushes it at the end; myprint also
// takes a null stream and then sends each line to the message log. The one process-wide
// value is FullPrecision, which a program sets before it prints.
#include <regex.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Pkt.h"
#include "PktCursor.h"
#include "blob/blob.h"
#include "keld/byteorder.h"
#include "keld/ktime.h"
#include "keld/msglog.h"
#include "keld/pf.h"
#include "keld/process.h"
#include "keld/text.h"
#include "showPkt.h"
#include "tabdb/tabdb.h"

namespace {

// Process-wide switch read by showChannel. When nonzero, each channel line also ends with the raw
// start time to seven decimals. showPktFullPrecisionTime is the only setter, and it returns the
// previous value.
int FullPrecision = 0;

// The whole summary line from strshowPkt fits in this many characters. The source name is cut to
// make room for the facts that follow it.
constexpr int kSummaryMax = 95;   // characters of the summary line, at most
constexpr int kPeekSamples = 10;  // samples per channel in PKT_PEEK
constexpr int kSamplesPerLine = 10;
// Also caps the hex dumps of stash, fragment, raw and undecoded packets outside the PKT_PEEK
// sample count.
constexpr long kPeekBytes = 48;         // bytes of a hex dump in PKT_PEEK
constexpr size_t kPeekTextChars = 250;  // characters of a text in PKT_PEEK
constexpr int kPeekTextLines = 3;
constexpr int kPeekKeysPerLine = 4;
// A stash counts as text only when it has at least this many bytes and every one of them passes
// isPrintable. Only kStashLine of them are then printed.
constexpr int kStashProbe = 81;      // bytes of a stash tested for printable text
constexpr int kStashLine = 80;       // characters of a printable stash shown
constexpr int kSignatureBytes = 40;  // signature bytes of a CD-1 channel in cuser2
constexpr int kDigestBytes = 16;     // digest bytes of a file fragment
constexpr int kHexPerLine = 32;      // data and authentication bytes per line
constexpr char kSubframePrefix[] = "       ";
// Written to the message log when msglog_mark reports a mark, else to the caller's stream. A
// "/pf/" source name also always sends it to the log.
constexpr char kCannotUnstuff[] = "*** couldn't unstuff packet ***\n";

// ------------------------------------------------------------------ small helpers

// A name field of a record: its characters up to the first NUL or the field's end.
std::string field(const char* f, size_t width) { return std::string(f, strnlen(f, width)); }
// Takes the width from the array's declared size N, so a record's fixed char field is read only up
// to its own end even when it holds no NUL.
template <size_t N>
std::string field(const char (&f)[N]) {
    return field(f, N);
}

// The printable form of n bytes: tab, newline and space to tilde kept, others as '.'.
std::string printableForm(const char* text, size_t n) {
    // Keeps the same set of characters as isPrintable. Each kept or replaced byte gives one output
    // character, so the result is exactly n long.
    std::string out;
    if (text == nullptr) return out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        out += (c == '\t' || c == '\n' || (c >= 0x20 && c <= 0x7e)) ? static_cast<char>(c) : '.';
    }
    return out;
}
// A null text gives an empty string. Otherwise the text is taken up to its terminating NUL.
std::string printableForm(const char* text) { return text ? printableForm(text, std::strlen(text)) : std::string(); }

bool isPrintable(unsigned char c) { return c == '\t' || c == '\n' || (c >= 0x20 && c <= 0x7e); }

// A time through time2text, or a marker when the time cannot be written.
std::string timeText(double epoch, const char* format) {
    // The text from time2text is heap-allocated and freed here after copying. A null return
    // becomes the same marker that microTimeText tests for.
    char* text = time2text(epoch, format);
    if (text == nullptr) return "*bad time*";
    std::string out(text);
    std::free(text);
    return out;
}

// A time in "... %S.%u" form: the format's text of the whole seconds followed by "." and
// six digits of microseconds (the time rounded to the microsecond first).
std::string microTimeText(double epoch, const char* formatToSeconds) {
    // A NaN or infinite epoch cannot be split into seconds, so it gets the marker at once.
    if (!std::isfinite(epoch)) return "*bad time*";
    double whole = std::floor(epoch);
    // Rounding can reach a full second. For 12.9999996 the fraction rounds to 1000000
    // microseconds, so the seconds become 13 and the suffix becomes ".000000" instead of
    // ".1000000".
    long micros = std::lround((epoch - whole) * 1e6);
    if (micros >= 1000000) {
        whole += 1.0;
        micros -= 1000000;
    }
    char fraction[24];
    std::snprintf(fraction, sizeof fraction, ".%06ld", micros);
    std::string text = timeText(whole, formatToSeconds);
    // A time the format cannot write stays a bare marker, with no fraction appended.
    return text == "*bad time*" ? text : text + fraction;
}

std::string ydText(double epoch) {
    // ydtime_text returns a heap string, freed after copying. Null gives the marker.
    char* text = ydtime_text(epoch);
    if (text == nullptr) return "*bad time*";
    std::string out(text);
    std::free(text);
    return out;
}

// n bytes in hex, "%2.2x" each, blank-separated.
std::string hexBytes(const unsigned char* p, int64_t n) {
    std::string out;
    char b[4];
    for (int64_t i = 0; i < n; ++i) {
        // A 4-byte buffer fits two hex digits and the NUL.
        std::snprintf(b, sizeof b, "%2.2x", p[i]);
        if (i > 0) out += ' ';
        out += b;
    }
    return out;
}

// The bytes of the packet as a decoder sees them: the expansion of a compressed packet,
// else the bytes themselves.
class PacketView {
public:
    // A compressed packet is replaced by its expansion. When blob_expand does not succeed, or the
    // packet is empty or null, the view keeps the caller's bytes unchanged.
    PacketView(const char* packet, int nbytes) : m_data(packet), m_nbytes(nbytes) {
        if (packet != nullptr && nbytes > 0 && blob_expand(packet, nbytes, &m_blob) == BLOB_OK) {
            m_data = reinterpret_cast<const char*>(m_blob.data);
            m_nbytes = m_blob.nbytes;
        }
    }
    // Frees only the expansion. m_blob.data stays null when nothing was expanded, and the caller's
    // packet is never freed.
    ~PacketView() { std::free(m_blob.data); }
    // Copying would free the expansion twice, so copies are forbidden.
    PacketView(const PacketView&) = delete;
    PacketView& operator=(const PacketView&) = delete;
    const char* data() const { return m_data; }
    int nbytes() const { return m_nbytes; }

private:
    Blob m_blob{nullptr, 0, 0};
    const char* m_data;
    int m_nbytes;
};

// ------------------------------------------------------------------ bounded CD-1.1 dumps

// Reports a field that does not fit in what is left of its part.
void missing(FILE* file, const char* prefix, const char* what, int64_t need, int64_t left) {
    // A negative remainder is shown as 0 bytes.
    myprint(file, "%s: *** %s needs %lld bytes, only %lld left ***\n", prefix, what, static_cast<long long>(need),
            static_cast<long long>(left < 0 ? 0 : left));
}

// A 4-byte integer line "name : b0 b1 b2 b3 (value)"; false (reported) when it is not there.
bool showInt(FILE* file, const char* prefix, const char* format, const char* what, PktCursor& s, int32_t* value) {
    // The pointer is taken before the read, because readI32 advances the cursor and the line shows
    // the four raw bytes that produced the value.
    const unsigned char* p = s.here();
    int32_t v = 0;
    // readI32 leaves the cursor unmoved on failure, so the caller stops at the missing field.
    if (!s.readI32(v)) {
        missing(file, prefix, what, 4, s.remaining());
        return false;
    }
    myprint(file, format, prefix, p[0], p[1], p[2], p[3], v);
    // value may be null when the caller only wants the line printed.
    if (value != nullptr) *value = v;
    return true;
}

// Bytes in hex, kHexPerLine a line, the first line with its label and the others aligned.
void showHexLines(FILE* file, const char* prefix, const char* firstFormat, const unsigned char* p, int64_t n) {
    // The first line holds up to kHexPerLine bytes. For n = 70 the lines hold 32, 32 and 6 bytes,
    // and for n = 0 a single labelled empty line is printed.
    int64_t line = n < kHexPerLine ? n : kHexPerLine;
    myprint(file, firstFormat, prefix, hexBytes(p, line).c_str());
    for (int64_t at = line; at < n; at += kHexPerLine) {
        int64_t count = n - at < kHexPerLine ? n - at : kHexPerLine;
        myprint(file, "%s:                        %s\n", prefix, hexBytes(p + at, count).c_str());
    }
}

// The parts of channel_status_data that lie inside its S bytes.
void showStatusParts(FILE* file, const char* prefix, const unsigned char* st, int64_t size) {
    // Each single-byte field is printed only when its offset is inside the size bytes. A short
    // status block shows the fields it does hold and quietly omits the rest.
    auto byte = [&](int at, const char* format) {
        if (size > at) myprint(file, format, prefix, st[at]);
    };
    byte(CD11_STATUS_FORMAT_OFFSET, "%s:    format            : %d\n");
    byte(CD11_STATUS_DATA_STATUS_OFFSET, "%s:    data_status       : 0x%2.2x\n");
    byte(CD11_STATUS_SECURITY_OFFSET, "%s:    channel_security  : 0x%2.2x\n");
    byte(CD11_STATUS_MISC_OFFSET, "%s:    miscellaneous_status: 0x%2.2x\n");
    byte(CD11_STATUS_VOLTAGE_OFFSET, "%s:    voltage_indicator : 0x%2.2x\n");
    const unsigned char* gps = st + CD11_STATUS_GPS_TIME_OFFSET;
    // The GPS time text and the 4-byte drift print only when their whole width lies inside the
    // status block.
    if (size >= CD11_STATUS_GPS_TIME_OFFSET + CD11_TIME_TEXT_LENGTH) {
        myprint(file, "%s:    last_gps_time     : %s (%s)\n", prefix, hexBytes(gps, CD11_TIME_TEXT_LENGTH).c_str(),
                printableForm(reinterpret_cast<const char*>(gps), CD11_TIME_TEXT_LENGTH).c_str());
    }
    const unsigned char* drift = st + CD11_STATUS_CLOCK_DRIFT_OFFSET;
    if (size >= CD11_STATUS_CLOCK_DRIFT_OFFSET + 4) {
        myprint(file, "%s:    clock_drift       : %2.2x %2.2x %2.2x %2.2x (%d)\n", prefix, drift[0], drift[1], drift[2],
                drift[3], static_cast<int32_t>(be32_get(drift)));
    }
}

// A fixed-width text of a subframe, up to its first NUL, in printable form.
std::string subText(const unsigned char* p, size_t width) {
    // strnlen stops at the width, so a name with no NUL does not run into the next field.
    const char* c = reinterpret_cast<const char*>(p);
    return printableForm(c, strnlen(c, width));
}

// Dumps one subframe of the size bytes at sub; returns false when it ended early.
bool showSubframe(FILE* file, const char* prefix, const unsigned char* sub, int64_t size) {
    myprint(file, "%s: New CD11S packet\n", prefix);
    // The cursor first spans everything the caller allows: the rest of the packet, or the
    // announced length clamped to it.
    PktCursor s(sub, size);
    int32_t channelLength = 0;
    if (!showInt(file, prefix, "%s: channel_length       : %2.2x %2.2x %2.2x %2.2x (%d)\n", "channel_length", s,
                 &channelLength)) {
        return false;
    }
    // The subframe ends 4 + channel_length bytes after its start (or at the packet's end).
    if (channelLength >= 0 && channelLength < s.remaining()) {
        s = PktCursor(sub, s.position() + channelLength);
        s.seek(CD11_SUB_AUTH_OFFSET_OFFSET);
    }
    if (!showInt(file, prefix, "%s: authentication_offset: %2.2x %2.2x %2.2x %2.2x (%d)\n", "authentication_offset", s,
                 nullptr)) {
        return false;
    }
    constexpr int kDescriptionAndTime = CD11_SUB_DESCRIPTION_SIZE + CD11_TIME_TEXT_LENGTH;
    // Description and time stamp are read directly from sub at fixed offsets. This check, made at
    // the cursor's position, is what keeps those fixed-offset reads inside the bounded region.
    if (!s.has(kDescriptionAndTime)) {
        missing(file, prefix, "channel_description and time_stamp", kDescriptionAndTime, s.remaining());
        return false;
    }
    const unsigned char* names = sub + CD11_SUB_NAMES_OFFSET;
    myprint(file, "%s: channel_description  : %s\n", prefix,
            hexBytes(sub + CD11_SUB_DESCRIPTION_OFFSET, CD11_SUB_DESCRIPTION_SIZE).c_str());
    myprint(file, "%s:    authentication    : %d\n", prefix, sub[CD11_SUB_AUTHENTICATION_OFFSET]);
    myprint(file, "%s:    compression       : %d\n", prefix, sub[CD11_SUB_COMPRESSION_OFFSET]);
    myprint(file, "%s:    sensor_type       : %d\n", prefix, sub[CD11_SUB_SENSOR_TYPE_OFFSET]);
    myprint(file, "%s:    option_flag       : %d\n", prefix, sub[CD11_SUB_OPTION_FLAG_OFFSET]);
    myprint(file, "%s:    site_name         : %s\n", prefix, subText(names, CD11_SITE_NAME_SIZE).c_str());
    myprint(file, "%s:    channel_name      : %s\n", prefix,
            subText(names + CD11_SITE_NAME_SIZE, CD11_CHANNEL_NAME_SIZE).c_str());
    myprint(file, "%s:    location_name     : %s\n", prefix,
            subText(names + CD11_SITE_NAME_SIZE + CD11_CHANNEL_NAME_SIZE, CD11_LOCATION_NAME_SIZE).c_str());
    myprint(file, "%s:    data_format       : %s\n", prefix,
            subText(sub + CD11_SUB_DATA_FORMAT_OFFSET, CD11_DATA_FORMAT_SIZE).c_str());
    myprint(file, "%s:    calib             : %f\n", prefix,
            static_cast<double>(befloat_get(sub + CD11_SUB_CALIB_OFFSET)));
    myprint(file, "%s:    calper            : %f\n", prefix,
            static_cast<double>(befloat_get(sub + CD11_SUB_CALPER_OFFSET)));
    const unsigned char* ts = sub + CD11_SUB_TIME_STAMP_OFFSET;
    myprint(file, "%s: time_stamp           : %s (%s)\n", prefix, hexBytes(ts, CD11_TIME_TEXT_LENGTH).c_str(),
            printableForm(reinterpret_cast<const char*>(ts), CD11_TIME_TEXT_LENGTH).c_str());
    // Moves past the fixed-offset fields to the next 4-byte integer. The seek result is not
    // tested, because the has() check above already covered these bytes.
    s.seek(CD11_SUB_TIME_LENGTH_OFFSET);

    int32_t statusSize = 0;
    if (!showInt(file, prefix, "%s: subframe_time_length : %2.2x %2.2x %2.2x %2.2x (%d)\n", "subframe_time_length", s,
                 nullptr) ||
        !showInt(file, prefix, "%s: samples              : %2.2x %2.2x %2.2x %2.2x (%d)\n", "samples", s, nullptr) ||
        !showInt(file, prefix, "%s: channel_status_size  : %2.2x %2.2x %2.2x %2.2x (%d)\n", "channel_status_size", s,
                 &statusSize)) {
        return false;
    }
    // statusSize comes from the data. A negative or too-large value fails has() and ends the dump
    // with a report, instead of giving hexBytes a bad count.
    if (!s.has(statusSize)) {
        missing(file, prefix, "channel_status_data", statusSize, s.remaining());
        return false;
    }
    myprint(file, "%s: channel_status_data  : %s\n", prefix, hexBytes(s.here(), statusSize).c_str());
    // The status parts get the same statusSize bound, so showStatusParts never looks past the
    // block.
    showStatusParts(file, prefix, s.here(), statusSize);
    s.skip(statusSize);

    int32_t dataSize = 0;
    if (!showInt(file, prefix, "%s: data_size            : %2.2x %2.2x %2.2x %2.2x (%d)\n", "data_size", s,
                 &dataSize)) {
        return false;
    }
    if (!s.has(dataSize)) {
        missing(file, prefix, "channel_data", dataSize, s.remaining());
        return false;
    }
    showHexLines(file, prefix, "%s: channel_data         : %s\n", s.here(), dataSize);
    // Channel data is padded to a multiple of 4. For a dataSize of 5 the cursor moves 8 bytes. The
    // 64-bit sum cannot overflow for any int32 size.
    int64_t padded = (static_cast<int64_t>(dataSize) + 3) / 4 * 4;
    // The printed data fit, but its fill may not. That case is reported separately, after the data
    // has already been shown.
    if (!s.skip(padded)) {
        missing(file, prefix, "channel_data with its fill", padded, s.remaining());
        return false;
    }

    int32_t authSize = 0;
    if (!showInt(file, prefix, "%s: subframe_count       : %2.2x %2.2x %2.2x %2.2x (%d)\n", "subframe_count", s,
                 nullptr) ||
        !showInt(file, prefix, "%s: authentication_key   : %2.2x %2.2x %2.2x %2.2x (%d)\n", "authentication_key", s,
                 nullptr) ||
        !showInt(file, prefix, "%s: authentication_size  : %2.2x %2.2x %2.2x %2.2x (%d)\n", "authentication_size", s,
                 &authSize)) {
        return false;
    }
    // The authentication value is the last field, so a subframe that holds it completely returns
    // true.
    if (!s.has(authSize)) {
        missing(file, prefix, "authentication_value", authSize, s.remaining());
        return false;
    }
    showHexLines(file, prefix, "%s: authentication_value : %s\n", s.here(), authSize);
    return true;
}

// One group of a channel string (10 bytes, or the shorter filler at the end).
void showChannelGroup(FILE* file, const char* prefix, bool first, const unsigned char* g, int64_t n) {
    // A slice starting at or past n is an empty name. A slice reaching past n is cut to what the
    // group holds, so the shorter final group never reads beyond its n bytes.
    auto part = [&](int64_t from, int64_t width) {
        if (from >= n) return std::string();
        return subText(g + from, static_cast<size_t>(n - from < width ? n - from : width));
    };
    const char* format = first ? "%s: channel_string       : %s ('%s', '%s', '%s')\n"
                               : "%s:                        %s ('%s', '%s', '%s')\n";
    constexpr int kChannelAt = CD11_SITE_NAME_SIZE;
    constexpr int kLocationAt = kChannelAt + CD11_CHANNEL_NAME_SIZE;
    myprint(file, format, prefix, hexBytes(g, n).c_str(), part(0, CD11_SITE_NAME_SIZE).c_str(),
            part(kChannelAt, CD11_CHANNEL_NAME_SIZE).c_str(), part(kLocationAt, CD11_LOCATION_NAME_SIZE).c_str());
}

// The length of a subframe at p as its channel_length announces it (4 when it is negative).
int64_t announcedSubframe(const char* p) {
    // The length is read as a signed big-endian 32-bit value.
    int32_t length = static_cast<int32_t>(be32_get(p + CD11_SUB_CHANNEL_LENGTH_OFFSET));
    // Adds the 4 bytes of the channel_length field itself. A zero or negative length yields just
    // 4, so callers that step through subframes always move forward.
    return 4 + (length > 0 ? static_cast<int64_t>(length) : 0);
}

// ------------------------------------------------------------------ content printers

struct Show {
    // Carries the arguments of one showPktMatch call to the per-content printers.
    int pktid;
    const char* srcname;
    double time;
    const char* packet;
    int nbytes;
    FILE* file;
    const char* match;
    int mode;
};

// The channel filter of one call: compiled once, matched against "sta_chan" as a whole.
class ChannelFilter {
public:
    // A null or empty pattern leaves the filter inactive, and then every channel passes.
    explicit ChannelFilter(const char* match) {
        if (match == nullptr || *match == '\0') return;
        // Anchoring at both ends makes the pattern match the whole "sta_chan" text. "BH.*" then
        // passes "BHZ_x" only if the whole text fits, and "AB.*_BHZ" passes "ABC_BHZ" but not
        // "XABC_BHZ".
        std::string whole = std::string("^(") + match + ")$";
        m_active = true;
        m_valid = regcomp(&m_regex, whole.c_str(), REG_EXTENDED | REG_NOSUB) == 0;
        if (!m_valid) msglog_complain(0, "showPktMatch: channel filter '%s' is not a regular expression", match);
    }
    // regfree is called only for a pattern that compiled, matching regcomp's success.
    ~ChannelFilter() {
        if (m_valid) regfree(&m_regex);
    }
    ChannelFilter(const ChannelFilter&) = delete;
    ChannelFilter& operator=(const ChannelFilter&) = delete;
    bool passes(const std::string& text) const {
        if (!m_active) return true;
        // An active filter whose pattern did not compile passes nothing, so a bad pattern hides
        // every channel instead of showing all.
        return m_valid && regexec(&m_regex, text.c_str(), 0, nullptr, 0) == 0;
    }

private:
    regex_t m_regex{};
    bool m_active = false;
    bool m_valid = false;
};

bool isCd1(const Packet* pkt) {
    // The suffix is compared as a bounded field, so an unterminated suffix array is read only to
    // its declared size.
    std::string suffix = field(pkt->parts.src_suffix);
    return suffix == "CD1" || suffix == "CD1S";
}

void showCd1Flags(FILE* file, const PktChannel* achan) {
    // iuser1 and iuser2 each hold a flag of 0 or 1. Any other value is printed as invalid and the
    // line still continues.
    switch (achan->iuser1) {
    case 0: std::fprintf(file, "not compressed, "); break;
    case 1: std::fprintf(file, "compressed, "); break;
    default: std::fprintf(file, "invalid compression flag: %d, ", achan->iuser1); break;
    }
    switch (achan->iuser2) {
    case 0: std::fprintf(file, "not signed\n"); break;
    case 1:
        std::fprintf(file, "signed:\n");
        // A signed channel shows exactly kSignatureBytes of cuser2.
        dump_hex(file, achan->cuser2, kSignatureBytes);
        break;
    default: std::fprintf(file, "invalid signed flag: %d\n", achan->iuser2); break;
    }
    // cuser1 holds the 4-byte status word in big-endian order, decoded by showStatusWord.
    showStatusWord(file, reinterpret_cast<const unsigned char*>(achan->cuser1));
}

void showSamples(FILE* file, const PktChannel* achan, int wanted, bool floats) {
    // The count is capped by nsamp, by the caller's wanted count, and by datasz when that is
    // positive. With no data, or a negative count, only an empty tab-started line is printed.
    int n = achan->nsamp < wanted ? achan->nsamp : wanted;
    if (achan->data == nullptr || n < 0) n = 0;
    if (achan->datasz > 0 && n > achan->datasz) n = achan->datasz;
    std::fprintf(file, "\t");
    for (int i = 0; i < n; ++i) {
        // Starts a new tab-indented line every kSamplesPerLine samples. 25 samples give lines of
        // 10, 10 and 5.
        if (i > 0 && i % kSamplesPerLine == 0) std::fprintf(file, "\n\t");
        if (floats) {
            float f;
            // In float packets the data array holds float bit patterns in int slots. memcpy
            // reinterprets the bits without converting the value.
            std::memcpy(&f, &achan->data[i], sizeof f);
            std::fprintf(file, " %10g", static_cast<double>(f));
        } else {
            std::fprintf(file, " %8d", achan->data[i]);
        }
    }
    std::fprintf(file, "\n");
}

void showChannel(const Show& s, const Packet* pkt, int index, const PktChannel* achan, bool floats) {
    // The start time passes through nearest_whole at a scale of 1e5 and is scaled back before
    // printing.
    double t = nearest_whole(achan->time * 100000.0) * 0.00001;
    double end = t;
    // The end time is computed only for a positive, finite sample rate. Otherwise the line shows
    // the start time twice.
    if (achan->samprate > 0.0 && std::isfinite(achan->samprate)) end = t + achan->nsamp / achan->samprate;
    std::fprintf(s.file, "    %2d : %-8s %-8s %-8s %-8s %6.3f/s calib=%12.8g calper=%6.3f segtype=%s %d samps %s - %s",
                 index, field(achan->net).c_str(), field(achan->sta).c_str(), field(achan->chan).c_str(),
                 field(achan->loc).c_str(), achan->samprate, achan->calib, achan->calper, field(achan->segtype).c_str(),
                 achan->nsamp, microTimeText(t, "%a %Y-%j %b %d %k:%M:%S").c_str(),
                 microTimeText(end, "%k:%M:%S").c_str());
    if (FullPrecision) {
        std::fprintf(s.file, " (%17.7f)\n", achan->time);
    } else {
        std::fprintf(s.file, "\n");
    }
    if (isCd1(pkt)) showCd1Flags(s.file, achan);
    // PKT_NOSAMPLES stops after the header and CD-1 flags. PKT_PEEK shows at most kPeekSamples
    // samples, and the other modes show all nsamp, each further capped by showSamples.
    if (s.mode == PKT_NOSAMPLES) return;
    showSamples(s.file, achan, s.mode == PKT_PEEK ? kPeekSamples : achan->nsamp, floats);
}

void showCd11Frames(const Show& s, const Packet* pkt) {
    std::string suffix = field(pkt->parts.src_suffix);
    // Only packets with a CD11 or CD11S source suffix have frames to dump.
    if (suffix != "CD11" && suffix != "CD11S") return;
    PacketView view(s.packet, s.nbytes);
    if (suffix == "CD11S") {
        // A CD11S packet is a fixed header followed by one subframe. A packet no longer than that
        // header prints nothing more.
        if (view.nbytes() > CD11S_PKT_HEADER_SIZE) {
            cd11s_show_bounded(s.file, view.data() + CD11S_PKT_HEADER_SIZE, view.nbytes() - CD11S_PKT_HEADER_SIZE,
                               kSubframePrefix);
        }
        return;
    }
    const char* body = nullptr;
    int bodyBytes = 0;
    // A CD11 frame is unstuffed to find its body. A failure is logged and the frame dump is
    // skipped.
    if (cd11_unstuff_frame(view.data(), view.nbytes(), &body, &bodyBytes) != 0) {
        msglog_complain(0, "cd11_unstuff_frame() error.\n");
        return;
    }
    // The body is dumped within bodyBytes, so the dump cannot read past what unstuffing reported.
    cd11_show_bounded(s.file, body, bodyBytes, kSubframePrefix);
}

void showWaveform(const Show& s, const Packet* pkt, bool floats) {
    // CD-1 waveform packets can carry a weather text, printed in printable form.
    if (isCd1(pkt) && pkt->string != nullptr) {
        std::fprintf(s.file, "weather: %s\n", printableForm(pkt->string).c_str());
    }
    ChannelFilter filter(s.match);
    // The loop stops at whichever of nchannels and the list's count is smaller, so a mismatch
    // between them never indexes past the list.
    for (int i = 0; i < pkt->nchannels && i < list_count(pkt->channels); ++i) {
        const PktChannel* achan = static_cast<const PktChannel*>(list_get(pkt->channels, i));
        if (achan == nullptr) continue;
        if (!filter.passes(field(achan->sta) + "_" + field(achan->chan))) continue;
        showChannel(s, pkt, i, achan, floats);
    }
    // Float packets are not dumped as CD-1.1 frames. Only integer waveform packets reach
    // showCd11Frames.
    if (!floats) showCd11Frames(s, pkt);
}

void showParameterTree(const Show& s, Pf* pf) {
    // PKT_NOSAMPLES and a missing tree print nothing beyond the header line.
    if (s.mode == PKT_NOSAMPLES || pf == nullptr) return;
    if (s.mode != PKT_PEEK) {
        parm_write_stream(s.file, pf);
        return;
    }
    Tbl* keys = parm_keys(pf);
    long n = list_count(keys);
    for (long i = 0; i < n; ++i) {
        // Keys print four to a line. With 6 keys the first line holds 4 and the second 2, the last
        // key ending its line early.
        if (i % kPeekKeysPerLine == 0) std::fprintf(s.file, "    ");
        std::fprintf(s.file, " %-15s", static_cast<const char*>(list_get(keys, i)));
        if (i % kPeekKeysPerLine == kPeekKeysPerLine - 1 || i == n - 1) std::fprintf(s.file, "\n");
    }
    // Frees the list but not its elements, since the null second argument passes no element free
    // routine.
    list_free(keys, nullptr);
}

void showText(const Show& s, const Packet* pkt) {
    std::fprintf(s.file, "    string packet\n");
    if (pkt->string == nullptr) return;
    std::string text(pkt->string);
    if (s.mode == PKT_PEEK) {
        // In PKT_PEEK the text is cut to kPeekTextChars. A longer text gets an ellipsis line
        // appended before the line limit is applied.
        bool longer = text.size() > kPeekTextChars;
        text.resize(longer ? kPeekTextChars : text.size());
        if (longer) text += "\n\t...\n";
        size_t cut = std::string::npos;
        size_t at = 0;
        // Finds the third newline. When found, the text ends just before it, leaving at most three
        // lines. A text with fewer newlines stays whole.
        for (int line = 0; line < kPeekTextLines; ++line) {
            at = text.find('\n', line == 0 ? 0 : at + 1);
            if (at == std::string::npos) break;
            if (line == kPeekTextLines - 1) cut = at;
        }
        if (cut != std::string::npos) text.resize(cut);
    }
    std::fprintf(s.file, "    '%s'\n", text.c_str());
}

void showStash(const Show& s, const Packet* pkt) {
    std::fprintf(s.file, "    stash packet\n");
    const char* text = pkt->string;
    // A negative string_size counts as an empty stash.
    long size = pkt->string_size > 0 ? pkt->string_size : 0;
    if (text == nullptr) return;
    if (s.mode == PKT_UNSTUFF) {
        // PKT_UNSTUFF shows the stash up to its first NUL or its size, in printable form.
        std::fprintf(s.file, "%s\n", printableForm(text, strnlen(text, static_cast<size_t>(size))).c_str());
        return;
    }
    if (s.mode == PKT_NOSAMPLES) return;
    bool printable = size >= kStashProbe;
    for (int i = 0; printable && i < kStashProbe; ++i) printable = isPrintable(static_cast<unsigned char>(text[i]));
    if (printable) {
        // The precision caps output at kStashLine characters, of which the probe found all
        // printable.
        std::fprintf(s.file, "%.*s\n", kStashLine, text);
    } else {
        dump_hex(s.file, text, size < kPeekBytes ? size : kPeekBytes);
    }
}

void showFragment(const Show& s, const Packet* pkt) {
    std::string id = field(pkt->parts.src_subcode);
    // Only the part of the subcode before the first '/' is shown as the id.
    std::fprintf(s.file, "    id       = %s\n", id.substr(0, id.find('/')).c_str());
    std::fprintf(s.file, "    sequence = %8d\n", pkt->string_size);
    // A sequence of 0 marks the first fragment, which also carries the filename and the mode. When
    // dfile_size is not positive, the name is measured with strnlen, at most 64 bytes.
    if (pkt->string_size == 0) {
        size_t n = pkt->dfile == nullptr ? 0
                   : pkt->dfile_size > 0 ? static_cast<size_t>(pkt->dfile_size)
                                         : strnlen(pkt->dfile, 64);
        std::fprintf(s.file, "    filename   = %s\n", printableForm(pkt->dfile, n).c_str());
        std::fprintf(s.file, "    mode       = %8o\n", static_cast<unsigned>(pkt->nchannels));
    }
    std::fprintf(s.file, "    digest   = ");
    // The digest is printed only when the packet has a string, and exactly kDigestBytes bytes of
    // it are shown.
    for (int i = 0; pkt->string != nullptr && i < kDigestBytes; ++i) {
        std::fprintf(s.file, "%02x", static_cast<unsigned char>(pkt->string[i]));
    }
    // A fragment with no data bytes is reported as the trailer.
    if (pkt->dfile_size != 0) {
        std::fprintf(s.file, "    ndata    = %8d\n", pkt->dfile_size);
    } else {
        std::fprintf(s.file, "    *trailer packet*\n");
    }
    if (s.mode == PKT_PEEK) dump_hex(s.file, s.packet, s.nbytes < kPeekBytes ? s.nbytes : kPeekBytes);
}

// One field of a database record: its name and its text.
struct DbField {
    // A name and text copied into strings, so they stay valid after the database layer's buffers
    // are released.
    std::string name;
    std::string text;
};

// The fields of the record that differ from the table's null record (in this database
// layer every field of the null record is empty).
std::vector<DbField> changedFields(Dbptr db) {
    std::vector<DbField> fields;
    long count = 0;
    // A failed count query yields no fields, and the record then shows just its table line.
    if (tabdb_query(db, TABDB_FIELD_COUNT, &count) != 0) return fields;
    for (long i = 0; i < count; ++i) {
        Dbptr f = db;
        f.field = static_cast<int>(i);
        const char* name = nullptr;
        char* text = nullptr;
        // A field is kept only when both queries succeed and its text is non-empty. Per the
        // comment above, that means it differs from the null record.
        if (tabdb_query(f, TABDB_FIELD_NAME, &name) == 0 && tabdb_query(f, TABDB_FIELD_TEXT, &text) == 0 &&
            text != nullptr && *text != '\0') {
            fields.push_back({name != nullptr ? name : "", text});
        }
        // The text from TABDB_FIELD_TEXT is freed on every pass, whether it was kept or not.
        // free(nullptr) does nothing.
        std::free(text);
    }
    return fields;
}

// The record through the database layer: its table's name, then "name = 'text'" for every
// field that differs from the null record. PKT_PEEK first lists those fields' names, each
// padded or cut to the field's size (the length of its text here), until the sizes pass 100,
// and then shows the fields up to the one where that list stopped.
void showDbRecord(const Show& s, const Packet* pkt) {
    constexpr size_t kPeekWidth = 100;
    const char* table = nullptr;
    // A record whose table name cannot be queried prints nothing at all.
    if (tabdb_query(pkt->db, TABDB_TABLE_NAME, &table) != 0 || table == nullptr) return;
    std::fprintf(s.file, "    Table %s\n", table);
    std::vector<DbField> fields = changedFields(pkt->db);
    size_t shown = fields.size();
    if (s.mode == PKT_PEEK) {
        size_t total = 0;
        for (size_t i = 0; i < fields.size(); ++i) {
            int size = static_cast<int>(fields[i].text.size());
            total += static_cast<size_t>(size);
            // The running total of text lengths is checked before printing. The field that pushes
            // it past 100 is not listed, but shown = i + 1 still includes it among the fields
            // printed below. With texts of 60, 30 and 20 characters, two names are listed and
            // three fields are shown.
            if (total > kPeekWidth) {
                shown = i + 1;
                break;
            }
            std::fprintf(s.file, "%-*.*s ", size, size, fields[i].name.c_str());
        }
    }
    for (size_t i = 0; i < shown; ++i) {
        std::fprintf(s.file, "    %s = '%s'\n", fields[i].name.c_str(), fields[i].text.c_str());
    }
}

void showDatabaseRow(const Show& s, const Packet* pkt) {
    std::fprintf(s.file, "    database row\n");
    showDbRecord(s, pkt);
    if (pkt->dfile != nullptr) {
        std::fprintf(s.file, "dfile:\n");
        // The dfile is written raw, dfile_size bytes, with a non-positive size writing nothing.
        std::fwrite(pkt->dfile, 1, pkt->dfile_size > 0 ? static_cast<size_t>(pkt->dfile_size) : 0, s.file);
        std::fprintf(s.file, "\n");
    }
}

using ShowUserFn = int (*)(int, const char*, double, const char*, int, Packet*, FILE*, int);

void showUndecoded(const Show& s, Packet* pkt) {
    // A user method named showPkt_User, when one is found, handles every packet unstuffPkt could
    // not decode, and the built-in report is skipped.
    auto user = reinterpret_cast<ShowUserFn>(find_user_method("showPkt_User"));
    if (user != nullptr) {
        user(s.pktid, s.srcname, s.time, s.packet, s.nbytes, pkt, s.file, s.mode);
        return;
    }
    if (msglog_mark() > 0) {
        msglog_complain(0, "%s", kCannotUnstuff);
    } else {
        std::fprintf(s.file, "%s", kCannotUnstuff);
    }
    std::fprintf(s.file, "%s %s %s %d %.7f\n", "#lumo", "x", s.srcname, s.nbytes, s.time);
    // PKT_PEEK adds a hex dump of at most kPeekBytes of the raw packet.
    if (s.mode == PKT_PEEK) dump_hex(s.file, s.packet, s.nbytes < kPeekBytes ? s.nbytes : kPeekBytes);
    // For a parameter-file source, the uncompiled text, if any, goes to stderr to help show why
    // decoding failed.
    if (text_contains(s.srcname, "/pf/")) {
        msglog_complain(0, "%s", kCannotUnstuff);
        if (pkt != nullptr && pkt->string != nullptr) {
            std::fprintf(stderr, "uncompiled pf string:\n%s\n\n", printableForm(pkt->string).c_str());
        }
    }
}

void showDecoded(const Show& s) {
    Packet* pkt = nullptr;
    // unstuffPkt decodes into a Packet of this call's own, freed at the end of showDecoded. Its
    // return value selects the printer.
    int content = unstuffPkt(s.srcname, s.time, s.packet, s.nbytes, &pkt);
    switch (content) {
    case Pkt_wf: showWaveform(s, pkt, false); break;
    case Pkt_float: showWaveform(s, pkt, true); break;
    case Pkt_st:
        std::fprintf(s.file, "    status packet\n");
        // Status packets are always dumped in full, whatever the mode.
        dump_hex(s.file, s.packet, s.nbytes);
        break;
    case Pkt_db: showDatabaseRow(s, pkt); break;
    case Pkt_pf:
        std::fprintf(s.file, "    parameter file data packet\n");
        showParameterTree(s, pkt->pf);
        break;
    case Pkt_cn:
        std::fprintf(s.file, "    control message packet\n");
        if (pkt->pf != nullptr) parm_write_stream(s.file, pkt->pf);
        break;
    case Pkt_rw:
        std::fprintf(s.file, "    raw data packet\n");
        // Raw packets are cut to kPeekBytes only in PKT_PEEK.
        dump_hex(s.file, s.packet, s.mode == PKT_PEEK && s.nbytes > kPeekBytes ? kPeekBytes : s.nbytes);
        break;
    case Pkt_ch: showText(s, pkt); break;
    case Pkt_stash: showStash(s, pkt); break;
    case Pkt_fl: showFragment(s, pkt); break;
    case Pkt_msg:
        std::fprintf(s.file, "    control message packet\n");
        std::fprintf(s.file, "Envelope\n");
        if (pkt->pf != nullptr) parm_write_stream(s.file, pkt->pf);
        std::fprintf(s.file, "%s\n", pkt->string != nullptr ? pkt->string : "");
        break;
    default: showUndecoded(s, pkt); break;
    }
    freePkt(pkt);
}

}  // namespace

// ------------------------------------------------------------------ the status word

const char* const setStatus[32] = {
    "signature at digitizer",
    "**error**",
    "**error**",
    "**error**",
    "**error**",
    "**error**",
    "**error**",
    "**error**",
    "**error**",
    "**error**",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "digitizer calibrator loopback on",
    "digitizer analog input shorted",
    "Intrasite communications buffer overflow",
    "GPS antenna or receiver off",
    "clock differential too large",
    "equipment moved",
    "authentication unit opened",
    "vault door open",
    "**error**",
    "**error**",
    nullptr,
    nullptr,
    "calibration signal",
    "data clipped by digitizer",
    "zeroed data from digitizer",
    "dead channel from digitizer",
};

// The 32 names correspond to bits 0 to 31. A null entry marks a bit that is never printed.
void showStatusWord(FILE* file, const unsigned char* status) {
    static const char* const kCalibrations[4] = {"pulse calibration", "step calibration", "sinewave calibration",
                                                 "random binary calibration"};
    constexpr int kCalibrationBit = 28;
    constexpr int kCalibrationShift = 26;
    constexpr int kVoltageShift = 10;
    // The status word is read as four big-endian bytes.
    uint32_t word = be32_get(status);
    // Set bits are reported from 31 down to 0.
    for (int bit = 31; bit >= 0; --bit) {
        if ((word >> bit & 1u) != 0 && setStatus[bit] != nullptr)
            std::fprintf(file, "bit #%2d: %s\n", bit, setStatus[bit]);
    }
    // When bit 28 is set, bits 26 and 27 choose the calibration kind. For 0x14000000, bits 28 and
    // 26 are set, so (word >> 26) & 3 is 1, giving "step calibration" after the "calibration
    // signal" line.
    if ((word >> kCalibrationBit & 1u) != 0) std::fprintf(file, "%s\n", kCalibrations[word >> kCalibrationShift & 3u]);
    // The digitizer voltage is the six bits 10 to 15 of the word.
    std::fprintf(file, "Digitizer Voltage: 0x%x\n", static_cast<unsigned>(word >> kVoltageShift & 0x3fu));
}

// ------------------------------------------------------------------ exported

void myprint(FILE* file, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // With a stream, the line is written directly. va_end runs on each path, since the argument
    // list is consumed once in either branch.
    if (file != nullptr) {
        std::vfprintf(file, format, args);
        va_end(args);
        return;
    }
    char* line = nullptr;
    // With a null stream, the line is formatted into a heap buffer and sent to the message log. A
    // failed format drops the line.
    if (vasprintf(&line, format, args) >= 0 && line != nullptr) {
        msglog_notify(0, "%s", line);
        std::free(line);
    }
    va_end(args);
}

int showPktFullPrecisionTime(int on) {
    int previous = FullPrecision;
    FullPrecision = on;
    return previous;
}

char* strshowPkt(int pktid, const char* srcname, double time, const char* packet, int nbytes) {
    // A packet whose first byte is 0xff is marked as a stash in the summary.
    bool stash = nbytes > 0 && packet != nullptr && static_cast<unsigned char>(packet[0]) == 0xff;
    char facts[kSummaryMax + 1];
    std::snprintf(facts, sizeof facts, "': %s : %d bytes%s", ydText(time).c_str(), nbytes, stash ? " *stash*" : "");
    char id[24];
    std::snprintf(id, sizeof id, "#%d '", pktid);
    // The name gives way to the facts: it is cut so that the whole line fits.
    std::string name = srcname != nullptr ? srcname : "";
    // The room left for the name is whatever kSummaryMax leaves after the id and facts. A longer
    // source name is cut to that length.
    size_t room = kSummaryMax - std::strlen(id) - std::strlen(facts);
    if (name.size() > room) name.resize(room);
    std::string line = id + name + facts;
    char* text = strdup(line.c_str());
    // Running out of memory ends the program through msglog_die. The returned text belongs to the
    // caller, who frees it.
    if (text == nullptr) msglog_die(MSGLOG_SYSERR, "strshowPkt: no memory for %zu bytes", line.size() + 1);
    return text;
}

void showPktMatch(int pktid, const char* srcname, double time, const char* packet, int nbytes, FILE* file,
                  const char* match, int mode) {
    // A null stream prints nothing. A null source name and a null packet or negative size are
    // normalised so that the summary and decoders see a well-formed empty case.
    if (file == nullptr) return;
    if (srcname == nullptr) srcname = "";
    if (packet == nullptr || nbytes < 0) nbytes = 0;
    char* summary = strshowPkt(pktid, srcname, time, packet, nbytes);
    std::fprintf(file, "%s\n", summary);
    std::free(summary);
    Show s{pktid, srcname, time, packet, nbytes, file, match, mode};
    // PKT_DUMP shows the whole raw packet in hex without decoding. PKT_TERSE shows only the
    // summary, and every other mode decodes.
    if (mode == PKT_DUMP) {
        std::fprintf(file, "%s %s %s %d %.7f\n", "#lumo", "x", srcname, nbytes, time);
        dump_hex(file, packet, nbytes);
    } else if (mode != PKT_TERSE) {
        showDecoded(s);
    }
    // Each call ends with a flush, so output from successive packets appears in order.
    std::fflush(file);
}

void showPkt(int pktid, const char* srcname, double time, const char* packet, int nbytes, FILE* file, int mode) {
    // Equivalent to showPktMatch with no channel filter, so every channel is shown.
    showPktMatch(pktid, srcname, time, packet, nbytes, file, nullptr, mode);
}

void cd11s_show_bounded(FILE* file, const char* subframe, long nbytes, const char* prefix) {
    if (prefix == nullptr) prefix = "";
    // A null subframe or negative size becomes an empty region, which reports the missing
    // channel_length and stops.
    if (subframe == nullptr || nbytes < 0) nbytes = 0;
    showSubframe(file, prefix, reinterpret_cast<const unsigned char*>(subframe), nbytes);
}

void cd11_show_bounded(FILE* file, const char* body, long nbytes, const char* prefix) {
    if (prefix == nullptr) prefix = "";
    if (body == nullptr || nbytes < 0) nbytes = 0;
    // Each body field is read through this cursor, so the dump stops with a report at the first
    // field that does not fit in nbytes.
    PktCursor s(body, nbytes);
    myprint(file, "%s: New CD11 packet\n", prefix);
    int32_t nchannels = 0;
    int32_t count = 0;
    if (!showInt(file, prefix, "%s: number_of_channels   : %2.2x %2.2x %2.2x %2.2x (%d)\n", "number_of_channels", s,
                 &nchannels) ||
        !showInt(file, prefix, "%s: frame_time_length    : %2.2x %2.2x %2.2x %2.2x (%d)\n", "frame_time_length", s,
                 nullptr)) {
        return;
    }
    if (!s.has(CD11_TIME_TEXT_LENGTH)) {
        missing(file, prefix, "nominal_time", CD11_TIME_TEXT_LENGTH, s.remaining());
        return;
    }
    myprint(file, "%s: nominal_time      : %s (%s)\n", prefix, hexBytes(s.here(), CD11_TIME_TEXT_LENGTH).c_str(),
            printableForm(reinterpret_cast<const char*>(s.here()), CD11_TIME_TEXT_LENGTH).c_str());
    s.skip(CD11_TIME_TEXT_LENGTH);
    if (!showInt(file, prefix, "%s: channel_string_count : %2.2x %2.2x %2.2x %2.2x (%d)\n", "channel_string_count", s,
                 &count)) {
        return;
    }
    // The string area is taken as count + count % 4 bytes (10 gives 12), the same reckoning
    // cd11AnnouncedBody uses. A non-positive count gives none.
    int64_t strings = count > 0 ? static_cast<int64_t>(count) + count % 4 : 0;
    // A negative count is reported as missing, since it names no size the body can hold.
    if (count < 0 || !s.has(strings)) {
        missing(file, prefix, "channel_string", strings, s.remaining());
        return;
    }
    // Strings are shown in groups of CD11_CHANNEL_STRING_SIZE bytes. A final shorter group shows
    // only its bytes.
    for (int64_t at = 0; at < strings; at += CD11_CHANNEL_STRING_SIZE) {
        int64_t n = strings - at < CD11_CHANNEL_STRING_SIZE ? strings - at : CD11_CHANNEL_STRING_SIZE;
        showChannelGroup(file, prefix, at == 0, s.here() + at, n);
    }
    s.skip(strings);
    for (int32_t j = 0; j < nchannels; ++j) {
        myprint(file, "%s: sub-channel frame    : %d\n", prefix, j);
        if (!s.has(4)) {
            missing(file, prefix, "channel_length", 4, s.remaining());
            return;
        }
        // Each subframe's size is its announced length capped to what is left of the body. The
        // dump never passes the body even when a length claims more.
        int64_t length = announcedSubframe(reinterpret_cast<const char*>(s.here()));
        int64_t size = s.remaining() < length ? s.remaining() : length;
        // A subframe that ended early stops the whole frame, because later subframes could no
        // longer be located.
        if (!showSubframe(file, prefix, s.here(), size)) return;
        s.skip(size);
    }
}

int64_t cd11AnnouncedBody(const char* body) {
    // The channel count and string count are read from fixed body offsets as big-endian values.
    int32_t n = static_cast<int32_t>(be32_get(body + CD11_BODY_NCHANNELS_OFFSET));
    int32_t count = static_cast<int32_t>(be32_get(body + CD11_BODY_CHANNEL_STRING_COUNT_OFFSET));
    int64_t pos = CD11_BODY_CHANNEL_STRINGS_OFFSET + (count > 0 ? static_cast<int64_t>(count) + count % 4 : 0);
    // Adds each subframe's announced length in turn, 4 or more each, to find where the body ends.
    for (int32_t j = 0; j < n; ++j) pos += announcedSubframe(body + pos);
    return pos;
}

void cd11_show(FILE* file, const char* body, const char* prefix) {
    if (body == nullptr) return;
    // The body's bound comes from its own announced lengths.
    cd11_show_bounded(file, body, static_cast<long>(cd11AnnouncedBody(body)), prefix);
}

void cd11s_show(FILE* file, const char* subframe, const char* prefix) {
    if (subframe == nullptr) return;
    // The subframe's bound is its own announced length plus the 4-byte length field.
    cd11s_show_bounded(file, subframe, static_cast<long>(announcedSubframe(subframe)), prefix);
}
