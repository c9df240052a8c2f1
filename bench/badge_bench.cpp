// Drawing the sample settings' badge and encoding it as a GIF, in memory: the
// part of a request that is libgd's.
#include "counter/badge/badge.h"
#include "counter/settings/counter_settings.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <gd.h>
#include <string>

namespace {

// The description is built once from the defaults with three counters and a border, outside the
// timed loops, so only the drawing or encoding is timed; the counts are the values drawn.
struct sample_badge {
    badge_description description{};
    int32_t counts[3] = {17, 342, 123456};

    sample_badge()
    {
        counter_settings settings{};
        counter_settings_defaults(&settings);
        std::strcpy(settings.header, "Hits");
        std::strcpy(settings.hcolor, "000080");
        std::strcpy(settings.bocolor, "000080");
        std::strcpy(settings.cou1, "Today 86400 5 000000 800000");
        std::strcpy(settings.cou2, "\"This week\" 604800 5 000000 800000");
        std::strcpy(settings.cou3, "Total 999999999 6 000000 800000");
        settings.border_flag = 1;
        describe_badge(&settings, &description);
    }
};

void BM_draw_badge(benchmark::State& state)
{
    sample_badge badge;
    for ([[maybe_unused]] auto _ : state) {
        // Each pass makes and destroys its own image, so allocation and freeing are timed too and
        // no pixels carry over between passes.
        gdImagePtr image = create_badge_image();
        prepare_counter_badge(image, &badge.description);
        draw_counter_texts(image, &badge.description, badge.counts);
        // Marks the pixels as used, so the drawing cannot be optimized away.
        benchmark::DoNotOptimize(image->pixels);
        gdImageDestroy(image);
    }
}
BENCHMARK(BM_draw_badge);

void BM_draw_and_encode_badge(benchmark::State& state)
{
    sample_badge badge;
    std::string gif;
    for ([[maybe_unused]] auto _ : state) {
        // clear keeps the string's capacity, so the buffer is reused across passes instead of
        // being freed.
        gif.clear();
        render_counter_badge(&badge.description, badge.counts, &gif);
        benchmark::DoNotOptimize(gif.data());
    }
    // This is the size of the last pass's GIF, all passes drawing the same badge.
    state.counters["gif_bytes"] = static_cast<double>(gif.size());
}
BENCHMARK(BM_draw_and_encode_badge);

} // namespace
