// A program of operations on three hit logs in the scratch directory, run
// against one log_tally_cache: appends (records near the clock, any four
// bytes, torn bytes, many records at once), truncation, rewriting in place
// (whole, or one record), replacement by a rename (with new records, or a copy
// with one record changed), the clock moving on or
// back, other windows, and counts. Every count, made as a worker makes it
// (open, append the hit, count), must equal count_open_log on the same
// descriptor, and the cache must stay under its cap.
//
// Input: a byte choosing the cap, 4 bytes of the starting time, then
// operations of an opcode byte and its arguments; a missing argument reads 0.
//
// The cache promises to see a rewrite in place that changes the first or the
// last 4 KiB of what it consumed; one that changes only the middle of a long
// log is, by design, seen at the next full read. Before each count the
// harness looks for that case and then changes the log's first byte, so that
// what is compared is exactly what is promised.
#include "counter/store/hit_log.h"
#include "counter/store/log_tally.h"
#include "fuzz/fuzz_support.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t log_count = 3;
// Logs stay small, so that a run is fast; a few thousand records still put
// the two check regions apart and fill a small cap's zones.
constexpr off_t max_log_bytes = 48 * 1024;
constexpr size_t check_bytes = 4096;

// 16 KiB: a share of a page so small that its zones fill and end early.
constexpr std::array<size_t, 6> caps = {0, 4 * 1024, 20 * 1024, 64 * 1024, log_tally_default_memory_cap, 16 * 1024};
constexpr std::array<int32_t, 14> window_table = {0,      1,     -1,      60,        3600,     86400,   604800,
                                                  -86400, 59,    999999999, INT32_MAX, INT32_MIN, 2000000000, 1800};
constexpr std::array<uint32_t, 5> spans = {60, 3600, 86400, 604800, 100000000};

