/*
 * Moves a page's hits between a local hit log of 32-bit second stamps and a Redis store, in either
 * direction. move_log_to_redis reads the log whole and forwards it to the store in named parts.
 * move_redis_to_log asks the store for the page's figures, rebuilds one time per hit with
 * records_of_export, and writes a new log from those times. The log holds each record as four
 * little-endian bytes. The export packs per-second running counts as four big-endian bytes.
 */
#include "counter/store/page_migration.h"

#include "counter/store/hit_log.h"
#include "platform/clock.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fcntl.h>
#include <map>
#include <unistd.h>

namespace {

// 16 KiB of records per forwarded part; the last part may be shorter.
constexpr size_t records_per_part = 4096;
// Each store call gets a deadline this many milliseconds after the monotonic clock at its start.
constexpr uint64_t call_time_ms = 10000;
// A page of more hits (a hit log of 4 GiB) is not moved in one piece.
constexpr uint64_t max_moved_hits = uint64_t{1} << 30;
// The last minute whose seconds are all 32-bit times.
constexpr int64_t last_minute = (int64_t{UINT32_MAX} + 1) / 60 - 1;

// 64-bit FNV-1a over the bytes; here it names a move after the content of the log.
uint64_t fnv1a(std::string_view bytes)
{
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// Fails on a symbolic link, on a file that is not regular or on a read error. A torn final record,
// left when the size is not a multiple of 4, is dropped.
bool read_log(const char* path, std::string* bytes)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO, which the fstat check then refuses.
    unique_fd fd(sys_open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!fd || sys_fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    bytes->clear();
    char block[64 * 1024];
    for (;;) {
        const ssize_t n = sys_read(fd.get(), block, sizeof block);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        bytes->append(block, static_cast<size_t>(n));
    }
    bytes->resize(bytes->size() / 4 * 4);
    return true;
}

// True only when the whole text is one base-10 integer in range: an empty text, a leading + or
// trailing text fails.
bool whole_number(std::string_view text, int64_t* value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return error == std::errc() && end == text.data() + text.size();
}

} // namespace

// Field "_" carries the page's figures n (records in all), f, k, b and o. Each other field is a
// minute whose value, after its first colon, holds one 4-byte big-endian running count per second
// of that minute. The b + o records outside the minutes come back as one at f and the rest at the
// later of f and the last second before minute k. Example: b + o = 3, f = 100, k = 2 gives 100,
// 119, 119; minute 5 with counts 0, 0, 2 gives two records at 302.
bool records_of_export(const std::vector<std::string>& fields_and_values, std::vector<uint32_t>* times)
{
    times->clear();
    if (fields_and_values.size() % 2 != 0)
        return false;
    int64_t n = -1, f = 0, k = 0, b = 0, o = 0;
    std::map<int64_t, std::string_view> minutes; // minute -> P
    for (size_t i = 0; i < fields_and_values.size(); i += 2) {
        const std::string& field = fields_and_values[i];
        const std::string& value = fields_and_values[i + 1];
        if (field == "_") {
            int64_t figures[7];
            std::string_view rest = value;
            for (int64_t& figure : figures) {
                const size_t space = rest.find(' ');
                if (!whole_number(rest.substr(0, space), &figure))
                    return false;
                rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
            }
            n = figures[0], f = figures[1], k = figures[2], b = figures[3], o = figures[4];
            // f must be a 32-bit time and k at most one past last_minute, so k * 60 - 1 stays a
            // 32-bit time.
            if (n < 0 || f < 0 || f > UINT32_MAX || k < 0 || k > last_minute + 1)
                return false;
            continue;
        }
        int64_t minute = 0;
        const size_t colon = value.find(':');
        if (!whole_number(field, &minute) || minute < 0 || minute > last_minute || colon == std::string::npos ||
            (value.size() - colon - 1) % 4 != 0)
            return false;
        // A minute given twice keeps its later value.
        minutes[minute] = std::string_view(value).substr(colon + 1);
    }
    // Without figures the export is accepted only when it is empty, and it then gives no records.
    if (n < 0)
        return n == -1 && fields_and_values.empty();
    const int64_t before = b + o;
    if (before < 0 || before > n)
        return false;
    // The figures must add up before anything is made of them: a page's
    // export comes from the network, and n records take 4n bytes here.
    const auto second_count = [](std::string_view p, size_t s) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(p.data() + s * 4);
        return uint64_t{bytes[0]} << 24 | uint64_t{bytes[1]} << 16 | uint64_t{bytes[2]} << 8 | bytes[3];
    };
    uint64_t described = static_cast<uint64_t>(before);
    for (const auto& [minute, p] : minutes) {
        uint64_t previous = 0;
        // Running counts must not fall, so each minute's last count is its number of records and
        // the differences taken below are never negative.
        for (size_t s = 0; s * 4 < p.size(); ++s) {
            const uint64_t upto = second_count(p, s);
            if (upto < previous)
                return false;
            previous = upto;
        }
        described += previous;
    }
    if (described != static_cast<uint64_t>(n) || described > max_moved_hits)
        return false;
    times->reserve(static_cast<size_t>(n));
    if (before > 0) {
        times->push_back(static_cast<uint32_t>(f));
        const auto last_second = static_cast<uint32_t>(std::max<int64_t>(k * 60 - 1, f));
        times->insert(times->end(), static_cast<size_t>(before - 1), last_second);
    }
    for (const auto& [minute, p] : minutes) {
        uint64_t previous = 0;
        for (size_t s = 0; s * 4 < p.size(); ++s) {
            const uint64_t upto = second_count(p, s);
            times->insert(times->end(), static_cast<size_t>(upto - previous),
                          static_cast<uint32_t>(minute * 60 + static_cast<int64_t>(s)));
            previous = upto;
        }
    }
    // The sort puts all times in ascending order, as the b + o records need not come before the
    // minutes' records.
    std::sort(times->begin(), times->end());
    return static_cast<int64_t>(times->size()) == n;
}

