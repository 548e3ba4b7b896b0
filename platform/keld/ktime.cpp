// Time helpers over epoch seconds (UTC), with millisecond texts.
#include "keld/ktime.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr double kMillisPerSecond = 1000.0;
constexpr long long kSecondsPerDay = 86400;
constexpr long long kSecondsPerHour = 3600;
constexpr long long kSecondsPerMinute = 60;
// Times beyond about 31 million years either way are refused (whole milliseconds fit 64 bits).
constexpr double kMaxAbsEpoch = 1e15;
// Longest text that time2text makes.
constexpr size_t kMaxTimeText = 4096;

// Refuses NaN, infinities and magnitudes above kMaxAbsEpoch, so that to_millis stays far inside a
// long long: 1e15 seconds is 1e18 milliseconds, below the limit of about 9.2e18.
bool usable_epoch(double epoch) { return std::isfinite(epoch) && std::fabs(epoch) <= kMaxAbsEpoch; }

// Whole milliseconds of an epoch, rounded to the nearest.
long long to_millis(double seconds) { return std::llround(seconds * kMillisPerSecond); }

// Integer division rounded toward negative infinity, so that times before 1970 split into a lower
// whole second and a non-negative remainder: floor_div(-1500, 1000) gives -1 with remainder -500,
// the signs differ, so -2.
long long floor_div(long long a, long long b) {
    long long q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Month must be 1 to 12; parse_date checks it before calling. Only February depends on the year.
int days_in_month(long long year, int month) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(int(year)) ? 29 : kDays[month - 1];
}

// Copies the format for strftime with every "%s" replaced by the milliseconds.
std::string expand_millis(const char* format, int millis) {
    // Three digits and the NUL; callers pass 0 to 999, so it is always exactly three digits.
    char digits[4];
    std::snprintf(digits, sizeof digits, "%03d", millis);
    std::string out;
    for (const char* p = format; *p != '\0'; p++) {
        if (p[0] == '%' && p[1] == 's') {
            out += digits;
            p++;
        } else if (p[0] == '%' && p[1] != '\0') {
            out += p[0];
            out += p[1];
            p++;
        } else {
            out += *p;
        }
    }
    return out;
}

// A cursor over a time text that reads fixed-width digit fields.
struct TextCursor {
    const char* p;

    // Reads exactly width digits, stopping early at the NUL since it is no digit; on failure
    // neither the cursor nor *value changes.
    bool digits(int width, long long* value) {
        long long v = 0;
        for (int i = 0; i < width; i++) {
            if (!std::isdigit(static_cast<unsigned char>(p[i]))) {
                return false;
            }
            v = v * 10 + (p[i] - '0');
        }
        p += width;
        *value = v;
        return true;
    }
    bool literal(char c) {
        if (*p != c) {
            return false;
        }
        p++;
        return true;
    }
    void skip_blanks() {
        while (*p == ' ' || *p == '\t') {
            p++;
        }
    }
};

// The digits after a decimal point as a fraction; digits past the ninth are read and ignored.
double parse_fraction(TextCursor& c) {
    constexpr int kMaxFractionDigits = 9;
    long long numerator = 0;
    long long denominator = 1;
    // ".5" gives 5/10 = 0.5; ".123456789012" keeps 123456789/1e9, so the denominator never passes
    // 1e9.
    for (int n = 0; std::isdigit(static_cast<unsigned char>(*c.p)); n++, c.p++) {
        if (n < kMaxFractionDigits) {
            numerator = numerator * 10 + (*c.p - '0');
            denominator *= 10;
        }
    }
    return double(numerator) / double(denominator);
}

// "HH:MM:SS[.fff]" (the seconds and fraction optional) at the cursor, as seconds of the day.
bool parse_clock(TextCursor& c, double* seconds) {
    long long hour = 0, minute = 0, second = 0;
    if (!c.digits(2, &hour) || !c.literal(':') || !c.digits(2, &minute)) {
        return false;
    }
    double fraction = 0.0;
    // Seconds, and the fraction after them, are optional: "13:45" is 49500 seconds of the day.
    if (c.literal(':')) {
        if (!c.digits(2, &second)) {
            return false;
        }
        if (c.literal('.')) {
            fraction = parse_fraction(c);
        }
    }
    // Second 60 is allowed for a leap second.
    if (hour > 23 || minute > 59 || second > 60) {
        return false;
    }
    *seconds = double(hour * kSecondsPerHour + minute * kSecondsPerMinute + second) + fraction;
    return true;
}

