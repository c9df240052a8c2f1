// The index of the hit logs: every count through it must equal count_open_log
// on the same log, whatever happened to the log or to the index since the
// index was written, and whatever other processes do at the same time.
// Small geometries make a few thousand records into many blocks and groups.
#include "counter/store/hit_log.h"
#include "counter/store/log_index.h"
#include "platform/sys_io.h"
#include "tests/support/site.h"
#include "util/settings_file.h"

#include <array>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uint32_t now = 1'700'000'000;
// Four records a block, three blocks a group; an index from two blocks on,
// rewritten when two whole blocks lie past it.
constexpr index_geometry small{4, 3, 2, 2};

using window_set = std::array<int32_t, 3>;
// Limits inside the spread logs below, and the edge cases of the arithmetic.
const window_set window_sets[] = {
    {3000, 10000, 35003},            // limits among the records
    {0, -60, 2000000000},            // the future only, and a limit wrapped past now
    {86400, 999999999, 1},           // everything, and the current second
    {static_cast<int32_t>(now), INT32_MIN, 40000}, // limit 0: every non-zero record
};

std::string records_of(const std::vector<uint32_t>& times)
{
    std::string bytes;
    for (uint32_t t : times) {
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<char>((t >> shift) & 0xFF));
    }
    return bytes;
}

// `count` times rising by `step` to `last`, one neighbour pair in every
// `swap_every` swapped, as concurrent appends leave them.
std::vector<uint32_t> spread_times(size_t count, uint32_t last, uint32_t step, size_t swap_every = 7)
{
    std::vector<uint32_t> times(count);
    for (size_t i = 0; i < count; ++i)
        times[i] = last - static_cast<uint32_t>((count - 1 - i) * step);
    for (size_t i = 3; i + 1 < count; i += swap_every)
        std::swap(times[i], times[i + 1]);
    return times;
}

