#include "counter/settings/counter_settings.h"

#include "platform/sys_io.h"
#include "util/ascii.h"
#include "util/settings_file.h"
#include "util/text_cut.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// The whole file, or nothing when it cannot be positioned or read to its end.
std::optional<std::string> read_whole_file(int handle)
{
    std::string content;
    if (sys_lseek(handle, 0, SEEK_SET) < 0)
        return std::nullopt;
    // Read through a block on the stack and kept at its true size: zero-filling
    // a large block ahead of each read would touch pages that a settings file
    // of a few hundred bytes never needs, and each costs a page fault.
    char block[8 * 1024];
    for (;;) {
        ssize_t got = sys_read(handle, block, sizeof block);
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            return content;
        content.append(block, static_cast<size_t>(got));
    }
}

// Decimal value as C's atoi reads it (leading white space, optional sign,
// digits), but saturating at the 32-bit limits instead of overflowing.
int32_t parse_decimal(std::string_view field)
{
    size_t i = 0;
    while (i < field.size() && ascii_is_space(field[i]))
        ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-'))
        negative = field[i++] == '-';
    int64_t value = 0;
    for (; i < field.size() && ascii_is_digit(field[i]); ++i) {
        value = value * 10 + (field[i] - '0');
        if (value > static_cast<int64_t>(INT32_MAX) + 1)
            value = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (negative)
        return static_cast<int32_t>(-value);
    return static_cast<int32_t>(std::min<int64_t>(value, INT32_MAX));
}

// Takes the next field from the remainder: up to its first space, moving past
// that space; without a space the whole remainder, which then stays put so
// that the following fields read it again.
std::string_view take_field(std::string_view& rest)
{
    size_t space = rest.find(' ');
    if (space == std::string_view::npos)
        return rest;
    std::string_view field = rest.substr(0, space);
    rest.remove_prefix(space + 1);
    return field;
}

} // namespace

void counter_settings_defaults(counter_settings* settings)
{
    *settings = counter_settings{};
    copy_cut(settings->hcolor, "FF0000");
    copy_cut(settings->bgcolor, "FFFFFF");
    copy_cut(settings->bocolor, "000000");
    settings->new_pages_allowed = 1;
}

int read_counter_settings(int handle, counter_settings* settings, settings_form form)
{
    // One read of the file; every lookup then scans the bytes in memory, with
    // the same results as a rescan of the file per key.
    std::optional<std::string> whole = read_whole_file(handle);
    if (!whole)
        return -1;
    const std::string& content = *whole;
    auto lookup = [&content](const char* key, char* field, size_t capacity, size_t* end = nullptr) {
        find_setting(content, key, field, capacity, end);
    };
    counter_settings& s = *settings;
    lookup("header", s.header, sizeof s.header);
    lookup("hcolor", s.hcolor, sizeof s.hcolor);
    // One byte short of the field, so that the separator appended below fits.
    if (form == settings_form::main_form)
        lookup("datpath", s.datpath, sizeof s.datpath - 1);
    lookup("cou1", s.cou1, sizeof s.cou1);
    lookup("cou2", s.cou2, sizeof s.cou2);
    lookup("cou3", s.cou3, sizeof s.cou3);
    lookup("bgcolor", s.bgcolor, sizeof s.bgcolor);
    lookup("bocolor", s.bocolor, sizeof s.bocolor);
    if (form == settings_form::main_form) {
        lookup("newpages", s.newpages, sizeof s.newpages);
        lookup("store", s.store, sizeof s.store);
    }
    size_t end_of_last_lookup = 0;
    lookup("border", s.border, sizeof s.border, &end_of_last_lookup);
    // Leave the handle where a per-key reader's last lookup would have left it.
    sys_lseek(handle, static_cast<off_t>(end_of_last_lookup), SEEK_SET);

    if (form == settings_form::main_form) {
        size_t length = std::strlen(s.datpath);
        if (length == 0 || (s.datpath[length - 1] != '\\' && s.datpath[length - 1] != '/')) {
            s.datpath[length] = '\\';
            s.datpath[length + 1] = '\0';
        }
    }
    s.border_flag = (s.border[0] == 'y' || s.border[0] == 'Y') ? 1 : 0;
    if (form == settings_form::main_form)
        s.new_pages_allowed = (s.newpages[0] == 'n' || s.newpages[0] == 'N') ? 0 : 1;
    return 0;
}

void parse_counter_definition(const char* text, counter_definition* definition)
{
    counter_definition& d = *definition;
    d = counter_definition{};
    std::string_view all(text);
    if (all.empty())
        return;

    std::string_view label, rest;
    if (all.find('"') != std::string_view::npos) {
        // The first character stands for the opening quote, whatever it is;
        // the character after the closing quote is skipped likewise.
        size_t close = all.find('"', 1);
        if (close == std::string_view::npos) {
            label = all.substr(1);
            rest = all.size() > 2 ? all.substr(2) : std::string_view();
        } else {
            label = all.substr(1, close - 1);
            rest = close + 2 < all.size() ? all.substr(close + 2) : std::string_view();
        }
    } else {
        size_t space = all.find(' ');
        label = all.substr(0, space);
        rest = space == std::string_view::npos ? all : all.substr(space + 1);
    }

    // A numeric field is looked at no further than this, as in a 28-byte buffer.
    constexpr size_t numeric_field_limit = 27;
    std::string_view window = take_field(rest);
    std::string_view digits = take_field(rest);
    std::string_view label_color = take_field(rest);
    std::string_view number_color = rest.substr(0, rest.find(' '));

    copy_cut(d.label, label);
    d.window = parse_decimal(window.substr(0, numeric_field_limit));
    d.digit_count = parse_decimal(digits.substr(0, numeric_field_limit));
    copy_cut(d.label_color, label_color);
    copy_cut(d.number_color, number_color);
}

int hex_component(const char* color, int k)
{
    if (k < 1 || k > 3)
        return 0;
    size_t position = static_cast<size_t>(2 * k - 2);
    // Walk up to the pair without reading past the terminator.
    for (size_t i = 0; i < position; ++i) {
        if (color[i] == '\0')
            return 0;
    }
    int high = ascii_hex_value(color[position]);
    if (high < 0)
        return 0;
    int low = ascii_hex_value(color[position + 1]);
    return low < 0 ? high : high * 16 + low;
}
