/*
 * Checks the counter badge's drawing and its GIF encoding. Each badge is built by calling
 * create_badge_image, prepare_counter_badge and draw_counter_texts in that order. It is then
 * compared index by index with a reference that gd's own string drawing paints on a 160x40 image
 * whose palette is copied from the badge. The expected positions follow from gd's tiny font being
 * 5 pixels wide and the small font 6 by 13. GIF tests read the stream's header bytes, decode it
 * back with gd, and require the one-call render functions to give the same bytes as the
 * step-by-step path.
 */
#include "counter/badge/badge.h"

#include "tests/support/process.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gdfonts.h>
#include <gdfontt.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Lets image_ptr free a gd image with gdImageDestroy when it leaves scope; a pointer taken out
// with release() is no longer freed by it.
struct image_deleter {
    void operator()(gdImagePtr image) const { gdImageDestroy(image); }
};
using image_ptr = std::unique_ptr<gdImage, image_deleter>;

// The defaulted == lets EXPECT_EQ compare single palette entries and whole vectors of them.
struct rgb {
    int r, g, b;
    bool operator==(const rgb&) const = default;
};

rgb palette_entry(gdImagePtr image, int index)
{
    return {gdImageRed(image, index), gdImageGreen(image, index), gdImageBlue(image, index)};
}

// The description of a badge with the default settings and empty counter lines.
badge_description default_description()
{
    // Settings get their defaults first; describe_badge then turns them into the description the
    // drawing functions read.
    counter_settings settings{};
    counter_settings_defaults(&settings);
    badge_description description{};
    describe_badge(&settings, &description);
    return description;
}

struct badge_input {
    // Each badge_input starts from a fresh default description and all three counts at zero.
    badge_description description = default_description();
    std::array<int32_t, 3> counts{};
};

image_ptr counter_badge(const badge_input& in)
{
    // prepare_counter_badge lays down the palette, background and border, and draw_counter_texts
    // then writes the texts over them.
    image_ptr image(create_badge_image());
    prepare_counter_badge(image.get(), &in.description);
    draw_counter_texts(image.get(), &in.description, in.counts.data());
    return image;
}

image_ptr error_badge()
{
    image_ptr image(create_badge_image());
    draw_error_word(image.get());
    return image;
}

// What one line of the badge should show, and where, as the reference draws it.
struct expected_line {
    std::string label;
    std::string count;
    int count_x;
};

// The badge as it should look, drawn independently with gd's own string
// drawing: 14 entries copied from the badge's palette, background fill and the
// expected texts at the expected places (codes the badge skips are spaces here).
image_ptr reference_badge(gdImagePtr badge, const std::string& header, int header_x,
                          const std::array<expected_line, 3>& lines)
{
    // Copying the palette in order gives both images the same indices, so pixels can be compared
    // as indices. The indices follow the order checked in PaletteOrderAndColours: 6 is the
    // background and 5 the header. For line k the label is 8 + 2k and the number 9 + 2k, drawn at
    // y 13 + 8k, which is 13, 21 and 29.
    image_ptr reference(gdImageCreate(160, 40));
    for (int i = 0; i < gdImageColorsTotal(badge); ++i) {
        rgb c = palette_entry(badge, i);
        gdImageColorAllocate(reference.get(), c.r, c.g, c.b);
    }
    // A new gd palette image holds index 0 everywhere, so a fill from the corner repaints it all
    // with the background.
    gdImageFill(reference.get(), 0, 0, 6);
    // gdImageString takes a non-const unsigned char pointer, hence the writable copies.
    std::string h = header;
    gdImageString(reference.get(), gdFontGetSmall(), header_x, 2, reinterpret_cast<unsigned char*>(h.data()), 5);
    for (int k = 0; k < 3; ++k) {
        std::string label = lines[k].label, count = lines[k].count;
        gdImageString(reference.get(), gdFontGetTiny(), 8, 13 + 8 * k, reinterpret_cast<unsigned char*>(label.data()),
                      8 + 2 * k);
        gdImageString(reference.get(), gdFontGetTiny(), lines[k].count_x, 13 + 8 * k,
                      reinterpret_cast<unsigned char*>(count.data()), 9 + 2 * k);
    }
    return reference;
}

