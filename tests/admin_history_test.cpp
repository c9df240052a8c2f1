// Hits per local period: the fast counter against a record-by-record count by
// the calendar fields, on logs of known shapes; run in Prague and in UTC.
#include "admin/history.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include "tests/support/site.h"

#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Turns the times into hit-log bytes through hit_log_bytes; fast_history then reads them four
// bytes per time, one record each.
std::vector<unsigned char> records_of(const std::vector<uint32_t>& times)
{
    const std::string bytes = hit_log_bytes(times);
    return {bytes.begin(), bytes.end()};
}

// label -> hits, counted one record at a time from the calendar fields.
std::map<std::string, uint64_t> slow_history(const std::vector<uint32_t>& times, period_unit unit,
                                             time_range range)
{
    // The reference count adds one under a period's label for each time inside the range and skips
    // the rest. Keying by label makes the result independent of the order of the times.
    std::map<std::string, uint64_t> counts;
    for (uint32_t t : times) {
        if (range.contains(t))
            ++counts[period_label(period_key(t, unit), unit)];
    }
    return counts;
}

// Feeds the log to history_counter in blocks of feed_block records, then builds the same
// label-to-hits map as slow_history while checking the counter's bookkeeping. With 20,002 times
// and feed_block 1000 the counter gets 21 calls, the last with 2 records.
std::map<std::string, uint64_t> fast_history(const std::vector<uint32_t>& times, period_unit unit,
                                             time_range range, size_t feed_block)
{
    history_counter counter(unit, range);
    const std::vector<unsigned char> bytes = records_of(times);
    for (size_t first = 0; first < times.size(); first += feed_block) {
        // The last block is shorter when the count is no multiple of feed_block.
        const size_t n = std::min(feed_block, times.size() - first);
        // Each record is four bytes, so record `first` starts at byte first * 4 of the buffer that
        // records_of built.
        counter.add(bytes.data() + first * 4, n);
    }
    std::map<std::string, uint64_t> counts;
    uint64_t total = 0;
    // Starting below every key lets the first period pass; keys that rise strictly prove calendar
    // order and that no period comes twice.
    int64_t previous_key = INT64_MIN;
    for (const period_hits& period : counter.periods()) {
        EXPECT_GT(period.key, previous_key) << "periods in calendar order, each once";
        previous_key = period.key;
        // A period's start must lie in the period it names.
        EXPECT_EQ(period_label(period_key(period.start, unit), unit), period_label(period.key, unit));
        counts[period_label(period.key, unit)] = period.hits;
        total += period.hits;
    }
    // The periods add up to the in-range total, while records_seen counts every record fed, inside
    // the range or not.
    EXPECT_EQ(total, counter.hits_in_range());
    EXPECT_EQ(counter.records_seen(), times.size());
    return counts;
}

// Only the exact value Europe/Prague counts; an unset TZ or any other zone takes the UTC
// expectations.
bool in_prague()
{
    const char* tz = std::getenv("TZ");
    return tz != nullptr && std::strcmp(tz, "Europe/Prague") == 0;
}

} // namespace

