// Time helpers. Times are epoch seconds (UTC) as doubles.
#pragma once

// Now, with sub-second resolution (cannot fail).
double clock_now(void);
// New texts (caller frees), or null on failure.
// time2text formats like strftime in UTC, with "%s" standing for milliseconds ("000".."999").
char* time2text(double epoch, const char* format);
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
// True for a leap year of the Gregorian calendar.
int is_leap_year(int year);
