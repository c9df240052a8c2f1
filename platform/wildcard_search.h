// Directory search with wildcard patterns, yielding bare names and the packed
// 16-bit date and time stamps of a directory entry.
//
// A pattern is a path whose last component may hold `*` (any run of characters,
// also none) and `?` (exactly one character); every other character matches
// itself, case counting as this OS's names do. A pattern ending in ".*" also
// matches names without any dot, so "*.*" means every file. The directory part
// is split as path_split.h does and handed to this OS as written (an empty one
// is the current directory); a drive has no meaning here, so a pattern that
// starts with one searches a directory of that literal name.
//
// Only ordinary files match: directories, devices, sockets and hidden files
// (names starting with ".") never do. A symbolic link matches when it leads to an
// ordinary file and carries that file's stamp; a dangling link never matches.
// The stamps are the file's last-write time broken down as local time.
//
// The search reads the whole directory when it is made and then hands the
// matches out in byte order of their names, so results do not depend on the
// order in which the file system keeps its entries, and deleting matches while
// walking them is safe. A directory that cannot be read simply has no matches.
// The search object owns everything it holds; nothing is shared between searches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

inline constexpr size_t wildcard_name_capacity = 256; // 255 characters and the terminator

// One match: the bare name (no directory part) and the packed stamps.
struct wildcard_match {
    char name[wildcard_name_capacity];
    uint16_t date; // bits 0-4 day, 5-8 month, 9-15 years since 1980
    uint16_t time; // bits 0-4 seconds / 2, 5-10 minutes, 11-15 hours
};

class wildcard_search {
public:
    explicit wildcard_search(const char* pattern);
    wildcard_search(const wildcard_search&) = delete;
    wildcard_search& operator=(const wildcard_search&) = delete;
    ~wildcard_search() = default;

    // Stores the next match; 1 when there was one, 0 when the search is done.
    int next(wildcard_match* match);
    // Ends the search and releases what it holds; the result is 0, the search
    // cannot fail to end. Later calls of `next` find nothing.
    int end();

private:
    struct found_file {
        std::string name;
        uint16_t date;
        uint16_t time;
    };
    std::vector<found_file> found_;
    size_t next_ = 0;
};

// 1 when the bare `name` matches the wildcard `pattern` (no directory part in
// either), else 0. Hidden names are not excluded here; the search does that.
int wildcard_matches(const char* pattern, const char* name);

// Packs `when` as local time into the directory-entry stamps. Times before
// 1980-01-01 00:00:00 give that moment's stamp and times after the last second
// of 2107 give 2107-12-31 23:59:58, the nearest stamps that exist.
void pack_file_stamp(time_t when, uint16_t* date, uint16_t* time);
