#include "counter/hit_log.h"

#include "platform/sys_io.h"
#include "util/settings_file.h"

#include <algorithm>
#include <fcntl.h>
#include <vector>

namespace {

constexpr size_t record_size = 4;
// Records read per request: a multiple of the record size, so every block but
// the one where the file ends holds whole records.
constexpr size_t records_per_block = 16 * 1024;

inline uint32_t load_record(const unsigned char* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

} // namespace

int append_hit(const char* path, uint32_t time)
{
    unique_fd fd(sys_open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0700));
    if (!fd)
        return -1;
    const unsigned char record[record_size] = {
        static_cast<unsigned char>(time), static_cast<unsigned char>(time >> 8),
        static_cast<unsigned char>(time >> 16), static_cast<unsigned char>(time >> 24)};
    // One write request, so that concurrent appends land whole; a short or
    // failed write is not noticed, as nothing could be done about it.
    (void)sys_write(fd.get(), record, sizeof record);
    return fd.close();
}

void count_records(const unsigned char* data, size_t record_count, uint32_t now,
                   const int32_t windows[3], int32_t counts[3])
{
    const uint32_t limit0 = now - static_cast<uint32_t>(windows[0]);
    const uint32_t limit1 = now - static_cast<uint32_t>(windows[1]);
    const uint32_t limit2 = now - static_cast<uint32_t>(windows[2]);
    // Fixed-width groups of records with one accumulator lane each: the inner
    // loop has a constant trip count and no exits, so it vectorises even under
    // the compiler's cheapest cost model.
    constexpr size_t lanes = 16;
    uint32_t sum0[lanes] = {}, sum1[lanes] = {}, sum2[lanes] = {};
    size_t i = 0;
    for (; i + lanes <= record_count; i += lanes) {
        const unsigned char* group = data + i * record_size;
        for (size_t lane = 0; lane < lanes; ++lane) {
            uint32_t t = load_record(group + lane * record_size);
            sum0[lane] += t > limit0;
            sum1[lane] += t > limit1;
            sum2[lane] += t > limit2;
        }
    }
    uint32_t total0 = 0, total1 = 0, total2 = 0;
    for (; i < record_count; ++i) {
        uint32_t t = load_record(data + i * record_size);
        total0 += t > limit0;
        total1 += t > limit1;
        total2 += t > limit2;
    }
    for (size_t lane = 0; lane < lanes; ++lane) {
        total0 += sum0[lane];
        total1 += sum1[lane];
        total2 += sum2[lane];
    }
    counts[0] += static_cast<int32_t>(total0);
    counts[1] += static_cast<int32_t>(total1);
    counts[2] += static_cast<int32_t>(total2);
}

int count_hits(const char* path, uint32_t now, const int32_t windows[3], int32_t counts[3])
{
    counts[0] = counts[1] = counts[2] = 0;
    // The size is taken before opening: records appended meanwhile are left to
    // later requests, and a torn tail of 1 to 3 bytes is never read.
    size_t remaining = file_size(path) / record_size;
    unique_fd fd(sys_open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return -1;
    std::vector<unsigned char> block(std::min(remaining, records_per_block) * record_size);
    while (remaining > 0) {
        size_t wanted = std::min(remaining, records_per_block);
        ssize_t got = sys_read_full(fd.get(), block.data(), wanted * record_size);
        if (got <= 0)
            break;
        size_t whole = static_cast<size_t>(got) / record_size;
        count_records(block.data(), whole, now, windows, counts);
        // A short block means the file has shrunk: counting stops at the first
        // record that could not be read in full.
        if (whole < wanted)
            break;
        remaining -= whole;
    }
    return fd.close();
}
