#include "counter/request/page_paths.h"

#include "counter/store/data_directory.h"

#include <cstring>
#include <string_view>

int derive_ini_path(const char* source, char* destination)
{
    size_t length = strnlen(source, path_capacity - 1);
    if (length < 3) {
        destination[0] = '\0';
        return -1;
    }
    std::memcpy(destination, source, length);
    std::memcpy(destination + length - 3, "INI", 3);
    destination[length] = '\0';
    return 0;
}

int page_id_acceptable(const char* page_id)
{
    if (page_id[0] == '\0')
        return 0;
    if (std::strpbrk(page_id, "\\/:") != nullptr || std::strstr(page_id, "..") != nullptr)
        return 0;
    // Control bytes make file names that break the owner's shell loops and
    // log viewers; no page needs them.
    size_t length = 0;
    for (; page_id[length] != '\0'; ++length) {
        const auto byte = static_cast<unsigned char>(page_id[length]);
        if (byte < 0x20 || byte == 0x7F)
            return 0;
    }
    // A hit log ending in "INI" is the page settings file of every page that
    // shares its other characters (and with the data directory beside the
    // program, pembrix.INI itself): appending to it would deface the badge.
    if (length >= 3 && std::memcmp(page_id + length - 3, "INI", 3) == 0)
        return 0;
    // Pembrix's own directories in the data directory (data_directory.h).
    if (is_reserved_directory_name(std::string_view(page_id, length)))
        return 0;
    return 1;
}

int make_page_paths(const char* data_directory, const char* page_id, page_paths* paths)
{
    const size_t directory_length = std::strlen(data_directory);
    const size_t id_length = std::strlen(page_id);
    if (directory_length + id_length >= sizeof paths->hit_log)
        return -1;
    std::memcpy(paths->hit_log, data_directory, directory_length);
    std::memcpy(paths->hit_log + directory_length, page_id, id_length + 1);
    (void)derive_ini_path(paths->hit_log, paths->page_settings);
    return 0;
}
