#include "cgi/cookies.h"
#include "cgi/entry_list.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

using pairs = std::vector<std::pair<std::string, std::string>>;

pairs pairs_of(const entry_list& list)
{
    pairs out;
    for (const entry_node* n = list.head; n != nullptr; n = n->next)
        out.emplace_back(n->name, n->value);
    return out;
}

entry_list empty_list()
{
    entry_list list{};
    entry_list_init(&list);
    return list;
}

// A list that already holds one entry, to see whether decoding replaced it.
struct prefilled_list {
    entry_list list = empty_list();
    entry_node* old_head = entry_list_insert_after(&list, list.head, form_entry{"old", "entry"});
    prefilled_list() = default;
    prefilled_list(const prefilled_list&) = delete;
    prefilled_list& operator=(const prefilled_list&) = delete;
    ~prefilled_list()
    {
        // Decoding drops the old nodes without releasing them; release both chains.
        entry_list old{old_head};
        if (list.head != old_head)
            entry_list_clear(&old);
        entry_list_clear(&list);
    }
};

// Sets (or, for null, unsets) HTTP_COOKIE for one test and restores it after.
struct cookie_variable {
    std::string saved;
    bool was_set = false;
    explicit cookie_variable(const char* value)
    {
        const char* old = std::getenv("HTTP_COOKIE");
        was_set = old != nullptr;
        if (was_set)
            saved = old;
        if (value != nullptr)
            setenv("HTTP_COOKIE", value, 1);
        else
            unsetenv("HTTP_COOKIE");
    }
    ~cookie_variable()
    {
        if (was_set)
            setenv("HTTP_COOKIE", saved.c_str(), 1);
        else
            unsetenv("HTTP_COOKIE");
    }
    cookie_variable(const cookie_variable&) = delete;
    cookie_variable& operator=(const cookie_variable&) = delete;
};

} // namespace

TEST(CookieText, SplitsPairsAsSent)
{
    struct row {
        const char* text;
        pairs entries;
    };
    const row rows[] = {
        {"a=1; b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        // The character after ";" is skipped whatever it is.
        {"a=1;b=2", {{"a", "1"}, {"", "2"}}},
        {"a=1;;b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1;b", {{"a", "1"}}},
        {"a=", {{"a", ""}}},
        {"a", {}},
        {"", {}},
        // A separator ending the text stays in the last value.
        {"a=1&", {{"a", "1&"}}},
        {"a=1;", {{"a", "1;"}}},
        // Separators inside a name are dropped and the name runs on.
        {"ab;cd=1", {{"abcd", "1"}}},
        {"x&y=2", {{"xy", "2"}}},
        {"a=1; bc", {{"a", "1"}}},
        {"=v", {{"", "v"}}},
        // Nothing is unescaped, blanks other than the skipped one stay.
        {"a=%41", {{"a", "%41"}}},
        {"n=x+y%20z;  m= v ", {{"n", "x+y%20z"}, {" m", " v "}}},
        // "=" inside a value belongs to the value.
        {"a=b=c", {{"a", "b=c"}}},
        {"tok=YWJjZA==; s=1", {{"tok", "YWJjZA=="}, {"s", "1"}}},
        {"a==", {{"a", "="}}},
        {"a=1; a=2", {{"a", "1"}, {"a", "2"}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        prefilled_list p;
        int result = decode_cookie_text(&p.list, r.text);
        EXPECT_EQ(pairs_of(p.list), r.entries);
        EXPECT_EQ(result, static_cast<int>(r.entries.size()));
    }
}

TEST(CookieText, NullTextLeavesListAlone)
{
    prefilled_list p;
    EXPECT_EQ(decode_cookie_text(&p.list, nullptr), 0);
    EXPECT_EQ(p.list.head, p.old_head);
    EXPECT_EQ(pairs_of(p.list), (pairs{{"old", "entry"}}));
}

TEST(DecodeCookies, ReadsHttpCookie)
{
    {
        cookie_variable unset(nullptr);
        prefilled_list p;
        EXPECT_EQ(decode_cookies(&p.list), 0);
        EXPECT_EQ(p.list.head, p.old_head);
    }
    {
        cookie_variable empty("");
        prefilled_list p;
        EXPECT_EQ(decode_cookies(&p.list), 0);
        EXPECT_EQ(p.list.head, nullptr);
    }
    {
        cookie_variable set("sid=abc; theme=dark");
        prefilled_list p;
        EXPECT_EQ(decode_cookies(&p.list), 2);
        EXPECT_EQ(pairs_of(p.list), (pairs{{"sid", "abc"}, {"theme", "dark"}}));
    }
}
