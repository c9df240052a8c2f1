/*
 * Builds the figures of one pass over 4-byte hit-log records, fed in blocks through add and closed
 * by finish. previous_ and findings_ carry over between calls, so the order test and record
 * indexes span block edges; finish only adds the torn tail taken from the file size.
 */
#include "admin/log_check.h"

#include "admin/record_scan.h"

void log_checker::add(const unsigned char* records, size_t record_count)
{
    for (size_t i = 0; i < record_count; ++i) {
        const uint32_t t = record_time(records + i * 4);
        if (t > now_) {
            ++findings_.future;
            if (t > findings_.latest_future)
                findings_.latest_future = t;
        }
        // previous_ starts at 0, so the log's first record is never counted out of order.
        if (t < previous_) {
            if (findings_.out_of_order == 0)
                findings_.first_out_of_order = findings_.records + i;
            ++findings_.out_of_order;
        }
        if (t == 0)
            ++findings_.zero_times;
        if (t > findings_.greatest)
            findings_.greatest = t;
        previous_ = t;
    }
    findings_.records += record_count;
}

log_findings log_checker::finish(uint64_t size_bytes) const
{
    log_findings result = findings_;
    // Bytes after the last whole 4-byte record: a 4095-byte log has 3.
    result.torn_bytes = size_bytes % 4;
    return result;
}
