/*
 * Sends requests that name no store to the lent file store, and all others to a Redis store that
 * is rebuilt only when the setting text changes.
 */
#include "counter/store/store_selection.h"

hit_result store_selection::visit(const hit_query& query, uint32_t now)
{
    if (query.store == nullptr || query.store[0] == '\0')
        return files_->visit(query, now);
    if (!redis_ || setting_ != query.store) {
        redis_ = std::make_unique<redis_hit_store>(query.store);
        setting_ = query.store;
    }
    return redis_->visit(query, now);
}
