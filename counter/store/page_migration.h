// Moving a page's hits between its hit log and Redis, both ways, exactly: after
// a move every window up to the page's largest window of at most 31 days, and
// the total, counts what it counted before.
//
// Into Redis, the log's records are added to the page (created when missing)
// with their own times, in parts whose names are made from the log's bytes:
// moving the same log again adds nothing, and a move that was cut off can
// simply be run again. Out of Redis, the page's hits are written to a new hit
// log in time order, one record per hit at its second; hits older than the
// detail Redis keeps (redis_hits.lua) have no second of their own any more:
// the oldest is written at the page's first hit and the rest at the last
// second before the detail begins. The page in Redis is left as it was.
// Neither touches the spool.
#pragma once

#include "counter/store/redis_hit_store.h"

#include <cstdint>
#include <string>
#include <string_view>

// Adds the hits of the log at `log_path` to the page `page_id` in Redis, with
// `windows` deciding the detail kept (the page's counter lines). Returns the
// number of records moved, or -1 with a message in `error`.
int64_t move_log_to_redis(const char* log_path, std::string_view page_id, const int32_t windows[3],
                          redis_hit_store* store, std::string* error);
// Writes the page's hits in Redis as a new hit log at `log_path` (mode 0700;
// an existing file is refused). Returns the number of records written, or -1
// with a message in `error`.
int64_t move_redis_to_log(redis_hit_store* store, std::string_view page_id, const char* log_path,
                          std::string* error);

// The hit log records (ascending times) that the exported fields of a page
// (its hash's fields and values, as the library's export gives them) stand
// for; false when they do not describe a page consistently, or describe more
// than 2^30 hits (a hit log of 4 GiB), which are not moved in one piece.
bool records_of_export(const std::vector<std::string>& fields_and_values, std::vector<uint32_t>* times);
