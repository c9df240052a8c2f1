// Local calendar periods, typed moments and ISO texts; run in Europe/Prague
// and in UTC (tests/CMakeLists.txt), where the expected starts and ends differ.
#include "admin/local_periods.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

// `other` is any zone without expected values; tests then run the code but compare nothing that
// depends on the zone.
enum class zone { prague, utc, other };

// Reads TZ exactly as set; when it is unset or has another value the result is zone::other.
zone current_zone()
{
    const char* tz = std::getenv("TZ");
    if (tz != nullptr && std::strcmp(tz, "Europe/Prague") == 0)
        return zone::prague;
    if (tz != nullptr && std::strcmp(tz, "UTC") == 0)
        return zone::utc;
    return zone::other;
}

// The key of `t` by the definition alone: the local calendar fields.
std::string fields_label(uint32_t t, period_unit unit)
{
    // localtime_r fills the local fields without localtime's shared buffer. strftime below reads
    // only year, month, day and hour.
    const time_t when = t;
    std::tm fields{};
    localtime_r(&when, &fields);
    if (unit == period_unit::week) {
        // Step back day by day to Monday, by calendar, not by seconds.
        std::tm day = fields;
        // Each pass sets the day back one at noon and lets mktime normalise it: tm_mday 0 rolls
        // into the previous month, tm_isdst -1 lets the library choose the offset, and noon stays
        // clear of the hours a change skips or repeats. localtime_r then refreshes tm_wday. From
        // Sunday 2024-03-31 the loop runs six times to reach Monday 2024-03-25.
        while (day.tm_wday != 1) {
            day.tm_mday -= 1;
            day.tm_hour = 12;
            day.tm_isdst = -1;
            const time_t noon = std::mktime(&day);
            localtime_r(&noon, &day);
        }
        fields = day;
    }
    // 32 bytes hold the longest label, 13 characters for a date and hour, with room for the
    // terminator.
    char text[32];
    // Day and week share one format; by now a week's fields are its Monday's.
    if (unit == period_unit::hour)
        (void)std::strftime(text, sizeof text, "%Y-%m-%dT%H", &fields);
    else if (unit == period_unit::month)
        (void)std::strftime(text, sizeof text, "%Y-%m", &fields);
    else
        (void)std::strftime(text, sizeof text, "%Y-%m-%d", &fields);
    return text;
}

} // namespace

