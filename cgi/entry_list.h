// The ordered list of decoded form fields that every decoder of the form input
// library fills, its lookups, and the library's two small string copies.
//
// Ownership: a node owns its `name` and `value`; `entry_list_insert_after`
// stores its own copies of the strings it is given, in the node's own heap
// block right behind the node, so that an entry costs one allocation (a form
// of empty fields must not cost three blocks per two bytes of input). The
// node is released whole by `entry_list_clear`, strings included: they are
// never released on their own. Each string may be rewritten in place within
// its length. Strings that the lookups return belong to the list and
// die with `entry_list_clear`. The arrays of `entry_list_values` and
// `entry_list_names`, and the strings of `copy_string` and `backslash_escape`,
// belong to the caller, who releases them with `free` (the array only,
// never the strings it points to).
//
// The list keeps no tail and no count: a decoder passes the node its previous
// insertion returned as the next position. Names and values are plain bytes,
// compared exactly.
//
// This header, like every header of the form input library, is C as well as
// C++: plain records (each tag also a type name, so C code writes `entry_list`
// as C++ code does) and functions with C linkage that never throw.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct form_entry form_entry;
typedef struct entry_node entry_node;
typedef struct entry_list entry_list;

struct form_entry {
    const char* name;
    const char* value;
};

struct entry_node {
    char* name;
    char* value;
    entry_node* next;
};

struct entry_list {
    entry_node* head;
};

// Sets `head` to null without releasing anything the list held before.
void entry_list_init(entry_list* list);
// Links a node holding copies of the entry's strings after `position` (or as
// the only node of an empty list) and returns it. A null position on a
// non-empty list ends the process with status 1. Returns null, leaving the list
// unchanged, when memory for the node or its copies cannot be had.
entry_node* entry_list_insert_after(entry_list* list, entry_node* position, form_entry entry);
// Releases every node and its strings; `head` is null afterwards.
void entry_list_clear(entry_list* list);

entry_node* entry_node_next(const entry_node* node);
// 1 when `node` is not null; the list is not examined.
int entry_list_is_position(const entry_list* list, const entry_node* node);
// 1 when `node` is one of the list's nodes, else 0.
int entry_list_holds_node(const entry_list* list, const entry_node* node);
void entry_list_for_each(const entry_list* list, void (*fn)(form_entry entry));

// The value of the first entry named `name`, or null.
const char* entry_list_value(const entry_list* list, const char* name);
// A new null-terminated array of the values of every entry named `name`, in
// list order; null when none matches (or memory is short).
const char** entry_list_values(const entry_list* list, const char* name);
// The name of the first entry whose value is `value`, or null.
const char* entry_list_name(const entry_list* list, const char* value);
// As `entry_list_values`, for the names of entries whose value is `value`.
const char** entry_list_names(const entry_list* list, const char* value);
int entry_list_has(const entry_list* list, const char* name);
// 1 when no entry is named `name` or the first one's value is empty.
int entry_list_value_empty(const entry_list* list, const char* name);
// 1 when every value is empty (also for an empty list).
int entry_list_all_empty(const entry_list* list);

// A heap copy of `text`, or null when memory is short.
char* copy_string(const char* text);
// A heap copy of `text` with a backslash before every byte that is not an ASCII
// letter or digit; null when memory is short.
char* backslash_escape(const char* text);

#ifdef __cplusplus
}
#endif
