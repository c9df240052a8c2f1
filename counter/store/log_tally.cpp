#include "counter/store/log_tally.h"

#include "counter/store/hit_log.h"
#include "platform/page_prefault.h"
#include "platform/sys_io.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstring>
#include <functional>
#include <list>
#include <new>
#include <span>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t record_size = 4;
// The check regions: the first and the last 4 KiB of the consumed part.
constexpr uint64_t check_head_bytes = 4096;
constexpr uint64_t check_tail_bytes = 4096;
// A zone reaches this far below the limit, so that a clock stepped back a
// little moves the limit inside it...
constexpr uint32_t zone_margin = 64;
// ...and at most this far above its base: every page is read whole at least
// every six hours, which also bounds the life of a rewrite the checks cannot
// see. A full read tallies each record inside a zone one by one, so a longer
// zone would make the full read slower (a zone of a day holds a day's hits)
// to save reads that are rare already.
constexpr uint32_t zone_span = 6 * 3600;
// A page's share of the cap (at most half of it, so that a page filling its
// share still fits beside the index), and the fewest histogram entries worth
// keeping a page for: below it the zone would hardly reach past the margin.
constexpr size_t page_share_divisor = 64;
constexpr size_t min_page_share = 16 * 1024;
constexpr size_t min_zone_entries = 4 * (zone_margin + 1);

// Read blocks as count_open_log takes them: on the stack, or for a long read
// on the heap, in larger pieces.
constexpr size_t stack_block_bytes = 32 * 1024;
constexpr size_t heap_block_bytes = 256 * 1024;
constexpr uint64_t heap_block_from = 4 * 1024 * 1024;
static_assert(stack_block_bytes >= check_head_bytes + check_tail_bytes,
              "the first block of a count holds both check regions");
// A full read lists a zone's hits until there are this many, then tallies
// them in an array of one counter per second of the zone.
constexpr size_t dense_from = 16384;