// Pixels that differ, as "(x,y) got/want" texts, so a failure shows where.
std::vector<std::string> differing_pixels(gdImagePtr got, gdImagePtr want)
{
    std::vector<std::string> out;
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 160; ++x) {
            int g = gdImageGetPixel(got, x, y), w = gdImageGetPixel(want, x, y);
            // Only the first 10 differences are kept so a failure stays readable; an empty result
            // means every pixel index matches.
            if (g != w && out.size() < 10)
                out.push_back("(" + std::to_string(x) + "," + std::to_string(y) + ") " + std::to_string(g) + "/" +
                              std::to_string(w));
        }
    }
    return out;
}

int pixels_of_index(gdImagePtr image, int index)
{
    int n = 0;
    for (int y = 0; y < gdImageSY(image); ++y) {
        for (int x = 0; x < gdImageSX(image); ++x)
            n += gdImageGetPixel(image, x, y) == index;
    }
    return n;
}

// With the default description a count of 0 is the single digit 0 at x 147, which ends at 152 in
// 5-pixel cells; labels are empty.
const std::array<expected_line, 3> zero_counts = {
    expected_line{"", "0", 147}, expected_line{"", "0", 147}, expected_line{"", "0", 147}};

// Runs `encode_badge_gif` after some bytes already in the output; the GIF bytes.
std::string encoded_gif(gdImagePtr image, int* result)
{
    std::string out = "before";
    *result = encode_badge_gif(image, &out);
    EXPECT_EQ(out.substr(0, 6), "before");
    // The GIF is everything after the 6-byte prefix; min keeps substr in range if the output were
    // shorter.
    return out.substr(std::min<size_t>(6, out.size()));
}

// The colour table and transparent index as the GIF stream itself states them.
struct gif_facts {
    std::string signature;
    int width = 0, height = 0;
    std::vector<rgb> colour_table;
    int transparent = -1;
};

// Bytes 6 to 9 hold width and height, little-endian. Bit 7 of byte 10 flags a global colour table
// of 1 << (n + 1) entries, where n is its low three bits, and the table starts at byte 13. With n
// = 3 the table holds 16 entries of 3 bytes, so pos ends at 13 + 48 = 61.
gif_facts read_gif_facts(const std::string& gif)
{
    gif_facts facts;
    // byte returns 0 past the end, so a short stream yields zeros instead of reading beyond the
    // string.
    auto byte = [&gif](size_t i) { return i < gif.size() ? static_cast<unsigned char>(gif[i]) : 0; };
    facts.signature = gif.substr(0, 6);
    facts.width = byte(6) | byte(7) << 8;
    facts.height = byte(8) | byte(9) << 8;
    size_t pos = 13;
    if (byte(10) & 0x80) {
        size_t entries = size_t{1} << ((byte(10) & 7) + 1);
        for (size_t i = 0; i < entries; ++i, pos += 3)
            facts.colour_table.push_back({byte(pos), byte(pos + 1), byte(pos + 2)});
    }
    // A graphic control extension before the image names the transparent index.
    if (byte(pos) == 0x21 && byte(pos + 1) == 0xF9 && (byte(pos + 3) & 1))
        facts.transparent = byte(pos + 6);
    return facts;
}

// The five colours every badge palette begins with here, in index order; index 0 is the
// transparent one.
const std::vector<rgb> base_palette = {{255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 0, 0}};

