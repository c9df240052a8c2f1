// The settings file reader, and the substring search and clock query the
// counter leans on.
//
// A settings file is one setting per line: the key at the start of the line,
// one separator character that is never examined, and the value up to the line
// end, nothing trimmed. Keys match case-insensitively (ASCII) and a line that
// merely begins with the key matches; the first matching line wins. A line ends
// at LF, CR or CR LF (after a CR only a directly following LF belongs to the
// line end), or at the end of the file; a line longer than 1024 characters is
// cut there and the byte after the cut is dropped. Every lookup starts again at
// the first byte of the file; nothing is cached between calls.
//
// Destinations receive a value only when a matching line carries at least the
// separator, so defaults preset by the caller survive a missing key. Values are
// cut to the destination's capacity (terminator included).
//
// This header is C as well as C++; the functions have C linkage and never
// throw. C++17 callers also get `find_setting` on a std::string_view.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The capacity of `read_line`'s buffer: a line's 1024 characters and the
// terminator.
enum { settings_line_capacity = 1025 };

// Reads the next line into `buffer` (1025 bytes, zero-terminated); 1 when a line
// was stored, 0 at the end of the file (or on a handle of -1). The handle is
// left just after the line and its line end: it is read ahead in one block and
// moved back, so it must be seekable (a regular file).
int read_line(int handle, char* buffer);
// Looks `key` up from the start of the open file, reading it in blocks; 1 when
// a line matched, 0 when the file ended first (or when the 64 KiB block to
// read it in cannot be had: then nothing is read). The handle is left after
// the matching line, or at the end of the file.
int read_setting(int handle, const char* key, char* destination, size_t capacity);
// As `read_setting` on a file it opens and closes itself; -1 when the file
// cannot be opened.
int read_setting_from_file(const char* path, const char* key, char* destination, size_t capacity);

// The lookup on a file's bytes already in memory (`size` bytes at `content`,
// zero bytes included), for callers that read a file once and look several
// keys up in it. Returns 1 or 0 as `read_setting`; when `end_of_match` is not
// null it receives the offset just after the matching line (or `size` when
// nothing matched), where `read_setting` would leave the handle.
int find_setting(const char* content, size_t size, const char* key, char* destination, size_t capacity,
                 size_t* end_of_match);

// Position of the first occurrence of `needle` in `text` (ASCII case ignored);
// -1 when there is none; 0 when the needle is longer than the text.
int substring_position(const char* needle, const char* text);
// Seconds since 1970-01-01 00:00:00 UTC.
uint32_t current_time(void);

#ifdef __cplusplus
}

#if __cplusplus >= 201703L
#include <string_view>

// `find_setting` on the bytes of a view (a std::string converts to one).
inline int find_setting(std::string_view content, const char* key, char* destination, size_t capacity,
                        size_t* end_of_match = nullptr)
{
    return find_setting(content.data(), content.size(), key, destination, capacity, end_of_match);
}
#endif
#endif
