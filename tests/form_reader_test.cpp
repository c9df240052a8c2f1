// The form reader core, without processes: requests described by values, the
// body from an in-memory source that counts what is taken from it, the
// console's prompt and echo into a string, limits, and the rejection returned.
#include "cgi/form_reader.h"

#include "cgi/entry_list.h"
#include "tests/support/console_transcript.h"
#include "tests/support/process.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using entries = std::vector<std::pair<std::string, std::string>>;
using text = std::optional<std::string>;

// The body: at most `chunk` bytes a read, and a count of all bytes taken.
struct memory_source {
    // The whole input; `taken` is the index of the next byte to hand out, so `bytes.size() -
    // taken` is what remains.
    std::string bytes;
    // Caps each read. SIZE_MAX means a read gets everything that remains, up to the caller's
    // buffer size; rows that set 1 make the reader loop byte by byte.
    size_t chunk = SIZE_MAX;
    bool fails = false; // every read fails instead
    size_t taken = 0;
    size_t reads = 0;

    // Matches the `form_body_source` read signature and finds its `memory_source` through the
    // context pointer. A failing source returns -1 without advancing. Otherwise it returns the
    // smallest of the requested size, the chunk and the remainder, and 0 once everything is taken.
    // Example: with "a=1&b=2", chunk 1 and a 4096-byte buffer, each call yields 1 byte until
    // `taken` reaches 7.
    static ssize_t read(void* context, char* buffer, size_t size)
    {
        auto* self = static_cast<memory_source*>(context);
        ++self->reads;
        if (self->fails)
            return -1;
        // `taken` never exceeds `bytes.size()`, so the remainder cannot wrap.
        size_t n = std::min({size, self->chunk, self->bytes.size() - self->taken});
        self->bytes.copy(buffer, n, self->taken);
        self->taken += n;
        return static_cast<ssize_t>(n);
    }
    // Binds `this`, so the `memory_source` must outlive every read made through the returned
    // source.
    form_body_source source() { return form_body_source{this, read}; }
};

// Diagnostics sink: appends each chunk of prompt or echo text to the std::string passed as
// context, so a test compares the whole transcript at once.
void append_to(void* context, const char* bytes, size_t size)
{
    static_cast<std::string*>(context)->append(bytes, size);
}

// Each CGI variable is optional. `nullopt` reaches the reader as a null pointer, which differs
// from an empty string: "GET, empty query" gives 0 entries while "GET without query" is rejected.
struct request {
    text method;
    text query;
    text type;
    text length;
    text agent;
};

// The pointer borrows the optional's storage and is valid only while `t` lives.
const char* c_str(const text& t)
{
    return t ? t->c_str() : nullptr;
}

struct outcome {
    form_reading reading;
    entries list;
    size_t taken;
    std::string diagnostics;
};

// Builds `cgi_variables` in the order method, query, type, length, agent from the request. It
// copies each entry into `out.list` before `entry_list_clear` frees the nodes, so the outcome
// holds no pointers into the freed list. `taken` is read after `read_form` returns, so it counts
// every byte the reader pulled.
outcome run(const request& r, memory_source& body, uint64_t limit, const char* upload_directory = nullptr)
{
    const cgi_variables variables{c_str(r.method), c_str(r.query), c_str(r.type), c_str(r.length), c_str(r.agent)};
    const form_reader_limits limits{limit, upload_directory};
    outcome out{};
    entry_list list{};
    out.reading = read_form(&variables, body.source(), form_diagnostics{&out.diagnostics, append_to}, &limits, &list);
    for (const entry_node* n = list.head; n != nullptr; n = entry_node_next(n))
        out.list.emplace_back(n->name, n->value);
    entry_list_clear(&list);
    out.taken = body.taken;
    return out;
}

// The prompt alone: an empty-input transcript cut before its "\n Input" part. It is what the
// diagnostics hold when a console line is rejected before any echo.
const std::string console_prompt = console_transcript("").substr(0, console_transcript("").find("\n Input"));