int64_t move_log_to_redis(const char* log_path, std::string_view page_id, const int32_t windows[3],
                          redis_hit_store* store, std::string* error)
{
    std::string records;
    if (!read_log(log_path, &records)) {
        *error = "cannot read the hit log";
        return -1;
    }
    const std::string page = encode_page_name(page_id);
    // The move's name comes from the hash of the records, so a move run again on an unchanged log
    // sends its parts under the same names.
    const std::string name = "move." + id_hex(fnv1a(records));
    for (size_t at = 0, part = 0; at < records.size(); at += records_per_part * 4, ++part) {
        const spool_part sent{page, records.substr(at, records_per_part * 4), "", name + "." + std::to_string(part)};
        if (!store->forward_part(sent, true, windows, clock_monotonic_ms() + call_time_ms)) {
            *error = "Redis did not take part " + std::to_string(part) + "; run the move again";
            return -1;
        }
    }
    // Counts whole records only, as read_log dropped any torn tail.
    return static_cast<int64_t>(records.size() / 4);
}

int64_t move_redis_to_log(redis_hit_store* store, std::string_view page_id, const char* log_path, std::string* error)
{
    const std::string page = encode_page_name(page_id);
    const redis_page_keys keys = redis_keys_of(page);
    redis_reply reply;
    const redis_reply_limits limits{4u << 20, 1u << 30};
    if (store->call(page, {keys.figures, "x", "0", "0", "0", "0", "0"}, clock_monotonic_ms() + call_time_ms, &reply,
                    limits) != redis_outcome::replied ||
        reply.type != redis_reply_type::array) {
        *error = reply.type == redis_reply_type::error ? "Redis: " + reply.text : "no answer from Redis";
        return -1;
    }
    std::vector<std::string> fields;
    // The reply's elements are taken as alternating fields and values.
    for (redis_reply& element : reply.elements)
        fields.push_back(std::move(element.text));
    std::vector<uint32_t> times;
    if (!records_of_export(fields, &times)) {
        *error = "the page's figures in Redis do not agree with each other";
        return -1;
    }
    // O_EXCL makes the move refuse to replace an existing log.
    unique_fd fd(sys_open(log_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!fd) {
        *error = errno == EEXIST ? "the hit log exists already" : "cannot create the hit log";
        return -1;
    }
    std::string bytes;
    bytes.reserve(times.size() * 4);
    // Each time is written as four little-endian bytes, one record each.
    for (uint32_t t : times)
        bytes.append({static_cast<char>(t), static_cast<char>(t >> 8), static_cast<char>(t >> 16),
                      static_cast<char>(t >> 24)});
    if (sys_write_full(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        fd.close() != 0) {
        (void)sys_unlinkat(AT_FDCWD, log_path, 0);
        *error = "cannot write the hit log";
        return -1;
    }
    return static_cast<int64_t>(times.size());
}
