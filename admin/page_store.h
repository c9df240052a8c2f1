// Where the owner's tool finds the pages and their hits: one small interface
// over whatever holds them, so that each command is written once: the hit
// logs in the data directory (file_store.h) or a Redis (redis_store.h).
//
// Page ids are checked by the store before anything is looked at: an id the
// counter refuses (page_paths.h), or one of the names reserved for the
// counter's own directories, is no page. Every call reports a failure as a
// result with one line for the owner in `error`; objects handed out belong
// to the caller.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

struct page_listing_entry {
    std::string id;
    uint64_t log_bytes = 0; // the log's size (a store that cannot tell cheaply: 0)
};

// What the listing shows of a page, found without reading every record.
struct page_count {
    uint64_t records = 0;
    int32_t counts[3] = {0, 0, 0};
    uint32_t counted_at = 0;   // the moment the windows were counted at
    uint32_t first_hit = 0;    // 0 without hits, or where the store cannot tell
    uint32_t last_hit = 0;     // the greatest time; 0 without hits
    uint64_t stored_bytes = 0; // what the page takes in the store (size_words)
    // A window whose limit lies from first_hit up to a second before this
    // counts the hits since this moment only (Redis keeps per-second detail
    // for a limited span); 0 when every window counts exactly.
    uint32_t detail_since = 0;
};

// How commands name what a store keeps.
struct store_words {
    const char* size_heading; // the listing's column of stored_bytes
    const char* size_field;   // its name in CSV and JSON
    const char* holder;       // what holds a page's hits, after "; ... now holds N hits"
};

// Something in the store that is neither a page nor one of the store's own
// files, and why.
struct foreign_entry {
    std::string name;
    std::string reason;
};

// The records of one page as they stood when it was opened, read in order.
class record_reader {
public:
    record_reader() = default;
    record_reader(const record_reader&) = delete;
    record_reader& operator=(const record_reader&) = delete;
    virtual ~record_reader() = default;
    // Bytes of records when opened (a torn tail of 1-3 bytes included).
    virtual uint64_t size_bytes() const = 0;
    // Reads the next bytes, at most `capacity` and never past size_bytes();
    // the number read, 0 at the end, -1 on a read error.
    virtual int64_t read(unsigned char* buffer, size_t capacity) = 0;
    // Why the last read failed, for the owner; asked right after it.
    virtual std::string read_error() const { return std::string("cannot read the hit log: ") + std::strerror(errno); }
    // The three counts as the page's badge would show them at `now` (and
    // rewinds: the next read starts at the first record again). 0, or -1.
    virtual int count_windows(uint32_t now, const int32_t windows[3], int32_t counts[3]) = 0;
    // The page's figures with its badge's `windows`, counted at `now` or, in
    // a store with a clock of its own (Redis), at that clock's time, which
    // `counted_at` gives; the last hit only when `with_last_hit`. Reads a
    // bounded part of the page whatever its size. False with `error`.
    virtual bool count_page(uint32_t now, const int32_t windows[3], bool with_last_hit, page_count* count,
                            std::string* error) = 0;
    // What the records do not tell exactly (hits whose seconds the store no
    // longer keeps), for a note beside a history or an export; empty when
    // they are exact. Valid once they have been read.
    virtual std::string caveat() const { return {}; }
};

// Appends whole records to one page; records of concurrent writers (the
// counter) land whole beside them.
class record_appender {
public:
    record_appender() = default;
    record_appender(const record_appender&) = delete;
    record_appender& operator=(const record_appender&) = delete;
    virtual ~record_appender() = default;
    // Appends `record_count` 4-byte records; false (with `error`) when they
    // could not all be written.
    virtual bool append(const unsigned char* records, size_t record_count, std::string* error) = 0;
    // Names the records appended from now on after what they come from (a
    // hash of the imported file's bytes), for a store that takes each part of
    // them once (Redis): the same import run again adds nothing. A store that
    // appends whatever it is given (a hit log) ignores it.
    virtual void name_parts(const std::string& name) { (void)name; }
    // Records that were not added because an earlier run of the same import
    // had added them.
    virtual uint64_t taken_before() const { return 0; }
};

struct reset_outcome {
    std::string backup;         // where the old records are kept
    uint64_t kept_bytes = 0;    // the old log's size at the moment of the reset
    uint64_t late_records = 0;  // hits that reached the old log after it and were carried over
};

struct repair_outcome {
    uint64_t size_before = 0;
    uint64_t size_after = 0;
    std::string nothing_to_do; // why a store that cannot tear records had nothing to repair
};

enum class move_direction { to_redis, to_file };

class page_store {
public:
    page_store() = default;
    page_store(const page_store&) = delete;
    page_store& operator=(const page_store&) = delete;
    virtual ~page_store() = default;

    // Where the pages are, for messages.
    virtual std::string location() const = 0;
    // Every page, in no particular order, and what else lies in the store.
    virtual bool list(std::vector<page_listing_entry>* pages, std::vector<foreign_entry>* foreign,
                      std::string* error) = 0;
    // Null when `id` is no page of this store.
    virtual std::unique_ptr<record_reader> open_page(const std::string& id, std::string* error) = 0;
    virtual std::unique_ptr<record_appender> open_appender(const std::string& id, std::string* error) = 0;
    // Adds a page without hits; fails when it exists.
    virtual bool create_page(const std::string& id, std::string* error) = 0;
    // Starts the page from zero and keeps its old records aside. A hit that
    // reaches the old records during the reset is carried over to the new
    // ones for `grace_seconds`.
    virtual bool reset_page(const std::string& id, double grace_seconds, reset_outcome* outcome,
                            std::string* error) = 0;
    // Drops a torn tail (1-3 bytes after the last whole record).
    virtual bool repair_page(const std::string& id, repair_outcome* outcome, std::string* error) = 0;
    // Moves a page between its hit log and Redis (a store of both kinds):
    // the hits moved, or -1 with `error`.
    virtual int64_t move_page(const std::string& id, move_direction direction, std::string* error) = 0;
    virtual store_words words() const = 0;
};
