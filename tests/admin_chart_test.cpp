// The chart as a layout, and both of its pictures checked against it: the
// PNG decoded pixel by pixel, the SVG's bars read back from its text.
#include "admin/chart.h"
#include "admin/report.h"

#include <gd.h>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

bar_chart sample_chart(const std::vector<uint64_t>& values)
{
    bar_chart chart;
    chart.title = "home";
    chart.subtitle = "hits per day";
    for (size_t i = 0; i < values.size(); ++i)
        chart.bars.push_back({"2024-01-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1), values[i]});
    return chart;
}

} // namespace

// The rows fit the smallest step of 1, 2 or 5 times a power of ten for which max / step, rounded
// up, is at most 6 steps. For 13, a step of 2 would need 7, so the step is 5. For 121, 20 would
// need 7, so 50. For 1234567, 200000 would need 7, so 500000.
TEST(Chart, RoundTickSteps)
{
    struct row {
        uint64_t max;
        uint64_t step;
    };
    // Each row pairs an axis maximum with the step expected when 6 is passed as the second
    // argument.
    const std::vector<row> rows = {{1, 1}, {5, 1}, {6, 1}, {7, 2}, {12, 2}, {13, 5}, {30, 5}, {31, 10},
                                   {100, 20}, {101, 20}, {121, 50}, {999, 200}, {1234567, 500000}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.max);
        EXPECT_EQ(tick_step(r.max, 6), r.step);
    }
}

TEST(Chart, LayoutOfBarsTicksAndLabels)
{
    const std::vector<uint64_t> values = {0, 3, 17, 40, 7, 40, 1};
    const bar_chart chart = sample_chart(values);
    const chart_layout layout = lay_out_chart(chart);
    ASSERT_EQ(layout.bars.size(), values.size());
    EXPECT_EQ(layout.axis_max, 40u); // step 10: 0, 10, 20, 30, 40
    ASSERT_EQ(layout.ticks.size(), 5u);
    // The first tick, value 0, sits on plot.y1 and the last, the maximum, on plot.y0, so y grows
    // downward and y1 is the baseline.
    EXPECT_EQ(layout.ticks.front().y, layout.plot.y1);
    EXPECT_EQ(layout.ticks.back().y, layout.plot.y0);
    const int full = layout.plot.y1 - layout.plot.y0; // pixels of the axis maximum
    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(i);
        const chart_rect& bar = layout.bars[i];
        // Rectangle bounds are inclusive, hence the + 1, and a zero bar has y0 = y1 + 1 and height
        // 0. With full = 200, the bar for 17 should be 17 * 200 / 40 = 85 pixels, within half a
        // pixel for rounding.
        const int height = bar.y1 - bar.y0 + 1;
        EXPECT_NEAR(height, static_cast<double>(values[i]) * full / 40.0, 0.5);
        // Every bar stands on the row just above the axis line at plot.y1.
        EXPECT_EQ(bar.y1, layout.plot.y1 - 1);
        EXPECT_GE(bar.x0, layout.plot.x0);
        EXPECT_LE(bar.x1, layout.plot.x1);
        if (i > 0) {
            EXPECT_GT(bar.x0, layout.bars[i - 1].x1) << "bars do not touch";
        }
    }
    // Seven bars have room for every label.
    EXPECT_EQ(layout.x_labels.size(), values.size());
}

TEST(Chart, LabelsNeverOverlapAndTheWidthGrowsForManyBars)
{
    // Runs from one bar to 2000 bars, all of value 5. For 2000 bars the plot must be at least 4000
    // pixels wide, so layout.width may exceed chart.width rather than letting bars share pixels.
    for (size_t n : {1u, 10u, 60u, 365u, 2000u}) {
        SCOPED_TRACE(n);
        const bar_chart chart = sample_chart(std::vector<uint64_t>(n, 5));
        const chart_layout layout = lay_out_chart(chart);
        EXPECT_GE(layout.width, chart.width);
        EXPECT_GE(layout.plot.x1 - layout.plot.x0 + 1, static_cast<int>(n) * 2) << "at least 2 pixels a bar";
        ASSERT_FALSE(layout.x_labels.empty());
        for (size_t i = 1; i < layout.x_labels.size(); ++i) {
            const chart_label& before = layout.x_labels[i - 1];
            // A label spans its character count times char_width pixels from its x. The next label
            // must start strictly beyond that end, so with many bars only some labels can be kept.
            const int before_end = before.x + static_cast<int>(before.text.size()) * layout.char_width;
            EXPECT_GT(layout.x_labels[i].x, before_end) << "label " << i;
        }
        // Every label that is kept also lies wholly within the image.
        for (const chart_label& label : layout.x_labels) {
            EXPECT_GE(label.x, 0);
            EXPECT_LE(label.x + static_cast<int>(label.text.size()) * layout.char_width, layout.width);
        }
    }
}

