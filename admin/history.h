// Hits per local calendar period (hour, day, ISO week, month) of a hit log's
// records, fed block by block as they are read.
//
// Records come in the log's order, which is nearly sorted (the counter
// appends the current time; imports and clock steps put older times behind
// newer ones), so the period of the last record is tried first, a whole block
// at once when its least and greatest times both lie inside it. A record
// outside it finds its period among those already met by a binary search, and
// only a period never met asks the zone (local_periods.h): a few calls of
// localtime_r per period, never one per record. Records outside the filter
// [since, until) are passed over. The counter owns its periods; results are
// copies.
#pragma once

#include "admin/local_periods.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The times a question is about: since <= t < until.
struct time_range {
    uint32_t since = 0;
    uint64_t until = uint64_t{1} << 32;
    bool contains(uint32_t t) const { return t >= since && t < until; }
};

struct period_hits {
    int64_t key = 0;    // period_key order
    uint32_t start = 0; // the period's first second
    uint64_t hits = 0;
};

class history_counter {
public:
    history_counter(period_unit unit, time_range range);

    // Counts `record_count` whole 4-byte little-endian records at `records`.
    void add(const unsigned char* records, size_t record_count);

    // The periods with hits, in calendar order; a period met in two pieces (a
    // repeated hour) is one.
    std::vector<period_hits> periods() const;
    uint64_t hits_in_range() const;
    uint64_t records_seen() const { return seen_; }
    // The least and greatest time counted; meaningful when hits_in_range() > 0.
    uint32_t earliest() const { return earliest_; }
    uint32_t latest() const { return latest_; }

private:
    struct slot {
        uint32_t start;
        uint64_t end;
        int64_t key;
        uint64_t hits;
        uint64_t low;  // the part of the period inside the range: low <= t < high
        uint64_t high;
    };
    void enter(uint32_t t);
    // Counts a block at once when it lies in the current period; else in
    // chunks (when `split`), or record by record.
    void add_block(const unsigned char* block, size_t count, bool split);

    period_unit unit_;
    time_range range_;
    std::vector<slot> slots_; // sorted by start, no overlaps
    size_t current_ = 0;      // valid when !slots_.empty()
    uint64_t seen_ = 0;
    uint32_t earliest_ = UINT32_MAX;
    uint32_t latest_ = 0;
};

// Every period from the one that holds `first` to the one that holds `last`
// (first <= last), in time order, at most `limit` of them; empty when there
// would be more.
std::vector<local_period> periods_between(uint32_t first, uint32_t last, period_unit unit, size_t limit);
