// The index of the hit logs against a plain full scan: the input is a program
// of operations on a scratch log and its index (appends, torn appends,
// truncations, rewrites in place, replacements by rename, damage to the index
// or its deletion, and counts at a time and with windows from the input), and
// every count through the index must equal the plainest loop over the log's
// whole records as they are at that moment.
//
// The first byte picks a small geometry (1 to 8 records a block, 1 to 4
// blocks a group), so that short programs make many blocks, groups, rebuilds
// and refreshes; bulk appends grow the log past the 4 KiB check regions at
// either end of the covered part. Rewrites in place either keep a prefix of
// the log and add records, or start from another first record: a log whose
// records change in place while both check regions and the blocks around the
// limits stay as they were is what the index cannot see (log_index.h), and no
// log is ever changed that way.
#include "counter/store/hit_log.h"
#include "counter/store/log_index.h"
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads the program, one byte or one little-endian word at a time; zeros
// once it is used up.
class program {
public:
    program(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t word()
    {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value |= static_cast<uint32_t>(byte()) << (8 * i);
        return value;
    }
    std::string bytes(size_t count)
    {
        std::string taken;
        while (count-- > 0 && !done())
            taken.push_back(static_cast<char>(byte()));
        return taken;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

std::string record(uint32_t t)
{
    return {static_cast<char>(t), static_cast<char>(t >> 8), static_cast<char>(t >> 16), static_cast<char>(t >> 24)};
}

uint32_t load(const std::string& bytes, size_t at)
{
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

std::string read_all(const std::string& path)
{
    std::string bytes;
    unique_fd fd(sys_open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    char block[65536];
    ssize_t got = 0;
    while (fd && (got = sys_read(fd.get(), block, sizeof block)) > 0)
        bytes.append(block, static_cast<size_t>(got));
    return bytes;
}

// Logs stay under this size, so that every program runs in milliseconds.
constexpr off_t log_cap = 64 * 1024;

off_t size_of(const std::string& path)
{
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 ? status.st_size : 0;
}

void write_all(const std::string& path, const std::string& bytes, int flags)
{
    unique_fd fd(sys_open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600));
    if (fd)
        (void)sys_write_full(fd.get(), bytes.data(), bytes.size());
}

// The windows a count uses: edge cases of the arithmetic and windows whose
// limits fall among the records.
int32_t window_from(uint8_t choice, uint32_t now)
{
    switch (choice % 8) {
    case 0:
        return 0;
    case 1:
        return -static_cast<int32_t>(choice);
    case 2:
        return static_cast<int32_t>(now); // limit 0
    case 3:
        return choice % 2 == 0 ? INT32_MAX : INT32_MIN;
    default:
        return static_cast<int32_t>(choice) * (1 + choice % 5) * 7;
    }
}

// The scratch data directory: the log "p", the index directory inside it.
struct files {
    std::string data = scratch_directory() + "/data/";
    std::string log = data + "p";
    std::string aside_log = data + "p.new";
    std::string index_directory = data + index_directory_name;
    std::string index = index_directory + "/p";
    std::string index_aside = index + "..new";

    files() = default;
    files(const files&) = delete;
    files& operator=(const files&) = delete;
    // Before the scratch directory goes, which removes files only.
    ~files()
    {
        clear();
        (void)rmdir(data.c_str());
    }

    void clear() const
    {
        for (const std::string* path : {&log, &aside_log, &index, &index_aside}) {
            if (unlink(path->c_str()) != 0)
                (void)rmdir(path->c_str());
        }
        (void)rmdir(index_directory.c_str());
    }
};

void check_count(const files& f, const index_place& place, const index_geometry& g, uint32_t now,
                 const int32_t windows[3])
{
    unique_fd fd(sys_open(f.log.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd)
        return;
    const std::string bytes = read_all(f.log);
    int32_t expected[3] = {0, 0, 0};
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        for (int k = 0; k < 3; ++k)
            expected[k] += load(bytes, at) > now - static_cast<uint32_t>(windows[k]) ? 1 : 0;
    }
    int32_t counts[3] = {-1, -1, -1};
    FUZZ_CHECK(count_indexed(place, fd.get(), now, windows, counts, g) == 0);
    FUZZ_CHECK(counts[0] == expected[0] && counts[1] == expected[1] && counts[2] == expected[2]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const files f;
    f.clear();
    (void)mkdir(f.data.c_str(), 0700);
    program p(data, size);
    const uint8_t shape = p.byte();
    const index_geometry g{1u + (shape & 7u), 1u + ((shape >> 3) & 3u), 1u + ((shape >> 5) & 1u),
                           1u + ((shape >> 6) & 3u)};
    index_place place{};
    FUZZ_CHECK(make_index_place(f.log.c_str(), "p", &place) == 0);
    uint32_t clock = 1'700'000'000;

    while (!p.done()) {
        const uint8_t operation = p.byte();
        switch (operation % 16) {
        case 0: { // appends, each a step of the clock with jitter
            if (size_of(f.log) > log_cap)
                break;
            std::string records;
            for (int n = 1 + p.byte() % 32; n > 0; --n) {
                clock += p.byte() % 4;
                records += record(clock + static_cast<uint32_t>(static_cast<int8_t>(p.byte()) / 16));
            }
            write_all(f.log, records, O_APPEND);
            break;
        }
        case 1: { // many appends, past the check regions
            if (size_of(f.log) > log_cap)
                break;
            std::string records;
            for (int n = 64 * (1 + p.byte() % 64); n > 0; --n)
                records += record(++clock - static_cast<uint32_t>(n % 3));
            write_all(f.log, records, O_APPEND);
            break;
        }
        case 2: // a torn append
            write_all(f.log, p.bytes(1 + p.byte() % 3), O_APPEND);
            break;
        case 3: { // truncation, to a whole record or not
            const std::string bytes = read_all(f.log);
            (void)truncate(f.log.c_str(), static_cast<off_t>(bytes.size() * p.byte() / 256));
            break;
        }
        case 4: { // rewritten in place: a prefix kept, records added
            const std::string bytes = read_all(f.log);
            const size_t keep = bytes.size() * p.byte() / 256;
            write_all(f.log, bytes.substr(0, keep) + record(clock) + record(clock - p.byte()), O_TRUNC);
            break;
        }
        case 5: { // rewritten in place with another log, of any size
            const std::string bytes = read_all(f.log);
            const uint32_t first = bytes.size() >= 4 ? load(bytes, 0) : 0;
            std::string other = record(first + 1 + p.byte());
            for (size_t n = std::min<size_t>(bytes.size() / 4 * p.byte() / 128, log_cap / 4); n > 0; --n)
                other += record(clock - static_cast<uint32_t>(n * 3));
            write_all(f.log, other, O_TRUNC);
            break;
        }
        case 6: { // replaced by rename, with one record changed anywhere
            std::string bytes = read_all(f.log);
            if (bytes.size() >= 4) {
                const size_t at = (p.word() % (bytes.size() / 4)) * 4;
                const std::string changed = record(p.word());
                bytes.replace(at, 4, changed);
            }
            write_all(f.aside_log, bytes, O_TRUNC);
            (void)rename(f.aside_log.c_str(), f.log.c_str());
            break;
        }
        case 7:
            (void)unlink(f.index.c_str());
            break;
        case 8: { // a byte of the index damaged
            std::string bytes = read_all(f.index);
            if (!bytes.empty()) {
                const size_t at = (p.byte() | p.byte() << 8) % bytes.size();
                bytes[at] = static_cast<char>(bytes[at] ^ (1 | p.byte()));
                write_all(f.index, bytes, O_TRUNC);
            }
            break;
        }
        case 9: { // the index cut short or made longer
            std::string bytes = read_all(f.index);
            bytes.resize(std::min<size_t>(bytes.size() * p.byte() / 128, log_cap));
            write_all(f.index, bytes, O_TRUNC);
            break;
        }
        case 10: // bytes of the input as the index
            write_all(f.index, p.bytes(p.byte() | p.byte() << 8), O_TRUNC);
            break;
        case 11: // something else at the index's name
            (void)unlink(f.index.c_str());
            if (p.byte() % 2 == 0)
                (void)mkdir(f.index.c_str(), 0700);
            else
                (void)symlink(f.log.c_str(), f.index.c_str());
            break;
        case 12: // a writer's aside file
            write_all(f.index_aside, "aside", O_TRUNC);
            break;
        case 13: // the index's name or the aside name freed again
            if (rmdir(f.index.c_str()) != 0)
                (void)unlink(f.index_aside.c_str());
            break;
        default: { // a count
            const uint32_t now = clock + static_cast<uint32_t>(static_cast<int8_t>(p.byte()));
            const int32_t windows[3] = {window_from(p.byte(), now), window_from(p.byte(), now),
                                        window_from(p.byte(), now)};
            check_count(f, place, g, now, windows);
            break;
        }
        }
    }
    const int32_t windows[3] = {100, static_cast<int32_t>(clock), 0};
    check_count(f, place, g, clock, windows);
    return 0;
}
