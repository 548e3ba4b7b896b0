// CD11 lumo packets: building them from a CD-1.1 data-frame body, finding the body in
// them, listing a body's channels, and the CD-1.1 time text.

#include "Pkt.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "PktCursor.h"
#include "keld/byteorder.h"
#include "keld/ktime.h"
#include "keld/msglog.h"

namespace {

// A body must hold at least these 4 bytes, its channel count, before cd11_stuff reads that count.
constexpr int kBodyNchannelsSize = 4;
constexpr char kNameSeparator = '_';
// Segment type written into a channel record when a seed code has no second word.
constexpr const char* kNoSegtype = "-";

// ---------------------------------------------------------------- calendar arithmetic

constexpr int64_t kSecondsPerDay = 86400;
// Millisecond units let cd11_epoch2utc round once and then take every field apart with integer
// division.
constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kMsPerMinute = 60 * kMsPerSecond;
constexpr int64_t kMsPerHour = 60 * kMsPerMinute;
constexpr int64_t kMsPerDay = 24 * kMsPerHour;
// Only years with exactly four digits fit the YYYY field of the time text.
constexpr int kMinTextYear = 1000;
constexpr int kMaxTextYear = 9999;
// Beyond this many seconds from the epoch no year fits in four digits.
constexpr double kMaxEpochMagnitude = 4.0e11;

// Division that rounds toward minus infinity, so times before 1970 land on the earlier day:
// floorDiv(-500, 86400000) gives q = 0 and remainder -500, the signs differ, so -1 is returned.
int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days from 1970-01-01 to 1 January of the year (keld's calendar).
int64_t daysToYear(int64_t year) { return days_from_civil(year, 1, 1); }

// The year and the day of year (from 1) of a day counted from 1970-01-01.
void yearAndDay(int64_t days, int& year, int& doy) {
    // Only the year is wanted from civil_from_days; the day of year is recomputed as the distance
    // from 1 January plus one, e.g. 1 January itself gives 1.
    long long y = 0;
    int month = 0, day = 0;
    civil_from_days(days, &y, &month, &day);
    year = static_cast<int>(y);
    doy = static_cast<int>(days - days_from_civil(y, 1, 1)) + 1;
}

// ---------------------------------------------------------------- time text parsing

// Positions in "YYYYDDD HH:MM:SS.mmm".
constexpr int kYearPos = 0, kYearDigits = 4;
// The day of year takes the three characters after the four-digit year, and the separator after
// them is overwritten with a blank by cd11_utc2epoch before parsing.
constexpr int kDayPos = 4, kDayDigits = 3;
constexpr int kDaySeparatorPos = 7;
constexpr int kHourPos = 8, kMinutePos = 11, kSecondPos = 14, kFieldDigits = 2;
constexpr int kHourColonPos = 10, kMinuteColonPos = 13, kPointPos = 16;
constexpr int kMilliPos = 17, kMilliDigits = 3;
// Allowing 60 lets a leap second through; it is added as 60 seconds and so reads as the next
// minute's first second.
constexpr int kMaxHour = 23, kMaxMinute = 59, kMaxSecond = 60;  // 60: a leap second

// The number written with exactly `digits` decimal digits at text[pos], or -1.
int digitsAt(const char* text, int pos, int digits) {
    // Any non-digit, including a sign or blank, makes the whole field -1, which the range checks
    // of parseTimeText then reject.
    int value = 0;
    for (int i = 0; i < digits; ++i) {
        unsigned char c = static_cast<unsigned char>(text[pos + i]);
        if (!std::isdigit(c)) return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Writes value as exactly `digits` decimal digits (zero-padded) at out.
void putDigits(char* out, int value, int digits) {
    // Digits are written from the right, so a value too wide for the field keeps only its low
    // digits; callers keep every value within its width.
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// Epoch seconds of a 20-character time text whose eighth character is a blank; false
// when a field is not made of digits or lies outside its range.
bool parseTimeText(const char* text, double* epoch) {
    // The punctuation is checked before any digits, so a text with the wrong shape fails without
    // parsing its fields.
    if (text[kHourColonPos] != ':' || text[kMinuteColonPos] != ':' || text[kPointPos] != '.') return false;
    int year = digitsAt(text, kYearPos, kYearDigits);
    int doy = digitsAt(text, kDayPos, kDayDigits);
    int hour = digitsAt(text, kHourPos, kFieldDigits);
    int minute = digitsAt(text, kMinutePos, kFieldDigits);
    int second = digitsAt(text, kSecondPos, kFieldDigits);
    int milli = digitsAt(text, kMilliPos, kMilliDigits);
    // A -1 day of year is not tested here because the range check below rejects anything under 1.
    if (year < 0 || hour < 0 || minute < 0 || second < 0 || milli < 0) return false;
    // The upper bound follows the year, so day 366 is valid only in a leap year.
    if (doy < 1 || doy > (is_leap_year(year) ? 366 : 365)) return false;
    if (hour > kMaxHour || minute > kMaxMinute || second > kMaxSecond) return false;
    // Worked example: "2024001 00:00:01.250" gives daysToYear(2024) = 19723, so 19723 * 86400 + 1
    // = 1704067201 seconds, plus 0.25 from the milliseconds.
    int64_t wholeSeconds = (daysToYear(year) + doy - 1) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
    *epoch = static_cast<double>(wholeSeconds) + milli / 1000.0;
    return true;
}

// ---------------------------------------------------------------- seed codes

struct NameParts {
    // Views into the caller's text; they are only valid while that text lives.
    std::string_view net, sta, chan, loc;
};

// Splits a name word at its underscores into network, station, channel and location;
// missing parts stay empty, parts after the fourth are ignored.
NameParts splitNameWord(std::string_view word) {
    NameParts parts;
    // The four outputs are filled in order, so a word with fewer underscores leaves the trailing
    // parts empty and a fifth part is never read.
    std::string_view* outputs[] = {&parts.net, &parts.sta, &parts.chan, &parts.loc};
    size_t start = 0;
    for (std::string_view* out : outputs) {
        // After the last separator, start is one past the end; e.g. "IU_ANMO_BHZ" sets start to 12
        // after BHZ, the loop stops and loc stays empty.
        if (start > word.size()) break;
        size_t end = word.find(kNameSeparator, start);
        if (end == std::string_view::npos) end = word.size();
        *out = word.substr(start, end - start);
        start = end + 1;
    }
    return parts;
}

// The first two white-space-separated words of a text (either may be empty).
void firstTwoWords(std::string_view text, std::string_view& first, std::string_view& second) {
    // Casting to unsigned char keeps isspace defined for bytes above 127.
    auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    std::string_view* outputs[] = {&first, &second};
    size_t i = 0;
    for (std::string_view* out : outputs) {
        while (i < text.size() && isSpace(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !isSpace(text[i])) ++i;
        *out = text.substr(start, i - start);
    }
}

// Copies at most maxChars characters of value into a zeroed field.
void putName(char* field, std::string_view value, int maxChars) {
    // Copies no terminator; the field must already be zeroed, which writeChannelRecord does for
    // the whole record.
    size_t n = value.size() < static_cast<size_t>(maxChars) ? value.size() : static_cast<size_t>(maxChars);
    if (n > 0) std::memcpy(field, value.data(), n);
}

// Writes the 48-byte channel record of one seed code; -1 (logged) for a seed code
// without a name word, a station or a channel.
int writeChannelRecord(char* record, const char* seedCode) {
    // Each failure here makes cd11_stuff return -1 with the channel records partly written.
    if (seedCode == nullptr) {
        msglog_log(MSGLOG_SYSERR, "cd11_stuff: sscanf(seed_codes) error.\n");
        return -1;
    }
    std::string_view nameWord, segtype;
    firstTwoWords(seedCode, nameWord, segtype);
    if (nameWord.empty()) {
        msglog_log(MSGLOG_SYSERR, "cd11_stuff: sscanf(seed_codes) error.\n");
        return -1;
    }
    // The copy gives a terminated text for the log messages, and the parts below view into it, so
    // it must outlive them.
    std::string word(nameWord);
    NameParts parts = splitNameWord(word);
    if (parts.sta.empty()) {
        msglog_log(MSGLOG_SYSERR, "cd11_stuff: No sta code in %s.\n", word.c_str());
        return -1;
    }
    if (parts.chan.empty()) {
        msglog_log(MSGLOG_SYSERR, "cd11_stuff: No chan code in %s.\n", word.c_str());
        return -1;
    }
    // Zeroing the record first pads every name with NULs; since each maximum is below its field
    // size (7 of 8, 15 of 16, 2 of 4), every field keeps at least one trailing NUL.
    std::memset(record, 0, CD11_CHANNEL_RECORD_SIZE);
    putName(record + CD11_NET_FIELD_OFFSET, parts.net, CD11_NET_MAX_CHARS);
    putName(record + CD11_STA_FIELD_OFFSET, parts.sta, CD11_STA_MAX_CHARS);
    putName(record + CD11_CHAN_FIELD_OFFSET, parts.chan, CD11_CHAN_MAX_CHARS);
    putName(record + CD11_LOC_FIELD_OFFSET, parts.loc, CD11_LOC_MAX_CHARS);
    putName(record + CD11_SEGTYPE_FIELD_OFFSET, segtype.empty() ? std::string_view(kNoSegtype) : segtype,
            CD11_SEGTYPE_MAX_CHARS);
    return 0;
}

// Makes *packet hold at least size bytes as cd11_stuff promises; -1 (logged) when memory fails.
int ensurePacketBuffer(char** packet, int* packetSize, int size) {
    // A buffer that is already large enough is not cleared; the caller rewrites its header,
    // records and body in full, so stale bytes remain only past the new packet.
    if (*packet == nullptr) {
        char* fresh = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
        if (fresh == nullptr) {
            msglog_log(0, "cd11_stuff: malloc(packet,%d) error.\n", size);
            return -1;
        }
        std::memset(fresh, 0, static_cast<size_t>(size));
        *packet = fresh;
        *packetSize = size;
    } else if (*packetSize < size) {
        // On a failed realloc the old buffer is still owned by the caller and *packet is left
        // pointing at it.
        char* grown = static_cast<char*>(std::realloc(*packet, static_cast<size_t>(size)));
        if (grown == nullptr) {
            msglog_log(0, "cd11_stuff: realloc(packet,%d) error.\n", size);
            return -1;
        }
        // The grown buffer is cleared entirely, old contents included, so it never carries bytes
        // of a previous packet.
        std::memset(grown, 0, static_cast<size_t>(size));
        *packet = grown;
        *packetSize = size;
    }
    return 0;
}

// The channel count of a body for cd11_stuff, checked against the body's length and the
// seed codes; -1 (logged) when it cannot be used.
int checkedStuffChannels(const char* body, int bodyNbytes, const Tbl* seedCodes) {
    if (bodyNbytes < kBodyNchannelsSize) {
        msglog_log(0, "cd11_stuff: body of %d bytes too small.\n", bodyNbytes);
        return -1;
    }
    // The count is read as signed, so a high-bit value is negative and rejected just below.
    int nchannels = static_cast<int32_t>(be32_get(body));
    if (nchannels <= 0) {
        msglog_log(0, "cd11_stuff: nchannels=%d must be > 0.\n", nchannels);
        return -1;
    }
    // Computed in 64 bits so a huge count cannot overflow before the comparison; n = 3 needs at
    // least 62 bytes.
    int64_t stringsEnd = CD11_BODY_CHANNEL_STRINGS_OFFSET + int64_t{CD11_CHANNEL_STRING_SIZE} * nchannels;
    if (stringsEnd > bodyNbytes) {
        msglog_log(0, "cd11_stuff: nchannels=%d does not fit a body of %d bytes.\n", nchannels, bodyNbytes);
        return -1;
    }
    // Extra seed codes are allowed and ignored; fewer than n cannot name every channel.
    if (seedCodes->count < nchannels) {
        msglog_log(0, "cd11_stuff: seed_codes table too small.\n");
        return -1;
    }
    return nchannels;
}

// ---------------------------------------------------------------- channel lines

// A new "SITE CHAN[ LOC]" line for the channel string at the cursor, or null (logged).
char* channelLine(PktCursor& cursor, int index) {
    // A channel string is 10 bytes split 5, 3 and 2; the cursor is limited to that one string by
    // the caller.
    std::string site, chan, loc;
    cursor.readText(CD11_SITE_NAME_SIZE, site);
    cursor.readText(CD11_CHANNEL_NAME_SIZE, chan);
    cursor.readText(CD11_LOCATION_NAME_SIZE, loc);
    if (site.empty()) {
        msglog_log(0, "get_cd11_channels: NULL site code for channel %d.\n", index);
        return nullptr;
    }
    if (chan.empty()) {
        msglog_log(0, "get_cd11_channels: NULL channel code for channel %d.\n", index);
        return nullptr;
    }
    std::string line = site + " " + chan;
    // The location is optional: site "ABC" and channel "BHZ" with an empty location give "ABC
    // BHZ".
    if (!loc.empty()) line += " " + loc;
    char* copy = strdup(line.c_str());
    if (copy == nullptr) msglog_log(0, "get_cd11_channels: malloc(line) error.\n");
    return copy;
}

}  // namespace

int64_t cd11_first_subframe_offset(int64_t nchannels) {
    // The end of the strings is always even, so its remainder modulo 4 is 0 or 2 and adding it
    // reaches the next multiple of 4: n = 1 gives 42 + 2 = 44, n = 2 gives 52 + 0 = 52.
    int64_t stringsEnd = CD11_BODY_CHANNEL_STRINGS_OFFSET + CD11_CHANNEL_STRING_SIZE * nchannels;
    return stringsEnd + stringsEnd % 4;
}

// Arguments are checked before anything is allocated or written, so a rejected call leaves
// *packet, *packet_size and *nbytes as they were.
int cd11_stuff(const char* body, int body_nbytes, Tbl* seed_codes, char** packet, int* nbytes, int* packet_size) {
    if (seed_codes == nullptr) {
        msglog_log(0, "cd11_stuff: seed_codes table cannot be NULL.\n");
        return -1;
    }
    if (body == nullptr || packet == nullptr || nbytes == nullptr || packet_size == nullptr) {
        msglog_log(0, "cd11_stuff: NULL argument.\n");
        return -1;
    }
    int nchannels = checkedStuffChannels(body, body_nbytes, seed_codes);
    if (nchannels < 0) return -1;
    // Worked example: one channel and a 60-byte body give 8 + 48 + 60 = 116 bytes; 64-bit
    // arithmetic lets the INT_MAX check catch oversized results.
    int64_t size = CD11_PKT_HEADER_SIZE + int64_t{CD11_CHANNEL_RECORD_SIZE} * nchannels + body_nbytes;
    if (size > INT_MAX) {
        msglog_log(0, "cd11_stuff: packet of %lld bytes too large.\n", static_cast<long long>(size));
        return -1;
    }
    if (ensurePacketBuffer(packet, packet_size, static_cast<int>(size)) < 0) return -1;
    char* out = *packet;
    be32_put(out, CD11_PKT_VERSION);
    be32_put(out + 4, static_cast<uint32_t>(nchannels));
    // Records follow the header in the order of the seed codes; seed code i describes channel i of
    // the body.
    for (int i = 0; i < nchannels; ++i) {
        char* record = out + CD11_PKT_HEADER_SIZE + CD11_CHANNEL_RECORD_SIZE * i;
        if (writeChannelRecord(record, static_cast<const char*>(list_get(seed_codes, i))) < 0) return -1;
    }
    // The body is copied unchanged after the last record, so its offsets inside the packet are
    // those of the original frame shifted by 8 + 48n.
    std::memcpy(out + CD11_PKT_HEADER_SIZE + CD11_CHANNEL_RECORD_SIZE * nchannels, body,
                static_cast<size_t>(body_nbytes));
    *nbytes = static_cast<int>(size);
    return 0;
}

// The cursor bounds every read and seek by nbytes, which is how this function stays inside the
// packet.
int cd11_unstuff_frame(const char* packet, int nbytes, const char** body, int* body_nbytes) {
    if (packet == nullptr || body == nullptr || body_nbytes == nullptr || nbytes < CD11_PKT_HEADER_SIZE) {
        msglog_log(0, "cd11_unstuff_frame: nbytes=%d too small.\n", nbytes);
        return -1;
    }
    PktCursor cursor(packet, nbytes);
    int32_t version = 0, nchannels = 0, bodyChannels = 0;
    cursor.readI32(version);
    cursor.readI32(nchannels);
    if (version != CD11_PKT_VERSION) {
        msglog_log(0, "cd11_unstuff_frame: version=%d not supported.\n", version);
        return -1;
    }
    if (nchannels <= 0) {
        msglog_log(0, "cd11_unstuff_frame: nchannels=%d must be > 0.\n", nchannels);
        return -1;
    }
    // With nchannels up to INT32_MAX the product needs 64 bits before the seek compares it to
    // nbytes.
    int64_t bodyStart = CD11_PKT_HEADER_SIZE + int64_t{CD11_CHANNEL_RECORD_SIZE} * nchannels;
    if (!cursor.seek(bodyStart) || !cursor.readI32(bodyChannels)) {
        msglog_log(0, "cd11_unstuff_frame: nbytes=%d too small.\n", nbytes);
        return -1;
    }
    // The count in the header must agree with the body's own count, or the channel records and
    // subframes would not match.
    if (bodyChannels != nchannels) {
        msglog_log(0, "cd11_unstuff_frame: nchannels=%d and nchannels_frame=%d must be the same.\n", nchannels,
                   bodyChannels);
        return -1;
    }
    // Worked example: one channel puts the body at 56 and its first subframe at 56 + 44 = 100; a
    // channel_length of 20 ends the walk at 124, so the body is 68 bytes.
    bool fits = cursor.seek(bodyStart + cd11_first_subframe_offset(nchannels));
    for (int32_t i = 0; fits && i < nchannels; ++i) {
        int32_t channelLength = 0;
        fits = cursor.readI32(channelLength) && cursor.skip(channelLength);
    }
    if (!fits) {
        msglog_log(0, "cd11_unstuff_frame: nbytes=%d too small.\n", nbytes);
        return -1;
    }
    *body = packet + bodyStart;
    *body_nbytes = static_cast<int>(cursor.position() - bodyStart);
    return 0;
}

Tbl* get_cd11_channels(const char* body, long nbytes) {
    // Starting at 0 means the count check below rejects the body whenever the read leaves the
    // value untouched.
    int32_t nchannels = 0;
    PktCursor cursor(body, body == nullptr ? 0 : nbytes);
    cursor.readI32(nchannels);
    if (nchannels <= 0) {
        msglog_log(0, "get_cd11_channels: nchannels=%d must be > 0.\n", nchannels);
        return nullptr;
    }
    int64_t stringsBytes = int64_t{CD11_CHANNEL_STRING_SIZE} * nchannels;
    // Both the start of the strings and their full extent must lie inside nbytes before any line
    // is built.
    if (!cursor.seek(CD11_BODY_CHANNEL_STRINGS_OFFSET) || !cursor.has(stringsBytes)) {
        msglog_log(0, "get_cd11_channels: nchannels=%d does not fit a body of %ld bytes.\n", nchannels, nbytes);
        return nullptr;
    }
    // The list is sized for n lines up front; on any later failure it is freed with every line
    // already pushed.
    Tbl* lines = list_new(nchannels);
    if (lines == nullptr) {
        msglog_log(0, "get_cd11_channels: list_new(%d) error.\n", nchannels);
        return nullptr;
    }
    for (int32_t i = 0; i < nchannels; ++i) {
        // Each string gets its own 10-byte cursor, so reading one string can never spill into the
        // next, while the outer cursor advances by exactly 10.
        PktCursor entry(cursor.here(), CD11_CHANNEL_STRING_SIZE);
        cursor.skip(CD11_CHANNEL_STRING_SIZE);
        char* line = channelLine(entry, i);
        // A line that failed to join the list is still owned here and freed separately before the
        // list.
        if (line == nullptr || list_push(lines, line) < 0) {
            std::free(line);
            list_free(lines, std::free);
            return nullptr;
        }
    }
    return lines;
}

// The bound covers exactly the header and channel strings, so the length check in the other
// overload is met by construction.
Tbl* get_cd11_channels(const char* body) {
    if (body == nullptr) return get_cd11_channels(body, 0L);
    int32_t nchannels = static_cast<int32_t>(be32_get(body));
    int64_t bound =
        CD11_BODY_CHANNEL_STRINGS_OFFSET + int64_t{CD11_CHANNEL_STRING_SIZE} * (nchannels > 0 ? nchannels : 0);
    return get_cd11_channels(body, static_cast<long>(bound));
}

void split_netstachanloc(const char* netstachanloc, char* net, char* sta, char* chan, char* loc) {
    // A null text is treated as empty, which sets all four outputs to the empty text.
    NameParts parts = splitNameWord(netstachanloc == nullptr ? std::string_view() : netstachanloc);
    auto copy = [](char* out, std::string_view part) {
        if (!part.empty()) std::memcpy(out, part.data(), part.size());
        out[part.size()] = '\0';
    };
    copy(net, parts.net);
    copy(sta, parts.sta);
    copy(chan, parts.chan);
    copy(loc, parts.loc);
}

// Every failure is logged; a null text is reported as "(null)" with length 0.
int cd11_utc2epoch(const char* text, double* epoch) {
    if (text == nullptr || epoch == nullptr) {
        msglog_log(0, "cd11_utc2epoch: strlen(%s) must be 20 but is %ld instead.\n", "(null)", 0L);
        return -1;
    }
    size_t length = std::strlen(text);
    if (length != CD11_TIME_TEXT_LENGTH) {
        msglog_log(0, "cd11_utc2epoch: strlen(%s) must be 20 but is %ld instead.\n", text, static_cast<long>(length));
        return -1;
    }
    // The length check guarantees 20 characters, so copying 21 bytes takes the terminator as well.
    char copy[CD11_TIME_BUFFER_SIZE];
    std::memcpy(copy, text, CD11_TIME_BUFFER_SIZE);
    // Forcing the eighth character to a blank means any character there is accepted.
    copy[kDaySeparatorPos] = ' ';
    if (!parseTimeText(copy, epoch)) {
        msglog_log(0, "cd11_utc2epoch: utctext2time(%s) error.\n", copy);
        return -1;
    }
    return 0;
}

int cd11_epoch2utc(char* buf, double epoch) {
    if (buf == nullptr) return -1;
    // Clearing the buffer first means every later failure leaves the empty text.
    buf[0] = '\0';
    // The magnitude limit keeps epoch times 1000 far inside int64 and rejects years beyond four
    // digits before any calendar work.
    if (!std::isfinite(epoch) || std::fabs(epoch) > kMaxEpochMagnitude) return -1;
    // Rounding the whole time to milliseconds carries into minute, hour, day and year at once.
    int64_t totalMs = static_cast<int64_t>(std::floor(epoch * kMsPerSecond + 0.5));
    // Rounding happens before the split, so a carry crosses every field: 1704067199.9996 becomes
    // 1704067200000 ms, which prints as "2024001 00:00:00.000".
    int64_t days = floorDiv(totalMs, kMsPerDay);
    int64_t msOfDay = totalMs - days * kMsPerDay;
    int year = 0, doy = 0;
    yearAndDay(days, year, doy);
    // Years outside 1000..9999 would need a digit count other than 4 and are refused.
    if (year < kMinTextYear || year > kMaxTextYear) return -1;
    // msOfDay lies in 0..86399999 thanks to floorDiv, so every field below is non-negative and
    // fits its width.
    int hour = static_cast<int>(msOfDay / kMsPerHour);
    int minute = static_cast<int>(msOfDay % kMsPerHour / kMsPerMinute);
    int second = static_cast<int>(msOfDay % kMsPerMinute / kMsPerSecond);
    int milli = static_cast<int>(msOfDay % kMsPerSecond);
    // "%4d%3.3d %2.2d:%2.2d:%06.3f", every field already within its width.
    putDigits(buf + kYearPos, year, kYearDigits);
    putDigits(buf + kDayPos, doy, kDayDigits);
    buf[kDaySeparatorPos] = ' ';
    putDigits(buf + kHourPos, hour, kFieldDigits);
    buf[kHourColonPos] = ':';
    putDigits(buf + kMinutePos, minute, kFieldDigits);
    buf[kMinuteColonPos] = ':';
    putDigits(buf + kSecondPos, second, kFieldDigits);
    buf[kPointPos] = '.';
    putDigits(buf + kMilliPos, milli, kMilliDigits);
    // The terminator goes at index 20, the last byte of a CD11_TIME_BUFFER_SIZE buffer.
    buf[CD11_TIME_TEXT_LENGTH] = '\0';
    return 0;
}