inline uint32_t load_record(const unsigned char* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The size of the block glibc's malloc takes for a request: the request and a
// word of header, rounded up to 16 bytes, at least 32.
constexpr size_t heap_block_size(size_t bytes)
{
    return std::max<size_t>(32, (bytes + sizeof(size_t) + 15) & ~size_t{15});
}

// Hands out heap blocks like std::allocator and adds their sizes to a tally,
// so that what the cache holds is known to the byte, whatever the containers
// do inside.
template <class T>
class tally_allocator {
public:
    using value_type = T;
    explicit tally_allocator(size_t* used) noexcept : used_(used) {}
    // Implicit: the containers convert between the allocators of their types.
    template <class U>
    // cppcheck-suppress noExplicitConstructor
    tally_allocator(const tally_allocator<U>& other) noexcept : used_(other.tally())
    {
    }
    T* allocate(size_t n)
    {
        T* block = std::allocator<T>().allocate(n);
        // NOLINTNEXTLINE(bugprone-sizeof-expression): the index's buckets are pointers
        *used_ += heap_block_size(n * sizeof(T));
        return block;
    }
    void deallocate(T* block, size_t n) noexcept
    {
        // NOLINTNEXTLINE(bugprone-sizeof-expression): the index's buckets are pointers
        *used_ -= heap_block_size(n * sizeof(T));
        std::allocator<T>().deallocate(block, n);
    }
    size_t* tally() const noexcept { return used_; }

private:
    size_t* used_;
};

template <class T, class U>
bool operator==(const tally_allocator<T>& a, const tally_allocator<U>& b) noexcept
{
    return a.tally() == b.tally();
}

// A change detector for the check regions, not a defence against a forger (who
// could write any counts into the log anyway). Each step of a lane is a
// bijection of its state, and so is each step of the final combination: a
// change in any one 8-byte word always changes the hash.
inline uint64_t mix(uint64_t x)
{
    x ^= x >> 32;
    x *= 0xd6e8feb86659fd93ULL;
    x ^= x >> 32;
    return x;
}

uint64_t check_hash(const unsigned char* data, size_t size)
{
    std::array<uint64_t, 4> lanes = {0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL, 0xa4093822299f31d0ULL,
                                     0x082efa98ec4e6c89ULL};
    size_t at = 0;
    for (; at + 32 <= size; at += 32) {
        for (size_t k = 0; k < 4; ++k) {
            uint64_t word = 0;
            std::memcpy(&word, data + at + 8 * k, 8);
            lanes[k] = mix(lanes[k] ^ word);
        }
    }
    for (; at + 8 <= size; at += 8) {
        uint64_t word = 0;
        std::memcpy(&word, data + at, 8);
        lanes[0] = mix(lanes[0] ^ word);
    }
    uint64_t rest = 0;
    if (at < size)
        std::memcpy(&rest, data + at, size - at);
    uint64_t hash = mix(size ^ rest);
    for (uint64_t lane : lanes)
        hash = mix(hash ^ lane);
    return hash;
}

// The last bytes of a region read piece by piece, up to the size of the tail
// check region.
class tail_carry {
public:
    void add(const unsigned char* data, size_t size)
    {
        if (size >= sizeof bytes_) {
            std::memcpy(bytes_, data + size - sizeof bytes_, sizeof bytes_);
            size_ = sizeof bytes_;
            return;
        }
        const size_t keep = std::min(size_, sizeof bytes_ - size);
        std::memmove(bytes_, bytes_ + size_ - keep, keep);
        std::memcpy(bytes_ + keep, data, size);
        size_ = keep + size;
    }
    uint64_t hash() const { return check_hash(bytes_, size_); }

private:
    unsigned char bytes_[check_tail_bytes] = {};
    size_t size_ = 0;
};

using page_key = std::basic_string<char, std::char_traits<char>, tally_allocator<char>>;

// The consumed records of one second of a zone.
struct zone_entry {
    uint32_t second;
    uint32_t hits;
};
using zone_entries = std::vector<zone_entry, tally_allocator<zone_entry>>;

bool second_before(const zone_entry& entry, uint32_t second)
{
    return entry.second < second;
}

bool second_after(uint32_t second, const zone_entry& entry)
{
    return second < entry.second;
}

// One distinct window of a page. `count` is the number of consumed records
// later than `limit`; `entries` holds, by second, every consumed record in the
// zone (base, top], which holds the limit.
struct window_tally {
    explicit window_tally(const tally_allocator<zone_entry>& allocator) : entries(allocator) {}
    int32_t window = 0;
    uint32_t limit = 0;
    uint64_t count = 0;
    uint32_t base = 0;
    uint32_t top = 0;
    zone_entries entries;

    bool holds(uint32_t second) const { return second - base - 1 < top - base; }

    // The consumed records of the seconds in (low, high], all inside the zone.
    uint64_t hits_between(uint32_t low, uint32_t high) const
    {
        auto first = std::upper_bound(entries.begin(), entries.end(), low, second_after);
        auto last = std::upper_bound(first, entries.end(), high, second_after);
        uint64_t hits = 0;
        for (; first != last; ++first)
            hits += first->hits;
        return hits;
    }

    void move_limit(uint32_t to)
    {
        if (to > limit)
            count -= hits_between(limit, to);
        else
            count += hits_between(to, limit);
        limit = to;
    }

    // Makes room in a full histogram: forgets the seconds more than the margin
    // below the limit, then, if that is not enough, ends the zone lower. Both
    // keep every record the count needs: the limit stays inside the zone.
    void narrow(size_t budget)
    {
        const uint32_t floor = limit >= zone_margin ? limit - zone_margin : 0;
        if (floor > base) {
            entries.erase(entries.begin(), std::upper_bound(entries.begin(), entries.end(), floor, second_after));
            base = floor;
        }
        // At most the margin's seconds lie at or below the limit, far fewer
        // than are kept, so the new top is above the limit.
        const size_t keep = budget * 3 / 4;
        if (entries.size() > keep) {
            top = std::max(entries[keep - 1].second, limit);
            entries.erase(std::upper_bound(entries.begin(), entries.end(), top, second_after), entries.end());
        }
    }

    // Adds a consumed record of a second inside the zone; false when its
    // second's tally would overflow.
    bool add_hit(uint32_t second, size_t budget)
    {
        auto at = std::lower_bound(entries.begin(), entries.end(), second, second_before);
        if (at != entries.end() && at->second == second) {
            if (at->hits == UINT32_MAX)
                return false;
            ++at->hits;
            return true;
        }
        if (entries.size() >= budget) {
            narrow(budget);
            if (!holds(second))
                return true;
            at = std::lower_bound(entries.begin(), entries.end(), second, second_before);
        }
        // The capacity, which is what the memory holds, never passes the budget.
        if (entries.size() == entries.capacity()) {
            const ptrdiff_t index = at - entries.begin();
            entries.reserve(std::min(budget, std::max<size_t>(16, 2 * entries.size())));
            at = entries.begin() + index;
        }
        entries.insert(at, zone_entry{second, 1});
        return true;
    }
};

struct page_state {
    page_state(std::string_view name, size_t* used)
        : key(name.begin(), name.end(), tally_allocator<char>(used)),
          tallies{window_tally(tally_allocator<zone_entry>(used)), window_tally(tally_allocator<zone_entry>(used)),
                  window_tally(tally_allocator<zone_entry>(used))}
    {
    }
    page_key key;
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t consumed = 0; // bytes, whole records
    uint64_t head_hash = 0;
    uint64_t tail_hash = 0;
    std::array<int32_t, 3> windows = {};
    std::array<uint8_t, 3> tally_of = {}; // the tally of each window
    size_t tally_count = 0;
    size_t zone_budget = 0; // entries one histogram may hold
    std::array<window_tally, 3> tallies;

    const window_tally& tally(size_t window_index) const { return tallies[tally_of[window_index]]; }

    void set_counts(int32_t counts[3]) const
    {
        for (size_t k = 0; k < 3; ++k)
            counts[k] = static_cast<int32_t>(std::min<uint64_t>(tally(k).count, INT32_MAX));
    }
};

// The distinct windows among the three, in order of first appearance.
size_t distinct_windows(const int32_t windows[3])
{
    return 1 + static_cast<size_t>(windows[1] != windows[0]) +
           static_cast<size_t>(windows[2] != windows[0] && windows[2] != windows[1]);
}

// Starts the tallies of a full read at `now`: every count at zero, each zone
// empty and placed around its limit (or of no seconds at all when the page
// keeps none).
void start_tallies(page_state& page, const int32_t windows[3], uint32_t now, size_t budget)
{
    page.tally_count = 0;
    page.zone_budget = budget;
    for (size_t k = 0; k < 3; ++k) {
        size_t j = 0;
        while (j < page.tally_count && page.tallies[j].window != windows[k])
            ++j;
        if (j == page.tally_count) {
            window_tally& tally = page.tallies[page.tally_count++];
            tally.window = windows[k];
            tally.limit = now - static_cast<uint32_t>(windows[k]);
            tally.count = 0;
            tally.base = tally.top = tally.limit;
            if (budget > 0) {
                tally.base = tally.limit >= zone_margin ? tally.limit - zone_margin : 0;
                tally.top = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{tally.base} + zone_span, UINT32_MAX));
            }
        }
        page.tally_of[k] = static_cast<uint8_t>(j);
        page.windows[k] = windows[k];
    }
    for (window_tally& tally : page.tallies) {
        tally.entries.clear();
        tally.entries.shrink_to_fit();
    }
}

