/*
 * Tests how a counter's settings file is read. read_counter_settings fills a counter_settings
 * record from an open handle, and each test first sets the record up with
 * counter_settings_defaults. The tests check the values read, the separator added to the data
 * directory, the border flag, how long values are cut and where the handle is left. A page-form
 * read runs over a record that a main-form read already filled: it replaces the values it names,
 * except the data directory and the store. parse_counter_definition splits one counter line into a
 * label, a window, a digit count and two colours, and hex_component takes one two-digit component
 * of a colour.
 */
#include "counter/settings/counter_settings.h"

#include "platform/sys_io.h"
#include "tests/support/process.h"

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The nine texts in key order, so that a whole record compares at once.
using key_texts = std::vector<std::string>;
// border_flag and store are left out here and checked on their own.
key_texts texts_of(const counter_settings& s)
{
    return {s.header, s.hcolor, s.datpath, s.cou1, s.cou2, s.cou3, s.bgcolor, s.bocolor, s.border};
}

// SetUp resets the record only once per test, so tests that read several times carry the record
// from one read to the next unless they reset it themselves.
class CounterSettings : public ::testing::Test {
protected:
    temp_dir dir;
    counter_settings settings{};

    void SetUp() override { counter_settings_defaults(&settings); }

    // Reads `bytes` as a settings file of the given form; returns where the
    // handle was left.
    off_t read_from(const std::string& bytes, settings_form form)
    {
        // Every read uses the same path, so each call replaces the previous file's bytes.
        std::string path = dir.file("file.INI");
        write_file_bytes(path, bytes);
        unique_fd fd(sys_open(path.c_str(), O_RDONLY));
        read_counter_settings(fd.get(), &settings, form);
        // The handle's offset after reading, which shows where the reader stopped.
        return sys_lseek(fd.get(), 0, SEEK_CUR);
    }
};

} // namespace

TEST_F(CounterSettings, DefaultsWhenNoKeyIsPresent)
{
    read_from("something=else\r\n", settings_form::main_form);
    EXPECT_EQ(texts_of(settings), (key_texts{"", "FF0000", "\\", "", "", "", "FFFFFF", "000000", ""}));
    EXPECT_EQ(settings.border_flag, 0);
}

TEST_F(CounterSettings, ReadsEveryKeyOfTheMainFile)
{
    const std::string up_to_border = "HEADER=Hits here\r\nhcolor=00FF00\r\ndatpath=/var/log/pembrix/\r\n"
                                     "cou1=Today 86400 5 000000 FF0000\r\n"
                                     "cou2=\"This week\" 604800 5 000000 FF0000\r\n"
                                     "cou3=Total 999999999 6 000080 800000\r\n"
                                     "bgcolor=EEEEEE\r\nbocolor=123456\r\nborder=yes\r\n";
    // A key after border shows that the reader stops just after the border line rather than at the
    // end of the file.
    off_t position = read_from(up_to_border + "trailing=1\r\n", settings_form::main_form);
    EXPECT_EQ(texts_of(settings),
              (key_texts{"Hits here", "00FF00", "/var/log/pembrix/", "Today 86400 5 000000 FF0000",
                         "\"This week\" 604800 5 000000 FF0000", "Total 999999999 6 000080 800000", "EEEEEE",
                         "123456", "yes"}));
    EXPECT_EQ(settings.border_flag, 1);
    // Just after the border line, where a per-key reader's last lookup stops.
    EXPECT_EQ(position, static_cast<off_t>(up_to_border.size()));
}

TEST_F(CounterSettings, HandleAfterBorderLineOrAtEnd)
{
    // With no border line the handle reaches the end of the file: header=x\r\n is 10 bytes.
    EXPECT_EQ(read_from("header=x\r\n", settings_form::main_form), 10);
    // A line that merely begins with the key is the border line.
    EXPECT_EQ(read_from("border_colour\r\nheader=x\r\n", settings_form::page_form), 15);
    EXPECT_EQ(settings.border_flag, 0);
}

