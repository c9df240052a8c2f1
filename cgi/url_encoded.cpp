#include "cgi/url_encoded.h"

#include "cgi/entry_list.h"

#include <cstring>
#include <new>
#include <string>

namespace {

// The value of one escape character: digits and both cases of A-F come out
// right; anything else goes through the same arithmetic, wrapping modulo 256.
unsigned hex_digit_value(char c)
{
    auto byte = static_cast<unsigned char>(c);
    return byte < 'A' ? byte - 48u : (byte & ~0x20u) - 55u;
}

// Scans one raw segment from `i` up to its stop byte ("=", "&" or the end),
// turning "+" into a space; returns the index of the stop byte.
size_t scan_segment(const char* text, size_t i, size_t length, std::string& segment)
{
    segment.clear();
    for (; i < length && text[i] != '=' && text[i] != '&'; ++i)
        segment.push_back(text[i] == '+' ? ' ' : text[i]);
    return i;
}

// `segment` decoded; it may end early at an encoded zero byte, which the
// zero-terminated view of the entry then honours.
const char* decoded(std::string& segment)
{
    percent_decode(segment.data());
    return segment.c_str();
}

} // namespace

unsigned char hex_pair_value(char first, char second)
{
    return static_cast<unsigned char>((16u * hex_digit_value(first) + hex_digit_value(second)) & 0xFFu);
}

void percent_decode(char* text)
{
    size_t read = 0, write = 0;
    for (;;) {
        char c = text[read];
        if (c == '\0') {
            text[write] = '\0';
            return;
        }
        // An escape cut short by the end of the string stays as typed, so the
        // decoder never looks past the terminator.
        if (c == '%' && text[read + 1] != '\0' && text[read + 2] != '\0') {
            text[write] = static_cast<char>(hex_pair_value(text[read + 1], text[read + 2]));
            read += 3;
        } else {
            text[write] = c;
            read += 1;
        }
        write += 1;
    }
}

int decode_url_encoded(entry_list* list, const char* text)
{
    entry_list_init(list);
    const size_t length = std::strlen(text);
    entry_node* position = list->head;
    int count = 0;
    // Short memory stops the decoding like a malformed field does: what was
    // inserted stays, and the result says the text was not decoded whole.
    try {
        std::string name, value;
        bool expecting_name = true;
        for (size_t i = 0; i < length; ++i) {
            i = scan_segment(text, i, length, expecting_name ? name : value);
            const bool stop_is_last = i + 1 == length;
            if (expecting_name) {
                if (i < length && text[i] == '=' && !stop_is_last) {
                    expecting_name = false;
                    continue;
                }
                position = entry_list_insert_after(list, position, form_entry{decoded(name), ""});
                if (position == nullptr || !stop_is_last)
                    return -1;
                ++count;
            } else {
                position = entry_list_insert_after(list, position, form_entry{decoded(name), decoded(value)});
                if (position == nullptr)
                    return -1;
                ++count;
                expecting_name = true;
            }
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return count;
}
