// Settings lookups on a 40-line settings file, the nine keys the counter
// reads: as the counter does them (one read, lookups in memory), as a library
// caller does them (read_setting per key on an open handle, each a scan from
// the start of the file), and the floor: open, read to the end, close.
#include "bench/bench_support.h"
#include "counter/settings/counter_settings.h"
#include "platform/sys_io.h"
#include "util/settings_file.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <string>

namespace {

const char* const keys[] = {"header", "hcolor", "datpath", "cou1", "cou2", "cou3", "bgcolor", "bocolor", "border"};

// Nine settings among 31 other lines, the last key on the last line, so that
// a lookup scans most of the file.
const std::string& settings_path()
{
    static const std::string path = [] {
        std::string text;
        const char* const settings[] = {
            "header=Hits\r\n", "hcolor=000080\r\n", "datpath=/var/lib/pembrix/\r\n",
            "cou1=Today 86400 5 000000 800000\r\n", "cou2=\"This week\" 604800 5 000000 800000\r\n",
            "cou3=Total 999999999 6 000000 800000\r\n", "bgcolor=FFFFFF\r\n", "bocolor=000080\r\n",
        };
        for (int line = 0; line < 31; ++line) {
            text += "; a note the reader never matches, line " + std::to_string(line) + "\r\n";
            if (line % 3 == 2 && line / 3 < 8)
                text += settings[line / 3];
        }
        text += "border=yes\r\n";
        std::string p = bench_path("settings.INI");
        bench_write_file(p, text);
        return p;
    }();
    return path;
}

void BM_settings_whole_file_read(benchmark::State& state)
{
    const std::string& path = settings_path();
    char buffer[16 * 1024];
    for ([[maybe_unused]] auto _ : state) {
        // Read to the end, as any reader of a whole file must: until a read
        // delivers nothing.
        unique_fd fd(sys_open(path.c_str(), O_RDONLY | O_CLOEXEC));
        while (sys_read(fd.get(), buffer, sizeof buffer) > 0)
            benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_settings_whole_file_read);

void BM_read_counter_settings(benchmark::State& state)
{
    const std::string& path = settings_path();
    counter_settings settings{};
    for ([[maybe_unused]] auto _ : state) {
        unique_fd fd(sys_open(path.c_str(), O_RDONLY | O_CLOEXEC));
        counter_settings_defaults(&settings);
        read_counter_settings(fd.get(), &settings, settings_form::main_form);
        benchmark::DoNotOptimize(settings);
    }
    state.counters["border_flag"] = settings.border_flag;
}
BENCHMARK(BM_read_counter_settings);

void BM_read_setting_nine_keys(benchmark::State& state)
{
    const std::string& path = settings_path();
    char value[1024];
    int found = 0;
    for ([[maybe_unused]] auto _ : state) {
        unique_fd fd(sys_open(path.c_str(), O_RDONLY | O_CLOEXEC));
        found = 0;
        for (const char* key : keys)
            found += read_setting(fd.get(), key, value, sizeof value);
        benchmark::DoNotOptimize(value);
    }
    state.counters["found"] = found;
}
BENCHMARK(BM_read_setting_nine_keys);

} // namespace