TEST(LocalPeriods, KnownPeriodsAroundChangesOfDaylightSaving)
{
    struct expected {
        const char* label;
        uint32_t start;
        uint32_t end;
    };
    struct row {
        const char* name;
        uint32_t t;
        period_unit unit;
        expected prague;
        expected utc;
    };
    // The spring day in Prague runs 1711922400 - 1711839600 = 82,800 s (23 hours) and the autumn
    // day 90,000 s (25 hours). The repeated hour in Prague spans 1729987200 to 1729994400, 7,200 s
    // under the one label T02. In UTC each day is 86,400 s and each hour 3,600 s.
    const std::vector<row> rows = {
        {"spring day has 23 hours in Prague", 1711848600, period_unit::day, {"2024-03-31", 1711839600, 1711922400},
         {"2024-03-31", 1711843200, 1711929600}},
        {"autumn day has 25 hours in Prague", 1729989000, period_unit::day, {"2024-10-27", 1729980000, 1730070000},
         {"2024-10-27", 1729987200, 1730073600}},
        {"the repeated hour is one period of two hours", 1729989000, period_unit::hour,
         {"2024-10-27T02", 1729987200, 1729994400}, {"2024-10-27T00", 1729987200, 1729990800}},
        {"the hour before the skipped one", 1711843200, period_unit::hour, {"2024-03-31T01", 1711843200, 1711846800},
         {"2024-03-31T00", 1711843200, 1711846800}},
        {"the hour after the skipped one", 1711846800, period_unit::hour, {"2024-03-31T03", 1711846800, 1711850400},
         {"2024-03-31T01", 1711846800, 1711850400}},
        {"week of the spring change starts on Monday", 1711848600, period_unit::week,
         {"2024-03-25", 1711321200, 1711922400}, {"2024-03-25", 1711324800, 1711929600}},
        {"month of the autumn change", 1729989000, period_unit::month, {"2024-10", 1727733600, 1730415600},
         {"2024-10", 1727740800, 1730419200}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The period is computed in every zone, so another zone still runs the code even though
        // nothing is compared.
        const local_period period = period_containing(r.t, r.unit);
        if (current_zone() == zone::other)
            continue;
        const expected& e = current_zone() == zone::prague ? r.prague : r.utc;
        EXPECT_EQ(period_label(period.key, r.unit), e.label);
        EXPECT_EQ(period.start, e.start);
        EXPECT_EQ(period.end, e.end);
    }
}

TEST(LocalPeriods, PeriodsAgreeWithTheCalendarFieldsEverywhere)
{
    // Every minute over both changes of 2024, and random moments over the
    // whole range of a log: start and end hold the period's key exactly.
    std::vector<uint32_t> moments;
    // Every minute of 100,000 seconds around each change: 1,667 moments apiece.
    for (uint32_t t = 1711800000; t < 1711900000; t += 60)
        moments.push_back(t);
    for (uint32_t t = 1729950000; t < 1730050000; t += 60)
        moments.push_back(t);
    std::mt19937 random(7); // NOLINT(cert-msc51-cpp): a fixed seed, so that a failure repeats
    // Random moments over all 32-bit values with a fixed seed, plus both extremes.
    for (int i = 0; i < 3000; ++i)
        moments.push_back(static_cast<uint32_t>(random()));
    moments.push_back(0);
    moments.push_back(UINT32_MAX);
    for (period_unit unit : {period_unit::hour, period_unit::day, period_unit::week, period_unit::month}) {
        for (uint32_t t : moments) {
            SCOPED_TRACE(std::string(period_unit_name(unit)) + " at " + std::to_string(t));
            const local_period period = period_containing(t, unit);
            // Periods are half open: start lies inside, and end is the first second outside.
            ASSERT_LE(period.start, t);
            ASSERT_GT(period.end, t);
            const std::string label = fields_label(t, unit);
            ASSERT_EQ(period_label(period.key, unit), label);
            // The first and the last second of the period must carry t's label.
            ASSERT_EQ(fields_label(period.start, unit), label);
            ASSERT_EQ(fields_label(static_cast<uint32_t>(period.end - 1), unit), label);
            // The second before start must carry another label, so the period is as long as its
            // label allows; start 0 has no second before it.
            if (period.start > 0) {
                ASSERT_NE(fields_label(period.start - 1, unit), label);
            }
            // The period holding UINT32_MAX can end past the largest 32-bit time, where no second
            // can be labelled.
            if (period.end <= UINT32_MAX) {
                ASSERT_NE(fields_label(static_cast<uint32_t>(period.end), unit), label);
            }
        }
    }
}

TEST(LocalPeriods, WeeksAreNamedByTheirMonday)
{
    struct row {
        const char* day;
        const char* week;
    };
    const std::vector<row> rows = {
        {"2024-01-03", "2024-01-01"}, // Wednesday
        {"2024-12-31", "2024-12-30"}, // Tuesday, the week runs into 2025
        {"2023-01-01", "2022-12-26"}, // Sunday belongs to the week before
        {"2024-03-25", "2024-03-25"}, // Monday itself
        {"2024-03-31", "2024-03-25"}, // Sunday of the spring change
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.day);
        typed_moment moment;
        std::string error;
        ASSERT_TRUE(parse_moment(r.day, &moment, &error)) << error;
        // parse_moment gives a date-only text as the start of its local day. 43,200 seconds later
        // is noon, which stays inside that day even when the day has 23 hours.
        EXPECT_EQ(period_label(period_key(moment.time + 43200, period_unit::week), period_unit::week), r.week);
    }
}

TEST(LocalPeriods, TypedMoments)
{
    struct row {
        const char* text;
        bool ok;
        int64_t prague; // expected time, -1 where only "ok" is checked
        int64_t utc;
        bool date_only;
    };
    // Failing rows carry zeros that are never compared. In Prague a skipped 02:30 reads as 03:30
    // summer time, 3,600 s before the UTC reading, and a repeated 02:30 takes its first
    // occurrence. The three texts with an offset name one instant in both zones. An @ number is
    // the time itself up to 4294967295. Dates outside the 32-bit range fail, such as 1969-12-30
    // and 2106-02-08.
    const std::vector<row> rows = {
        {"2024-01-01", true, 1704063600, 1704067200, true},
        {"2024-02-29", true, 1709161200, 1709164800, true},
        {"2024-03-31", true, 1711839600, 1711843200, true},
        {"2024-01-01T12:00:00", true, 1704106800, 1704110400, false},
        {"2024-03-31T02:30:00", true, 1711848600, 1711852200, false}, // skipped in Prague: 03:30 CEST
        {"2024-10-27T02:30:00", true, 1729989000, 1729996200, false}, // repeated in Prague: the first
        {"2024-01-01T00:00:00Z", true, 1704067200, 1704067200, false},
        {"2024-01-01T01:00:00+01:00", true, 1704067200, 1704067200, false},
        {"2023-12-31T18:30:00-05:30", true, 1704067200, 1704067200, false},
        {"@0", true, 0, 0, false},
        {"@4294967295", true, 4294967295, 4294967295, false},
        {"@1700000000", true, 1700000000, 1700000000, false},
        {"@4294967296", false, 0, 0, false},
        {"@-1", false, 0, 0, false},
        {"@", false, 0, 0, false},
        {"@12a", false, 0, 0, false},
        {"", false, 0, 0, false},
        {"2023-02-29", false, 0, 0, false},
        {"2024-13-01", false, 0, 0, false},
        {"2024-00-10", false, 0, 0, false},
        {"2024-04-31", false, 0, 0, false},
        {"2024-1-01", false, 0, 0, false},
        {"2024/01/01", false, 0, 0, false},
        {"2024-01-01 12:00:00", false, 0, 0, false},
        {"2024-01-01T24:00:00", false, 0, 0, false},
        {"2024-01-01T12:60:00", false, 0, 0, false},
        {"2024-01-01T12:00:00+24:00", false, 0, 0, false},
        {"1969-12-30", false, 0, 0, false},
        {"2106-02-08", false, 0, 0, false},
        {"yesterday", false, 0, 0, false},
        {" 2024-01-01", false, 0, 0, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("'") + r.text + "'");
        typed_moment moment;
        std::string error;
        const bool ok = parse_moment(r.text, &moment, &error);
        // The outcome must match the row; on a mismatch the parser's message is shown.
        ASSERT_EQ(ok, r.ok) << error;
        if (!ok) {
            // Every refusal gives a message, and that message is a single line.
            EXPECT_FALSE(error.empty());
            EXPECT_EQ(error.find('\n'), std::string::npos);
            continue;
        }
        // date_only is checked in every zone; the time only in the two zones the rows describe.
        EXPECT_EQ(moment.date_only, r.date_only);
        if (current_zone() == zone::prague) {
            EXPECT_EQ(moment.time, static_cast<uint32_t>(r.prague));
        }
        if (current_zone() == zone::utc) {
            EXPECT_EQ(moment.time, static_cast<uint32_t>(r.utc));
        }
    }
}

