// The cache is right when every count equals a full scan of the same
// descriptor at the same moment, whatever happened to the log in between; the
// scenarios below do to real files what appenders, owners and clocks do, and
// compare each count with count_open_log. Further tests show that the cache
// does read little (its statistics), and that it keeps to its memory cap.
#include "counter/store/log_tally.h"

#include "counter/store/hit_log.h"
#include "platform/sys_io.h"
#include "tests/support/process.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using counts_t = std::array<int32_t, 3>;

// Default clock for every scenario; row "the clock wraps past 2^32" starts near UINT32_MAX
// instead, and one row uses windows larger than this value.
constexpr uint32_t start = 1'700'000'000u;

// Encodes a time as one 4-byte record, low byte first, so 0x01020304 becomes the bytes 04 03 02
// 01; the byte counts checked in the statistics test rest on this 4-byte size.
std::string record(uint32_t t)
{
    std::string bytes;
    // Four shifts of 8 bits cover all 32 bits of t.
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<char>((t >> shift) & 0xFF));
    return bytes;
}

// One thing done to a log, its clock or its windows. Times of records are
// given relative to the scenario's clock at that step.
struct step {
    // The kinds are handled in scenario::do_step. Only `count` checks anything; every other kind
    // changes the file, the clock or the windows and leaves checking to a later count.
    enum kind_t { append, raw, cut, rewrite, replace, clock, set_windows, count } kind;
    std::vector<int64_t> offsets{};              // append, rewrite, replace: record times, now + offset
    std::string bytes{};                         // raw: bytes appended as they are
    uint64_t size = 0;                           // cut: the new size
    int64_t seconds = 0;                         // clock: seconds added (negative: stepped back)
    counts_t windows{};                          // set_windows
    std::optional<counts_t> expected{};          // count: what it must show besides matching the full scan
    size_t spread_from = 0;                      // append: then records spread_from..spread_to - 1 of a spread
    size_t spread_to = 0;                        // over the `spread_span` seconds that end at now + `seconds`
    int64_t spread_span = 0;
};

// Fills only kind and offsets; the spread fields stay zero, so do_step appends no spread.
step add(std::vector<int64_t> offsets)
{
    return {step::append, std::move(offsets)};
}
// `records` records spread evenly, out of order, over the `span` seconds that
// end at the clock plus `shift`; `skipped` first ones of the spread left out.
step add_spread(size_t records, int64_t span, int64_t shift = 0, size_t skipped = 0)
{
    // Offsets stay empty, so do_step appends only the spread records.
    step s{step::append};
    s.spread_from = skipped;
    s.spread_to = records;
    s.spread_span = span;
    s.seconds = shift;
    return s;
}
step add_raw(std::string bytes)
{
    step s{step::raw};
    s.bytes = std::move(bytes);
    return s;
}
step cut_to(uint64_t size)
{
    step s{step::cut};
    s.size = size;
    return s;
}
step rewrite(std::vector<int64_t> offsets)
{
    return {step::rewrite, std::move(offsets)};
}
step replace(std::vector<int64_t> offsets)
{
    return {step::replace, std::move(offsets)};
}
step tick(int64_t seconds)
{
    step s{step::clock};
    s.seconds = seconds;
    return s;
}
step windows(counts_t w)
{
    step s{step::set_windows};
    s.windows = w;
    return s;
}
step count(std::optional<counts_t> expected = std::nullopt)
{
    step s{step::count};
    s.expected = expected;
    return s;
}

