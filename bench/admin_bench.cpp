// The owner's tool on a large log: history by day and by hour, and export as
// CSV, JSON lines and the raw log, each through the command's own code (the
// file store, the block reader, the counter or the formatter, the output
// buffer) with the output going to /dev/null. The log holds 10^8 hits over
// three years, in time order but for one old record in every ten thousand
// (as imports leave it), appended in 4 KiB writes as a counter's log grows.
#include "admin/admin_site.h"
#include "admin/commands.h"
#include "admin/output.h"
#include "bench/bench_support.h"
#include "platform/dir_ops.h"
#include "platform/sys_io.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t first_hit = 1'600'000'000; // September 2020
constexpr uint32_t span = 3 * 365 * 86400;

size_t log_records()
{
    return bench_size(100'000'000, 100'000);
}

uint32_t record_time(size_t i)
{
    if (i % 10000 == 9999)
        return first_hit - static_cast<uint32_t>(i % 86400) * 1000; // an imported old hit
    return first_hit + static_cast<uint32_t>(static_cast<uint64_t>(i) * span / log_records());
}

// pembrix.INI and the data directory with the page "big", made once.
const std::string& settings_path()
{
    static std::string path;
    if (path.empty()) {
        const std::string data = bench_path("admin-data") + "/";
        (void)dir_make(AT_FDCWD, data.c_str(), 0700);
        std::ofstream out(data + "big", std::ios::binary | std::ios::trunc);
        std::vector<char> stream_buffer(4096);
        out.rdbuf()->pubsetbuf(stream_buffer.data(), static_cast<std::streamsize>(stream_buffer.size()));
        std::vector<unsigned char> block(4096);
        for (size_t first = 0; first < log_records(); first += 1024) {
            const size_t count = std::min<size_t>(1024, log_records() - first);
            for (size_t i = 0; i < count; ++i) {
                const uint32_t t = record_time(first + i);
                for (int b = 0; b < 4; ++b)
                    block[4 * i + b] = static_cast<unsigned char>(t >> (8 * b));
            }
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(4 * count));
        }
        if (!out.flush())
            std::abort();
        path = bench_path("admin.INI");
        bench_write_file(path, "datpath=" + data + "\ncou3=Total 999999999 6 000080 800000\n");
    }
    return path;
}

[[noreturn]] void give_up(const std::string& error)
{
    (void)std::fprintf(stderr, "pembrix admin bench: %s\n", error.c_str());
    std::abort();
}

std::unique_ptr<admin_site> load_site()
{
    std::string error;
    std::unique_ptr<admin_site> site = admin_site::load(settings_path(), 1'800'000'000, &error);
    if (!site)
        give_up(error);
    return site;
}

std::unique_ptr<page_store> open_store(const admin_site& site)
{
    std::string error;
    std::unique_ptr<page_store> store = site.open_store(&error);
    if (!store)
        give_up(error);
    return store;
}

// The commands' context, with the output going to /dev/null.
struct bench_tool {
    std::unique_ptr<admin_site> site = load_site();
    std::unique_ptr<page_store> store = open_store(*site);
    unique_fd null_fd{sys_open("/dev/null", O_WRONLY)};
    std::unique_ptr<output_buffer> out = std::make_unique<output_buffer>(null_fd.get());
    admin_context context{site.get(), store.get(), out.get(), 1'800'000'000, false, {}};
};

void BM_history(benchmark::State& state)
{
    bench_tool tool;
    const auto unit = static_cast<period_unit>(state.range(0));
    for ([[maybe_unused]] auto _ : state) {
        if (run_history(tool.context, "big", unit, {}, "csv") != 0)
            state.SkipWithError(tool.context.error.c_str());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * log_records()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log_records() * 4));
    state.SetLabel(period_unit_name(unit));
}
BENCHMARK(BM_history)
    ->ArgName("by")
    ->Arg(static_cast<int64_t>(period_unit::day))
    ->Arg(static_cast<int64_t>(period_unit::hour))
    ->Arg(static_cast<int64_t>(period_unit::month))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Output bytes per record: csv 37, jsonl 53, log 4.
void BM_export(benchmark::State& state)
{
    bench_tool tool;
    static const char* const formats[] = {"csv", "jsonl", "log"};
    const char* format = formats[state.range(0)];
    for ([[maybe_unused]] auto _ : state) {
        if (run_export(tool.context, "big", format) != 0)
            state.SkipWithError(tool.context.error.c_str());
    }
    const int64_t per_record = state.range(0) == 0 ? 37 : state.range(0) == 1 ? 53 : 4;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * log_records()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log_records()) * per_record);
    state.counters["log_MB/s"] = benchmark::Counter(static_cast<double>(state.iterations() * log_records() * 4) / 1e6,
                                                    benchmark::Counter::kIsRate);
    state.SetLabel(format);
}
BENCHMARK(BM_export)->ArgName("format")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
