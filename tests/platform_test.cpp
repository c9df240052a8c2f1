#include "platform/disk_space.h"
#include "platform/path_split.h"
#include "platform/wildcard_search.h"

#include "tests/support/process.h"

#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <time.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

// Stamps are made from local times, so every zone gives the same words. Wider
// than the library's 32-bit times, to reach the end of the stamps' range.
time_t local_time_of(const char* text)
{
    struct tm local {};
    EXPECT_NE(strptime(text, "%Y-%m-%d %H:%M:%S", &local), nullptr) << text;
    local.tm_isdst = -1;
    return mktime(&local);
}

struct found {
    std::string name;
    uint16_t date, time;
    bool operator==(const found&) const = default;
};

std::vector<found> search_all(const std::string& pattern)
{
    wildcard_search search(pattern.c_str());
    std::vector<found> result;
    wildcard_match match{};
    while (search.next(&match))
        result.push_back({match.name, match.date, match.time});
    EXPECT_EQ(search.end(), 0);
    EXPECT_EQ(search.next(&match), 0);
    return result;
}

std::vector<std::string> names_of(const std::vector<found>& matches)
{
    std::vector<std::string> names;
    names.reserve(matches.size());
    for (const found& f : matches)
        names.push_back(f.name);
    return names;
}

} // namespace

TEST(PathSplit, SplitsAndJoinsBackTheSamePath)
{
    struct row {
        const char* path;
        const char* drive;
        const char* directory;
        const char* name;
        const char* extension;
    };
    const row rows[] = {
        {"c:\\dir\\sub/name.tar.gz", "c:", "\\dir\\sub/", "name.tar", ".gz"},
        {"name", "", "", "name", ""},
        {"", "", "", "", ""},
        {"/abs/.profile", "", "/abs/", "", ".profile"},
        {"dir.d/file", "", "dir.d/", "file", ""},
        {"file.", "", "", "file", "."},
        {"C:name.txt", "C:", "", "name", ".txt"},
        {"c:", "c:", "", "", ""},
        {"1:name", "", "", "1:name", ""}, // a drive is a letter and a colon
        {"/", "", "/", "", ""},
        {"dir//x", "", "dir//", "x", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        path_parts parts{};
        ASSERT_EQ(split_path(r.path, &parts), 1);
        EXPECT_STREQ(parts.drive, r.drive);
        EXPECT_STREQ(parts.directory, r.directory);
        EXPECT_STREQ(parts.name, r.name);
        EXPECT_STREQ(parts.extension, r.extension);
        char joined[path_joined_capacity];
        ASSERT_EQ(join_path(joined, sizeof joined, parts.drive, parts.directory, parts.name, parts.extension), 1);
        EXPECT_STREQ(joined, r.path);
    }
}

TEST(PathSplit, RefusesPartsLongerThanTheirBuffers)
{
    struct row {
        std::string path;
        int result;
    };
    const std::vector<row> rows = {
        {std::string(254, 'd') + "/n.e", 1},            // directory of 255 with its separator
        {std::string(255, 'd') + "/n.e", 0},            // directory of 256
        {"dir/" + std::string(255, 'n'), 1},
        {"dir/" + std::string(256, 'n'), 0},
        {"dir/n." + std::string(254, 'e'), 1},          // extension of 255 with its dot
        {"dir/n." + std::string(255, 'e'), 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path.size());
        path_parts parts{};
        std::fill(std::begin(parts.name), std::end(parts.name), 'x');
        EXPECT_EQ(split_path(r.path.c_str(), &parts), r.result);
        if (r.result == 0) {
            EXPECT_STREQ(parts.directory, "");
            EXPECT_STREQ(parts.name, "");
            EXPECT_STREQ(parts.extension, "");
        }
    }
}

TEST(PathSplit, JoinAddsMissingSeparatorAndDotAndRefusesLongResults)
{
    struct row {
        const char* drive;
        const char* directory;
        std::string name;
        const char* extension;
        size_t capacity;
        const char* joined; // nullptr: refused
    };
    const std::vector<row> rows = {
        {"c:", "\\dir", "name", "txt", 260, "c:\\dir/name.txt"},
        {nullptr, "dir", "n", nullptr, 260, "dir/n"},
        {nullptr, nullptr, "n", ".e", 260, "n.e"},
        {"", "", "", "", 260, ""},
        {nullptr, "d/", std::string(258, 'n'), nullptr, 260, nullptr}, // 260 characters
        {nullptr, "d/", "name", ".txt", 10, nullptr},
        {nullptr, "d/", "name", ".txt", 11, "d/name.txt"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name.substr(0, 10));
        char joined[400];
        std::fill(std::begin(joined), std::end(joined), '#');
        int result = join_path(joined, r.capacity, r.drive, r.directory, r.name.c_str(), r.extension);
        EXPECT_EQ(result, r.joined ? 1 : 0);
        EXPECT_STREQ(joined, r.joined ? r.joined : "");
    }
    char joined[path_joined_capacity];
    EXPECT_EQ(join_path(joined, sizeof joined, nullptr, "d/", std::string(257, 'n').c_str(), nullptr), 1);
    EXPECT_EQ(std::string(joined).size(), 259u);
}

TEST(WildcardMatch, StarAndQuestionMark)
{
    struct row {
        const char* pattern;
        const char* name;
        int matches;
    };
    const row rows[] = {
        {"*.txt", "a.txt", 1},   {"*.txt", "a.txt.bak", 0}, {"?.txt", "a.txt", 1},     {"?.txt", "ab.txt", 0},
        {"a*b*c", "aXXbYc", 1},  {"a*b*c", "aXbY", 0},      {"a*b*c", "abcbc", 1},     {"*a", "bbba", 1},
        {"*", "x", 1},           {"", "x", 0},              {"A.TXT", "a.txt", 0},     {"a[1]", "a[1]", 1},
        {"a[1]", "a1", 0},       {"*.*", "README", 1},      {"*.*", "a.b", 1},         {"abc.*", "abc", 1},
        {"abc.*", "abcd", 0},    {"*.t?t", "x.tst", 1},     {"**?", "", 0},            {"a\\b", "a\\b", 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.pattern) + " ~ " + r.name);
        EXPECT_EQ(wildcard_matches(r.pattern, r.name), r.matches);
    }
}

