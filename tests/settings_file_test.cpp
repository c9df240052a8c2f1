/*
 * Tests the settings reader, which looks up a key by handle (read_setting), by path
 * (read_setting_from_file) or in memory (find_setting). It also tests read_line and
 * substring_position. One table runs each row through all three lookups, and they must agree on
 * the result, the stored value and where the match ended. Per the rows, lines split at CR, LF or
 * CRLF and are cut at 1024 characters. A key matches case-insensitively as a prefix at the start
 * of a line, and the value begins after one separator character of any kind.
 */
#include "util/settings_file.h"

#include "platform/sys_io.h"
#include "tests/support/process.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::string_literals;

// The line length at which read_line cuts, in the rows below.
const std::string long_1024(1024, 'a');

class SettingsFile : public ::testing::Test {
protected:
    temp_dir dir;
    std::string path = dir.file("settings.INI");

    // The returned unique_fd closes the handle when the test ends.
    unique_fd open_with(const std::string& bytes)
    {
        write_file_bytes(path, bytes);
        return unique_fd(sys_open(path.c_str(), O_RDONLY));
    }
};

struct lookup_row {
    const char* name;
    std::string bytes;
    const char* key;
    int result;
    std::optional<std::string> value; // nullopt: the destination keeps its preset
    off_t position;                   // where the handle is left; -1: end of file
    // Destination size including the terminator: capacity 80 stores 79 characters and capacity 1
    // stores only the empty text.
    size_t capacity = 1024;
};

const std::vector<lookup_row> lookup_rows = {
    {"crlf line", "header=Hits\r\n", "header", 1, "Hits", -1},
    {"key case ignored", "header=Hits\r\n", "HEADER", 1, "Hits", -1},
    {"line case ignored", "HeAdEr=Hits\r\n", "Header", 1, "Hits", -1},
    {"last line ended by lf", "header=Hits\n", "header", 1, "Hits", -1},
    {"last line ended by lone cr", "header=Hits\r", "header", 1, "Hits", -1},
    {"last line unterminated", "header=Hits", "header", 1, "Hits", -1},
    {"lf line before another", "header=Hits\nx=1\n", "header", 1, "Hits", 12},
    {"separator is any character", "header:Hits\r\n", "header", 1, "Hits", -1},
    {"space separator, nothing trimmed", "header = Hits \r\n", "header", 1, "= Hits ", -1},
    {"leading space never matches", " header=Hits\r\n", "header", 0, std::nullopt, -1},
    {"longer key on the line matches", "headerline=x\r\nheader=y\r\n", "header", 1, "ine=x", 14},
    {"key prefix: cou1 on cou10", "cou10=x\r\n", "cou1", 1, "=x", -1},
    {"first match wins", "header=first\r\nheader=second\r\n", "header", 1, "first", 14},
    {"key alone leaves destination", "border\r\nx=1\r\n", "border", 1, std::nullopt, 8},
    {"empty value", "border=\r\nx=1\r\n", "border", 1, "", 9},
    {"separator at end of file", "border=", "border", 1, "", -1},
    {"key absent", "a=1\r\nb=2\r\n", "header", 0, std::nullopt, -1},
    {"empty file", "", "header", 0, std::nullopt, -1},
    {"lone cr keeps next line whole", "a=1\rheader=Hits\r\n", "header", 1, "Hits", -1},
    {"cr cr is an empty line", "a=1\r\rheader=Hits\n", "header", 1, "Hits", -1},
    {"zero byte ends the value", "header=a\0b\r\nx=1\r\n"s, "header", 1, "a", 12},
    {"zero byte hides the rest of the line", "x=1\0header=2\r\n"s, "header", 0, std::nullopt, -1},
    {"value cut to capacity", "header=" + std::string(100, 'v') + "\r\n", "header", 1, std::string(79, 'v'), -1, 80},
    {"capacity of one stores the empty text", "header=Hits\r\n", "header", 1, "", -1, 1},
    {"1030 line: head is one line", long_1024 + "Xb=123\r\n", "aaa", 1, std::string(1020, 'a'), 1025},
    {"1030 line: tail after the dropped byte", long_1024 + "Xb=123\r\nc=1\r\n", "b", 1, "123", 1032},
    {"1024 line then crlf: lf is an empty line", long_1024 + "\r\nb=1\r\n", "b", 1, "1", -1},
    {"1024 line then lf: lf dropped at the cut", long_1024 + "\nb=1", "b", 1, "1", -1},
};

} // namespace

TEST_F(SettingsFile, LookupTable)
{
    for (const auto& row : lookup_rows) {
        SCOPED_TRACE(row.name);
        const off_t end = static_cast<off_t>(row.bytes.size());
        // A -1 position covers every no-match row as well, since a failed lookup reads to the end.
        const off_t position = row.position < 0 ? end : row.position;
        const std::string expected = row.value.value_or("PRESET");

        unique_fd fd = open_with(row.bytes);
        ASSERT_TRUE(fd);
        // Move the handle first: every lookup must start from the beginning.
        sys_lseek(fd.get(), end, SEEK_SET);
        char on_handle[1100] = "PRESET";
        EXPECT_EQ(read_setting(fd.get(), row.key, on_handle, row.capacity), row.result);
        EXPECT_EQ(std::string(on_handle), expected);
        EXPECT_EQ(sys_lseek(fd.get(), 0, SEEK_CUR), position);

        char by_path[1100] = "PRESET";
        EXPECT_EQ(read_setting_from_file(path.c_str(), row.key, by_path, row.capacity), row.result);
        EXPECT_EQ(std::string(by_path), expected);

        char in_memory[1100] = "PRESET";
        // The preset shows that find_setting always sets the end offset, the byte size of the text
        // when nothing matched.
        size_t end_of_match = 12345;
        EXPECT_EQ(find_setting(row.bytes, row.key, in_memory, row.capacity, &end_of_match), row.result);
        EXPECT_EQ(std::string(in_memory), expected);
        EXPECT_EQ(static_cast<off_t>(end_of_match), position);
    }
}

