#include "util/settings_file.h"

#include "platform/clock.h"
#include "platform/sys_io.h"
#include "util/ascii.h"
#include "util/text_cut.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <new>
#include <unistd.h>

namespace {

// The longest line text, and the most bytes one line can take from the file
// with its line end: 1023 characters, CR and LF; or 1024 characters and the
// byte dropped at the cut.
constexpr size_t line_text_limit = settings_line_capacity - 1;
constexpr size_t line_span_limit = line_text_limit + 1;
constexpr size_t read_block = 64 * 1024;

struct line_extent {
    size_t text_length; // bytes of line text (may hold a zero byte)
    size_t consumed;    // text plus line end, or plus the byte dropped at the cut
};

// Splits off the line that starts at `data`. `size` must reach either the end
// of the file or at least `line_span_limit` bytes, so the line end is settled.
line_extent scan_line(const char* data, size_t size)
{
    size_t limit = std::min(size, line_text_limit);
    // The first LF, then the first CR before it: two memchr passes outrun a
    // loop that tests every byte for both, and most of a lookup is this scan.
    size_t i = limit;
    if (const void* lf = std::memchr(data, '\n', limit))
        i = static_cast<size_t>(static_cast<const char*>(lf) - data);
    if (const void* cr = std::memchr(data, '\r', i))
        i = static_cast<size_t>(static_cast<const char*>(cr) - data);
    if (i == line_text_limit)
        return {i, std::min(size, line_span_limit)};
    if (i == size)
        return {i, i};
    if (data[i] == '\r' && i + 1 < size && data[i + 1] == '\n')
        return {i, i + 2};
    return {i, i + 1};
}

// Matches one line against the key and, when it carries a value, stores the
// value cut to `capacity`. 1 on a match.
int match_line(const char* line, size_t text_length, const char* key, size_t key_length,
               char* destination, size_t capacity)
{
    if (text_length < key_length)
        return 0;
    // A zero byte ends the line's text, and it never equals a key byte, so the
    // comparison fails there just as at the end of the text.
    for (size_t i = 0; i < key_length; ++i) {
        if (ascii_fold(static_cast<unsigned char>(line[i])) != ascii_fold(static_cast<unsigned char>(key[i])))
            return 0;
    }
    size_t length = key_length + strnlen(line + key_length, text_length - key_length);
    if (length > key_length)
        copy_cut(destination, capacity, std::string_view(line + key_length + 1, length - key_length - 1));
    return 1;
}

// Looks the key up on the file from its start, reading in blocks; on a match
// the handle is moved back to just after the matching line, otherwise it is
// left at the end of what could be read. Without memory for the block nothing
// is read and nothing matches.
int read_setting_at_start(int handle, const char* key, char* destination, size_t capacity)
{
    size_t key_length = std::strlen(key);
    // Not zero-filled: only what the reads deliver is ever looked at, and a
    // small file touches only the pages it fills.
    std::unique_ptr<char[]> buffer;
    try {
        buffer = std::make_unique_for_overwrite<char[]>(read_block);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    size_t start = 0, filled = 0;
    off_t buffer_offset = 0; // file offset of buffer[0]
    bool at_end = false;
    for (;;) {
        if (!at_end && filled - start < line_span_limit) {
            std::memmove(buffer.get(), buffer.get() + start, filled - start);
            buffer_offset += static_cast<off_t>(start);
            filled -= start;
            start = 0;
            while (!at_end && filled < line_span_limit) {
                ssize_t got = sys_read(handle, buffer.get() + filled, read_block - filled);
                if (got <= 0)
                    at_end = true;
                else
                    filled += static_cast<size_t>(got);
            }
        }
        if (start == filled)
            return 0;
        line_extent line = scan_line(buffer.get() + start, filled - start);
        if (match_line(buffer.get() + start, line.text_length, key, key_length, destination, capacity)) {
            sys_lseek(handle, buffer_offset + static_cast<off_t>(start + line.consumed), SEEK_SET);
            return 1;
        }
        start += line.consumed;
    }
}

} // namespace

int read_line(int handle, char* buffer)
{
    char block[line_span_limit];
    ssize_t got = sys_read_full(handle, block, sizeof block);
    if (got <= 0) {
        buffer[0] = '\0';
        return 0;
    }
    line_extent line = scan_line(block, static_cast<size_t>(got));
    std::memcpy(buffer, block, line.text_length);
    buffer[line.text_length] = '\0';
    // Give back what was read beyond this line, so that the next read starts there.
    if (line.consumed < static_cast<size_t>(got))
        sys_lseek(handle, -static_cast<off_t>(static_cast<size_t>(got) - line.consumed), SEEK_CUR);
    return 1;
}

int read_setting(int handle, const char* key, char* destination, size_t capacity)
{
    if (sys_lseek(handle, 0, SEEK_SET) < 0)
        return 0;
    return read_setting_at_start(handle, key, destination, capacity);
}

int read_setting_from_file(const char* path, const char* key, char* destination, size_t capacity)
{
    unique_fd fd(sys_open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return -1;
    return read_setting_at_start(fd.get(), key, destination, capacity);
}

int find_setting(const char* content, size_t size, const char* key, char* destination, size_t capacity,
                 size_t* end_of_match)
{
    size_t key_length = std::strlen(key);
    size_t start = 0;
    while (start < size) {
        line_extent line = scan_line(content + start, size - start);
        if (match_line(content + start, line.text_length, key, key_length, destination, capacity)) {
            if (end_of_match)
                *end_of_match = start + line.consumed;
            return 1;
        }
        start += line.consumed;
    }
    if (end_of_match)
        *end_of_match = size;
    return 0;
}

int substring_position(const char* needle, const char* text)
{
    size_t n = std::strlen(needle);
    size_t h = std::strlen(text);
    if (n > h)
        return 0;
    for (size_t p = 0; p + n <= h; ++p) {
        size_t i = 0;
        while (i < n && ascii_fold(static_cast<unsigned char>(text[p + i])) ==
                            ascii_fold(static_cast<unsigned char>(needle[i])))
            ++i;
        if (i == n)
            return static_cast<int>(p);
    }
    return -1;
}

uint32_t current_time()
{
    return clock_seconds();
}
