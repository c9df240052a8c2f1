// The utility library's time toolkit: an interval timer, validation and parsing
// of a date typed as eight digits (DDMMYYYY), parsing of a time of day
// (HH:MM:SS, the separators not examined), formatting of a time as a date
// ("24.12.1999"), a time of day ("07:05:09") or both, and the length of a time
// span in Czech words ("1 den 01 hodin 01 minut 01 sekund ").
//
// Times are unsigned 32-bit seconds since 1970-01-01 00:00:00 UTC, compared as
// unsigned numbers. Every conversion between a time and a calendar date uses the
// process's local time zone (TZ); whether daylight saving applies is left to the
// zone's rules for that date, never forced. Texts use fixed formats and never a
// locale. Parsed pieces are read as atoi reads them (leading spaces and a sign
// accepted, reading stops at the first non-digit, no digits read as 0), never
// beyond the text's terminator. The formatters write into caller-owned buffers
// of a given capacity and cut the text to capacity - 1 characters; nothing here
// allocates or keeps state.
//
// Like every header of the utility library, this one is C as well as C++; the
// functions have C linkage and never throw.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct interval_timer interval_timer;

// `end` is `start` plus the timer's length (modulo 2^32). The caller owns it.
struct interval_timer {
    uint32_t start;
    uint32_t end;
};

// Starts the timer now; returns its `end`.
uint32_t timer_start(interval_timer* timer, uint32_t length);
// 1 when now is strictly later than `end`, else 0.
int timer_expired(const interval_timer* timer);
// Seconds from `start` until now.
uint32_t timer_elapsed(const interval_timer* timer);
// Seconds from now until `end`; 0 once `end` has passed.
uint32_t timer_remaining(const interval_timer* timer);

// The same four with the current time given by the caller.
uint32_t timer_start_at(interval_timer* timer, uint32_t length, uint32_t now);
int timer_expired_at(const interval_timer* timer, uint32_t now);
uint32_t timer_elapsed_at(const interval_timer* timer, uint32_t now);
uint32_t timer_remaining_at(const interval_timer* timer, uint32_t now);

// 1 when the DDMMYYYY text names a real date in 1996 or later, else 0. Every
// year divisible by 4 counts as a leap year.
int is_valid_date(const char* text);
// 1 when lower <= value <= upper, else 0.
int in_range(uint32_t value, uint32_t lower, uint32_t upper);
// The time of local midnight at the start of the DDMMYYYY date, not validated
// (out-of-range pieces are normalised: day 32 of January is 1 February). Also
// stored in `time` when it is not null.
uint32_t parse_date(const char* text, uint32_t* time);
// The time of the HH:MM:SS moment on 1 January 1997, local time, normalised like
// `parse_date`. Also stored in `time` when it is not null.
uint32_t parse_time_of_day(const char* text, uint32_t* time);

// Writes the local date as "DD.MM.YYYY"; the number of characters stored (10).
int format_date(uint32_t time, char* buffer, size_t capacity);
// Writes the local time of day as "HH:MM:SS"; the number of characters stored (8).
int format_time(uint32_t time, char* buffer, size_t capacity);
// Writes "DD.MM.YYYY HH:MM:SS" (20 bytes with the terminator); returns the number
// of characters of the time of day stored (8).
int format_date_time(uint32_t time, char* buffer, size_t capacity);
// Writes the span in Czech words, always ending in one space: from one day on
// "<days> den|dni HH hodin MM minut SS sekund ", from one hour on
// "HH hodin MM minut SS sekund ", below that "MM minut SS sekund ". "den" stands
// for every day count whose last digit is 1. The number of characters stored.
int format_duration(uint32_t seconds, char* buffer, size_t capacity);

// The time of a local date and time (month 1-12); out-of-range values are
// normalised, and daylight saving follows the zone's rules for that moment.
// Times outside the 32-bit range wrap.
uint32_t local_date_time_to_time(int year, int month, int day, int hour, int minute, int second);

#ifdef __cplusplus
}
#endif
