#include "util/file_ops.h"

#include "platform/disk_space.h"
#include "platform/path_split.h"
#include "platform/sys_io.h"
#include "platform/wildcard_search.h"
#include "util/date_time.h"
#include "util/text_cut.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int read_mode = O_RDONLY | O_CLOEXEC;
constexpr int rewrite_mode = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
constexpr int update_mode = O_RDWR | O_CREAT | O_CLOEXEC;
constexpr int append_mode = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC;
constexpr mode_t created_bits = 0700;
constexpr mode_t copy_bits = 0777;

// Creates the last directory of `path` when it is missing. Only one level: a
// missing grandparent makes the creation fail, and so the caller's second open.
// The outcome is not examined; the caller's open judges it.
void create_parent_directory(const char* path)
{
    path_parts parts{};
    if (!split_path(path, &parts) || parts.directory[0] == '\0')
        return;
    char joined[path_joined_capacity];
    if (!join_path(joined, sizeof joined, parts.drive, parts.directory, nullptr, nullptr))
        return;
    joined[std::strlen(joined) - 1] = '\0'; // the directory's trailing separator
    if (joined[0] != '\0')
        ::mkdir(joined, created_bits);
}

unique_fd open_creating_parent(const char* path, int flags, mode_t bits)
{
    unique_fd fd(sys_open(path, flags, bits));
    if (!fd) {
        create_parent_directory(path);
        fd = unique_fd(sys_open(path, flags, bits));
    }
    return fd;
}

// Opening the source itself for rewrite would empty it before a byte is read,
// and a move would then delete the only copy.
bool names_same_file(int source, const char* destination)
{
    struct stat source_status {}, destination_status {};
    return sys_fstat(source, &source_status) == 0 && ::stat(destination, &destination_status) == 0 &&
           source_status.st_dev == destination_status.st_dev && source_status.st_ino == destination_status.st_ino;
}

// Only a file this copy made or emptied is removed: a device or a pipe named as
// the destination must survive a failed copy.
void remove_partial_copy(unique_fd& destination_fd, const char* destination)
{
    struct stat status {};
    bool ordinary = sys_fstat(destination_fd.get(), &status) == 0 && S_ISREG(status.st_mode);
    destination_fd.close();
    if (ordinary)
        ::unlink(destination);
}

// Appends through one of the handle writers; their result is not examined.
int append_text(const char* path, const char* text, int (*writer)(int, const char*))
{
    unique_fd fd(sys_open(path, append_mode, created_bits));
    if (!fd)
        return -1;
    writer(fd.get(), text);
    return fd.close();
}

} // namespace

int copy_file(const char* source, const char* destination)
{
    unique_fd in(sys_open(source, read_mode));
    if (!in || names_same_file(in.get(), destination))
        return 0;
    unique_fd out = open_creating_parent(destination, rewrite_mode, copy_bits);
    if (!out)
        return 0;
    char block[1024];
    for (;;) {
        ssize_t n = sys_read(in.get(), block, sizeof block);
        if (n == 0)
            return 1;
        if (n < 0 || sys_write_full(out.get(), block, static_cast<size_t>(n)) != n) {
            remove_partial_copy(out, destination);
            return 0;
        }
    }
}

int move_file(const char* source, const char* destination)
{
    if (!copy_file(source, destination))
        return 0;
    return delete_file(source);
}

int delete_file(const char* path)
{
    return ::unlink(path) == 0 ? 1 : 0;
}

