/*
 * Tests the date and time helpers: duration text, date validation, an inclusive unsigned range
 * check, an interval timer, and parsing and formatting of local dates and times. Expected moments
 * come from local_time_of, which uses the C library, so every result is checked in the process's
 * own time zone. The timer functions come in two forms: "_at" forms that take the clock value as
 * an argument, which make the boundaries exact, and public forms that read current_time
 * themselves.
 */
#include "util/date_time.h"
#include "util/settings_file.h"

#include <cstdint>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <time.h>

namespace {

// A local date and time through the C library directly, so expectations do not
// come from the code under test.
uint32_t local_time_of(const char* text)
{
    struct tm local {};
    // If strptime cannot read the text, the test fails, but the partly filled struct is still
    // converted.
    EXPECT_NE(strptime(text, "%Y-%m-%d %H:%M:%S", &local), nullptr) << text;
    // A tm_isdst of -1 lets mktime decide whether summer time applies, so a date on a clock-change
    // day gets the zone's real offset.
    local.tm_isdst = -1;
    return static_cast<uint32_t>(mktime(&local));
}

} // namespace

TEST(FormatDuration, ChoosesFormByLargestUnitAndDayWordByLastDigit)
{
    struct row {
        uint32_t seconds;
        const char* text;
    };
    // 90061 is 86400 + 3600 + 60 + 1, one of each unit. UINT32_MAX is 49710 days plus 23295
    // seconds, which is 06:28:15. Hours appear only from 3600 seconds up and days only from 86400
    // up. Days are written with no padding. Days ending in 1 (1, 11, 21) take "den" and the others
    // take "dni".
    const row rows[] = {
        {0, "00 minut 00 sekund "},
        {59, "00 minut 59 sekund "},
        {3599, "59 minut 59 sekund "},
        {3600, "01 hodin 00 minut 00 sekund "},
        {86399, "23 hodin 59 minut 59 sekund "},
        {86400, "1 den 00 hodin 00 minut 00 sekund "},
        {90061, "1 den 01 hodin 01 minut 01 sekund "},
        {172800, "2 dni 00 hodin 00 minut 00 sekund "},
        {864000, "10 dni 00 hodin 00 minut 00 sekund "},
        {950400, "11 den 00 hodin 00 minut 00 sekund "},
        {1036800, "12 dni 00 hodin 00 minut 00 sekund "},
        {1814400, "21 den 00 hodin 00 minut 00 sekund "},
        {UINT32_MAX, "49710 dni 06 hodin 28 minut 15 sekund "},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.seconds);
        char buffer[64];
        int length = format_duration(r.seconds, buffer, sizeof buffer);
        EXPECT_STREQ(buffer, r.text);
        // The return value is the length of the whole text, with no terminator counted.
        EXPECT_EQ(length, static_cast<int>(std::string(r.text).size()));
    }
}

TEST(FormatDuration, CutsToCapacity)
{
    char buffer[8] = "unused";
    // A capacity of 0 writes nothing at all, not even a terminator, and returns 0.
    EXPECT_EQ(format_duration(90061, buffer, 0), 0);
    EXPECT_STREQ(buffer, "unused");
    // A capacity of 6 keeps five characters plus the terminator, and the return value counts only
    // those five.
    EXPECT_EQ(format_duration(90061, buffer, 6), 5);
    EXPECT_STREQ(buffer, "1 den");
}

