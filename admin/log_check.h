// What verify and repair look for in a hit log, found in one pass over its
// records: a torn tail (1 to 3 bytes after the last whole record, which the
// counter ignores but which shifts every record appended after it), records
// dated after `now`, records older than the one before them (an import or a
// clock stepped back; the counter does not mind), and records of time 0 (no
// clock gives them: a sign of a log overwritten with zeros). The greatest
// time is the page's last hit.
//
// A pure core: records are fed in blocks as they are read; nothing is kept
// but the figures.
#pragma once

#include <cstddef>
#include <cstdint>

struct log_findings {
    uint64_t records = 0;
    uint64_t torn_bytes = 0;
    uint64_t future = 0;             // records later than now
    uint32_t latest_future = 0;      // the latest of them
    uint64_t out_of_order = 0;       // records older than the record before them
    uint64_t first_out_of_order = 0; // index of the first such record (valid when out_of_order > 0)
    uint64_t zero_times = 0;
    uint32_t greatest = 0; // the last hit; 0 when there are no records
    // A torn tail or records in the future: what verify reports as faults.
    bool faulty() const { return torn_bytes > 0 || future > 0 || zero_times > 0; }
};

class log_checker {
public:
    explicit log_checker(uint32_t now) : now_(now) {}
    // Feeds the next `record_count` whole 4-byte records.
    void add(const unsigned char* records, size_t record_count);
    // The figures, given the log's size in bytes (for its torn tail).
    log_findings finish(uint64_t size_bytes) const;

private:
    uint32_t now_;
    log_findings findings_;
    uint32_t previous_ = 0;
};
