/*
 * Runs the built CGI program as a child process in a temporary directory and checks its standard
 * output, exit status and log files for each request. The request goes in through REQUEST_METHOD
 * and QUERY_STRING, and the settings file lies beside the program path given as argv[0]. Each test
 * writes its settings with write_settings before it runs. Expected counter GIFs come from
 * counter_badge_answer, given the same settings text and counts. The expected error GIF is drawn
 * directly with the badge library. Table tests at the end check derive_ini_path and
 * page_id_acceptable on their own.
 */
#include "counter/request/page_paths.h"

#include "counter/badge/badge.h"
#include "counter/settings/counter_settings.h"
#include "counter/store/hit_log.h"
#include "pembrix/version.h"
#include "platform/sys_io.h"
#include "tests/support/process.h"
#include "tests/support/site.h"
#include "util/settings_file.h"

#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

// A counter badge answer ends its header with bare "\n\n" and an error badge with "\r\n\r\n", so
// the header alone tells the two answers apart.
const std::string gif_header = "Content-type: image/gif\n\n";
const std::string error_badge_header = "Content-type: image/gif\r\n\r\n";
// The whole answer when the program cannot find its settings; the tests expect exit status 255
// with it.
const std::string plain_text_error = "Content-type: text/plain\r\n\r\n pembrix error";

// Takes ownership of image: it encodes it as GIF, copies the bytes, and frees both the gd buffer
// and the image.
std::string gif_bytes(gdImagePtr image)
{
    int size = 0;
    void* data = gdImageGifPtr(image, &size);
    std::string bytes(static_cast<const char*>(data), static_cast<size_t>(size));
    gdFree(data);
    gdImageDestroy(image);
    return bytes;
}

// The exact GIF that follows error_badge_header whenever a request is refused.
std::string expected_error_gif()
{
    gdImagePtr image = create_badge_image();
    draw_error_word(image);
    return gif_bytes(image);
}

// The error code is ignored, so a missing directory gives an empty list rather than throwing;
// tests use this to show that no log was written.
std::vector<std::string> files_in(const std::string& directory)
{
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(directory, ignored))
        names.push_back(entry.path().filename().string());
    return names;
}

class Driver : public ::testing::Test {
protected:
    temp_dir dir;
    // The datpath, with a trailing slash because each log path is data + page id.
    std::string data = dir.file("data") + "/";
    // Hits at 60 s, 3 days and 100 days plus a new one count 2, 3 and 4 in
    // CounterBadgeCountsTheLog, so the number after each label acts as a window in seconds. A
    // label containing a space is quoted.
    std::string settings_text = "header=Hits\n"
                                "datpath=" + data + "\n"
                                "cou1=Today 86400 5 000080 800000\n"
                                "cou2=\"This week\" 604800 5 000080 800000\n"
                                "cou3=Total 999999999 6 000080 800000\n"
                                "border=y\n";

    void SetUp() override { std::filesystem::create_directory(data); }

    // Named after argv[0] "pembrix.cgi" with its last three characters replaced by INI, as the
    // DeriveIniPath table shows.
    void write_settings() { write_file_bytes(dir.file("pembrix.INI"), settings_text); }

    // argv[0] names pembrix.cgi in the temporary directory while the built binary is what actually
    // runs. The settings path is derived from argv[0], and relative log paths land in the working
    // directory.
    process_options request(const std::string& query)
    {
        process_options options;
        options.program = PEMBRIX_CGI_PATH;
        options.argv = {dir.file("pembrix.cgi")};
        options.env = {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}};
        options.working_directory = dir.path();
        return options;
    }

    process_result run(const std::string& query) { return run_process(request(query)); }

    // The counter badge GIF that the given settings texts and counts must give.
    std::string expected_counter_gif(const std::string& main_text, const std::optional<std::string>& page_text,
                                     const int32_t counts[3])
    {
        // counter_badge_answer gives a full answer with its header; the header is stripped so the
        // result compares with counter_badge_gif.
        return counter_badge_answer(main_text, page_text, counts).substr(gif_header.size());
    }

    // Checks a counter badge answer and returns its GIF.
    std::string counter_badge_gif(const process_result& result)
    {
        EXPECT_EQ(result.status, 0) << result.err;
        // The first 6 body bytes must be the GIF89a signature.
        EXPECT_EQ(result.out.substr(0, gif_header.size() + 6), gif_header + "GIF89a");
        // std::min keeps substr from throwing when the output is shorter than the header.
        return result.out.substr(std::min(gif_header.size(), result.out.size()));
    }
};

} // namespace