TEST_F(SettingsFile, ReadLineSplitsEveryLineEnd)
{
    struct row {
        const char* name;
        std::string bytes;
        std::vector<std::string> lines;
    };
    const std::vector<row> rows = {
        {"crlf", "a\r\nb\r\n", {"a", "b"}},
        {"lf, last unterminated", "a\nb", {"a", "b"}},
        {"lone cr", "a\rb\r", {"a", "b"}},
        {"cr cr", "a\r\rb", {"a", "", "b"}},
        {"lf cr lf", "a\n\r\nb", {"a", "", "b"}},
        {"single lf", "\n", {""}},
        {"empty file", "", {}},
        {"1030 characters", long_1024 + "Xbcdef\r\n", {long_1024, "bcdef"}},
        {"1024 then crlf", long_1024 + "\r\n", {long_1024, ""}},
        {"1024 then lf", long_1024 + "\nz", {long_1024, "z"}},
        {"1024 at end of file", long_1024, {long_1024}},
        {"1025 at end of file", long_1024 + "Q", {long_1024}},
        {"zero byte inside", "a\0b\nc"s, {"a", "c"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        unique_fd fd = open_with(r.bytes);
        ASSERT_TRUE(fd);
        std::vector<std::string> lines;
        char buffer[settings_line_capacity];
        // At most one line more than expected is read, so an extra line fails the test and a
        // read_line that keeps returning 1 cannot loop forever.
        while (lines.size() <= r.lines.size() && read_line(fd.get(), buffer) == 1)
            lines.emplace_back(buffer);
        EXPECT_EQ(lines, r.lines);
        // Even lines dropped at the cut, such as "Q" after 1024 characters, are consumed to the
        // end of the file.
        EXPECT_EQ(sys_lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(r.bytes.size()));
    }
}

TEST_F(SettingsFile, ReadLineLeavesHandleAfterEachLine)
{
    unique_fd fd = open_with("a=1\r\nheader=Hits\r\nnext\n");
    char buffer[settings_line_capacity] = "";
    // read_setting leaves the handle just after the matched line, so read_line continues with the
    // next one.
    ASSERT_EQ(read_setting(fd.get(), "header", buffer, sizeof buffer), 1);
    ASSERT_EQ(read_line(fd.get(), buffer), 1);
    EXPECT_STREQ(buffer, "next");
    EXPECT_EQ(read_line(fd.get(), buffer), 0);
}

TEST_F(SettingsFile, NoFileFindsNothing)
{
    char value[16] = "PRESET";
    char buffer[settings_line_capacity];
    EXPECT_EQ(read_line(-1, buffer), 0);
    EXPECT_EQ(read_setting(-1, "header", value, sizeof value), 0);
    // A missing file gives -1, unlike the 0 of a key that is not found, and the destination keeps
    // its preset.
    EXPECT_EQ(read_setting_from_file(dir.file("missing").c_str(), "header", value, sizeof value), -1);
    EXPECT_STREQ(value, "PRESET");
}

TEST_F(SettingsFile, LookupsAcrossReadBlocks)
{
    // Filler of 100-byte lines puts the keys across the 64 KiB read blocks.
    std::string bytes = "early=1\r\n";
    std::string filler = "f=" + std::string(96, 'x') + "\r\n";
    // The filler stops at least 100 bytes before 65536, so the 209-byte target line must cross the
    // block boundary.
    while (bytes.size() + filler.size() <= 65536 - 100)
        bytes += filler;
    const size_t straddling_start = bytes.size();
    bytes += "target=" + std::string(200, 't') + "\r\n";
    const size_t straddling_end = bytes.size();
    for (int i = 0; i < 700; ++i)
        bytes += filler;
    bytes += "late=2";

    unique_fd fd = open_with(bytes);
    ASSERT_LT(straddling_start, 65536u);
    ASSERT_GT(straddling_end, 65536u);
    char value[300] = "";
    EXPECT_EQ(read_setting(fd.get(), "target", value, sizeof value), 1);
    EXPECT_EQ(std::string(value), std::string(200, 't'));
    EXPECT_EQ(sys_lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(straddling_end));
    // The "late" lookup starts from the beginning again, as the table requires, and ends at the
    // end of the file.
    EXPECT_EQ(read_setting(fd.get(), "late", value, sizeof value), 1);
    EXPECT_STREQ(value, "2");
    EXPECT_EQ(sys_lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(bytes.size()));
    // "early" is still found with the handle at the end, which again shows that each lookup
    // restarts.
    EXPECT_EQ(read_setting(fd.get(), "early", value, sizeof value), 1);
    EXPECT_STREQ(value, "1");
    EXPECT_EQ(read_setting(fd.get(), "absent", value, sizeof value), 0);
    EXPECT_EQ(sys_lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(bytes.size()));
}

TEST(SubstringPosition, Table)
{
    struct row {
        const char* needle;
        const char* text;
        int position;
    };
    // Matching ignores case ("X" in "abx" gives 2), an empty needle gives 0, and a needle that is
    // absent gives -1.
    const row rows[] = {
        {"\"", "\"Hits today\" 1", 0}, {" ", "12 34", 2}, {"b", "ab", 1}, {"ab", "a", 0},
        {" ", "", 0},                  {"z", "abc", -1},  {"X", "abx", 2}, {"", "abc", 0},
        {"CD", "abcd", 2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.needle) + " in " + r.text);
        EXPECT_EQ(substring_position(r.needle, r.text), r.position);
    }
}