// The date part: "YYYY-MM-DD", "YYYY/MM/DD", "YYYY-DDD" or "YYYYDDD", as days since the epoch.
bool parse_date(TextCursor& c, long long* days) {
    long long year = 0, a = 0, b = 0;
    if (!c.digits(4, &year)) {
        return false;
    }
    char sep = *c.p;
    if (sep == '-' || sep == '/') {
        c.p++;
        // When the month-and-day form fails after a '-', the cursor is rewound to read a day of
        // the year instead: in "2026-346" the digits "34" are read, the next '-' is missing, and
        // the three digits "346" are read from here. The '/' form has no day-of-year variant.
        const char* after_sep = c.p;
        if (c.digits(2, &a) && c.literal(sep) && c.digits(2, &b)) {
            if (a < 1 || a > 12 || b < 1 || b > days_in_month(year, int(a))) {
                return false;
            }
            *days = days_from_civil(year, int(a), int(b));
            return true;
        }
        if (sep != '-') {
            return false;
        }
        c.p = after_sep;
    } else if (!std::isdigit(static_cast<unsigned char>(sep))) {
        return false;
    }
    if (!c.digits(3, &a) || a < 1 || a > (is_leap_year(int(year)) ? 366 : 365)) {
        return false;
    }
    *days = days_from_civil(year, 1, 1) + a - 1;
    return true;
}

// A plain epoch number filling the whole text (blanks around it allowed).
bool parse_number(const char* text, double* epoch) {
    // strtod skips leading blanks itself; only blanks may follow the number. A dated text such as
    // "2026-12-12" stops strtod at the '-' and so falls through to the date parser.
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (end == text) {
        return false;
    }
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') {
        end++;
    }
    if (*end != '\0' || !std::isfinite(value)) {
        return false;
    }
    *epoch = value;
    return true;
}

}  // namespace

