// Splitting a path into drive, directory, name and extension, and joining the
// four parts again.
//
// Paths here follow the conventions the file operations were written for: a
// drive is a letter and a colon, and only when the path begins with them; both
// "/" and "\" separate directories; the extension is the last "." part of the
// name, dot included. This OS knows no drives, so nothing here gives a drive a
// meaning: the parts are texts, and the caller decides what to do with them.
// Neither function touches the file system.
//
// The parts live in a caller-owned `path_parts` record of fixed capacities (a
// drive of two characters, a directory, name and extension of 255 each; a joined
// path of 259). A path or a join that does not fit fails as a whole instead of
// being cut, since a cut path names another file. Nothing is kept between calls.
#pragma once

#include <cstddef>

inline constexpr size_t path_drive_capacity = 3;    // "c:" and the terminator
inline constexpr size_t path_part_capacity = 256;   // 255 characters and the terminator
inline constexpr size_t path_joined_capacity = 260; // 259 characters and the terminator

struct path_parts {
    char drive[path_drive_capacity];
    char directory[path_part_capacity]; // with its trailing separator, as written
    char name[path_part_capacity];
    char extension[path_part_capacity]; // with its dot
};

// Splits `path` into `parts`; 1 on success, 0 when a part is longer than its
// capacity (every part is then the empty text).
int split_path(const char* path, path_parts* parts);

// Writes drive, directory, name and extension one behind the other into
// `destination` (a null part counts as empty). A separator is put behind a
// directory that does not end in one, and a dot before an extension that lacks
// it. 1 on success; 0 when the result is longer than 259 characters or than
// `capacity` - 1, and `destination` then holds the empty text.
int join_path(char* destination, size_t capacity, const char* drive, const char* directory,
              const char* name, const char* extension);

// 1 when `c` separates directories ("/" or "\"), else 0.
int is_path_separator(char c);