TEST_F(Driver, MissingSettingsFileAnswersPlainText)
{
    // A method the form reader would reject shows that no form input is read.
    process_options options = request("mypage");
    options.env["REQUEST_METHOD"] = "PUT";
    process_result result = run_process(options);
    EXPECT_EQ(result.out, plain_text_error);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 255);
    // No settings, so no datpath: nothing may be written anywhere in the data directory.
    EXPECT_EQ(files_in(data), std::vector<std::string>{});
}

// Link checkers and monitors ask with HEAD: they get the header that a GET
// would begin its answer with, and no hit is logged. Each HEAD answer is
// compared with the GET answer for the same request in the same state.
TEST_F(Driver, HeadAnswersWithTheHeaderAloneAndLogsNothing)
{
    struct row {
        const char* label;
        std::string query;
        std::string extra_setting;
        std::string expected;
        int status;
    };
    const std::vector<row> rows = {
        {"page with a log", "known", "", gif_header, 0},
        {"new page", "fresh", "", gif_header, 0},
        {"unacceptable id", "../x", "", error_badge_header, 1},
        {"no entry", "", "", error_badge_header, 1},
        {"new page under newpages=no", "fresh", "newpages=no\n", error_badge_header, 1},
        {"known page under newpages=no", "known", "newpages=no\n", gif_header, 0},
    };
    const std::string base_settings = settings_text;
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        settings_text = base_settings + r.extra_setting;
        write_settings();
        // Each row starts from the same state: an 8-byte log for "known" (two 4-byte records) and
        // no "fresh" log. The GET of the previous row appends to the one and may create the other.
        write_file_bytes(data + "known", std::string(8, '\x01'));
        std::filesystem::remove(data + "fresh");
        process_options head = request(r.query);
        head.env["REQUEST_METHOD"] = "HEAD";
        // A snapshot of the whole tree, so a log created outside the data directory would also be
        // caught.
        const tree_listing before = list_tree(dir.path());
        process_result result = run_process(head);
        EXPECT_EQ(result.out, r.expected);
        EXPECT_EQ(result.status, r.status);
        EXPECT_EQ(list_tree(dir.path()), before);
        // The GET runs after the HEAD, in the same state, and must begin with the same header that
        // HEAD sent alone.
        process_result get = run(r.query);
        EXPECT_EQ(get.out.substr(0, r.expected.size()), r.expected);
        EXPECT_EQ(get.status, r.status);
    }
    settings_text = base_settings;
    // Without settings, HEAD sends only the plain text header, without the " pembrix error" body
    // of plain_text_error.
    std::filesystem::remove(dir.file("pembrix.INI"));
    process_options head = request("known");
    head.env["REQUEST_METHOD"] = "HEAD";
    process_result result = run_process(head);
    EXPECT_EQ(result.out, "Content-type: text/plain\r\n\r\n");
    EXPECT_EQ(result.status, 255);
}

// ?mypage&view shows what a counting request would show, less its own hit,
// and leaves the log as it was.
TEST_F(Driver, ReadOnlyBadgeLogsNothing)
{
    write_settings();
    const uint32_t before = current_time();
    for (uint32_t age : {60u, 3u * 86400, 100u * 86400})
        ASSERT_EQ(append_hit((data + "mypage").c_str(), before - age), 0);
    const std::string log_before = read_file(data + "mypage");
    // Of the hits at 60 s, 3 days and 100 days: 1 falls within a day, 2 within a week and 3 in
    // total.
    const int32_t counts[3] = {1, 2, 3};
    // "view" is recognised as an entry name whatever its value, and the page id stays the first
    // entry name.
    for (const char* query : {"mypage&view", "mypage=&view=1"}) {
        SCOPED_TRACE(query);
        EXPECT_EQ(counter_badge_gif(run(query)), expected_counter_gif(settings_text, std::nullopt, counts));
        EXPECT_EQ(read_file(data + "mypage"), log_before);
    }
    // A page without a log shows zeros and gets none.
    counter_badge_gif(run("fresh&view"));
    // counter_badge_gif still requires status 0 and a GIF here.
    EXPECT_FALSE(path_exists(data + "fresh"));
}

TEST_F(Driver, UnusableProgramPathAnswersPlainText)
{
    write_settings();
    // No argv[0] at all, one too short to derive a settings path from ("ab" gives -1 in
    // DeriveIniPath), and an empty one.
    const std::vector<std::vector<std::string>> argvs = {{}, {"ab"}, {""}};
    for (const auto& argv : argvs) {
        SCOPED_TRACE(argv.empty() ? "no argument" : "'" + argv[0] + "'");
        process_options options = request("mypage");
        options.argv = argv;
        process_result result = run_process(options);
        EXPECT_EQ(result.out, plain_text_error);
        EXPECT_EQ(result.status, 255);
    }
}

