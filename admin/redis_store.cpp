/*
 * Keeps pages in Redis behind the page_store interface: each page's keys share a hash tag holding
 * the id in lower-case hexadecimal. Every page operation is one call of a server-side function,
 * with a one-letter operation ("i" info, "x" export, "l" counts, "f" forward records, "c" create,
 * "z" reset) and the database number as the first arguments. A reader gets its figures, including
 * the record total, when the page is opened and fetches the export only on its first read,
 * expanding runs of equal seconds into 4-byte records. An appender forwards records in parts of
 * bounded size, and named parts let an interrupted import be run again without duplicates. Listing
 * scans every cluster primary and sorts the keys found into pages and foreign entries.
 */
#include "admin/redis_store.h"

#include "admin/file_store.h"
#include "admin/local_periods.h"
#include "admin/report.h"
#include "admin/text_escape.h"
#include "counter/store/hit_spool.h"
#include "counter/store/page_migration.h"
#include "platform/clock.h"
#include "util/ascii.h"

#include <algorithm>
#include <cerrno>
#include <set>

namespace {

constexpr size_t record_size = 4;
// A Redis that is down or refuses is said at once; later calls may take
// longer (an export of a page of a month's detail is some megabytes).
constexpr uint64_t first_contact_ms = 1000;
// Deadline for every call after the first contact. no_answer shows it as "10 s".
constexpr uint64_t call_ms = 10000;
// Records per forward: the part that Redis adds in one call, a few
// milliseconds during which it serves no request.
constexpr size_t part_records = 4096;
// The first backup is named by the stamp alone, the later ones by stamp.2 up to stamp.100.
constexpr int backup_attempts = 100;
// The fields of the function's info reply (redis_hits.lua).
enum info_field { exists, total, first_hit, detail_minute, before_detail, last_hit, count1, count2, count3, now_field,
                  memory_bytes, info_fields };
// The export reply may hold a whole page's detail, so it gets far larger limits than one SCAN
// page.
constexpr redis_reply_limits export_limits{4u << 20, 1u << 30};
constexpr redis_reply_limits scan_limits{1u << 20, 64u << 20};

std::string quoted(std::string_view id)
{
    std::string text(1, '\'');
    text += shown_text(id);
    text += '\'';
    return text;
}

// The hexadecimal of a key's hash tag as the page id, or false.
bool decode_page_name(std::string_view hex, std::string* id)
{
    // An empty or odd-length text cannot be whole byte pairs and is refused. Upper-case digits are
    // refused too, so each id has one key name.
    id->clear();
    if (hex.empty() || hex.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const char high = hex[i];
        const char low = hex[i + 1];
        // Only what encode_page_name writes: lower-case digits.
        const auto lower_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
        if (!lower_hex(high) || !lower_hex(low))
            return false;
        // Each pair of digits becomes one byte: the high digit times 16 plus the low one.
        id->push_back(static_cast<char>(ascii_hex_value(high) * 16 + ascii_hex_value(low)));
    }
    return true;
}

// The address as the owner wrote it, without user or password.
std::string address_text(const redis_address& address)
{
    // Only the socket path or host, the port and a non-zero database are shown. A host holding ':'
    // is IPv6 and gets brackets so the port stays readable.
    if (address.unix_socket)
        return "unix://" + address.path + (address.database != 0 ? "?db=" + std::to_string(address.database) : "");
    const bool v6 = address.host.find(':') != std::string::npos;
    return "redis://" + (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port) +
           (address.database != 0 ? "/" + std::to_string(address.database) : "");
}

// True only for an array of exactly `count` integers. On false, `values` may hold the first part
// of them.
bool integers(const redis_reply& reply, size_t count, std::vector<int64_t>* values)
{
    values->clear();
    if (reply.type != redis_reply_type::array || reply.elements.size() != count)
        return false;
    for (const redis_reply& element : reply.elements) {
        if (element.type != redis_reply_type::integer)
            return false;
        values->push_back(element.integer);
    }
    return true;
}

// Negative values become 0 and values beyond the type's range its maximum, so odd figures from the
// server cannot wrap.
uint32_t as_time(int64_t value)
{
    return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, UINT32_MAX));
}

