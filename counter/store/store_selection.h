// The store for the settings in force: what the front ends hand the request
// core, so that an edit of the store setting counts from the next request.
//
// Requests whose settings name no store go to the file store the front end
// owns and lends here; a Redis setting goes to a Redis store made for that
// value and kept, with its connections, for as long as the setting stays the
// same (a one-request process makes it once; a worker reuses it). A changed
// setting replaces it. For one thread, like the stores it holds.
//
// A front end keeps the file store it makes (with whatever it counts
// through) and hands the request core a selection over it:
//     file_hit_store files(...);
//     store_selection store(&files);
//     const request_services services{&settings, &store, clock};
#pragma once

#include "counter/store/hit_store.h"
#include "counter/store/redis_hit_store.h"

#include <memory>
#include <string>

class store_selection final : public hit_store {
public:
    // `file_store` stays the caller's and must outlive this object.
    explicit store_selection(hit_store* file_store) : files_(file_store) {}
    hit_result visit(const hit_query& query, uint32_t now) override;

private:
    hit_store* files_;
    std::string setting_;
    std::unique_ptr<redis_hit_store> redis_;
};
