/*
 * Turns one page's settings texts into a badge_description: colour texts through hex_component,
 * and each of the three counter texts through parse_counter_definition into a counter_line.
 * badge_windows then reads back the three windows, in line order, for the hit counting.
 */
#include "counter/settings/badge_description.h"

#include "util/text_cut.h"

// Red, green and blue come from the first, second and third hex pairs, so "FF0000" gives 255, 0,
// 0.
badge_color parse_badge_color(const char* text)
{
    return {hex_component(text, 1), hex_component(text, 2), hex_component(text, 3)};
}

void describe_badge(const counter_settings* settings, badge_description* description)
{
    badge_description& d = *description;
    d = badge_description{};
    copy_cut(d.header, settings->header);
    d.header_color = parse_badge_color(settings->hcolor);
    d.background = parse_badge_color(settings->bgcolor);
    d.border_color = parse_badge_color(settings->bocolor);
    d.border = settings->border_flag != 0;
    const char* const definitions[3] = {settings->cou1, settings->cou2, settings->cou3};
    for (int line = 0; line < 3; ++line) {
        // An empty counter text leaves the definition zeroed, so its line has window 0 and counts
        // only records later than now.
        counter_definition definition{};
        parse_counter_definition(definitions[line], &definition);
        counter_line& l = d.lines[line];
        copy_cut(l.label, definition.label);
        l.window = definition.window;
        l.digit_count = definition.digit_count;
        l.label_color = parse_badge_color(definition.label_color);
        l.number_color = parse_badge_color(definition.number_color);
    }
}

void badge_windows(const badge_description* description, int32_t windows[3])
{
    for (int line = 0; line < 3; ++line)
        windows[line] = description->lines[line].window;
}
