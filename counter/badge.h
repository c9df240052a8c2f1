// Drawing of the 160x40 badge and its GIF output, with libgd.
//
// The palette is allocated in a fixed order (five base colours, then header,
// background, border and the label and number colours of the three lines), so
// the GIF bytes depend only on the inputs and the libgd build. Texts are drawn
// byte by byte with gd's small font (header, codes 32-127) and tiny font
// (counter lines, codes 0-127); other bytes draw nothing but take a cell.
// The image is owned by the caller from `create_badge_image` until
// `write_badge_gif` releases it.
#pragma once

#include "counter/counter_settings.h"

#include <cstddef>
#include <cstdint>
#include <gd.h>

// A new 160x40 palette image with white (transparent), red, green, blue and
// black at indexes 0-4; null when memory is short.
gdImagePtr create_badge_image();
void draw_error_word(gdImagePtr image);
// Allocates indexes 5-13, fills the background and draws the border if set.
void prepare_counter_badge(gdImagePtr image, const counter_settings* settings,
                           const counter_definition definitions[3]);
void draw_counter_texts(gdImagePtr image, const counter_settings* settings,
                        const counter_definition definitions[3], const int32_t counts[3]);
// Encodes the image as a GIF, writes it whole to standard output and releases
// the image. Returns 0, or -1 when encoding or writing failed; in that case no
// byte of the GIF has been written if encoding failed.
int write_badge_gif(gdImagePtr image);

// The count zero-padded to `digit_count` digits (1-6; other values: no
// padding), written into `text` of `capacity` bytes; returns its length.
int format_count(int32_t count, int32_t digit_count, char* text, size_t capacity);
int centred_x(int n);
int right_aligned_x(int n);
