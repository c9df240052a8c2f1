/*
 * Computes a bar chart's layout in pixels and draws it either as SVG text or as a libgd PNG.
 * `lay_out_chart` is the only place where positions are decided: both `chart_svg` and `chart_png`
 * call it and only read its rectangles, ticks and labels, so the two pictures match. The layout
 * first rounds the y axis up to a multiple of a round tick step, then sizes the margins from the
 * widest tick text, then splits the plot width evenly among the bars, and last thins out the x
 * labels so they do not touch.
 */
#include "admin/chart.h"

#include "admin/text_escape.h"

#include <algorithm>
#include <cstdio>
#include <gd.h>
#include <gdfontmb.h>
#include <gdfonts.h>
#include <memory>

namespace {

constexpr int margin = 10;
constexpr int title_height = 13;
// The plot is never narrower than this, however small a width the caller asks for.
constexpr int least_plot_width = 480;
// Each bar gets at least this many pixels of slot, so many bars widen the image: 2000 bars need a
// plot 4000 pixels wide.
constexpr int least_bar_slot = 2;
constexpr int most_ticks = 6;

// Assumes a fixed-width font and counts bytes, so each byte of a multi-byte UTF-8 character counts
// as a full cell.
int text_width(const std::string& text, int char_width)
{
    return static_cast<int>(text.size()) * char_width;
}

// Eight bytes hold '#', six hex digits and the terminating NUL.
std::string hex_color(uint32_t color)
{
    char text[8];
    (void)std::snprintf(text, sizeof text, "#%06X", color);
    return text;
}

// For libgd's 8-bit fonts: printable ASCII only.
std::string ascii_only(const std::string& text)
{
    std::string out = text;
    for (char& c : out) {
        // Where `char` is signed, bytes of 0x80 and above are negative and fall under the first
        // test; where it is unsigned they fall under the second. Either way they become '?'.
        if (c < 0x20 || c > 0x7E)
            c = '?';
    }
    return out;
}

} // namespace

// Tries 1, 2 and 5 times each power of ten in turn and returns the first step that covers
// `max_value` in no more than `steps` steps. For a max of 37 and 6 ticks, 1, 2 and 5 need 37, 19
// and 8 steps, and 10 needs 4, so the step is 10. A count below 1 is treated as 1.
uint64_t tick_step(uint64_t max_value, int most_ticks_wanted)
{
    const uint64_t steps = static_cast<uint64_t>(std::max(1, most_ticks_wanted));
    uint64_t power = 1;
    for (;;) {
        for (uint64_t factor : {1, 2, 5}) {
            const uint64_t step = factor * power;
            if ((max_value + step - 1) / step <= steps)
                return step;
        }
        power *= 10;
    }
}