// Encodes the badge through `encode_badge_gif`, checks the stream's signature,
// size, leading colour table entries and transparent index, and decodes it.
image_ptr written_gif(image_ptr badge, const std::vector<rgb>& palette)
{
    int result = -5;
    std::string gif = encoded_gif(badge.release(), &result);
    EXPECT_EQ(result, 0);
    gif_facts facts = read_gif_facts(gif);
    EXPECT_EQ(facts.signature, "GIF89a");
    EXPECT_EQ(facts.width, 160);
    EXPECT_EQ(facts.height, 40);
    // The table's size is a power of two and can exceed the palette, so only its leading entries
    // are compared. A shorter table is left whole and fails the comparison.
    if (facts.colour_table.size() >= palette.size())
        facts.colour_table.resize(palette.size());
    EXPECT_EQ(facts.colour_table, palette);
    EXPECT_EQ(facts.transparent, 0);
    // A null decode fails the callers' ASSERT_TRUE before any pixel is compared.
    image_ptr decoded(gdImageCreateFromGifPtr(static_cast<int>(gif.size()), gif.data()));
    if (decoded) {
        EXPECT_FALSE(gdImageGetInterlaced(decoded.get()));
    }
    return decoded;
}

} // namespace

TEST(FormatCount, Table)
{
    struct row {
        int32_t count, digits;
        const char* text;
    };
    // Among these rows, widths 5 and 6 pad with zeros, while 0, -1, 7 and 9 leave the digits as
    // they are. A number longer than its width is never cut: 1234567 at width 3 keeps all seven
    // digits.
    const row rows[] = {
        {42, 5, "00042"},   {42, 0, "42"},   {42, 9, "42"},      {42, -1, "42"},   {42, 7, "42"},
        {1234567, 3, "1234567"}, {0, 1, "0"}, {7, 6, "000007"},  {0, 0, "0"},      {123, 1, "123"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.count) + " / " + std::to_string(r.digits));
        char text[16];
        EXPECT_EQ(format_count(r.count, r.digits, text, sizeof text), static_cast<int>(std::strlen(r.text)));
        EXPECT_STREQ(text, r.text);
    }
    // A 4-byte buffer holds three digits and the terminator: 123456 is cut to 123, and the result
    // is the length written, 3.
    char small[4];
    EXPECT_EQ(format_count(123456, 0, small, sizeof small), 3);
    EXPECT_STREQ(small, "123");
}

TEST(Badge, CountTextRightAligned)
{
    struct row {
        int32_t count = 0, digits = 0;
        expected_line line;
    };
    // Each x is 152 minus 5 per character: 00042 starts at 127, 42 at 142 and 1234567 at 117, so
    // every count ends at x 152.
    const row rows[] = {
        {42, 5, {"", "00042", 127}},
        {42, 0, {"", "42", 142}},
        {42, 9, {"", "42", 142}},
        {1234567, 3, {"", "1234567", 117}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line.count);
        badge_input in;
        in.description.lines[1].digit_count = r.digits;
        in.counts[1] = r.count;
        image_ptr badge = counter_badge(in);
        std::array<expected_line, 3> lines = zero_counts;
        lines[1] = r.line;
        image_ptr reference = reference_badge(badge.get(), "", 80, lines);
        EXPECT_EQ(differing_pixels(badge.get(), reference.get()), std::vector<std::string>{});
    }
}

