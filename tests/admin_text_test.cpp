// Escaping a visitor's bytes for each kind of text the owner's tool writes,
// the CSV of times it imports, and what verify finds in a log.
#include "admin/log_check.h"
#include "admin/text_escape.h"
#include "admin/time_import.h"

#include "tests/support/site.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

// Each row gives an input and what valid_utf8, shown_text, html_escaped, json_escaped and
// csv_field must each return for it. As the rows show, valid_utf8 replaces every byte of a
// sequence it rejects with EF BF BD. The overlong C0 AF therefore yields two of them and ED A0 80
// yields three. shown_text writes those bytes, tab and backslash as lowercase \xNN escapes
// instead, and csv_field passes invalid bytes through untouched.
TEST(TextEscape, EachKindOfText)
{
    struct row {
        std::string in;
        std::string utf8, shown, html, json, csv;
    };
    // HTML escaping covers < > ' " and &. JSON escaping covers quote, backslash and tab but leaves
    // < and > alone. CSV quotes a field holding a comma or quote and doubles its quotes. It also
    // puts an apostrophe before a leading = or @ and then quotes the field. The valid two-byte
    // sequence C2 9B is kept by every function but shown_text.
    const std::vector<row> rows = {
        {"home", "home", "home", "home", "home", "home"},
        {"caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"<script>alert('x')</script>", "<script>alert('x')</script>", "<script>alert('x')</script>",
         "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;", "<script>alert('x')</script>",
         "<script>alert('x')</script>"},
        {"a\"b&c", "a\"b&c", "a\"b&c", "a&quot;b&amp;c", "a\\\"b&c", "\"a\"\"b&c\""},
        {"bad\xFF\xC3", "bad\xEF\xBF\xBD\xEF\xBF\xBD", "bad\\xff\\xc3", "bad\xEF\xBF\xBD\xEF\xBF\xBD",
         "bad\xEF\xBF\xBD\xEF\xBF\xBD", "bad\xFF\xC3"},
        {"over\xC0\xAFlong", "over\xEF\xBF\xBD\xEF\xBF\xBDlong", "over\\xc0\\xaflong",
         "over\xEF\xBF\xBD\xEF\xBF\xBDlong", "over\xEF\xBF\xBD\xEF\xBF\xBDlong", "over\xC0\xAFlong"},
        {"surrogate\xED\xA0\x80", "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "surrogate\\xed\\xa0\\x80",
         "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
         "surrogate\xED\xA0\x80"},
        {"tab\there\\", "tab\there\\", "tab\\x09here\\x5c", "tab\there\\", "tab\\u0009here\\\\", "tab\there\\"},
        {"c1\xC2\x9B" "31m", "c1\xC2\x9B" "31m", "c1\\xc2\\x9b31m", "c1\xC2\x9B" "31m", "c1\xC2\x9B" "31m",
         "c1\xC2\x9B" "31m"},
        {"=HYPERLINK(\"x\")", "=HYPERLINK(\"x\")", "=HYPERLINK(\"x\")", "=HYPERLINK(&quot;x&quot;)",
         "=HYPERLINK(\\\"x\\\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"@cmd", "@cmd", "@cmd", "@cmd", "@cmd", "\"'@cmd\""},
        {"a,b", "a,b", "a,b", "a,b", "a,b", "\"a,b\""},
        {"", "", "", "", "", ""},
    };
    for (const row& r : rows) {
        // Labelling each row by its shown form keeps the failure message printable even for the
        // invalid-byte rows.
        SCOPED_TRACE(shown_text(r.in));
        EXPECT_EQ(valid_utf8(r.in), r.utf8);
        EXPECT_EQ(shown_text(r.in), r.shown);
        EXPECT_EQ(html_escaped(r.in), r.html);
        EXPECT_EQ(json_escaped(r.in), r.json);
        EXPECT_EQ(csv_field(r.in), r.csv);
    }
}

namespace {

// ok turns false at the first rejected feed or finish, and error then holds the reader's message.
struct csv_outcome {
    bool ok;
    std::vector<uint32_t> times;
    std::string error;
};

// Feeds text in slices of piece bytes and stops at the first slice the reader rejects. It then
// calls finish so a last line without a line end is still read. An empty text skips the loop and
// goes straight to finish.
csv_outcome read_csv(const std::string& text, uint32_t now, size_t piece)
{
    csv_outcome outcome{true, {}, {}};
    time_csv_reader reader(now);
    const auto add = [&](uint32_t t) { outcome.times.push_back(t); };
    for (size_t i = 0; i < text.size() && outcome.ok; i += piece)
        outcome.ok = reader.feed(std::string_view(text).substr(i, piece), add, &outcome.error);
    if (outcome.ok)
        outcome.ok = reader.finish(add, &outcome.error);
    return outcome;
}

} // namespace