chart_layout lay_out_chart(const bar_chart& chart)
{
    chart_layout layout;
    const int cw = layout.char_width;
    const int ch = layout.char_height;
    uint64_t greatest = 0;
    for (const chart_bar& bar : chart.bars)
        greatest = std::max(greatest, bar.value);
    // An empty chart, or one of all zeros, is laid out as if its greatest value were 1, which
    // gives a step of 1.
    const uint64_t step = tick_step(std::max<uint64_t>(greatest, 1), most_ticks);
    // Rounds the greatest value up to a whole number of steps, at least one: 37 with a step of 10
    // gives an axis to 40.
    layout.axis_max = std::max<uint64_t>(1, (greatest + step - 1) / step) * step;

    int widest_tick = 0;
    // The widest tick text sets the left margin, so bigger counts push the plot to the right.
    for (uint64_t value = 0; value <= layout.axis_max; value += step)
        widest_tick = std::max(widest_tick, text_width(std::to_string(value), cw));

    // `n` is at least 1 so that the slot arithmetic below never divides by zero when there are no
    // bars.
    const int n = static_cast<int>(std::max<size_t>(chart.bars.size(), 1));
    const int left = margin + widest_tick + 8;
    const int right = margin + 10;
    // Room above the plot holds the title, the subtitle line and the gaps around them.
    const int top = margin + title_height + 4 + ch + 12;
    const int bottom = 6 + ch + margin;
    // The plot takes the largest of the minimum width, what is left of the requested width after
    // the margins, and two pixels per bar.
    const int plot_width = std::max({least_plot_width, chart.width - left - right, n * least_bar_slot});
    layout.width = left + plot_width + right;
    // The height is raised when needed so the plot is always at least 100 pixels tall.
    layout.height = std::max(chart.height, top + bottom + 100);
    layout.plot = {left, top, left + plot_width - 1, layout.height - bottom - 1};
    const int plot_height = layout.plot.y1 - layout.plot.y0 + 1;
    const int baseline = layout.plot.y1; // the x axis; bars stand on the row above it

    for (uint64_t value = 0; value <= layout.axis_max; value += step) {
        // Scales to `plot_height - 1`, so tick 0 lands on the baseline and `axis_max` lands on
        // `plot.y0`, the top row of the plot.
        const int y = baseline - static_cast<int>(value * static_cast<uint64_t>(plot_height - 1) / layout.axis_max);
        layout.ticks.push_back({value, y, std::to_string(value)});
    }

    // Slot edges come from integer division of the plot width, so the slots differ by at most one
    // pixel and the last ends exactly at the plot's right edge. The 64-bit product keeps `i *
    // plot_width` from overflowing.
    const auto slot_left = [&](int i) { return left + static_cast<int>(static_cast<int64_t>(i) * plot_width / n); };
    for (size_t i = 0; i < chart.bars.size(); ++i) {
        const int x0 = slot_left(static_cast<int>(i));
        const int x1 = slot_left(static_cast<int>(i) + 1) - 1;
        const int slot = x1 - x0 + 1;
        // The gap is a fifth of the slot from 5 pixels up, one pixel for slots of 3 or 4, and none
        // below that. A 10-pixel slot has a 2-pixel gap, with one pixel taken from each side.
        const int gap = slot >= 5 ? slot / 5 : (slot >= 3 ? 1 : 0);
        // Adding half of `axis_max` rounds the height to the nearest pixel. A value of 0 gives
        // height 0, and with it `y0 = baseline` and `y1 = baseline - 1`.
        const int height = static_cast<int>((chart.bars[i].value * static_cast<uint64_t>(plot_height - 1) +
                                             layout.axis_max / 2) /
                                            layout.axis_max);
        layout.bars.push_back({x0 + gap / 2, baseline - height, x1 - (gap - gap / 2), baseline - 1});
    }

    // Every k-th bar gets its label, k as small as keeps them apart.
    if (!chart.bars.empty()) {
        size_t longest = 0;
        for (const chart_bar& bar : chart.bars)
            longest = std::max(longest, bar.label.size());
        // Each label needs its own width plus two cells of space. With 10-character labels that is
        // 72 pixels, and 365 bars on a 750-pixel plot give ceil(72 * 365 / 750) = 36, so every
        // 36th bar is labelled.
        const int label_room = static_cast<int>(longest) * cw + 2 * cw;
        const int every = std::max(1, (label_room * n + plot_width - 1) / plot_width);
        // `n` equals the number of bars here, because the chart is known not to be empty.
        for (int i = 0; i < n; i += every) {
            const std::string& text = chart.bars[static_cast<size_t>(i)].label;
            const int centre = (slot_left(i) + slot_left(i + 1)) / 2;
            int x = centre - text_width(text, cw) / 2;
            // Keeps the first and last labels from running past the image's edges.
            x = std::clamp(x, 1, layout.width - text_width(text, cw) - 1);
            layout.x_labels.push_back({text, x, baseline + 6});
        }
    }
    return layout;
}

