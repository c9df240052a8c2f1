#include "admin/history.h"

#include "admin/record_scan.h"
#include "platform/vector_level.h"

#include <algorithm>
#include <map>

namespace {

// A block whose times all lie in the current period is counted at once; a
// block that holds one stray record (an import) is looked at again in
// chunks, so that only the chunk with the stray one is walked record by
// record.
constexpr size_t block_records = 1024;
constexpr size_t chunk_records = 64;


// Least and greatest time of a block, in one pass that the compiler turns
// into vector instructions (-fopenmp-simd). Inlined into each of the copies
// below, it is compiled for each one's instruction set: the baseline x86-64
// has no unsigned 32-bit minimum, which leaves it a third of the speed.
__attribute__((always_inline)) inline void bounds_of(const unsigned char* records, size_t count, uint32_t* least,
                                                     uint32_t* greatest)
{
    uint32_t low = UINT32_MAX;
    uint32_t high = 0;
#pragma omp simd reduction(min : low) reduction(max : high)
    for (size_t i = 0; i < count; ++i) {
        const uint32_t t = record_time(records + i * 4);
        low = t < low ? t : low;
        high = t > high ? t : high;
    }
    *least = low;
    *greatest = high;
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define PEMBRIX_HISTORY_CLONES 1
__attribute__((target("arch=x86-64-v4"))) void bounds_x86_64_v4(const unsigned char* records, size_t count,
                                                                 uint32_t* least, uint32_t* greatest)
{
    bounds_of(records, count, least, greatest);
}

__attribute__((target("avx2"))) void bounds_avx2(const unsigned char* records, size_t count, uint32_t* least,
                                                  uint32_t* greatest)
{
    bounds_of(records, count, least, greatest);
}
#endif

void block_bounds(const unsigned char* records, size_t count, uint32_t* least, uint32_t* greatest)
{
#ifdef PEMBRIX_HISTORY_CLONES
    switch (best_vector_level()) {
    case vector_level::x86_64_v4:
        return bounds_x86_64_v4(records, count, least, greatest);
    case vector_level::avx2:
        return bounds_avx2(records, count, least, greatest);
    case vector_level::baseline:
        break;
    }
#endif
    bounds_of(records, count, least, greatest);
}

} // namespace

history_counter::history_counter(period_unit unit, time_range range) : unit_(unit), range_(range) {}

void history_counter::enter(uint32_t t)
{
    auto after = std::upper_bound(slots_.begin(), slots_.end(), t,
                                  [](uint32_t time, const slot& s) { return time < s.start; });
    if (after != slots_.begin() && t < std::prev(after)->end) {
        current_ = static_cast<size_t>(std::prev(after) - slots_.begin());
        return;
    }
    const local_period period = period_containing(t, unit_);
    slot fresh{period.start,
               period.end,
               period.key,
               0,
               std::max<uint64_t>(period.start, range_.since),
               std::min<uint64_t>(period.end, range_.until)};
    const auto index = after - slots_.begin();
    slots_.insert(after, fresh);
    current_ = static_cast<size_t>(index);
}

void history_counter::add(const unsigned char* records, size_t record_count)
{
    seen_ += record_count;
    for (size_t done = 0; done < record_count; done += block_records)
        add_block(records + done * 4, std::min(block_records, record_count - done), true);
}

void history_counter::add_block(const unsigned char* block, size_t count, bool split)
{
    uint32_t least = 0;
    uint32_t greatest = 0;
    block_bounds(block, count, &least, &greatest);
    if (!slots_.empty()) {
        slot& s = slots_[current_];
        if (least >= s.low && greatest < s.high) {
            s.hits += count;
            earliest_ = std::min(earliest_, least);
            latest_ = std::max(latest_, greatest);
            return;
        }
    }
    if (split && count > chunk_records) {
        for (size_t done = 0; done < count; done += chunk_records)
            add_block(block + done * 4, std::min(chunk_records, count - done), false);
        return;
    }
    // Record by record: the current period's bounds in locals, its count
    // kept aside and settled whenever another period is entered.
    uint64_t low = 1;
    uint64_t width = 0;
    uint64_t pending = 0;
    if (!slots_.empty()) {
        low = slots_[current_].low;
        width = slots_[current_].high > low ? slots_[current_].high - low : 0;
    }
    for (size_t i = 0; i < count; ++i) {
        const uint32_t t = record_time(block + i * 4);
        if (static_cast<uint64_t>(t) - low < width) {
            ++pending;
            continue;
        }
        if (!range_.contains(t))
            continue;
        if (!slots_.empty())
            slots_[current_].hits += pending;
        pending = 1;
        enter(t);
        low = slots_[current_].low;
        width = slots_[current_].high - low;
    }
    if (!slots_.empty())
        slots_[current_].hits += pending;
    if (range_.contains(least) && range_.contains(greatest)) {
        earliest_ = std::min(earliest_, least);
        latest_ = std::max(latest_, greatest);
        return;
    }
    // The block's extremes lie outside the range: find those inside.
    for (size_t i = 0; i < count; ++i) {
        const uint32_t t = record_time(block + i * 4);
        if (range_.contains(t)) {
            earliest_ = std::min(earliest_, t);
            latest_ = std::max(latest_, t);
        }
    }
}

std::vector<period_hits> history_counter::periods() const
{
    std::map<int64_t, period_hits> merged;
    for (const slot& s : slots_) {
        if (s.hits == 0)
            continue;
        auto [found, fresh] = merged.try_emplace(s.key, period_hits{s.key, s.start, 0});
        found->second.hits += s.hits;
        if (!fresh)
            found->second.start = std::min(found->second.start, s.start);
    }
    std::vector<period_hits> result;
    result.reserve(merged.size());
    for (const auto& entry : merged)
        result.push_back(entry.second);
    return result;
}

uint64_t history_counter::hits_in_range() const
{
    uint64_t total = 0;
    for (const slot& s : slots_)
        total += s.hits;
    return total;
}

std::vector<local_period> periods_between(uint32_t first, uint32_t last, period_unit unit, size_t limit)
{
    std::vector<local_period> periods;
    uint64_t t = first;
    while (t <= last) {
        if (periods.size() == limit)
            return {};
        const local_period period = period_containing(static_cast<uint32_t>(t), unit);
        periods.push_back(period);
        t = period.end;
    }
    return periods;
}
