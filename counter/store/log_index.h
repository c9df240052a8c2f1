// An index beside the hit logs, so that counting a page's three windows reads
// a bounded amount of its log whatever the log's size, and gives exactly what
// count_open_log gives: the whole 4-byte records from offset 0 up to the size
// taken once on the request's descriptor, a short read ending the counting,
// counts saturating at INT32_MAX.
//
// What it is. The log is cut into blocks of B records (8192: 32 KiB) and the
// index keeps, for every whole block, the least and the greatest time in it,
// compared unsigned as the windows compare. A block whose least time lies
// inside a window (t > limit) counts B for it, one whose greatest time does not
// counts 0, and only a block that straddles a window's limit is read from the
// log. Records out of order (the jitter of concurrent appends, a clock stepped
// back) only widen the blocks around them; a block with a record of 0 or from
// the future straddles more limits and is read more often, never miscounted.
// Blocks are grouped by G (256: 8 MiB of log) with the least and greatest
// time of each group and a hash of its block entries in a summary that every
// request reads whole (16 bytes a group: 8 KiB for a log of 10^9 records);
// only the block entries of groups that straddle a limit are read (2 KiB a
// group). Checkpoints of cumulative counts were the other way: they answer
// only windows whose limit falls on a checkpoint, and with records out of
// order nothing between checkpoints can be skipped. A request thus reads the
// summary, a few group tables, the blocks around the three limits and the
// part of the log the index does not cover yet; for a log of 10^9 records some
// 200 KiB, against 4 GB for a full count. The index of such a log is 1 MB.
//
// Files. The index of page P is the file P in the directory
// <data directory>.pembrix-index (created 0700 when first needed; that name is
// refused as a page id). Index files are created 0700 as the logs are, opened
// without following links and without blocking, and used only when they are
// ordinary files. A new index is written aside, under the name P..new, which
// no page id can have (ids hold no ".."), taken with O_EXCL so that one
// request at a time writes a page's index, and renamed into place: readers
// see the old index or the new one, never a part. A process killed while
// writing leaves the aside file, which is taken over when it has not been
// written to for a minute. No lock anywhere makes one request wait on another:
// a request that finds the aside name taken counts without writing.
//
// Format (little-endian): a header of 64 bytes (magic, B, G, the log's device
// and inode, the number of records covered, a hash of the log's first and of
// the covered part's last 4 KiB, and a seal: the hash of the header and of the
// whole summary), the summary (per group: least, greatest, hash of its block
// entries) and the block table (per block: least, greatest). The file's size
// must be exactly what the header implies. The header is written last, so a
// file cut short anywhere fails its seal.
//
// Staleness. The index is a cache and never needed for a correct answer. It
// is used only when the log is the same file (device and inode of the open
// descriptor), no shorter than the covered part, with the same first and last
// 4 KiB of the covered part (read again at every use, from the page cache),
// when the header and summary pass the seal and every group table read passes
// its hash, and when every block read from the log has the least and greatest
// time the index says. Any doubt, and any read of the log that comes up short
// (the log shrank during the count), makes the request count by reading the
// whole log from a fresh size, as count_open_log does, writing a new index in
// the same pass. What these checks cannot see is a log rewritten in place,
// no shorter, whose first and last 4 KiB of the covered part and whose blocks
// around the limits are as they were while other records changed: the log's
// records are never changed in place, so only a deliberate edit does that. The
// hashes guard against torn, truncated and damaged files and random bytes, not
// against an index forged on purpose, which only someone able to write the log
// itself could plant.
//
// Growth. Records after the covered part are read directly. When they make
// up 8 whole blocks or more, the request that read them writes a new index
// covering them (a copy of the old entries, whose hashes are checked on the
// way, and the new ones): some 1 MB written for a log of 10^9 records, once
// per 65536 hits. A log of fewer than 16 whole blocks (512 KiB) is read whole
// and gets no index: reading it costs less than looking the index up.
//
// Memory: a 32 KiB block on the stack for what a count reads; the first
// count, which reads the whole log, reads it through a 256 KiB block on the
// heap, as count_open_log does, and keeps the summary it writes (16 bytes per
// 8 MiB of log). Logs of more than 65536 groups (512 GiB) get no index.
//
// Not offered yet, but what the layout allows: handing a caller that keeps
// state of its own (a long-running worker's tally) the records whose times
// may lie in given ranges, by reading only the blocks whose least and greatest
// time meet a range, alongside the counts.
#pragma once

#include "counter/store/data_directory.h"

#include <cstddef>
#include <cstdint>

// Room for the index directory's path (data_directory.h names it).
inline constexpr size_t index_directory_capacity = 256 + sizeof index_directory_name;
inline constexpr size_t index_name_capacity = 80;

// Where the index of one page lives: its directory and its name in it.
struct index_place {
    char directory[index_directory_capacity];
    char name[index_name_capacity];
};

// The index place of the page whose log is `log_path` (data directory followed
// by `page_id`). 0, or -1 when the log path does not end in the id, or the id
// is empty or too long.
int make_index_place(const char* log_path, const char* page_id, index_place* place);

// The shape of an index. A file of another shape is ignored. Tests and fuzzing
// use small shapes, so that a few records make many blocks and groups.
struct index_geometry {
    uint32_t block_records;     // records per block, at least 1
    uint32_t group_blocks;      // blocks per group, 1 to 512
    uint32_t index_from_blocks; // logs of fewer whole blocks are read whole, without an index
    uint32_t refresh_blocks;    // whole blocks past the covered part that make a request rewrite the index
};
inline constexpr index_geometry default_index_geometry{8192, 256, 16, 8};

// What one count did, for tests and measurements.
struct index_outcome {
    bool index_used = false;     // the counts came through a valid index
    bool index_written = false;  // a new index was renamed into place
    uint64_t log_bytes_read = 0; // bytes read from the log
};

// Sets the three counts of the log open on `log_fd` as count_open_log does,
// using, checking, building or refreshing the index at `place` on the way.
// 0, or -1 (counts 0) when the log's size cannot be taken. Never fails for the
// index's sake: when it cannot be read or written, the log is read whole. A
// geometry out of range is taken as the default one.
int count_indexed(const index_place& place, int log_fd, uint32_t now, const int32_t windows[3], int32_t counts[3],
                  const index_geometry& geometry = default_index_geometry, index_outcome* outcome = nullptr);