// The zones of a page's tallies, four lanes wide, for finding among a group
// of records those that lie in a zone: in a log shuffled by concurrent
// appends and late records, a zone's records are spread all over, and a test
// of one record at a time would cost a full read several times its reading.
// GCC's and clang's generic vectors: SSE2 on any x86-64, no dispatch needed.
using record_lanes = uint32_t __attribute__((vector_size(16)));
// Records tested at once for a record in a zone with the counting core.
constexpr size_t filter_records = 1024;
constexpr size_t lane_count = 4;

struct zone_lanes {
    explicit zone_lanes(const page_state& page)
    {
        for (size_t j = 0; j < 3; ++j) {
            // An unused tally has an empty zone.
            const window_tally& tally = page.tallies[std::min(j, page.tally_count - 1)];
            const uint32_t low = tally.base + 1;
            const uint32_t span = j < page.tally_count ? tally.top - tally.base : 0;
            lows[j] = record_lanes{low, low, low, low};
            spans[j] = record_lanes{span, span, span, span};
        }
    }

    // True when one of the four records at `bytes` lies in a zone.
    bool any(const unsigned char* bytes) const
    {
        record_lanes t;
        std::memcpy(&t, bytes, sizeof t);
        const auto in = ((t - lows[0]) < spans[0]) | ((t - lows[1]) < spans[1]) | ((t - lows[2]) < spans[2]);
        uint64_t halves[2];
        std::memcpy(halves, &in, sizeof halves);
        return (halves[0] | halves[1]) != 0;
    }

