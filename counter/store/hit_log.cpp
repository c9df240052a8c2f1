#include "counter/store/hit_log.h"

#include "platform/open_noatime.h"
#include "platform/page_prefault.h"
#include "platform/sys_io.h"
#include "platform/vector_level.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

namespace {

constexpr size_t record_size = 4;
// Blocks are multiples of the record size, so every block but the one where
// the file ends holds whole records.
//
// Every page a request touches for the first time costs it more than reading
// 32 KiB does, so most logs are read through a block on the stack, in pages
// that the GIF encoder's 50 KiB of stack takes later anyway. Only a log of
// megabytes, where the number of reads would outweigh the pages, gets a
// 256 KiB block on the heap: a quarter of the reads of 64 KiB blocks, and still
// inside a core's L2 cache, where the counting reads it back. Either way the
// memory a log takes is bounded, whatever its size.
constexpr size_t stack_block_bytes = 32 * 1024;
constexpr size_t heap_block_bytes = 256 * 1024;
constexpr size_t heap_block_from = 4 * 1024 * 1024;

inline uint32_t load_record(const unsigned char* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

} // namespace

namespace {

// Never through a symbolic link, never waiting on a FIFO or device, and no
// terminal can become ours. O_NONBLOCK has no effect on an ordinary file.
constexpr int log_open_flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

bool is_ordinary_file(int fd)
{
    struct stat status {};
    return sys_fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

} // namespace

opened_hit_log open_hit_log(const char* path, hit_log_access access)
{
    opened_hit_log log;
    int error = 0;
    if (access != hit_log_access::read_only) {
        const int create = access == hit_log_access::append_or_create ? O_CREAT : 0;
        log.fd = unique_fd(open_noatime(path, O_RDWR | O_APPEND | create | log_open_flags, 0700));
        log.writable = static_cast<bool>(log.fd);
        error = errno;
    }
    // A log that may not be written is still counted; one that the first open
    // found missing or not a plain file is not opened again.
    if (!log.fd && (access == hit_log_access::read_only || error == EACCES || error == EPERM || error == EROFS)) {
        log.fd = unique_fd(open_noatime(path, O_RDONLY | log_open_flags));
        error = errno;
    }
    if (!log.fd) {
        log.missing = error == ENOENT;
        return log;
    }
    if (!is_ordinary_file(log.fd.get())) {
        log.fd = unique_fd();
        log.writable = false;
    }
    return log;
}

int append_record(int fd, uint32_t time)
{
    const unsigned char record[record_size] = {
        static_cast<unsigned char>(time), static_cast<unsigned char>(time >> 8),
        static_cast<unsigned char>(time >> 16), static_cast<unsigned char>(time >> 24)};
    // One write request, so that concurrent appends land whole.
    return sys_write(fd, record, sizeof record) == static_cast<ssize_t>(sizeof record) ? 0 : -1;
}

int append_hit(const char* path, uint32_t time)
{
    opened_hit_log log = open_hit_log(path, hit_log_access::append_or_create);
    if (!log.writable)
        return -1;
    // A short or failed write is not reported, as nothing could be done about it.
    (void)append_record(log.fd.get(), time);
    return log.fd.close();
}

namespace {

// A reduction without exits, vectorised on request (-fopenmp-simd): left to
// its cost model the compiler keeps it scalar at -O2. The per-record sums
// cannot overflow: a log holds fewer than 2^30 records. Inlined into each of
// the entry points below, it is compiled for each one's instruction set.
__attribute__((always_inline)) inline void count_block(const unsigned char* data, size_t record_count, uint32_t now,
                                                       const int32_t windows[3], int32_t counts[3])
{
    const uint32_t limit0 = now - static_cast<uint32_t>(windows[0]);
    const uint32_t limit1 = now - static_cast<uint32_t>(windows[1]);
    const uint32_t limit2 = now - static_cast<uint32_t>(windows[2]);
    uint32_t total0 = 0, total1 = 0, total2 = 0;
#pragma omp simd reduction(+ : total0, total1, total2)
    for (size_t i = 0; i < record_count; ++i) {
        uint32_t t = load_record(data + i * record_size);
        total0 += t > limit0;
        total1 += t > limit1;
        total2 += t > limit2;
    }
    counts[0] += static_cast<int32_t>(total0);
    counts[1] += static_cast<int32_t>(total1);
    counts[2] += static_cast<int32_t>(total2);
}

} // namespace

// The counting loop is compiled for the wider vector units too, and the best
// one the processor has is taken at each call: the default x86-64 target has
// only 128-bit vectors, which leave the count slower than the read. Which copy
// runs is platform/vector_level.h's answer; the copies need GCC's target
// attribute.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define PEMBRIX_VECTOR_CLONES 1
namespace {

__attribute__((target("arch=x86-64-v4"))) void count_records_x86_64_v4(const unsigned char* data,
                                                                        size_t record_count, uint32_t now,
                                                                        const int32_t windows[3], int32_t counts[3])
{
    count_block(data, record_count, now, windows, counts);
}

__attribute__((target("avx2"))) void count_records_avx2(const unsigned char* data, size_t record_count, uint32_t now,
                                                         const int32_t windows[3], int32_t counts[3])
{
    count_block(data, record_count, now, windows, counts);
}

} // namespace
#endif

void count_records(const unsigned char* data, size_t record_count, uint32_t now, const int32_t windows[3],
                   int32_t counts[3])
{
#ifdef PEMBRIX_VECTOR_CLONES
    switch (best_vector_level()) {
    case vector_level::x86_64_v4:
        return count_records_x86_64_v4(data, record_count, now, windows, counts);
    case vector_level::avx2:
        return count_records_avx2(data, record_count, now, windows, counts);
    case vector_level::baseline:
        break;
    }
#endif
    count_block(data, record_count, now, windows, counts);
}

int count_open_log(int fd, uint32_t now, const int32_t windows[3], int32_t counts[3])
{
    counts[0] = counts[1] = counts[2] = 0;
    // The size is taken once: records appended meanwhile are left to later
    // requests, and a torn tail of 1 to 3 bytes is never read.
    struct stat status {};
    if (sys_fstat(fd, &status) != 0 || sys_lseek(fd, 0, SEEK_SET) != 0)
        return -1;
    uint64_t remaining = static_cast<uint64_t>(status.st_size) / record_size;
    // Neither block is zero-filled: every byte counted has been read into it
    // first. The heap block's pages are mapped in one batch, where the reads
    // would fault them in one by one.
    unsigned char stack_block[stack_block_bytes];
    std::unique_ptr<unsigned char[]> heap_block;
    unsigned char* block = stack_block;
    size_t records_per_block = stack_block_bytes / record_size;
    if (remaining * record_size >= heap_block_from) {
        heap_block = std::make_unique_for_overwrite<unsigned char[]>(heap_block_bytes);
        prefault_pages(heap_block.get(), heap_block_bytes);
        block = heap_block.get();
        records_per_block = heap_block_bytes / record_size;
    }
    int64_t totals[3] = {0, 0, 0};
    while (remaining > 0) {
        size_t wanted = static_cast<size_t>(std::min<uint64_t>(remaining, records_per_block));
        ssize_t got = sys_read_full(fd, block, wanted * record_size);
        if (got <= 0)
            break;
        size_t whole = static_cast<size_t>(got) / record_size;
        int32_t block_counts[3] = {0, 0, 0};
        count_records(block, whole, now, windows, block_counts);
        for (int k = 0; k < 3; ++k)
            totals[k] += block_counts[k];
        // A short block means the file has shrunk: counting stops at the first
        // record that could not be read in full.
        if (whole < wanted)
            break;
        remaining -= whole;
    }
    for (int k = 0; k < 3; ++k)
        counts[k] = static_cast<int32_t>(std::min<int64_t>(totals[k], INT32_MAX));
    return 0;
}

int count_hits(const char* path, uint32_t now, const int32_t windows[3], int32_t counts[3])
{
    counts[0] = counts[1] = counts[2] = 0;
    opened_hit_log log = open_hit_log(path, hit_log_access::read_only);
    if (!log.fd)
        return -1;
    (void)count_open_log(log.fd.get(), now, windows, counts);
    return log.fd.close();
}