// A short write fails the assertion. ASSERT_* returns only from this helper, so the calling step
// goes on after a failure.
void write_all(int fd, const std::string& bytes)
{
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// A log, a clock, windows and a cache, driven by steps; every count is
// compared with the full scan.
class scenario {
public:
    // The cap goes both to the cache and to cap_, which count_now checks after each count. Windows
    // default to a minute, an hour and a day.
    explicit scenario(size_t cap = log_tally_default_memory_cap, uint32_t now = start, counts_t w = {60, 3600, 86400})
        : cache_(cap), cap_(cap), now_(now), windows_(w)
    {
        // Every scenario starts from an existing, empty log.
        write_file_bytes(path_, "");
    }

    void run(const std::vector<step>& steps)
    {
        for (size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            do_step(steps[i]);
        }
    }

    // Counts with the cache and with the full scan on the same freshly opened descriptor and at
    // the same clock, then requires equal return codes, equal counts and memory within the cap.
    counts_t count_now()
    {
        const unique_fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(fd);
        // Both arrays start at -7, so a slot written by one count and left alone by the other
        // shows as a mismatch.
        counts_t cached = {-7, -7, -7};
        counts_t scanned = {-7, -7, -7};
        const int cached_result = cache_.count(path_, fd.get(), now_, windows_.data(), cached.data());
        const int scanned_result = count_open_log(fd.get(), now_, windows_.data(), scanned.data());
        EXPECT_EQ(cached_result, scanned_result);
        EXPECT_EQ(cached, scanned) << "now " << now_ << ", windows " << windows_[0] << " " << windows_[1] << " "
                                   << windows_[2];
        // The cap must hold after every count, not just at the end.
        EXPECT_LE(cache_.memory_used(), cap_);
        return cached;
    }

    log_tally_cache& cache() { return cache_; }
    const std::string& path() const { return path_; }
    uint32_t now() const { return now_; }

    std::string records(const std::vector<int64_t>& offsets) const
    {
        std::string bytes;
        // Offsets are added modulo 2^32, so a negative offset steps back. With now at start, -60
        // gives 1'699'999'940.
        for (int64_t offset : offsets)
            bytes += record(now_ + static_cast<uint32_t>(offset));
        return bytes;
    }

    // Steps that ASSERT return from do_step alone, and run goes on with the next step.
    void do_step(const step& s)
    {
        switch (s.kind) {
        case step::append: {
            std::string bytes = records(s.offsets);
            // Record i gets the time now + seconds - (i * 7919 % span), which puts the records out
            // of order. For add_spread(3, 10), i = 0, 1, 2 give now, now - 9 and now - 8. Starting
            // at spread_from leaves each later record's time unchanged, so a shortened spread
            // matches the full one record for record.
            for (size_t i = s.spread_from; i < s.spread_to; ++i)
                bytes += record(now_ + static_cast<uint32_t>(s.seconds) -
                                static_cast<uint32_t>((i * 7919) % static_cast<uint64_t>(s.spread_span)));
            append_bytes(bytes);
            break;
        }
        case step::raw:
            append_bytes(s.bytes);
            break;
        case step::cut:
            // Shortens the file through its path, so any open descriptor sees the new size.
            ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(s.size)), 0);
            break;
        case step::rewrite: {
            // The same file: truncated and written anew.
            const unique_fd fd(::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
            ASSERT_TRUE(fd);
            write_all(fd.get(), records(s.offsets));
            break;
        }
        // Writes a complete new file beside the log and renames it over the path, so later opens
        // reach a different file, unlike the in-place rewrite above.
        case step::replace: {
            const std::string other = path_ + ".new";
            write_file_bytes(other, records(s.offsets));
            ASSERT_EQ(::rename(other.c_str(), path_.c_str()), 0);
            break;
        }
        case step::clock:
            // Negative seconds wrap through the cast and step the clock back modulo 2^32; positive
            // ones can carry it past UINT32_MAX.
            now_ += static_cast<uint32_t>(s.seconds);
            break;
        case step::set_windows:
            windows_ = s.windows;
            break;
        case step::count: {
            const counts_t counted = count_now();
            // An expected value is checked on top of the match with the full scan that count_now
            // already required.
            if (s.expected) {
                EXPECT_EQ(counted, *s.expected);
            }
            break;
        }
        }
    }

    // O_APPEND puts the bytes at the current end even if the file was cut or rewritten in between.
    void append_bytes(const std::string& bytes)
    {
        const unique_fd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        ASSERT_TRUE(fd);
        write_all(fd.get(), bytes);
    }

private:
    // dir_ is declared before path_ because path_'s initializer calls dir_.file, and members are
    // initialized in declaration order.
    temp_dir dir_;
    std::string path_ = dir_.file("page");
    log_tally_cache cache_;
    size_t cap_;
    uint32_t now_;
    counts_t windows_;
};

