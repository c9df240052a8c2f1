/*
 * Runs the page function of the Redis library for one page on a single server or a cluster, and
 * puts hits into the spool while Redis cannot take them. call builds one FCALL with the page's
 * keys and sends it to the node its key slot is known to live on, following up to five MOVED or
 * ASK redirections and loading the library with FUNCTION LOAD when the server reports it missing.
 * visit makes one call per request, then forwards spooled parts through forward_part once Redis
 * has answered, and remembers each page's last counts so that a failed call can still show them
 * for five minutes. nodes_ holds one redis_connection per address; the first one comes from the
 * setting.
 */
#include "counter/store/redis_hit_store.h"

#include "counter/store/hit_spool.h"
#include "counter/store/redis_hits_library.h"
#include "platform/clock.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// The number of Redis Cluster hash slots; slot_nodes_ has one entry per slot once any MOVED has
// been seen.
constexpr size_t slot_count = 16384;
constexpr int max_redirections = 5;
// 300 * 1000 ms is five minutes, how long remembered counts may stand in for an unavailable Redis.
constexpr uint64_t known_counts_ttl_ms = 300 * 1000;
// At this size the whole map is cleared rather than trimmed.
constexpr size_t known_counts_capacity = 4096;

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// "MOVED 3999 127.0.0.1:6381" and "ASK 3999 ..." name the node after the slot.
std::string_view redirected_node(std::string_view error)
{
    const size_t space = error.rfind(' ');
    return space == std::string_view::npos ? std::string_view() : error.substr(space + 1);
}

int32_t saturated(int64_t count)
{
    // For example -3 gives 0 and 5000000000 gives 2147483647.
    return static_cast<int32_t>(std::clamp<int64_t>(count, 0, INT32_MAX));
}

bool is_integer(const redis_reply& reply)
{
    return reply.type == redis_reply_type::integer;
}

} // namespace

redis_page_keys redis_keys_of(std::string_view encoded_page)
{
    // The braces form a Redis Cluster hash tag: only the encoded page is hashed, so these keys and
    // forward_part's marker key share one slot, and a single FCALL may use them all.
    const std::string tag = "pembrix:{" + std::string(encoded_page) + "}:";
    return {tag + "m", tag + "z", tag + "r"};
}

redis_hit_store::redis_hit_store(std::string setting) : setting_(std::move(setting))
{
    redis_address first;
    // usable_ is false when the setting is refused, but a node is still added, so nodes_ always
    // has a first entry, whose address is the base for redirected nodes.
    usable_ = parse_redis_address(setting_, &first);
    nodes_.push_back(std::make_unique<redis_connection>(std::move(first)));
}

size_t redis_hit_store::node_for(const redis_address& address)
{
    // Addresses compare whole, credentials and database included. The cap keeps every index well
    // inside the uint16_t entries of slot_nodes_.
    for (size_t i = 0; i < nodes_.size(); ++i) {
        if (nodes_[i]->address() == address)
            return i;
    }
    // A cluster has at most a few hundred nodes; past that, redirections
    // reuse the first.
    if (nodes_.size() >= 1024)
        return 0;
    nodes_.push_back(std::make_unique<redis_connection>(address));
    return nodes_.size() - 1;
}