TEST(IsValidDate, ChecksYearMonthAndDayOfMonth)
{
    struct row {
        const char* text;
        int valid;
    };
    // In these rows, years before 1996 fail, so 01011995 fails and 01011996 passes. The day is
    // checked against its month, so 31 April and 30 February fail. In "0101 1999" the year piece
    // is the four characters " 199", which gives 199.
    const row rows[] = {
        {"29021996", 1}, {"29021997", 0}, {"31041999", 0}, {"01011995", 0}, {"01011996", 1},
        {"31122000", 1}, {"00011999", 0}, {"01131999", 0}, {"01001999", 0}, {"29022100", 1},
        {"30021996", 0}, {"31121995", 0}, {"31019999", 1},
        // Pieces are read as atoi reads them, within their own characters.
        {" 1011999", 1}, {"1x011999", 1}, {"-1011999", 0}, {"0101 1999", 0},
        // Short texts are never read beyond their end.
        {"0101", 0}, {"", 0}, {"010119", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(is_valid_date(r.text), r.valid);
    }
}

TEST(InRange, IncludesBothBoundsAndComparesUnsigned)
{
    struct row {
        uint32_t value, lower, upper;
        int inside;
    };
    // When lower is above upper, as in {5, 9, 5}, the range is empty. Testing 0x80000000 against
    // an upper bound of 0x7fffffff shows the comparison is unsigned: a signed comparison would see
    // a negative value and count it as inside.
    const row rows[] = {
        {5, 5, 9, 1}, {9, 5, 9, 1}, {4, 5, 9, 0}, {10, 5, 9, 0},
        {UINT32_MAX, 0, UINT32_MAX, 1}, {0x80000000u, 0, 0x7fffffffu, 0}, {5, 9, 5, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.value);
        EXPECT_EQ(in_range(r.value, r.lower, r.upper), r.inside);
    }
}

TEST(IntervalTimer, BoundariesAgainstAGivenClock)
{
    interval_timer timer{};
    // The start call returns the end, which is the clock value plus the duration: 1000 + 10.
    EXPECT_EQ(timer_start_at(&timer, 10, 1000), 1010u);
    EXPECT_EQ(timer.start, 1000u);
    EXPECT_EQ(timer.end, 1010u);

    struct row {
        uint32_t now;
        int expired;
        uint32_t elapsed, remaining;
    };
    // The timer has expired only when now is greater than end. Elapsed is now minus start.
    // Remaining is end minus now, and it stops at 0 once the end has passed.
    const row rows[] = {
        {1000, 0, 0, 10},
        {1009, 0, 9, 1},
        {1010, 0, 10, 0}, // at the end itself the timer has not run out
        {1011, 1, 11, 0},
        {5000, 1, 4000, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.now);
        EXPECT_EQ(timer_expired_at(&timer, r.now), r.expired);
        EXPECT_EQ(timer_elapsed_at(&timer, r.now), r.elapsed);
        EXPECT_EQ(timer_remaining_at(&timer, r.now), r.remaining);
    }
}

TEST(IntervalTimer, EndWrapsAndComparisonsStayUnsigned)
{
    interval_timer timer{};
    // 0xfffffff0 + 0x20 wraps to 0x10. Elapsed at 5 is 5 - 0xfffffff0 modulo 2^32, which is 0x15.
    EXPECT_EQ(timer_start_at(&timer, 0x20, 0xfffffff0u), 0x10u);
    // With the end wrapped past zero, a moment before the wrap already counts as later.
    EXPECT_EQ(timer_expired_at(&timer, 0xfffffff5u), 1);
    EXPECT_EQ(timer_remaining_at(&timer, 0xfffffff5u), 0u);
    EXPECT_EQ(timer_elapsed_at(&timer, 0x5u), 0x15u);
}

TEST(IntervalTimer, PublicFormsReadTheCurrentTime)
{
    interval_timer timer{};
    // Reading the clock just before and just after the start call brackets the start time the
    // timer stored.
    uint32_t before = current_time();
    uint32_t end = timer_start(&timer, 3600);
    uint32_t after = current_time();
    EXPECT_GE(timer.start, before);
    EXPECT_LE(timer.start, after);
    EXPECT_EQ(end, timer.start + 3600);
    EXPECT_EQ(timer_expired(&timer), 0);
    // The loose bounds of 3000 and 600 leave room for a slow run between the start and these
    // reads.
    EXPECT_GT(timer_remaining(&timer), 3000u);
    EXPECT_LT(timer_elapsed(&timer), 600u);
}

TEST(Parse, DatesGiveLocalMidnightAndTimesOfDayAMomentOnFirstOfJanuary1997)
{
    struct row {
        uint32_t (*parse)(const char*, uint32_t*);
        const char* text;
        const char* local;
    };
    // Dates are read as day, month and year, and they give local midnight. Values out of range are
    // normalised by carrying, so 32 January becomes 1 February. Times of day fall on 1 January
    // 1997, and missing fields count as 0, so "12" gives 12:00:00.
    const row rows[] = {
        {parse_date, "24121999", "1999-12-24 00:00:00"},
        {parse_date, "15071999", "1999-07-15 00:00:00"},
        {parse_date, "28032021", "2021-03-28 00:00:00"}, // the day clocks go forward in much of Europe
        {parse_date, "32011999", "1999-02-01 00:00:00"}, // not validated: normalised
        {parse_date, "29021997", "1997-03-01 00:00:00"},
        {parse_time_of_day, "13:45:00", "1997-01-01 13:45:00"},
        {parse_time_of_day, "00:00:00", "1997-01-01 00:00:00"},
        {parse_time_of_day, "07x05y09", "1997-01-01 07:05:09"}, // separators are not examined
        {parse_time_of_day, "25:00:61", "1997-01-02 01:01:01"}, // not validated: normalised
        {parse_time_of_day, "12", "1997-01-01 12:00:00"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        uint32_t stored = 0;
        uint32_t result = r.parse(r.text, &stored);
        // The result is also written through the pointer, and a null pointer gives the same result
        // with nothing stored.
        EXPECT_EQ(stored, result);
        EXPECT_EQ(result, local_time_of(r.local));
        EXPECT_EQ(r.parse(r.text, nullptr), result);
    }
}

TEST(FormatDateTime, WritesLocalDateAndTimeOfDay)
{
    struct row {
        uint32_t time;
        const char* date;
        const char* time_of_day;
    };
    const row rows[] = {
        {local_time_of("2001-03-05 14:07:03"), "05.03.2001", "14:07:03"},
        {local_time_of("1999-12-24 07:05:09"), "24.12.1999", "07:05:09"},
        {local_time_of("2001-07-05 09:00:00"), "05.07.2001", "09:00:00"},
        {local_time_of("2106-01-31 23:59:59"), "31.01.2106", "23:59:59"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.date);
        char buffer[20];
        EXPECT_EQ(format_date(r.time, buffer, sizeof buffer), 10);
        EXPECT_STREQ(buffer, r.date);
        EXPECT_EQ(format_time(r.time, buffer, sizeof buffer), 8);
        EXPECT_STREQ(buffer, r.time_of_day);
        // format_date_time returns 8, the length of the time-of-day part only, not the whole text.
        EXPECT_EQ(format_date_time(r.time, buffer, sizeof buffer), 8);
        EXPECT_EQ(std::string(buffer), std::string(r.date) + " " + r.time_of_day);
    }
}

TEST(FormatDateTime, CutsToCapacity)
{
    const uint32_t time = local_time_of("2001-03-05 14:07:03");
    struct row {
        size_t capacity;
        const char* text;
        int result;
    };
    // At capacity 19 the last digit is cut and the return value drops to 7. At 12 there is room
    // only for the date and the space, so the return value is 0.
    const row rows[] = {
        {20, "05.03.2001 14:07:03", 8},
        {19, "05.03.2001 14:07:0", 7},
        {12, "05.03.2001 ", 0},
        {11, "05.03.2001", 0},
        {5, "05.0", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.capacity);
        char buffer[32];
        // Filling the buffer with '#' lets the check after the call show that the byte at the
        // capacity stayed untouched.
        std::fill(std::begin(buffer), std::end(buffer), '#');
        EXPECT_EQ(format_date_time(time, buffer, r.capacity), r.result);
        EXPECT_STREQ(buffer, r.text);
        EXPECT_EQ(buffer[r.capacity], '#'); // nothing written past the capacity
    }
}
