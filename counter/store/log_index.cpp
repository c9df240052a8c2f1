#include "counter/store/log_index.h"

#include "counter/store/hit_log.h"
#include "platform/page_prefault.h"
#include "platform/sys_io.h"
#include "platform/vector_level.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr size_t record_size = 4;
constexpr size_t header_bytes = 64;
constexpr size_t sealed_header_bytes = 56; // the header without its seal
constexpr size_t summary_entry_bytes = 16;
constexpr size_t table_entry_bytes = 8;
constexpr size_t check_region_bytes = 4096;
constexpr uint32_t max_block_records = 1u << 24;
constexpr uint32_t max_group_blocks = 512;
constexpr uint64_t max_groups = 65536;
// The version is part of the magic: an index of another layout is stale.
constexpr unsigned char index_magic[8] = {'P', 'B', 'X', 'I', 'D', 'X', '0', '1'};
// What a count reads from the log passes through this block on the stack;
// the whole-log pass of a large log reads through a larger one on the heap,
// as count_open_log does, for the same reasons (hit_log.cpp).
constexpr size_t read_block_bytes = 32 * 1024;
constexpr size_t pass_block_bytes = 256 * 1024;
constexpr uint64_t pass_heap_from = 4 * 1024 * 1024;
constexpr size_t summary_chunk_bytes = 2048;
constexpr size_t table_chunk_bytes = max_group_blocks * table_entry_bytes;
// An aside file that has not been written to for this long was left by a
// writer that died; a live one writes its table every few milliseconds.
constexpr int64_t aside_abandoned_after = 60;
constexpr char aside_suffix[] = "..new";
// As for the logs: no link followed, no FIFO waited on, no terminal taken.
constexpr int index_open_flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

