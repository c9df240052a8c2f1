// What one request costs a FastCGI worker in process: the request core
// (answer_badge_request) with the worker's own site_settings, a file hit store
// and its log tally cache, on a real data directory: the settings check, the
// hit's append, the count, the drawing and the encoding. No socket and no
// record layer: that is the server's part, measured through the servers
// (bench/fastcgi_run.sh).
//
// Pages: a log of 10^5 hits and one of 10^8 (400 MB), their times spread over
// the 400 days before the log was made, in the order appends leave them. The
// large log is made once in PEMBRIX_BENCH_KEEP_DIR and used again by later
// runs (only its size is checked); without that variable the 10^8 page is left
// out. Each request appends a hit, so the logs grow by what the run asks.
//
// Two figures per page: a worker's first request for it (a fresh worker: the
// settings read, the whole log read, the page's zones built) and the requests
// after it; and one worker answering both pages in turn, to compare them
// under the same load. Each request is timed alone; the counters give the median and the
// 99th percentile of those times, and the share of later requests that still
// read the whole log. For comparison, the 10^5 page as the CGI program counts
// it, with no tally (every request reads the whole log).
#include "bench/bench_support.h"
#include "counter/request/request_core.h"
#include "counter/settings/site_settings.h"
#include "counter/store/hit_store.h"
#include "counter/store/log_tally.h"
#include "platform/sys_io.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr uint32_t log_days = 400;

uint32_t wall_clock()
{
    return static_cast<uint32_t>(std::time(nullptr));
}

[[noreturn]] void fail(const std::string& what)
{
    (void)std::fprintf(stderr, "pembrix bench: %s\n", what.c_str());
    std::abort();
}