TEST(Chart, PngShowsEachBarInProportionToItsValue)
{
    // The largest value 30 is exactly six steps of 5, so the axis maximum is 30, which is the
    // divisor below.
    const std::vector<uint64_t> values = {5, 0, 12, 30, 8, 21, 30, 2};
    const bar_chart chart = sample_chart(values);
    std::string png;
    std::string error;
    ASSERT_TRUE(chart_png(chart, &png, &error)) << error;
    // The deleter frees the decoded image on every way out of the test, including the early return
    // of a failed ASSERT. gdImageCreateFromPngPtr gives null for bytes it cannot decode, and the
    // next line catches that.
    const std::unique_ptr<gdImage, void (*)(gdImagePtr)> image(
        gdImageCreateFromPngPtr(static_cast<int>(png.size()), png.data()), gdImageDestroy);
    ASSERT_TRUE(image);
    const chart_layout layout = lay_out_chart(chart);
    ASSERT_EQ(gdImageSX(image.get()), layout.width);
    ASSERT_EQ(gdImageSY(image.get()), layout.height);
    // Packs the pixel's red, green and blue into 0xRRGGBB through gdImageRed and its siblings, so
    // the comparison works whether the PNG decodes to a palette or to true colour.
    const auto is_bar = [&](int x, int y) {
        const int c = gdImageGetPixel(image.get(), x, y);
        const uint32_t rgb = static_cast<uint32_t>(gdImageRed(image.get(), c)) << 16 |
                             static_cast<uint32_t>(gdImageGreen(image.get(), c)) << 8 |
                             static_cast<uint32_t>(gdImageBlue(image.get(), c));
        return rgb == chart_bar_color;
    };
    // The bar colour in the plot area, column by column of each bar, is the
    // bar's height; outside the bars the plot has none.
    const int full = layout.plot.y1 - layout.plot.y0;
    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(i);
        const chart_rect& bar = layout.bars[i];
        for (int x = bar.x0; x <= bar.x1; ++x) {
            int filled = 0;
            // The row at plot.y1 is left out because bars end one row above it, so only bar pixels
            // are counted.
            for (int y = layout.plot.y0; y < layout.plot.y1; ++y)
                filled += is_bar(x, y) ? 1 : 0;
            // ASSERT stops at the first wrong column instead of reporting every column of a bad
            // bar.
            ASSERT_NEAR(filled, static_cast<double>(values[i]) * full / 30.0, 0.5) << "column " << x;
        }
    }
    // Checks every pixel against every bar; a bar-coloured pixel outside all bar rectangles counts
    // as stray.
    int stray = 0;
    for (int y = 0; y < layout.height; ++y) {
        for (int x = 0; x < layout.width; ++x) {
            bool inside = false;
            for (const chart_rect& bar : layout.bars)
                inside = inside || (x >= bar.x0 && x <= bar.x1 && y >= bar.y0 && y <= bar.y1);
            stray += !inside && is_bar(x, y) ? 1 : 0;
        }
    }
    EXPECT_EQ(stray, 0);
    // Title, ticks and labels are drawn: dark pixels above and below the plot.
    int text_pixels = 0;
    for (int y = 0; y < layout.height; ++y) {
        for (int x = 0; x < layout.width; ++x) {
            const int c = gdImageGetPixel(image.get(), x, y);
            // Pixels whose red channel is 0x22 are counted as the dark ink of the texts. More than
            // 500 of them shows that text was drawn, without checking its shapes.
            text_pixels += gdImageRed(image.get(), c) == 0x22 ? 1 : 0;
        }
    }
    EXPECT_GT(text_pixels, 500);
}

