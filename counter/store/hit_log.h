// The hit log of one page: a file of 4-byte little-endian unsigned times, one
// record per request, only ever appended to.
//
// Appends are single 4-byte writes in append mode, so concurrent requests never
// overwrite each other. Counting takes the size before opening (records that
// arrive meanwhile are left to later requests), ignores a torn tail of 1 to 3
// bytes and stops where the file turns out shorter than its size said.
// A record t lies inside window w when t > now - w, all in unsigned 32-bit
// arithmetic. Sizes are 64-bit: a log of 4 GiB and more counts like any other.
//
// The data directory may hold things a visitor or a careless owner put there,
// so a log is only ever opened without following a symbolic link and without
// blocking (a FIFO would hang the request), and only an ordinary file is
// appended to or read; anything else is a log that cannot be opened. A request
// opens its page's log once and appends, sizes and reads on that descriptor.
#pragma once

#include "platform/sys_io.h"

#include <cstddef>
#include <cstdint>

// Appends one record; -1 when the log cannot be opened or created, else the
// result of closing it.
int append_hit(const char* path, uint32_t time);
// Sets the three counts; -1 when the log cannot be opened (counts 0), else the
// result of closing it.
int count_hits(const char* path, uint32_t now, const int32_t windows[3], int32_t counts[3]);

// How a request opens its log: to append a record, creating the log when it is
// missing or only when it exists already (no new pages), or only to read it.
enum class hit_log_access { append_or_create, append_existing, read_only };

struct opened_hit_log {
    unique_fd fd;          // open on an ordinary file, or not open
    bool writable = false; // a record can be appended
    bool missing = false;  // not open because no such file exists
};

// Opens the log at `path` as `access` asks. A log that may not be written (a
// read-only file or directory) is opened for reading alone.
opened_hit_log open_hit_log(const char* path, hit_log_access access);
// Appends one record to a log opened writable; 0, or -1 when the write failed.
int append_record(int fd, uint32_t time);
// Sets the three counts from the whole records of the open log, read from its
// start up to its size at the time of the call; 0, or -1 (counts 0) when its
// size cannot be taken. A read that fails or comes up short ends the counting.
// Counts saturate at INT32_MAX.
int count_open_log(int fd, uint32_t now, const int32_t windows[3], int32_t counts[3]);

// Adds to `counts` the records among the `record_count` 4-byte records at `data`
// that lie inside each window. The counting core of `count_hits`.
void count_records(const unsigned char* data, size_t record_count, uint32_t now,
                   const int32_t windows[3], int32_t counts[3]);
