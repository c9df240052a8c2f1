// Counting a hit log: the whole of count_hits on a log in the page cache, a
// bare read of the same file as the floor it cannot beat, and the counting
// core alone on a block that stays in the cache.
#include "bench/bench_support.h"
#include "counter/store/hit_log.h"
#include "platform/sys_io.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <vector>

namespace {

constexpr uint32_t now = 1'700'000'000;
constexpr int32_t windows[3] = {86400, 604800, 999999999};
// The counting core alone runs on a block of this size, which stays in the cache.
constexpr size_t cached_block_size = 64 * 1024;

// Record i of a log whose hits are spread over the last 30 days, so that each
// window counts a different share.
uint32_t record_time(size_t i)
{
    return now - static_cast<uint32_t>((i * 7919) % (30 * 86400));
}

void fill_records(unsigned char* bytes, size_t first, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        uint32_t t = record_time(first + i);
        for (int b = 0; b < 4; ++b)
            bytes[4 * i + b] = static_cast<unsigned char>(t >> (8 * b));
    }
}

size_t log_records()
{
    return bench_size(100'000'000, 10'000);
}

// How the log came into the page cache: a log that grew by appends sits there
// in single pages, which the kernel copies out at well under the speed of a
// file written in large blocks (a log copied or restored), held in large
// folios. Both are measured; the first is the one a counter meets.
enum log_layout : int64_t { appended = 0, written_whole = 1 };

// The log, written once per program run and then read from the page cache.
const std::string& log_path(int64_t layout)
{
    static std::string paths[2];
    std::string& path = paths[layout];
    if (path.empty()) {
        path = bench_path(layout == appended ? "hit-log-appended" : "hit-log-whole");
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // The stream's own buffer is set to the write size, so that every
        // write the system sees is one block.
        const size_t write_bytes = layout == appended ? 4096 : 1024 * 1024;
        std::vector<char> stream_buffer(write_bytes);
        out.rdbuf()->pubsetbuf(stream_buffer.data(), static_cast<std::streamsize>(stream_buffer.size()));
        std::vector<unsigned char> block(write_bytes);
        const size_t per_block = write_bytes / 4;
        for (size_t first = 0; first < log_records(); first += per_block) {
            size_t count = std::min(per_block, log_records() - first);
            fill_records(block.data(), first, count);
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(4 * count));
        }
        if (!out.flush()) {
            (void)std::fprintf(stderr, "pembrix bench: cannot write %s\n", path.c_str());
            std::abort();
        }
    }
    return path;
}

const char* layout_name(int64_t layout)
{
    return layout == appended ? "appended" : "written whole";
}

void BM_count_hits(benchmark::State& state)
{
    const std::string& path = log_path(state.range(0));
    int32_t counts[3]{};
    for ([[maybe_unused]] auto _ : state) {
        count_hits(path.c_str(), now, windows, counts);
        benchmark::DoNotOptimize(counts);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * log_records()));
    state.SetLabel(layout_name(state.range(0)));
    state.counters["total"] = counts[2];
}
BENCHMARK(BM_count_hits)->ArgName("layout")->Arg(appended)->Arg(written_whole)->Unit(benchmark::kMillisecond)->UseRealTime();

// Open, read in blocks of the given KiB into one buffer, close: what
// count_hits would cost if counting were free.
void BM_bare_read(benchmark::State& state)
{
    const std::string& path = log_path(state.range(0));
    std::vector<unsigned char> block(static_cast<size_t>(state.range(1)) * 1024);
    size_t bytes = 0;
    for ([[maybe_unused]] auto _ : state) {
        unique_fd fd(sys_open(path.c_str(), O_RDONLY | O_CLOEXEC));
        bytes = 0;
        ssize_t got = 0;
        while ((got = sys_read(fd.get(), block.data(), block.size())) > 0)
            bytes += static_cast<size_t>(got);
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (bytes / 4)));
    state.SetLabel(layout_name(state.range(0)));
}
BENCHMARK(BM_bare_read)
    ->ArgNames({"layout", "KiB"})
    ->ArgsProduct({{appended, written_whole}, {64, 256}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The counting core on one block that stays in the cache: its speed with no
// system call and no memory traffic.
void BM_count_records(benchmark::State& state)
{
    const size_t records = cached_block_size / 4;
    std::vector<unsigned char> block(cached_block_size);
    fill_records(block.data(), 0, records);
    for ([[maybe_unused]] auto _ : state) {
        int32_t counts[3] = {};
        count_records(block.data(), records, now, windows, counts);
        benchmark::DoNotOptimize(counts);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records));
}
BENCHMARK(BM_count_records);

} // namespace