TEST_F(Driver, UnacceptablePageIdGivesErrorBadge)
{
    write_settings();
    const std::string error_gif = expected_error_gif();
    // Every query has an empty first entry name or an id that page_id_acceptable rejects: "..",
    // '/', '\\' or ':'.
    for (const char* query : {"", "=x", "..", "../x", "x..y", "a/b", "c:x", "a\\b", "/", "\\", ":"}) {
        SCOPED_TRACE(std::string("query '") + query + "'");
        process_result result = run(query);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, error_badge_header + error_gif);
        // A refused id must not create a log, even one with a harmless name.
        EXPECT_EQ(files_in(data), std::vector<std::string>{});
    }
}

TEST_F(Driver, CounterBadgeCountsTheLog)
{
    write_settings();
    const uint32_t before = current_time();
    // One hit a minute ago, one three days ago, one a hundred days ago.
    for (uint32_t age : {60u, 3u * 86400, 100u * 86400})
        ASSERT_EQ(append_hit((data + "mypage").c_str(), before - age), 0);
    process_options options = request("mypage");
    // Under a server, arguments after argv[0] do not change which page is counted.
    options.argv.push_back("ignored");
    process_result result = run_process(options);
    const uint32_t after = current_time();

    // With the new hit: 60 s and now fall within a day (2), the week adds 3 days (3), and the
    // total adds 100 days (4).
    const int32_t counts[3] = {2, 3, 4};
    EXPECT_EQ(counter_badge_gif(result), expected_counter_gif(settings_text, std::nullopt, counts));
    std::vector<uint32_t> times = hit_times(read_file(data + "mypage"));
    ASSERT_EQ(times.size(), 4u);
    // The new record is appended last and carries the time of the request.
    EXPECT_GE(times[3], before);
    EXPECT_LE(times[3], after);
}

// "--version" is an option only for a person at a console: under a web server
// (REQUEST_METHOD set) the arguments are the server's, and Apache passes a
// query without "=" as arguments, so "?--version" is a page like any other.
TEST_F(Driver, VersionOnlyWithoutAServer)
{
    const std::string version = "pembrix.cgi " PEMBRIX_VERSION "\n";
    process_options options = request("");
    options.env = {};
    options.argv.push_back("--version");
    // Nothing else is needed, not even the settings file.
    process_result result = run_process(options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, version);
    EXPECT_EQ(result.err, "");

    write_settings();
    // "--version" is both the query and the only argument, yet REQUEST_METHOD is set, so it counts
    // as a page id.
    options = request("--version");
    options.argv.push_back("--version");
    result = run_process(options);
    counter_badge_gif(result);
    EXPECT_EQ(hit_times(read_file(data + "--version")).size(), 1u);

    // Anything but exactly one argument "--version" is the console mode,
    // which reads a form line (here none: no page, the error badge).
    const std::vector<std::vector<std::string>> others = {{"--version", "x"}, {"--Version"}, {"-v"}};
    for (const std::vector<std::string>& arguments : others) {
        SCOPED_TRACE(arguments[0] + " and " + std::to_string(arguments.size() - 1) + " more");
        options = request("");
        options.env = {};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        result = run_process(options);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out.substr(0, error_badge_header.size()), error_badge_header);
    }
    // The console runs refused the request without writing a log; only the log from the
    // server-mode request exists.
    EXPECT_EQ(files_in(data), std::vector<std::string>{"--version"});
}

TEST_F(Driver, PageIdIsTheFirstEntryName)
{
    write_settings();
    struct row {
        std::string query;
        std::string log;
    };
    const row rows[] = {
        {"a=1&b=2", "a"},
        {"index.htm", "index.htm"},
        {std::string(100, 'p'), std::string(79, 'p')},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.query.substr(0, 20));
        counter_badge_gif(run(r.query));
        EXPECT_EQ(files_in(data), std::vector<std::string>{r.log});
        // Removed so that the next row's files_in sees only its own log.
        std::filesystem::remove(data + r.log);
    }
}

TEST_F(Driver, PageSettingsOverrideAllButTheDataDirectory)
{
    write_settings();
    const std::string elsewhere = dir.file("elsewhere") + "/";
    std::filesystem::create_directory(elsewhere);
    // The page settings of index.htm lie beside its log as index.INI.
    const std::string page_text = "header=Welcome\r\nbgcolor=FFFFE0\r\ndatpath=" + elsewhere + "\r\n";
    // The log "index.htm" with its last three characters replaced by INI gives "index.INI". The
    // file has CRLF line ends.
    write_file_bytes(data + "index.INI", page_text);

    const int32_t counts[3] = {1, 1, 1};
    const std::string gif = counter_badge_gif(run("index.htm"));
    // Counts of 1 are the new hit only. The answer must match the page settings and differ from
    // the main ones, which shows that header and bgcolor were applied.
    EXPECT_EQ(gif, expected_counter_gif(settings_text, page_text, counts));
    EXPECT_NE(gif, expected_counter_gif(settings_text, std::nullopt, counts));
    // One 4-byte record lands in the main datpath, and nothing in the page's datpath.
    EXPECT_EQ(read_file(data + "index.htm").size(), 4u);
    EXPECT_EQ(files_in(elsewhere), std::vector<std::string>{});
}

