// The pages of a site whose pembrix.INI names a Redis (store=redis://... or
// unix://...), for the owner's tool, through the counter's own Redis code: its
// connections, cluster redirections and function library (redis_hit_store.h,
// redis_hits.lua), its key encoding (hit_spool.h) and its page moves
// (page_migration.h). Nothing here writes to Redis but the function library.
//
// What each call asks of Redis:
//   - list: SCAN of the keys pembrix:* on the server, or on every primary of
//     a cluster (CLUSTER SLOTS). A page is a key pembrix:{<hex id>}:m; its
//     other keys (:z, :r, :i), spool markers (:c:...) and backups (:b:...)
//     are the store's own; any other key under pembrix:, or one that names
//     an id the counter refuses, is foreign;
//   - open_page: the function's info (total, first and last hit, where the
//     kept detail begins, the badge's windows at the server's clock, and
//     MEMORY USAGE of the page's keys, its stored bytes). The records are the
//     function's export, fetched when first read and walked as runs
//     (runs_of_export): each hit at its second within the kept detail (the
//     page's largest window of at most 31 days), older hits summed, written at
//     the first hit and at the last second before the detail;
//   - open_appender: forward calls of 4096 records each, every one a part of
//     the import named after the imported bytes and remembered in the page's
//     set of imported parts, so that a part run again adds nothing;
//   - create: a page of no hits (the function's create);
//   - reset: one call of the function, which renames the page's keys to
//     backup keys in its hash slot and leaves a page of no hits; every hit
//     lands before it (in the backup) or after it, never lost;
//   - repair: nothing to cut (Redis keeps no torn records); the figures are
//     checked to add up;
//   - move_page: page_migration's moves, the log side in datpath.
//
// Redis down or refusing: the first contact (PING) waits at most 1 s, so that
// a command says so in one line at once and changes nothing; each later call
// waits at most 10 s. The password of the setting is never shown.
#pragma once

#include "admin/page_store.h"
#include "counter/store/redis_hit_store.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// What a key under pembrix: is to the store.
enum class redis_key_kind { page, page_part, marker, backup, foreign };
struct redis_key_name {
    redis_key_kind kind = redis_key_kind::foreign;
    std::string page; // the page id (decoded), for every kind but foreign
};
// Reads the name of a key; a pure function, for the listing and its tests.
redis_key_name classify_redis_key(std::string_view key);

class redis_store final : public page_store {
public:
    // The windows of a page's badge (its page settings over pembrix.INI),
    // which also decide the detail Redis keeps when hits are added.
    using window_source = std::function<void(const std::string& id, int32_t windows[3])>;

    // Reaches the Redis of `setting`; null with `error` when the setting is
    // no address this client takes, or Redis does not answer a PING.
    static std::unique_ptr<redis_store> open(const std::string& setting, const std::string& datpath,
                                             window_source windows, std::string* error);

    std::string location() const override;
    bool list(std::vector<page_listing_entry>* pages, std::vector<foreign_entry>* foreign,
              std::string* error) override;
    std::unique_ptr<record_reader> open_page(const std::string& id, std::string* error) override;
    std::unique_ptr<record_appender> open_appender(const std::string& id, std::string* error) override;
    bool create_page(const std::string& id, std::string* error) override;
    // Atomic in Redis: `grace_seconds` plays no part.
    bool reset_page(const std::string& id, double grace_seconds, reset_outcome* outcome,
                    std::string* error) override;
    bool repair_page(const std::string& id, repair_outcome* outcome, std::string* error) override;
    int64_t move_page(const std::string& id, move_direction direction, std::string* error) override;
    store_words words() const override { return {"Redis bytes", "redis_bytes", "it"}; }

    // One call of the function on page `id`: `arguments` from the operation
    // on (op, database, may create, three windows, data...), the fourth key
    // the page's figures unless `fourth_key` is given. True with the reply
    // when Redis answered without an error; else false with `error`.
    bool call_function(const std::string& id, const std::vector<std::string_view>& arguments,
                       std::string_view fourth_key, redis_reply* reply, std::string* error,
                       const redis_reply_limits& limits = {64, 64 * 1024});
    // The database argument of every call, and the page's badge windows.
    const std::string& database() const { return database_; }
    void windows_of(const std::string& id, int32_t windows[3]) const { windows_(id, windows); }

private:
    redis_store(std::string setting, std::string datpath, window_source windows);
    // Why a call had no answer, for the owner.
    std::string no_answer(redis_outcome outcome, uint64_t started_ms, uint64_t deadline_ms) const;
    // The page's badge windows and the function's info on them; false with
    // `error` (an id the counter refuses, no page, no answer).
    bool page_info(const std::string& id, int32_t windows[3], std::vector<int64_t>* info, std::string* error);
    // The function's info on a checked id; false with `error` (no page, no answer).
    bool info_of(const std::string& id, const int32_t windows[3], std::vector<int64_t>* figures, std::string* error);
    // The servers whose keys together are all keys: the primaries of a cluster, else the server.
    bool primaries(std::vector<redis_address>* nodes, std::string* error);

    redis_hit_store hits_;
    std::string datpath_;
    std::string shown_; // the address without credentials
    std::string database_;
    window_source windows_;
};