int32_t as_count(int64_t value)
{
    return static_cast<int32_t>(std::clamp<int64_t>(value, 0, INT32_MAX));
}

// The figures are those asked for at opening, with the windows they were counted for kept to tell
// later whether a recount is needed.
class redis_reader final : public record_reader {
public:
    redis_reader(redis_store* store, std::string id, std::vector<int64_t> info, const int32_t windows[3])
        : store_(store), id_(std::move(id)), info_(std::move(info))
    {
        std::copy(windows, windows + 3, windows_);
    }
    uint64_t size_bytes() const override { return records() * record_size; }
    int64_t read(unsigned char* buffer, size_t capacity) override
    {
        // A failed fetch leaves `exported_` false, so each later read tries the export again and
        // returns -1 again on failure.
        if (!exported_ && !fetch())
            return -1;
        size_t written = 0;
        // Writes whole records only: a capacity of 10 gives 8 bytes. It stops at the figures'
        // total, so hits exported beyond what the page had when opened are not handed out, and
        // returns 0 once all are given.
        while (written + record_size <= capacity && next_run_ < runs_.size() && handed_ < records()) {
            const hit_run& run = runs_[next_run_];
            const uint32_t t = run.time;
            buffer[written] = static_cast<unsigned char>(t);
            buffer[written + 1] = static_cast<unsigned char>(t >> 8);
            buffer[written + 2] = static_cast<unsigned char>(t >> 16);
            buffer[written + 3] = static_cast<unsigned char>(t >> 24);
            written += record_size;
            ++handed_;
            // `in_run_` counts the hits of the current run already handed out. A run of 3 hits at
            // one second yields 3 equal records before the next run starts.
            if (++in_run_ == run.hits) {
                ++next_run_;
                in_run_ = 0;
            }
        }
        return static_cast<int64_t>(written);
    }
    std::string read_error() const override { return error_; }
    int count_windows(uint32_t now, const int32_t windows[3], int32_t counts[3]) override
    {
        // Rewinds the reading position as the interface asks, even when the call below fails.
        next_run_ = 0;
        in_run_ = 0;
        handed_ = 0;
        const std::string w[3] = {std::to_string(windows[0]), std::to_string(windows[1]), std::to_string(windows[2])};
        const std::string at = std::to_string(now);
        redis_reply reply;
        std::vector<int64_t> values;
        if (!store_->call_function(id_, {"l", store_->database(), "0", w[0], w[1], w[2], at}, {}, &reply, &error_))
            return -1;
        // The reply is five integers: 1 when the page exists, then the three counts. The fifth is
        // not read here.
        if (!integers(reply, 5, &values) || values[0] != 1) {
            error_ = "cannot count the hits of " + quoted(id_) + ": it is no page in Redis any more";
            return -1;
        }
        for (int i = 0; i < 3; ++i)
            counts[i] = as_count(values[static_cast<size_t>(i) + 1]);
        return 0;
    }
    bool count_page(uint32_t now, const int32_t windows[3], bool with_last_hit, page_count* count,
                    std::string* error) override
    {
        (void)now; // Redis counts at its own clock, as the badge does
        (void)with_last_hit; // the info has it anyway
        // The counts taken with the figures are reused when the windows are the same. Otherwise it
        // recounts at the server's time from the figures and stores the new counts in place, so
        // later calls with these windows see them too.
        if (!std::equal(windows, windows + 3, windows_)) {
            int32_t counts[3];
            if (count_windows(as_time(info_[now_field]), windows, counts) != 0) {
                *error = error_;
                return false;
            }
            std::copy(counts, counts + 3, info_.begin() + count1);
        }
        *count = page_count{};
        count->records = records();
        for (size_t i = 0; i < 3; ++i)
            count->counts[i] = as_count(info_[count1 + i]);
        count->counted_at = as_time(info_[now_field]);
        count->first_hit = as_time(info_[first_hit]);
        count->last_hit = as_time(info_[last_hit]);
        count->stored_bytes = static_cast<uint64_t>(std::max<int64_t>(info_[memory_bytes], 0));
        // The detail minute becomes seconds by times 60, and is set only when some hits predate
        // the detail.
        if (info_[before_detail] > 0)
            count->detail_since = as_time(info_[detail_minute] * 60);
        return true;
    }
    std::string caveat() const override
    {
        // Example: 5 hits before a detail starting at minute 1000 (second 60000) read as 1 at the
        // first hit and 4 at the later of the first hit and second 59999.
        const int64_t before = info_[before_detail];
        if (before <= 0)
            return {};
        const uint32_t since = as_time(info_[detail_minute] * 60);
        std::string text = quoted(id_) + ": Redis keeps the seconds of its hits since " + iso_time(since) + "; the " +
                           grouped_number(static_cast<uint64_t>(before)) + " hits before are given as the first hit (" +
                           iso_time(as_time(info_[first_hit])) + ")";
        if (before > 1)
            text += " and " + grouped_number(static_cast<uint64_t>(before - 1)) + " at " +
                    iso_time(std::max(as_time(info_[first_hit]), since - 1));
        return text;
    }