// Counts years from March, so that the leap day is the last day of a year, in 400-year eras of
// 146097 days. For 1970-01-01: y = 1969, era 4, yoe 369, mp 10, doy 306, doe 135080, and 4 *
// 146097 + 135080 = 719468, which the subtraction takes to 0.
long long days_from_civil(long long y, int m, int d) {
    y -= m <= 2 ? 1 : 0;
    long long era = floor_div(y, 400);
    long long yoe = y - era * 400;
    long long mp = (m + 9) % 12;
    long long doy = (153 * mp + 2) / 5 + d - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil: the same era split, then the day of the era corrected for leap
// days to find the year of the era, and the March-based month mapped back to 1 to 12.
void civil_from_days(long long z, long long* y, int* m, int* d) {
    z += 719468;
    long long era = floor_div(z, 146097);
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    *d = int(doy - (153 * mp + 2) / 5 + 1);
    *m = int(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2 ? 1 : 0);
}

// The result of clock_gettime is not checked; now starts zeroed.
double clock_now(void) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

char* time2text(double epoch, const char* format) {
    if (format == nullptr || !usable_epoch(epoch)) {
        return nullptr;
    }
    // Rounds before splitting, so a carry reaches the seconds: 0.9996 becomes 1000 ms, whole 1,
    // part 0. A negative time -0.25 becomes -250 ms, whole -1, part 750.
    long long millis = to_millis(epoch);
    time_t whole = time_t(floor_div(millis, 1000));
    int part = int(millis - floor_div(millis, 1000) * 1000);
    tm parts{};
    if (gmtime_r(&whole, &parts) == nullptr) {
        return nullptr;
    }
    std::string expanded = expand_millis(format, part);
    if (expanded.empty()) {
        return strdup("");
    }
    // strftime gives 0 for a text that does not fit (and for an empty result): grow and retry.
    for (size_t size = 64; size <= kMaxTimeText; size *= 2) {
        std::string out(size, '\0');
        size_t n = std::strftime(out.data(), size, expanded.c_str(), &parts);
        if (n > 0) {
            out.resize(n);
            return strdup(out.c_str());
        }
    }
    return strdup("");
}

int utc_millis_text(double epoch, char* text) {
    // 0000-01-01 00:00:00.000 and 9999-12-31 23:59:59.999 in milliseconds.
    constexpr long long kFirstMillis = -62167219200000LL;
    constexpr long long kLastMillis = 253402300799999LL;
    if (text == nullptr || !usable_epoch(epoch)) {
        return -1;
    }
    long long millis = to_millis(epoch);
    if (millis < kFirstMillis || millis > kLastMillis) {
        return -1;
    }
    long long seconds = floor_div(millis, 1000);
    long long days = floor_div(seconds, kSecondsPerDay);
    long long secondOfDay = seconds - days * kSecondsPerDay;
    long long year = 0;
    int month = 0, day = 0;
    civil_from_days(days, &year, &month, &day);
    // Room for any values the compiler imagines; the fields in range make 23 characters.
    char out[96];
    std::snprintf(out, sizeof out, "%04lld-%02d-%02d %02lld:%02lld:%02lld.%03lld", year, month, day,
                  secondOfDay / kSecondsPerHour, secondOfDay % kSecondsPerHour / kSecondsPerMinute,
                  secondOfDay % kSecondsPerMinute, millis - seconds * 1000);
    // In range, snprintf wrote exactly 23 characters, so this copies them and ends with the NUL.
    // text is touched only after every check has passed.
    std::memcpy(text, out, UTC_MILLIS_TEXT_SIZE - 1);
    text[UTC_MILLIS_TEXT_SIZE - 1] = '\0';
    return 0;
}

char* ydtime_text(double epoch) { return time2text(epoch, "%Y-%j %H:%M:%S.%s"); }

char* time_text(double epoch) { return time2text(epoch, "%m/%d/%Y (%j) %H:%M:%S.%s"); }

char* span_text(double seconds) {
    if (!usable_epoch(seconds)) {
        return nullptr;
    }
    long long millis = to_millis(seconds);
    // The sign comes from the rounded value, so -0.0004 shows no '-'. Example: 93784.5 gives 1
    // day, rest 7384 seconds, thus "  1 day  2:03:04.500".
    const char* sign = millis < 0 ? "-" : "";
    millis = millis < 0 ? -millis : millis;
    long long whole = millis / 1000;
    int part = int(millis % 1000);
    long long days = whole / kSecondsPerDay;
    long long rest = whole % kSecondsPerDay;
    int hours = int(rest / kSecondsPerHour);
    int minutes = int(rest % kSecondsPerHour / kSecondsPerMinute);
    int secs = int(rest % kSecondsPerMinute);
    char text[128];
    if (days > 0) {
        std::snprintf(text, sizeof text, "%s%3lld %s %2d:%02d:%02d.%03d", sign, days, days == 1 ? "day" : "days", hours,
                      minutes, secs, part);
    } else {
        std::snprintf(text, sizeof text, "%s%2d:%02d:%02d.%03d", sign, hours, minutes, secs, part);
    }
    return strdup(text);
}

int utctext2time(const char* text, double* epoch) {
    if (text == nullptr || epoch == nullptr) {
        return -1;
    }
    if (parse_number(text, epoch)) {
        return 0;
    }
    TextCursor c{text};
    c.skip_blanks();
    long long days = 0;
    if (!parse_date(c, &days)) {
        return -1;
    }
    double seconds = 0.0;
    // A blank or 'T' may separate the date from the time; a separator with nothing after it leaves
    // the time at midnight.
    if (*c.p == ' ' || *c.p == '\t' || *c.p == 'T') {
        c.p++;
        c.skip_blanks();
        if (*c.p != '\0' && !parse_clock(c, &seconds)) {
            return -1;
        }
    }
    c.skip_blanks();
    if (*c.p != '\0') {
        return -1;
    }
    *epoch = double(days * kSecondsPerDay) + seconds;
    return 0;
}

void time2parts(double epoch, TimeParts* parts) {
    if (parts == nullptr) {
        return;
    }
    if (!usable_epoch(epoch)) {
        epoch = 0.0;
    }
    // Floors instead of rounding to milliseconds, so second keeps the full fraction. A negative
    // time such as -0.5 falls on 1969-12-31 23:59:59.5.
    double whole = std::floor(epoch);
    long long secs = (long long)whole;
    long long days = floor_div(secs, kSecondsPerDay);
    long long rest = secs - days * kSecondsPerDay;
    long long year = 0;
    civil_from_days(days, &year, &parts->month, &parts->day);
    parts->year = int(year);
    // The day of the year counts from January 1 of the year just found, so it starts at 1.
    parts->doy = int(days - days_from_civil(year, 1, 1) + 1);
    parts->hour = int(rest / kSecondsPerHour);
    parts->minute = int(rest % kSecondsPerHour / kSecondsPerMinute);
    parts->second = double(rest % kSecondsPerMinute) + (epoch - whole);
}

// Every fourth year is a leap year, except century years, unless a century year is divisible by
// 400.
int is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }
