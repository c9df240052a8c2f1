// What a long-running worker remembers of each page's hit log, so that a count
// reads only the records appended since the page's last count and still gives
// exactly what count_open_log would give on the same descriptor at that moment.
//
// Per page the cache keeps the log's identity (device and inode), how far it
// was consumed (whole records only: a torn tail is left for the next count,
// which reads from the same record boundary, so a tail completed later or a
// record torn in the middle shifts the later records as it does for a full
// scan), a 64-bit hash of the first 4 KiB and of the last 4 KiB of the
// consumed part, and, for each distinct window, its limit and count at the
// last count and a histogram by second of the consumed records in a zone
// (base, top] around the limit. Records leave a window in the order of their
// seconds, so moving a limit within its zone is exact: the count loses (or, for
// a limit moving back, regains) the records of the seconds it passed. A zone
// starts 64 s below the limit (a clock stepped back by up to a minute costs
// nothing) and reaches 6 h above it, or less where the histogram would
// outgrow the page's share of the memory (about one entry per second that
// holds records). A count reads the two check regions again (from the page
// cache: a few microseconds), and the appended records in the same read as
// the last 4 KiB.
//
// The log is read whole, as count_open_log reads it, and the page's state
// built anew, when the cache does not know the page, when the log is another
// file (replaced by a rename), is shorter than what was consumed (truncated),
// differs in a check region (rewritten in place), when a limit leaves its zone
// (after at most six hours of clock, or when the clock steps back by more than
// a minute or wraps), when the windows change, and when a read fails or comes
// up short (the log shrank during the count; nothing is kept then). What this
// does not see: a rewrite in place that leaves the first and last 4 KiB of the
// consumed part as they were and the log no shorter; it is counted from the
// next full read, at the latest when a limit leaves its zone.
//
// Memory: every heap block held for the pages (the index, each page, its key
// and its histograms, with the allocator's rounding) is counted against the
// cap; the fixed record of the cache itself and the scratch of one count (a
// read block of at most 256 KiB, and during a full read the per-second tallies
// of its zones, at most 254 KiB) are not. Past the cap the least recently
// counted pages are dropped. A page may use a sixty-fourth of the cap, at
// least 16 KiB but at most half the cap (with the default cap, 256 KiB: zones
// of a few hours even for a page hit every second); its zones are cut shorter
// to fit, so it is read whole more often. With a cap too small for a page's smallest state, the page
// is not kept and every count of it reads the whole log.
//
// Not thread-safe: one cache per worker thread. The cache never closes or
// keeps a descriptor; it moves the descriptor's file offset, as count_open_log
// does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

// The default cap for a worker: some fifty thousand quiet pages, or sixty-four
// pages hit every second.
constexpr size_t log_tally_default_memory_cap = 16u << 20;

// What the cache did since it was made, for monitoring and tests.
struct log_tally_stats {
    uint64_t counts = 0;      // calls of count
    uint64_t full_reads = 0;  // counts that read the log from its start
    uint64_t bytes_read = 0;  // bytes read from logs by all counts
    uint64_t evictions = 0;   // pages dropped to stay under the cap
};

class log_tally_cache {
public:
    explicit log_tally_cache(size_t memory_cap_bytes = log_tally_default_memory_cap);
    ~log_tally_cache();
    // Its blocks carry a pointer to its tally of bytes: it stays where it was made.
    log_tally_cache(const log_tally_cache&) = delete;
    log_tally_cache& operator=(const log_tally_cache&) = delete;
    log_tally_cache(log_tally_cache&&) = delete;
    log_tally_cache& operator=(log_tally_cache&&) = delete;

    // Sets the counts of the records of the log open on `fd` inside the three
    // windows at `now`: what count_open_log(fd, now, windows, counts) gives at
    // this moment. `key` names the page (its log path, say); the cache keeps a
    // copy. 0, or -1 (counts 0) when the log's size cannot be taken or its
    // start cannot be sought. Counts saturate at INT32_MAX.
    int count(std::string_view key, int fd, uint32_t now, const int32_t windows[3], int32_t counts[3]);

    // Bytes of the heap blocks held for the pages; never above the cap
    // between calls.
    size_t memory_used() const;
    size_t pages() const;
    log_tally_stats stats() const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};
