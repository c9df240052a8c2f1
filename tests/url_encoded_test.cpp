/*
 * Tests the URL-encoded form decoder, percent decoding and hex pair conversion against tables of
 * inputs and expected outputs. decoded_list decodes a text into an entry list on construction and
 * releases the list on destruction. It also copies the entries into name/value string pairs, so a
 * whole result compares in one EXPECT_EQ.
 */
#include "cgi/url_encoded.h"

#include "cgi/entry_list.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

using entries = std::vector<std::pair<std::string, std::string>>;

struct decoded_list {
    entry_list list{};
    int result;
    // result is set by decoding into list, which is already initialised because it is declared
    // first.
    explicit decoded_list(const char* text) : result(decode_url_encoded(&list, text)) {}
    ~decoded_list() { entry_list_clear(&list); }
    decoded_list(const decoded_list&) = delete;
    decoded_list& operator=(const decoded_list&) = delete;
    entries fields() const
    {
        entries out;
        // Walks the list in order; the x=a%00b row shows a decoded NUL ending the copied value.
        for (const entry_node* n = list.head; n != nullptr; n = entry_node_next(n))
            out.emplace_back(n->name, n->value);
        return out;
    }
};

std::string percent_decoded(std::string text)
{
    // Decodes in place inside the string's own writable, NUL-terminated buffer; "%41%62" leaves
    // "Ab", and the resize drops whatever follows the new terminator.
    percent_decode(text.data());
    text.resize(std::strlen(text.c_str())); // the decoded text ends at its terminator
    return text;
}

} // namespace

TEST(UrlEncoded, DecodesFieldsAndStopsAtValuelessField)
{
    struct row {
        const char* text;
        entries expected;
        int result;
    };
    // As the rows show, the result counts the entries. A field without "=" is still stored with an
    // empty value but ends decoding, and the result is then -1 unless the "&" after it is the last
    // character, as in "mypage&".
    const row rows[] = {
        {"", {}, 0},
        {"mypage", {{"mypage", ""}}, -1},
        {"mypage&", {{"mypage", ""}}, 1},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}, 2},
        {"a=1&", {{"a", "1"}}, 1},
        {"a=1&b", {{"a", "1"}, {"b", ""}}, -1},
        {"a=1&b=", {{"a", "1"}, {"b", ""}}, 2},
        {"abc&def", {{"abc", ""}}, -1},
        {"a=", {{"a", ""}}, 1},
        {"a=&b=2", {{"a", ""}, {"b", "2"}}, 2},
        {"=1", {{"", "1"}}, 1},
        {"&", {{"", ""}}, 1},
        {"&a=1", {{"", ""}}, -1},
        {"a=1&&b=2", {{"a", "1"}, {"", ""}}, -1},
        {"a=b=c", {{"a", "b"}, {"c", ""}}, -1},
        {"a+b=c+d", {{"a b", "c d"}}, 1},
        {"%41=%62", {{"A", "b"}}, 1},
        {"x=%2B", {{"x", "+"}}, 1},
        {"x=%2f", {{"x", "/"}}, 1},
        {"x=%G1", {{"x", "\x01"}}, 1},
        {"x=a%00b", {{"x", "a"}}, 1},
        // Encoded separators are decoded after splitting, so they never split.
        {"a%3Db=c%26d", {{"a=b", "c&d"}}, 1},
        // A short escape at the end of a name or value stays as typed and does
        // not swallow the separator that follows it.
        {"a%=1%&b%4=%4", {{"a%", "1%"}, {"b%4", "%4"}}, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("text: ") + r.text);
        decoded_list d(r.text);
        EXPECT_EQ(d.result, r.result);
        EXPECT_EQ(d.fields(), r.expected);
    }
}

TEST(UrlEncoded, StartsFromAnEmptyList)
{
    // The list is made empty without releasing what it held, so the caller's
    // earlier nodes must be kept and released separately.
    entry_list earlier{};
    entry_list_init(&earlier);
    entry_list_insert_after(&earlier, earlier.head, form_entry{"old", "1"});
    // A plain copy of the struct: both point at the same nodes until decoding resets list.
    entry_list list = earlier;
    EXPECT_EQ(decode_url_encoded(&list, "a=1"), 1);
    ASSERT_NE(list.head, nullptr);
    EXPECT_STREQ(list.head->name, "a");
    EXPECT_EQ(list.head->next, nullptr);
    entry_list_clear(&list);
    entry_list_clear(&earlier);
}

TEST(UrlEncoded, PercentDecode)
{
    // A "%" followed by two bytes is consumed as a pair even when they are not hex digits, as the
    // "%%41" row shows. "+" is left alone here, unlike in field decoding.
    const std::pair<const char*, std::string> rows[] = {
        {"", ""},
        {"plain+text", "plain+text"},
        {"%41%62%7e%7E", "Ab~~"},
        {"%e9t%C3%A9", "\xe9t\xc3\xa9"},
        {"100%25", "100%"},
        {"%%41", "T1"},
        // Fewer than two bytes after the "%": kept literally.
        {"a%", "a%"},
        {"a%4", "a%4"},
        {"%", "%"},
        {"%%", "%%"},
    };
    for (const auto& [text, expected] : rows) {
        SCOPED_TRACE(std::string("text: ") + text);
        EXPECT_EQ(percent_decoded(text), expected);
    }
}

TEST(UrlEncoded, HexPairValue)
{
    struct row {
        char first, second;
        unsigned char expected;
    };
    // The later rows use characters that are not hex digits and fix the values returned for them,
    // so any change in how such characters are treated fails here.
    const row rows[] = {
        {'0', '0', 0x00}, {'4', '1', 0x41}, {'f', 'F', 0xFF}, {'A', 'a', 0xAA},
        {'9', 'c', 0x9C}, {'G', '1', 0x01}, {'z', 'z', 0x53}, {'%', '%', 0x45},
        {'\xff', '0', 0x80}, {' ', ' ', 0xF0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("pair: ") + r.first + r.second);
        EXPECT_EQ(hex_pair_value(r.first, r.second), r.expected);
    }
}