    std::array<record_lanes, 3> lows{};
    std::array<record_lanes, 3> spans{};
};

// Counts the records of `data` in every window of the page at its tallies'
// limits and hands each record inside a zone to add_hit(tally, second), which
// returns false when it cannot take it. False when a record was not taken.
template <class AddHit>
bool consume_records(page_state& page, const unsigned char* data, size_t records, AddHit&& add_hit)
{
    // The counting core takes a current time and windows; at time 0 the window
    // 0 - L has the limit L.
    int32_t windows[3];
    int32_t base_windows[3];
    int32_t top_windows[3];
    for (size_t j = 0; j < 3; ++j) {
        const window_tally& tally = page.tallies[std::min(j, page.tally_count - 1)];
        windows[j] = static_cast<int32_t>(0u - tally.limit);
        base_windows[j] = static_cast<int32_t>(0u - tally.base);
        top_windows[j] = static_cast<int32_t>(0u - tally.top);
    }
    int32_t counts[3] = {0, 0, 0};
    count_records(data, records, 0, windows, counts);
    for (size_t j = 0; j < page.tally_count; ++j)
        page.tallies[j].count += static_cast<uint64_t>(counts[j]);

    bool taken = true;
    auto take = [&](size_t i) {
        const uint32_t second = load_record(data + i * record_size);
        for (size_t j = 0; j < page.tally_count; ++j) {
            if (page.tallies[j].holds(second))
                taken = add_hit(j, second) && taken;
        }
    };
    // A zone only ever narrows while records are added, so the filters below,
    // set up with the zones as they were, miss nothing.
    const zone_lanes zones(page);
    for (size_t first = 0; first < records; first += filter_records) {
        const size_t end = std::min(records, first + filter_records);
        // In a log in time order most pieces hold no record of a zone: the
        // vectorised counting core tells at a fraction of the cost of a read.
        int32_t above_base[3] = {0, 0, 0};
        int32_t above_top[3] = {0, 0, 0};
        count_records(data + first * record_size, end - first, 0, base_windows, above_base);
        count_records(data + first * record_size, end - first, 0, top_windows, above_top);
        if (std::equal(above_base, above_base + 3, above_top))
            continue;
        size_t i = first;
        // The lanes hold the records as they lie in memory, little-endian.
        if constexpr (std::endian::native == std::endian::little) {
            for (; i + lane_count <= end; i += lane_count) {
                if (zones.any(data + i * record_size)) {
                    for (size_t k = i; k < i + lane_count; ++k)
                        take(k);
                }
            }
        }
        for (; i < end; ++i)
            take(i);
    }
    return taken;
}

