/*
 * Checks the CGI HTML helpers in two ways: the environment dump and the definition-list writer run
 * in a separate `html_probe` process whose standard output, error and exit status are compared
 * whole, while the image-acceptance check, the angle-bracket escaper and the substring copier are
 * called directly in this process. Each test walks a table of rows and labels every failure with
 * `SCOPED_TRACE`. Strings returned by the direct calls are held in `owned_text`, which releases
 * them with `free`.
 */
#include "cgi/html_diagnostics.h"

#include "tests/support/process.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using environment = std::map<std::string, std::string>;

// Runs `html_probe` with `args` after its path and `env` as the child's environment, then waits
// for its result.
process_result run_probe(std::vector<std::string> args, const environment& env = {})
{
    process_options options;
    options.argv = {std::string(PEMBRIX_TOOLS_DIR) + "/html_probe"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = env;
    return run_process(options);
}

// Concatenates `piece` `times` times; zero or a negative count gives an empty string.
std::string repeated(const std::string& piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Deleter that lets `unique_ptr` release the returned buffers with `free`, so that they are
// released even when an expectation fails.
struct freed {
    void operator()(char* p) const { std::free(p); }
};
using owned_text = std::unique_ptr<char, freed>;

// A null pointer becomes `nullopt` rather than an empty string, so that rows can tell "no result"
// from an empty result.
std::optional<std::string> text_of(const owned_text& p)
{
    return p ? std::optional<std::string>(p.get()) : std::nullopt;
}

} // namespace

TEST(EnvironmentDump, WritesSetVariablesInOrder)
{
    // Being a `std::map`, this environment is sorted alphabetically, yet the expected output
    // follows a fixed order. In the escaped row, for example, `PATH_INFO` comes before
    // `QUERY_STRING` and `HTTP_USER_AGENT` comes last, so the order must come from the probe.
    environment all = {
        {"SERVER_SOFTWARE", "lighttpd/1.4"}, {"SERVER_NAME", "example.org"}, {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"SERVER_PROTOCOL", "HTTP/1.1"}, {"SERVER_PORT", "80"}, {"REQUEST_METHOD", "GET"},
        {"PATH_INFO", "/extra"}, {"PATH_TRANSLATED", "/srv/extra"}, {"SCRIPT_NAME", "/cgi-bin/p.cgi"},
        {"QUERY_STRING", "a=1&b=2"}, {"REMOTE_HOST", "host"}, {"REMOTE_ADDR", "127.0.0.1"},
        {"AUTH_TYPE", "Basic"}, {"REMOTE_USER", "joe"}, {"REMOTE_IDENT", "ident"},
        {"CONTENT_TYPE", "text/plain"}, {"CONTENT_LENGTH", "12"}, {"HTTP_USER_AGENT", "curl/7"},
        // Not part of the dump.
        {"HTTP_ACCEPT", "*/*"}, {"PATH", "/usr/bin"}, {"HTTP_COOKIE", "a=1"},
    };
    const std::string all_out =
        "<p>SERVER_SOFTWARE = lighttpd/1.4<br>\r\n"
        "SERVER_NAME = example.org<br>\r\n"
        "GATEWAY_INTERFACE = CGI/1.1<br>\r\n"
        "SERVER_PROTOCOL = HTTP/1.1<br>\r\n"
        "SERVER_PORT = 80<br>\r\n"
        "REQUEST_METHOD = GET<br>\r\n"
        "PATH_INFO = /extra<br>\r\n"
        "PATH_TRANSLATED = /srv/extra<br>\r\n"
        "SCRIPT_NAME = /cgi-bin/p.cgi<br>\r\n"
        "QUERY_STRING = a=1&b=2<br>\r\n"
        "REMOTE_HOST = host<br>\r\n"
        "REMOTE_ADDR = 127.0.0.1<br>\r\n"
        "AUTH_TYPE = Basic<br>\r\n"
        "REMOTE_USER = joe<br>\r\n"
        "REMOTE_IDENT = ident<br>\r\n"
        "CONTENT_TYPE = text/plain<br>\r\n"
        "CONTENT_LENGTH = 12<br></p>\r\n"
        "HTTP_USER_AGENT = curl/7<br></p>\r\n";

    struct row {
        const char* label;
        environment env;
        std::string out;
    };
    // `<p>` is written only when `SERVER_SOFTWARE` is set, and `</p>` only after `CONTENT_LENGTH`
    // or `HTTP_USER_AGENT`. A variable that is set but empty still gets its line, while variables
    // outside the eighteen never appear.
    const row rows[] = {
        {"nothing set", {{"PATH", "/usr/bin"}}, ""},
        {"content length only", {{"CONTENT_LENGTH", "12"}}, "CONTENT_LENGTH = 12<br></p>\r\n"},
        {"all eighteen", all, all_out},
        {"paragraph opened only with the first", {{"SERVER_SOFTWARE", "s"}, {"SERVER_PORT", "8080"}},
         "<p>SERVER_SOFTWARE = s<br>\r\nSERVER_PORT = 8080<br>\r\n"},
        {"set but empty", {{"QUERY_STRING", ""}, {"HTTP_USER_AGENT", ""}},
         "QUERY_STRING = <br>\r\nHTTP_USER_AGENT = <br></p>\r\n"},
        {"visitor text escaped",
         {{"QUERY_STRING", "<script>alert(1)</script>&x=\"y\""}, {"HTTP_USER_AGENT", "Moz<b>"},
          {"PATH_INFO", "/a>b"}},
         "PATH_INFO = /a&gt;b<br>\r\n"
         "QUERY_STRING = &lt;script&gt;alert(1)&lt;/script&gt;&x=\"y\"<br>\r\n"
         "HTTP_USER_AGENT = Moz&lt;b&gt;<br></p>\r\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        process_result result = run_probe({"environment"}, r.env);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, r.out);
        EXPECT_EQ(result.err, "");
    }
}

TEST(EntryListing, WritesDefinitionListEscaped)
{
    // Its escaped form is longer than the writer's 4 KiB chunk.
    const std::string many = repeated("<", 1100) + "x";
    struct row {
        const char* label;
        std::vector<std::string> pairs;
        std::string out;
    };
    // Each consecutive pair of arguments is a term and its value, and both are escaped. In the
    // long row, 1100 `<` become 1100 × 4 + 1 = 4401 bytes, which crosses the 4096-byte chunk.
    const row rows[] = {
        {"empty list", {}, "<dl>\r\n</dl>\r\n"},
        {"entries in order",
         {"a<b", "a<b>&c", "empty", "", "q", "\"it's\" & more"},
         "<dl>\r\n"
         "  <dt> <b>a&lt;b</b>\r\n  <dd> a&lt;b&gt;&c\r\n"
         "  <dt> <b>empty</b>\r\n  <dd> \r\n"
         "  <dt> <b>q</b>\r\n  <dd> \"it's\" & more\r\n"
         "</dl>\r\n"},
        {"long value", {"v", many},
         "<dl>\r\n  <dt> <b>v</b>\r\n  <dd> " + repeated("&lt;", 1100) + "x\r\n</dl>\r\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        std::vector<std::string> args{"listing"};
        args.insert(args.end(), r.pairs.begin(), r.pairs.end());
        process_result result = run_probe(args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, r.out);
    }
}

TEST(ClientAcceptsImages, SearchesHttpAccept)
{
    struct row {
        const char* accept; // null: not set
        bool expected;
    };
    const row rows[] = {
        {nullptr, false},
        {"", false},
        {"*/*", false},
        {"text/html, image/gif, */*", true},
        {"image/*", true},
        {"IMAGE/GIF", false},
        {"application/x-imagemap", true},
    };
    // The value is copied before the loop because a later `setenv` or `unsetenv` may invalidate
    // the pointer `getenv` returned. It is then restored afterwards so that other tests see the
    // original environment.
    const char* old = std::getenv("HTTP_ACCEPT");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    for (const row& r : rows) {
        SCOPED_TRACE(r.accept ? r.accept : "(not set)");
        if (r.accept)
            setenv("HTTP_ACCEPT", r.accept, 1);
        else
            unsetenv("HTTP_ACCEPT");
        EXPECT_EQ(client_accepts_images(), r.expected);
    }
    if (saved)
        setenv("HTTP_ACCEPT", saved->c_str(), 1);
    else
        unsetenv("HTTP_ACCEPT");
}

TEST(EscapeAngleBrackets, ReplacesOnlyAngleBrackets)
{
    struct row {
        std::string text, escaped;
    };
    // Only `<` and `>` change; `&`, quotes, existing entities and bytes above 0x7F pass through
    // untouched.
    const row rows[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"a<b>&c", "a&lt;b&gt;&c"},
        {"<<>>", "&lt;&lt;&gt;&gt;"},
        {"&amp; \"q\" 'q'", "&amp; \"q\" 'q'"},
        {"\xff<\x80", "\xff&lt;\x80"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        owned_text escaped(escape_angle_brackets(r.text.c_str()));
        EXPECT_EQ(text_of(escaped), r.escaped);
    }
}

TEST(CopySubstring, StartAndLengthRules)
{
    struct row {
        const char* text = nullptr;
        int start = 0, length = 0;
        std::optional<std::string> expected;
    };
    // Negative starts map to length − 1 + start. For "hello", -1 gives 3 ("l") and -4 gives 0
    // ("h"), while -5 gives -1, which yields no result. A start past the end also yields nothing,
    // but a start equal to the length yields "".
    const row rows[] = {
        {"hello", 1, 3, "ell"},
        {"hello", 0, 5, "hello"},
        {"hello", 5, 0, ""},
        // A negative start counts from the end, -1 being the last but one.
        {"hello", -1, 1, "l"},
        {"hello", -2, 2, "ll"},
        {"hello", -4, 1, "h"},
        {"hello", -5, 1, std::nullopt},
        {"hello", 6, 0, std::nullopt},
        // Spans the caller got wrong stay inside the string.
        {"hello", 3, 10, "lo"},
        {"hello", 5, 3, ""},
        {"hello", 1, -4, ""},
        {"", 0, 1, ""},
        {"", -1, 1, std::nullopt},
        {nullptr, 0, 1, std::nullopt},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.text ? r.text : "(null)") + " " + std::to_string(r.start) + " " +
                     std::to_string(r.length));
        // Lengths running past the end are clipped: start 3 with length 10 gives "lo", and a
        // negative length gives "".
        owned_text copy(copy_substring(r.text, r.start, r.length));
        EXPECT_EQ(text_of(copy), r.expected);
    }
}
