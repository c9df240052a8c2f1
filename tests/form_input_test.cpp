// The form input reader ends the process and talks on the standard streams, so
// it is run as a child (tests/tools/formkit_probe.cpp), which reports after the
// reader's own messages on standard error what the reader produced and what it
// left unread on standard input.
#include "tests/support/console_transcript.h"
#include "tests/support/process.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using environment = std::map<std::string, std::string>;
using entries = std::vector<std::pair<std::string, std::string>>;

// The probe writes this marker to standard error before its report, so whatever precedes it came
// from the reader itself.
const std::string probe_marker = "--- probe ---\n";

struct probe_run {
    process_result process;
    std::string messages; // the reader's own standard error
    std::string report;   // the probe's report, empty when the reader ended the process
};

// Runs the probe with exactly the given environment and standard input; with no marker, substr(0,
// npos) keeps all of standard error as messages and the report stays empty, which is what happens
// when the reader ended the process.
probe_run run_probe(const environment& env, const std::string& input)
{
    process_options options;
    options.argv = {std::string(PEMBRIX_TOOLS_DIR) + "/formkit_probe"};
    options.env = env;
    options.stdin_data = input;
    probe_run run{run_process(options), "", ""};
    const std::string& err = run.process.err;
    size_t marker = err.find(probe_marker);
    run.messages = err.substr(0, marker);
    if (marker != std::string::npos)
        run.report = err.substr(marker + probe_marker.size());
    return run;
}

// Prefixes the length so empty values and values ending in a carriage return stay distinct in the
// report; "abc" becomes "3:abc" and "" becomes "0:".
std::string field(const std::string& text)
{
    return std::to_string(text.size()) + ":" + text;
}

// Rebuilds the probe's report format; result 2 with a=1 and nothing unread gives "result 2\nentry
// 1:a 1:1\nunread 0:\n".
std::string expected_report(int result, const entries& fields, const std::string& unread)
{
    std::string out = "result " + std::to_string(result) + "\n";
    for (const auto& [name, value] : fields)
        out += "entry " + field(name) + " " + field(value) + "\n";
    return out + "unread " + field(unread) + "\n";
}

struct accepted_row {
    const char* label;
    environment env;
    std::string input;
    int result;
    entries fields;
    std::string unread;
};

// An accepted request must exit with status 0, print nothing on standard output and emit exactly
// the expected messages before the report.
void expect_accepted(const accepted_row& row, const std::string& messages)
{
    SCOPED_TRACE(row.label);
    probe_run run = run_probe(row.env, row.input);
    EXPECT_EQ(run.process.status, 0);
    EXPECT_EQ(run.process.out, "");
    EXPECT_EQ(run.messages, messages);
    EXPECT_EQ(run.report, expected_report(row.result, row.fields, row.unread));
}

const std::string body = "a=1&b=2";

environment post(const std::string& content_length)
{
    return {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", content_length}};
}

} // namespace

TEST(FormInput, GetDecodesTheQueryString)
{
    // The rows show that a last field with no '=' makes the result -1 while still adding it with
    // an empty value, and that GET leaves standard input unread even when CONTENT_LENGTH is set.
    const accepted_row rows[] = {
        {"page name only", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "mypage"}}, "", -1, {{"mypage", ""}}, ""},
        {"two fields", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", body}}, "", 2, {{"a", "1"}, {"b", "2"}}, ""},
        {"empty query", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", ""}}, "", 0, {}, ""},
        {"body ignored", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "q=1"}, {"CONTENT_LENGTH", "3"}}, "x=2",
         1, {{"q", "1"}}, "x=2"},
    };
    for (const accepted_row& row : rows)
        expect_accepted(row, "");
}

TEST(FormInput, PostReadsExactlyContentLengthBytes)
{
    auto with_type = [](environment env, const char* type) {
        env["CONTENT_TYPE"] = type;
        return env;
    };
    // The declared length is the value's size plus 2 for "v=", so the following "&w=1" must remain
    // unread.
    const std::string long_value(200000, 'x');
    // Zero, non-numeric, negative or missing lengths read nothing; leading blanks and a '+' are
    // skipped and trailing text ignored; content types other than multipart, matched regardless of
    // case, are decoded as url-encoded.
    const accepted_row rows[] = {
        {"whole body", post("7"), body, 2, {{"a", "1"}, {"b", "2"}}, ""},
        {"first three bytes", post("3"), body, 1, {{"a", "1"}}, "&b=2"},
        {"zero", post("0"), body, 0, {}, body},
        {"no digits", post("abc"), body, 0, {}, body},
        {"negative", post("-5"), body, 0, {}, body},
        {"missing", {{"REQUEST_METHOD", "POST"}}, body, 0, {}, body},
        {"blanks, sign and trailing text", post(" \t+7 bytes"), body + "&c=3", 2, {{"a", "1"}, {"b", "2"}}, "&c=3"},
        {"carriage returns are plain bytes", post("10"), "a=1\r\n&b=2\r", 2, {{"a", "1\r\n"}, {"b", "2\r"}}, ""},
        {"body larger than one block", post(std::to_string(long_value.size() + 2)), "v=" + long_value + "&w=1",
         1, {{"v", long_value}}, "&w=1"},
        {"capitalised multipart type", with_type(post("7"), "Multipart/Form-Data; boundary=XYZ"), body,
         2, {{"a", "1"}, {"b", "2"}}, ""},
        {"other content type", with_type(post("7"), "application/json"), body, 2, {{"a", "1"}, {"b", "2"}}, ""},
    };
    for (const accepted_row& row : rows)
        expect_accepted(row, "");
}