// Sorts offsets into a zone, which are below 2^18, in two passes of a radix
// sort: the hits of a shuffled log would take a comparison sort many times
// as long as reading them did.
void sort_offsets(std::vector<uint32_t>& offsets)
{
    static_assert(zone_span < (1u << 18), "offsets have two 9-bit digits");
    std::vector<uint32_t> sorted(offsets.size());
    for (unsigned shift : {0u, 9u}) {
        std::array<uint32_t, 513> starts{};
        for (uint32_t offset : offsets)
            ++starts[((offset >> shift) & 511) + 1];
        for (size_t digit = 1; digit < starts.size(); ++digit)
            starts[digit] += starts[digit - 1];
        for (uint32_t offset : offsets)
            sorted[starts[(offset >> shift) & 511]++] = offset;
        offsets.swap(sorted);
    }
}

// The hits of one zone during a full read, listed while few, then tallied per
// second.
class zone_collector {
public:
    zone_collector(uint32_t base, uint32_t top) : base_(base), span_(top - base) {}

    void add(uint32_t second)
    {
        const uint32_t offset = second - base_ - 1;
        if (tallies_.empty()) {
            offsets_.push_back(offset);
            if (offsets_.size() >= dense_from) {
                tallies_.assign(span_, 0);
                for (uint32_t listed : offsets_)
                    ++tallies_[listed];
                offsets_ = std::vector<uint32_t>();
            }
            return;
        }
        overflow_ = ++tallies_[offset] == 0 || overflow_;
    }

    // Hands the hits over to the tally's histogram, keeping at most `budget`
    // seconds (the zone then ends at the last one kept); false when a second
    // held more hits than a histogram entry can.
    bool hand_over(window_tally& tally, size_t budget)
    {
        if (overflow_)
            return false;
        std::vector<zone_entry> found;
        if (tallies_.empty()) {
            sort_offsets(offsets_);
            for (size_t i = 0; i < offsets_.size() && found.size() <= budget;) {
                size_t same = i + 1;
                while (same < offsets_.size() && offsets_[same] == offsets_[i])
                    ++same;
                found.push_back({base_ + 1 + offsets_[i], static_cast<uint32_t>(same - i)});
                i = same;
            }
        } else {
            for (uint32_t offset = 0; offset < span_ && found.size() <= budget; ++offset) {
                if (tallies_[offset] != 0)
                    found.push_back({base_ + 1 + offset, tallies_[offset]});
            }
        }
        if (found.size() > budget) {
            // Fewer seconds lie at or below the limit than a budget holds.
            found.resize(budget);
            tally.top = found.back().second;
        }
        tally.entries.reserve(found.size());
        tally.entries.assign(found.begin(), found.end());
        return true;
    }

private:
    uint32_t base_;
    uint32_t span_;
    std::vector<uint32_t> offsets_;
    std::vector<uint32_t> tallies_;
    bool overflow_ = false;
};

// A block to read into: the stack block, or for a long region one on the heap.
std::span<unsigned char> read_block(uint64_t region_bytes, std::span<unsigned char> stack_block,
                                    std::unique_ptr<unsigned char[]>& heap_block)
{
    if (region_bytes < heap_block_from)
        return stack_block;
    heap_block = std::make_unique_for_overwrite<unsigned char[]>(heap_block_bytes);
    prefault_pages(heap_block.get(), heap_block_bytes);
    return {heap_block.get(), heap_block_bytes};
}

enum class read_outcome { complete, cut_short, stopped };

// Reads [from, to) of `fd`, whose offset is at `from` (both whole records),
// and hands the whole records of each piece to visit(data, bytes, offset),
// which returns false to stop. A read that fails or comes up short ends it
// after its whole records were handed over, as count_open_log ends.
template <class Visit>
read_outcome read_region(int fd, uint64_t from, uint64_t to, std::span<unsigned char> block, uint64_t& bytes_read,
                         Visit&& visit)
{
    for (uint64_t at = from; at < to;) {
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(to - at, block.size()));
        const ssize_t got = sys_read_full(fd, block.data(), wanted);
        const size_t arrived = got > 0 ? static_cast<size_t>(got) : 0;
        bytes_read += arrived;
        const size_t whole = arrived / record_size * record_size;
        if (whole > 0 && !visit(block.data(), whole, at))
            return read_outcome::stopped;
        if (arrived < wanted)
            return read_outcome::cut_short;
        at += wanted;
    }
    return read_outcome::complete;
}