TEST_F(CounterSettings, DataDirectoryNormalised)
{
    struct row {
        std::string line;
        std::string datpath;
    };
    const std::vector<row> rows = {
        {"datpath=C:\\LOGS\r\n", "C:\\LOGS\\"},
        {"datpath=C:\\LOGS\\\r\n", "C:\\LOGS\\"},
        {"datpath=logs/\r\n", "logs/"},
        {"datpath=/srv/logs\r\n", "/srv/logs\\"},
        {"datpath=\r\n", "\\"},
        {"datpath=" + std::string(300, 'd') + "\r\n", std::string(254, 'd') + "\\"},
        {"datpath=" + std::string(253, 'd') + "/\r\n", std::string(253, 'd') + "/"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line.substr(0, 40));
        counter_settings_defaults(&settings);
        read_from(r.line, settings_form::main_form);
        EXPECT_EQ(std::string(settings.datpath), r.datpath);
    }
}

TEST_F(CounterSettings, BorderFlagFromFirstCharacter)
{
    // Only the value's first character counts: y or Y sets the flag. Any other character, an empty
    // value or a leading blank gives 0, and an absent key leaves the default 0.
    const std::vector<std::pair<std::string, int>> rows = {
        {"border=yes\r\n", 1}, {"border=Y\r\n", 1}, {"border=y1\r\n", 1}, {"border=no\r\n", 0},
        {"border=\r\n", 0},    {"border= y\r\n", 0}, {"x=1\r\n", 0},
    };
    for (const auto& [line, flag] : rows) {
        SCOPED_TRACE(line);
        counter_settings_defaults(&settings);
        read_from(line, settings_form::main_form);
        EXPECT_EQ(settings.border_flag, flag);
    }
}

TEST_F(CounterSettings, ValuesCutToTheirFields)
{
    // Each overlong value is cut to its field: header keeps 79 characters, hcolor 7 and cou1 255.
    read_from("header=" + std::string(100, 'h') + "\r\nhcolor=FF00001234\r\ncou1=" + std::string(400, 'c') + "\r\n",
              settings_form::main_form);
    EXPECT_EQ(std::string(settings.header), std::string(79, 'h'));
    EXPECT_STREQ(settings.hcolor, "FF00001");
    EXPECT_EQ(std::string(settings.cou1), std::string(255, 'c'));
}

TEST_F(CounterSettings, PageFileOverridesAllButTheDataDirectory)
{
    read_from("header=Main\r\ndatpath=/logs/\r\ncou1=Today 86400\r\nborder=y\r\nbgcolor=111111\r\n",
              settings_form::main_form);
    counter_settings main_settings = settings;

    // The page's datpath is ignored. Keys the page does not name (cou1, bgcolor, border) keep the
    // main file's values.
    read_from("header=Welcome\r\ndatpath=/elsewhere/\r\n", settings_form::page_form);
    EXPECT_STREQ(settings.header, "Welcome");
    EXPECT_STREQ(settings.datpath, "/logs/");
    EXPECT_STREQ(settings.cou1, "Today 86400");
    EXPECT_STREQ(settings.bgcolor, "111111");
    EXPECT_EQ(settings.border_flag, 1);

    // Restoring the main record makes each page read start from the same state.
    settings = main_settings;
    read_from("border=n\r\n", settings_form::page_form);
    EXPECT_EQ(settings.border_flag, 0);
    EXPECT_STREQ(settings.header, "Main");

    // A page file never appends a separator: the main form already did.
    settings = main_settings;
    // A data directory with no trailing separator shows that the page form leaves it untouched.
    std::strcpy(settings.datpath, "/raw");
    read_from("header=x\r\n", settings_form::page_form);
    EXPECT_STREQ(settings.datpath, "/raw");
}