TEST(History, ShapesOfLogsAgreeWithTheRecordByRecordCount)
{
    std::mt19937 random(3); // NOLINT(cert-msc51-cpp): a fixed seed, so that a failure repeats
    const uint32_t start = 1704067200; // 2024-01-01
    struct shape {
        const char* name;
        std::vector<uint32_t> times;
    };
    std::vector<shape> shapes;
    {
        // A hit every 97 seconds through 366 days gives about 326,000 records in rising order.
        shape sorted{"sorted, a hit every 97 s for a year", {}};
        for (uint32_t t = start; t < start + 366u * 86400; t += 97)
            sorted.times.push_back(t);
        shapes.push_back(std::move(sorted));
    }
    {
        shape nearly{"nearly sorted with old imports and a clock stepped back", {}};
        // In about one step in 500 a time up to 3,999 days before the start is added, and in one
        // in 2,000 a time an hour back.
        for (uint32_t t = start; t < start + 120u * 86400; t += 61) {
            nearly.times.push_back(t);
            if (random() % 500 == 0)
                nearly.times.push_back(start - 86400u * (random() % 4000)); // an import from years ago
            if (random() % 2000 == 0)
                nearly.times.push_back(t - 3600); // a clock stepped back
        }
        shapes.push_back(std::move(nearly));
    }
    {
        // The random times cover all 32-bit values, and both extremes are counted as well.
        shape shuffled{"random times over the whole range", {}};
        for (int i = 0; i < 20000; ++i)
            shuffled.times.push_back(static_cast<uint32_t>(random()));
        shuffled.times.push_back(0);
        shuffled.times.push_back(UINT32_MAX);
        shapes.push_back(std::move(shuffled));
    }
    {
        shape changes{"every 20 s over both changes of daylight saving", {}};
        for (uint32_t t = 1711800000; t < 1711900000; t += 20)
            changes.times.push_back(t);
        for (uint32_t t = 1729950000; t < 1730050000; t += 20)
            changes.times.push_back(t);
        shapes.push_back(std::move(changes));
    }
    // An empty log must give no periods and a zero total.
    shapes.push_back({"empty", {}});

    // The ends are 64-bit, so the last range can end at 1 << 32, one past the largest time a log
    // holds. The one-second range ends at since + 1.
    const std::vector<time_range> ranges = {
        {},
        {1711839600, 1729980000},              // a window inside the data
        {1729989000, uint64_t{1729989000} + 1}, // one second
        {UINT32_MAX, uint64_t{1} << 32},        // the last second a log can hold
    };
    for (const shape& s : shapes) {
        for (period_unit unit : {period_unit::hour, period_unit::day, period_unit::week, period_unit::month}) {
            for (const time_range& range : ranges) {
                // A size of 1 feeds record by record, and 1 << 20 exceeds every shape, so that log
                // goes in one call.
                for (size_t feed : {size_t{1}, size_t{1000}, size_t{1} << 20}) {
                    SCOPED_TRACE(std::string(s.name) + ", by " + period_unit_name(unit) + ", since " +
                                 std::to_string(range.since) + ", fed " + std::to_string(feed));
                    // ASSERT stops at the first disagreement, whose trace names shape, unit, range
                    // start and block size.
                    ASSERT_EQ(fast_history(s.times, unit, range, feed), slow_history(s.times, unit, range));
                }
            }
        }
    }
}

TEST(History, KnownAnswersOnTheDaysOfTheChanges)
{
    // One hit per second of the day of each change, local day by local day.
    std::vector<uint32_t> times;
    // 1711922400 - 1711839600 = 82,800 seconds: 23 hours of one hit per second.
    for (uint32_t t = 1711839600; t < 1711922400; ++t) // 2024-03-31 in Prague
        times.push_back(t);
    // 1730070000 - 1729980000 = 90,000 seconds: 25 hours.
    for (uint32_t t = 1729980000; t < 1730070000; ++t) // 2024-10-27 in Prague
        times.push_back(t);
    history_counter counter(period_unit::day, {});
    const std::vector<unsigned char> bytes = records_of(times);
    counter.add(bytes.data(), times.size());
    std::map<std::string, uint64_t> days;
    for (const period_hits& period : counter.periods())
        days[period_label(period.key, period_unit::day)] = period.hits;
    if (in_prague()) {
        const std::map<std::string, uint64_t> expected = {{"2024-03-31", 23 * 3600}, {"2024-10-27", 25 * 3600}};
        EXPECT_EQ(days, expected);
    } else {
        // In UTC the same seconds straddle midnights.
        const std::map<std::string, uint64_t> expected = {
            {"2024-03-30", 3600}, {"2024-03-31", 22 * 3600}, {"2024-10-26", 2 * 3600}, {"2024-10-27", 23 * 3600}};
        // In UTC the spring span starts 3,600 s before 1711843200, the start of 2024-03-31, and
        // the autumn span 7,200 s before 1729987200. That gives 1 + 22 and 2 + 23 hours.
        EXPECT_EQ(days, expected);
    }
    // The earliest and latest hits are the first second of the spring span and the last second of
    // the autumn span.
    EXPECT_EQ(counter.earliest(), 1711839600u);
    EXPECT_EQ(counter.latest(), 1730069999u);
}

TEST(History, PeriodsBetweenCoverTheRangeWithoutGaps)
{
    const std::vector<local_period> days = periods_between(1711000000, 1712000000, period_unit::day, 100);
    ASSERT_FALSE(days.empty());
    EXPECT_LE(days.front().start, 1711000000u);
    EXPECT_GT(days.back().end, 1712000000u);
    for (size_t i = 1; i < days.size(); ++i)
        EXPECT_EQ(days[i].start, days[i - 1].end) << i;
    // The 1,000,000 seconds touch 12 local days in both zones. By hour they need about 278
    // periods, more than the limit of 100, so that call gives nothing.
    EXPECT_EQ(days.size(), 12u);
    // A limit smaller than the periods needed gives nothing.
    EXPECT_TRUE(periods_between(1711000000, 1712000000, period_unit::hour, 100).empty());
    // A span of zero length still yields the one month holding the moment.
    EXPECT_EQ(periods_between(5, 5, period_unit::month, 1).size(), 1u);
}