    // Fetches and checks the export; false with read_error().
    bool fetch()
    {
        redis_reply reply;
        if (!store_->call_function(id_, {"x", store_->database(), "0", "0", "0", "0"}, {}, &reply, &error_,
                                   export_limits)) {
            // errno is set so callers that report strerror, as scan_records does, have a message.
            errno = EIO;
            return false;
        }
        std::vector<std::string> fields;
        // The reply's texts are moved out rather than copied. A reply that is no array is refused
        // just below.
        if (reply.type == redis_reply_type::array) {
            fields.reserve(reply.elements.size());
            for (redis_reply& element : reply.elements)
                fields.push_back(std::move(element.text));
        }
        uint64_t total = 0;
        // runs_of_export rebuilds the runs and the total from the fields, and refuses them when
        // they disagree.
        if (reply.type != redis_reply_type::array || !runs_of_export(fields, &runs_, &total)) {
            error_ = "its figures in Redis do not add up (its total, its summed hits and its seconds disagree)";
            errno = EIO;
            return false;
        }
        exported_ = true;
        return true;
    }

private:
    // The records as they stood when the page was opened: hits added since
    // are left out, as a log's records appended after its size was taken.
    uint64_t records() const { return static_cast<uint64_t>(std::max<int64_t>(info_[total], 0)); }

    redis_store* store_;
    std::string id_;
    std::vector<int64_t> info_;
    int32_t windows_[3] = {0, 0, 0};
    std::vector<hit_run> runs_;
    bool exported_ = false;
    size_t next_run_ = 0;
    uint64_t in_run_ = 0;
    uint64_t handed_ = 0;
    std::string error_;
};

class redis_appender final : public record_appender {
public:
    // The windows are turned to text once for all parts. The imports key is used only when parts
    // are named.
    redis_appender(redis_store* store, std::string id) : store_(store), id_(std::move(id))
    {
        int32_t windows[3];
        store_->windows_of(id_, windows);
        for (int i = 0; i < 3; ++i)
            windows_[i] = std::to_string(windows[i]);
        imports_ = "pembrix:{" + encode_page_name(id_) + "}:i";
    }
    // Part numbers restart at 0, so the parts are called name.0, name.1 and so on, in the same
    // order on a repeated import.
    void name_parts(const std::string& name) override
    {
        name_ = name;
        part_ = 0;
    }
    uint64_t taken_before() const override { return taken_; }
    bool append(const unsigned char* records, size_t record_count, std::string* error) override
    {
        // Example: 10000 records go as parts of 4096, 4096 and 1808.
        for (size_t at = 0; at < record_count; at += part_records) {
            const size_t n = std::min(part_records, record_count - at);
            const std::string_view data(reinterpret_cast<const char*>(records + at * record_size), n * record_size);
            const std::string part = name_ + "." + std::to_string(part_++);
            redis_reply reply;
            std::vector<int64_t> values;
            // An unnamed import uses mode "0" and the figures key. A named one uses mode "2" with
            // the part's name, and the imports key goes first in place of the figures key, where
            // the function can find parts it already took.
            if (!store_->call_function(id_,
                                       {"f", store_->database(), "0", windows_[0], windows_[1], windows_[2], data, "",
                                        name_.empty() ? "0" : "2", part},
                                       name_.empty() ? std::string_view() : std::string_view(imports_), &reply, error) ||
                !integers(reply, 2, &values)) {
                // call_function leaves a message when the call failed. A successful call with the
                // wrong reply still needs one.
                if (error->empty())
                    *error = "Redis answered the import of " + quoted(id_) + " with something else than its figures";
                *error += "; run the same import again: the parts Redis took are not added twice";
                return false;
            }
            // A part named before adds nothing and says so with {0, all}.
            if (!name_.empty() && values[0] == 0 && values[1] == static_cast<int64_t>(n))
                taken_ += n;
        }
        return true;
    }

private:
    redis_store* store_;
    std::string id_;
    std::string windows_[3];
    std::string imports_;
    std::string name_;
    uint64_t part_ = 0;
    uint64_t taken_ = 0;
};

} // namespace