// Writes a log of `records` hits whose times run from 400 days before `end`
// to `end`, a few seconds out of order here and there as concurrent appends
// leave them; in blocks of 1 MiB, so that even 10^8 records take little memory.
void write_spread_log(const std::string& path, uint64_t records, uint32_t end)
{
    const std::string partial = path + ".partial";
    unique_fd fd(sys_open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd)
        fail("cannot create " + partial);
    constexpr uint64_t span = uint64_t{log_days} * 86400;
    std::vector<unsigned char> block;
    block.reserve(1 << 20);
    for (uint64_t i = 0; i < records; ++i) {
        const uint64_t jitter = (i * 7919) % 4;
        const uint64_t age = span - 1 - i * span / records;
        const auto t = static_cast<uint32_t>(end - std::min<uint64_t>(age + jitter, span));
        for (int b = 0; b < 4; ++b)
            block.push_back(static_cast<unsigned char>(t >> (8 * b)));
        if (block.size() == block.capacity() || i + 1 == records) {
            if (sys_write_full(fd.get(), block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                fail("cannot write " + partial);
            block.clear();
        }
    }
    // Renamed into place only once whole, so that a run stopped halfway
    // leaves no short log for the next run to take.
    std::filesystem::rename(partial, path);
}

// The site: a settings file as deploy/pembrix.INI, its data directory holding
// the pages' logs.
struct bench_site {
    std::string settings_path;
    std::string data_dir;
};

const bench_site& site()
{
    static const bench_site made = [] {
        bench_site s;
        const char* keep = std::getenv("PEMBRIX_BENCH_KEEP_DIR");
        s.data_dir = keep != nullptr && *keep != '\0' ? std::string(keep) + "/request-data/" : bench_path("data") + "/";
        std::filesystem::create_directories(s.data_dir);
        s.settings_path = bench_path("pembrix.INI");
        bench_write_file(s.settings_path, "header=Hits\nhcolor=000080\ndatpath=" + s.data_dir +
                                              "\ncou1=Today 86400 5 000000 800000\n"
                                              "cou2=\"This week\" 604800 5 000000 800000\n"
                                              "cou3=Total 999999999 6 000000 800000\n"
                                              "bgcolor=FFFFFF\nbocolor=000080\nborder=yes\n");
        return s;
    }();
    return made;
}

// The page id of a log of `records` hits, made when missing. The small log is
// made afresh for each run; the large one (over 10^7 records) only when no
// log of at least its size is there.
std::string page_with(uint64_t records)
{
    static std::vector<uint64_t> made;
    std::string id = "bench-" + std::to_string(records);
    if (std::find(made.begin(), made.end(), records) != made.end())
        return id;
    const std::string path = site().data_dir + id;
    struct stat status {};
    const bool kept = records > 10'000'000 && stat(path.c_str(), &status) == 0 &&
                      static_cast<uint64_t>(status.st_size) >= records * 4;
    if (!kept)
        write_spread_log(path, records, wall_clock());
    made.push_back(records);
    return id;
}

// A worker's state for one site: what run_fastcgi_worker keeps for its life.
struct worker_state {
    site_settings settings{site().settings_path};
    log_tally_cache tally;
    file_hit_store store{&tally};
    request_services services{&settings, &store, wall_clock};
};

badge_answer ask(const std::string& page, const request_services& services)
{
    badge_request request{};
    request.variables.request_method = "GET";
    request.variables.query_string = page.c_str();
    badge_answer answer = answer_badge_request(request, services);
    if (answer.status != 0 || answer.out.size() < 100)
        fail("the request for " + page + " did not answer with a badge");
    return answer;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Median and 99th percentile in microseconds.
void report_times(benchmark::State& state, std::vector<double>& times)
{
    if (times.empty())
        return;
    std::sort(times.begin(), times.end());
    state.counters["median_us"] = times[times.size() / 2] * 1e6;
    state.counters["p99_us"] = times[std::min(times.size() - 1, times.size() * 99 / 100)] * 1e6;
}

uint64_t records_of(int64_t full)
{
    const auto records = static_cast<uint64_t>(full);
    return bench_size(records, records >= 100'000'000 ? 10'000 : 1000);
}

// Later requests of a worker that has answered one for the page already.
void BM_worker_request(benchmark::State& state)
{
    const std::string page = page_with(records_of(state.range(0)));
    worker_state worker;
    auto start = std::chrono::steady_clock::now();
    (void)ask(page, worker.services);
    state.counters["first_us"] = seconds_since(start) * 1e6;
    const log_tally_stats before = worker.tally.stats();
    std::vector<double> times;
    for ([[maybe_unused]] auto _ : state) {
        start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ask(page, worker.services));
        const double taken = seconds_since(start);
        state.SetIterationTime(taken);
        times.push_back(taken);
    }
    report_times(state, times);
    const log_tally_stats after = worker.tally.stats();
    state.counters["full_reads"] = static_cast<double>(after.full_reads - before.full_reads);
    state.counters["bytes_read"] = static_cast<double>(after.bytes_read - before.bytes_read) /
                                   static_cast<double>(std::max<size_t>(times.size(), 1));
}

// A fresh worker's first request for the page: the settings read and the
// whole log read.
void BM_first_request(benchmark::State& state)
{
    const std::string page = page_with(records_of(state.range(0)));
    std::vector<double> times;
    for ([[maybe_unused]] auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        {
            worker_state worker;
            benchmark::DoNotOptimize(ask(page, worker.services));
        }
        const double taken = seconds_since(start);
        state.SetIterationTime(taken);
        times.push_back(taken);
    }
    report_times(state, times);
}

// One worker answering the small and the large page in turn, each request
// timed alone: the two medians under the same load, which separate runs on a
// shared machine cannot give.
void BM_worker_small_and_large(benchmark::State& state)
{
    const std::string small = page_with(records_of(100'000));
    const std::string large = page_with(records_of(100'000'000));
    worker_state worker;
    (void)ask(small, worker.services);
    (void)ask(large, worker.services);
    const log_tally_stats before = worker.tally.stats();
    std::vector<double> times[2];
    for ([[maybe_unused]] auto _ : state) {
        double taken = 0;
        for (int which = 0; which < 2; ++which) {
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(ask(which == 0 ? small : large, worker.services));
            times[which].push_back(seconds_since(start));
            taken += times[which].back();
        }
        state.SetIterationTime(taken);
    }
    for (int which = 0; which < 2; ++which) {
        std::sort(times[which].begin(), times[which].end());
        if (!times[which].empty())
            state.counters[which == 0 ? "small_median_us" : "large_median_us"] =
                times[which][times[which].size() / 2] * 1e6;
    }
    state.counters["full_reads"] = static_cast<double>(worker.tally.stats().full_reads - before.full_reads);
}

// The CGI program's way: no tally, every count reads the whole log.
void BM_request_without_tally(benchmark::State& state)
{
    const std::string page = page_with(records_of(state.range(0)));
    site_settings settings(site().settings_path);
    file_hit_store store;
    const request_services services{&settings, &store, wall_clock};
    std::vector<double> times;
    for ([[maybe_unused]] auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ask(page, services));
        const double taken = seconds_since(start);
        state.SetIterationTime(taken);
        times.push_back(taken);
    }
    report_times(state, times);
}

BENCHMARK(BM_worker_request)->ArgName("records")->Arg(100'000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_first_request)->ArgName("records")->Arg(100'000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_request_without_tally)
    ->ArgName("records")
    ->Arg(100'000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The 10^8 page, only where it may be kept between runs. Registered at start-up
// as BENCHMARK registers; a failure there ends the program, as it should.
// NOLINTNEXTLINE(cert-err58-cpp)
[[maybe_unused]] const bool huge_registered = [] {
    const char* keep = std::getenv("PEMBRIX_BENCH_KEEP_DIR");
    if (keep == nullptr || *keep == '\0')
        return false;
    benchmark::RegisterBenchmark("BM_worker_request", BM_worker_request)
        ->ArgName("records")
        ->Arg(100'000'000)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_worker_small_and_large", BM_worker_small_and_large)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_first_request", BM_first_request)
        ->ArgName("records")
        ->Arg(100'000'000)
        ->Iterations(5)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    return true;
}();

} // namespace