// Rejections are compared by content with EXPECT_STREQ, so these must match the reader's texts
// byte for byte, newline included.
const char* const bad_method = "caught by formkit: REQUEST_METHOD invalid\n";
const char* const null_query = "caught by formkit: QUERY_STRING is null\n";
const char* const short_body = "caught by formkit: input length < CONTENT_LENGTH\n";
const char* const too_large = "caught by formkit: CONTENT_LENGTH too large\n";
const char* const too_long = "caught by formkit: input line too long\n";

constexpr uint64_t unlimited = UINT64_MAX;

// 7 bytes, which is why POST rows declare "7" to take it whole.
const std::string body = "a=1&b=2";
const std::string multipart_type = "multipart/form-data; boundary=XyZ";
// Two parts. The second has a filename with backslashes, which rows with a Windows agent expect
// cut to "f.txt" and others keep whole.
const std::string multipart = "--XyZ\r\n"
                              "Content-Disposition: form-data; name=\"id\"\r\n"
                              "\r\n"
                              "abc\r\n"
                              "--XyZ\r\n"
                              "Content-Disposition: form-data; name=\"up\"; filename=\"C:\\dir\\f.txt\"\r\n"
                              "\r\n"
                              "file\r\n"
                              "--XyZ--\r\n";

// Only the method and CONTENT_LENGTH are set; the query, type and agent are null.
request post(const char* length)
{
    return {"POST", std::nullopt, std::nullopt, length, std::nullopt};
}

// The query "q=1" is set, but rows expect no "q" entry: for this content type the body is the
// form.
request multipart_request(text method, text length, text agent = std::nullopt)
{
    return {std::move(method), "q=1", multipart_type, std::move(length), std::move(agent)};
}

struct row {
    const char* label;
    request req;
    std::string input;
    uint64_t limit;
    int result;
    entries fields;
    // `result`, `fields` and `taken` are checked for every row, accepted or not.
    const char* rejection; // null: accepted
    size_t taken;          // bytes taken from the source
    std::string diagnostics = {};
    size_t chunk = SIZE_MAX;
};

// Each row gets a fresh source built from its input and chunk, so `taken` and the diagnostics
// belong to that row alone.
void expect_rows(const std::vector<row>& rows)
{
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        memory_source source{r.input, r.chunk};
        outcome got = run(r.req, source, r.limit);
        EXPECT_EQ(got.reading.result, r.result);
        EXPECT_EQ(got.list, r.fields);
        if (r.rejection == nullptr) {
            // The streamed text shows the unexpected rejection message when this fails.
            EXPECT_EQ(got.reading.rejection, nullptr) << got.reading.rejection;
        } else {
            EXPECT_STREQ(got.reading.rejection, r.rejection);
        }
        EXPECT_EQ(got.taken, r.taken);
        EXPECT_EQ(got.diagnostics, r.diagnostics);
    }
}

} // namespace

