// Where the owner's tool finds the pages and their hits: one small interface
// over whatever holds them, so that each command is written once. The hit
// logs in the data directory (file_store.h) are the one store there is; a
// store of another kind (a Redis server) would answer the same calls.
//
// Page ids are checked by the store before anything is looked at: an id the
// counter refuses (page_paths.h), or one of the names reserved for the
// counter's own directories, is no page. Every call reports a failure as a
// result with one line for the owner in `error`; objects handed out belong
// to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct page_listing_entry {
    std::string id;
    uint64_t log_bytes = 0;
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
    // The three counts as the page's badge would show them at `now` (and
    // rewinds: the next read starts at the first record again). 0, or -1.
    virtual int count_windows(uint32_t now, const int32_t windows[3], int32_t counts[3]) = 0;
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
};

struct reset_outcome {
    std::string backup;         // where the old records are kept
    uint64_t kept_bytes = 0;    // the old log's size at the moment of the reset
    uint64_t late_records = 0;  // hits that reached the old log after it and were carried over
};

struct repair_outcome {
    uint64_t size_before = 0;
    uint64_t size_after = 0;
};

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
};