TEST(CounterDefinition, ParseTable)
{
    struct row {
        const char* text;
        const char* label;
        int32_t window;
        int32_t digit_count;
        const char* label_color;
        const char* number_color;
    };
    // Fields are split on single blanks. In "Total  3600 …" the empty field between the two blanks
    // gives window 0, which shifts 3600 into digit_count and 5 into label_color. Once the fields
    // run out, later fields repeat the last one read: "Today 86400" gives the digit count and both
    // colours from 86400. Numbers past the int32 range clamp, a leading + is accepted, and colours
    // are cut to 11 characters.
    const row rows[] = {
        {"Total 999999999 6 000080 800000", "Total", 999999999, 6, "000080", "800000"},
        {"\"Hits today\" 86400 5 000000 FF0000", "Hits today", 86400, 5, "000000", "FF0000"},
        {"Total  3600 5 000000 FF0000", "Total", 0, 3600, "5", "000000"},
        {"Total 3600 5 000000 FF0000 ", "Total", 3600, 5, "000000", "FF0000"},
        {"Today 86400 3 000000", "Today", 86400, 3, "000000", "000000"},
        {"Today 86400", "Today", 86400, 86400, "86400", "86400"},
        {"Today", "Today", 0, 0, "Today", "Today"},
        {"", "", 0, 0, "", ""},
        {"Neg -60 +4 1 2", "Neg", -60, 4, "1", "2"},
        {"Pad  \t42x 2 a b", "Pad", 0, 42, "2", "a"},
        // The first character stands for the opening quote, whatever it is.
        {"'Hits today\" 60 2 a b", "Hits today", 60, 2, "a", "b"},
        {"x\"y\" 60 2 a b", "", 0, 60, "2", "a"},
        {"\"Unclosed 60 2", "Unclosed 60 2", 0, 60, "2", "2"},
        {"\"\"", "", 0, 0, "", ""},
        {"\"", "", 0, 0, "", ""},
        {"\"ab\"", "ab", 0, 0, "", ""},
        {"\"ab\"X60 2 c d", "ab", 60, 2, "c", "d"},
        {"Big 99999999999 -99999999999 c d", "Big", INT32_MAX, INT32_MIN, "c", "d"},
        {"L 1 1 0123456789ABCDEF 0123456789ABCDEF", "L", 1, 1, "0123456789A", "0123456789A"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        counter_definition d{};
        // The record is first filled with a non-zero byte pattern, to show that parsing writes
        // every checked field whatever the text.
        std::memset(&d, 0x55, sizeof d);
        parse_counter_definition(r.text, &d);
        EXPECT_STREQ(d.label, r.label);
        EXPECT_EQ(d.window, r.window);
        EXPECT_EQ(d.digit_count, r.digit_count);
        EXPECT_STREQ(d.label_color, r.label_color);
        EXPECT_STREQ(d.number_color, r.number_color);
    }
}

TEST(CounterDefinition, FieldsCutToTheirCapacities)
{
    counter_definition d{};
    std::string text = std::string(100, 'L') + " 60 2 a b";
    parse_counter_definition(text.c_str(), &d);
    EXPECT_EQ(std::string(d.label), std::string(79, 'L'));
    EXPECT_EQ(d.window, 60);

    // A numeric field is read no further than 27 characters.
    text = "n " + std::string(25, '0') + "12 " + std::string(26, '0') + "12 a b";
    parse_counter_definition(text.c_str(), &d);
    EXPECT_EQ(d.window, 12);
    EXPECT_EQ(d.digit_count, 1);
}

TEST(HexComponent, Table)
{
    struct row {
        const char* color;
        int red, green, blue;
    };
    // Component k reads the two characters starting at position 2k−2, stopping at a non-hex
    // character or the end. For example, 86400 gives 0x86, 0x40 and nothing, that is 134, 64 and
    // 0; 1Z gives 1, and G0 gives 0.
    const row rows[] = {
        {"ff8000", 255, 128, 0}, {"FF8000", 255, 128, 0}, {"000080", 0, 0, 128}, {"86400", 134, 64, 0},
        {"FF8", 255, 8, 0},      {"", 0, 0, 0},            {"G0FF00", 0, 255, 0},  {"0G1Z2", 0, 1, 2},
        {"12345678", 0x12, 0x34, 0x56},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.color);
        EXPECT_EQ(hex_component(r.color, 1), r.red);
        EXPECT_EQ(hex_component(r.color, 2), r.green);
        EXPECT_EQ(hex_component(r.color, 3), r.blue);
    }
}

TEST_F(CounterSettings, StoreComesFromTheMainFileOnly)
{
    // Only the main form reads store. A page's store line is ignored, while the page's other keys
    // still apply.
    read_from("store=redis://10.0.0.5:6379/2\r\n", settings_form::main_form);
    EXPECT_STREQ(settings.store, "redis://10.0.0.5:6379/2");
    // A page cannot send its hits elsewhere.
    read_from("store=redis://10.0.0.6:6379\r\nheader=Page\r\n", settings_form::page_form);
    EXPECT_STREQ(settings.store, "redis://10.0.0.5:6379/2");
    EXPECT_STREQ(settings.header, "Page");
    // Cut to the field, as every value is.
    read_from("store=unix:///" + std::string(300, 's') + "\r\n", settings_form::main_form);
    // An overlong store is cut to the field's size less one.
    EXPECT_EQ(std::strlen(settings.store), sizeof settings.store - 1);
    // The defaults set store back to empty.
    counter_settings_defaults(&settings);
    EXPECT_STREQ(settings.store, "");
}