// Rows that leave out windows, now or cap get the same defaults as a default-built scenario.
struct scenario_row {
    const char* name;
    std::vector<step> steps;
    counts_t windows = {60, 3600, 86400};
    uint32_t now = start;
    size_t cap = log_tally_default_memory_cap;
};

// Enough records that the check regions lie apart and the head is read alone.
constexpr size_t many = 5000;

} // namespace

// Each row runs on its own scenario, so no row sees another row's file or cache.
TEST(LogTally, MatchesTheFullScan)
{
    // In the first row the records lie at start, start + 1, start + 2 and start + 61 when the
    // clock reads start + 61. The expected {2, 4, 4} shows that the record 60 seconds old falls
    // outside the 60-second window, while the one 59 seconds old stays inside.
    const std::vector<scenario_row> rows = {
        {"plain appends, one a second",
         {add({0}), count({{1, 1, 1}}), tick(1), add({0}), count({{2, 2, 2}}), tick(1), add({0}), count({{3, 3, 3}}),
          tick(59), add({0}), count({{2, 4, 4}})}},
        {"appends by others between counts, across the check regions",
         {add({0}), count(), add_spread(many, 7200), count(), tick(30), add_spread(many, 86400 * 3), count(), tick(1),
          add({0, 0, -1}), count(), add_spread(3, 10), count()}},
        {"swapped neighbours and jitter around each limit",
         {add_spread(many, 86400 * 2), count(), add({-59, -61, -60, -3601, -3599, -3600, -86399, -86401}), count(),
          tick(1), count(), tick(1), add({2, -1, 1, -2, 0}), count(), tick(1), count(), tick(2), count()}},
        {"old records arriving late, below a limit, then the clock steps back",
         {add({0, -10}), count(), add({-61, -62, -3601, -100000}), count(), tick(-5), count(), tick(-30), count(),
          tick(40), count()}},
        {"future records",
         {add({0, 1000, 5000, 200000}), count(), tick(999), count(), tick(1), count(), tick(4000), count(),
          tick(86400), count(), windows({0, -1000, -100000}), count(), tick(1), count()}},
        {"torn tail completed later",
         {add({0, -1}), count(), add_raw(std::string("\x01\x02", 2)), count(), add_raw(std::string("\xF1\x53", 2)),
          count(), add({0}), count()}},
        {"torn record in the middle, then more appends",
         {add_spread(many, 3600), count(), add_raw(std::string("\x07", 1)), count(), add({0, 0, -5}), count(), tick(1),
          add({0}), count(), add_raw(std::string("\x07\x07\x07", 3)), add({0}), count()}},
        {"truncated shorter, to a torn size, to zero",
         {add_spread(many, 86400), count(), cut_to(4 * 1000), count(), add({0}), count(), cut_to(4 * 900 + 2), count(),
          add({0}), count(), cut_to(0), count({{0, 0, 0}}), add({0}), count({{1, 1, 1}})}},
        {"replaced by a rename: larger, the same size, smaller",
         {add({0, -1, -2}), count(), replace({0, 0, 0, 0, 0}), count({{5, 5, 5}}),
          replace({-100, -100, -100, -100, -100}),
          count({{0, 5, 5}}), replace({0}), count({{1, 1, 1}}), add_spread(many, 600), count(),
          replace({-7000, -7000}), count({{0, 0, 2}})}},
        {"rewritten in place: same size, larger, a large log's head and tail",
         {add({0, -1, -2}), count(), rewrite({-100, -100, -100}), count({{0, 3, 3}}), rewrite({0, 0, 0, 0, 0, 0}),
          count({{6, 6, 6}}), rewrite({}), add_spread(many, 600), count(), rewrite({-5000}), add_spread(many - 1, 600),
          count(), tick(1), count()}},
        {"a large log rewritten in place: only its last record, only its first",
         {add_spread(many, 86400), add({0}), count(), rewrite({}), add_spread(many, 86400), add({-100}), count(),
          tick(1), count(), rewrite({-70000}), add_spread(many, 86400, 0, 1), add({-100}), count()}},
        {"a large log replaced by a copy that differs only in the middle",
         {add_spread(many, 86400), count(), replace({}), add_spread(many / 2, 86400), add({-3000, -3000, -3000}),
          add_spread(many, 86400, 0, many / 2 + 3), count(), tick(1), count()}},
        {"time passes: records leave each window, zones end",
         {add_spread(many, 86400 * 3), add({0, 0, -59, -60}), count(), tick(1), count(), tick(58), count(), tick(3600),
          count(), tick(3600 * 5), count(), tick(3600 * 18), count(), tick(86400), count(), tick(86400 * 2),
          count({{0, 0, 0}})}},
        {"the clock steps back a little and a lot",
         {add_spread(many, 86400 * 2), count(), tick(-1), count(), tick(-30), count(), tick(-100), count(),
          tick(-86400),
          count(), tick(86400 * 2), count(), tick(-3600), count()}},
        {"windows 0, 1, negative", {add({0, 0, 1, 2, -1}), count(), tick(1), count(), tick(1), add({0}), count()},
         {0, 1, -1}},
        {"windows larger than now, 999999999, extremes",
         {add({0, -5}), add_raw(record(0) + record(1) + record(UINT32_MAX)), count(), tick(100), count(),
          windows({INT32_MIN, INT32_MAX, -INT32_MAX}), count(), tick(1), count()},
         {2000000000, 999999999, static_cast<int32_t>(start)}},
        {"identical windows share their tallies",
         {add_spread(300, 7200), count(), tick(10), add({0}), count(), windows({3600, 60, 3600}), count(), tick(600),
          count()},
         {3600, 3600, 3600}},
        {"windows changed between counts",
         {add_spread(many, 86400 * 8), count(), windows({1, 604800, 999999999}), count(), tick(1), count(),
          windows({60, 3600, 86400}), count(), tick(60), count()}},
        {"the clock wraps past 2^32",
         {add({0, -1, -100}), count(), tick(10), add({0}), count(), tick(10), add({0}), count(), tick(100), count()},
         {60, 3600, 86400},
         UINT32_MAX - 15},
        {"a busy page outgrows a small share: its zones end early",
         {add_spread(2000, 2000, 1000), count(), tick(300), add({0}), count(), tick(900), add({0, -1}), count(),
          tick(700), count(), tick(3600), count()},
         {1, 60, 1800},
         start,
         64 * 1024},
        {"a full zone ends lower; the limit then passes its new end",
         {add_spread(2000, 2000, 2000), count(), add({0}), count(), tick(500), count(), add({0}), tick(100), count()},
         {1, 2, 3},
         start,
         64 * 1024},
    };
    for (const scenario_row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row's cap, clock and windows go to a new scenario.
        scenario s(row.cap, row.now, row.windows);
        s.run(row.steps);
    }
}