// Key names take the form prefix, hex id in braces, ':' and a suffix. "m" is a page's figures,
// "z", "r" and "i" its parts, "c:…" a marker and "b:<name>:<one of m z r i>" a backup. Anything
// else is returned as the name default-constructed, with no page.
redis_key_name classify_redis_key(std::string_view key)
{
    redis_key_name name;
    constexpr std::string_view prefix = "pembrix:{";
    if (key.substr(0, prefix.size()) != prefix)
        return name;
    const size_t close = key.find('}', prefix.size());
    // The closing brace must be followed by ':' and at least one more character.
    if (close == std::string_view::npos || close + 1 >= key.size() || key[close + 1] != ':')
        return name;
    std::string id;
    if (!decode_page_name(key.substr(prefix.size(), close - prefix.size()), &id))
        return name;
    const std::string_view rest = key.substr(close + 2);
    if (rest == "m") {
        name.kind = redis_key_kind::page;
    } else if (rest == "z" || rest == "r" || rest == "i") {
        name.kind = redis_key_kind::page_part;
    } else if (rest.substr(0, 2) == "c:" && rest.size() > 2) {
        name.kind = redis_key_kind::marker;
    } else if (rest.substr(0, 2) == "b:" && rest.size() > 4 && rest[rest.size() - 2] == ':' &&
               std::string_view("mzri").find(rest.back()) != std::string_view::npos) {
        name.kind = redis_key_kind::backup;
    } else {
        return name;
    }
    name.page = std::move(id);
    return name;
}

// The displayed location and the database number as text are computed once, since each function
// call passes the database as an argument.
redis_store::redis_store(std::string setting, std::string datpath, window_source windows)
    : hits_(std::move(setting)), datpath_(std::move(datpath)), windows_(std::move(windows))
{
    shown_ = "Redis at " + shown_text(address_text(hits_.address()));
    database_ = std::to_string(hits_.address().database);
}

std::unique_ptr<redis_store> redis_store::open(const std::string& setting, const std::string& datpath,
                                               window_source windows, std::string* error)
{
    // The setting is checked first, then a PING under the short first-contact deadline, so a store
    // that is down or misconfigured fails before any command does work.
    std::unique_ptr<redis_store> store(new redis_store(setting, datpath, std::move(windows)));
    if (!store->hits_.usable()) {
        *error = "the store setting is no Redis address this tool takes; nothing was done";
        return nullptr;
    }
    const uint64_t started = clock_monotonic_ms();
    const uint64_t deadline = started + first_contact_ms;
    redis_reply reply;
    const redis_outcome outcome =
        store->hits_.command_at(store->hits_.address(), {"PING"}, deadline, &reply, redis_reply_limits{});
    if (outcome != redis_outcome::replied) {
        *error = store->no_answer(outcome, started, deadline) + "; nothing was done";
        return nullptr;
    }
    if (reply.type == redis_reply_type::error) {
        *error = store->location() + " refused: " + shown_text(reply.text) + "; nothing was done";
        return nullptr;
    }
    return store;
}

std::string redis_store::location() const
{
    return shown_;
}

