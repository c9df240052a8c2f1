#include "util/settings_file.h"

#include "platform/sys_io.h"

#include <cstring>
#include <ctime>
#include <fcntl.h>

namespace {

unsigned char fold_ascii(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

} // namespace

int substring_position(const char* needle, const char* text)
{
    size_t n = std::strlen(needle);
    size_t h = std::strlen(text);
    if (n > h)
        return 0;
    for (size_t p = 0; p + n <= h; ++p) {
        size_t i = 0;
        while (i < n && fold_ascii(static_cast<unsigned char>(text[p + i])) ==
                            fold_ascii(static_cast<unsigned char>(needle[i])))
            ++i;
        if (i == n)
            return static_cast<int>(p);
    }
    return -1;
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
    struct stat status;
    if (sys_fstat(fd.get(), &status) != 0)
        return 0;
    return static_cast<uint32_t>(status.st_size);
}

uint32_t current_time()
{
    return static_cast<uint32_t>(std::time(nullptr));
}