TEST(Chart, SvgBarsReadBackAndTextsAreEscaped)
{
    // The largest value 9 gets step 2, since a step of 1 would need 9 steps. That gives an axis
    // maximum of 10, the divisor below.
    const std::vector<uint64_t> values = {4, 0, 9, 2};
    bar_chart chart = sample_chart(values);
    // The title holds each character that markup must escape, and a byte 0xFF that is not valid
    // UTF-8.
    chart.title = "<b>&\"page\xFF";
    const std::string svg = chart_svg(chart);
    // rfind at position 0 is a prefix test: the text must start with the svg element.
    EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
    // The 0xFF byte must come out as U+FFFD, whose UTF-8 bytes are EF BF BD.
    EXPECT_NE(svg.find("&lt;b&gt;&amp;&quot;page\xEF\xBF\xBD"), std::string::npos);
    EXPECT_EQ(svg.find("<b>"), std::string::npos);
    // Captures x, y, width, height and data-value of each bar in document order. [^>]* lets other
    // attributes stand between height and data-value but keeps the match inside one tag.
    const std::regex bar_pattern("<rect class=\"bar\" x=\"(\\d+)\" y=\"(\\d+)\" width=\"(\\d+)\" "
                                 "height=\"(\\d+)\"[^>]*data-value=\"(\\d+)\"");
    std::vector<int> heights;
    std::vector<uint64_t> read_values;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), bar_pattern); it != std::sregex_iterator(); ++it) {
        heights.push_back(std::stoi((*it)[4]));
        read_values.push_back(std::stoull((*it)[5]));
    }
    // The data-value attributes give back the input values in order, the zero bar included.
    EXPECT_EQ(read_values, values);
    const chart_layout layout = lay_out_chart(chart);
    const int full = layout.plot.y1 - layout.plot.y0;
    ASSERT_EQ(heights.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_NEAR(heights[i], static_cast<double>(values[i]) * full / 10.0, 0.5) << i;
}

TEST(Report, HtmlIsSelfContainedAndEscapesPageIds)
{
    report_document report;
    report.generated = "2024-01-01 12:00:00";
    report.settings_path = "/etc/pembrix.INI";
    report.zone = "Europe/Prague";
    report_page page;
    // The page id carries markup that would run as HTML and an invalid UTF-8 byte; both must come
    // out as plain text.
    page.id = "<img src=x onerror=alert(1)>\xFF";
    page.total = 1234567;
    page.windows[0] = {"Today", 86400, 5};
    page.windows[1] = {"\"week\"", 604800, 50};
    // An empty label is expected to show as "window 3", the window's position counted from one.
    page.windows[2] = {"", 999999999, 1234567};
    page.last_hit = 1704106800;
    page.log_bytes = 4938268;
    page.chart_file = "chart-1.png";
    page.chart_width = 800;
    page.chart_height = 280;
    page.chart_note = "hits per day";
    report.pages.push_back(page);
    const std::string html = report_html(report);
    EXPECT_EQ(html.find("<img src=x"), std::string::npos);
    EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;\xEF\xBF\xBD"), std::string::npos);
    // The total must appear with thousands separators.
    EXPECT_NE(html.find("1,234,567"), std::string::npos);
    EXPECT_NE(html.find("&quot;week&quot;"), std::string::npos);
    EXPECT_NE(html.find("window 3"), std::string::npos);
    EXPECT_NE(html.find("<img src=\"chart-1.png\" width=\"800\" height=\"280\""), std::string::npos);
    // Nothing from elsewhere, and nothing that runs.
    EXPECT_EQ(html.find("<script"), std::string::npos);
    // No absolute or scheme-relative link may appear; the check for // also rejects that sequence
    // anywhere in the text.
    EXPECT_EQ(html.find("http:"), std::string::npos);
    EXPECT_EQ(html.find("https:"), std::string::npos);
    EXPECT_EQ(html.find("//"), std::string::npos);
}

TEST(Report, WindowTexts)
{
    // The rows expect whole days and whole hours named as such, singular for one, other spans in
    // seconds, and 999999999 shown as all time.
    EXPECT_EQ(window_text(86400), "1 day");
    EXPECT_EQ(window_text(604800), "7 days");
    EXPECT_EQ(window_text(3600), "1 hour");
    EXPECT_EQ(window_text(7200), "2 hours");
    EXPECT_EQ(window_text(90), "90 s");
    EXPECT_EQ(window_text(999999999), "all time");
    EXPECT_EQ(window_text(0), "0 s");
}
