// README's C and C++ examples, built against the installed headers, run as a
// web server runs a CGI program: the form in the environment (or a body on
// standard input), the cookies in HTTP_COOKIE, the answer compared byte for
// byte. Standard output is in text mode, so every line ends in CR LF.
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <map>
#include <string>

namespace {

using environment = std::map<std::string, std::string>;

// The directory of the built example programs, given as a macro at compile time; run() puts it in
// front of each program name to form argv[0].
const std::string programs = PEMBRIX_C_SURFACE_DIR;
// Each expected page starts with this header, so a row's answer holds only the page body.
const std::string html_header = "Content-type: text/html\r\n\r\n";

// Runs one example program with the given environment, feeding `input` on standard input, and
// hands `directory` to run_process unchanged, even when it is empty.
process_result run(const std::string& program, const environment& env, const std::string& input = "",
                   const std::string& directory = "")
{
    process_options options;
    options.argv = {programs + "/" + program};
    options.env = env;
    options.stdin_data = input;
    options.working_directory = directory;
    return run_process(options);
}

// One request to the greeting program: its environment and standard input, and the page expected
// after html_header. SCOPED_TRACE shows `label` when the row fails.
struct greeting_row {
    const char* label;
    environment env;
    std::string input;
    std::string answer; // after the header
};

TEST(CSurface, CProgramReadsTheFormLooksUpAndDecodesCookies)
{
    // The boundary XyZ must match the one in the row's CONTENT_TYPE. CONTENT_LENGTH is taken from
    // this string's size, so editing the body keeps the length right.
    const std::string multipart_body = "--XyZ\r\n"
                                       "Content-Disposition: form-data; name=\"name\"\r\n"
                                       "\r\n"
                                       "Petr\r\n"
                                       "--XyZ\r\n"
                                       "Content-Disposition: form-data; name=\"topic\"\r\n"
                                       "\r\n"
                                       "uploads\r\n"
                                       "--XyZ--\r\n";
    // Worked numbers: away=90061 is 86400+3600+60+1, which prints as 1 den 01 hodin 01 minut 01
    // sekund; away=59 prints only minutes and seconds. In the query, + becomes a space and %2B
    // becomes a plus. CONTENT_LENGTH 21 is the length of name=Jana&topic=forms (9+1+11). A missing
    // name gives the greeting to stranger, and an empty cookie list still prints its dl pair.
    const greeting_row rows[] = {
        {"query, two values of one field, cookies",
         {{"REQUEST_METHOD", "GET"},
          {"QUERY_STRING", "name=Eva+%3Cb%3E&topic=cgi&topic=c%2B%2B"},
          {"HTTP_COOKIE", "away=90061; theme=<i>dark"}},
         "",
         "<p>Hello, Eva &lt;b&gt;.</p>\r\n<p>Topic: cgi</p>\r\n<p>Topic: c++</p>\r\n"
         "<p>Away for 1 den 01 hodin 01 minut 01 sekund </p>\r\n"
         "<dl>\r\n  <dt> <b>away</b>\r\n  <dd> 90061\r\n  <dt> <b>theme</b>\r\n  <dd> &lt;i&gt;dark\r\n</dl>\r\n"},
        {"url-encoded body, no cookies",
         {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "21"}},
         "name=Jana&topic=forms",
         "<p>Hello, Jana.</p>\r\n<p>Topic: forms</p>\r\n<dl>\r\n</dl>\r\n"},
        {"multipart body",
         {{"REQUEST_METHOD", "POST"},
          {"CONTENT_TYPE", "multipart/form-data; boundary=XyZ"},
          {"CONTENT_LENGTH", std::to_string(multipart_body.size())},
          {"HTTP_COOKIE", "away=59"}},
         multipart_body,
         "<p>Hello, Petr.</p>\r\n<p>Topic: uploads</p>\r\n<p>Away for 00 minut 59 sekund </p>\r\n"
         "<dl>\r\n  <dt> <b>away</b>\r\n  <dd> 59\r\n</dl>\r\n"},
        {"no name, no topic",
         {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "page=1"}},
         "",
         "<p>Hello, stranger.</p>\r\n<dl>\r\n</dl>\r\n"},
    };
    for (const greeting_row& row : rows) {
        SCOPED_TRACE(row.label);
        const process_result result = run("greeting", row.env, row.input);
        // Every row expects a clean exit with nothing on standard error.
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, html_header + row.answer);
    }
}

TEST(CSurface, CProgramEndsOnInputTheReaderCannotAccept)
{
    // The reader does not accept PUT, so the program stops before writing any header: status 1,
    // empty standard output, and one diagnostic line on standard error.
    const process_result result = run("greeting", {{"REQUEST_METHOD", "PUT"}, {"QUERY_STRING", "name=Eva"}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "caught by formkit: REQUEST_METHOD invalid\n");
}

TEST(CSurface, EveryFunctionOfTheSurfaceLinksFromC)
{
    // Runs with an empty environment. The expected count in the single output line must stay in
    // step with the number c_linkage reports.
    const process_result result = run("c_linkage", {});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "91 functions with C linkage\r\n");
}

TEST(CSurface, CxxProgramLooksSettingsUpInAStringView)
{
    const environment request{{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "name=Eva"}};
    // A fresh directory is the working directory, where greeting_cpp looks for greeting.INI.
    temp_dir site;
    // Without greeting.INI the defaults stand.
    process_result result = run("greeting_cpp", request, "", site.path());
    EXPECT_EQ(result.status, 0);
    // The defaults are the greeting Hello and a session of 1800 seconds, shown as 30 minut 00
    // sekund.
    EXPECT_EQ(result.out, html_header + "<p>Hello, Eva.</p>\r\n<p>Session: 30 minut 00 sekund </p>\r\n");

    // Keys match without regard to case, so GREETING is found, and the first matching line wins
    // over the later greeting= line. 3600 seconds prints as 01 hodin 00 minut 00 sekund.
    write_file_bytes(site.file("greeting.INI"), "GREETING=Ahoj\r\nsession=3600\r\ngreeting=later lines lose\r\n");
    result = run("greeting_cpp", request, "", site.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, html_header + "<p>Ahoj, Eva.</p>\r\n<p>Session: 01 hodin 00 minut 00 sekund </p>\r\n");
}

TEST(CSurface, NoCallLetsAnExceptionOutWhenMemoryIsRefused)
{
#ifndef PEMBRIX_C_MEMORY_PROGRAM
    GTEST_SKIP() << "the sanitizer build has no c_memory: a sanitizer keeps malloc to itself";
#else
    temp_dir work;
    process_options options;
    // c_memory gets the scratch directory as its only argument and one line on standard input.
    options.argv = {programs + "/c_memory", work.path()};
    options.stdin_data = "line one\n";
    const process_result result = run_process(options);
    // The report on standard error is compared whole, so these names must follow the order in
    // which c_memory prints them, each followed by ": ok".
    const char* calls[] = {"stdout_printf", "read_setting_from_file", "count_matching_files", "find_oldest_file",
                           "delete_matching_files", "copy_file", "read_body_line", "decode_multipart_body",
                           "lowercase_user_agent_variable", "decode_url_encoded", "decode_cookie_text", "read_form"};
    std::string report;
    for (const char* call : calls)
        report += std::string(call) + ": ok\n";
    // Killed by an exception, the program would end by a signal before its
    // report was whole.
    EXPECT_FALSE(result.signalled);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, report);
    // Only the run with nothing refused printed its 600 bytes.
    EXPECT_EQ(result.out, std::string(599, 'x') + "\r\n");
#endif
}

} // namespace