// Without a limit the core answers as the CGI surface does (form_input_test
// runs the same requests through the process).
TEST(FormReader, UnlimitedAnswersAsTheCgiSurface)
{
    // The declared length 200002 covers only "v=" plus the value, so "&w=1" is never taken and
    // only one field comes back.
    const std::string long_value(200000, 'x');
    const std::string long_body = "v=" + long_value + "&w=1";
    // 5000 characters in all, "a=" plus 4998.
    const std::string long_line = "a=" + std::string(4998, 'y');
    const request get_body{"GET", body, std::nullopt, std::nullopt, std::nullopt};
    const std::vector<row> rows = {
        {"GET, page name only", {"GET", "mypage", {}, {}, {}}, "", unlimited, -1, {{"mypage", ""}}, nullptr, 0},
        {"GET, two fields", get_body, "", unlimited, 2, {{"a", "1"}, {"b", "2"}}, nullptr, 0},
        {"GET, empty query", {"GET", "", {}, {}, {}}, "", unlimited, 0, {}, nullptr, 0},
        {"GET, body not read", {"GET", "q=1", {}, "3", {}}, "x=2", unlimited, 1, {{"q", "1"}}, nullptr, 0},
        {"POST, whole body", post("7"), body, unlimited, 2, {{"a", "1"}, {"b", "2"}}, nullptr, 7},
        {"POST, three bytes", post("3"), body, unlimited, 1, {{"a", "1"}}, nullptr, 3},
        {"POST, a byte a read", post("7"), body, unlimited, 2, {{"a", "1"}, {"b", "2"}}, nullptr, 7, "", 1},
        {"POST, zero", post("0"), body, unlimited, 0, {}, nullptr, 0},
        {"POST, no digits", post("abc"), body, unlimited, 0, {}, nullptr, 0},
        {"POST, negative", post("-5"), body, unlimited, 0, {}, nullptr, 0},
        {"POST, no length", {"POST", {}, {}, {}, {}}, body, unlimited, 0, {}, nullptr, 0},
        {"POST, blanks and sign", post(" \t+7 bytes"), body + "&c=3", unlimited, 2, {{"a", "1"}, {"b", "2"}},
         nullptr, 7},
        {"POST, carriage returns", post("10"), "a=1\r\n&b=2\r", unlimited, 2, {{"a", "1\r\n"}, {"b", "2\r"}},
         nullptr, 10},
        {"POST, larger than one block", post(std::to_string(long_value.size() + 2).c_str()), long_body, unlimited,
         1, {{"v", long_value}}, nullptr, long_value.size() + 2},
        {"POST, other content type", {"POST", {}, "application/json", "7", {}}, body, unlimited, 2,
         {{"a", "1"}, {"b", "2"}}, nullptr, 7},
        {"console, one line", {}, "a=1\nb=2\n", unlimited, 1, {{"a", "1"}}, nullptr, 4, console_transcript("a=1")},
        {"console, 5000 characters", {}, long_line + "\n", unlimited, 1, {{"a", long_line.substr(2)}}, nullptr,
         5001, console_transcript(long_line)},
        {"console, no LF", {}, "a=1&b", unlimited, -1, {{"a", "1"}, {"b", ""}}, nullptr, 5,
         console_transcript("a=1&b")},
        {"console, nothing typed", {}, "", unlimited, 0, {}, nullptr, 0, console_transcript("")},
        {"console, query not read", {{}, "q=1", {}, {}, {}}, "p\r\n", unlimited, -1, {{"p\r", ""}}, nullptr, 3,
         console_transcript("p\r")},
        {"multipart, GET", multipart_request("GET", "1"), multipart, unlimited, 3,
         {{"id", "abc"}, {"up", "C:\\dir\\f.txt"}, {"up", "file"}}, nullptr, multipart.size()},
        {"multipart, no method", multipart_request(std::nullopt, "-1"), multipart, unlimited, 3,
         {{"id", "abc"}, {"up", "C:\\dir\\f.txt"}, {"up", "file"}}, nullptr, multipart.size()},
        {"multipart, Windows agent", multipart_request("HEAD", "1", "Mozilla (Windows NT)"), multipart, unlimited,
         3, {{"id", "abc"}, {"up", "f.txt"}, {"up", "file"}}, nullptr, multipart.size()},
        {"multipart, no CONTENT_LENGTH", multipart_request("GET", std::nullopt), multipart, unlimited, 0, {},
         nullptr, 0},
        {"capitalised multipart type", {"POST", {}, "Multipart/Form-Data; boundary=XyZ", "7", {}}, body, unlimited,
         2, {{"a", "1"}, {"b", "2"}}, nullptr, 7},
    };
    expect_rows(rows);
}

TEST(FormReader, RejectsWithTheMessageAndAnEmptyList)
{
    // A declared 2^64 with no limit is read until the 7-byte body runs out and ends as a short
    // body; with a finite limit the same length is rejected as too large before any byte is read.
    const std::vector<row> rows = {
        {"lower-case post", {"post", {}, {}, "7", {}}, body, unlimited, -1, {}, bad_method, 0},
        {"HEAD", {"HEAD", body, {}, {}, {}}, "", unlimited, -1, {}, bad_method, 0},
        {"empty method", {"", body, {}, {}, {}}, "", unlimited, -1, {}, bad_method, 0},
        {"GET without query", {"GET", {}, {}, {}, {}}, "", unlimited, -1, {}, null_query, 0},
        {"body shorter than declared", post("9"), body, unlimited, -1, {}, short_body, 7},
        {"no body at all", post("1"), "", unlimited, -1, {}, short_body, 0},
        {"2^64 declared", post("18446744073709551616"), body, unlimited, -1, {}, short_body, 7},
    };
    expect_rows(rows);

    // A source whose reads fail is a body that ended early.
    memory_source failing{body};
    // Set after construction, so `read` returns -1 on its first call.
    failing.fails = true;
    outcome got = run(post("7"), failing, unlimited);
    EXPECT_STREQ(got.reading.rejection, short_body);
    EXPECT_EQ(got.reading.result, -1);
    EXPECT_TRUE(got.list.empty());
}

