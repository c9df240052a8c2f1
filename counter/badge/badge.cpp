#include "counter/badge/badge.h"

#include "util/text_cut.h"

#include <cstdio>
#include <cstring>
#include <gdfonts.h>
#include <gdfontt.h>
#include <new>
#include <string>

namespace {

constexpr int badge_width = 160;
constexpr int badge_height = 40;

// Palette indexes, fixed by the order of allocation.
constexpr int red_index = 1;
constexpr int header_index = 5;
constexpr int background_index = 6;
constexpr int border_index = 7;
constexpr int first_line_index = 8; // label; the number colour follows it

// Cell widths of the layout. They are constants of the badge, not read from
// the fonts, so a font with other cells cannot move the texts.
constexpr int header_cell = 6;
constexpr int counter_cell = 5;

struct badge_font {
    gdFontPtr font;
    int cell_width;
    unsigned first_code;
    unsigned last_code;
};

badge_font header_font()
{
    return {gdFontGetSmall(), header_cell, 32, 127};
}

badge_font counter_font()
{
    return {gdFontGetTiny(), counter_cell, 0, 127};
}

// Draws byte by byte; gd's fonts here carry 256 glyphs, so codes outside the
// range the badge draws are skipped by hand, each still taking a cell.
void draw_text(gdImagePtr image, const badge_font& font, int x, int y, const char* text, int color)
{
    for (const char* p = text; *p != '\0'; ++p, x += font.cell_width) {
        unsigned code = static_cast<unsigned char>(*p);
        if (code >= font.first_code && code <= font.last_code)
            gdImageChar(image, font.font, x, y, static_cast<int>(code), color);
    }
}

// Every pixel of a new badge holds index 0 and all are connected, so a flood
// fill from a corner would reach them all. Setting the rows directly gives the
// same pixels some 200 times faster than gd's fill, which tests and sets every
// pixel one by one (nearly half the cost of drawing and encoding the badge).
void fill_whole_image(gdImagePtr image, int color)
{
    if (image->trueColor) {
        gdImageFilledRectangle(image, 0, 0, gdImageSX(image) - 1, gdImageSY(image) - 1, color);
        return;
    }
    for (int y = 0; y < gdImageSY(image); ++y)
        std::memset(image->pixels[y], color, static_cast<size_t>(gdImageSX(image)));
}

void allocate_color(gdImagePtr image, badge_color color)
{
    gdImageColorAllocate(image, color.red, color.green, color.blue);
}

} // namespace

gdImagePtr create_badge_image()
{
    gdImagePtr image = gdImageCreate(badge_width, badge_height);
    if (image == nullptr)
        return nullptr;
    gdImageColorTransparent(image, gdImageColorAllocate(image, 255, 255, 255));
    gdImageColorAllocate(image, 255, 0, 0);
    gdImageColorAllocate(image, 0, 255, 0);
    gdImageColorAllocate(image, 0, 0, 255);
    gdImageColorAllocate(image, 0, 0, 0);
    return image;
}

void draw_error_word(gdImagePtr image)
{
    draw_text(image, header_font(), centred_x(5), 2, "ERROR", red_index);
}

void prepare_counter_badge(gdImagePtr image, const badge_description* description)
{
    allocate_color(image, description->header_color);
    allocate_color(image, description->background);
    allocate_color(image, description->border_color);
    for (const counter_line& line : description->lines) {
        allocate_color(image, line.label_color);
        allocate_color(image, line.number_color);
    }
    fill_whole_image(image, background_index);
    if (description->border) {
        const int right = badge_width - 2, bottom = badge_height - 2;
        gdImageLine(image, 1, 1, right, 1, border_index);
        gdImageLine(image, 1, 1, 1, bottom, border_index);
        gdImageLine(image, right, 1, right, bottom, border_index);
        gdImageLine(image, 1, bottom, right, bottom, border_index);
    }
}

void draw_counter_texts(gdImagePtr image, const badge_description* description, const int32_t counts[3])
{
    draw_text(image, header_font(), centred_x(static_cast<int>(std::strlen(description->header))), 2,
              description->header, header_index);
    const badge_font font = counter_font();
    for (int line = 0; line < 3; ++line) {
        const counter_line& l = description->lines[line];
        const int y = 13 + 8 * line;
        const int label_index = first_line_index + 2 * line;
        draw_text(image, font, 8, y, l.label, label_index);
        char count_text[16];
        int length = format_count(counts[line], l.digit_count, count_text, sizeof count_text);
        draw_text(image, font, right_aligned_x(length), y, count_text, label_index + 1);
    }
}

int encode_badge_gif(gdImagePtr image, std::string* out)
{
    if (image == nullptr)
        return -1;
    int size = 0;
    void* gif = gdImageGifPtr(image, &size);
    gdImageDestroy(image);
    if (gif == nullptr || size <= 0) {
        gdFree(gif);
        return -1;
    }
    int result = 0;
    try {
        out->append(static_cast<const char*>(gif), static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        result = -1; // append leaves the string as it was
    }
    gdFree(gif);
    return result;
}

int render_counter_badge(const badge_description* description, const int32_t counts[3], std::string* out)
{
    gdImagePtr image = create_badge_image();
    if (image == nullptr)
        return -1;
    prepare_counter_badge(image, description);
    draw_counter_texts(image, description, counts);
    return encode_badge_gif(image, out);
}

int render_error_badge(std::string* out)
{
    gdImagePtr image = create_badge_image();
    if (image == nullptr)
        return -1;
    draw_error_word(image);
    return encode_badge_gif(image, out);
}

int format_count(int32_t count, int32_t digit_count, char* text, size_t capacity)
{
    int width = (digit_count >= 1 && digit_count <= 6) ? digit_count : 0;
    int length = std::snprintf(text, capacity, "%0*d", width, static_cast<int>(count));
    if (length < 0 && capacity > 0)
        text[0] = '\0';
    return cut_length(length, capacity);
}

int centred_x(int n)
{
    return (badge_width - header_cell * n) / 2;
}

int right_aligned_x(int n)
{
    return badge_width - counter_cell * n - 8;
}
