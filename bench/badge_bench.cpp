// Drawing the sample settings' badge and encoding it as a GIF, in memory: the
// part of a request that is libgd's.
#include "counter/badge.h"
#include "counter/counter_settings.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <gd.h>

namespace {

struct sample_badge {
    counter_settings settings{};
    counter_definition definitions[3];
    int32_t counts[3] = {17, 342, 123456};

    sample_badge()
    {
        counter_settings_defaults(&settings);
        std::strcpy(settings.header, "Hits");
        std::strcpy(settings.hcolor, "000080");
        std::strcpy(settings.bocolor, "000080");
        settings.border_flag = 1;
        parse_counter_definition("Today 86400 5 000000 800000", &definitions[0]);
        parse_counter_definition("\"This week\" 604800 5 000000 800000", &definitions[1]);
        parse_counter_definition("Total 999999999 6 000000 800000", &definitions[2]);
    }
};

void BM_draw_badge(benchmark::State& state)
{
    sample_badge badge;
    for ([[maybe_unused]] auto _ : state) {
        gdImagePtr image = create_badge_image();
        prepare_counter_badge(image, &badge.settings, badge.definitions);
        draw_counter_texts(image, &badge.settings, badge.definitions, badge.counts);
        benchmark::DoNotOptimize(image->pixels);
        gdImageDestroy(image);
    }
}
BENCHMARK(BM_draw_badge);

void BM_draw_and_encode_badge(benchmark::State& state)
{
    sample_badge badge;
    int size = 0;
    for ([[maybe_unused]] auto _ : state) {
        gdImagePtr image = create_badge_image();
        prepare_counter_badge(image, &badge.settings, badge.definitions);
        draw_counter_texts(image, &badge.settings, badge.definitions, badge.counts);
        void* gif = gdImageGifPtr(image, &size);
        benchmark::DoNotOptimize(size);
        gdFree(gif);
        gdImageDestroy(image);
    }
    state.counters["gif_bytes"] = size;
}
BENCHMARK(BM_draw_and_encode_badge);

} // namespace
