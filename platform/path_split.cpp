/*
 * Splits a path text into drive, directory, name and extension in one pass. A leading letter and
 * colon becomes the drive, everything through the last "/" or "\" becomes the directory, and the
 * rest is divided at its last dot. join_path does the reverse: it builds the result in a stack
 * buffer and stores it only when the whole text fits.
 */
#include "platform/path_split.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

bool is_ascii_letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Copies `text` with its terminator when it fits into `capacity` bytes.
bool store_part(std::string_view text, char* destination, size_t capacity)
{
    // ">=" keeps a byte for the terminator: a 255-character name fits the 256 bytes of a part, but
    // a 256-character name does not.
    if (text.size() >= capacity)
        return false;
    text.copy(destination, text.size());
    destination[text.size()] = '\0';
    return true;
}

void clear_parts(path_parts* parts)
{
    parts->drive[0] = '\0';
    parts->directory[0] = '\0';
    parts->name[0] = '\0';
    parts->extension[0] = '\0';
}

} // namespace

int is_path_separator(char c)
{
    return (c == '/' || c == '\\') ? 1 : 0;
}

int split_path(const char* path, path_parts* parts)
{
    clear_parts(parts);
    std::string_view rest(path);

    std::string_view drive;
    // "c:dir/x" gives the drive "c:". A lone "c" or "1:x" has no drive and stays in the rest.
    if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':') {
        drive = rest.substr(0, 2);
        rest.remove_prefix(2);
    }

    // The last separator of either kind decides the split: for "a/b\c.txt" it is at index 3, so
    // the directory is "a/b\" and "c.txt" remains.
    size_t last_separator = std::string_view::npos;
    for (size_t i = 0; i < rest.size(); ++i)
        if (is_path_separator(rest[i]))
            last_separator = i;
    std::string_view directory;
    if (last_separator != std::string_view::npos) {
        directory = rest.substr(0, last_separator + 1);
        rest.remove_prefix(last_separator + 1);
    }

    // The dot is searched in the name only, so dots in directories do not count. "archive.tar.gz"
    // gives "archive.tar" and ".gz". ".profile" gives an empty name and ".profile". With no dot,
    // substr(0, npos) is the whole name.
    size_t dot = rest.rfind('.');
    std::string_view name = rest.substr(0, dot);
    std::string_view extension = dot == std::string_view::npos ? std::string_view() : rest.substr(dot);

    if (!store_part(drive, parts->drive, sizeof parts->drive) ||
        !store_part(directory, parts->directory, sizeof parts->directory) ||
        !store_part(name, parts->name, sizeof parts->name) ||
        !store_part(extension, parts->extension, sizeof parts->extension)) {
        // Earlier parts may already have been stored, so all four are emptied again to keep the
        // promise of all empty on failure.
        clear_parts(parts);
        return 0;
    }
    return 1;
}

int join_path(char* destination, size_t capacity, const char* drive, const char* directory,
              const char* name, const char* extension)
{
    // With no byte at all, not even the empty text can be written.
    if (capacity == 0)
        return 0;
    destination[0] = '\0';

    // Joined on the stack, as far as the longest path that may result and one
    // byte beyond, which is enough to tell that the result is too long: the
    // file operations over this call promise C callers that nothing throws.
    char joined[path_joined_capacity + 1];
    size_t length = 0;
    auto add = [&](std::string_view text) {
        // Once length reaches 261, further text is dropped. A length of 260 or more is enough for
        // the store below to reject the result, so nothing here overflows.
        const size_t taken = std::min(text.size(), sizeof joined - length);
        text.copy(joined + length, taken);
        length += taken;
    };
    add(drive ? drive : "");
    if (directory && *directory) {
        const std::string_view part(directory);
        add(part);
        // A directory that already ends in "/" or "\" keeps its own separator. Otherwise "/" is
        // added.
        if (!is_path_separator(part.back()))
            add("/");
    }
    add(name ? name : "");
    if (extension && *extension) {
        // "txt" becomes ".txt". ".txt" stays as it is.
        if (*extension != '.')
            add(".");
        add(extension);
    }
    // The limit is the smaller of the two capacities, so even a larger destination never receives
    // more than 259 characters.
    return store_part(std::string_view(joined, length), destination, std::min(capacity, path_joined_capacity)) ? 1
                                                                                                             : 0;
}