using page_list = std::list<page_state, tally_allocator<page_state>>;
using page_index = std::unordered_map<std::string_view, page_list::iterator, std::hash<std::string_view>,
                                      std::equal_to<>,
                                      tally_allocator<std::pair<const std::string_view, page_list::iterator>>>;

enum class advance_result { counted, needs_full_read };

} // namespace

struct log_tally_cache::impl {
    explicit impl(size_t memory_cap)
        : cap(memory_cap),
          page_share(std::min(memory_cap / 2, std::max(memory_cap / page_share_divisor, min_page_share))),
          pages(tally_allocator<page_state>(&used)),
          index(0, std::hash<std::string_view>(), std::equal_to<>(), page_index::allocator_type(&used))
    {
    }

    size_t cap;
    size_t page_share;
    size_t used = 0; // declared before the containers, which count into it until they are gone
    page_list pages; // most recently counted first
    page_index index;
    log_tally_stats stats;

    int count(std::string_view key, int fd, uint32_t now, const int32_t windows[3], int32_t counts[3]);
    advance_result advance(page_state& page, const struct stat& status, int fd, uint64_t whole_end, uint32_t now,
                           const int32_t windows[3]);
    int full_read(page_state& page, const struct stat& status, int fd, uint64_t whole_end, uint32_t now,
                  const int32_t windows[3], bool& complete);
    size_t zone_budget(size_t key_bytes, size_t tally_count) const;
    void forget(std::string_view key);
    void forget_all();
    void keep_under_cap(const page_state* current);
};

size_t log_tally_cache::impl::zone_budget(size_t key_bytes, size_t tally_count) const
{
    // The page's node in the list and in the index, its index bucket, its key
    // and one block per histogram.
    const size_t fixed = heap_block_size(sizeof(page_state) + 2 * sizeof(void*)) +
                         heap_block_size(sizeof(std::string_view) + 3 * sizeof(void*)) + sizeof(void*) +
                         heap_block_size(key_bytes + 1) + tally_count * heap_block_size(0);
    if (fixed >= page_share)
        return 0;
    const size_t budget = (page_share - fixed) / (tally_count * sizeof(zone_entry));
    return budget >= min_zone_entries ? budget : 0;
}

void log_tally_cache::impl::forget(std::string_view key)
{
    auto found = index.find(key);
    if (found == index.end())
        return;
    const page_list::iterator page = found->second;
    index.erase(found);
    pages.erase(page);
}

void log_tally_cache::impl::forget_all()
{
    page_index empty(0, std::hash<std::string_view>(), std::equal_to<>(), page_index::allocator_type(&used));
    index.swap(empty);
    pages.clear();
}

void log_tally_cache::impl::keep_under_cap(const page_state* current)
{
    while (used > cap && !pages.empty()) {
        const bool last_is_current = &pages.back() == current;
        forget(std::string_view(pages.back().key.data(), pages.back().key.size()));
        ++stats.evictions;
        if (last_is_current)
            break;
    }
    // An index without pages still holds its buckets.
    if (pages.empty() && used > 0)
        forget_all();
}

