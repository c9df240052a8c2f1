// A settings file from the input, read three ways that must agree: the key
// lookup on the bytes in memory, the lookup on an open file (read in blocks),
// and line by line. The counter's own settings reader then reads the same file.
//
// Input: a byte choosing the destination's capacity, a byte of options, the
// key up to the first LF, and the file content after it.
#include "counter/settings/counter_settings.h"
#include "fuzz/fuzz_support.h"
#include "util/settings_file.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

constexpr char untouched = '\x5a';

// Small capacities cut values at every length; the larger ones lie around the
// longest value a line can hold.
size_t capacity_from(uint8_t byte)
{
    return (byte & 0x80) != 0 ? 1024 + (byte & 0x7f) - 64 : byte;
}

// The file's own bytes behind a filler, so that they straddle the end of the
// first block the file reader fetches. The filler's lines begin with a zero
// byte, which ends their text at once: only the empty key matches them.
std::string padded(std::string_view content, uint8_t options)
{
    constexpr size_t file_block = 64 * 1024;
    std::string file;
    if ((options & 1) != 0) {
        file.assign(file_block - 1100 + (options >> 1) * 9u, '\0');
        file.back() = '\n';
    }
    file.append(content);
    return file;
}

// A destination of exactly its capacity on the heap, so that a write past it
// is an overrun the address sanitizer sees.
using destination = std::vector<char>;

// Either untouched, or a value cut to the capacity with its terminator inside.
void check_destination(const destination& bytes)
{
    if (std::find_if(bytes.begin(), bytes.end(), [](char c) { return c != untouched; }) == bytes.end())
        return;
    FUZZ_CHECK(std::find(bytes.begin(), bytes.end(), '\0') != bytes.end());
}

// Each line read on its own must be what the lookup of the empty key sees,
// which matches the first line of whatever text it is given.
void check_lines(const std::string& file)
{
    unique_fd fd = memory_file(file);
    char line[settings_line_capacity];
    size_t offset = 0;
    while (read_line(fd.get(), line) == 1) {
        size_t length = std::strlen(line);
        FUZZ_CHECK(length < settings_line_capacity);
        FUZZ_CHECK(offset < file.size());
        destination value(settings_line_capacity, untouched);
        size_t end = 0;
        FUZZ_CHECK(find_setting(std::string_view(file).substr(offset), "", value.data(), value.size(), &end) == 1);
        FUZZ_CHECK(end > 0);
        if (length == 0)
            FUZZ_CHECK(value[0] == untouched);
        else
            FUZZ_CHECK(std::strcmp(value.data(), line + 1) == 0);
        offset += end;
        FUZZ_CHECK(sys_lseek(fd.get(), 0, SEEK_CUR) == static_cast<off_t>(offset));
    }
    FUZZ_CHECK(offset == file.size());
}

void check_counter_settings(const std::string& file)
{
    unique_fd fd = memory_file(file);
    counter_settings settings{};
    counter_settings_defaults(&settings);
    read_counter_settings(fd.get(), &settings, settings_form::main_form);
    size_t datpath_length = strnlen(settings.datpath, sizeof settings.datpath);
    FUZZ_CHECK(datpath_length > 0 && datpath_length < sizeof settings.datpath);
    FUZZ_CHECK(settings.datpath[datpath_length - 1] == '/' || settings.datpath[datpath_length - 1] == '\\');
    counter_settings page = settings;
    read_counter_settings(fd.get(), &page, settings_form::page_form);
    FUZZ_CHECK(std::strcmp(page.datpath, settings.datpath) == 0);
    for (const char* definition : {page.cou1, page.cou2, page.cou3}) {
        FUZZ_CHECK(strnlen(definition, sizeof page.cou1) < sizeof page.cou1);
        counter_definition parsed{};
        parse_counter_definition(definition, &parsed);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t capacity = capacity_from(data[0]);
    const uint8_t options = data[1];
    std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    size_t key_end = rest.find('\n');
    std::string key(rest.substr(0, key_end));
    key.resize(std::strlen(key.c_str()));
    std::string_view content = key_end == std::string_view::npos ? std::string_view() : rest.substr(key_end + 1);
    std::string file = padded(content, options);

    destination in_memory(capacity, untouched);
    size_t end_in_memory = 0;
    int found_in_memory = find_setting(file, key.c_str(), in_memory.data(), capacity, &end_in_memory);
    check_destination(in_memory);
    FUZZ_CHECK(end_in_memory <= file.size());

    unique_fd fd = memory_file(file);
    destination from_file(capacity, untouched);
    int found_in_file = read_setting(fd.get(), key.c_str(), from_file.data(), capacity);
    FUZZ_CHECK(found_in_file == found_in_memory);
    FUZZ_CHECK(from_file == in_memory);
    FUZZ_CHECK(sys_lseek(fd.get(), 0, SEEK_CUR) == static_cast<off_t>(end_in_memory));

    // Reading line by line asks the system once per line: the short files only.
    if ((options & 1) == 0) {
        check_lines(file);
        check_counter_settings(file);
    }
    return 0;
}
