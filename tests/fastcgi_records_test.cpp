// The FastCGI record format: headers, name-value pairs and the records of an
// answer, as bytes.
#include "counter/front/fastcgi_records.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

using pairs = std::vector<std::pair<std::string, std::string>>;

void collect(void* context, std::string_view name, std::string_view value)
{
    // The context pointer carries the vector, because the visitor has no other way to pass it.
    static_cast<pairs*>(context)->emplace_back(name, value);
}

std::string bytes(std::initializer_list<int> values)
{
    std::string text;
    for (const int value : values)
        text.push_back(static_cast<char>(value));
    return text;
}

} // namespace

TEST(FastcgiRecords, NameValuePairs)
{
    struct row {
        const char* label;
        std::string stream;
        bool whole;
        pairs expected;
    };
    // 200 is over 127, so its length takes the four-byte form with the high bit set.
    const std::string long_value(200, 'v');
    // Each length is one byte unless its high bit is set, in which case four big-endian bytes hold
    // 31 bits of length. That is why 0x80 0 0 1 is a valid length of 1. When a length runs past
    // the end, the call returns false, but the pairs read before it have already been delivered.
    const std::vector<row> rows = {
        {"empty stream", "", true, {}},
        {"one pair", bytes({3, 1}) + "abcx", true, {{"abc", "x"}}},
        {"empty name and value", bytes({0, 0}), true, {{"", ""}}},
        {"two pairs in order", bytes({1, 1}) + "ab" + bytes({1, 0}) + "c", true, {{"a", "b"}, {"c", ""}}},
        {"four-byte value length", bytes({1, 0x80, 0, 0, 200}) + "n" + long_value, true, {{"n", long_value}}},
        {"four-byte length of a short name", bytes({0x80, 0, 0, 1, 1}) + "nv", true, {{"n", "v"}}},
        {"value runs past the end", bytes({1, 1}) + "nv" + bytes({1, 5}) + "nvv", false, {{"n", "v"}}},
        {"name runs past the end", bytes({9, 0}) + "abc", false, {}},
        {"four-byte length cut short", bytes({0x80, 0}), false, {}},
        {"huge lengths", bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}) + "ab", false, {}},
        {"value length cut after the name length", bytes({1}), false, {}},
    };
    for (const row& current : rows) {
        SCOPED_TRACE(current.label);
        pairs found;
        // The visitor returns true only when the stream splits into whole pairs with no bytes left
        // over.
        EXPECT_EQ(visit_fastcgi_pairs(current.stream, &found, collect), current.whole);
        EXPECT_EQ(found, current.expected);
    }
}

TEST(FastcgiRecords, PairsReadBackAsWritten)
{
    const pairs written = {{"REQUEST_METHOD", "GET"}, {"", ""}, {std::string(127, 'n'), std::string(128, 'v')},
                           {"Z", std::string(70000, 'z')}};
    std::string stream;
    for (const auto& [name, value] : written)
        append_fastcgi_pair(&stream, name, value);
    // Lengths up to 127 take one byte, longer ones four.
    EXPECT_EQ(stream.size(), (1 + 1 + 14 + 3) + 2 + (1 + 4 + 127 + 128) + (1 + 4 + 1 + 70000));
    pairs read;
    EXPECT_TRUE(visit_fastcgi_pairs(stream, &read, collect));
    EXPECT_EQ(read, written);
}

TEST(FastcgiRecords, Headers)
{
    // The header bytes are version, type, a two-byte big-endian request id, a two-byte content
    // length, the padding length and one reserved byte.
    const unsigned char raw[8] = {1, 6, 0x12, 0x34, 0xff, 0xfe, 7, 0};
    const fastcgi_header header = parse_fastcgi_header(raw);
    EXPECT_EQ(header.version, 1);
    EXPECT_EQ(header.type, fastcgi_stdout);
    EXPECT_EQ(header.request_id, 0x1234);
    EXPECT_EQ(header.content_length, 0xfffe);
    EXPECT_EQ(header.padding_length, 7);

    fastcgi_begin begin{};
    // A begin body of role 0 1 and flags 1 gives a responder that keeps the connection. A body of
    // only three bytes is rejected.
    EXPECT_TRUE(parse_fastcgi_begin(bytes({0, 1, 1, 0, 0, 0, 0, 0}), &begin));
    EXPECT_EQ(begin.role, fastcgi_responder);
    EXPECT_EQ(begin.flags, fastcgi_keep_conn);
    EXPECT_FALSE(parse_fastcgi_begin(bytes({0, 1, 1}), &begin));
}

// A stream goes out in records of at most 65535 bytes and ends with an empty
// one; the end of a request carries the status and the protocol status.
TEST(FastcgiRecords, AnswerRecords)
{
    struct row {
        size_t size;
        std::vector<size_t> records;
    };
    // 200000 is three full records of 65535, or 196605 bytes, plus 3395, and every stream ends
    // with an empty record.
    for (const row& current : {row{0, {0}}, row{1, {1, 0}}, row{65535, {65535, 0}}, row{65536, {65535, 1, 0}},
                               row{200000, {65535, 65535, 65535, 3395, 0}}}) {
        SCOPED_TRACE(current.size);
        std::string out;
        std::string payload(current.size, 'p');
        append_fastcgi_stream(&out, fastcgi_stdout, 7, payload);
        std::vector<size_t> lengths;
        std::string joined;
        size_t at = 0;
        // Headers are read only while a full 8 bytes remain. The check that at equals the size
        // afterwards rules out leftover bytes or a cut record.
        while (at + 8 <= out.size()) {
            const fastcgi_header header = parse_fastcgi_header(reinterpret_cast<const unsigned char*>(out.data() + at));
            EXPECT_EQ(header.version, 1);
            EXPECT_EQ(header.type, fastcgi_stdout);
            EXPECT_EQ(header.request_id, 7);
            EXPECT_EQ(header.padding_length, 0);
            lengths.push_back(header.content_length);
            joined += out.substr(at + 8, header.content_length);
            at += 8 + header.content_length;
        }
        EXPECT_EQ(at, out.size());
        EXPECT_EQ(lengths, current.records);
        EXPECT_EQ(joined, payload);
    }
    std::string end;
    append_fastcgi_end_request(&end, 0x0102, 0xdeadbeef, fastcgi_cant_mpx_conn);
    // Type 3 with request id 0x0102 and a content length of 8 is followed by a body holding the
    // big-endian application status, the protocol status byte, and three zero bytes.
    EXPECT_EQ(end, bytes({1, 3, 1, 2, 0, 8, 0, 0, 0xde, 0xad, 0xbe, 0xef, 1, 0, 0, 0}));
}
