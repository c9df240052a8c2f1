// Where the hits of pages are kept: the request core records a hit and counts
// a page's windows through this one interface, whatever holds the hits.
//
// The file store is the embedded default: one hit log per page in the data
// directory (hit_log.h). A store answers for one request at a time; a worker
// that serves several threads has one store per thread.
#pragma once

#include <cstdint>

class log_tally_cache;

enum class hit_action {
    record, // append the request's hit, then count
    look,   // count without recording (read-only badges)
    probe,  // only whether the page exists (HEAD)
};

struct hit_query {
    const char* page_id;
    const char* log_path; // the page's hit log, for the file store
    const char* data_directory; // where the hit logs (and a network store's spool) lie
    const char* store;    // the store setting: empty or null for the hit logs
    bool may_create;      // a missing page is created by its first hit (newpages)
    hit_action action;
    int32_t windows[3];
};

struct hit_result {
    bool missing_page = false;  // the page does not exist and may not be created
    bool unavailable = false;   // the store could not be reached and no counts are known
    int32_t counts[3] = {0, 0, 0};
};

class hit_store {
public:
    hit_store() = default;
    hit_store(const hit_store&) = delete;
    hit_store& operator=(const hit_store&) = delete;
    virtual ~hit_store() = default;
    // Records and counts as `query` asks, at `now`. A page that cannot be
    // recorded or read still gets counts (what could be read, else 0); only
    // a missing page that may not be created is reported.
    virtual hit_result visit(const hit_query& query, uint32_t now) = 0;
};

// The hit logs. With a tally (a long-running worker's), counting reads only
// what was appended since the page's last count; without one, each count
// reads the log.
class file_hit_store final : public hit_store {
public:
    explicit file_hit_store(log_tally_cache* tally = nullptr) : tally_(tally) {}
    hit_result visit(const hit_query& query, uint32_t now) override;

private:
    log_tally_cache* tally_;
};
