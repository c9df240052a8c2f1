#include "cgi/entry_list.h"

#include <cstdlib>
#include <cstring>

// Nodes and the lookup arrays are C allocations because callers release what
// they are handed with std::free, as the C surface promises.
//
// A node and its two strings are one allocation: the strings follow the node.
// Three allocations per entry cost a form of empty fields ("=&" repeated) some
// 48 bytes of heap per byte of input; one costs half that, and the list is
// still released node by node.

void entry_list_init(entry_list* list)
{
    list->head = nullptr;
}

entry_node* entry_list_insert_after(entry_list* list, entry_node* position, form_entry entry)
{
    if (list->head != nullptr && !entry_list_is_position(list, position))
        std::exit(1);

    const size_t name_size = std::strlen(entry.name) + 1;
    const size_t value_size = std::strlen(entry.value) + 1;
    // Two strings in memory together are never as long as the address space,
    // so the sum cannot wrap.
    void* block = std::malloc(sizeof(entry_node) + name_size + value_size);
    if (block == nullptr)
        return nullptr;
    auto* node = static_cast<entry_node*>(block);
    char* strings = static_cast<char*>(block) + sizeof(entry_node);
    node->name = static_cast<char*>(std::memcpy(strings, entry.name, name_size));
    node->value = static_cast<char*>(std::memcpy(strings + name_size, entry.value, value_size));
    if (list->head == nullptr) {
        node->next = nullptr;
        list->head = node;
    } else {
        node->next = position->next;
        position->next = node;
    }
    return node;
}

void entry_list_clear(entry_list* list)
{
    entry_node* node = list->head;
    while (node != nullptr) {
        entry_node* next = node->next;
        std::free(node); // its strings with it
        node = next;
    }
    list->head = nullptr;
}

entry_node* entry_node_next(const entry_node* node)
{
    return node->next;
}

int entry_list_is_position(const entry_list*, const entry_node* node)
{
    return node != nullptr ? 1 : 0;
}

int entry_list_holds_node(const entry_list* list, const entry_node* node)
{
    if (node == nullptr)
        return 0;
    for (const entry_node* n = list->head; n != nullptr; n = n->next) {
        if (n == node)
            return 1;
    }
    return 0;
}

void entry_list_for_each(const entry_list* list, void (*fn)(form_entry entry))
{
    for (const entry_node* n = list->head; n != nullptr; n = n->next)
        fn(form_entry{n->name, n->value});
}

namespace {

// The node field that a lookup matches on, and the one it hands back.
enum class field { name, value };

const char* field_of(const entry_node* node, field f)
{
    return f == field::name ? node->name : node->value;
}

const char* first_match(const entry_list* list, field key, const char* wanted, field result)
{
    for (const entry_node* n = list->head; n != nullptr; n = n->next) {
        if (std::strcmp(field_of(n, key), wanted) == 0)
            return field_of(n, result);
    }
    return nullptr;
}

const char** all_matches(const entry_list* list, field key, const char* wanted, field result)
{
    size_t count = 0;
    for (const entry_node* n = list->head; n != nullptr; n = n->next) {
        if (std::strcmp(field_of(n, key), wanted) == 0)
            ++count;
    }
    if (count == 0)
        return nullptr;
    auto* array = static_cast<const char**>(std::malloc((count + 1) * sizeof(const char*)));
    if (array == nullptr)
        return nullptr;
    size_t i = 0;
    for (const entry_node* n = list->head; n != nullptr; n = n->next) {
        if (std::strcmp(field_of(n, key), wanted) == 0)
            array[i++] = field_of(n, result);
    }
    array[i] = nullptr;
    return array;
}

} // namespace

const char* entry_list_value(const entry_list* list, const char* name)
{
    return first_match(list, field::name, name, field::value);
}

const char** entry_list_values(const entry_list* list, const char* name)
{
    return all_matches(list, field::name, name, field::value);
}

const char* entry_list_name(const entry_list* list, const char* value)
{
    return first_match(list, field::value, value, field::name);
}

const char** entry_list_names(const entry_list* list, const char* value)
{
    return all_matches(list, field::value, value, field::name);
}

int entry_list_has(const entry_list* list, const char* name)
{
    return entry_list_value(list, name) != nullptr ? 1 : 0;
}

int entry_list_value_empty(const entry_list* list, const char* name)
{
    const char* value = entry_list_value(list, name);
    return value == nullptr || value[0] == '\0' ? 1 : 0;
}

int entry_list_all_empty(const entry_list* list)
{
    for (const entry_node* n = list->head; n != nullptr; n = n->next) {
        if (n->value[0] != '\0')
            return 0;
    }
    return 1;
}

char* copy_string(const char* text)
{
    size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(size));
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, text, size);
    return copy;
}

char* backslash_escape(const char* text)
{
    size_t length = std::strlen(text);
    auto* escaped = static_cast<char*>(std::malloc(2 * length + 1));
    if (escaped == nullptr)
        return nullptr;
    size_t out = 0;
    for (size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!alnum)
            escaped[out++] = '\\';
        escaped[out++] = static_cast<char>(c);
    }
    escaped[out] = '\0';
    return escaped;
}