TEST(LocalPeriods, IsoTextsAndTheirFastWriter)
{
    if (current_zone() == zone::prague) {
        // Each pair straddles a change. The offset moves with the second, and in autumn the clock
        // reads 02:00:00 again one second after 02:59:59.
        EXPECT_EQ(iso_time(1711846799), "2024-03-31T01:59:59+01:00");
        EXPECT_EQ(iso_time(1711846800), "2024-03-31T03:00:00+02:00");
        EXPECT_EQ(iso_time(1729990799), "2024-10-27T02:59:59+02:00");
        EXPECT_EQ(iso_time(1729990800), "2024-10-27T02:00:00+01:00");
    } else if (current_zone() == zone::utc) {
        // The two ends of a 32-bit time.
        EXPECT_EQ(iso_time(0), "1970-01-01T00:00:00+00:00");
        EXPECT_EQ(iso_time(UINT32_MAX), "2106-02-07T06:28:15+00:00");
    }
    // The writer that remembers its hour gives exactly what the zone gives,
    // in order, out of order and across both changes.
    std::vector<uint32_t> times;
    // Steps of 7 and 13 seconds cross both changes, and the random times after them jump back and
    // forth. The writer's remembered hour is therefore both reused and replaced.
    for (uint32_t t = 1711843000; t < 1711850000; t += 7)
        times.push_back(t);
    for (uint32_t t = 1729985000; t < 1729999000; t += 13)
        times.push_back(t);
    std::mt19937 random(11); // NOLINT(cert-msc51-cpp): a fixed seed, so that a failure repeats
    for (int i = 0; i < 5000; ++i)
        times.push_back(static_cast<uint32_t>(random()));
    times.push_back(0);
    times.push_back(UINT32_MAX);
    iso_time_writer writer;
    for (uint32_t t : times) {
        // The writer fills exactly iso_time_length bytes with no terminator, so the text is
        // compared by that length.
        char fast[iso_time_length];
        writer.write(t, fast);
        ASSERT_EQ(std::string(fast, iso_time_length), iso_time(t)) << t;
    }
}

TEST(LocalPeriods, DecimalWriter)
{
    // The writer that remembers the high digits, on values that cross its
    // steps of ten thousand both ways.
    decimal_writer remembering;
    // Consecutive values cross a multiple of 10,000 upward or downward: 9999 to 10000, 19999 to
    // 20000, 1700009999 to 1700010000, back to 1700000001, down to 5, and from 4294967295 to
    // 4294960000.
    for (uint32_t value : {0u, 7u, 10u, 99u, 9999u, 10000u, 10001u, 19999u, 20000u, 1000000000u, 1700000000u,
                           1700009999u, 1700010000u, 1700000001u, 5u, 4294967295u, 4294960000u}) {
        SCOPED_TRACE(value);
        // Ten bytes hold 4294967295, the longest value, with no terminator; both writers return
        // the length they wrote.
        char text[10];
        size_t length = write_decimal(value, text);
        EXPECT_EQ(std::string(text, length), std::to_string(value));
        length = remembering.write(value, text);
        EXPECT_EQ(std::string(text, length), std::to_string(value));
    }
}
