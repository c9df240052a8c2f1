// A bar chart of a page's history, as a value first (what the bars, ticks
// and labels are and where they go, in pixels) and then as a picture: PNG
// drawn with libgd's built-in fonts, or SVG as text. The layout is computed
// once and both pictures draw the same one, so a test can check either
// against it.
//
// What a person needs at a glance: a title (the page) and a line saying what
// is shown (unit, range, total, zone); a y axis from 0 to a round number with
// round ticks and light grid lines; one bar per period, zero periods
// included; x labels under the bars, as many as fit without touching (every
// k-th bar). Texts are a visitor's bytes (the page id): the PNG shows bytes
// outside printable ASCII as '?', the SVG escapes them (text_escape.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct chart_bar {
    std::string label; // the period, "2024-03-31"
    uint64_t value = 0;
};

struct bar_chart {
    std::string title;
    std::string subtitle;
    std::vector<chart_bar> bars;
    int width = 800;  // grows when the bars need more room
    int height = 360;
};

// At most this many bars in one chart; history gives a longer list as text.
inline constexpr size_t chart_bar_limit = 2000;

struct chart_rect {
    int x0, y0, x1, y1; // inclusive corners; a bar of height 0 has y0 = y1 + 1
};

struct chart_tick {
    uint64_t value;
    int y;
    std::string text;
};

struct chart_label {
    std::string text;
    int x; // left edge of the text
    int y; // top edge
};

struct chart_layout {
    int width = 0;
    int height = 0;
    chart_rect plot{};              // the area of the bars; the axes run along its left and bottom
    std::vector<chart_rect> bars;   // one per bar, in order
    std::vector<chart_tick> ticks;  // from 0 up to axis_max
    std::vector<chart_label> x_labels;
    uint64_t axis_max = 1;
    int char_width = 6;   // the text cell of the labels
    int char_height = 13;
};

// The round step between ticks for values up to `max_value` (1, 2 or 5 times
// a power of ten), giving at most `most_ticks` steps.
uint64_t tick_step(uint64_t max_value, int most_ticks);
chart_layout lay_out_chart(const bar_chart& chart);

// SVG 1.1 text; bars are <rect class="bar"> carrying data-value and a
// tooltip.
std::string chart_svg(const bar_chart& chart);
// PNG bytes in `png`; false with `error` when libgd cannot make it.
bool chart_png(const bar_chart& chart, std::string* png, std::string* error);

// Colours shared by both pictures (RRGGBB).
inline constexpr uint32_t chart_background = 0xFFFFFF;
inline constexpr uint32_t chart_bar_color = 0x3465A4;
inline constexpr uint32_t chart_grid_color = 0xDDDDDD;
inline constexpr uint32_t chart_axis_color = 0x555555;
inline constexpr uint32_t chart_text_color = 0x222222;