TEST(Badge, HeaderAndLabelPlacement)
{
    struct row {
        const char* name;
        std::string header;
        std::string expected_header; // as gd's string drawing should show it
        int header_x;
        std::string label;
        std::string expected_label;
    };
    const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // The header is centred in 6-pixel cells at (160 - 6n) / 2. That puts 26 characters at 2, 27
    // at -1 (since -2 / 2 is -1), 30 at -10 and an empty header at 80. Skipped codes still take a
    // cell, so A C8 B 1F C counts as 5 cells and starts at 65. The label skips only codes above
    // 127, so 01 is drawn as gd's glyph.
    const row rows[] = {
        {"26 characters start at 2", letters, letters, 2, "Today", "Today"},
        {"27 characters start at -1", letters + "z", letters + "z", -1, "", ""},
        {"30 characters start at -10", letters + "wxyz", letters + "wxyz", -10, "", ""},
        {"header skips codes outside 32-127", "A\xC8" "B\x1F" "C", "A B C", 65, "", ""},
        {"label skips codes above 127", "", "", 80, "a\xC8" "b\x01" "c", "a b\x01" "c"},
        {"empty header draws nothing", "", "", 80, "Hits today", "Hits today"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        badge_input in;
        std::strcpy(in.description.header, r.header.c_str());
        std::strcpy(in.description.lines[0].label, r.label.c_str());
        image_ptr badge = counter_badge(in);
        std::array<expected_line, 3> lines = zero_counts;
        lines[0].label = r.expected_label;
        image_ptr reference = reference_badge(badge.get(), r.expected_header, r.header_x, lines);
        EXPECT_EQ(differing_pixels(badge.get(), reference.get()), std::vector<std::string>{});
    }
}

TEST(Badge, PaletteOrderAndColours)
{
    badge_input in;
    in.description.header_color = parse_badge_color("112233");
    in.description.background = parse_badge_color("445566");
    in.description.border_color = parse_badge_color("778899");
    const char* line_colours[6] = {"aa0001", "aa0002", "bb0003", "bb0004", "cc0005", "cc0006"};
    for (int k = 0; k < 3; ++k) {
        in.description.lines[k].label_color = parse_badge_color(line_colours[2 * k]);
        in.description.lines[k].number_color = parse_badge_color(line_colours[2 * k + 1]);
    }
    image_ptr badge = counter_badge(in);
    // Fixed order: the five base colours, then header, background and border, then a label and a
    // number colour per line, 14 in all.
    const std::vector<rgb> expected = {
        {255, 255, 255}, {255, 0, 0},   {0, 255, 0},   {0, 0, 255},   {0, 0, 0},
        {0x11, 0x22, 0x33}, {0x44, 0x55, 0x66}, {0x77, 0x88, 0x99}, {0xaa, 0, 1}, {0xaa, 0, 2},
        {0xbb, 0, 3}, {0xbb, 0, 4}, {0xcc, 0, 5}, {0xcc, 0, 6},
    };
    ASSERT_EQ(gdImageColorsTotal(badge.get()), 14);
    for (int i = 0; i < 14; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(palette_entry(badge.get(), i), expected[static_cast<size_t>(i)]);
    }
    EXPECT_EQ(gdImageGetTransparent(badge.get()), 0);
    // No pixel keeps the transparent index once the background is filled.
    EXPECT_EQ(pixels_of_index(badge.get(), 0), 0);
}

TEST(Badge, DefaultColours)
{
    image_ptr badge = counter_badge(badge_input{});
    EXPECT_EQ(palette_entry(badge.get(), 5), (rgb{255, 0, 0}));
    EXPECT_EQ(palette_entry(badge.get(), 6), (rgb{255, 255, 255}));
    EXPECT_EQ(palette_entry(badge.get(), 7), (rgb{0, 0, 0}));
    EXPECT_EQ(pixels_of_index(badge.get(), 0), 0);
}

TEST(Badge, BorderInsideTheOuterRing)
{
    struct row {
        const char* name;
        int border_flag;
        const char* bocolor;
        int border_pixels;
    };
    // A border is the one-pixel rectangle from (1,1) to (158,38), which is 2 * 158 + 2 * 38 - 4 =
    // 388 pixels. It uses index 7 even when its colour equals the background's, so the counts go
    // by index, not colour.
    const row rows[] = {
        {"no border", 0, "000000", 0},
        {"border", 1, "000000", 388},
        {"border in the background colour is still drawn", 1, "FFFFFF", 388},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        badge_input in;
        in.description.border = r.border_flag != 0;
        in.description.border_color = parse_badge_color(r.bocolor);
        image_ptr image(create_badge_image());
        prepare_counter_badge(image.get(), &in.description);
        // Only prepare_counter_badge runs, so each pixel is either border or background.
        EXPECT_EQ(gdImageColorsTotal(image.get()), 14);
        EXPECT_EQ(pixels_of_index(image.get(), 7), r.border_pixels);
        EXPECT_EQ(pixels_of_index(image.get(), 6), 160 * 40 - r.border_pixels);
        const int ring = r.border_flag ? 7 : 6;
        // The ring one pixel in holds the border index when the flag is set and the background
        // otherwise. The outer edge and the pixels just inside the ring stay background.
        for (auto [x, y] : {std::pair{1, 1}, {158, 1}, {1, 38}, {158, 38}, {80, 1}, {1, 20}})
            EXPECT_EQ(gdImageGetPixel(image.get(), x, y), ring) << x << "," << y;
        for (auto [x, y] : {std::pair{0, 0}, {159, 0}, {0, 39}, {159, 39}, {80, 0}, {2, 2}, {157, 37}})
            EXPECT_EQ(gdImageGetPixel(image.get(), x, y), 6) << x << "," << y;
    }
}

TEST(BadgeGif, CounterBadgeStream)
{
    badge_input in;
    std::strcpy(in.description.header, "Hits");
    in.description.background = parse_badge_color("102030");
    in.description.lines[2].number_color = parse_badge_color("0000FE");
    in.counts = {1, 22, 333};
    std::vector<rgb> palette = base_palette;
    palette.insert(palette.end(), {{255, 0, 0}, {0x10, 0x20, 0x30}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0},
                                   {0, 0, 0}, {0, 0, 0}, {0, 0, 0xFE}});
    image_ptr decoded = written_gif(counter_badge(in), palette);
    ASSERT_TRUE(decoded);
    image_ptr original = counter_badge(in);
    // Decoding must restore the same index at every pixel as a freshly drawn badge.
    EXPECT_EQ(differing_pixels(decoded.get(), original.get()), std::vector<std::string>{});
}

