// General file operations of the utility library: whether a file can be
// opened and its size, copying, moving and deleting files, deleting, counting or finding the oldest of the files that match a
// wildcard pattern, writing text lines with CR LF line ends, writing or
// appending blocks of bytes, and asking for a file's modification time or the
// free space of a drive.
//
// Every operation that takes a path opens and closes its files within the call;
// `write_string` and `write_line` write to a handle the caller opened and still
// owns. Every file is opened raw. Files that an operation creates get the
// permission bits 0700 (0777 for the destination of `copy_file`), narrowed by
// the process's umask as always. Nothing persists between calls, so every
// operation is reentrant. Failures are reported through results only; nothing
// prints or ends the process.
//
// Paths are split as platform/path_split.h does (a drive only when a path begins
// with a letter and a colon; "/" and "\" both separate directories). A path whose
// parts do not fit 255 characters, or whose joined form does not fit 259, makes
// the step that needs the split fail instead of being cut. Wildcard patterns and
// the order of their matches are those of platform/wildcard_search.h: ordinary
// files only, in byte order of their names.
//
// This header is C as well as C++; the functions have C linkage and never
// throw.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Copies the whole source over the destination (created 0777, or emptied). When
// the destination cannot be opened its last missing directory is created (one
// level only) and the open is tried once more. 1 when everything was copied; 0
// on any failure: a missing source creates nothing, a failed read or write
// removes the partly written destination (when it is an ordinary file), and a
// destination that is the source itself is left untouched.
int copy_file(const char* source, const char* destination);
// `copy_file`, then deletes the source; 1 when both succeeded. 0 when the copy
// failed (nothing else is touched) or the source could not be deleted (both
// files then exist).
int move_file(const char* source, const char* destination);
// 1 when the file was deleted, else 0.
int delete_file(const char* path);
// Deletes every match of `pattern` in the directory the pattern names (never a
// file of the same name elsewhere). Failed deletions (and names too long to
// join with the directory) are skipped. The result of ending the search: 0;
// -1, with nothing deleted, when the matches cannot be held in memory.
int delete_matching_names(const char* pattern);
// The same as `delete_matching_names`.
int delete_matching_files(const char* pattern);
// The number of files matching `pattern`; 0 when none; -1 when the matches
// cannot be held in memory.
int count_matching_files(const char* pattern);
// Finds the match of `pattern` with the earliest stamp; on equal stamps the one
// that comes first (byte order of names) wins. Its bare name goes to `name`
// (cut to `capacity` - 1 characters) and its time to `time` (when not null);
// with no match they are the empty text and 0. The result of ending the
// search: 0; -1 (the empty text and 0) when the matches cannot be held in
// memory.
int find_oldest_file(const char* pattern, char* name, size_t capacity, uint32_t* time);
// 1 when `path` can be opened for reading, else 0.
int file_exists(const char* path);
// Size in bytes, cut to 32 bits (a file of 4 GiB or more reads modulo 2^32);
// 0 when the file cannot be opened or its status read.
uint32_t file_size(const char* path);
// Creates the file empty when it is missing, leaves it alone when present. 0 on
// success; -1 when it cannot be opened or closed.
int ensure_file(const char* path);
// Last-modification time in seconds since 1970; 0 when the status cannot be read.
uint32_t file_modified_time(const char* path);
// Drive number of a path: 1 for a leading "a:" or "A:", 3 for "c:", ...; 0 (the
// current drive) when the path does not begin with a letter and a colon.
int drive_number(const char* path);
// Free bytes on the drive the path begins with (platform/disk_space.h says what
// a drive is on this OS), as an unsigned 32-bit product taken modulo 2^32; 0
// when the file system cannot be asked.
uint32_t free_disk_space(const char* path);

// Writes the text (no terminator) to the open handle; the number of bytes
// written, or -1 on failure.
int write_string(int handle, const char* text);
// Writes the text and CR LF; 2, or -1 when writing the line end failed (a
// failure of the text itself is not reported).
int write_line(int handle, const char* text);
// Appends the text to the file (created when missing). 0 on success; -1 when
// the file cannot be opened or closed. A failed write is not reported.
int append_string_to_file(const char* path, const char* text);
// Appends the text and CR LF to the file (created when missing); as
// `append_string_to_file`.
int append_line_to_file(const char* path, const char* text);
// Replaces the file's contents with `length` bytes (created when missing, with
// its last missing directory as `copy_file` does). 0 done; -1 cannot open or
// create; -2 fewer bytes written than asked; -3 closing failed. Whatever was
// written stays.
int write_file(const char* path, const void* bytes, size_t length);
// Appends `length` bytes at the end of the file (created when missing). 0 when
// all were written; -1 when the file cannot be opened or fewer bytes were
// written. Whatever was written stays.
int append_to_file(const char* path, const void* bytes, size_t length);

// The time of the local date and time that the packed directory-entry stamps
// name (date: day bits 0-4, month 5-8, years since 1980 9-15; time: seconds / 2
// bits 0-4, minutes 5-10, hours 11-15). Daylight saving is left to the zone's
// rules for that date, so 1 January 1980 00:00:00 is local midnight in any zone.
uint32_t packed_date_time_to_time(uint16_t date, uint16_t time);

#ifdef __cplusplus
}
#endif
