// Prints what one count of a page's log through its index reads: the bytes of
// the log, and whether the index was used or written. The windows are those
// of the sample settings (a day, a week, all time).
//
// Usage: index_reads LOG_PATH   (the page id is the path's last component)
#include "counter/store/log_index.h"
#include "platform/sys_io.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        (void)std::fprintf(stderr, "usage: index_reads LOG_PATH\n");
        return 2;
    }
    const char* slash = std::strrchr(argv[1], '/');
    index_place place{};
    unique_fd fd(sys_open(argv[1], O_RDONLY | O_CLOEXEC));
    if (!fd || make_index_place(argv[1], slash != nullptr ? slash + 1 : argv[1], &place) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    const int32_t windows[3] = {86400, 604800, 999999999};
    int32_t counts[3] = {0, 0, 0};
    index_outcome outcome;
    if (count_indexed(place, fd.get(), static_cast<uint32_t>(std::time(nullptr)), windows, counts,
                      default_index_geometry, &outcome) != 0)
        return 1;
    (void)std::printf("%llu bytes of the log read; index %s%s; counts %d %d %d\n",
                      static_cast<unsigned long long>(outcome.log_bytes_read), outcome.index_used ? "used" : "not used",
                      outcome.index_written ? ", a new one written" : "", counts[0], counts[1], counts[2]);
    return 0;
}