// A connection that failed before the deadline means the server could not be reached. Any other
// failure is reported as a timeout: a wait of 1000 ms shows as "1 s", and 1500 as "1500 ms".
std::string redis_store::no_answer(redis_outcome outcome, uint64_t started_ms, uint64_t deadline_ms) const
{
    if (outcome == redis_outcome::not_sent && clock_monotonic_ms() < deadline_ms)
        return "cannot reach " + location() + " (no connection: is it running, and is store= right?)";
    const uint64_t waited = deadline_ms - started_ms;
    return location() + " did not answer within " +
           (waited % 1000 == 0 ? std::to_string(waited / 1000) + " s" : std::to_string(waited) + " ms");
}

bool redis_store::call_function(const std::string& id, const std::vector<std::string_view>& arguments,
                                std::string_view fourth_key, redis_reply* reply, std::string* error,
                                const redis_reply_limits& limits)
{
    const std::string encoded = encode_page_name(id);
    const redis_page_keys keys = redis_keys_of(encoded);
    // The first key is the page's figures key unless the caller names another. The encoded id goes
    // to hits_.call along with the keys and arguments.
    std::vector<std::string_view> all = {fourth_key.empty() ? std::string_view(keys.figures) : fourth_key};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const uint64_t started = clock_monotonic_ms();
    const uint64_t deadline = started + call_ms;
    const redis_outcome outcome = hits_.call(encoded, all, deadline, reply, limits);
    if (outcome != redis_outcome::replied) {
        *error = no_answer(outcome, started, deadline);
        return false;
    }
    if (reply->type == redis_reply_type::error) {
        *error = location() + " refused a call for " + quoted(id) + ": " + shown_text(reply->text);
        return false;
    }
    return true;
}

// A reply of the single integer 0 means there is no page. Anything but info_fields integers with
// `exists` equal to 1 is an unreadable answer.
bool redis_store::info_of(const std::string& id, const int32_t windows[3], std::vector<int64_t>* figures,
                          std::string* error)
{
    const std::string w[3] = {std::to_string(windows[0]), std::to_string(windows[1]), std::to_string(windows[2])};
    redis_reply reply;
    if (!call_function(id, {"i", database_, "0", w[0], w[1], w[2], ""}, {}, &reply, error))
        return false;
    if (integers(reply, 1, figures) && (*figures)[0] == 0) {
        *error = "no page " + quoted(id) + " in " + location();
        return false;
    }
    if (!integers(reply, info_fields, figures) || (*figures)[exists] != 1) {
        *error = location() + " answered the figures of " + quoted(id) + " with something else";
        return false;
    }
    return true;
}

bool redis_store::primaries(std::vector<redis_address>* nodes, std::string* error)
{
    nodes->clear();
    const redis_address& base = hits_.address();
    redis_reply reply;
    const uint64_t started = clock_monotonic_ms();
    const redis_outcome outcome =
        hits_.command_at(base, {"CLUSTER", "SLOTS"}, started + call_ms, &reply, {1u << 16, 4u << 20});
    if (outcome != redis_outcome::replied) {
        *error = no_answer(outcome, started, started + call_ms);
        return false;
    }
    // An error reply to CLUSTER SLOTS is taken as a server that holds every key itself.
    if (reply.type == redis_reply_type::error) {
        // A server without cluster support holds every key itself.
        nodes->push_back(base);
        return true;
    }
    // Each slot range: start, end, then its primary as [host, port, id...].
    for (const redis_reply& range : reply.elements) {
        if (range.type != redis_reply_type::array || range.elements.size() < 3 ||
            range.elements[2].type != redis_reply_type::array || range.elements[2].elements.size() < 2 ||
            range.elements[2].elements[1].type != redis_reply_type::integer) {
            *error = location() + " described its cluster in a way this tool does not read";
            return false;
        }
        const redis_reply& primary = range.elements[2];
        // An empty host is the node that answered.
        const std::string host = primary.elements[0].text.empty() ? base.host : primary.elements[0].text;
        redis_address node;
        if (!parse_redis_node(host + ":" + std::to_string(primary.elements[1].integer), base, &node)) {
            *error = location() + " names a cluster node this tool cannot reach by number: " +
                     shown_text(host);
            return false;
        }
        // A primary serving several slot ranges appears once per range, so it is kept only once.
        if (std::find(nodes->begin(), nodes->end(), node) == nodes->end())
            nodes->push_back(node);
    }
    return true;
}

