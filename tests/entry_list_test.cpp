/*
 * Tests a linked list of form entries that is built by inserting each entry after a given
 * position. The list copies the strings it is given and gives back its own copies. Lookups match
 * by name or by value and are case-sensitive. Multi-result lookups return a null-terminated array
 * of pointers into the list, which the caller frees with free, or null when nothing matches. The
 * tests also cover copy_string and backslash_escape.
 */
#include "cgi/entry_list.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Builds a list the way the decoders do: each insertion after the previous one.
struct built_list {
    entry_list list{};
    explicit built_list(const std::vector<std::pair<std::string, std::string>>& fields)
    {
        entry_list_init(&list);
        // On an empty list the head is null. Each insertion returns the new node, and the next
        // field goes after it, so the fields keep their arrival order.
        entry_node* position = list.head;
        for (const auto& [name, value] : fields)
            position = entry_list_insert_after(&list, position, form_entry{name.c_str(), value.c_str()});
    }
    ~built_list() { entry_list_clear(&list); }
    // Copying is deleted because two copies would both clear the same nodes in their destructors.
    built_list(const built_list&) = delete;
    built_list& operator=(const built_list&) = delete;
};

std::vector<std::string> strings_of(const char** array)
{
    std::vector<std::string> out;
    // A null array gives an empty vector. Reading stops at the null slot that ends the array.
    for (const char** p = array; p != nullptr && *p != nullptr; ++p)
        out.emplace_back(*p);
    return out;
}

// entry_list_for_each's callback takes no context: what it is given lands here.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::vector<std::pair<std::string, std::string>> collected;

void collect(form_entry entry)
{
    // Tests clear this global before each walk, because the callback has nowhere else to leave
    // results.
    collected.emplace_back(entry.name, entry.value);
}

} // namespace

TEST(EntryList, EmptyListLookups)
{
    built_list b({});
    EXPECT_EQ(b.list.head, nullptr);
    EXPECT_EQ(entry_list_value(&b.list, "a"), nullptr);
    EXPECT_EQ(entry_list_name(&b.list, "a"), nullptr);
    EXPECT_EQ(entry_list_values(&b.list, "a"), nullptr);
    EXPECT_EQ(entry_list_names(&b.list, "a"), nullptr);
    EXPECT_EQ(entry_list_has(&b.list, "a"), 0);
    EXPECT_EQ(entry_list_value_empty(&b.list, "a"), 1);
    EXPECT_EQ(entry_list_all_empty(&b.list), 1);
    collected.clear();
    entry_list_for_each(&b.list, collect);
    EXPECT_TRUE(collected.empty());
    entry_list_clear(&b.list); // clearing an empty list does nothing
    EXPECT_EQ(b.list.head, nullptr);
}

TEST(EntryList, KeepsArrivalOrderAndOwnsCopies)
{
    std::string name = "page", value = "1";
    entry_list list{};
    entry_list_init(&list);
    // Inserting after the null head of an empty list starts the list.
    entry_node* first = entry_list_insert_after(&list, list.head, form_entry{name.c_str(), value.c_str()});
    // Overwritten only to show that the list kept copies of its own.
    // cppcheck-suppress unreadVariable
    name = "xxxx";
    // cppcheck-suppress unreadVariable
    value = "9";
    entry_node* second = entry_list_insert_after(&list, first, form_entry{"b", ""});
    entry_list_insert_after(&list, second, form_entry{"c", "3"});
    // Inserting after an inner node links the new node right behind it.
    entry_list_insert_after(&list, first, form_entry{"a2", "2"});

    collected.clear();
    entry_list_for_each(&list, collect);
    // "a2" comes second because it was inserted after the first node, ahead of the nodes that were
    // already behind it.
    std::vector<std::pair<std::string, std::string>> expected{{"page", "1"}, {"a2", "2"}, {"b", ""}, {"c", "3"}};
    EXPECT_EQ(collected, expected);
    EXPECT_EQ(entry_list_holds_node(&list, second), 1);
    EXPECT_EQ(entry_list_holds_node(&list, nullptr), 0);
    entry_node stranger{nullptr, nullptr, nullptr};
    EXPECT_EQ(entry_list_holds_node(&list, &stranger), 0);
    // A non-null node counts as a position even when it is not in the list, while
    // entry_list_holds_node checks membership.
    EXPECT_EQ(entry_list_is_position(&list, &stranger), 1);
    EXPECT_EQ(entry_list_is_position(&list, nullptr), 0);
    EXPECT_EQ(entry_node_next(first)->name, std::string("a2"));
    entry_list_clear(&list);
    EXPECT_EQ(list.head, nullptr);
}