TEST(WildcardSearch, YieldsOrdinaryVisibleFilesInNameOrderWithStamps)
{
    temp_dir dir;
    for (const char* name : {"b.txt", "a.txt", "c.log", ".hidden.txt"})
        write_file_bytes(dir.file(name), "x");
    ASSERT_EQ(mkdir(dir.file("sub.txt").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(dir.file("pipe.txt").c_str(), 0600), 0);
    ASSERT_EQ(symlink("a.txt", dir.file("link.txt").c_str()), 0);
    ASSERT_EQ(symlink("missing", dir.file("dangling.txt").c_str()), 0);
    ASSERT_EQ(symlink("sub.txt", dir.file("dirlink.txt").c_str()), 0);

    const time_t stamp = local_time_of("2001-03-05 14:07:03");
    struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.file("a.txt").c_str(), times, 0), 0);
    const uint16_t date = (21 << 9) | (3 << 5) | 5, time = (14 << 11) | (7 << 5) | 1;

    std::vector<found> matches = search_all(dir.file("*.txt"));
    EXPECT_EQ(names_of(matches), (std::vector<std::string>{"a.txt", "b.txt", "link.txt"}));
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(matches[0], (found{"a.txt", date, time}));
    EXPECT_EQ(matches[2], (found{"link.txt", date, time})); // the file the link leads to

    EXPECT_EQ(names_of(search_all(dir.path() + "/*")),
              (std::vector<std::string>{"a.txt", "b.txt", "c.log", "link.txt"}));
    EXPECT_TRUE(search_all(dir.file("*.none")).empty());
    EXPECT_TRUE(search_all(dir.file("missing/*")).empty());
    EXPECT_TRUE(search_all(dir.path() + "/" + std::string(300, 'x') + "/*").empty());
}

