/*
 * Turns times into local calendar periods and text, and reads the moments an owner types. A period
 * is named by a key that packs year, month, day and hour as decimal digits of the fields
 * localtime_r gives, so equal keys mean one period and key order is calendar order.
 * period_containing first asks mktime for the calendar start and the next start, and checks both
 * against the keys. When a daylight-saving change spoils them, it searches outward from the time
 * in doubling steps and then halves the gap until it finds the edge. parse_moment and the text
 * writers use the same local_fields and local_moment calls, and iso_time_writer and decimal_writer
 * keep the digits of their last hour or high part so that runs of nearby times skip most of the
 * work.
 */
#include "admin/local_periods.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

namespace {

// This is the exclusive bound for times here: parse_moment refuses anything at or past it, and
// period_containing's end may equal it but never exceed it.
constexpr int64_t time_limit = int64_t{1} << 32; // the first second a record cannot hold

// A bare date with no checks of its own; the conversions below assume the month is 1 to 12 and the
// day fits it.
struct civil_date {
    int year;
    int month; // 1-12
    int day;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back (Howard
// Hinnant's algorithms): week arithmetic without asking the zone.
int64_t days_from_civil(civil_date date)
{
    // The year is counted from March, so January and February belong to the year before and a leap
    // day is the last day of its year: 2024-02-29 is read as year 2023, month_index 11.
    const int64_t y = date.year - (date.month <= 2 ? 1 : 0);
    // Floor division by 400, also for negative years, so year_of_era is always 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t year_of_era = y - era * 400;
    const int64_t month_index = date.month > 2 ? date.month - 3 : date.month + 9;
    // Days since March 1 of that year: month_index 0 is March, and (153 * 1 + 2) / 5 = 31 puts
    // April 1 at day 31.
    const int64_t day_of_year = (153 * month_index + 2) / 5 + date.day - 1;
    const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // The subtraction makes 1970-01-01 come out as 0: that date gives y 1969, era 4, day_of_year
    // 306 and day_of_era 135080, and 4 * 146097 + 135080 is exactly 719468.
    return era * 146097 + day_of_era - 719468;
}

// The inverse of days_from_civil; the week key uses it to turn a day count moved back to Monday
// into a date again.
civil_date civil_from_days(int64_t days)
{
    days += 719468;
    // Same floored era split as in days_from_civil, here on the March-based day count.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t day_of_era = days - era * 146097;
    const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t month_index = (5 * day_of_year + 2) / 153;
    const int day = static_cast<int>(day_of_year - (153 * month_index + 2) / 5 + 1);
    // month_index 10 and 11 are January and February, which belong to the next calendar year,
    // hence the +1 on the year below.
    const int month = static_cast<int>(month_index < 10 ? month_index + 3 : month_index - 9);
    const int year = static_cast<int>(year_of_era + era * 400 + (month <= 2 ? 1 : 0));
    return {year, month, day};
}

int days_in_month(int year, int month)
{
    static constexpr std::array<int, 12> lengths = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: 2000 is a leap year, 2100 is not, and both lie in the range this file
    // handles.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // month must be 1 to 12 or the index leaves the table; parse_moment tests the month first, and
    // its || stops there on a bad month.
    return month == 2 && leap ? 29 : lengths[static_cast<size_t>(month - 1)];
}

// Local fields of t as TZ reads it; localtime_r fills the caller's tm, so no shared static buffer
// is used between calls.
std::tm local_fields(int64_t t)
{
    const auto when = static_cast<time_t>(t);
    std::tm fields{};
    localtime_r(&when, &fields);
    return fields;
}

int64_t make_key(int year, int month, int day, int hour)
{
    // Packs the fields as decimal digits so keys compare in calendar order: 2024-03-31 hour 3
    // becomes 2024 * 1000000 + 30000 + 3100 + 3 = 2024033103. Coarser units put 0 in the hour and,
    // for a month, 1 in the day.
    return static_cast<int64_t>(year) * 1000000 + month * 10000 + day * 100 + hour;
}

int64_t key_of_fields(const std::tm& fields, period_unit unit)
{
    const int year = fields.tm_year + 1900;
    const int month = fields.tm_mon + 1;
    switch (unit) {
    case period_unit::hour:
        return make_key(year, month, fields.tm_mday, fields.tm_hour);
    case period_unit::day:
        return make_key(year, month, fields.tm_mday, 0);
    case period_unit::week: {
        const int64_t days = days_from_civil({year, month, fields.tm_mday});
        // tm_wday counts Sunday as 0, so (tm_wday + 6) % 7 is the number of days since Monday: a
        // Sunday gives 6, a Wednesday 2. Stepping back in whole days, not seconds, keeps a
        // daylight-saving change from moving the result.
        const civil_date monday = civil_from_days(days - (fields.tm_wday + 6) % 7);
        return make_key(monday.year, monday.month, monday.day, 0);
    }
    case period_unit::month:
        return make_key(year, month, 1, 0);
    }
    // Reached only for a value outside the four enumerators.
    return 0;
}

int64_t key_at(int64_t t, period_unit unit)
{
    // Every key in this file comes from here, so a period is exactly the set of times whose local
    // fields agree under TZ.
    return key_of_fields(local_fields(t), unit);
}

// mktime of a local date and hour, the zone deciding about daylight saving;
// out-of-range fields are normalised (hour 24 is the next day's 0).
int64_t local_moment(int year, int month, int day, int hour)
{
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_isdst = -1;
    // std::mktime returns -1 for fields it cannot represent; every caller tests the result against
    // the range or the keys, which rejects -1.
    return static_cast<int64_t>(std::mktime(&fields));
}

// The first time in (below, above] whose key is `key`, when key(below) != key
// and key(above) == key: the times of one period lie together.
int64_t first_with_key(int64_t below, int64_t above, int64_t key, period_unit unit)
{
    // Each halving keeps key(below) != key and key(above) == key, so the loop ends with above as
    // the period's first second; across the 32-bit range that takes at most about 32 probes, each
    // a localtime_r call.
    while (above - below > 1) {
        const int64_t middle = below + (above - below) / 2;
        if (key_at(middle, unit) == key)
            above = middle;
        else
            below = middle;
    }
    return above;
}

// The first time in (below, above] whose key is not `key`, when key(below)
// == key and key(above) != key.
int64_t first_without_key(int64_t below, int64_t above, int64_t key, period_unit unit)
{
    // Mirror of first_with_key: key(below) == key and key(above) != key are kept, so above ends as
    // the first second of the next period, which is this period's exclusive end.
    while (above - below > 1) {
        const int64_t middle = below + (above - below) / 2;
        if (key_at(middle, unit) != key)
            above = middle;
        else
            below = middle;
    }
    return above;
}

// The local calendar start of the period of `key` and of the period after it,
// as the zone reads those fields: right in all but the rare hours that a
// change of daylight saving moves, which the callers check.
struct period_guess {
    // mktime's answer for the period's first second, or -1 when it cannot represent it.
    int64_t start;
    // First second of the following period, which is this period's exclusive end when the guess
    // holds.
    int64_t next;
};

period_guess guess_period(int64_t key, period_unit unit)
{
    // Unpacks make_key's digits: 2024033103 gives year 2024, month 3, day 31, hour 3.
    const int year = static_cast<int>(key / 1000000);
    const int month = static_cast<int>(key / 10000 % 100);
    const int day = static_cast<int>(key / 100 % 100);
    const int hour = static_cast<int>(key % 100);
    switch (unit) {
    case period_unit::hour:
        // hour + 1 may be 24, which mktime normalises to hour 0 of the next day; day + 1 and day +
        // 7 past a month's end are normalised the same way.
        return {local_moment(year, month, day, hour), local_moment(year, month, day, hour + 1)};
    case period_unit::day:
        return {local_moment(year, month, day, 0), local_moment(year, month, day + 1, 0)};
    case period_unit::week:
        return {local_moment(year, month, day, 0), local_moment(year, month, day + 7, 0)};
    case period_unit::month:
        // A month + 1 of 13 becomes January of the next year.
        return {local_moment(year, month, 1, 0), local_moment(year, month + 1, 1, 0)};
    }
    return {0, 0};
}

// The last two decimal digits of `value`.
void two_digits(unsigned value, char* out)
{
    // Writes two characters and no terminator.
    std::memcpy(out, iso_time_writer::digit_pairs + 2 * (value % 100), 2);
}

void four_digits(unsigned value, char* out)
{
    // Years in range have four digits, so the high pair is value / 100.
    two_digits(value / 100, out);
    two_digits(value % 100, out + 2);
}

void write_offset(long offset_seconds, char* out)
{
    // Six characters, sign then HH:MM, with any seconds of the offset dropped: -19800 gives 19800
    // / 3600 = 5 and 19800 / 60 % 60 = 30, so "-05:30"; a zero offset is "+00:00".
    out[0] = offset_seconds < 0 ? '-' : '+';
    const unsigned magnitude = static_cast<unsigned>(offset_seconds < 0 ? -offset_seconds : offset_seconds);
    two_digits(magnitude / 3600, out + 1);
    out[3] = ':';
    two_digits(magnitude / 60 % 60, out + 4);
}

bool all_digits(std::string_view text)
{
    // Empty text does not count as digits, which also rejects a field that substr cut short.
    if (text.empty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// Has no checks of its own: callers pass only text that all_digits accepted, at most four digits,
// so the int cannot overflow.
int digits_value(std::string_view text)
{
    int value = 0;
    for (char c : text)
        value = value * 10 + (c - '0');
    return value;
}

} // namespace

bool parse_period_unit(std::string_view text, period_unit* unit)
{
    // Compares with period_unit_name so the names typed and the names printed come from one place;
    // *unit is left untouched on false.
    for (period_unit candidate : {period_unit::hour, period_unit::day, period_unit::week, period_unit::month}) {
        if (text == period_unit_name(candidate)) {
            *unit = candidate;
            return true;
        }
    }
    return false;
}

const char* period_unit_name(period_unit unit)
{
    switch (unit) {
    case period_unit::hour:
        return "hour";
    case period_unit::day:
        return "day";
    case period_unit::week:
        return "week";
    case period_unit::month:
        return "month";
    }
    return "";
}

int64_t period_key(uint32_t t, period_unit unit)
{
    // The uint32_t widens to int64_t without loss.
    return key_at(t, unit);
}

local_period period_containing(uint32_t t, period_unit unit)
{
    const int64_t key = key_at(t, unit);
    const period_guess guess = guess_period(key, unit);
    local_period period;
    period.key = key;

    int64_t start = guess.start;
    // The guess is kept only when it lies in [0, t], carries t's key, and is 0 or follows a second
    // with another key, so that it is truly the first second. A start moved by a daylight-saving
    // change, or mktime's -1, fails this test.
    if (!(start >= 0 && start <= t && key_at(start, unit) == key && (start == 0 || key_at(start - 1, unit) != key))) {
        // Search back from t for a time of another period, then for the edge.
        int64_t step = 3600;
        int64_t below = static_cast<int64_t>(t) - step;
        while (below >= 0 && key_at(below, unit) == key) {
            // Steps back 1, 2, 4, 8 hours and so on until a time of another period turns up; from
            // 3600 seconds, 21 doublings pass 1970 for any t.
            step *= 2;
            below = static_cast<int64_t>(t) - step;
        }
        // Past 1970: if second 0 already has the key, the period starts there; otherwise the edge
        // lies between 0 and t.
        if (below < 0)
            start = key_at(0, unit) == key ? 0 : first_with_key(0, t, key, unit);
        else
            start = first_with_key(below, t, key, unit);
    }
    // start lies in [0, t], so narrowing it to 32 bits loses nothing.
    period.start = static_cast<uint32_t>(start);

    int64_t end = guess.next;
    // The guessed end is kept only when it is after t, not past time_limit, and is exactly the
    // first second whose key differs.
    if (!(end > t && end <= time_limit && key_at(end, unit) != key && key_at(end - 1, unit) == key)) {
        int64_t step = 3600;
        int64_t above = static_cast<int64_t>(t) + step;
        // Same doubling forward from t, stopped at time_limit.
        while (above < time_limit && key_at(above, unit) == key) {
            step *= 2;
            above = static_cast<int64_t>(t) + step;
        }
        // A period that runs to the last second a record holds gets end == time_limit, one past
        // it, which is why end is 64-bit.
        if (above >= time_limit)
            end = key_at(time_limit - 1, unit) == key ? time_limit
                                                       : first_without_key(t, time_limit - 1, key, unit);
        else
            end = first_without_key(t, above, key, unit);
    }
    period.end = static_cast<uint64_t>(end);
    return period;
}

// Writes the key's digits back as text, cut after the month, day or hour: key 2024033103 gives
// "2024-03", "2024-03-31" or "2024-03-31T03". A week key is its Monday's day key, so it prints as
// a date; the 16-byte buffer holds the longest form of 13.
std::string period_label(int64_t key, period_unit unit)
{
    char text[16];
    four_digits(static_cast<unsigned>(key / 1000000), text);
    text[4] = '-';
    two_digits(static_cast<unsigned>(key / 10000 % 100), text + 5);
    if (unit == period_unit::month)
        return std::string(text, 7);
    text[7] = '-';
    two_digits(static_cast<unsigned>(key / 100 % 100), text + 8);
    if (unit != period_unit::hour)
        return std::string(text, 10);
    text[10] = 'T';
    two_digits(static_cast<unsigned>(key % 100), text + 11);
    return std::string(text, 13);
}

bool parse_moment(std::string_view text, typed_moment* moment, std::string* error)
{
    // Copy of the untouched input for error messages, taken before text is cut to drop an offset.
    const std::string shown(text);
    if (!text.empty() && text[0] == '@') {
        const std::string_view digits = text.substr(1);
        // At most ten digits, so the value below fits uint64_t before the range test; 9999999999
        // is the most it can reach.
        if (!all_digits(digits) || digits.size() > 10) {
            *error = "malformed time '" + shown + "': @ must be followed by seconds since 1970 (0 to 4294967295)";
            return false;
        }
        uint64_t value = 0;
        for (char c : digits)
            value = value * 10 + static_cast<uint64_t>(c - '0');
        // "@4294967296" has ten digits but equals time_limit, so it is refused here.
        if (value >= static_cast<uint64_t>(time_limit)) {
            *error = "time '" + shown + "' lies beyond 4294967295, the last second a hit log can hold";
            return false;
        }
        moment->time = static_cast<uint32_t>(value);
        moment->date_only = false;
        return true;
    }
    // An offset from UTC after the time: "Z", or "+HH:MM" / "-HH:MM".
    int64_t offset = 0;
    bool with_offset = false;
    // A 20-character text ending in Z is the 19-character date and time in UTC; offset stays 0.
    if (text.size() == 20 && text[19] == 'Z') {
        with_offset = true;
        text = text.substr(0, 19);
    } else if (text.size() == 25 && (text[19] == '+' || text[19] == '-') && text[22] == ':' &&
               all_digits(text.substr(20, 2)) && all_digits(text.substr(23, 2))) {
        const int hours = digits_value(text.substr(20, 2));
        const int minutes = digits_value(text.substr(23, 2));
        if (hours > 23 || minutes > 59) {
            *error = "malformed offset in '" + shown + "': expected +HH:MM or -HH:MM";
            return false;
        }
        // The offset is local time minus UTC: "-05:30" gives -19800, which is later subtracted
        // from the fields to reach UTC.
        offset = (hours * 3600 + minutes * 60) * (text[19] == '-' ? -1 : 1);
        with_offset = true;
        text = text.substr(0, 19);
    }
    const bool date_only = text.size() == 10;
    const bool with_time = text.size() == 19 && text[10] == 'T' && text[13] == ':' && text[16] == ':';
    // The length test comes first, so text[4], text[7] and the substr calls only run on 10 or 19
    // characters; an empty or short text already fails at !date_only && !with_time.
    if ((!date_only && !with_time) || text[4] != '-' || text[7] != '-' || !all_digits(text.substr(0, 4)) ||
        !all_digits(text.substr(5, 2)) || !all_digits(text.substr(8, 2)) ||
        (with_time && (!all_digits(text.substr(11, 2)) || !all_digits(text.substr(14, 2)) ||
                       !all_digits(text.substr(17, 2))))) {
        *error = "malformed date '" + shown + "': expected YYYY-MM-DD, YYYY-MM-DDTHH:MM:SS or @SECONDS";
        return false;
    }
    const int year = digits_value(text.substr(0, 4));
    const int month = digits_value(text.substr(5, 2));
    const int day = digits_value(text.substr(8, 2));
    const int hour = with_time ? digits_value(text.substr(11, 2)) : 0;
    const int minute = with_time ? digits_value(text.substr(14, 2)) : 0;
    const int second = with_time ? digits_value(text.substr(17, 2)) : 0;
    // The month is checked before days_in_month indexes its table, and the day against the real
    // month length, so 2023-02-29 fails while 2024-02-29 passes.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 59) {
        *error = "no such date or time '" + shown + "'";
        return false;
    }
    // 1969 and 2106 pass here because an offset or the zone can move such a date inside the range;
    // the exact test on t follows.
    if (year < 1969 || year > 2106) {
        *error = "date '" + shown + "' lies outside the times a hit log can hold (1970 to 2106)";
        return false;
    }
    int64_t t = 0;
    if (with_offset) {
        // Computed from the fields alone, without the zone: 1970-01-01T02:00:00+02:00 gives 0 +
        // 7200 - 7200 = 0.
        t = days_from_civil({year, month, day}) * 86400 + hour * 3600 + minute * 60 + second - offset;
        if (t < 0 || t >= time_limit) {
            *error = "time '" + shown + "' lies outside the times a hit log can hold (1970 to 2106)";
            return false;
        }
    } else if (date_only) {
        // Noon exists on every day; the day's start is found from there,
        // also where midnight itself was skipped.
        const int64_t noon = local_moment(year, month, day, 12);
        // mktime may fail, give a time past the range, or normalise into another date; reading
        // noon back with key_at and comparing with the typed date rejects all three.
        if (noon < 0 || noon >= time_limit || key_at(noon, period_unit::day) != make_key(year, month, day, 0)) {
            *error = "date '" + shown + "' lies outside the times a hit log can hold (1970 to 2106)";
            return false;
        }
        // The first second that carries the date, which is midnight unless the zone skipped it.
        t = period_containing(static_cast<uint32_t>(noon), period_unit::day).start;
    } else {
        // Each reading of daylight saving that gives back the fields typed is
        // a candidate; of two (a repeated hour) the first, and with none (a
        // skipped hour) the later reading, which lies after the gap.
        int64_t chosen = -1;
        int64_t latest = -1;
        // isdst 1 and then 0 asks mktime for both readings of the same fields, and each is tested
        // by reading it back with local_fields.
        for (int dst : {1, 0}) {
            std::tm fields{};
            fields.tm_year = year - 1900;
            fields.tm_mon = month - 1;
            fields.tm_mday = day;
            fields.tm_hour = hour;
            fields.tm_min = minute;
            fields.tm_sec = second;
            fields.tm_isdst = dst;
            const int64_t candidate = static_cast<int64_t>(std::mktime(&fields));
            if (candidate == -1)
                continue; // not representable, or the second before 1970: out of range either way
            // latest keeps the later representable reading, which is the fallback for a skipped
            // time.
            latest = std::max(latest, candidate);
            const std::tm back = local_fields(candidate);
            if (back.tm_year == year - 1900 && back.tm_mon == month - 1 && back.tm_mday == day &&
                back.tm_hour == hour && back.tm_min == minute && back.tm_sec == second &&
                (chosen < 0 || candidate < chosen))
                chosen = candidate;
        }
        // With no representable reading both stay -1, and the range test below rejects that.
        t = chosen >= 0 ? chosen : latest;
        if (t < 0 || t >= time_limit) {
            *error = "time '" + shown + "' lies outside the times a hit log can hold (1970 to 2106)";
            return false;
        }
    }
    // t lies in [0, time_limit) here on every path, so the narrowing is exact.
    moment->time = static_cast<uint32_t>(t);
    moment->date_only = date_only;
    return true;
}

// Writes exactly iso_time_length characters with no terminator; write_offset fills the last six.
void format_iso_time(uint32_t t, char out[iso_time_length])
{
    const std::tm fields = local_fields(t);
    four_digits(static_cast<unsigned>(fields.tm_year + 1900), out);
    out[4] = '-';
    two_digits(static_cast<unsigned>(fields.tm_mon + 1), out + 5);
    out[7] = '-';
    two_digits(static_cast<unsigned>(fields.tm_mday), out + 8);
    out[10] = 'T';
    two_digits(static_cast<unsigned>(fields.tm_hour), out + 11);
    out[13] = ':';
    two_digits(static_cast<unsigned>(fields.tm_min), out + 14);
    out[16] = ':';
    two_digits(static_cast<unsigned>(fields.tm_sec), out + 17);
    // tm_gmtoff is the offset localtime_r used for these very fields, so the suffix always agrees
    // with the printed time.
    write_offset(fields.tm_gmtoff, out + 19);
}

std::string iso_time(uint32_t t)
{
    char text[iso_time_length];
    format_iso_time(t, text);
    return std::string(text, iso_time_length);
}

// Sets up write for the local hour around t, or for t alone.
void iso_time_writer::enter_hour(uint32_t t)
{
    const std::tm fields = local_fields(t);
    // Local start of t's hour, found by taking off its minutes and seconds. Near 0 with a
    // half-hour zone it can be negative: t = 0 at +05:30 gives -1800, which the test below sends
    // to second-by-second mode.
    const int64_t start = static_cast<int64_t>(t) - fields.tm_min * 60 - fields.tm_sec;
    // The hour is remembered only when the offset holds for all of it; an
    // hour that a change of offset cuts is written second by second.
    const std::tm first = local_fields(start);
    const std::tm last = local_fields(start + 3599);
    char text[iso_time_length];
    format_iso_time(t, text);
    // prefix_ keeps "YYYY-MM-DDTHH:" and suffix_ the offset; write puts the minutes and seconds
    // between them.
    std::memcpy(prefix_, text, sizeof prefix_);
    std::memcpy(suffix_, text + 19, sizeof suffix_);
    // Both ends of the hour must show t's offset and t's hour number; if the offset changes inside
    // the hour, copied text would be wrong for part of it.
    if (start >= 0 && first.tm_gmtoff == fields.tm_gmtoff && last.tm_gmtoff == fields.tm_gmtoff &&
        first.tm_hour == fields.tm_hour && last.tm_hour == fields.tm_hour) {
        hour_start_ = static_cast<uint64_t>(start);
        hour_end_ = static_cast<uint64_t>(start) + 3600;
    } else {
        // A one-second range is the sign write reads to call format_iso_time itself, and the next
        // t leaves the range and comes back here.
        hour_start_ = t;
        hour_end_ = static_cast<uint64_t>(t) + 1;
    }
}

size_t write_decimal(uint32_t value, char* out)
{
    // Ten places hold the largest uint32_t, 4294967295.
    char reversed[10];
    size_t length = 0;
    // do-while so that 0 still writes "0"; digits come out lowest first, hence the reversal below.
    do {
        reversed[length++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (size_t i = 0; i < length; ++i)
        out[i] = reversed[length - 1 - i];
    return length;
}

// Called only with value / 10000 of a value of at least 10000, so high is 1 to 429496 and fits the
// six places of digits_; write then adds the low four digits with zeros in front.
void decimal_writer::remember(uint32_t high)
{
    high_ = high;
    length_ = write_decimal(high, digits_);
}