TEST(EntryList, Lookups)
{
    built_list b({{"id", "1"}, {"Page", "x"}, {"id", "2"}, {"empty", ""}, {"other", "1"}});
    // With the name "id" appearing twice, entry_list_value returns the first match, "1".
    EXPECT_STREQ(entry_list_value(&b.list, "id"), "1");
    EXPECT_EQ(entry_list_value(&b.list, "page"), nullptr); // case-sensitive
    EXPECT_STREQ(entry_list_name(&b.list, "1"), "id");
    EXPECT_EQ(entry_list_has(&b.list, "empty"), 1);
    EXPECT_EQ(entry_list_value_empty(&b.list, "empty"), 1);
    EXPECT_EQ(entry_list_value_empty(&b.list, "id"), 0);
    EXPECT_EQ(entry_list_all_empty(&b.list), 0);

    // All matches come back in list order, and the array is freed with std::free.
    const char** values = entry_list_values(&b.list, "id");
    EXPECT_EQ(strings_of(values), (std::vector<std::string>{"1", "2"}));
    // The slots point at the list's own strings, not at copies.
    EXPECT_EQ(values[0], entry_list_value(&b.list, "id"));
    std::free(values);
    const char** names = entry_list_names(&b.list, "1");
    EXPECT_EQ(strings_of(names), (std::vector<std::string>{"id", "other"}));
    std::free(names);
    // With no match the result is null, not an empty array.
    EXPECT_EQ(entry_list_names(&b.list, "nothing"), nullptr);
}

TEST(EntryList, AllEmptyWhenEveryValueIsEmpty)
{
    built_list b({{"a", ""}, {"b", ""}});
    EXPECT_EQ(entry_list_all_empty(&b.list), 1);
}

TEST(EntryListDeathTest, NullPositionOnNonEmptyListEndsTheProcess)
{
    // Inserting at a null position works only on an empty list. The second insertion ends the
    // process with exit code 1 and writes nothing to stderr, which "^$" matches.
    EXPECT_EXIT(
        {
            entry_list list{};
            entry_list_init(&list);
            entry_list_insert_after(&list, nullptr, form_entry{"a", "1"});
            entry_list_insert_after(&list, nullptr, form_entry{"b", "2"});
        },
        testing::ExitedWithCode(1), "^$");
}

TEST(StringCopies, CopyAndBackslashEscape)
{
    struct row {
        std::string text, escaped;
    };
    // Per these rows, every byte that is not an ASCII letter or digit gets a backslash before it,
    // including a space and a byte above 127.
    const row rows[] = {
        {"a-b.c", "a\\-b\\.c"},
        {"", ""},
        {"AZaz09", "AZaz09"},
        {"\xe9 ", "\\\xe9\\ "},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        char* copy = copy_string(r.text.c_str());
        EXPECT_EQ(std::string(copy), r.text);
        // The copy is a separate buffer that must be freed.
        EXPECT_NE(copy, r.text.c_str());
        std::free(copy);
        char* escaped = backslash_escape(r.text.c_str());
        EXPECT_EQ(std::string(escaped), r.escaped);
        std::free(escaped);
    }
}
