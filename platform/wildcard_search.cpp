/*
 * Lists the regular files of one directory whose names match a wildcard pattern, as a
 * find-first/find-next search. The constructor splits the pattern and opens its directory part, or
 * the current directory when that part is empty. It gathers every matching regular file with its
 * modification time packed into a 16-bit date and a 16-bit time, then sorts the list by name. next
 * hands the entries out one by one, and end frees the list.
 */
#include "platform/wildcard_search.h"

#include "platform/path_split.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>

namespace {

// Classic greedy matcher: on a mismatch after a `*`, let that star swallow one
// more character and try again. Linear in practice, never recursive.
bool glob_match(std::string_view pattern, std::string_view name)
{
    size_t p = 0, n = 0;
    size_t star = std::string_view::npos, star_name = 0;
    while (n < name.size()) {
        // "?" takes any single character. Any other character must match exactly, case included.
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_name = n;
        } else if (star != std::string_view::npos) {
            // Backtracking lets the last star take one more character. "*.c" on "a.b.c": the first
            // "." fails against "b", so the star grows and the later ".c" matches.
            p = star + 1;
            n = ++star_name;
        } else {
            return false;
        }
    }
    // Trailing stars match the empty text.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

struct dir_closer {
    void operator()(DIR* dir) const { closedir(dir); }
};

constexpr uint16_t earliest_date = (1 << 5) | 1; // 1980-01-01: year 0, January, the 1st
constexpr uint16_t earliest_time = 0;
// The year field holds 127, which is 2107.
constexpr uint16_t latest_date = (127 << 9) | (12 << 5) | 31;
// 29 half-seconds is 58 seconds.
constexpr uint16_t latest_time = (23 << 11) | (59 << 5) | 29;

} // namespace

int wildcard_matches(const char* pattern, const char* name)
{
    std::string_view p(pattern), n(name);
    if (glob_match(p, n))
        return 1;
    // "name.*" also stands for the name without an extension.
    if (p.size() >= 2 && p.substr(p.size() - 2) == ".*" && n.find('.') == std::string_view::npos)
        return glob_match(p.substr(0, p.size() - 2), n) ? 1 : 0;
    return 0;
}

void pack_file_stamp(time_t when, uint16_t* date, uint16_t* time)
{
    struct tm local {};
    // A time that cannot be converted, or one before 1980, is stored as the earliest stamp.
    if (localtime_r(&when, &local) == nullptr || local.tm_year + 1900 < 1980) {
        *date = earliest_date;
        *time = earliest_time;
        return;
    }
    if (local.tm_year + 1900 > 2107) {
        *date = latest_date;
        *time = latest_time;
        return;
    }
    // 14:30:45 on 2024-03-15 packs to date (44<<9)|(3<<5)|15 = 22639 and time (14<<11)|(30<<5)|22
    // = 29654. A tm_sec of 60 gives 30, which is held at 29.
    int half_seconds = std::min(local.tm_sec / 2, 29); // a leap second stays in its minute
    *date = static_cast<uint16_t>(((local.tm_year + 1900 - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    *time = static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | half_seconds);
}

wildcard_search::wildcard_search(const char* pattern)
{
    path_parts parts{};
    // On any failure found_ stays empty, so next returns 0 at once.
    if (!split_path(pattern, &parts))
        return;
    char directory[path_joined_capacity];
    // Only the drive and directory are joined. An empty result means the current directory.
    if (!join_path(directory, sizeof directory, parts.drive, parts.directory, nullptr, nullptr))
        return;
    std::string name_pattern = std::string(parts.name) + parts.extension;

    std::unique_ptr<DIR, dir_closer> dir(opendir(directory[0] ? directory : "."));
    if (!dir)
        return;
    while (const dirent* entry = readdir(dir.get())) {
        const char* name = entry->d_name;
        // Names starting with "." are skipped, "." and ".." among them. Names too long for
        // wildcard_name_capacity with a terminator are skipped as well.
        if (name[0] == '.' || std::strlen(name) >= wildcard_name_capacity ||
            !wildcard_matches(name_pattern.c_str(), name))
            continue;
        struct stat status {};
        // Looked up relative to the open directory. Flags 0 follow a symbolic link, so a link to a
        // regular file is listed.
        if (fstatat(dirfd(dir.get()), name, &status, 0) != 0 || !S_ISREG(status.st_mode))
            continue;
        found_file file{name, 0, 0};
        pack_file_stamp(status.st_mtime, &file.date, &file.time);
        found_.push_back(std::move(file));
    }
    // readdir gives the file system's order, so names are sorted byte by byte.
    std::sort(found_.begin(), found_.end(),
              [](const found_file& a, const found_file& b) { return a.name < b.name; });
}

int wildcard_search::next(wildcard_match* match)
{
    if (next_ >= found_.size())
        return 0;
    const found_file& file = found_[next_++];
    // Copies the terminator too. The length was checked against wildcard_name_capacity when the
    // list was gathered.
    std::memcpy(match->name, file.name.c_str(), file.name.size() + 1);
    match->date = file.date;
    match->time = file.time;
    return 1;
}

int wildcard_search::end()
{
    found_.clear();
    // Releases the memory, not just the entries. next returns 0 from then on.
    found_.shrink_to_fit();
    next_ = 0;
    return 0;
}