uint32_t load32(const unsigned char* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

uint64_t load64(const unsigned char* bytes)
{
    return static_cast<uint64_t>(load32(bytes)) | static_cast<uint64_t>(load32(bytes + 4)) << 32;
}

void store32(unsigned char* bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

void store64(unsigned char* bytes, uint64_t value)
{
    store32(bytes, static_cast<uint32_t>(value));
    store32(bytes + 4, static_cast<uint32_t>(value >> 32));
}

// A 64-bit hash of 4-byte words, for telling a damaged or stale file from a
// good one; not meant to stand against a forger. Each step is a bijection of
// the state for a given word, so any one changed word always changes the hash.
class hasher {
public:
    // `size` is a multiple of 4; the words are taken in order.
    void add(const unsigned char* bytes, size_t size)
    {
        for (size_t at = 0; at + 4 <= size; at += 4) {
            state_ = (state_ ^ load32(bytes + at)) * 0x9E3779B97F4A7C15ULL;
            state_ ^= state_ >> 32;
        }
        length_ += size;
    }
    uint64_t value() const
    {
        uint64_t h = state_ ^ (length_ * 0xBF58476D1CE4E5B9ULL);
        h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ULL;
        h = (h ^ (h >> 27)) * 0x94D049BB133111EBULL;
        return h ^ (h >> 31);
    }

private:
    uint64_t state_ = 0x243F6A8885A308D3ULL;
    uint64_t length_ = 0;
};

// The least and greatest time of a run of records, unsigned; an empty run has
// least UINT32_MAX and greatest 0.
struct time_span {
    uint32_t least = UINT32_MAX;
    uint32_t greatest = 0;

    void widen(const time_span& other)
    {
        least = std::min(least, other.least);
        greatest = std::max(greatest, other.greatest);
    }
    bool operator==(const time_span&) const = default;
};

// A run of records is decided for a window when all of it lies inside
// (least > limit) or all of it outside (greatest <= limit).
bool decided(const time_span& span, const uint32_t limits[3])
{
    for (int k = 0; k < 3; ++k) {
        if (span.least <= limits[k] && span.greatest > limits[k])
            return false;
    }
    return true;
}

void add_decided(const time_span& span, uint64_t records, const uint32_t limits[3], int64_t totals[3])
{
    for (int k = 0; k < 3; ++k) {
        if (span.least > limits[k])
            totals[k] += static_cast<int64_t>(records);
    }
}

// Counting and the span of a run in one pass, vectorised as count_records is
// (hit_log.cpp): the reductions are marked, and the loop is compiled once more
// for each wider vector unit. At most 2^32 - 1 records per call.
__attribute__((always_inline)) inline void scan_body(const unsigned char* data, size_t record_count,
                                                     const uint32_t limits[3], int64_t totals[3], time_span* span)
{
    const uint32_t limit0 = limits[0], limit1 = limits[1], limit2 = limits[2];
    uint32_t total0 = 0, total1 = 0, total2 = 0;
    uint32_t least = UINT32_MAX, greatest = 0;
#pragma omp simd reduction(+ : total0, total1, total2) reduction(min : least) reduction(max : greatest)
    for (size_t i = 0; i < record_count; ++i) {
        const uint32_t t = load32(data + i * record_size);
        total0 += t > limit0;
        total1 += t > limit1;
        total2 += t > limit2;
        least = t < least ? t : least;
        greatest = t > greatest ? t : greatest;
    }
    totals[0] += total0;
    totals[1] += total1;
    totals[2] += total2;
    span->widen({least, greatest});
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define PEMBRIX_SCAN_CLONES 1
__attribute__((target("arch=x86-64-v4"))) void scan_x86_64_v4(const unsigned char* data, size_t record_count,
                                                              const uint32_t limits[3], int64_t totals[3],
                                                              time_span* span)
{
    scan_body(data, record_count, limits, totals, span);
}

__attribute__((target("avx2"))) void scan_avx2(const unsigned char* data, size_t record_count,
                                               const uint32_t limits[3], int64_t totals[3], time_span* span)
{
    scan_body(data, record_count, limits, totals, span);
}
#endif

// Adds the records at `data` to the totals and widens `span` by their times.
void scan_records(const unsigned char* data, size_t record_count, const uint32_t limits[3], int64_t totals[3],
                  time_span* span)
{
#ifdef PEMBRIX_SCAN_CLONES
    switch (best_vector_level()) {
    case vector_level::x86_64_v4:
        return scan_x86_64_v4(data, record_count, limits, totals, span);
    case vector_level::avx2:
        return scan_avx2(data, record_count, limits, totals, span);
    case vector_level::baseline:
        break;
    }
#endif
    scan_body(data, record_count, limits, totals, span);
}

bool geometry_usable(const index_geometry& g)
{
    return g.block_records >= 1 && g.block_records <= max_block_records && g.group_blocks >= 1 &&
           g.group_blocks <= max_group_blocks && g.index_from_blocks >= 1 && g.refresh_blocks >= 1;
}

uint64_t groups_of(uint64_t blocks, const index_geometry& g)
{
    return (blocks + g.group_blocks - 1) / g.group_blocks;
}

uint64_t index_file_size(uint64_t blocks, const index_geometry& g)
{
    return header_bytes + groups_of(blocks, g) * summary_entry_bytes + blocks * table_entry_bytes;
}

// A request's view of the log: the descriptor, the records it counts (from
// the size taken once) and the bytes it has read.
struct log_view {
    int fd;
    uint64_t records;
    index_outcome* outcome;
};

// Reads and scans `count` records from record `first` on, through `buffer`.
// False when the log comes up short: it shrank after its size was taken.
bool scan_log(const log_view& log, uint64_t first, uint64_t count, unsigned char* buffer, size_t buffer_bytes,
              const uint32_t limits[3], int64_t totals[3], time_span* span)
{
    const uint64_t per_read = buffer_bytes / record_size;
    while (count > 0) {
        const size_t wanted = static_cast<size_t>(std::min(count, per_read));
        const ssize_t got = sys_pread_full(log.fd, buffer, wanted * record_size,
                                           static_cast<off_t>(first * record_size));
        if (got != static_cast<ssize_t>(wanted * record_size))
            return false;
        log.outcome->log_bytes_read += wanted * record_size;
        scan_records(buffer, wanted, limits, totals, span);
        first += wanted;
        count -= wanted;
    }
    return true;
}

// The hashes of the first and of the last 4 KiB (or fewer) of the covered
// part of the log. False when the log comes up short.
bool covered_hashes(const log_view& log, uint64_t covered_records, unsigned char* buffer, uint64_t* head,
                    uint64_t* tail)
{
    const uint64_t covered_bytes = covered_records * record_size;
    const size_t region = static_cast<size_t>(std::min<uint64_t>(check_region_bytes, covered_bytes));
    const off_t offsets[2] = {0, static_cast<off_t>(covered_bytes - region)};
    uint64_t* results[2] = {head, tail};
    for (int i = 0; i < 2; ++i) {
        if (sys_pread_full(log.fd, buffer, region, offsets[i]) != static_cast<ssize_t>(region))
            return false;
        log.outcome->log_bytes_read += region;
        hasher h;
        h.add(buffer, region);
        *results[i] = h.value();
    }
    return true;
}

struct index_header {
    uint32_t block_records = 0;
    uint32_t group_blocks = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t covered_records = 0;
    uint64_t head_hash = 0;
    uint64_t tail_hash = 0;
    uint64_t seal = 0;
};

void encode_header(const index_header& header, unsigned char bytes[header_bytes])
{
    std::memcpy(bytes, index_magic, sizeof index_magic);
    store32(bytes + 8, header.block_records);
    store32(bytes + 12, header.group_blocks);
    store64(bytes + 16, header.device);
    store64(bytes + 24, header.inode);
    store64(bytes + 32, header.covered_records);
    store64(bytes + 40, header.head_hash);
    store64(bytes + 48, header.tail_hash);
    store64(bytes + 56, header.seal);
}

bool decode_header(const unsigned char bytes[header_bytes], index_header* header)
{
    if (std::memcmp(bytes, index_magic, sizeof index_magic) != 0)
        return false;
    header->block_records = load32(bytes + 8);
    header->group_blocks = load32(bytes + 12);
    header->device = load64(bytes + 16);
    header->inode = load64(bytes + 24);
    header->covered_records = load64(bytes + 32);
    header->head_hash = load64(bytes + 40);
    header->tail_hash = load64(bytes + 48);
    header->seal = load64(bytes + 56);
    return true;
}

// Writes a new index aside and renames it into place. Entries are added one
// block at a time; the table goes to the file as it comes, the summary is
// kept (16 bytes a group) and written with the header at the end. Whatever
// fails, the aside file is removed unless it was renamed into place.
class index_writer {
public:
    index_writer() = default;
    index_writer(const index_writer&) = delete;
    index_writer& operator=(const index_writer&) = delete;
    ~index_writer()
    {
        if (aside_taken_)
            (void)sys_unlinkat(directory_, aside_, 0);
    }

    // Takes the aside name of `name` in the directory for an index of
    // `blocks` blocks; false when it is taken by a live writer or cannot be
    // created.
    bool start(int directory, const char* name, uint64_t blocks, const index_geometry& g, uint32_t now)
    {
        const size_t length = strnlen(name, index_name_capacity);
        if (length >= index_name_capacity)
            return false;
        std::memcpy(aside_, name, length);
        std::memcpy(aside_ + length, aside_suffix, sizeof aside_suffix);
        directory_ = directory;
        name_ = name;
        for (int attempt = 0; attempt < 2 && !fd_; ++attempt) {
            fd_ = unique_fd(sys_openat(directory, aside_, O_WRONLY | O_CREAT | O_EXCL | index_open_flags, 0700));
            if (!fd_ && (errno != EEXIST || attempt > 0 || !take_over_abandoned(now)))
                return false;
        }
        aside_taken_ = true;
        geometry_ = g;
        blocks_ = blocks;
        summary_.reserve(static_cast<size_t>(groups_of(blocks, g) * summary_entry_bytes));
        failed_ = sys_lseek(fd_.get(), static_cast<off_t>(index_file_size(blocks, g) - blocks * table_entry_bytes),
                            SEEK_SET) < 0;
        return !failed_;
    }

    void add(const time_span& span)
    {
        if (failed_ || added_ == blocks_)
            return;
        unsigned char* entry = table_ + table_fill_;
        store32(entry, span.least);
        store32(entry + 4, span.greatest);
        group_hash_.add(entry, table_entry_bytes);
        group_span_.widen(span);
        table_fill_ += table_entry_bytes;
        ++added_;
        if (++group_fill_ == geometry_.group_blocks || added_ == blocks_)
            close_group();
        if (table_fill_ == sizeof table_ || added_ == blocks_)
            flush_table();
    }

    // Seals the index of the log `log_status` whose covered part hashes to
    // `head` and `tail`, and renames it into place; true when it is there.
    bool finish(const struct stat& log_status, uint64_t head, uint64_t tail)
    {
        if (failed_ || added_ != blocks_ || !fd_)
            return false;
        index_header header;
        header.block_records = geometry_.block_records;
        header.group_blocks = geometry_.group_blocks;
        header.device = static_cast<uint64_t>(log_status.st_dev);
        header.inode = static_cast<uint64_t>(log_status.st_ino);
        header.covered_records = blocks_ * geometry_.block_records;
        header.head_hash = head;
        header.tail_hash = tail;
        unsigned char bytes[header_bytes];
        encode_header(header, bytes);
        hasher seal;
        seal.add(bytes, sealed_header_bytes);
        seal.add(summary_.data(), summary_.size());
        header.seal = seal.value();
        encode_header(header, bytes);
        // The header last: until it is written, the file fails its seal.
        if (sys_lseek(fd_.get(), static_cast<off_t>(header_bytes), SEEK_SET) < 0 ||
            sys_write_full(fd_.get(), summary_.data(), summary_.size()) != static_cast<ssize_t>(summary_.size()) ||
            sys_lseek(fd_.get(), 0, SEEK_SET) != 0 ||
            sys_write_full(fd_.get(), bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes) ||
            fd_.close() != 0)
            return false;
        if (sys_renameat(directory_, aside_, directory_, name_) != 0)
            return false;
        aside_taken_ = false;
        return true;
    }

private:
    // The aside file of a writer that died: an ordinary file not written to
    // for a minute, removed so that it can be taken again.
    bool take_over_abandoned(uint32_t now)
    {
        struct stat status {};
        if (sys_fstatat(directory_, aside_, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
            static_cast<int64_t>(now) - static_cast<int64_t>(status.st_mtime) < aside_abandoned_after)
            return false;
        return sys_unlinkat(directory_, aside_, 0) == 0;
    }

    void close_group()
    {
        const size_t at = summary_.size();
        summary_.resize(at + summary_entry_bytes);
        store32(&summary_[at], group_span_.least);
        store32(&summary_[at + 4], group_span_.greatest);
        store64(&summary_[at + 8], group_hash_.value());
        group_span_ = {};
        group_hash_ = {};
        group_fill_ = 0;
    }

    void flush_table()
    {
        if (sys_write_full(fd_.get(), table_, table_fill_) != static_cast<ssize_t>(table_fill_))
            failed_ = true;
        table_fill_ = 0;
    }

    int directory_ = -1;
    const char* name_ = nullptr;
    char aside_[index_name_capacity + sizeof aside_suffix] = "";
    unique_fd fd_;
    index_geometry geometry_{};
    uint64_t blocks_ = 0;
    uint64_t added_ = 0;
    std::vector<unsigned char> summary_;
    unsigned char table_[4096] = {};
    size_t table_fill_ = 0;
    time_span group_span_;
    hasher group_hash_;
    uint32_t group_fill_ = 0;
    bool failed_ = false;
    bool aside_taken_ = false;
};

// Reads the summary's entries in order through a small block, handing each
// chunk read to the seal when one is given.
class summary_cursor {
public:
    summary_cursor(int index_fd, uint64_t groups) : fd_(index_fd), left_(groups * summary_entry_bytes) {}

    // The next entry (16 bytes), or null when the file comes up short.
    const unsigned char* next(hasher* seal)
    {
        if (at_ == filled_) {
            const size_t wanted = static_cast<size_t>(std::min<uint64_t>(left_, sizeof buffer_));
            if (wanted == 0 || sys_pread_full(fd_, buffer_, wanted, offset_) != static_cast<ssize_t>(wanted))
                return nullptr;
            if (seal != nullptr)
                seal->add(buffer_, wanted);
            offset_ += static_cast<off_t>(wanted);
            left_ -= wanted;
            filled_ = wanted;
            at_ = 0;
        }
        const unsigned char* entry = buffer_ + at_;
        at_ += summary_entry_bytes;
        return entry;
    }

private:
    int fd_;
    uint64_t left_;
    off_t offset_ = header_bytes;
    unsigned char buffer_[summary_chunk_bytes] = {};
    size_t at_ = 0;
    size_t filled_ = 0;
};

time_span span_at(const unsigned char* entry)
{
    return {load32(entry), load32(entry + 4)};
}

// Why an index could not give the counts.
enum class index_state {
    counted,  // it did
    absent,   // there is none
    unusable, // its name is taken by a directory, which no new index can replace
    stale,    // it does not belong to the log as it is, or is damaged
    shrunk,   // the log came up short while it was read
};

// An index that passed the checks of its header, with what the checks learned.
struct open_index {
    unique_fd fd;
    index_header header;
    uint64_t blocks = 0;
    uint64_t groups = 0;
};

// Reads the table entries of `count` blocks from `first_block` on into
// `table`; false when the file comes up short.
bool read_table(const open_index& index, uint64_t first_block, uint64_t count, unsigned char* table)
{
    const size_t bytes = static_cast<size_t>(count * table_entry_bytes);
    const off_t offset =
        static_cast<off_t>(header_bytes + index.groups * summary_entry_bytes + first_block * table_entry_bytes);
    return sys_pread_full(index.fd.get(), table, bytes, offset) == static_cast<ssize_t>(bytes);
}

// True when the `count` entries of a group hash to what its summary entry says.
bool group_matches(const unsigned char* summary_entry, const unsigned char* entries, uint64_t count)
{
    hasher group_hash;
    group_hash.add(entries, static_cast<size_t>(count * table_entry_bytes));
    return group_hash.value() == load64(summary_entry + 8);
}

uint64_t blocks_in_group(const open_index& index, const index_geometry& g, uint64_t group)
{
    return std::min<uint64_t>(g.group_blocks, index.blocks - group * g.group_blocks);
}

// Opens the index `name` and checks its header against the log and its size.
index_state open_checked_index(int directory, const char* name, const log_view& log, const struct stat& log_status,
                               const index_geometry& g, open_index* index)
{
    index->fd = unique_fd(sys_openat(directory, name, O_RDONLY | index_open_flags));
    if (!index->fd)
        return errno == ENOENT ? index_state::absent : index_state::stale;
    struct stat status {};
    if (sys_fstat(index->fd.get(), &status) != 0)
        return index_state::stale;
    if (S_ISDIR(status.st_mode))
        return index_state::unusable;
    unsigned char bytes[header_bytes];
    index_header& header = index->header;
    if (!S_ISREG(status.st_mode) ||
        sys_pread_full(index->fd.get(), bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes) ||
        !decode_header(bytes, &header))
        return index_state::stale;
    // The covered part lies within the log, which bounds every size below.
    if (header.block_records != g.block_records || header.group_blocks != g.group_blocks ||
        header.device != static_cast<uint64_t>(log_status.st_dev) ||
        header.inode != static_cast<uint64_t>(log_status.st_ino) || header.covered_records == 0 ||
        header.covered_records % g.block_records != 0 || header.covered_records > log.records)
        return index_state::stale;
    index->blocks = header.covered_records / g.block_records;
    index->groups = groups_of(index->blocks, g);
    if (index->groups > max_groups || static_cast<uint64_t>(status.st_size) != index_file_size(index->blocks, g))
        return index_state::stale;
    return index_state::counted;
}

// Writes a new index covering every whole block of the log: the entries of
// `index` copied (their hashes checked once more) and those of the blocks
// after them read from the log. Nothing when another request is writing one.
void refresh_index(int directory, const char* name, const open_index& index, const log_view& log,
                   const struct stat& log_status, const index_geometry& g, uint32_t now, unsigned char* block)
{
    const uint64_t blocks = log.records / g.block_records;
    index_writer writer;
    if (groups_of(blocks, g) > max_groups || !writer.start(directory, name, blocks, g, now))
        return;
    summary_cursor summary(index.fd.get(), index.groups);
    const uint64_t groups_per_read = read_block_bytes / (static_cast<uint64_t>(g.group_blocks) * table_entry_bytes);
    for (uint64_t group = 0; group < index.groups; group += groups_per_read) {
        const uint64_t first_block = group * g.group_blocks;
        const uint64_t count = std::min(groups_per_read * g.group_blocks, index.blocks - first_block);
        if (!read_table(index, first_block, count, block))
            return;
        for (uint64_t done = 0; done < count;) {
            const unsigned char* entry = summary.next(nullptr);
            const uint64_t in_group = blocks_in_group(index, g, group + done / g.group_blocks);
            const unsigned char* entries = block + done * table_entry_bytes;
            if (entry == nullptr || !group_matches(entry, entries, in_group))
                return;
            for (uint64_t b = 0; b < in_group; ++b)
                writer.add(span_at(entries + b * table_entry_bytes));
            done += in_group;
        }
    }
    const uint32_t no_limits[3] = {0, 0, 0};
    int64_t ignored[3] = {0, 0, 0};
    for (uint64_t b = index.blocks; b < blocks; ++b) {
        time_span span;
        if (!scan_log(log, b * g.block_records, g.block_records, block, read_block_bytes, no_limits, ignored, &span))
            return;
        writer.add(span);
    }
    uint64_t head = 0, tail = 0;
    if (covered_hashes(log, blocks * g.block_records, block, &head, &tail))
        log.outcome->index_written = writer.finish(log_status, head, tail);
}

// Adds to the totals what the index says of its covered part, reading only
// the groups and blocks that straddle a limit, then reads the rest of the log.
index_state count_through_index(int directory, const char* name, const log_view& log,
                                const struct stat& log_status, const uint32_t limits[3], const index_geometry& g,
                                uint32_t now, int64_t totals[3])
{
    open_index index;
    const index_state opened = open_checked_index(directory, name, log, log_status, g, &index);
    if (opened != index_state::counted)
        return opened;
    unsigned char block[read_block_bytes];
    uint64_t head = 0, tail = 0;
    if (!covered_hashes(log, index.header.covered_records, block, &head, &tail))
        return index_state::shrunk;
    if (head != index.header.head_hash || tail != index.header.tail_hash)
        return index_state::stale;

    unsigned char header_bytes_read[header_bytes];
    encode_header(index.header, header_bytes_read);
    hasher seal;
    seal.add(header_bytes_read, sealed_header_bytes);
    summary_cursor summary(index.fd.get(), index.groups);
    unsigned char table[table_chunk_bytes];
    for (uint64_t group = 0; group < index.groups; ++group) {
        const unsigned char* entry = summary.next(&seal);
        if (entry == nullptr)
            return index_state::stale;
        const time_span group_span = span_at(entry);
        const uint64_t first_block = group * g.group_blocks;
        const uint64_t in_group = blocks_in_group(index, g, group);
        if (decided(group_span, limits)) {
            add_decided(group_span, in_group * g.block_records, limits, totals);
            continue;
        }
        if (!read_table(index, first_block, in_group, table) || !group_matches(entry, table, in_group))
            return index_state::stale;
        time_span seen;
        for (uint64_t b = 0; b < in_group; ++b) {
            const time_span block_span = span_at(table + b * table_entry_bytes);
            seen.widen(block_span);
            if (decided(block_span, limits)) {
                add_decided(block_span, g.block_records, limits, totals);
                continue;
            }
            time_span read;
            if (!scan_log(log, (first_block + b) * g.block_records, g.block_records, block, sizeof block, limits,
                          totals, &read))
                return index_state::shrunk;
            if (!(read == block_span))
                return index_state::stale;
        }
        if (!(seen == group_span))
            return index_state::stale;
    }
    if (seal.value() != index.header.seal)
        return index_state::stale;

    time_span ignored;
    const uint64_t covered = index.header.covered_records;
    if (!scan_log(log, covered, log.records - covered, block, sizeof block, limits, totals, &ignored))
        return index_state::shrunk;
    log.outcome->index_used = true;
    if ((log.records - covered) / g.block_records >= g.refresh_blocks)
        refresh_index(directory, name, index, log, log_status, g, now, block);
    return index_state::counted;
}

} // namespace

namespace {

// The whole log read from its start, as count_open_log reads it (the size
// taken once, whole records, a short read ending the counting), writing a new
// index in the same pass when `directory` is open and the log is large enough.
int count_whole_log(int log_fd, int directory, const char* name, const uint32_t limits[3], const index_geometry& g,
                    uint32_t now, int64_t totals[3], index_outcome* outcome)
{
    struct stat status {};
    if (sys_fstat(log_fd, &status) != 0)
        return -1;
    const log_view log{log_fd, static_cast<uint64_t>(status.st_size) / record_size, outcome};
    const uint64_t blocks = log.records / g.block_records;
    const uint64_t covered = blocks * g.block_records;
    index_writer writer;
    bool building = directory >= 0 && blocks >= g.index_from_blocks && groups_of(blocks, g) <= max_groups &&
                    writer.start(directory, name, blocks, g, now);

    unsigned char stack_block[read_block_bytes];
    std::unique_ptr<unsigned char[]> heap_block;
    unsigned char* buffer = stack_block;
    size_t buffer_records = read_block_bytes / record_size;
    if (log.records * record_size >= pass_heap_from) {
        heap_block = std::make_unique_for_overwrite<unsigned char[]>(pass_block_bytes);
        prefault_pages(heap_block.get(), pass_block_bytes);
        buffer = heap_block.get();
        buffer_records = pass_block_bytes / record_size;
    }
    time_span block_span;
    for (uint64_t at = 0; at < log.records;) {
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(log.records - at, buffer_records));
        const ssize_t got = sys_pread_full(log_fd, buffer, wanted * record_size, static_cast<off_t>(at * record_size));
        if (got <= 0)
            break;
        const size_t whole = static_cast<size_t>(got) / record_size;
        outcome->log_bytes_read += static_cast<uint64_t>(got);
        // Within the covered part the pieces end where blocks end.
        for (size_t done = 0; done < whole;) {
            const uint64_t position = at + done;
            size_t piece = whole - done;
            if (position < covered)
                piece = static_cast<size_t>(std::min<uint64_t>(piece, g.block_records - position % g.block_records));
            scan_records(buffer + done * record_size, piece, limits, totals, &block_span);
            done += piece;
            if (position < covered && (position + piece) % g.block_records == 0) {
                writer.add(block_span);
                block_span = {};
            }
        }
        if (whole < wanted) {
            building = false;
            break;
        }
        at += whole;
    }
    uint64_t head = 0, tail = 0;
    if (building && covered_hashes(log, covered, stack_block, &head, &tail))
        outcome->index_written = writer.finish(status, head, tail);
    return 0;
}

unique_fd open_index_directory(const char* path, bool create)
{
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    unique_fd directory(sys_open(path, flags));
    if (directory || !create || errno != ENOENT)
        return directory;
    if (sys_mkdir(path, 0700) != 0 && errno != EEXIST)
        return directory;
    return unique_fd(sys_open(path, flags));
}

} // namespace

int make_index_place(const char* log_path, const char* page_id, index_place* place)
{
    if (log_path == nullptr || page_id == nullptr)
        return -1;
    const size_t log_length = std::strlen(log_path);
    const size_t id_length = std::strlen(page_id);
    // Only a name directly inside the index directory, never the directory
    // itself nor its parent.
    if (id_length == 0 || id_length >= sizeof place->name || id_length > log_length ||
        std::memcmp(log_path + log_length - id_length, page_id, id_length) != 0 ||
        std::strchr(page_id, '/') != nullptr || std::strcmp(page_id, ".") == 0 || std::strcmp(page_id, "..") == 0)
        return -1;
    const size_t prefix_length = log_length - id_length;
    if (prefix_length + sizeof index_directory_name > sizeof place->directory)
        return -1;
    std::memcpy(place->directory, log_path, prefix_length);
    std::memcpy(place->directory + prefix_length, index_directory_name, sizeof index_directory_name);
    std::memcpy(place->name, page_id, id_length + 1);
    return 0;
}

int count_indexed(const index_place& place, int log_fd, uint32_t now, const int32_t windows[3], int32_t counts[3],
                  const index_geometry& geometry, index_outcome* outcome)
{
    counts[0] = counts[1] = counts[2] = 0;
    index_outcome unseen;
    index_outcome* out = outcome != nullptr ? outcome : &unseen;
    *out = {};
    const index_geometry& g = geometry_usable(geometry) ? geometry : default_index_geometry;
    struct stat status {};
    if (sys_fstat(log_fd, &status) != 0)
        return -1;
    const uint64_t records = static_cast<uint64_t>(status.st_size) / record_size;
    if (records / g.block_records < g.index_from_blocks) {
        out->log_bytes_read = records * record_size;
        return count_open_log(log_fd, now, windows, counts);
    }

    uint32_t limits[3];
    for (int k = 0; k < 3; ++k)
        limits[k] = now - static_cast<uint32_t>(windows[k]);
    int64_t totals[3] = {0, 0, 0};
    const log_view log{log_fd, records, out};
    unique_fd directory = open_index_directory(place.directory, false);
    index_state state = index_state::absent;
    if (directory)
        state = count_through_index(directory.get(), place.name, log, status, limits, g, now, totals);
    if (state != index_state::counted) {
        // Whatever the index added is dropped: the log is read whole.
        *out = {};
        std::fill(totals, totals + 3, 0);
        if (!directory)
            directory = open_index_directory(place.directory, true);
        const int writable = state == index_state::unusable ? -1 : directory.get();
        if (count_whole_log(log_fd, writable, place.name, limits, g, now, totals, out) != 0)
            return -1;
    }
    for (int k = 0; k < 3; ++k)
        counts[k] = static_cast<int32_t>(std::min<int64_t>(totals[k], INT32_MAX));
    return 0;
}