void append_bytes(const std::string& path, const std::string& bytes)
{
    unique_fd fd(sys_open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0700));
    ASSERT_TRUE(fd);
    ASSERT_EQ(sys_write_full(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Writes `bytes` over the file at `path` in place: same inode.
void rewrite_in_place(const std::string& path, const std::string& bytes)
{
    unique_fd fd(sys_open(path.c_str(), O_WRONLY | O_TRUNC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(sys_write_full(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Replaces the file at `path` by another one holding `bytes`, as a restore
// or an editor's save does.
void replace_by_rename(const std::string& path, const std::string& bytes)
{
    write_file_bytes(path + ".new", bytes);
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

void set_mtime(const std::string& path, uint32_t t)
{
    const struct timeval times[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
    ASSERT_EQ(lutimes(path.c_str(), times), 0);
}

// A data directory with the log of one page, "page", and its index place.
class scene {
public:
    scene()
    {
        EXPECT_EQ(make_index_place(log.c_str(), "page", &place), 0);
    }

    std::string file(const std::string& name) const { return data + name; }

    // The counts through the index, checked against count_open_log on the
    // log as it is; what the indexed count did.
    index_outcome count(const window_set& windows, uint32_t at = now, const index_geometry& g = small) const
    {
        unique_fd fd(sys_open(log.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(fd);
        window_set indexed = {-7, -7, -7}, plain = {-8, -8, -8};
        index_outcome outcome;
        EXPECT_EQ(count_indexed(place, fd.get(), at, windows.data(), indexed.data(), g, &outcome), 0);
        EXPECT_EQ(count_open_log(fd.get(), at, windows.data(), plain.data()), 0);
        EXPECT_EQ(indexed, plain) << "windows " << windows[0] << " " << windows[1] << " " << windows[2];
        return outcome;
    }

    // Counts with every window set; true when each count used the index.
    bool count_all(const index_geometry& g = small) const
    {
        bool used = true;
        for (const window_set& windows : window_sets)
            used = count(windows, now, g).index_used && used;
        return used;
    }

    temp_dir dir;
    std::string data = dir.path() + "/";
    std::string log = data + "page";
    std::string index_directory = data + index_directory_name;
    std::string index = index_directory + "/page";
    index_place place{};
};

} // namespace

TEST(IndexPlace, BesideTheLogsUnderItsOwnDirectory)
{
    index_place place{};
    ASSERT_EQ(make_index_place("/srv/data/mypage", "mypage", &place), 0);
    EXPECT_STREQ(place.directory, "/srv/data/.pembrix-index");
    EXPECT_STREQ(place.name, "mypage");
    // A data path that is a prefix of names, not a directory, still gets one.
    ASSERT_EQ(make_index_place("data/log-mypage", "mypage", &place), 0);
    EXPECT_STREQ(place.directory, "data/log-.pembrix-index");

    struct row {
        const char* label;
        std::string log_path;
        std::string page_id;
    };
    const row refused[] = {
        {"log path not ending in the id", "/srv/data/other", "mypage"},
        {"empty id", "/srv/data/", ""},
        {"the directory itself", "/srv/data/.", "."},
        {"its parent", "/srv/data/..", ".."},
        {"a slash", "/srv/data/a/b", "a/b"},
        {"id too long", "/srv/" + std::string(80, 'p'), std::string(80, 'p')},
        {"data path too long", std::string(260, 'd') + "p", "p"},
    };
    for (const row& r : refused) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(make_index_place(r.log_path.c_str(), r.page_id.c_str(), &place), -1);
    }
    EXPECT_EQ(make_index_place(nullptr, "mypage", &place), -1);
    EXPECT_EQ(make_index_place("/srv/data/mypage", nullptr, &place), -1);

    EXPECT_EQ(is_reserved_directory_name(".pembrix-index"), true);
    EXPECT_EQ(is_reserved_directory_name(".PEMBRIX-Index"), true);
    EXPECT_EQ(is_reserved_directory_name(".pembrix-inde"), false);
    EXPECT_EQ(is_reserved_directory_name(".pembrix-indexx"), false);
    EXPECT_EQ(is_reserved_directory_name("pembrix-index"), false);
}

// Logs of every shape a clock and concurrent appends leave: each counted
// through its index with every window set, equal to a full scan.
TEST(LogIndex, ExactForEveryShapeOfLog)
{
    struct row {
        const char* label;
        std::vector<uint32_t> times;
        bool bounded; // in time order but for neighbours: a count reads a small part
    };
    std::vector<uint32_t> stepped_back = spread_times(3000, now, 13);
    for (size_t i = 1500; i < stepped_back.size(); ++i)
        stepped_back[i] -= 3600; // the clock stepped back by an hour halfway
    std::vector<uint32_t> stepped_forward = spread_times(3000, now - 7200, 13);
    for (size_t i = 2000; i < stepped_forward.size(); ++i)
        stepped_forward[i] += 7200;
    std::vector<uint32_t> future_and_zero = spread_times(3000, now, 13);
    for (size_t i = 5; i < future_and_zero.size(); i += 97)
        future_and_zero[i] = i % 2 == 0 ? now + 100 : 0;
    std::vector<uint32_t> descending = spread_times(3000, now, 13, 3000);
    std::reverse(descending.begin(), descending.end());
    std::vector<uint32_t> random_times(3000);
    std::mt19937 random(7); // NOLINT(cert-msc51-cpp): a fixed seed, so that a failure repeats
    for (uint32_t& t : random_times)
        t = now - random() % 50000;
    const row rows[] = {
        {"in time order", spread_times(3003, now, 13, 3003), true},
        {"neighbours swapped", spread_times(3003, now, 13), true},
        {"clock stepped back", stepped_back, false},
        {"clock stepped forward", stepped_forward, false},
        {"future and zero records", future_and_zero, false},
        {"descending", descending, true},
        {"random order", random_times, false},
        {"one time throughout", std::vector<uint32_t>(3000, now - 10000), true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        scene s;
        write_file_bytes(s.log, records_of(r.times));
        const index_outcome built = s.count(window_sets[0]);
        EXPECT_FALSE(built.index_used);
        EXPECT_TRUE(built.index_written);
        EXPECT_TRUE(s.count_all());
        if (r.bounded) {
            // The check regions (2 x 4 KiB), a few blocks around each limit
            // and the uncovered tail: far less than the 12 KB of the log.
            const index_outcome outcome = s.count(window_sets[0]);
            EXPECT_LT(outcome.log_bytes_read, 8192u + 3 * 2 * 16 + 16);
        }
    }
}

// What can happen to a log and its index between two counts, each row after
// a count that wrote the index: the next count must be exact, use the index
// only when it still describes the log, and the count after it must find a
// usable index again wherever one can be written.
TEST(LogIndex, StalenessTable)
{
    // 1500 blocks and a tail of 3 records, 78000 s of hits.
    const std::vector<uint32_t> base = spread_times(6003, now, 13);
    const std::string base_bytes = records_of(base);
    const std::string other_bytes = records_of(spread_times(6003, now - 5, 11));
    // The third window's limit (35003 s) lies inside block 827, records 3308
    // to 3311, far from the check regions at either end of the covered part:
    // a change there is seen only by the block's own check when it is read.
    ASSERT_LT(base[3309], now - 35003);
    ASSERT_GT(base[3310], now - 35003);
    std::string edited_straddle = base_bytes;
    edited_straddle[4 * 3310 + 3] = static_cast<char>(edited_straddle[4 * 3310 + 3] ^ 0x40);
    temp_dir elsewhere;
    const std::string victim = elsewhere.file("victim");

    struct row {
        const char* label;
        std::function<void(const scene&)> event;
        bool used;    // the next count uses the index
        bool written; // the next count writes a new one
        bool usable_afterwards = true;
    };
    const std::vector<row> rows = {
        {"nothing happened", [](const scene&) {}, true, false},
        {"appends short of a refresh", [&](const scene& s) { append_bytes(s.log, records_of({now, now - 1, now})); },
         true, false},
        {"appends past a refresh", [&](const scene& s) { append_bytes(s.log, records_of(std::vector<uint32_t>(9, now))); },
         true, true},
        {"torn tail", [](const scene& s) { append_bytes(s.log, std::string("\x01\x02", 2)); }, true, false},
        {"torn tail and records after it",
         [](const scene& s) { append_bytes(s.log, std::string("\x01") + records_of({now, now - 2, now - 40000})); },
         true, false},
        {"truncated within the uncovered tail", [](const scene& s) { fs::resize_file(s.log, 6001 * 4 + 2); }, true,
         false},
        {"truncated into the covered part", [](const scene& s) { fs::resize_file(s.log, 2000 * 4); }, false, true},
        {"truncated to a torn record", [](const scene& s) { fs::resize_file(s.log, 5999 * 4 + 3); }, false, true},
        {"truncated to nothing", [](const scene& s) { fs::resize_file(s.log, 0); }, false, false, false},
        {"truncated and grown past its old size",
         [&](const scene& s) {
             fs::resize_file(s.log, 0);
             append_bytes(s.log, other_bytes + other_bytes);
         },
         false, true},
        {"replaced by rename, same bytes", [&](const scene& s) { replace_by_rename(s.log, base_bytes); }, false, true},
        {"replaced by rename, other times", [&](const scene& s) { replace_by_rename(s.log, other_bytes); }, false,
         true},
        {"rewritten in place, same size", [&](const scene& s) { rewrite_in_place(s.log, other_bytes); }, false, true},
        {"rewritten in place, larger", [&](const scene& s) { rewrite_in_place(s.log, other_bytes + base_bytes); },
         false, true},
        {"rewritten in place, same bytes and more",
         [&](const scene& s) { rewrite_in_place(s.log, base_bytes + records_of({now, now})); }, true, false},
        {"rewritten in place, one record near a limit changed",
         [&](const scene& s) { rewrite_in_place(s.log, edited_straddle); }, false, true},
        {"index deleted", [](const scene& s) { fs::remove(s.index); }, false, true},
        {"index directory deleted", [](const scene& s) { fs::remove_all(s.index_directory); }, false, true},
        {"index emptied", [](const scene& s) { fs::resize_file(s.index, 0); }, false, true},
        {"index cut to its header", [](const scene& s) { fs::resize_file(s.index, 64); }, false, true},
        {"index cut by one byte",
         [](const scene& s) { fs::resize_file(s.index, fs::file_size(s.index) - 1); }, false, true},
        {"index one byte longer", [](const scene& s) { append_bytes(s.index, "x"); }, false, true},
        {"index of another log",
         [&](const scene& s) {
             write_file_bytes(s.file("other"), base_bytes);
             index_place place{};
             ASSERT_EQ(make_index_place(s.file("other").c_str(), "other", &place), 0);
             unique_fd fd(sys_open(s.file("other").c_str(), O_RDONLY));
             int32_t counts[3];
             ASSERT_TRUE(count_indexed(place, fd.get(), now, window_sets[0].data(), counts, small) == 0);
             fs::copy_file(s.index_directory + "/other", s.index, fs::copy_options::overwrite_existing);
         },
         false, true},
        {"index a link to a valid copy of itself",
         [&](const scene& s) {
             fs::copy_file(s.index, victim, fs::copy_options::overwrite_existing);
             fs::remove(s.index);
             fs::create_symlink(victim, s.index);
         },
         false, true},
        {"index a FIFO",
         [](const scene& s) {
             fs::remove(s.index);
             ASSERT_EQ(mkfifo(s.index.c_str(), 0600), 0);
         },
         false, true},
        {"index a directory",
         [](const scene& s) {
             fs::remove(s.index);
             fs::create_directory(s.index);
         },
         false, false, false},
        {"index directory a file",
         [](const scene& s) {
             fs::remove_all(s.index_directory);
             write_file_bytes(s.index_directory, "not a directory");
         },
         false, false, false},
        {"index directory a link",
         [&](const scene& s) {
             fs::remove_all(s.index_directory);
             fs::create_directory(elsewhere.file("linked"));
             fs::create_directory_symlink(elsewhere.file("linked"), s.index_directory);
         },
         false, false, false},
        {"index stale, aside file of a live writer",
         [](const scene& s) {
             fs::remove(s.index);
             write_file_bytes(s.index + "..new", "being written");
             set_mtime(s.index + "..new", now - 5);
         },
         false, false, false},
        {"index stale, aside file of a writer that died",
         [](const scene& s) {
             fs::remove(s.index);
             write_file_bytes(s.index + "..new", "left behind");
             set_mtime(s.index + "..new", now - 120);
         },
         false, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        scene s;
        write_file_bytes(s.log, base_bytes);
        ASSERT_TRUE(s.count(window_sets[0]).index_written);
        ASSERT_TRUE(s.count(window_sets[0]).index_used);
        r.event(s);
        const tree_listing elsewhere_before = list_tree(elsewhere.path());
        const index_outcome next = s.count(window_sets[0]);
        EXPECT_EQ(next.index_used, r.used);
        EXPECT_EQ(next.index_written, r.written);
        EXPECT_EQ(s.count_all(), r.usable_afterwards);
        // Nothing is ever written through a link.
        EXPECT_EQ(list_tree(elsewhere.path()), elsewhere_before);
        fs::remove_all(elsewhere.file("linked"));
    }
}

// Every byte of an index damaged in turn: the counts stay exact. Damage in
// the header or the summary (which every count reads whole) always makes the
// index unused; damage in a block entry only when the count reads its group.
TEST(LogIndex, EveryDamagedByteIsCaught)
{
    scene s;
    write_file_bytes(s.log, records_of(spread_times(603, now, 61)));
    ASSERT_TRUE(s.count(window_sets[0]).index_written);
    const std::string good = read_file(s.index);
    const size_t groups = (600 / 4 + 2) / 3;
    const size_t summary_end = 64 + 16 * groups;
    ASSERT_EQ(good.size(), summary_end + 8 * (600 / 4));
    int unused_in_table = 0;
    for (size_t at = 0; at < good.size(); ++at) {
        SCOPED_TRACE(at);
        for (const unsigned char flip : {0x01, 0x80}) {
            std::string damaged = good;
            damaged[at] = static_cast<char>(damaged[at] ^ flip);
            // Written in place (rename would be enough, but a reader may meet
            // a file changed under it too).
            rewrite_in_place(s.index, damaged);
            const index_outcome outcome = s.count(window_sets[0]);
            if (at < summary_end) {
                EXPECT_FALSE(outcome.index_used);
            } else {
                unused_in_table += outcome.index_used ? 0 : 1;
            }
        }
    }
    // The groups around the limits are read, so some table damage is seen.
    EXPECT_GT(unused_in_table, 0);
}

// Random bytes where the index should be, of every length around the real
// one, or the real one with random bytes: never a wrong count, and a good
// index again once a count has seen the damage.
TEST(LogIndex, RandomIndexFilesAreIgnored)
{
    scene s;
    write_file_bytes(s.log, records_of(spread_times(403, now, 97)));
    ASSERT_TRUE(s.count(window_sets[0]).index_written);
    const std::string good = read_file(s.index);
    std::mt19937 random(11); // NOLINT(cert-msc51-cpp): a fixed seed, so that a failure repeats
    for (int round = 0; round < 200; ++round) {
        std::string bytes = good.substr(0, random() % 2 == 0 ? good.size() : random() % (good.size() + 40));
        const size_t damaged = 1 + random() % 8;
        for (size_t i = 0; i < damaged && !bytes.empty(); ++i)
            bytes[random() % bytes.size()] = static_cast<char>(random());
        write_file_bytes(s.index, bytes);
        // Damage in a block entry that no count reads goes unseen, and
        // harms nothing: the counts are checked against the log each time.
        s.count(window_sets[round % 4]);
        s.count(window_sets[0]);
        EXPECT_TRUE(s.count(window_sets[0]).index_used);
    }
}

// The index in the shape a request uses: a log of 300000 records (37 blocks
// of 8192), then appends until the index is refreshed.
TEST(LogIndex, DefaultGeometryBuildsUsesAndRefreshes)
{
    scene s;
    write_file_bytes(s.log, records_of(spread_times(300000, now, 1)));
    const index_outcome built = s.count(window_sets[0], now, default_index_geometry);
    EXPECT_TRUE(built.index_written);
    EXPECT_EQ(built.log_bytes_read, 300000u * 4 + 8192);
    struct stat status {};
    ASSERT_EQ(stat(s.index.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 64 + 16 + 36 * 8);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(s.index_directory.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    const index_outcome used = s.count(window_sets[0], now, default_index_geometry);
    EXPECT_TRUE(used.index_used);
    // Two check regions, a block around each limit inside the log, the tail.
    EXPECT_LE(used.log_bytes_read, 2 * 4096 + 3 * 32768 + (300000 - 36 * 8192) * 4);

    append_bytes(s.log, records_of(std::vector<uint32_t>(8 * 8192, now)));
    const index_outcome refreshed = s.count(window_sets[0], now, default_index_geometry);
    EXPECT_TRUE(refreshed.index_used);
    EXPECT_TRUE(refreshed.index_written);
    ASSERT_EQ(stat(s.index.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 64 + 16 + 44 * 8);
    EXPECT_TRUE(s.count_all(default_index_geometry));
}

// A log too small for an index is read whole, and nothing is created.
TEST(LogIndex, SmallLogsLeaveNoTrace)
{
    scene s;
    write_file_bytes(s.log, records_of(spread_times(7, now, 1000)));
    const tree_listing before = list_tree(s.dir.path());
    EXPECT_FALSE(s.count(window_sets[0]).index_written);
    EXPECT_FALSE(s.count_all(default_index_geometry));
    EXPECT_EQ(list_tree(s.dir.path()), before);
}

namespace {

// The counts of the first `records` records of `bytes`, as a plain loop.
window_set reference_counts(const std::string& bytes, uint64_t records, uint32_t at, const window_set& windows)
{
    window_set counts = {0, 0, 0};
    for (uint64_t i = 0; i < records && 4 * i + 4 <= bytes.size(); ++i) {
        const auto* record = reinterpret_cast<const unsigned char*>(bytes.data() + 4 * i);
        const uint32_t t = record[0] | record[1] << 8 | record[2] << 16 | static_cast<uint32_t>(record[3]) << 24;
        for (int k = 0; k < 3; ++k)
            counts[k] += t > at - static_cast<uint32_t>(windows[k]) ? 1 : 0;
    }
    return counts;
}

// Windows whose third line counts every record but those of time 0, so that
// a count tells how many records it took: the log's size when it was taken.
constexpr window_set sizing_windows = {3000, 35003, static_cast<int32_t>(now)};

// Counts `rounds` times through the index and checks each answer against the
// records it must have seen: the first counts[2] records of `content` (the
// whole log as it will be, of which the file is always a prefix). Returns the
// number of wrong answers.
int count_and_check(const scene& s, const index_geometry& g, int rounds, const std::function<std::string()>& content)
{
    int wrong = 0;
    for (int round = 0; round < rounds; ++round) {
        unique_fd fd(sys_open(s.log.c_str(), O_RDONLY | O_CLOEXEC));
        window_set counts = {-1, -1, -1};
        if (!fd || count_indexed(s.place, fd.get(), now, sizing_windows.data(), counts.data(), g) != 0) {
            ++wrong;
            continue;
        }
        const std::string bytes = content();
        wrong += counts != reference_counts(bytes, static_cast<uint64_t>(counts[2]), now, sizing_windows) ||
                         static_cast<uint64_t>(counts[2]) * 4 > bytes.size()
                     ? 1
                     : 0;
    }
    return wrong;
}

// Starts `body` in a child process; its exit status is the result.
pid_t start_child(const std::function<int()>& body)
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(std::min(body(), 100));
    return pid;
}

int wait_child(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::vector<uint32_t> random_recent_times(size_t count, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint32_t> times(count);
    for (uint32_t& t : times)
        t = now - random() % 50000;
    return times;
}

} // namespace

// Processes append, count (refreshing the index every sixteen records) and
// damage or delete the index, all at once and without any lock: every count
// equals a full scan of the log as it was when the count took its size.
TEST(LogIndexConcurrency, CountersAppendersAndVandals)
{
    constexpr index_geometry busy{16, 4, 2, 1};
    constexpr int appenders = 4, counters = 6, appends_each = 3000, counts_each = 300;
    scene s;
    write_file_bytes(s.log, records_of(random_recent_times(500, 1)));
    std::vector<pid_t> children;
    children.reserve(appenders + counters + 1);
    for (int a = 0; a < appenders; ++a) {
        children.push_back(start_child([&, a] {
            unique_fd fd(sys_open(s.log.c_str(), O_WRONLY | O_APPEND));
            int failures = 0;
            for (uint32_t t : random_recent_times(appends_each, 100 + a))
                failures += append_record(fd.get(), t) != 0;
            return failures;
        }));
    }
    for (int c = 0; c < counters; ++c)
        children.push_back(start_child([&] { return count_and_check(s, busy, counts_each, [&] { return read_file(s.log); }); }));
    children.push_back(start_child([&] {
        std::mt19937 random(5); // NOLINT(cert-msc51-cpp)
        for (int round = 0; round < 300; ++round) {
            if (random() % 2 == 0)
                (void)unlink(s.index.c_str());
            else if (path_exists(s.index))
                write_file_bytes(s.index, std::string(64 + random() % 200, static_cast<char>(random())));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 0;
    }));
    for (pid_t pid : children)
        EXPECT_EQ(wait_child(pid), 0);
    EXPECT_EQ(read_file(s.log).size(), 4u * (500 + appenders * appends_each));
    EXPECT_EQ(count_and_check(s, busy, 1, [&] { return read_file(s.log); }), 0);
}

// The log shrinks and grows back while it is counted (always a prefix of the
// same records): each count equals a full scan of a prefix of them.
//
// The log is cut at page boundaries and written in pages. A read that races a
// cut in the middle of a page can return the zeros that the cut writes over
// the rest of that page, whoever reads (count_open_log as much as a count
// through the index): the answer is then that of a log with zero records, of
// which no prefix of these records can tell.
TEST(LogIndexConcurrency, LogShrinkingWhileCounted)
{
    constexpr index_geometry g{16, 4, 2, 1};
    constexpr size_t page = 4096;
    scene s;
    const std::string whole = records_of(random_recent_times(20000, 9));
    const auto write_from = [&](size_t at) {
        unique_fd fd(sys_open(s.log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0700));
        for (; at < whole.size(); at += page) {
            const size_t piece = std::min(page, whole.size() - at);
            if (sys_write_full(fd.get(), whole.data() + at, piece) != static_cast<ssize_t>(piece))
                return false;
        }
        return true;
    };
    ASSERT_TRUE(write_from(0));
    const pid_t shrinker = start_child([&] {
        std::mt19937 random(3); // NOLINT(cert-msc51-cpp)
        for (int round = 0; round < 400; ++round) {
            const size_t keep = random() % whole.size() / page * page;
            if (truncate(s.log.c_str(), static_cast<off_t>(keep)) != 0 || !write_from(keep))
                return 1;
        }
        return 0;
    });
    std::vector<pid_t> counters;
    counters.reserve(4);
    for (int c = 0; c < 4; ++c)
        counters.push_back(start_child([&] { return count_and_check(s, g, 400, [&] { return std::string(whole); }); }));
    for (pid_t pid : counters)
        EXPECT_EQ(wait_child(pid), 0);
    EXPECT_EQ(wait_child(shrinker), 0);
}

// A process killed at any moment while it writes the index leaves the index
// that was there before, or none, or the new one: whatever is in place is
// whole and used. What it leaves aside is taken over a minute later.
TEST(LogIndexConcurrency, KilledWriterLeavesAWholeIndexOrNone)
{
    // One record a block: the index is twice the log's size, so that writing
    // it takes long enough to be interrupted.
    constexpr index_geometry g{1, 512, 1, 1};
    scene s;
    const std::string records = records_of(random_recent_times(1 << 20, 2));
    const auto count_in_child = [&] {
        return start_child([&] {
            unique_fd fd(sys_open(s.log.c_str(), O_RDONLY));
            int32_t counts[3];
            return count_indexed(s.place, fd.get(), now, sizing_windows.data(), counts, g) == 0 ? 0 : 1;
        });
    };
    // How long a build takes unharmed.
    write_file_bytes(s.log, records);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(wait_child(count_in_child()), 0);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(path_exists(s.index));

    std::mt19937 random(17); // NOLINT(cert-msc51-cpp)
    int left_aside = 0;
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        // Even rounds build from nothing; odd ones refresh an index that
        // covers half the log.
        if (round % 2 == 0) {
            fs::remove(s.index);
        } else {
            write_file_bytes(s.log, records.substr(0, records.size() / 2));
            ASSERT_EQ(wait_child(count_in_child()), 0);
            append_bytes(s.log, records.substr(records.size() / 2));
        }
        const pid_t child = count_in_child();
        std::this_thread::sleep_for(took * (random() % 1000) / 800);
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);

        const bool had_index = path_exists(s.index);
        const bool aside = path_exists(s.index + "..new");
        left_aside += aside ? 1 : 0;
        const index_outcome after = s.count(sizing_windows, now, g);
        EXPECT_EQ(after.index_used, had_index);
        // Another request takes the aside name over only once it is a
        // minute old: at a time well after it was written.
        const uint32_t later = static_cast<uint32_t>(time(nullptr)) + 120;
        if (!had_index && aside) {
            EXPECT_FALSE(after.index_written);
            EXPECT_TRUE(s.count(sizing_windows, later, g).index_written);
        }
        EXPECT_TRUE(s.count(sizing_windows, later, g).index_used);
        EXPECT_FALSE(path_exists(s.index + "..new"));
    }
    // Some kills landed while the index was being written.
    EXPECT_GT(left_aside, 0);
    RecordProperty("killed_while_writing", left_aside);
}

namespace {

// A page "big" whose log holds `records` hits of the last hour, inside every
// window of the site's counters.
void write_big_log(const site& s, size_t records)
{
    const uint32_t t = current_time() - 3600;
    append_bytes(s.log("big"), records_of(std::vector<uint32_t>(records, t)));
}

} // namespace

// The program's test build, whose system calls fail on plan, on a page whose
// log is large enough for an index: each call that the request makes fails in
// turn, with no index yet and with one to refresh. Whatever fails, the answer
// is whole, what stands at the index's name is a usable index or nothing, no
// aside file stays unless removing it was what failed, and the next request
// counts exactly.
TEST(LogIndexFaults, EveryFailingCallLeavesAUsableIndexOrNone)
{
    constexpr size_t block = default_index_geometry.block_records;
    struct scenario {
        const char* label;
        std::function<void(const site&)> prepare;
    };
    const scenario scenarios[] = {
        {"no index yet", [](const site& s) { write_big_log(s, 17 * block + 5); }},
        {"an index to refresh",
         [](const site& s) {
             write_big_log(s, 16 * block + 5);
             ASSERT_EQ(classify_answer(run_process(s.get(PEMBRIX_CGI_PATH, "big")).out), answer_kind::counter_badge);
             ASSERT_TRUE(path_exists(s.data() + ".pembrix-index/big"));
             write_big_log(s, 8 * block);
         }},
    };
    temp_dir marks;
    const std::string mark = marks.file("fired");
    std::map<std::string, int> fired;
    for (const scenario& sc : scenarios) {
        for (const char* call : {"open", "read", "write", "close", "lseek", "fstat", "mkdir", "rename", "unlink"}) {
            for (int n = 1; n <= 400; ++n) {
                SCOPED_TRACE(std::string(sc.label) + ", " + call + ":" + std::to_string(n));
                site s;
                sc.prepare(s);
                process_options request = s.get(PEMBRIX_FAULTY_CGI_PATH, "big");
                request.env["PEMBRIX_FAULT"] = std::string(call) + ":" + std::to_string(n);
                request.env["PEMBRIX_FAULT_MARK"] = mark;
                fs::remove(mark);
                const process_result result = run_process(request);
                const answer_kind answer = classify_answer(result.out);
                EXPECT_FALSE(result.signalled);
                EXPECT_TRUE(answer == answer_kind::counter_badge || answer == answer_kind::plain_text_error ||
                            answer == answer_kind::nothing)
                    << answer_kind_name(answer);

                const std::string index = s.data() + ".pembrix-index/big";
                const bool had_index = path_exists(index);
                if (std::string_view(call) != "unlink") {
                    EXPECT_FALSE(path_exists(index + "..new"));
                }
                {
                    index_place place{};
                    ASSERT_EQ(make_index_place(s.log("big").c_str(), "big", &place), 0);
                    unique_fd fd(sys_open(s.log("big").c_str(), O_RDONLY));
                    int32_t counts[3];
                    index_outcome outcome;
                    ASSERT_EQ(count_indexed(place, fd.get(), now, sizing_windows.data(), counts,
                                            default_index_geometry, &outcome),
                              0);
                    EXPECT_EQ(outcome.index_used, had_index);
                }
                const process_result clean = run_process(s.get(PEMBRIX_CGI_PATH, "big"));
                const auto records = static_cast<int32_t>(fs::file_size(s.log("big")) / 4);
                const int32_t all[3] = {records, records, records};
                EXPECT_EQ(clean.out, counter_badge_answer(all_time_counters, std::nullopt, all));
                if (!fs::exists(mark))
                    break;
                ++fired[call];
            }
        }
    }
    // The plan reaches every kind of call that reading and writing an index
    // makes; removal happens only after another failure.
    for (const char* call : {"open", "read", "write", "close", "lseek", "fstat", "mkdir", "rename", "unlink"}) {
        RecordProperty(std::string("fault_points_") + call, fired[call]);
        if (std::string_view(call) != "unlink") {
            EXPECT_GT(fired[call], 0) << call;
        }
    }
}
