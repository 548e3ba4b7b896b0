// Time helpers. Times are epoch seconds (UTC) as doubles.
#pragma once

// Now, with sub-second resolution.
double clock_now(void);
// New texts (caller frees), or null on failure.
// time2text formats like strftime in UTC, with "%s" standing for milliseconds ("000".."999").
char* time2text(double epoch, const char* format);
// "2026-346 13:45:01.123" (year, day of year, time).
char* ydtime_text(double epoch);
// "12/12/2026 (346) 13:45:01.123".
char* time_text(double epoch);
// A duration as "  1 day  2:03:04.500" style text (days, hours, minutes, seconds).
char* span_text(double seconds);
// Parses "YYYY-MM-DD HH:MM:SS[.fff]", "YYYY-DDD HH:MM:SS[.fff]" or a plain epoch number.
// Returns 0 and *epoch; negative on failure.
int utctext2time(const char* text, double* epoch);

struct TimeParts {
    int year, month, day, doy, hour, minute;
    double second;
};
// Splits an epoch time into calendar parts (UTC).
void time2parts(double epoch, TimeParts* parts);
int is_leap_year(int year);
