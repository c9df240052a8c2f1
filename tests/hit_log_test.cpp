#include "counter/store/hit_log.h"

#include "tests/support/process.h"

#include <array>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::string records_of(const std::vector<uint32_t>& times)
{
    std::string bytes;
    for (uint32_t t : times) {
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<char>((t >> shift) & 0xFF));
    }
    return bytes;
}

std::array<int32_t, 3> counted(const std::string& bytes, uint32_t now, std::array<int32_t, 3> windows)
{
    std::array<int32_t, 3> counts{};
    count_records(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size() / 4, now, windows.data(),
                  counts.data());
    return counts;
}

constexpr uint32_t now = 1700000000u;

} // namespace

TEST(CountRecords, WindowTable)
{
    struct row {
        const char* name;
        std::vector<uint32_t> times;
        std::array<int32_t, 3> windows;
        std::array<int32_t, 3> counts;
    };
    const std::vector<row> rows = {
        {"window 0 counts nothing but the future", {now, now - 1, now + 1}, {0, 0, 0}, {1, 1, 1}},
        {"window 1 is the current second", {now, now - 1, now - 2}, {1, 2, 3}, {1, 2, 3}},
        {"exactly w seconds old is out", {now - 86400, now - 86399}, {86400, 86401, 86399}, {1, 2, 0}},
        {"negative window counts only the far future", {now, now + 5, now + 61}, {-60, -4, -61}, {1, 2, 0}},
        {"window larger than now wraps and counts nothing", {now, 1, now - 100}, {2000000000, INT32_MAX, 1800000000}, {0, 0, 0}},
        {"long window counts the last 31.7 years", {now, now - 999999998, 10}, {999999999, 999999999, 0}, {2, 2, 0}},
        {"zero record never counted", {0, 0, now}, {999999999, static_cast<int32_t>(now), INT32_MIN}, {1, 1, 0}},
        {"a record counts for each line it fits", {now}, {10, 10, 10}, {1, 1, 1}},
        {"no records", {}, {86400, 1, 0}, {0, 0, 0}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(counted(records_of(r.times), now, r.windows), r.counts);
    }
}

TEST(CountRecords, AddsToTheCountsAndReadsLittleEndian)
{
    // Many records, not a multiple of any group width, in a pattern whose
    // counts are known: one in three is inside the short window.
    std::vector<uint32_t> times;
    for (uint32_t i = 0; i < 1000; ++i)
        times.push_back(i % 3 == 0 ? now - 5 : now - 5000);
    std::string bytes = records_of(times);
    std::array<int32_t, 3> counts = {100, 0, -1};
    const int32_t windows[3] = {60, 86400, 1};
    count_records(reinterpret_cast<const unsigned char*>(bytes.data()), times.size(), now, windows, counts.data());
    EXPECT_EQ(counts, (std::array<int32_t, 3>{100 + 334, 1000, -1}));

    // Least significant byte first: these bytes are 16777216, not 1.
    EXPECT_EQ(counted(std::string("\x00\x00\x00\x01", 4), 16777216u, {1, 0, 16777216}),
              (std::array<int32_t, 3>{1, 0, 1}));
}

class HitLog : public ::testing::Test {
protected:
    temp_dir dir;
    std::string path = dir.file("mypage");

    std::array<int32_t, 3> counts_of(uint32_t at, std::array<int32_t, 3> windows, int* result = nullptr)
    {
        std::array<int32_t, 3> counts = {7, 7, 7};
        int r = count_hits(path.c_str(), at, windows.data(), counts.data());
        if (result)
            *result = r;
        return counts;
    }
};

TEST_F(HitLog, AppendCreatesLittleEndianRecords)
{
    EXPECT_EQ(append_hit(path.c_str(), 0x11223344u), 0);
    EXPECT_EQ(append_hit(path.c_str(), now), 0);
    EXPECT_EQ(read_file(path), records_of({0x11223344u, now}));
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(HitLog, FirstHitOfAPage)
{
    ASSERT_EQ(append_hit(path.c_str(), now), 0);
    int result = -5;
    EXPECT_EQ(counts_of(now, {86400, 0, 1}, &result), (std::array<int32_t, 3>{1, 0, 1}));
    EXPECT_EQ(result, 0);
}

TEST_F(HitLog, MissingDirectoryOrLog)
{
    const std::string nowhere = dir.file("no-such-dir/mypage");
    EXPECT_EQ(append_hit(nowhere.c_str(), now), -1);
    EXPECT_FALSE(path_exists(nowhere));
    std::array<int32_t, 3> counts = {7, 7, 7};
    const int32_t windows[3] = {86400, 86400, 86400};
    EXPECT_EQ(count_hits(nowhere.c_str(), now, windows, counts.data()), -1);
    EXPECT_EQ(counts, (std::array<int32_t, 3>{0, 0, 0}));
}

TEST_F(HitLog, TornTailIgnored)
{
    write_file_bytes(path, records_of({now, now - 10}) + std::string("\xFF\xFF", 2));
    // The third window's limit is 0, so a tail read as a record would count.
    EXPECT_EQ(counts_of(now, {60, 5, static_cast<int32_t>(now)}), (std::array<int32_t, 3>{2, 1, 2}));
}

TEST_F(HitLog, CountsAcrossReadBlocks)
{
    // Several blocks and a part of one, with a torn tail; each tenth record
    // recent. A log of 4 MiB or more is read through larger blocks.
    for (uint32_t records : {70001u, (4u << 20) / 4 + 70001}) {
        SCOPED_TRACE(records);
        std::vector<uint32_t> times;
        for (uint32_t i = 0; i < records; ++i)
            times.push_back(i % 10 == 0 ? now - 30 : now - 100000);
        write_file_bytes(path, records_of(times) + "x");
        const int32_t recent = static_cast<int32_t>((records + 9) / 10);
        EXPECT_EQ(counts_of(now, {60, 999999999, 0}),
                  (std::array<int32_t, 3>{recent, static_cast<int32_t>(records), 0}));
    }
}

TEST_F(HitLog, StopsWhereTheFileIsShorterThanItsSize)
{
    // A sysfs file reports a size of a page but holds only a few bytes: the
    // same view as a log that shrank after its size was taken.
    const std::string shrunk = "/sys/devices/system/cpu/online";
    const std::string content = read_file(shrunk);
    if (content.empty() || content.size() >= 4096)
        GTEST_SKIP() << "no sysfs file whose size overstates its content";
    std::array<int32_t, 3> counts = {7, 7, 7};
    // Limit 0: every non-zero record counts, so bytes beyond the content would show.
    const int32_t windows[3] = {-1, -1, -1};
    EXPECT_EQ(count_hits(shrunk.c_str(), UINT32_MAX, windows, counts.data()), 0);
    const int32_t whole = static_cast<int32_t>(content.size() / 4);
    EXPECT_EQ(counts, (std::array<int32_t, 3>{whole, whole, whole}));
}