int log_tally_cache::impl::full_read(page_state& page, const struct stat& status, int fd, uint64_t whole_end,
                                     uint32_t now, const int32_t windows[3], bool& complete)
{
    ++stats.full_reads;
    complete = false;
    start_tallies(page, windows, now, page.zone_budget);
    if (sys_lseek(fd, 0, SEEK_SET) != 0) {
        for (window_tally& tally : page.tallies)
            tally.count = 0;
        return -1;
    }
    std::vector<zone_collector> collectors;
    collectors.reserve(page.tally_count);
    for (size_t j = 0; j < page.tally_count; ++j)
        collectors.emplace_back(page.tallies[j].base, page.tallies[j].top);

    unsigned char stack_block[stack_block_bytes];
    std::unique_ptr<unsigned char[]> heap_block;
    const std::span<unsigned char> block = read_block(whole_end, stack_block, heap_block);
    tail_carry tail;
    uint64_t head_hash = tail.hash(); // of no bytes, as long as nothing was read
    auto visit = [&](const unsigned char* data, size_t bytes, uint64_t at) {
        if (at == 0)
            head_hash = check_hash(data, static_cast<size_t>(std::min<uint64_t>(bytes, check_head_bytes)));
        consume_records(page, data, bytes / record_size, [&](size_t j, uint32_t second) {
            collectors[j].add(second);
            return true;
        });
        tail.add(data, bytes);
        return true;
    };
    const read_outcome outcome = read_region(fd, 0, whole_end, block, stats.bytes_read, visit);
    if (outcome != read_outcome::complete)
        return 0;
    for (size_t j = 0; j < page.tally_count; ++j) {
        if (!collectors[j].hand_over(page.tallies[j], page.zone_budget))
            return 0;
    }
    page.device = status.st_dev;
    page.inode = status.st_ino;
    page.consumed = whole_end;
    page.head_hash = head_hash;
    page.tail_hash = tail.hash();
    complete = true;
    return 0;
}

advance_result log_tally_cache::impl::advance(page_state& page, const struct stat& status, int fd, uint64_t whole_end,
                                              uint32_t now, const int32_t windows[3])
{
    if (page.device != status.st_dev || page.inode != status.st_ino || whole_end < page.consumed ||
        !std::equal(windows, windows + 3, page.windows.begin()))
        return advance_result::needs_full_read;
    std::array<uint32_t, 3> limits{};
    for (size_t j = 0; j < page.tally_count; ++j) {
        const window_tally& tally = page.tallies[j];
        limits[j] = now - static_cast<uint32_t>(tally.window);
        if (limits[j] < tally.base || limits[j] > tally.top)
            return advance_result::needs_full_read;
    }

    // The check regions are read again: the head alone when it lies apart,
    // the tail in one read with what was appended after it.
    const uint64_t consumed = page.consumed;
    uint64_t from = 0;
    if (consumed > check_head_bytes + check_tail_bytes) {
        unsigned char head[check_head_bytes];
        if (sys_lseek(fd, 0, SEEK_SET) != 0)
            return advance_result::needs_full_read;
        const ssize_t got = sys_read_full(fd, head, sizeof head);
        stats.bytes_read += got > 0 ? static_cast<uint64_t>(got) : 0;
        if (got != static_cast<ssize_t>(sizeof head) || check_hash(head, sizeof head) != page.head_hash)
            return advance_result::needs_full_read;
        from = consumed - check_tail_bytes;
    }
    if (sys_lseek(fd, static_cast<off_t>(from), SEEK_SET) != static_cast<off_t>(from))
        return advance_result::needs_full_read;

    auto move_limits = [&] {
        for (size_t j = 0; j < page.tally_count; ++j)
            page.tallies[j].move_limit(limits[j]);
    };
    if (whole_end == from) {
        // Nothing was consumed and nothing appended: an empty log.
        move_limits();
        return advance_result::counted;
    }
    unsigned char stack_block[stack_block_bytes];
    std::unique_ptr<unsigned char[]> heap_block;
    const std::span<unsigned char> block = read_block(whole_end - from, stack_block, heap_block);
    tail_carry tail;
    uint64_t head_hash = page.head_hash;
    bool taken = true;
    auto visit = [&](const unsigned char* data, size_t bytes, uint64_t at) {
        size_t skip = 0;
        if (at == from) {
            // The first piece holds the consumed part read again: it must
            // be as it was before anything is changed.
            skip = static_cast<size_t>(consumed - from);
            if (bytes < skip)
                return false;
            const size_t tail_bytes = static_cast<size_t>(std::min(consumed, check_tail_bytes));
            if (check_hash(data + skip - tail_bytes, tail_bytes) != page.tail_hash)
                return false;
            if (from == 0) {
                const size_t head_bytes = static_cast<size_t>(std::min(consumed, check_head_bytes));
                if (check_hash(data, head_bytes) != page.head_hash)
                    return false;
                head_hash = check_hash(data, static_cast<size_t>(std::min<uint64_t>(bytes, check_head_bytes)));
            }
            move_limits();
        }
        auto add_hit = [&](size_t j, uint32_t second) { return page.tallies[j].add_hit(second, page.zone_budget); };
        taken = consume_records(page, data + skip, (bytes - skip) / record_size, add_hit) && taken;
        tail.add(data, bytes);
        return taken;
    };
    const read_outcome outcome = read_region(fd, from, whole_end, block, stats.bytes_read, visit);
    if (outcome != read_outcome::complete || !taken)
        return advance_result::needs_full_read;
    page.consumed = whole_end;
    page.head_hash = head_hash;
    page.tail_hash = tail.hash();
    return advance_result::counted;
}

