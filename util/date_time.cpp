/*
 * Implements the header's time toolkit. The four timer calls that read the clock pass
 * current_time() to their "_at" forms, which do the arithmetic. Parsing reads digits at fixed
 * positions through read_piece, so "24121999" yields day 24, month 12 and year 1999, and
 * local_date_time_to_time turns them into a time. Formatting breaks a time into local calendar
 * fields with local_parts and prints them through format_into. Every calendar conversion uses the
 * local zone through localtime_r or mktime, and no state is kept between calls.
 */
#include "util/date_time.h"

#include "util/ascii.h"
#include "util/settings_file.h"
#include "util/text_cut.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {

// Reads the decimal number in characters [offset, offset + length) of `text` the
// way atoi would read that piece alone. A text that ends earlier ends the piece.
int read_piece(const char* text, size_t offset, size_t length)
{
    // Checking every character before the offset keeps a short text from being read past its
    // terminator: for "12" at offset 4, the zero at index 2 returns 0.
    for (size_t i = 0; i < offset; ++i)
        if (text[i] == '\0')
            return 0;
    const char* p = text + offset;
    const char* end = p + length;
    // Each step is bounded by both the piece's end and the terminator, so "1234" read at offset 0
    // with length 2 gives 12.
    auto inside = [&] { return p < end && *p != '\0'; };
    while (inside() && ascii_is_space(*p))
        ++p;
    bool negative = false;
    if (inside() && (*p == '+' || *p == '-'))
        negative = *p++ == '-';
    int value = 0;
    while (inside() && ascii_is_digit(*p))
        value = value * 10 + (*p++ - '0');
    return negative ? -value : value;
}

// snprintf into a caller's buffer, cut to its capacity; the characters stored.
// C-style variadic so that -Wformat checks every call against its format.
int format_into(char* buffer, size_t capacity, const char* format, ...) __attribute__((format(printf, 3, 4)));
int format_into(char* buffer, size_t capacity, const char* format, ...) // NOLINT(cert-dcl50-cpp)
{
    if (capacity == 0)
        return 0;
    va_list arguments;
    va_start(arguments, format);
    // `wanted` is the full length the format needs, which can exceed what fit in the buffer.
    int wanted = std::vsnprintf(buffer, capacity, format, arguments);
    va_end(arguments);
    // A negative result means formatting failed; emptying the buffer leaves a valid empty text
    // instead of undefined contents.
    if (wanted < 0)
        buffer[0] = '\0';
    return cut_length(wanted, capacity);
}

struct tm local_parts(uint32_t time)
{
    time_t when = time;
    struct tm local {};
    localtime_r(&when, &local);
    return local;
}

} // namespace

uint32_t timer_start_at(interval_timer* timer, uint32_t length, uint32_t now)
{
    timer->start = now;
    timer->end = now + length;
    return timer->end;
}

int timer_expired_at(const interval_timer* timer, uint32_t now)
{
    return now > timer->end ? 1 : 0;
}

uint32_t timer_elapsed_at(const interval_timer* timer, uint32_t now)
{
    // The subtraction is unsigned, so a `now` before `start` wraps: start 100 and now 90 give
    // 4294967286.
    return now - timer->start;
}

uint32_t timer_remaining_at(const interval_timer* timer, uint32_t now)
{
    // Testing before subtracting keeps the result from wrapping: end 100 and now 150 give 0.
    return now <= timer->end ? timer->end - now : 0;
}

uint32_t timer_start(interval_timer* timer, uint32_t length)
{
    return timer_start_at(timer, length, current_time());
}

int timer_expired(const interval_timer* timer)
{
    return timer_expired_at(timer, current_time());
}

uint32_t timer_elapsed(const interval_timer* timer)
{
    return timer_elapsed_at(timer, current_time());
}

uint32_t timer_remaining(const interval_timer* timer)
{
    return timer_remaining_at(timer, current_time());
}

int is_valid_date(const char* text)
{
    static constexpr int month_length[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int day = read_piece(text, 0, 2);
    int month = read_piece(text, 2, 2);
    int year = read_piece(text, 4, 4);
    // The month is checked before it indexes month_length, so the index stays within 0 to 11.
    if (year < 1996 || month < 1 || month > 12)
        return 0;
    // For "29022000", February gets 28 + 1 = 29 days and the date passes; "29021997" fails.
    int length = month_length[month - 1] + (month == 2 && year % 4 == 0 ? 1 : 0);
    return day >= 1 && day <= length ? 1 : 0;
}

int in_range(uint32_t value, uint32_t lower, uint32_t upper)
{
    return lower <= value && value <= upper ? 1 : 0;
}

uint32_t parse_date(const char* text, uint32_t* time)
{
    // The year comes from characters 4-7, the month from 2-3 and the day from 0-1; hour, minute
    // and second 0 give midnight.
    uint32_t result = local_date_time_to_time(read_piece(text, 4, 4), read_piece(text, 2, 2),
                                              read_piece(text, 0, 2), 0, 0, 0);
    if (time)
        *time = result;
    return result;
}

uint32_t parse_time_of_day(const char* text, uint32_t* time)
{
    // The offsets 0, 3 and 6 step over the separators at 2 and 5 without examining them.
    uint32_t result = local_date_time_to_time(1997, 1, 1, read_piece(text, 0, 2), read_piece(text, 3, 2),
                                              read_piece(text, 6, 2));
    if (time)
        *time = result;
    return result;
}

int format_date(uint32_t time, char* buffer, size_t capacity)
{
    struct tm local = local_parts(time);
    // tm_mon counts from 0 and tm_year from 1900, hence the +1 and +1900.
    return format_into(buffer, capacity, "%02d.%02d.%04d", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
}

int format_time(uint32_t time, char* buffer, size_t capacity)
{
    struct tm local = local_parts(time);
    return format_into(buffer, capacity, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
}

int format_date_time(uint32_t time, char* buffer, size_t capacity)
{
    int date_length = format_date(time, buffer, capacity);
    // There must be room for the space and a terminator after the date: with capacity 11 the date
    // fills it and 0 is returned.
    if (static_cast<size_t>(date_length) + 2 > capacity)
        return 0;
    buffer[date_length] = ' ';
    // Only the time-of-day characters are counted; the date and the space are not added.
    return format_time(time, buffer + date_length + 1, capacity - date_length - 1);
}

int format_duration(uint32_t seconds, char* buffer, size_t capacity)
{
    // For 90061 seconds: days 1, rest 3661, hours 1, minutes 1, secs 1, giving "1 den 01 hodin 01
    // minut 01 sekund ".
    uint32_t days = seconds / 86400;
    uint32_t rest = seconds % 86400;
    unsigned hours = rest / 3600;
    unsigned minutes = rest % 3600 / 60;
    unsigned secs = rest % 60;
    if (days >= 1)
        return format_into(buffer, capacity, "%u %s %02u hodin %02u minut %02u sekund ", days,
                           days % 10 == 1 ? "den" : "dni", hours, minutes, secs);
    if (hours >= 1)
        return format_into(buffer, capacity, "%02u hodin %02u minut %02u sekund ", hours, minutes, secs);
    return format_into(buffer, capacity, "%02u minut %02u sekund ", minutes, secs);
}

uint32_t local_date_time_to_time(int year, int month, int day, int hour, int minute, int second)
{
    struct tm local {};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // With -1, mktime settles daylight saving from the zone's rules; 0 would force standard time
    // and move summer times by an hour.
    local.tm_isdst = -1;
    return static_cast<uint32_t>(mktime(&local));
}
