#include "cgi/cookies.h"

#include "cgi/entry_list.h"

#include <cstdlib>
#include <new>
#include <string>

int decode_cookie_text(entry_list* list, const char* text)
{
    if (text == nullptr)
        return 0;
    entry_list_init(list);

    int added = 0;
    try {
        std::string name;
        std::string value;
        bool in_value = false;
        entry_node* position = list->head;

        // Adds (name, value) and goes back to collecting a name; false when the
        // list could not take the entry.
        auto close_pair = [&]() {
            entry_node* node = entry_list_insert_after(list, position, form_entry{name.c_str(), value.c_str()});
            if (node == nullptr)
                return false;
            position = node;
            ++added;
            name.clear();
            value.clear();
            in_value = false;
            return true;
        };

        for (const char* p = text; *p != '\0'; ++p) {
            const char c = *p;
            const bool last = p[1] == '\0';
            if (!in_value) {
                if (c == '=') {
                    in_value = true;
                    if (last)
                        close_pair();
                } else if (c != '&' && c != ';' && !last) {
                    name += c;
                }
                // Separators inside a name, and a name's last character when
                // the text ends before any "=", are dropped.
                continue;
            }
            if (last) {
                value += c;
                close_pair();
                break;
            }
            if (c == '&' || c == ';') {
                if (!close_pair())
                    break;
                if (c == ';')
                    ++p; // the blank after "; " (whatever stands there)
                continue;
            }
            value += c;
        }
    } catch (const std::bad_alloc&) {
        // Out of memory for the work buffers: keep what was added.
    }
    return added;
}

int decode_cookies(entry_list* list)
{
    return decode_cookie_text(list, std::getenv("HTTP_COOKIE"));
}
