// What a worker's count costs with the log tally cache: the first count of a
// page (a full read that also builds the page's zones, on a log in time order
// and on a shuffled one) against count_open_log on the same log, and the
// counts after it, for logs of 10^5 and 10^7 records.
// Later counts are measured as a worker makes them, appending the request's
// hit and counting, with the clock moving a second every 16 requests, so that
// the occasional full read at a zone's end is in the average (its share is
// shown as full reads per thousand counts); and alone, with nothing appended.
#include "bench/bench_support.h"
#include "counter/store/hit_log.h"
#include "counter/store/log_tally.h"
#include "platform/sys_io.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <vector>

namespace {

constexpr uint32_t now = 1'700'000'000;
constexpr int32_t windows[3] = {86400, 604800, 999999999};

// The hits of a page over its last 30 days: in the order of their times, as
// appends leave them (give or take a few seconds), or shuffled, where every
// block of the log holds records of every zone.
enum log_layout : int64_t { in_order = 0, shuffled = 1 };

const std::string& tally_log(int64_t records, int64_t layout)
{
    static std::string paths[2][2];
    const bool large = records > 100'000;
    std::string& path = paths[large ? 1 : 0][layout];
    if (path.empty()) {
        path = bench_path(std::string("tally-log-") + (large ? "large" : "small") +
                          (layout == in_order ? "-ordered" : ""));
        std::string bytes;
        bytes.reserve(static_cast<size_t>(records) * 4);
        constexpr uint64_t span = 30 * 86400;
        for (int64_t i = 0; i < records; ++i) {
            const uint64_t n = static_cast<uint64_t>(i);
            const uint64_t jitter = (n * 7919) % 4;
            const uint64_t age =
                layout == shuffled ? (n * 7919) % span : span - 1 - n * span / static_cast<uint64_t>(records) + jitter;
            const uint32_t t = now - static_cast<uint32_t>(age);
            for (int b = 0; b < 4; ++b)
                bytes.push_back(static_cast<char>(t >> (8 * b)));
        }
        bench_write_file(path, bytes);
    }
    return path;
}

const char* layout_name(int64_t layout)
{
    return layout == in_order ? "in order" : "shuffled";
}

int64_t records_of(int64_t full)
{
    return static_cast<int64_t>(bench_size(static_cast<size_t>(full), 1000));
}

unique_fd open_log(const std::string& path)
{
    unique_fd fd(sys_open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    if (!fd) {
        (void)std::fprintf(stderr, "pembrix bench: cannot open %s\n", path.c_str());
        std::abort();
    }
    return fd;
}

void BM_tally_first_count(benchmark::State& state)
{
    const std::string& path = tally_log(records_of(state.range(0)), state.range(1));
    unique_fd fd = open_log(path);
    int32_t counts[3]{};
    for ([[maybe_unused]] auto _ : state) {
        log_tally_cache cache;
        cache.count(path, fd.get(), now, windows, counts);
        benchmark::DoNotOptimize(counts);
    }
    state.counters["total"] = counts[2];
    state.SetLabel(layout_name(state.range(1)));
}
BENCHMARK(BM_tally_first_count)
    ->ArgNames({"records", "layout"})
    ->ArgsProduct({{100'000, 10'000'000}, {in_order, shuffled}})
    ->Unit(benchmark::kMicrosecond);

void BM_count_open_log(benchmark::State& state)
{
    const std::string& path = tally_log(records_of(state.range(0)), shuffled);
    unique_fd fd = open_log(path);
    int32_t counts[3]{};
    for ([[maybe_unused]] auto _ : state) {
        count_open_log(fd.get(), now, windows, counts);
        benchmark::DoNotOptimize(counts);
    }
    state.counters["total"] = counts[2];
}
BENCHMARK(BM_count_open_log)->ArgName("records")->Arg(100'000)->Arg(10'000'000)->Unit(benchmark::kMicrosecond);

// A copy of the log, which the appends of the run may grow.
std::string copy_of(const std::string& path, const char* name)
{
    std::string copy = bench_path(name);
    unique_fd from(sys_open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<char> bytes;
    struct stat status {};
    if (!from || sys_fstat(from.get(), &status) != 0)
        std::abort();
    bytes.resize(static_cast<size_t>(status.st_size));
    if (sys_read_full(from.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        std::abort();
    bench_write_file(copy, std::string_view(bytes.data(), bytes.size()));
    return copy;
}

void BM_tally_request(benchmark::State& state)
{
    const std::string path = copy_of(tally_log(records_of(state.range(0)), shuffled), "tally-request");
    unique_fd fd = open_log(path);
    log_tally_cache cache;
    int32_t counts[3]{};
    uint32_t clock = now;
    cache.count(path, fd.get(), clock, windows, counts);
    const log_tally_stats before = cache.stats();
    uint64_t requests = 0;
    for ([[maybe_unused]] auto _ : state) {
        if (++requests % 16 == 0)
            ++clock;
        (void)append_record(fd.get(), clock);
        cache.count(path, fd.get(), clock, windows, counts);
        benchmark::DoNotOptimize(counts);
    }
    const log_tally_stats after = cache.stats();
    state.counters["full reads per 1000"] =
        1000.0 * static_cast<double>(after.full_reads - before.full_reads) / static_cast<double>(requests);
    state.counters["bytes read"] =
        static_cast<double>(after.bytes_read - before.bytes_read) / static_cast<double>(requests);
}
BENCHMARK(BM_tally_request)->ArgName("records")->Arg(100'000)->Arg(10'000'000)->Unit(benchmark::kMicrosecond);

void BM_tally_count_only(benchmark::State& state)
{
    const std::string& path = tally_log(records_of(state.range(0)), shuffled);
    unique_fd fd = open_log(path);
    log_tally_cache cache;
    int32_t counts[3]{};
    cache.count(path, fd.get(), now, windows, counts);
    for ([[maybe_unused]] auto _ : state) {
        cache.count(path, fd.get(), now, windows, counts);
        benchmark::DoNotOptimize(counts);
    }
    state.counters["full reads"] = static_cast<double>(cache.stats().full_reads);
}
BENCHMARK(BM_tally_count_only)->ArgName("records")->Arg(100'000)->Arg(10'000'000)->Unit(benchmark::kMicrosecond);

} // namespace
