// Drawing of the 160x40 badge and its GIF output, with libgd.
//
// The palette is allocated in a fixed order (five base colours, then header,
// background, border and the label and number colours of the three lines), so
// the GIF bytes depend only on the inputs and the libgd build. Texts are drawn
// byte by byte with gd's small font (header, codes 32-127) and tiny font
// (counter lines, codes 0-127); other bytes draw nothing but take a cell. The
// cell widths 6 and 5 are fixed by the layout; the small font's glyphs are 13
// rows high here, so the header reaches one row lower than a 12-row font's.
// The image is owned by the caller from `create_badge_image` until
// `encode_badge_gif` releases it. Nothing here parses a settings text (the
// badge is drawn from a badge_description) or writes anywhere: the GIF is
// handed back as bytes.
#pragma once

#include "counter/settings/badge_description.h"

#include <cstddef>
#include <cstdint>
#include <gd.h>
#include <string>

// A new 160x40 palette image with white (transparent), red, green, blue and
// black at indexes 0-4; null when memory is short.
gdImagePtr create_badge_image();
// Draws "ERROR" in red at the top centre; nothing else, so the rest stays transparent.
void draw_error_word(gdImagePtr image);
// Allocates indexes 5-13, fills the background and draws the border if set.
void prepare_counter_badge(gdImagePtr image, const badge_description* description);
// Draws the header and, per line, the label and then the count over it.
void draw_counter_texts(gdImagePtr image, const badge_description* description, const int32_t counts[3]);
// Encodes the image as a GIF, appends it to `out` and releases the image.
// Returns 0, or -1 (with `out` as it was) when there was no image or encoding
// failed.
int encode_badge_gif(gdImagePtr image, std::string* out);

// The whole counter badge for these counts, appended to `out` as a GIF; 0, or
// -1 (with `out` as it was) when the image cannot be made or encoded.
int render_counter_badge(const badge_description* description, const int32_t counts[3], std::string* out);
// The error badge, appended to `out` as a GIF; 0, or -1 as above.
int render_error_badge(std::string* out);

// The count zero-padded to `digit_count` digits (1-6; other values: no
// padding), written into `text` of `capacity` bytes; returns its length.
int format_count(int32_t count, int32_t digit_count, char* text, size_t capacity);
// x of a header of n bytes, centred in 6-pixel cells (negative past 26 bytes).
int centred_x(int n);
// x of a count of n bytes in 5-pixel cells, ending 8 columns from the right edge.
int right_aligned_x(int n);
