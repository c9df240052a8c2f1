// The hits of every page in one Redis (a server, a primary with replicas, or a
// Cluster), for sites served by several machines.
//
// Each page is three keys with the hash tag of its encoded name, so that one
// page lives on one shard: pembrix:{<hex of the page id>}:m (a hash: the
// page's figures and its per-second detail by minute), :z (a sorted set of its
// minutes) and :r (the ids of its last hits); plus :c:<name> for spool parts
// already forwarded. The function library redis_hits.lua records a hit at the
// server's clock and counts the three windows in one call (FCALL); it is
// loaded into a server that does not have it yet (FUNCTION LOAD, in the same
// exchange as the call that needed it). Cluster redirections (MOVED, ASK) are
// followed, and the slots learnt are kept for later calls.
//
// Whatever goes wrong on the way (no connection, a time-out, an error reply,
// a reply cut short), a request gives up on Redis within 90 ms of starting
// and answers: the counts this store last had for the page (a worker serves
// many requests) when they are at most five minutes old, else the store
// reports them unavailable (the error badge). The hit is not lost: it goes to
// the spool (hit_spool.h), with its id when Redis may have recorded it; the
// next request that reaches Redis forwards the spool before its own call, so
// late hits land in their windows by their own times.
//
// A store setting that is not an address this client takes (a host name, a
// scheme it does not know) sends every hit to the spool: none is lost while
// the setting is being fixed.
#pragma once

#include "counter/store/hit_spool.h"
#include "counter/store/hit_store.h"
#include "counter/store/redis_connection.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// The keys of a page in Redis: figures and detail, minutes, ids of recent hits.
struct redis_page_keys {
    std::string figures;
    std::string minutes;
    std::string ids;
};
redis_page_keys redis_keys_of(std::string_view encoded_page);

class redis_hit_store final : public hit_store {
public:
    // How long a request may spend on Redis (a reply may take 10 ms more
    // when the process itself was held up; redis_connection.h), and how long
    // into it spooled hits may still be forwarded.
    static constexpr uint64_t request_budget_ms = 90;
    static constexpr uint64_t forward_budget_ms = 60;

    explicit redis_hit_store(std::string setting);
    hit_result visit(const hit_query& query, uint32_t now) override;

    // True when the setting is an address this store can use.
    bool usable() const { return usable_; }

    // One call of the function for the encoded page, by `deadline_ms`:
    // `arguments` are the fourth key, then op r/l/p/f and its arguments as
    // the library takes them (redis_hits.lua). Follows redirections and loads
    // the library when needed. The reply is the function's, or an error reply.
    redis_outcome call(std::string_view page, const std::vector<std::string_view>& arguments, uint64_t deadline_ms,
                       redis_reply* reply, const redis_reply_limits& limits = {16, 4096});
    // Sends a spool part; true when acknowledged.
    bool forward_part(const spool_part& part, bool may_create, const int32_t windows[3],
                      uint64_t deadline_ms);

private:
    struct known_counts {
        int32_t windows[3];
        int32_t counts[3];
        uint64_t at_ms;
    };

    redis_connection& node(size_t index) { return *nodes_[index]; }
    size_t node_for(const redis_address& address);

    std::string setting_;
    bool usable_ = false;
    std::vector<std::unique_ptr<redis_connection>> nodes_;
    std::vector<uint16_t> slot_nodes_; // cluster slot -> index in nodes_
    std::unordered_map<std::string, known_counts> known_;
};