TEST(BadgeGif, ErrorBadgeStream)
{
    image_ptr decoded = written_gif(error_badge(), base_palette);
    ASSERT_TRUE(decoded);
    // The error badge is never filled, so everything but the word stays at index 0 and the word is
    // in index 1. Two entries are therefore enough for the reference.
    image_ptr reference(gdImageCreate(160, 40));
    gdImageColorAllocate(reference.get(), 255, 255, 255);
    gdImageColorAllocate(reference.get(), 255, 0, 0);
    std::string error_text = "ERROR";
    gdImageString(reference.get(), gdFontGetSmall(), 65, 2, reinterpret_cast<unsigned char*>(error_text.data()), 1);
    EXPECT_EQ(differing_pixels(decoded.get(), reference.get()), std::vector<std::string>{});
    // The red bounding box: ERROR is 5 cells of 6 pixels from x 65, so it ends by x 94. From y 2
    // the 13-pixel font reaches at most y 14.
    int top = 40, bottom = -1, left = 160, right = -1;
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 160; ++x) {
            if (gdImageGetPixel(decoded.get(), x, y) != 1)
                continue;
            top = std::min(top, y), bottom = std::max(bottom, y);
            left = std::min(left, x), right = std::max(right, x);
        }
    }
    EXPECT_GE(top, 2);
    EXPECT_LE(bottom, 14);
    EXPECT_GE(left, 65);
    EXPECT_LE(right, 94);
}

TEST(BadgeGif, NoImageAddsNothing)
{
    // A null image gives -1 and appends nothing.
    int result = 0;
    EXPECT_EQ(encoded_gif(nullptr, &result), "");
    EXPECT_EQ(result, -1);
}

// The whole badges in one call are the step-by-step ones.
TEST(BadgeGif, RenderedBadgesAreTheDrawnOnes)
{
    badge_input in;
    std::strcpy(in.description.header, "Hits");
    in.counts = {4, 55, 666};
    int result = -5;
    const std::string drawn = encoded_gif(counter_badge(in).release(), &result);
    std::string rendered = "x";
    // render_counter_badge appends after the existing 'x' just as the encoder appends, so the two
    // byte strings compare once that prefix is added.
    EXPECT_EQ(render_counter_badge(&in.description, in.counts.data(), &rendered), 0);
    EXPECT_EQ(rendered, "x" + drawn);
    const std::string drawn_error = encoded_gif(error_badge().release(), &result);
    std::string rendered_error;
    EXPECT_EQ(render_error_badge(&rendered_error), 0);
    EXPECT_EQ(rendered_error, drawn_error);
}