// Texts that can hold a visitor's bytes (title, subtitle, bar labels) are HTML-escaped. Tick texts
// are only digits and go in as they are.
std::string chart_svg(const bar_chart& chart)
{
    const chart_layout layout = lay_out_chart(chart);
    const int cw = layout.char_width;
    std::string svg;
    const auto add = [&svg](const std::string& text) { svg += text; };
    const auto number = [](int value) { return std::to_string(value); };
    add("<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + number(layout.width) +
        "\" height=\"" + number(layout.height) + "\" viewBox=\"0 0 " + number(layout.width) + " " +
        number(layout.height) + "\" font-family=\"DejaVu Sans Mono, monospace\" font-size=\"10\">\n");
    add("<title>" + html_escaped(chart.title + " - " + chart.subtitle) + "</title>\n");
    add("<rect width=\"" + number(layout.width) + "\" height=\"" + number(layout.height) + "\" fill=\"" +
        hex_color(chart_background) + "\"/>\n");
    add("<text x=\"" + number(margin) + "\" y=\"" + number(margin + title_height - 2) +
        "\" font-size=\"13\" font-weight=\"bold\" fill=\"" + hex_color(chart_text_color) + "\">" +
        html_escaped(chart.title) + "</text>\n");
    add("<text x=\"" + number(margin) + "\" y=\"" + number(margin + title_height + 4 + layout.char_height - 3) +
        "\" fill=\"" + hex_color(chart_text_color) + "\">" + html_escaped(chart.subtitle) + "</text>\n");
    for (const chart_tick& tick : layout.ticks) {
        add("<line x1=\"" + number(layout.plot.x0) + "\" y1=\"" + number(tick.y) + "\" x2=\"" +
            number(layout.plot.x1) + "\" y2=\"" + number(tick.y) + "\" stroke=\"" + hex_color(chart_grid_color) +
            "\"/>\n");
        add("<text class=\"tick\" x=\"" + number(layout.plot.x0 - 6) + "\" y=\"" + number(tick.y + 4) +
            "\" text-anchor=\"end\" fill=\"" + hex_color(chart_text_color) + "\">" + tick.text + "</text>\n");
    }
    for (size_t i = 0; i < layout.bars.size(); ++i) {
        const chart_rect& bar = layout.bars[i];
        // A zero-value bar comes out with height 0: it draws nothing but still carries its
        // data-value and tooltip.
        const int height = bar.y1 - bar.y0 + 1;
        add("<rect class=\"bar\" x=\"" + number(bar.x0) + "\" y=\"" + number(bar.y0) + "\" width=\"" +
            number(bar.x1 - bar.x0 + 1) + "\" height=\"" + number(height) + "\" fill=\"" +
            hex_color(chart_bar_color) + "\" data-value=\"" + std::to_string(chart.bars[i].value) + "\"><title>" +
            html_escaped(chart.bars[i].label) + ": " + std::to_string(chart.bars[i].value) + "</title></rect>\n");
    }
    add("<line x1=\"" + number(layout.plot.x0) + "\" y1=\"" + number(layout.plot.y0) + "\" x2=\"" +
        number(layout.plot.x0) + "\" y2=\"" + number(layout.plot.y1) + "\" stroke=\"" + hex_color(chart_axis_color) +
        "\"/>\n");
    add("<line x1=\"" + number(layout.plot.x0) + "\" y1=\"" + number(layout.plot.y1) + "\" x2=\"" +
        number(layout.plot.x1) + "\" y2=\"" + number(layout.plot.y1) + "\" stroke=\"" + hex_color(chart_axis_color) +
        "\"/>\n");
    for (const chart_label& label : layout.x_labels) {
        // The layout gives a label's left edge and top. SVG is given the centre with text-anchor
        // middle, and a baseline `char_height - 3` below the top.
        add("<text class=\"label\" x=\"" + number(label.x + text_width(label.text, cw) / 2) + "\" y=\"" +
            number(label.y + layout.char_height - 3) + "\" text-anchor=\"middle\" fill=\"" +
            hex_color(chart_text_color) + "\">" + html_escaped(label.text) + "</text>\n");
    }
    add("</svg>\n");
    return svg;
}