bool redis_store::list(std::vector<page_listing_entry>* pages, std::vector<foreign_entry>* foreign,
                       std::string* error)
{
    std::vector<redis_address> nodes;
    if (!primaries(&nodes, error))
        return false;
    std::set<std::string> keys; // SCAN may name a key twice
    for (const redis_address& node : nodes) {
        std::string cursor = "0";
        // Each node is scanned until its cursor comes back as "0".
        do {
            redis_reply reply;
            const uint64_t started = clock_monotonic_ms();
            const redis_outcome outcome = hits_.command_at(
                node, {"SCAN", cursor, "MATCH", "pembrix:*", "COUNT", "1000"}, started + call_ms, &reply, scan_limits);
            if (outcome != redis_outcome::replied) {
                *error = no_answer(outcome, started, started + call_ms);
                return false;
            }
            if (reply.type != redis_reply_type::array || reply.elements.size() != 2 ||
                reply.elements[1].type != redis_reply_type::array) {
                *error = location() + " answered SCAN with " +
                         (reply.type == redis_reply_type::error ? shown_text(reply.text) : std::string("something else"));
                return false;
            }
            cursor = reply.elements[0].text;
            for (const redis_reply& key : reply.elements[1].elements)
                keys.insert(key.text);
        } while (cursor != "0");
    }
    // A first pass gathers the ids that have figures, so the second pass can tell parts of a page
    // from parts left without one.
    std::set<std::string> page_ids;
    for (const std::string& key : keys) {
        const redis_key_name name = classify_redis_key(key);
        if (name.kind == redis_key_kind::page)
            page_ids.insert(name.page);
    }
    // Markers, backups and parts of pages with figures are neither listed nor reported. Redis
    // pages are listed with 0 log bytes.
    for (const std::string& key : keys) {
        const redis_key_name name = classify_redis_key(key);
        std::string why;
        if (name.kind == redis_key_kind::foreign)
            foreign->push_back({key, "a key under pembrix: that Pembrix does not make"});
        else if (!check_page_id(datpath_, name.page, &why))
            foreign->push_back({key, "a key of a page id the counter refuses"});
        else if (name.kind == redis_key_kind::page)
            pages->push_back({name.page, 0});
        else if (name.kind == redis_key_kind::page_part && page_ids.count(name.page) == 0)
            foreign->push_back({key, "a part of a page that has no figures (no :m key)"});
    }
    return true;
}

bool redis_store::page_info(const std::string& id, int32_t windows[3], std::vector<int64_t>* info,
                            std::string* error)
{
    if (!check_page_id(datpath_, id, error))
        return false;
    // The windows come from the window source for this id, so counts match what the page's badge
    // uses.
    windows_(id, windows);
    return info_of(id, windows, info, error);
}

std::unique_ptr<record_reader> redis_store::open_page(const std::string& id, std::string* error)
{
    int32_t windows[3];
    std::vector<int64_t> info;
    if (!page_info(id, windows, &info, error))
        return nullptr;
    return std::make_unique<redis_reader>(this, id, std::move(info), windows);
}

std::unique_ptr<record_appender> redis_store::open_appender(const std::string& id, std::string* error)
{
    // Opening a reader proves the page exists and has readable figures. The reader itself is
    // discarded.
    if (!open_page(id, error))
        return nullptr;
    return std::make_unique<redis_appender>(this, id);
}

bool redis_store::create_page(const std::string& id, std::string* error)
{
    if (!check_page_id(datpath_, id, error))
        return false;
    redis_reply reply;
    std::vector<int64_t> values;
    if (!call_function(id, {"c", database_, "0", "0", "0", "0"}, {}, &reply, error))
        return false;
    if (!integers(reply, 1, &values)) {
        *error = location() + " answered the creation of " + quoted(id) + " with something else";
        return false;
    }
    if (values[0] != 1) {
        *error = "page " + quoted(id) + " exists already";
        return false;
    }
    return true;
}

