// The hit log of one page: a file of 4-byte little-endian unsigned times, one
// record per request, only ever appended to.
//
// Appends are single 4-byte writes in append mode, so concurrent requests never
// overwrite each other. Counting takes the size before opening (records that
// arrive meanwhile are left to later requests), ignores a torn tail of 1 to 3
// bytes and stops where the file turns out shorter than its size said.
// A record t lies inside window w when t > now - w, all in unsigned 32-bit
// arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>

// Appends one record; -1 when the log cannot be opened or created, else the
// result of closing it.
int append_hit(const char* path, uint32_t time);
// Sets the three counts; -1 when the log cannot be opened (counts 0), else the
// result of closing it.
int count_hits(const char* path, uint32_t now, const int32_t windows[3], int32_t counts[3]);

// Adds to `counts` the records among the `record_count` 4-byte records at `data`
// that lie inside each window. The counting core of `count_hits`.
void count_records(const unsigned char* data, size_t record_count, uint32_t now,
                   const int32_t windows[3], int32_t counts[3]);