class input {
public:
    input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t word()
    {
        uint32_t value = 0;
        for (int shift = 0; shift < 32; shift += 8)
            value |= static_cast<uint32_t>(byte()) << shift;
        return value;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

void put_record(std::string& bytes, uint32_t t)
{
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<char>(t >> shift));
}

std::string read_all(const std::string& path)
{
    std::string bytes;
    unique_fd fd(sys_open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return bytes;
    char block[8192];
    ssize_t got = 0;
    while ((got = sys_read(fd.get(), block, sizeof block)) > 0)
        bytes.append(block, static_cast<size_t>(got));
    return bytes;
}

off_t size_of(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? status.st_size : 0;
}

void append_to(const std::string& path, const std::string& bytes)
{
    if (size_of(path) + static_cast<off_t>(bytes.size()) > max_log_bytes)
        return;
    unique_fd fd(sys_open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    FUZZ_CHECK(fd);
    FUZZ_CHECK(sys_write_full(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
}

// Writes `bytes` at `offset` of the same file, without appending.
void write_at(const std::string& path, off_t offset, const std::string& bytes)
{
    unique_fd fd(sys_open(path.c_str(), O_WRONLY | O_CLOEXEC));
    FUZZ_CHECK(fd);
    FUZZ_CHECK(pwrite(fd.get(), bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size()));
}

// Records near `now`, or spread over a span, as the input asks.
std::string make_records(input& in, uint32_t now)
{
    std::string bytes;
    const uint8_t shape = in.byte();
    if (shape < 128) {
        const size_t count = shape % 16;
        for (size_t i = 0; i < count; ++i)
            put_record(bytes, now + static_cast<uint32_t>(static_cast<int8_t>(in.byte())));
    } else {
        const size_t count = 256 * (1 + shape % 12);
        const uint32_t span = spans[in.byte() % spans.size()];
        const uint32_t shift = static_cast<uint32_t>(static_cast<int8_t>(in.byte())) * 60;
        for (size_t i = 0; i < count; ++i)
            put_record(bytes, now + shift - static_cast<uint32_t>((i * 7919) % span));
    }
    return bytes;
}

struct log_file {
    std::string path;
    // What the cache consumed at its last count: the whole records then.
    std::string consumed;
    ino_t inode = 0;
};

// A rewrite in place that the check regions cannot see gets a changed first
// byte, which they do see.
void make_rewrite_visible(const log_file& log)
{
    const size_t consumed = log.consumed.size();
    if (consumed <= 2 * check_bytes)
        return;
    struct stat status {};
    if (stat(log.path.c_str(), &status) != 0 || status.st_ino != log.inode)
        return;
    const std::string now = read_all(log.path);
    if (now.size() < consumed || now.compare(0, consumed, log.consumed) == 0)
        return;
    if (now.compare(0, check_bytes, log.consumed, 0, check_bytes) != 0 ||
        now.compare(consumed - check_bytes, check_bytes, log.consumed, consumed - check_bytes, check_bytes) != 0)
        return;
    write_at(log.path, 0, std::string(1, static_cast<char>(now[0] ^ 1)));
}

void count_and_compare(log_tally_cache& cache, size_t cap, log_file& log, uint32_t now, const int32_t windows[3],
                       bool append_hit)
{
    make_rewrite_visible(log);
    opened_hit_log opened = open_hit_log(log.path.c_str(), hit_log_access::append_existing);
    if (!opened.fd)
        return;
    if (append_hit && size_of(log.path) < max_log_bytes)
        FUZZ_CHECK(append_record(opened.fd.get(), now) == 0);
    int32_t cached[3] = {-7, -7, -7};
    int32_t scanned[3] = {-7, -7, -7};
    const int cached_result = cache.count(log.path, opened.fd.get(), now, windows, cached);
    const int scanned_result = count_open_log(opened.fd.get(), now, windows, scanned);
    FUZZ_CHECK(cached_result == scanned_result);
    FUZZ_CHECK(cached[0] == scanned[0] && cached[1] == scanned[1] && cached[2] == scanned[2]);
    FUZZ_CHECK(cache.memory_used() <= cap);

    struct stat status {};
    FUZZ_CHECK(fstat(opened.fd.get(), &status) == 0);
    log.inode = status.st_ino;
    log.consumed = read_all(log.path);
    log.consumed.resize(log.consumed.size() / 4 * 4);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    empty_scratch_directory();
    input in(data, size);
    const size_t cap = caps[in.byte() % caps.size()];
    log_tally_cache cache(cap);
    uint32_t now = in.word();
    int32_t windows[3] = {60, 3600, 86400};
    std::array<log_file, log_count> logs;
    for (size_t i = 0; i < log_count; ++i) {
        logs[i].path = scratch_directory() + "/log" + std::to_string(i);
        append_to(logs[i].path, "");
    }

    while (!in.done()) {
        const uint8_t op = in.byte();
        log_file& log = logs[(op >> 4) % log_count];
        switch (op % 12) {
        case 0:
            append_to(log.path, make_records(in, now));
            break;
        case 1: {
            std::string bytes;
            put_record(bytes, in.word());
            append_to(log.path, bytes);
            break;
        }
        case 2:
            append_to(log.path, std::string(1 + in.byte() % 3, static_cast<char>(in.byte())));
            break;
        case 3:
            FUZZ_CHECK(truncate(log.path.c_str(), size_of(log.path) * in.byte() / 256) == 0);
            break;
        case 4: {
            // The same file truncated and written anew.
            const std::string bytes = make_records(in, now);
            FUZZ_CHECK(truncate(log.path.c_str(), 0) == 0);
            append_to(log.path, bytes);
            break;
        }
        case 5: {
            // One record of the same file overwritten.
            const off_t records = size_of(log.path) / 4;
            if (records == 0)
                break;
            std::string bytes;
            put_record(bytes, now + static_cast<uint32_t>(static_cast<int8_t>(in.byte())));
            write_at(log.path, records * in.byte() / 256 * 4, bytes);
            break;
        }
        case 6: {
            // Replaced by a rename: with new records, or with a copy of the
            // log where one record was changed, as an editor would leave it.
            const std::string other = log.path + ".new";
            std::string bytes;
            const uint8_t how = in.byte();
            if (how < 128) {
                bytes = make_records(in, now);
            } else {
                bytes = read_all(log.path);
                const size_t at = bytes.size() / 4 * in.byte() / 256 * 4;
                if (at + 4 <= bytes.size())
                    bytes[at + 3] = static_cast<char>(bytes[at + 3] ^ (1 + how % 64));
            }
            (void)unlink(other.c_str());
            append_to(other, bytes);
            FUZZ_CHECK(rename(other.c_str(), log.path.c_str()) == 0);
            break;
        }
        case 7:
            now += in.byte();
            break;
        case 8: {
            // Hours on or back, or a few seconds back.
            const auto step = static_cast<int8_t>(in.byte());
            now += step % 2 == 0 ? static_cast<uint32_t>(step) * 3600 : static_cast<uint32_t>(-(step & 0x3F));
            break;
        }
        case 9: {
            const uint8_t which = in.byte();
            windows[which % 3] = which >= 0xF0 ? static_cast<int32_t>(in.word())
                                               : window_table[(which / 3) % window_table.size()];
            break;
        }
        default:
            count_and_compare(cache, cap, log, now, windows, (op & 0x80) != 0);
            break;
        }
    }
    for (log_file& log : logs)
        count_and_compare(cache, cap, log, now, windows, false);
    return 0;
}
