#include "counter/store/hit_store.h"

#include "counter/store/hit_log.h"
#include "counter/store/log_index.h"
#include "counter/store/log_tally.h"

hit_result file_hit_store::visit(const hit_query& query, uint32_t now)
{
    hit_result result;
    hit_log_access access = hit_log_access::read_only;
    if (query.action == hit_action::record)
        access = query.may_create ? hit_log_access::append_or_create : hit_log_access::append_existing;
    opened_hit_log log = open_hit_log(query.log_path, access);
    if (log.missing && !query.may_create) {
        result.missing_page = true;
        return result;
    }
    if (query.action == hit_action::probe || !log.fd)
        return result;
    if (log.writable)
        (void)append_record(log.fd.get(), now);
    // A worker's tally reads what was appended since the page's last count;
    // without one a large log is counted through its index, which reads a
    // bounded part of it, and a log whose index place cannot be made is read
    // whole.
    index_place place{};
    if (tally_ != nullptr)
        (void)tally_->count(query.log_path, log.fd.get(), now, query.windows, result.counts);
    else if (make_index_place(query.log_path, query.page_id, &place) == 0)
        (void)count_indexed(place, log.fd.get(), now, query.windows, result.counts);
    else
        (void)count_open_log(log.fd.get(), now, query.windows, result.counts);
    return result;
}
