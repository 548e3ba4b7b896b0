// Time helpers. Times are epoch seconds (UTC) as doubles.
#pragma once

// Now, with sub-second resolution (cannot fail).
double clock_now(void);
// New texts (caller frees), or null on failure.
// time2text formats like strftime in UTC, with "%s" standing for milliseconds ("000".."999").
char* time2text(double epoch, const char* format);
// The one text of a moment in the logs and displays: "YYYY-MM-DD HH:MM:SS.mmm" (UTC), the
// milliseconds rounded to the nearest (a carry reaches the seconds and on up to the year),
// written with its NUL into text, which holds UTC_MILLIS_TEXT_SIZE bytes. Returns 0; -1,
// text left alone, for a time that is not finite or whose rounded text would lie outside
// the years 0000 to 9999. Allocates nothing; thread-safe.
inline constexpr int UTC_MILLIS_TEXT_SIZE = 24;
int utc_millis_text(double epoch, char* text);
// "2026-346 13:45:01.123" (year, day of year, time).
char* ydtime_text(double epoch);
// "12/12/2026 (346) 13:45:01.123".
char* time_text(double epoch);
// A duration as "  1 day  2:03:04.500" style text (days, hours, minutes, seconds; no day
// part under one day, "days" from two on, a leading '-' when negative).
char* span_text(double seconds);
// Parses "YYYY-MM-DD HH:MM:SS[.fff]" (also with '/' or a 'T'), "YYYY-DDD HH:MM:SS[.fff]",
// "YYYYDDD HH:MM:SS.fff" (the CD-1.1 time text), a date alone, or a plain epoch number.
// Returns 0 and *epoch; negative on failure.
int utctext2time(const char* text, double* epoch);

struct TimeParts {
    int year, month, day, doy, hour, minute;
    double second;
};
// Splits an epoch time into calendar parts (UTC); a time that is not finite gives the epoch's.
void time2parts(double epoch, TimeParts* parts);
// Days since 1970-01-01 of a date of the proleptic Gregorian calendar (month 1 to 12, day
// 1 to 31), and back: the calendar arithmetic of every time text and parser.
long long days_from_civil(long long year, int month, int day);
void civil_from_days(long long days, long long* year, int* month, int* day);
// True for a leap year of the Gregorian calendar.
int is_leap_year(int year);