// A finite limit: a declared length above it is rejected before anything is
// read, and no more than the limit is ever taken from the source.
TEST(FormReader, LimitsWhatIsRead)
{
    // The first part only: the body up to where the "up" part starts, so a limit of its size stops
    // the reading before the file part.
    const std::string fields = multipart.substr(0, multipart.find("--XyZ\r\nContent-Disposition: form-data; "
                                                                   "name=\"up\""));
    // 8 bytes with its LF. A limit of 7 leaves the LF out of reach, which is the too-long case.
    const std::string console_line = "a=1&b=2\n";
    const std::vector<row> rows = {
        {"POST, length at the limit", post("7"), body + "&c=3", 7, 2, {{"a", "1"}, {"b", "2"}}, nullptr, 7},
        {"POST, length above the limit", post("8"), body + "&c=3", 7, -1, {}, too_large, 0},
        {"POST, 2^64 declared", post("18446744073709551616"), body, 1u << 20, -1, {}, too_large, 0},
        {"POST, negative length", post("-9"), body, 3, 0, {}, nullptr, 0},
        {"POST, limit 0 and no length", {"POST", {}, {}, {}, {}}, body, 0, 0, {}, nullptr, 0},
        {"GET is not limited", {"GET", body, {}, {}, {}}, "", 0, 2, {{"a", "1"}, {"b", "2"}}, nullptr, 0},
        {"multipart, length above the limit", multipart_request("POST", "101"), multipart, 100, -1, {}, too_large,
         0},
        {"multipart, 2^64 declared", multipart_request("POST", "18446744073709551616"), multipart, 1u << 20, -1, {},
         too_large, 0},
        // The length is not what stops the reading: the limit is.
        {"multipart, body longer than the limit", multipart_request("POST", "0"), multipart, fields.size(), 1,
         {{"id", "abc"}}, nullptr, fields.size()},
        {"multipart, cut inside a part", multipart_request("POST", "1"), multipart, fields.size() - 2, 1,
         {{"id", "a"}}, nullptr, fields.size() - 2},
        {"multipart, limit 0", multipart_request("POST", "0"), multipart, 0, 0, {}, nullptr, 0},
        {"multipart, no CONTENT_LENGTH", multipart_request("POST", std::nullopt), multipart, 0, 0, {}, nullptr, 0},
        {"console, line and LF fit", {}, console_line + "c=3\n", console_line.size(), 2, {{"a", "1"}, {"b", "2"}},
         nullptr, console_line.size(), console_transcript("a=1&b=2")},
        {"console, input ends at the limit", {}, "a=1&b=2", 8, 2, {{"a", "1"}, {"b", "2"}}, nullptr, 7,
         console_transcript("a=1&b=2")},
        {"console, LF beyond the limit", {}, console_line, console_line.size() - 1, -1, {}, too_long,
         console_line.size() - 1, console_prompt},
        {"console, limit 0", {}, console_line, 0, -1, {}, too_long, 0, console_prompt},
    };
    expect_rows(rows);
}

