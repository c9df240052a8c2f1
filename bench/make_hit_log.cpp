// Writes a hit log for the measurements: `records` records whose times are
// spread evenly over the 400 days that end at `end` (default: now), with one
// neighbour pair in every 1000 swapped, as concurrent appends leave them. The
// file is written in 4 KiB writes, so that it sits in the page cache as a log
// that grew by appends does.
//
// Usage: make_hit_log PATH RECORDS [END]
#include "platform/sys_io.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <vector>

namespace {

constexpr uint64_t span_seconds = 400ULL * 86400;
constexpr size_t write_records = 1024;

uint32_t time_of(uint64_t i, uint64_t records, uint32_t end)
{
    // Record i of n lies (n - 1 - i) / n of the span before the end; its
    // neighbours swapped at every 1000th place.
    if (i % 1000 == 500 && i + 1 < records)
        ++i;
    else if (i % 1000 == 501)
        --i;
    return end - static_cast<uint32_t>((records - 1 - i) * span_seconds / records);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        (void)std::fprintf(stderr, "usage: make_hit_log PATH RECORDS [END]\n");
        return 2;
    }
    const uint64_t records = std::strtoull(argv[2], nullptr, 10);
    const auto end = static_cast<uint32_t>(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : std::time(nullptr));
    unique_fd fd(sys_open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700));
    if (!fd) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<unsigned char> block(write_records * 4);
    for (uint64_t first = 0; first < records; first += write_records) {
        const uint64_t count = std::min<uint64_t>(write_records, records - first);
        for (uint64_t i = 0; i < count; ++i) {
            const uint32_t t = time_of(first + i, records, end);
            for (int b = 0; b < 4; ++b)
                block[4 * i + b] = static_cast<unsigned char>(t >> (8 * b));
        }
        if (sys_write_full(fd.get(), block.data(), count * 4) != static_cast<ssize_t>(count * 4)) {
            std::perror(argv[1]);
            return 1;
        }
    }
    return fd.close() == 0 ? 0 : 1;
}
