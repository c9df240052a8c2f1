// What the counter reads from its settings files and how it reads the counter
// definitions and colour texts found there.
//
// The main settings file beside the program is read in the main form (nine
// keys, the data directory normalised to end in a separator); a page settings
// file beside a hit log is read in the page form, which overrides every key but
// `datpath`, `newpages` and `store`, so no page can move its hits elsewhere.
// All fields have fixed capacities; longer values are cut.
#pragma once

#include <cstdint>

struct counter_settings {
    char header[80];
    char hcolor[8];
    char datpath[256];
    char cou1[256];
    char cou2[256];
    char cou3[256];
    char bgcolor[8];
    char bocolor[8];
    char border[256];
    int32_t border_flag;
    // Main settings file only: "no" (any value beginning with n or N) keeps
    // visitors from creating hit logs, so only pages whose log exists count.
    char newpages[8];
    int32_t new_pages_allowed; // 1 unless newpages says no
    // Main settings file only: where the hits are kept. Empty: the hit logs in
    // the data directory; redis://... or unix://...: a Redis
    // (counter/store/redis_connection.h).
    char store[256];
};

enum class settings_form { main_form, page_form };

// Presets every field to its default (empty texts, FF0000, FFFFFF, 000000,
// border flag 0, new pages allowed).
void counter_settings_defaults(counter_settings* settings);
// Fills the fields from the keys present in the open settings file, then (main
// form) appends "\" to a data directory that does not end in "\" or "/", then
// sets the border flag from the border text's first character and (main form)
// the new-pages flag from `newpages`. Returns 0, or
// -1 with every field left as it was when the file cannot be read (a read error,
// a directory): half a settings file must not pass for a whole one.
int read_counter_settings(int handle, counter_settings* settings, settings_form form);

struct counter_definition {
    char label[80];
    int32_t window;
    int32_t digit_count;
    char label_color[12];
    char number_color[12];
};

// Parses "label window digits labelcolour numbercolour" (label optionally in
// double quotes; a missing field repeats the last one present).
void parse_counter_definition(const char* text, counter_definition* definition);
// The k-th (1 red, 2 green, 3 blue) pair of hex digits of a RRGGBB colour text;
// a lone digit before a non-digit or the end counts alone; 0 when the pair's
// first character is not a hex digit or lies beyond the text.
int hex_component(const char* color, int k);