// A search holds every match in memory from its start; when that memory is
// refused, the operation over it does nothing and says so.
int delete_matching_files(const char* pattern)
{
    try {
        path_parts parts{};
        split_path(pattern, &parts);
        wildcard_search search(pattern);
        wildcard_match match{};
        char path[path_joined_capacity];
        while (search.next(&match))
            if (join_path(path, sizeof path, parts.drive, parts.directory, match.name, nullptr))
                ::unlink(path);
        return search.end();
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

// Deleting the bare names of the matches in the current directory would
// delete files that never matched, whenever the pattern names a directory:
// what matched is deleted, where it is.
int delete_matching_names(const char* pattern)
{
    return delete_matching_files(pattern);
}

int count_matching_files(const char* pattern)
{
    try {
        wildcard_search search(pattern);
        wildcard_match match{};
        int count = 0;
        while (search.next(&match))
            ++count;
        search.end();
        return count;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int find_oldest_file(const char* pattern, char* name, size_t capacity, uint32_t* time)
{
    if (capacity > 0)
        name[0] = '\0';
    if (time)
        *time = 0;

    try {
        wildcard_search search(pattern);
        wildcard_match match{};
        bool found = false;
        uint32_t oldest = 0;
        while (search.next(&match)) {
            uint32_t stamp = packed_date_time_to_time(match.date, match.time);
            if (found && stamp >= oldest)
                continue;
            found = true;
            oldest = stamp;
            copy_cut(name, capacity, match.name);
        }
        if (time)
            *time = oldest;
        return search.end();
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int file_exists(const char* path)
{
    unique_fd fd(sys_open(path, O_RDONLY | O_CLOEXEC));
    return fd ? 1 : 0;
}

uint32_t file_size(const char* path)
{
    unique_fd fd(sys_open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return 0;
    struct stat status {};
    if (sys_fstat(fd.get(), &status) != 0)
        return 0;
    return static_cast<uint32_t>(status.st_size);
}

int ensure_file(const char* path)
{
    unique_fd fd(sys_open(path, update_mode, created_bits));
    if (!fd)
        return -1;
    return fd.close();
}

uint32_t file_modified_time(const char* path)
{
    struct stat status {};
    if (::stat(path, &status) != 0)
        return 0;
    return static_cast<uint32_t>(status.st_mtime);
}

int drive_number(const char* path)
{
    char letter = path[0];
    bool is_letter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
    if (!is_letter || path[1] != ':')
        return 0;
    return (letter | 0x20) - 96;
}

uint32_t free_disk_space(const char* path)
{
    disk_space_figures figures{};
    query_disk_space(drive_number(path), &figures); // on failure the figures are all 0
    return free_bytes_of(&figures);
}

int write_string(int handle, const char* text)
{
    return static_cast<int>(sys_write_full(handle, text, std::strlen(text)));
}

int write_line(int handle, const char* text)
{
    write_string(handle, text);
    return write_string(handle, "\r\n");
}

int append_string_to_file(const char* path, const char* text)
{
    return append_text(path, text, write_string);
}

int append_line_to_file(const char* path, const char* text)
{
    return append_text(path, text, write_line);
}

int write_file(const char* path, const void* bytes, size_t length)
{
    unique_fd fd = open_creating_parent(path, rewrite_mode, created_bits);
    if (!fd)
        return -1;
    if (sys_write_full(fd.get(), bytes, length) != static_cast<ssize_t>(length))
        return -2;
    return fd.close() != 0 ? -3 : 0;
}

int append_to_file(const char* path, const void* bytes, size_t length)
{
    unique_fd fd(sys_open(path, update_mode, created_bits));
    if (!fd)
        return -1;
    // The end as the open file sees it, not a size taken beforehand: that one is
    // cut to 32 bits and may be stale, and writing there would overwrite data.
    if (sys_lseek(fd.get(), 0, SEEK_END) < 0)
        return -1;
    return sys_write_full(fd.get(), bytes, length) == static_cast<ssize_t>(length) ? 0 : -1;
}

uint32_t packed_date_time_to_time(uint16_t date, uint16_t time)
{
    return local_date_time_to_time(1980 + (date >> 9), (date >> 5) & 0x0f, date & 0x1f, time >> 11,
                                   (time >> 5) & 0x3f, 2 * (time & 0x1f));
}