redis_outcome redis_hit_store::call(std::string_view page, const std::vector<std::string_view>& arguments,
                                    uint64_t deadline_ms, redis_reply* reply, const redis_reply_limits& limits)
{
    *reply = redis_reply{};
    const redis_page_keys keys = redis_keys_of(page);
    const unsigned slot = redis_key_slot(keys.figures);
    // Until the first MOVED the slot table is empty and the first node is asked.
    size_t target = slot_nodes_.empty() ? 0 : slot_nodes_[slot];
    bool asking = false;
    bool load_library = false;
    // max_redirections + 1 gives six attempts in all, counting the retries after a library load.
    for (int attempt = 0; attempt <= max_redirections; ++attempt) {
        std::string commands;
        size_t replies = 1;
        // ASKING goes only ahead of the attempt that follows an ASK and is cleared once a reply is
        // in.
        if (asking) {
            append_redis_command(&commands, {"ASKING"});
            ++replies;
        }
        if (load_library) {
            append_redis_command(&commands, {"FUNCTION", "LOAD", redis_hits_library});
            ++replies;
        }
        // Four keys: the three of the page, plus the first element of `arguments`, which visit and
        // forward_part fill with a key.
        std::vector<std::string_view> fcall = {"FCALL", redis_hits_function, "4"};
        fcall.insert(fcall.end(), {keys.figures, keys.minutes, keys.ids});
        fcall.insert(fcall.end(), arguments.begin(), arguments.end());
        append_redis_command(&commands, fcall);
        std::vector<redis_reply> got;
        const redis_outcome outcome = node(target).exchange(commands, replies, deadline_ms, limits, &got);
        // A not_sent or lost exchange is handed back at once, without another attempt.
        if (outcome != redis_outcome::replied)
            return outcome;
        *reply = std::move(got.back());
        asking = false;
        load_library = false;
        if (reply->type != redis_reply_type::error)
            return outcome;
        const std::string_view error = reply->text;
        if (starts_with(error, "ERR Function not found")) {
            load_library = true;
            continue;
        }
        const bool moved = starts_with(error, "MOVED ");
        if (!moved && !starts_with(error, "ASK "))
            return outcome;
        redis_address redirected;
        // The redirected node is built on the first node's address, so the setting's credentials
        // and database carry over.
        if (!parse_redis_node(redirected_node(error), node(0).address(), &redirected))
            return outcome;
        target = node_for(redirected);
        // MOVED changes the slot's node for every later call, while ASK sends only the next
        // attempt to the other node and leaves the table as it was.
        if (moved) {
            if (slot_nodes_.empty())
                slot_nodes_.assign(slot_count, 0);
            slot_nodes_[slot] = static_cast<uint16_t>(target);
        } else {
            asking = true;
        }
    }
    // After six attempts the last error reply stays in `reply`, and the outcome is still replied.
    return redis_outcome::replied;
}

redis_outcome redis_hit_store::command_at(const redis_address& address, const std::vector<std::string_view>& command,
                                          uint64_t deadline_ms, redis_reply* reply, const redis_reply_limits& limits)
{
    *reply = redis_reply{};
    // The database always comes from the setting's node and is selected ahead of the command
    // whenever it is not 0.
    const int64_t database = node(0).address().database;
    const std::string db = std::to_string(database);
    std::string commands;
    size_t replies = 1;
    if (database != 0) {
        append_redis_command(&commands, {"SELECT", db});
        ++replies;
    }
    append_redis_command(&commands, command);
    std::vector<redis_reply> got;
    const redis_outcome outcome = node(node_for(address)).exchange(commands, replies, deadline_ms, limits, &got);
    if (outcome != redis_outcome::replied)
        return outcome;
    *reply = std::move(got.front().type == redis_reply_type::error ? got.front() : got.back());
    return outcome;
}

bool redis_hit_store::forward_part(const spool_part& part, bool may_create, const int32_t windows[3],
                                   uint64_t deadline_ms)
{
    const std::string db = std::to_string(node(0).address().database);
    const std::string w[3] = {std::to_string(windows[0]), std::to_string(windows[1]), std::to_string(windows[2])};
    const redis_page_keys keys = redis_keys_of(part.page);
    // Without a marker the figures key serves as the fourth key; otherwise the part gets its own
    // key within the page's hash tag, and the last argument says which case applies.
    const std::string marker = part.marker.empty() ? keys.figures : "pembrix:{" + part.page + "}:c:" + part.marker;
    // The marker key goes with the call as its fourth key.
    std::vector<std::string_view> arguments = {marker, "f", db, may_create ? "1" : "0", w[0], w[1], w[2],
                                               part.records, part.ids, part.marker.empty() ? "0" : "1"};
    redis_reply reply;
    // The fourth key comes first among the arguments that call() appends
    // after the three keys of the page.
    if (call(part.page, arguments, deadline_ms, &reply) != redis_outcome::replied)
        return false;
    // Only an array of two integers counts as forwarded; any other reply, an error among them,
    // leaves the part unsent.
    return reply.type == redis_reply_type::array && reply.elements.size() == 2 && is_integer(reply.elements[0]) &&
           is_integer(reply.elements[1]);
}