bool redis_store::reset_page(const std::string& id, double grace_seconds, reset_outcome* outcome,
                             std::string* error)
{
    (void)grace_seconds; // one call of the function: no hit can fall between
    if (!check_page_id(datpath_, id, error))
        return false;
    const std::string stamp = backup_stamp();
    // A reply of -1 means a backup with this name exists, so the next attempt adds a number. {1,
    // records} means done, and the old size is records times 4.
    for (int attempt = 1; attempt <= backup_attempts; ++attempt) {
        const std::string name = attempt == 1 ? stamp : stamp + "." + std::to_string(attempt);
        redis_reply reply;
        std::vector<int64_t> values;
        if (!call_function(id, {"z", database_, "0", "0", "0", "0", name}, {}, &reply, error))
            return false;
        // integers is asked twice of the same reply, once for each single-value answer, 0 or -1.
        if (integers(reply, 1, &values) && values[0] == 0) {
            *error = "no page " + quoted(id) + " in " + location();
            return false;
        }
        if (integers(reply, 1, &values) && values[0] == -1)
            continue; // a backup of this second exists
        if (!integers(reply, 2, &values) || values[0] != 1) {
            *error = location() + " answered the reset of " + quoted(id) + " with something else";
            return false;
        }
        outcome->backup = location() + " under the keys pembrix:{" + encode_page_name(id) + "}:b:" + name + ":*";
        outcome->kept_bytes = static_cast<uint64_t>(std::max<int64_t>(values[1], 0)) * record_size;
        outcome->late_records = 0;
        return true;
    }
    *error = "cannot name a backup of " + quoted(id) + ": " + std::to_string(backup_attempts) +
             " backups of this second exist";
    return false;
}

// Only checks that the export's figures add up. Nothing is changed, so both sizes are the same.
bool redis_store::repair_page(const std::string& id, repair_outcome* outcome, std::string* error)
{
    int32_t windows[3];
    std::vector<int64_t> info;
    if (!page_info(id, windows, &info, error))
        return false;
    redis_reader page(this, id, std::move(info), windows);
    if (!page.fetch()) {
        *error = quoted(id) + ": " + page.read_error() + "; pembrix-admin cannot rebuild them: 'pembrix-admin reset " +
                 shown_text(id) + "' keeps its keys aside and starts the page anew";
        return false;
    }
    outcome->size_before = outcome->size_after = page.size_bytes();
    outcome->nothing_to_do = "nothing to repair: Redis keeps no torn records, and its figures add up";
    return true;
}

int64_t redis_store::move_page(const std::string& id, move_direction direction, std::string* error)
{
    if (!check_page_id(datpath_, id, error))
        return -1;
    const std::string log_path = datpath_ + id;
    std::string why;
    // Into Redis, the log is moved with the page's windows. The other way, the page must exist in
    // Redis, so the windows do not matter and are zeros.
    if (direction == move_direction::to_redis) {
        int32_t windows[3];
        windows_(id, windows);
        const int64_t moved = move_log_to_redis(log_path.c_str(), id, windows, &hits_, &why);
        if (moved < 0)
            *error = quoted(id) + ": " + why + " (" + shown_text(log_path) + ")";
        return moved;
    }
    std::vector<int64_t> info;
    const int32_t none[3] = {0, 0, 0};
    if (!info_of(id, none, &info, error))
        return -1;
    // The data directory is opened before anything moves, so a directory that cannot be opened
    // stops the command with the page still in Redis.
    std::unique_ptr<file_store> files = file_store::open(datpath_, error);
    if (!files)
        return -1;
    const int64_t moved = move_redis_to_log(&hits_, id, log_path.c_str(), &why);
    if (moved < 0) {
        *error = quoted(id) + ": " + why + " (" + shown_text(log_path) + ")";
        return -1;
    }
    // After the move the file store takes the new log as its page. The records moved are returned
    // only when it does, and -1 otherwise.
    return files->adopt_log(id, error) ? moved : -1;
}
