// Calendar periods of local time (TZ) for the owner's tool: the hour, day,
// ISO week (Monday to Sunday, named by its Monday's date) or month that holds
// a moment, its exact start and end as times, and the texts that name it;
// the dates and times an owner types (YYYY-MM-DD, YYYY-MM-DDTHH:MM:SS, both
// local, and @<seconds since 1970>); and the local ISO 8601 text of a time.
//
// A period is what shares the same local calendar fields (year, month, day,
// hour; a week its Monday's date), so a day with a change of daylight saving
// is 23 or 25 hours long, and the hour that a change to winter time repeats
// is one period of two hours, named once. Starts and ends are found from the
// zone's own answers (localtime_r, mktime), never by steps of 86400 seconds.
//
// Times are unsigned 32-bit seconds since 1970 (hit log records); a period's
// end may lie just past the last of them, so it is 64-bit. Nothing here keeps
// state between calls except iso_time_writer, which remembers the local hour
// it last wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

enum class period_unit { hour, day, week, month };

// The name an owner types for a unit ("hour", "day", "week", "month"); false
// for any other text.
bool parse_period_unit(std::string_view text, period_unit* unit);
const char* period_unit_name(period_unit unit);

// A local calendar period: the times t with start <= t < end.
struct local_period {
    uint32_t start = 0;
    uint64_t end = 0;
    int64_t key = 0; // orders periods as their calendar fields do; equal keys name one period
};

// The key of the period that holds `t`.
int64_t period_key(uint32_t t, period_unit unit);
// The period that holds `t`.
local_period period_containing(uint32_t t, period_unit unit);
// "YYYY-MM-DDTHH" (hour), "YYYY-MM-DD" (day; week: its Monday), "YYYY-MM" (month).
std::string period_label(int64_t key, period_unit unit);

// What an owner may type as a moment: "YYYY-MM-DD" (local midnight, or the
// first moment of that day when midnight does not exist),
// "YYYY-MM-DDTHH:MM:SS" (local; a moment that a change of daylight saving
// skips is read in the time before the change, so 02:30 on a night that goes
// from 02:00 to 03:00 is 03:30; one that it repeats is the first of the two),
// the same with an offset ("+01:00", "-05:30", "Z", as format_iso_time writes
// it), or "@N" with N seconds since 1970. `date_only` tells whether a date alone
// was given. false, with `error` saying why, for anything else or for a
// moment outside 1970-01-01 00:00:00 UTC to 2106-02-07 06:28:15 UTC.
struct typed_moment {
    uint32_t time = 0;
    bool date_only = false;
};
bool parse_moment(std::string_view text, typed_moment* moment, std::string* error);

// The local date and time of `t` with its offset from UTC:
// "2024-03-31T03:00:00+02:00" (25 characters; an offset with seconds keeps
// its hours and minutes).
inline constexpr size_t iso_time_length = 25;
void format_iso_time(uint32_t t, char out[iso_time_length]);
std::string iso_time(uint32_t t);

// format_iso_time for many times in a row: the local hour last written is
// remembered, so that times inside it cost a few divisions, and the zone is
// asked again only when a time leaves it. For nearly sorted times (a hit log)
// that is once an hour of hits.
class iso_time_writer {
public:
    // Writes the 25 characters of `t` at `out`. Inline: an export calls it
    // once per record.
    void write(uint32_t t, char* out)
    {
        if (t < hour_start_ || t >= hour_end_)
            enter_hour(t);
        if (hour_end_ - hour_start_ == 1) {
            format_iso_time(t, out);
            return;
        }
        const auto into_hour = static_cast<unsigned>(t - hour_start_);
        const unsigned minute = into_hour / 60;
        const unsigned second = into_hour - minute * 60;
        std::memcpy(out, prefix_, sizeof prefix_);
        std::memcpy(out + 14, digit_pairs + 2 * minute, 2);
        out[16] = ':';
        std::memcpy(out + 17, digit_pairs + 2 * second, 2);
        std::memcpy(out + 19, suffix_, sizeof suffix_);
    }

    // "00" to "99", two characters each.
    static constexpr char digit_pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";

private:
    void enter_hour(uint32_t t);
    uint64_t hour_start_ = 1;
    uint64_t hour_end_ = 0; // empty: nothing remembered yet
    char prefix_[14] = {};  // "YYYY-MM-DDTHH:"
    char suffix_[6] = {};   // "+HH:MM"
};

// Writes the decimal digits of `value` at `out`; the number written (1-10).
size_t write_decimal(uint32_t value, char* out);

// write_decimal for many nearly sorted times: the digits above the last four
// are remembered, so a time costs one division and two table lookups.
class decimal_writer {
public:
    size_t write(uint32_t value, char* out)
    {
        if (value < 10000)
            return write_decimal(value, out);
        const uint32_t high = value / 10000;
        const uint32_t low = value - high * 10000;
        if (high != high_)
            remember(high);
        std::memcpy(out, digits_, sizeof digits_);
        std::memcpy(out + length_, iso_time_writer::digit_pairs + 2 * (low / 100), 2);
        std::memcpy(out + length_ + 2, iso_time_writer::digit_pairs + 2 * (low % 100), 2);
        return length_ + 4;
    }

private:
    void remember(uint32_t high);
    uint32_t high_ = UINT32_MAX; // value / 10000 of the digits remembered
    char digits_[6] = {};
    size_t length_ = 0;
};