TEST(TimeImport, CsvOfTimes)
{
    constexpr uint32_t now = 1800000000;
    struct row {
        const char* name;
        std::string text;
        bool ok;
        std::vector<uint32_t> times;
        const char* error_start;
    };
    // Worked example: 2024-01-01T01:00:00+01:00 is the same instant as 2024-01-01T00:00:00Z, so
    // both give 1704067200, and @1000 gives 1000. A 'time' header is skipped only on the first
    // line, and a second column is ignored.
    const std::vector<row> rows = {
        {"export's own csv", "time,iso\n1700000000,2023-11-14T22:13:20+00:00\n1700000001,x\n", true,
         {1700000000, 1700000001}, ""},
        {"bare times, CR LF, no final line end", "5\r\n6\r\n7", true, {5, 6, 7}, ""},
        {"blank lines and spaces", "\n  42 , note\n\n\t43\n", true, {42, 43}, ""},
        {"dates and offsets", "2024-01-01T00:00:00Z\n@1000\n2024-01-01T01:00:00+01:00\n", true,
         {1704067200, 1000, 1704067200}, ""},
        {"a header only on the first line", "time\ntime\n", false, {}, "line 2: 'time' is not a time"},
        {"a bad line names its number", "1\n2\n3x\n", false, {}, "line 3: '3x' is not a time"},
        {"beyond 32 bits", "4294967296\n", false, {}, "line 1: '4294967296' lies beyond"},
        {"the future is refused", "1900000000\n", false, {}, "line 1: "},
        {"a malformed date", "2024-02-30\n", false, {}, "line 1: '2024-02-30' is not a time"},
        {"the last second of a log", "4294967295\n", false, {}, "line 1: "},
        {"a very long line", std::string(5000, '1'), false, {}, "line 1: longer than 4096 bytes"},
        {"nothing", "", true, {}, ""},
    };
    for (const row& r : rows) {
        // Slices of 1 and 3 bytes split numbers and CR LF pairs across feed calls, while 65536
        // hands each row's whole text over at once. Every row must give the same outcome for all
        // three.
        for (size_t piece : {size_t{1}, size_t{3}, size_t{1} << 16}) {
            SCOPED_TRACE(std::string(r.name) + ", fed " + std::to_string(piece) + " bytes at a time");
            const csv_outcome outcome = read_csv(r.text, now, piece);
            EXPECT_EQ(outcome.ok, r.ok) << outcome.error;
            if (r.ok) {
                EXPECT_EQ(outcome.times, r.times);
            } else {
                // rfind from position 0 can only match at the start, so this checks that the error
                // begins with the prefix.
                EXPECT_EQ(outcome.error.rfind(r.error_start, 0), 0u) << outcome.error;
                EXPECT_EQ(outcome.error.find('\n'), std::string::npos);
            }
        }
    }
}

// Digits, commas, letters, CR and tab read as CSV, while a NUL or DEL byte makes the bytes a log.
TEST(TimeImport, GuessesWhatAFileIs)
{
    EXPECT_EQ(guess_import_kind("time,iso\n1700000000,2023\n"), import_kind::csv);
    EXPECT_EQ(guess_import_kind("1\r\n2\t\n"), import_kind::csv);
    EXPECT_EQ(guess_import_kind(std::string("\x00\xF1\x53\x65", 4)), import_kind::log);
    EXPECT_EQ(guess_import_kind("12\x7F" "4"), import_kind::log);
}

namespace {

// The second add below starts at half * 4, which relies on hit_log_bytes writing one 4-byte record
// per time.
std::vector<unsigned char> records_of(const std::vector<uint32_t>& times)
{
    const std::string bytes = hit_log_bytes(times);
    return {bytes.begin(), bytes.end()};
}

} // namespace

TEST(LogCheck, Findings)
{
    constexpr uint32_t now = 1000;
    struct row {
        const char* name;
        std::vector<uint32_t> times;
        uint64_t extra_bytes;
        uint64_t future, out_of_order, first_out_of_order, zero, torn, greatest;
        bool faulty;
    };
    // With now at 1000, only times above 1000 are future. In {5, 1001, 7, 2000}, 7 is the one
    // record below its predecessor, at zero-based index 2. In {10, 9, 8, 20}, 9 and 8 each fall
    // below the one before, the first at index 1. Two equal zeros count as zero times, not as out
    // of order.
    const std::vector<row> rows = {
        {"clean", {1, 2, 3, 1000}, 0, 0, 0, 0, 0, 0, 1000, false},
        {"a hit at now is not in the future", {1000}, 0, 0, 0, 0, 0, 0, 1000, false},
        {"future", {5, 1001, 7, 2000}, 0, 2, 1, 2, 0, 0, 2000, true},
        {"out of order alone is no fault", {10, 9, 8, 20}, 0, 0, 2, 1, 0, 0, 20, false},
        {"zero times", {0, 0, 5}, 0, 0, 0, 0, 2, 0, 5, true},
        {"torn tail", {1, 2}, 3, 0, 0, 0, 0, 3, 2, true},
        {"empty", {}, 0, 0, 0, 0, 0, 0, 0, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        log_checker checker(now);
        const std::vector<unsigned char> bytes = records_of(r.times);
        // Fed in two blocks, so that order is followed across them.
        const size_t half = r.times.size() / 2;
        // add takes a record count, not a byte count, so for the empty row both calls pass 0.
        checker.add(bytes.data(), half);
        checker.add(bytes.data() + half * 4, r.times.size() - half);
        // The torn row's 3 extra bytes exist only in this file size, and finish reports them as
        // torn_bytes.
        const log_findings findings = checker.finish(bytes.size() + r.extra_bytes);
        EXPECT_EQ(findings.records, r.times.size());
        EXPECT_EQ(findings.future, r.future);
        EXPECT_EQ(findings.out_of_order, r.out_of_order);
        if (r.out_of_order > 0) {
            EXPECT_EQ(findings.first_out_of_order, r.first_out_of_order);
        }
        EXPECT_EQ(findings.zero_times, r.zero);
        EXPECT_EQ(findings.torn_bytes, r.torn);
        EXPECT_EQ(findings.greatest, r.greatest);
        EXPECT_EQ(findings.faulty(), r.faulty);
    }
}