// Builds a palette image; the `unique_ptr` frees it with `gdImageDestroy` on every return path.
bool chart_png(const bar_chart& chart, std::string* png, std::string* error)
{
    const chart_layout layout = lay_out_chart(chart);
    const std::unique_ptr<gdImage, void (*)(gdImagePtr)> image(gdImageCreate(layout.width, layout.height),
                                                               gdImageDestroy);
    if (!image) {
        *error = "cannot make a chart image of " + std::to_string(layout.width) + "x" +
                 std::to_string(layout.height) + " pixels";
        return false;
    }
    gdImagePtr im = image.get();
    const auto allocate = [im](uint32_t rgb) {
        return gdImageColorAllocate(im, static_cast<int>(rgb >> 16), static_cast<int>(rgb >> 8 & 0xFF),
                                    static_cast<int>(rgb & 0xFF));
    };
    // libgd fills a palette image with the first colour allocated, so the background must be
    // allocated before any other colour.
    const int background = allocate(chart_background); // the first colour fills the image
    const int bar_color = allocate(chart_bar_color);
    const int grid = allocate(chart_grid_color);
    const int axis = allocate(chart_axis_color);
    const int text = allocate(chart_text_color);
    (void)background;
    gdFontPtr small = gdFontGetSmall();
    gdFontPtr bold = gdFontGetMediumBold();
    const auto draw_text = [im](gdFontPtr font, int x, int y, const std::string& s, int color) {
        std::string ascii = ascii_only(s);
        gdImageString(im, font, x, y, reinterpret_cast<unsigned char*>(ascii.data()), color);
    };
    draw_text(bold, margin, margin, chart.title, text);
    draw_text(small, margin, margin + title_height + 4, chart.subtitle, text);
    for (const chart_tick& tick : layout.ticks) {
        // The zero tick lies on the x axis, so it gets no grid line.
        if (tick.value != 0)
            gdImageLine(im, layout.plot.x0 + 1, tick.y, layout.plot.x1, tick.y, grid);
        gdImageLine(im, layout.plot.x0 - 4, tick.y, layout.plot.x0, tick.y, axis);
        // Tick texts are right-aligned against the axis by subtracting their width, and centred on
        // the tick vertically.
        draw_text(small, layout.plot.x0 - 6 - static_cast<int>(tick.text.size()) * layout.char_width,
                  tick.y - layout.char_height / 2, tick.text, text);
    }
    for (const chart_rect& bar : layout.bars) {
        // Zero-value bars have `y0` one row below `y1` and are skipped, since a filled rectangle
        // would still paint a row.
        if (bar.y0 <= bar.y1)
            gdImageFilledRectangle(im, bar.x0, bar.y0, bar.x1, bar.y1, bar_color);
    }
    // The axes are drawn after the bars so the bars do not cover them.
    gdImageLine(im, layout.plot.x0, layout.plot.y0, layout.plot.x0, layout.plot.y1, axis);
    gdImageLine(im, layout.plot.x0, layout.plot.y1, layout.plot.x1, layout.plot.y1, axis);
    for (const chart_label& label : layout.x_labels)
        draw_text(small, label.x, label.y, label.text, text);

    int size = 0;
    // libgd returns a buffer of its own, which is copied into `png` and then released with
    // `gdFree`.
    void* bytes = gdImagePngPtr(im, &size);
    if (bytes == nullptr || size <= 0) {
        *error = "cannot encode the chart as PNG";
        return false;
    }
    png->assign(static_cast<const char*>(bytes), static_cast<size_t>(size));
    gdFree(bytes);
    return true;
}