hit_result redis_hit_store::visit(const hit_query& query, uint32_t now)
{
    const uint64_t start = clock_monotonic_ms();
    // Forwarding has its own budget, counted from the same start as the request.
    const uint64_t deadline = start + request_budget_ms;
    const std::string page = encode_page_name(query.page_id);
    hit_spool spool(query.data_directory != nullptr ? query.data_directory : "");
    hit_result result;

    const char op = query.action == hit_action::record ? 'r' : query.action == hit_action::look ? 'l' : 'p';
    const uint64_t id = clock_random_bits() | 1; // never eight zero bytes, which an empty slot holds
    const std::string id_text = id_bytes(id);
    redis_outcome outcome = redis_outcome::not_sent;
    redis_reply reply;
    const std::string db = std::to_string(node(0).address().database);
    const std::string w[3] = {std::to_string(query.windows[0]), std::to_string(query.windows[1]),
                              std::to_string(query.windows[2])};
    const std::string figures = redis_keys_of(page).figures;
    const std::string_view may_create = query.may_create ? "1" : "0";
    if (usable_) {
        // Only a record sends the id bytes; the other actions send an empty string in that place.
        const std::string_view data = op == 'r' ? std::string_view(id_text) : std::string_view();
        outcome = call(page, {figures, std::string_view(&op, 1), db, may_create, w[0], w[1], w[2], data}, deadline,
                       &reply);
    }
    // Spooled hits go on once Redis answers again; when some were this
    // page's, its counts are asked for once more so that the badge shows them.
    if (outcome == redis_outcome::replied && reply.type != redis_reply_type::error && spool.pending()) {
        bool own_page = false;
        (void)spool.forward(
            [&](const spool_part& part) {
                const bool sent = forward_part(part, query.may_create, query.windows, deadline);
                own_page = own_page || (sent && part.page == page);
                return sent;
            },
            start + forward_budget_ms, page);
        redis_reply again;
        // The counts are fetched again with "l" only when a part of this page went out, and they
        // replace the first reply only when they come as a five-element array.
        if (own_page && op != 'p' &&
            call(page, {figures, "l", db, may_create, w[0], w[1], w[2], ""}, deadline, &again) ==
                redis_outcome::replied &&
            again.type == redis_reply_type::array && again.elements.size() == 5)
            reply = std::move(again);
    }

    if (outcome == redis_outcome::replied && reply.type == redis_reply_type::array && !reply.elements.empty() &&
        is_integer(reply.elements[0])) {
        const auto& e = reply.elements;
        // A first element of 0 means the page does not exist; missing_page is set only when
        // creating it was not allowed.
        if (e[0].integer == 0) {
            result.missing_page = !query.may_create;
            return result;
        }
        if (op == 'p')
            return result;
        // The three counts come from elements 1 to 3, clamped to 0..INT32_MAX.
        if (e.size() == 5 && is_integer(e[1]) && is_integer(e[2]) && is_integer(e[3])) {
            for (int i = 0; i < 3; ++i)
                result.counts[i] = saturated(e[static_cast<size_t>(i) + 1].integer);
            if (known_.size() >= known_counts_capacity)
                known_.clear();
            known_counts& known = known_[page];
            // The windows are kept with the counts, so remembered counts are reused only for the
            // same three windows.
            std::memcpy(known.windows, query.windows, sizeof known.windows);
            std::memcpy(known.counts, result.counts, sizeof known.counts);
            known.at_ms = clock_monotonic_ms();
            return result;
        }
        // An answer of another shape: what happened to the hit is not known.
        outcome = redis_outcome::lost;
    } else if (outcome == redis_outcome::replied) {
        // An error reply: the call did not run. Any other answer leaves
        // unknown what happened to the hit.
        outcome = reply.type == redis_reply_type::error ? redis_outcome::not_sent : redis_outcome::lost;
    }

    // Only a record is spooled. A lost exchange was sent whole, so the hit may already be in Redis
    // and is spooled with its id; not_sent, which includes a refused setting and error replies,
    // spools a plain hit.
    if (query.action == hit_action::record) {
        if (outcome == redis_outcome::lost)
            (void)spool.add_uncertain(page, now, id);
        else
            (void)spool.add(page, now);
    }
    const auto known = known_.find(page);
    // Remembered counts stand in only when they are at most five minutes old and were taken for
    // identical windows; otherwise the result is marked unavailable.
    if (known != known_.end() && clock_monotonic_ms() - known->second.at_ms <= known_counts_ttl_ms &&
        std::memcmp(known->second.windows, query.windows, sizeof query.windows) == 0) {
        std::memcpy(result.counts, known->second.counts, sizeof result.counts);
        return result;
    }
    result.unavailable = true;
    return result;
}