// Each row builds the same large log and counts it once, applies one change and counts again. The
// statistics must then show a second full read exactly for the rows marked true.
TEST(LogTally, ReadsOnlyWhatWasAppendedUntilSomethingChanges)
{
    struct row {
        const char* name;
        std::vector<step> change;
        bool full_read;
    };
    const std::vector<row> rows = {
        {"an append", {add({0})}, false},
        {"appends by others", {add_spread(1000, 60)}, false},
        {"a torn tail", {add_raw("ab")}, false},
        {"an hour of clock", {tick(3600)}, false},
        {"the clock a minute back", {tick(-60)}, false},
        {"the clock ten minutes back", {tick(-600)}, true},
        {"two days of clock: every zone ends", {tick(86400 * 2)}, true},
        {"other windows", {windows({60, 3600, 7200})}, true},
        {"the first record rewritten", {rewrite({-5}), add_spread(many, 86400, 0, 1), add({0})}, true},
        {"a record near the end rewritten", {rewrite({}), add_spread(many, 86400), add({1})}, true},
        {"truncated", {cut_to(400)}, true},
        {"replaced", {replace({0})}, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scenario s;
        // The rewrites above write the same records, bar one, that this does.
        s.run({add_spread(many, 86400), add({0}), count()});
        // The first count of a new page must be one full read of every byte: 5001 records of 4
        // bytes, 20004 bytes in all.
        const log_tally_stats before = s.cache().stats();
        EXPECT_EQ(before.full_reads, 1u);
        EXPECT_EQ(before.bytes_read, (many + 1) * 4);
        s.run(r.change);
        s.count_now();
        const log_tally_stats after = s.cache().stats();
        // The change is taken as the difference from before, since the stats are cumulative.
        EXPECT_EQ(after.full_reads - before.full_reads, r.full_read ? 1u : 0u);
        if (!r.full_read) {
            // Without a full read the extra reading may not exceed 8192 bytes plus the largest
            // change among these rows: 1000 records of 4 bytes, or the 2-byte torn tail.
            EXPECT_LE(after.bytes_read - before.bytes_read, 8192u + 4 * 1000 + 2);
        }
    }
}

// 300 pages with long names over four rounds must not fit under a 48 KiB cap. The cache must drop
// pages and stay under the cap after every count, while each count still matches the full scan.
TEST(LogTally, KeepsUnderItsCapByDroppingTheLeastRecentPages)
{
    temp_dir dir;
    constexpr size_t cap = 48 * 1024;
    constexpr int page_count = 300;
    log_tally_cache cache(cap);
    const int32_t windows[3] = {60, 3600, 86400};
    uint32_t now = start;
    for (int round = 0; round < 4; ++round) {
        for (int p = 0; p < page_count; ++p) {
            SCOPED_TRACE("round " + std::to_string(round) + ", page " + std::to_string(p));
            // The long name makes each page's key take room in the cache's memory.
            const std::string path = dir.file("page-with-a-name-longer-than-a-short-string-" + std::to_string(p));
            // O_CREAT and O_APPEND make later rounds add to the same file for a page, so its log
            // grows from round to round.
            const unique_fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
            ASSERT_TRUE(fd);
            for (int r = 0; r <= p % 7; ++r)
                ASSERT_EQ(append_record(fd.get(), now - static_cast<uint32_t>(r * 100 + p)), 0);
            counts_t cached{};
            counts_t scanned{};
            EXPECT_EQ(cache.count(path, fd.get(), now, windows, cached.data()), 0);
            EXPECT_EQ(count_open_log(fd.get(), now, windows, scanned.data()), 0);
            EXPECT_EQ(cached, scanned);
            ASSERT_LE(cache.memory_used(), cap);
            now += 7;
        }
    }
    // More than ten pages held but fewer than all 300 shows that some were kept and some were
    // dropped.
    EXPECT_GT(cache.pages(), 10u);
    EXPECT_LT(cache.pages(), static_cast<size_t>(page_count));
    EXPECT_GT(cache.stats().evictions, 0u);
    EXPECT_GT(cache.memory_used(), 0u);
}

// With a cap of 0 or 1000 bytes nothing fits, so every count must work without keeping any page.
TEST(LogTally, HoldsNothingUnderATinyCap)
{
    for (size_t cap : {size_t{0}, size_t{1000}}) {
        SCOPED_TRACE(cap);
        scenario s(cap);
        s.run({add_spread(100, 600), count(), add({0}), count(), tick(1), count()});
        // No page kept and no memory in use, even right after a count.
        EXPECT_EQ(s.cache().pages(), 0u);
        EXPECT_EQ(s.cache().memory_used(), 0u);
        // Each of the three counts in the steps is a full read, because no page was kept between
        // them.
        EXPECT_EQ(s.cache().stats().full_reads, 3u);
    }
}

// Two logs counted in turn must each keep their own tallies, so neither count returns the other
// page's numbers.
TEST(LogTally, PagesAreKeptApartByKey)
{
    temp_dir dir;
    log_tally_cache cache;
    const int32_t windows[3] = {60, 3600, 86400};
    const std::string first = dir.file("first");
    const std::string second = dir.file("second");
    // At start, the first log holds records 0 and 100 seconds old, giving {1, 2, 2}. The second
    // holds one record 4000 seconds old, inside only the day, giving {0, 0, 1}.
    write_file_bytes(first, record(start) + record(start - 100));
    write_file_bytes(second, record(start - 4000));
    for (int round = 0; round < 2; ++round) {
        for (const auto& [path, expected] :
             {std::pair{first, counts_t{1, 2, 2}}, std::pair{second, counts_t{0, 0, 1}}}) {
            const unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            counts_t counts{};
            EXPECT_EQ(cache.count(path, fd.get(), start, windows, counts.data()), 0);
            EXPECT_EQ(counts, expected) << path;
        }
    }
    // The second round adds no page and no full read: both pages are counted from what was kept.
    EXPECT_EQ(cache.pages(), 2u);
    EXPECT_EQ(cache.stats().full_reads, 2u);
}

// Inputs that are not a regular, seekable file must give the same result as count_open_log, with
// counts zeroed and nothing cached.
TEST(LogTally, WhatIsNoOrdinaryLogIsCountedLikeTheFullScan)
{
    log_tally_cache cache;
    const int32_t windows[3] = {-1, -1, -1};
    counts_t counts = {7, 7, 7};
    // No descriptor: the size cannot be taken.
    EXPECT_EQ(cache.count("closed", -1, start, windows, counts.data()), -1);
    // The sentinel 7s are overwritten with zeros even though the call fails.
    EXPECT_EQ(counts, (counts_t{0, 0, 0}));

    // A pipe holding records cannot be sought, so nothing is counted, and nothing kept.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const unique_fd read_end(ends[0]);
    const unique_fd write_end(ends[1]);
    write_all(write_end.get(), record(start) + record(start));
    counts = {7, 7, 7};
    counts_t scanned = {7, 7, 7};
    // The return codes and counts of the cache and of the full scan must agree for the pipe.
    EXPECT_EQ(cache.count("pipe", read_end.get(), UINT32_MAX, windows, counts.data()),
              count_open_log(read_end.get(), UINT32_MAX, windows, scanned.data()));
    EXPECT_EQ(counts, scanned);
    EXPECT_EQ(counts, (counts_t{0, 0, 0}));
    EXPECT_EQ(cache.pages(), 0u);
}

TEST(LogTally, StopsWhereTheFileIsShorterThanItsSize)
{
    // A sysfs file reports a size of a page but holds only a few bytes: the
    // view of a log that shrank while it was counted. Limit 0: every non-zero
    // record counts, so bytes beyond the content would show.
    const std::string shrunk = "/sys/devices/system/cpu/online";
    // The file is read through its path here to learn how many bytes it really holds.
    const std::string content = read_file(shrunk);
    // Content under 4 bytes holds no whole record, and 4096 or more would not be shorter than the
    // reported size, so either case makes the test meaningless.
    if (content.size() < 4 || content.size() >= 4096)
        GTEST_SKIP() << "no sysfs file whose size overstates its content";
    log_tally_cache cache;
    const int32_t windows[3] = {-1, -1, -1};
    // Only whole 4-byte records count; any leftover bytes at the end form a torn record. For
    // example, 6 bytes of content hold one whole record.
    const int32_t whole = static_cast<int32_t>(content.size() / 4);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const unique_fd fd(::open(shrunk.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        counts_t counts{};
        // The same counts must come out in each of the three rounds, whatever the cache did with
        // the earlier rounds.
        EXPECT_EQ(cache.count(shrunk, fd.get(), UINT32_MAX, windows, counts.data()), 0);
        EXPECT_EQ(counts, (counts_t{whole, whole, whole}));
    }
    // After three counts the cache still holds no page for this file.
    EXPECT_EQ(cache.pages(), 0u);
}