TEST(FormInput, ConsoleModeWhenNoMethodIsSet)
{
    // Two characters of "a=" plus 4998 make a 5000-character line.
    const std::string long_line = "a=" + std::string(4998, 'y');
    struct row {
        const char* label;
        std::string input;
        std::string typed;
        int result;
        entries fields;
        std::string unread;
    };
    const row rows[] = {
        {"one line", "a=1\nb=2\n", "a=1", 1, {{"a", "1"}}, "b=2\n"},
        {"5000 characters", long_line + "\n", long_line, 1, {{"a", long_line.substr(2)}}, ""},
        {"end of input before LF", "a=1&b", "a=1&b", -1, {{"a", "1"}, {"b", ""}}, ""},
        {"nothing typed", "", "", 0, {}, ""},
        {"carriage return kept", "p\r\n", "p\r", -1, {{"p\r", ""}}, ""},
    };
    for (const row& r : rows) {
        // QUERY_STRING is there but must not be read without a method.
        accepted_row accepted{r.label, {{"QUERY_STRING", "q=1"}}, r.input, r.result, r.fields, r.unread};
        expect_accepted(accepted, console_transcript(r.typed));
    }
}

TEST(FormInput, MultipartBodiesGoToTheMultipartDecoder)
{
    const std::string multipart = "--XYZ\r\n"
                                  "Content-Disposition: form-data; name=\"id\"\r\n"
                                  "\r\n"
                                  "abc\r\n"
                                  "--XYZ--\r\n";
    auto multipart_env = [&](const char* method) {
        environment env{{"CONTENT_TYPE", "multipart/form-data; boundary=XYZ"},
                        {"CONTENT_LENGTH", std::to_string(multipart.size())},
                        {"QUERY_STRING", "q=1"}};
        if (method != nullptr)
            env["REQUEST_METHOD"] = method;
        return env;
    };
    // Everything else is kept from the GET environment, so this row differs only in the missing
    // length.
    environment without_length = multipart_env("GET");
    without_length.erase("CONTENT_LENGTH");
    // The method is not looked at: not even an invalid one or none at all.
    const accepted_row rows[] = {
        {"GET", multipart_env("GET"), multipart, 1, {{"id", "abc"}}, ""},
        {"HEAD", multipart_env("HEAD"), multipart, 1, {{"id", "abc"}}, ""},
        {"no method", multipart_env(nullptr), multipart, 1, {{"id", "abc"}}, ""},
        {"no CONTENT_LENGTH: nothing is read", without_length, multipart, 0, {}, multipart},
    };
    for (const accepted_row& row : rows)
        expect_accepted(row, "");
}

TEST(FormInput, RejectsWithOneLineAndStatusOne)
{
    // The whole of standard error is compared with one message, which also proves the probe never
    // reached its report.
    const std::string bad_method = "caught by formkit: REQUEST_METHOD invalid\n";
    const std::string short_body = "caught by formkit: input length < CONTENT_LENGTH\n";
    struct row {
        const char* label;
        environment env;
        std::string input;
        std::string message;
    };
    const row rows[] = {
        {"lower-case post", {{"REQUEST_METHOD", "post"}, {"CONTENT_LENGTH", "7"}}, body, bad_method},
        {"HEAD", {{"REQUEST_METHOD", "HEAD"}, {"QUERY_STRING", body}}, "", bad_method},
        {"empty method", {{"REQUEST_METHOD", ""}, {"QUERY_STRING", body}}, "", bad_method},
        {"GET without query", {{"REQUEST_METHOD", "GET"}}, "", "caught by formkit: QUERY_STRING is null\n"},
        {"body shorter than declared", post("9"), body, short_body},
        {"no body at all", post("1"), "", short_body},
        // Far more than memory holds: the reader must fail on the missing bytes,
        // not try to reserve the declared amount.
        {"2^63 - 1", post("9223372036854775807"), body, short_body},
        {"2^64", post("18446744073709551616"), body, short_body},
        {"20 nines", post("99999999999999999999"), body, short_body},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        probe_run run = run_probe(r.env, r.input);
        EXPECT_EQ(run.process.status, 1);
        EXPECT_FALSE(run.process.signalled);
        EXPECT_EQ(run.process.out, "");
        EXPECT_EQ(run.process.err, r.message);
    }
}

// A visitor who names an upload after a file the server's user keeps in /tmp
// (a PHP session) must not replace it: the file stays as it was, and the
// upload's content comes back as a second entry under the field's name.
TEST(FormInput, UploadNeverReplacesAFileInTmp)
{
    temp_dir unique; // its random name keeps parallel runs apart in /tmp
    // The name borrows the temporary directory's unique part and the file itself is created below
    // before the request runs.
    const std::string name = "sess_" + std::filesystem::path(unique.path()).filename().string();
    const std::string path = "/tmp/" + name;
    const std::string session = "user|s:5:\"alice\";";
    write_file_bytes(path, session);
    const std::string multipart = "--XYZ\r\n"
                                  "Content-Disposition: form-data; name=\"f\"; filename=\"" + name + "\"\r\n"
                                  "\r\n"
                                  "user|s:5:\"admin\";\r\n"
                                  "--XYZ--\r\n";
    const accepted_row row{"session file",
                           {{"REQUEST_METHOD", "POST"},
                            {"CONTENT_TYPE", "multipart/form-data; boundary=XYZ"},
                            {"CONTENT_LENGTH", std::to_string(multipart.size())}},
                           multipart,
                           2,
                           {{"f", name}, {"f", "user|s:5:\"admin\";"}},
                           ""};
    expect_accepted(row, "");
    // The file is read back and removed before the comparison, so /tmp is cleaned whether or not
    // the expectation holds.
    const std::string kept = read_file(path);
    std::filesystem::remove(path);
    EXPECT_EQ(kept, session);
}