TEST(WildcardSearch, RelativePatternsSearchTheCurrentDirectory)
{
    temp_dir dir;
    write_file_bytes(dir.file("here.txt"), "x");
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    write_file_bytes(dir.file("sub/there.txt"), "x");
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    std::vector<std::string> here = names_of(search_all("*.txt"));
    std::vector<std::string> there = names_of(search_all("sub/*.txt"));
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(here, std::vector<std::string>{"here.txt"});
    EXPECT_EQ(there, std::vector<std::string>{"there.txt"}); // a bare name, no directory part
}

TEST(FileStamp, PacksLocalTimeAndClampsToTheRepresentableRange)
{
    struct row {
        time_t when;
        uint16_t date, time;
    };
    const uint16_t latest_date = (127 << 9) | (12 << 5) | 31, latest_time = (23 << 11) | (59 << 5) | 29;
    const row rows[] = {
        {local_time_of("1980-01-01 00:00:00"), 33, 0},
        {local_time_of("1980-01-01 00:00:59"), 33, 29},
        {local_time_of("1979-12-31 23:59:59"), 33, 0},
        {0, 33, 0},
        {local_time_of("2001-03-05 14:07:03"), (21 << 9) | (3 << 5) | 5, (14 << 11) | (7 << 5) | 1},
        {local_time_of("2001-07-05 23:00:00"), (21 << 9) | (7 << 5) | 5, (23 << 11)},
        {local_time_of("2107-12-31 23:59:59"), latest_date, latest_time},
        {local_time_of("2108-01-01 00:00:00"), latest_date, latest_time},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(static_cast<long long>(r.when));
        uint16_t date = 0, time = 0;
        pack_file_stamp(r.when, &date, &time);
        EXPECT_EQ(date, r.date);
        EXPECT_EQ(time, r.time);
    }
}

TEST(DiskSpace, FreeBytesAreA32BitProduct)
{
    struct row {
        disk_space_figures figures;
        uint32_t free_bytes;
    };
    const row rows[] = {
        {{8, 99, 3, 512}, 12288},
        {{1, 7, 0x100000, 4096}, 0},                // exactly 4 GiB wraps to 0
        {{1, 7, 0x100001, 4096}, 4096},
        {{2, 0, 0x80000000u, 3}, 0},
        {{1, 1, 0, 4096}, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.figures.available_units);
        EXPECT_EQ(free_bytes_of(&r.figures), r.free_bytes);
    }
}

TEST(DiskSpace, CurrentDriveIsTheCurrentDirectoryAndLettersTheRoot)
{
    temp_dir dir;
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    disk_space_figures current{}, lettered{};
    int current_result = query_disk_space(0, &current);
    struct statvfs here {};
    int here_result = statvfs(".", &here);
    ASSERT_EQ(chdir(previous), 0);
    int lettered_result = query_disk_space(3, &lettered);
    struct statvfs root {};
    ASSERT_EQ(statvfs("/", &root), 0);
    ASSERT_EQ(here_result, 0);

    ASSERT_EQ(current_result, 1);
    EXPECT_EQ(current.total_units, static_cast<uint32_t>(here.f_blocks));
    EXPECT_EQ(current.bytes_per_sector * current.sectors_per_unit, here.f_frsize);
    EXPECT_LE(current.available_units, current.total_units);
    ASSERT_EQ(lettered_result, 1);
    EXPECT_EQ(lettered.total_units, static_cast<uint32_t>(root.f_blocks));
    EXPECT_EQ(lettered.bytes_per_sector * lettered.sectors_per_unit, root.f_frsize);
}
