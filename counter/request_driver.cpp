#include "counter/request_driver.h"

#include <cstring>

int derive_ini_path(const char* source, char* destination)
{
    constexpr size_t capacity = 256;
    size_t length = strnlen(source, capacity - 1);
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
    return 1;
}
