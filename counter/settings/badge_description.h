// What a counter badge shows, as values: the settings texts of one page
// (pembrix.INI, overridden by the page's own settings file) turned once into
// colours, counter lines and the border flag, so that nothing that draws or
// counts ever parses a settings text.
//
// A description is a plain record that owns its texts in fixed fields; it can
// be copied and kept (a long-running worker keeps one per page settings file).
#pragma once

#include "counter/settings/counter_settings.h"

#include <cstdint>

struct badge_color {
    int red;   // 0-255
    int green; // 0-255
    int blue;  // 0-255
};

struct counter_line {
    char label[80];
    int32_t window;      // seconds; a record t counts when t > now - window (unsigned, modulo 2^32)
    int32_t digit_count; // 1-6 pads the count with zeros; any other value does not
    badge_color label_color;
    badge_color number_color;
};

struct badge_description {
    char header[80];
    badge_color header_color;
    badge_color background;
    badge_color border_color;
    bool border;
    counter_line lines[3];
};

// The colour a colour text names, pair by pair as hex_component reads it.
badge_color parse_badge_color(const char* text);
// Parses the header, the colours, the border flag and the three counter
// definitions of `settings` into `description`.
void describe_badge(const counter_settings* settings, badge_description* description);
// The three windows, in line order, as the hit log counting takes them.
void badge_windows(const badge_description* description, int32_t windows[3]);