TEST(FormReader, UploadsGoToTheGivenDirectoryOnly)
{
    // The agent text makes the reader keep only the last backslash-separated piece of the
    // filename.
    const request windows = multipart_request("POST", "1", "Mozilla (Windows NT)");
    {
        SCOPED_TRACE("a directory");
        temp_dir uploads;
        memory_source source{multipart};
        // With a directory, the file part is stored as "f.txt" there, and only its name stays in
        // the list: 2 entries, not 3.
        outcome got = run(windows, source, unlimited, uploads.path().c_str());
        EXPECT_EQ(got.reading.result, 2);
        EXPECT_EQ(got.reading.file_parts, 1);
        EXPECT_EQ(got.list, (entries{{"id", "abc"}, {"up", "f.txt"}}));
        EXPECT_EQ(read_file(uploads.file("f.txt")), "file");
    }
    {
        SCOPED_TRACE("no directory: stored nowhere, the content is an entry");
        memory_source source{multipart};
        // Without a directory the content becomes an entry, yet `file_parts` still counts the
        // part.
        outcome got = run(windows, source, unlimited, nullptr);
        EXPECT_EQ(got.reading.result, 3);
        EXPECT_EQ(got.reading.file_parts, 1);
        EXPECT_EQ(got.list, (entries{{"id", "abc"}, {"up", "f.txt"}, {"up", "file"}}));
    }
    {
        SCOPED_TRACE("the agent text is read, never changed");
        std::string agent = "Mozilla (Windows NT)";
        // The agent lives in a mutable std::string, so a write through the pointer would show in
        // the check below.
        const cgi_variables variables{"POST", nullptr, multipart_type.c_str(), "1", agent.c_str()};
        const form_reader_limits limits{unlimited, nullptr};
        memory_source source{multipart};
        entry_list list{};
        // An empty `form_diagnostics`, with no context and no function, is accepted.
        form_reading reading = read_form(&variables, source.source(), form_diagnostics{}, &limits, &list);
        entry_list_clear(&list);
        EXPECT_EQ(reading.file_parts, 1);
        EXPECT_EQ(agent, "Mozilla (Windows NT)");
    }
}

TEST(FormReader, NullArgumentsAreSafeDefaults)
{
    memory_source source{"a=1\n"};
    entry_list list{};
    // No variables: console mode; no diagnostics sink: nothing is written.
    const form_reader_limits limits{unlimited, nullptr};
    // Null variables select console mode, reading up to the LF.
    form_reading reading = read_form(nullptr, source.source(), form_diagnostics{}, &limits, &list);
    EXPECT_EQ(reading.result, 1);
    EXPECT_EQ(reading.rejection, nullptr);
    ASSERT_NE(list.head, nullptr);
    EXPECT_STREQ(list.head->name, "a");
    entry_list_clear(&list);

    // No limits: no body byte is allowed.
    const cgi_variables variables{"POST", nullptr, nullptr, "4", nullptr};
    memory_source body_source{"a=1&"};
    // Null limits act as a limit of 0: the declared 4 bytes are refused before any read, so
    // `taken` stays 0.
    reading = read_form(&variables, body_source.source(), form_diagnostics{}, nullptr, &list);
    EXPECT_STREQ(reading.rejection, too_large);
    EXPECT_EQ(body_source.taken, 0u);
    EXPECT_EQ(list.head, nullptr);

    // A source without a read function is an empty input.
    reading = read_form(&variables, form_body_source{}, form_diagnostics{}, &limits, &list);
    EXPECT_STREQ(reading.rejection, short_body);
}

TEST(FormReader, ReadersHandOutHeapTexts)
{
    memory_source source{"x=%41\nrest"};
    std::string said;
    char* line = nullptr;
    // Null means success. The line comes back without its LF and still percent-encoded, and "rest"
    // stays unread.
    EXPECT_EQ(read_form_console_line(source.source(), form_diagnostics{&said, append_to}, unlimited, &line), nullptr);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "x=%41");
    EXPECT_EQ(said, console_transcript("x=%41"));
    // The line is heap memory owned by the caller.
    std::free(line);

    // Five bytes with an embedded NUL, built with an explicit length so the NUL is kept.
    memory_source body_source{std::string("a=1\0b", 5)};
    char* text = nullptr;
    EXPECT_EQ(read_form_post_body("5", body_source.source(), 5, &text), nullptr);
    ASSERT_NE(text, nullptr);
    // Six bytes: the buffer holds the 5 body bytes plus a terminating NUL, and the embedded NUL
    // survives.
    EXPECT_EQ(std::memcmp(text, "a=1\0b", 6), 0);
    std::free(text);

    // A declared 6 is above the limit of 5, so the body is not read and `text` is set back to
    // null.
    EXPECT_STREQ(read_form_post_body("6", body_source.source(), 5, &text), too_large);
    EXPECT_EQ(text, nullptr);
}