int log_tally_cache::impl::count(std::string_view key, int fd, uint32_t now, const int32_t windows[3],
                                 int32_t counts[3])
{
    struct stat status {};
    if (sys_fstat(fd, &status) != 0) {
        forget(key);
        return -1;
    }
    // As count_open_log takes it: a torn tail is never read.
    const uint64_t whole_end = static_cast<uint64_t>(status.st_size) / record_size * record_size;
    // Anything but an ordinary file may change without a sign: read whole, never kept.
    const bool ordinary = S_ISREG(status.st_mode);

    auto found = index.find(key);
    if (found != index.end()) {
        page_state& page = *found->second;
        pages.splice(pages.begin(), pages, found->second);
        if (ordinary && advance(page, status, fd, whole_end, now, windows) == advance_result::counted) {
            page.set_counts(counts);
            keep_under_cap(&page);
            return 0;
        }
    }

    const size_t budget = ordinary ? zone_budget(key.size(), distinct_windows(windows)) : 0;
    bool complete = false;
    if (budget == 0) {
        forget(key);
        page_state scratch(std::string_view(), &used);
        const int result = full_read(scratch, status, fd, whole_end, now, windows, complete);
        scratch.set_counts(counts);
        return result;
    }
    if (found == index.end()) {
        pages.emplace_front(key, &used);
        index.emplace(std::string_view(pages.front().key.data(), pages.front().key.size()), pages.begin());
    }
    page_state& page = pages.front();
    page.zone_budget = budget;
    const int result = full_read(page, status, fd, whole_end, now, windows, complete);
    page.set_counts(counts);
    if (!complete)
        forget(key);
    else
        keep_under_cap(&page);
    return result;
}

log_tally_cache::log_tally_cache(size_t memory_cap_bytes) : impl_(std::make_unique<impl>(memory_cap_bytes)) {}

log_tally_cache::~log_tally_cache() = default;

int log_tally_cache::count(std::string_view key, int fd, uint32_t now, const int32_t windows[3], int32_t counts[3])
{
    counts[0] = counts[1] = counts[2] = 0;
    ++impl_->stats.counts;
    try {
        return impl_->count(key, fd, now, windows, counts);
    } catch (const std::bad_alloc&) {
        // Short of memory: nothing is kept, the log is counted as a request would.
        impl_->forget_all();
        ++impl_->stats.full_reads;
        return count_open_log(fd, now, windows, counts);
    }
}

size_t log_tally_cache::memory_used() const
{
    return impl_->used;
}

size_t log_tally_cache::pages() const
{
    return impl_->pages.size();
}

log_tally_stats log_tally_cache::stats() const
{
    return impl_->stats;
}
