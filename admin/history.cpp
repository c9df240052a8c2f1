#include "admin/history.h"

#include <algorithm>
#include <map>

namespace {

constexpr size_t block_records = 1024;

inline uint32_t load_record(const unsigned char* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Least and greatest time of a block, in one pass that the compiler turns
// into vector instructions (-fopenmp-simd).
void block_bounds(const unsigned char* records, size_t count, uint32_t* least, uint32_t* greatest)
{
    uint32_t low = UINT32_MAX;
    uint32_t high = 0;
#pragma omp simd reduction(min : low) reduction(max : high)
    for (size_t i = 0; i < count; ++i) {
        const uint32_t t = load_record(records + i * 4);
        low = t < low ? t : low;
        high = t > high ? t : high;
    }
    *least = low;
    *greatest = high;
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
    size_t done = 0;
    while (done < record_count) {
        const size_t count = std::min(block_records, record_count - done);
        const unsigned char* block = records + done * 4;
        uint32_t least = 0;
        uint32_t greatest = 0;
        block_bounds(block, count, &least, &greatest);
        done += count;
        if (!slots_.empty()) {
            slot& s = slots_[current_];
            if (least >= s.low && greatest < s.high) {
                s.hits += count;
                earliest_ = std::min(earliest_, least);
                latest_ = std::max(latest_, greatest);
                continue;
            }
        }
        // Record by record: the current period's bounds in locals, its
        // count kept aside and settled whenever another period is entered.
        uint64_t low = 1;
        uint64_t width = 0;
        uint64_t pending = 0;
        if (!slots_.empty()) {
            low = slots_[current_].low;
            width = slots_[current_].high > low ? slots_[current_].high - low : 0;
        }
        for (size_t i = 0; i < count; ++i) {
            const uint32_t t = load_record(block + i * 4);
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
        if (range_.contains(least))
            earliest_ = std::min(earliest_, least);
        if (range_.contains(greatest))
            latest_ = std::max(latest_, greatest);
        if (!range_.contains(least) || !range_.contains(greatest)) {
            // The block's extremes lie outside: find those inside.
            for (size_t i = 0; i < count; ++i) {
                const uint32_t t = load_record(block + i * 4);
                if (range_.contains(t)) {
                    earliest_ = std::min(earliest_, t);
                    latest_ = std::max(latest_, t);
                }
            }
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