TEST_F(Driver, MissingDataDirectoryStillAnswers)
{
    const std::string nowhere = dir.file("nowhere") + "/";
    settings_text = "datpath=" + nowhere + "\ncou1=Today 86400 5 000000 FF0000\n";
    write_settings();
    const int32_t counts[3] = {0, 0, 0};
    EXPECT_EQ(counter_badge_gif(run("mypage")), expected_counter_gif(settings_text, std::nullopt, counts));
    // The missing directory is not created, yet the badge is still sent, with status 0 and all
    // counts 0.
    EXPECT_FALSE(path_exists(nowhere));
}

TEST_F(Driver, WithoutDataDirectoryTheLogIsBackslashAndPageId)
{
    settings_text = "header=x\r\n";
    write_settings();
    counter_badge_gif(run("mypage"));
    // With no datpath the log path is "\" + page id, relative to the working directory; on POSIX
    // this is a file named "\mypage" in the temporary directory.
    EXPECT_EQ(read_file(dir.file("\\mypage")).size(), 4u);
    // The log path "\" + "a" is too short to derive a page settings path from: no log is created.
    counter_badge_gif(run("a"));
    EXPECT_FALSE(path_exists(dir.file("\\a")));
}

TEST_F(Driver, ConcurrentRequestsKeepEveryRecord)
{
    write_settings();
    // 8 workers times 15 runs gives 120 records, so the log must be exactly 480 bytes.
    constexpr int workers = 8, runs_each = 15;
    const uint32_t before = current_time();
    std::vector<std::future<int>> done;
    done.reserve(workers);
    for (int w = 0; w < workers; ++w) {
        done.push_back(std::async(std::launch::async, [this] {
            int failures = 0;
            for (int i = 0; i < runs_each; ++i)
                failures += run("busy").status != 0;
            return failures;
        }));
    }
    for (auto& f : done)
        EXPECT_EQ(f.get(), 0);
    const uint32_t after = current_time();
    const std::string log = read_file(data + "busy");
    ASSERT_EQ(log.size(), 4u * workers * runs_each);
    for (uint32_t t : hit_times(log)) {
        ASSERT_GE(t, before);
        ASSERT_LE(t, after);
    }
}

TEST(DeriveIniPath, Table)
{
    struct row {
        std::string source;
        int result;
        std::string path;
    };
    // The last three characters of the source are replaced by INI, and a source under 3 characters
    // gives -1 with an empty destination. 300 x's keep only 252, so the 255-character result and
    // its terminator fit 256 bytes.
    const std::vector<row> rows = {
        {"C:\\WWW\\CGI-BIN\\PEMBRIX.EXE", 0, "C:\\WWW\\CGI-BIN\\PEMBRIX.INI"},
        {"/srv/cgi/pembrix.cgi", 0, "/srv/cgi/pembrix.INI"},
        {"C:\\LOGS\\mypage", 0, "C:\\LOGS\\mypINI"},
        {"abc", 0, "INI"},
        {"ab", -1, ""},
        {std::string(300, 'x'), 0, std::string(252, 'x') + "INI"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.source.substr(0, 40));
        // The preset shows that every row, including the -1 row, overwrites the destination.
        char destination[256] = "PRESET";
        EXPECT_EQ(derive_ini_path(r.source.c_str(), destination), r.result);
        EXPECT_EQ(std::string(destination), r.path);
    }
}

TEST(PageIdAcceptable, Table)
{
    // Ids with "..", '/', '\\', ':', control bytes or 0x7f are refused; "." alone and bytes from
    // 0x80 up are accepted. An id ending in upper-case INI is refused, because "mypage" derives
    // page settings "mypINI". Lower case and "IN" pass.
    const std::vector<std::pair<const char*, int>> rows = {
        {"mypage", 1}, {"index.htm", 1}, {"a.b.c", 1}, {"", 0},      {"..", 0},     {"x..y", 0},
        {"a/b", 0},    {"a\\b", 0},      {"c:x", 0},   {".", 1},     {"-", 1},      {"a\nb", 0},
        {"c\rd", 0},   {"e\x1b" "f", 0},  {"\x7f", 0},  {"~\x80", 1}, {"mypINI", 0}, {"INI", 0},
        {"IN", 1},     {"mypini", 1},
    };
    for (const auto& [id, acceptable] : rows) {
        SCOPED_TRACE(id);
        EXPECT_EQ(page_id_acceptable(id), acceptable);
    }
}
