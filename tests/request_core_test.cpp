// The request core in the process: a request as values in, the answer as
// bytes out, with a store that records what it was asked, so every answer
// and every hit can be checked without a web server or a child process.
#include "counter/request/request_core.h"

#include "cgi/form_reader.h"
#include "counter/badge/badge.h"
#include "counter/settings/site_settings.h"
#include "counter/store/hit_store.h"
#include "tests/support/process.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

// Runs the request core in-process with an in-memory request and a fake store, and checks the
// exact output bytes and each store call. SetUp writes the main settings file, and each test may
// rewrite it. `answer` reads the file into fresh `site_settings`, builds a `badge_request` from a
// map of CGI variables plus the `string_body` reader, and calls `answer_badge_request` with the
// store and the fixed clock. Expected bytes come from `render_counter_badge` and
// `render_error_badge` called directly. `recording_store::seen` records what each visit asked, and
// `string_body::reads` shows whether any input was read.
constexpr uint32_t test_now = 1700000000;

// A fixed time, so every recorded line ends in "@1700000000" and the expected badge is resolved at
// the same moment as the one the core draws.
uint32_t test_clock()
{
    return test_now;
}

// Answers every visit with `next` and remembers what it was asked, one line
// per visit: "<action> <page id> <log path> <create|existing> <w1>,<w2>,<w3> @<now>".
class recording_store final : public hit_store {
public:
    hit_result next;
    std::vector<std::string> seen;

    // Turns the query into one line, using the action's integer value as an index into `actions`,
    // so the enum's values must stay 0, 1 and 2 in this order. The log path is printed as given,
    // which the expectations show is the data directory followed by the page id.
    hit_result visit(const hit_query& query, uint32_t now) override
    {
        static const char* const actions[] = {"record", "look", "probe"};
        seen.push_back(std::string(actions[static_cast<int>(query.action)]) + " " + query.page_id + " " +
                       query.log_path + " " + (query.may_create ? "create " : "existing ") +
                       std::to_string(query.windows[0]) + "," + std::to_string(query.windows[1]) + "," +
                       std::to_string(query.windows[2]) + " @" + std::to_string(now));
        return next;
    }
};

// A body handed out from a string; counts what was asked of it.
struct string_body {
    std::string bytes;
    size_t at = 0;
    size_t reads = 0;

    // Copies at most what is left, so `at` never passes the end, and returns 0 once the bytes are
    // used up. For example, "mypage" read into a 4096-byte buffer gives 6, then 0. Every call
    // counts in `reads`, including the one that returns 0.
    static ssize_t read(void* context, char* buffer, size_t size)
    {
        auto* self = static_cast<string_body*>(context);
        ++self->reads;
        const size_t n = std::min(size, self->bytes.size() - self->at);
        std::copy_n(self->bytes.data() + self->at, n, buffer);
        self->at += n;
        return static_cast<ssize_t>(n);
    }
};

class RequestCore : public ::testing::Test {
protected:
    temp_dir dir;
    // Members are initialised in the order they are declared, so `dir` must come before `data` and
    // `data` before `main_text`, which builds on it.
    std::string data = dir.file("data") + "/";
    // The three counter lines set the windows 86400, 604800 and 999999999 that appear in the
    // recorded queries.
    std::string main_text = "header=Hits\n"
                            "datpath=" + data + "\n"
                            "cou1=Today 86400 5 000080 800000\n"
                            "cou2=\"This week\" 604800 5 000080 800000\n"
                            "cou3=Total 999999999 6 000080 800000\n";
    // Both outlive single answers within a test: `seen` keeps growing unless a test clears it, and
    // tests replace `body` by assignment before each request that reads one.
    recording_store store;
    string_body body;

    void SetUp() override
    {
        std::filesystem::create_directory(data);
        write_file_bytes(dir.file("pembrix.INI"), main_text);
    }

    badge_answer answer(const std::map<std::string, std::string>& variables)
    {
        // The file is read again on every call, so a test that appends "newpages=no" and rewrites
        // the file changes the next answer.
        site_settings settings(dir.file("pembrix.INI"));
        return answer_with(settings, variables);
    }

    badge_answer answer_with(site_settings& settings, const std::map<std::string, std::string>& variables)
    {
        // A variable missing from the map becomes a null pointer, which is how the "no query" row
        // gives the core a null QUERY_STRING.
        auto get = [&variables](const char* name) -> const char* {
            auto found = variables.find(name);
            return found == variables.end() ? nullptr : found->second.c_str();
        };
        badge_request request{};
        request.variables = {get("REQUEST_METHOD"), get("QUERY_STRING"), get("CONTENT_TYPE"),
                             get("CONTENT_LENGTH"), get("HTTP_USER_AGENT")};
        request.body = {&body, string_body::read};
        request.diagnostics = {nullptr, nullptr};
        return answer_badge_request(request, request_services{&settings, &store, test_clock});
    }

    // Renders through a separate settings file in a scratch directory, so the page's own settings
    // can be placed in front of the main text. The counter header ends in "\n\n", unlike the error
    // badge's "\r\n\r\n", to match what the core writes.
    static std::string counter_answer(const std::string& settings_text, const int32_t counts[3])
    {
        temp_dir scratch;
        write_file_bytes(scratch.file("s.INI"), settings_text);
        site_settings settings(scratch.file("s.INI"));
        std::string out = "Content-type: image/gif\n\n";
        render_counter_badge(&settings.main(test_now)->badge, counts, &out);
        return out;
    }

    static std::string error_answer()
    {
        std::string out = "Content-type: image/gif\r\n\r\n";
        render_error_badge(&out);
        return out;
    }
};

} // namespace

TEST_F(RequestCore, CounterBadgeRecordsTheHitAndShowsTheStoresCounts)
{
    // Distinct counts in each window show that the badge draws the store's numbers unchanged.
    store.next.counts[0] = 3;
    store.next.counts[1] = 40;
    store.next.counts[2] = 500;
    const badge_answer a = answer({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "mypage&x=1"}});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(a.out, counter_answer(main_text, store.next.counts));
    EXPECT_EQ(store.seen, std::vector<std::string>{"record mypage " + data +
                                                   "mypage create 86400,604800,999999999 @1700000000"});
}

TEST_F(RequestCore, PageSettingsDrawTheBadgeAndSetTheWindows)
{
    const std::string page_text = "header=Welcome\r\ncou1=Now 60 2 000000 FF0000\r\n";
    // A settings file in the data directory, under the name the core looks up for "mypage"; its
    // "cou1" window of 60 replaces 86400 in the recorded query.
    write_file_bytes(data + "mypINI", page_text);
    const badge_answer a = answer({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "mypage"}});
    const int32_t zero[3] = {0, 0, 0};
    // The page's lines come first, so their keys win, as a page file's do.
    EXPECT_EQ(a.out, counter_answer(page_text + main_text, zero));
    EXPECT_EQ(store.seen, std::vector<std::string>{"record mypage " + data +
                                                   "mypage create 60,604800,999999999 @1700000000"});
}

TEST_F(RequestCore, RefusedRequestsReachNoStore)
{
    struct row {
        const char* label;
        std::map<std::string, std::string> variables;
        std::string body;
        std::string out;
        std::string err;
        int status;
    };
    // Bad page ids get the error badge with status 1. Errors caught by formkit give no output at
    // all, only the message on stderr.
    const std::vector<row> rows = {
        {"no entry", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", ""}}, "", error_answer(), "", 1},
        {"traversal", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "..%2Fx"}}, "", error_answer(), "", 1},
        {"settings name", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "mypINI"}}, "", error_answer(), "", 1},
        {"control byte", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "a%0Ab"}}, "", error_answer(), "", 1},
        {"unknown method", {{"REQUEST_METHOD", "PUT"}, {"QUERY_STRING", "mypage"}}, "", "",
         "caught by formkit: REQUEST_METHOD invalid\n", 1},
        {"no query", {{"REQUEST_METHOD", "GET"}}, "", "", "caught by formkit: QUERY_STRING is null\n", 1},
        {"short body",
         {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "9"}},
         "mypage",
         "",
         "caught by formkit: input length < CONTENT_LENGTH\n",
         1},
        {"body over the limit",
         {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", std::to_string(max_request_body + 1)}},
         "mypage",
         "",
         "caught by formkit: CONTENT_LENGTH too large\n",
         1},
        {"multipart over the limit",
         {{"REQUEST_METHOD", "POST"},
          {"CONTENT_TYPE", "multipart/form-data; boundary=x"},
          {"CONTENT_LENGTH", "1073741824"}},
         "--x\r\n",
         "",
         "caught by formkit: CONTENT_LENGTH too large\n",
         1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        body = string_body{r.body};
        const badge_answer a = answer(r.variables);
        EXPECT_EQ(a.out, r.out);
        EXPECT_EQ(a.err, r.err);
        EXPECT_EQ(a.status, r.status);
        EXPECT_TRUE(store.seen.empty());
        // Only the oversized rows check `reads`: the length limit has to be applied before
        // anything is read, whereas a short body is only found by reading it.
        if (r.err.find("too large") != std::string::npos) {
            EXPECT_EQ(body.reads, 0u) << "refused before reading";
        }
    }
}

TEST_F(RequestCore, PostBodyNamesThePage)
{
    // Thirteen bytes, matching CONTENT_LENGTH exactly. The name of the first field is taken as the
    // page id.
    body = string_body{"viapost=1&b=2"};
    const badge_answer a = answer({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "13"}});
    EXPECT_EQ(a.status, 0);
    ASSERT_EQ(store.seen.size(), 1u);
    // Fifteen characters take in "record", the page id and both spaces, so this checks the page id
    // without the log path that follows.
    EXPECT_EQ(store.seen[0].substr(0, 15), "record viapost ");
}

TEST_F(RequestCore, MissingSettingsGiveThePlainTextErrorAndReadNothing)
{
    std::filesystem::remove(dir.file("pembrix.INI"));
    body = string_body{"mypage"};
    const badge_answer a = answer({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "6"}});
    // Without settings nothing can be decided, so the answer is plain text with status 255, taken
    // before the body or the store is touched.
    EXPECT_EQ(a.out, "Content-type: text/plain\r\n\r\n pembrix error");
    EXPECT_EQ(a.status, 255);
    EXPECT_EQ(body.reads, 0u);
    EXPECT_TRUE(store.seen.empty());
}

TEST_F(RequestCore, HeadProbesThePageAndGetsTheHeaderAlone)
{
    const badge_answer a = answer({{"REQUEST_METHOD", "HEAD"}, {"QUERY_STRING", "mypage"}});
    EXPECT_EQ(a.out, "Content-type: image/gif\n\n");
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(store.seen, std::vector<std::string>{"probe mypage " + data +
                                                   "mypage create 86400,604800,999999999 @1700000000"});

    // Under "newpages=no" the probe is sent with may_create false ("existing"). A store answer of
    // missing_page then gives a bare CRLF image header with status 1.
    store.next.missing_page = true;
    main_text += "newpages=no\n";
    write_file_bytes(dir.file("pembrix.INI"), main_text);
    const badge_answer missing = answer({{"REQUEST_METHOD", "HEAD"}, {"QUERY_STRING", "fresh"}});
    EXPECT_EQ(missing.out, "Content-type: image/gif\r\n\r\n");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(store.seen.back(), "probe fresh " + data + "fresh existing 86400,604800,999999999 @1700000000");
}

TEST_F(RequestCore, MissingPageUnderNewpagesNoGetsTheErrorBadge)
{
    main_text += "newpages=no\n";
    write_file_bytes(dir.file("pembrix.INI"), main_text);
    store.next.missing_page = true;
    const badge_answer a = answer({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "fresh"}});
    EXPECT_EQ(a.out, error_answer());
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(store.seen, std::vector<std::string>{"record fresh " + data +
                                                   "fresh existing 86400,604800,999999999 @1700000000"});
}

// `long_data` is 202 bytes, so `fits` is 53 and data plus `fits` makes a 255-byte log path. One
// more "q" makes 256 and is refused before any visit. The settings define no counters, which gives
// windows 0,0,0.
TEST_F(RequestCore, LogPathThatWouldBeCutIsRefused)
{
    // The store is a stand-in, so the directory need not exist.
    const std::string long_data = "/" + std::string(200, 'd') + "/";
    write_file_bytes(dir.file("pembrix.INI"), "datpath=" + long_data + "\n");
    const std::string fits(255 - long_data.size(), 'p');
    for (const std::string& id : {fits + "q", fits + "qqqqqqqqqq"}) {
        SCOPED_TRACE(id.size());
        EXPECT_EQ(answer({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", id}}).out, error_answer());
        EXPECT_TRUE(store.seen.empty());
    }
    EXPECT_EQ(answer({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", fits}}).status, 0);
    EXPECT_EQ(store.seen, std::vector<std::string>{"record " + fits + " " + long_data + fits +
                                                   " create 0,0,0 @1700000000"});
}

// No state outside the arguments: two sites answered in turns by one process
// each keep their own settings.
TEST_F(RequestCore, TwoSitesInOneProcessStayApart)
{
    // The other site defines no counters, so its queries carry 0,0,0 and its own data path. Two
    // rounds that alternate show that neither answer carries anything over from the previous one.
    temp_dir other;
    const std::string other_text = "header=Other\ndatpath=" + other.path() + "/\n";
    write_file_bytes(other.file("pembrix.INI"), other_text);
    site_settings first(dir.file("pembrix.INI"));
    site_settings second(other.file("pembrix.INI"));
    const int32_t zero[3] = {0, 0, 0};
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(answer_with(first, {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "a"}}).out,
                  counter_answer(main_text, zero));
        EXPECT_EQ(answer_with(second, {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "a"}}).out,
                  counter_answer(other_text, zero));
    }
    const std::string here = "record a " + data + "a create 86400,604800,999999999 @1700000000";
    const std::string there = "record a " + other.path() + "/a create 0,0,0 @1700000000";
    EXPECT_EQ(store.seen, (std::vector<std::string>{here, there, here, there}));
}

// A read-only badge: the second field of the form input named "view" counts
// without recording; any other shape records as before.
TEST_F(RequestCore, SecondFieldNamedViewCountsWithoutRecording)
{
    struct row {
        const char* label;
        std::map<std::string, std::string> variables;
        std::string body;
        const char* action; // what the store is asked to do
    };
    // Only a second field whose decoded name is exactly "view" turns a record into a look. HEAD
    // stays a probe, and a POST body follows the same rule as the query string.
    const std::vector<row> rows = {
        {"bare", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "mypage&view"}}, "", "look"},
        {"with values", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "mypage=1&view=yes"}}, "", "look"},
        {"empty value first", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "mypage=&view"}}, "", "look"},
        {"encoded", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "mypage&vi%65w"}}, "", "look"},
        {"more after it", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "mypage&view&x=1"}}, "", "look"},
        {"third field", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "mypage&x&view"}}, "", "record"},
        {"other case", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "mypage&View"}}, "", "record"},
        {"longer name", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "mypage&views"}}, "", "record"},
        {"first field", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "view&mypage"}}, "", "record"},
        {"post body", {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "13"}}, "mypage=1&view", "look"},
        {"head", {{"REQUEST_METHOD", "HEAD"}, {"QUERY_STRING", "mypage&view"}}, "", "probe"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // Cleared for each row, so `seen[0]` is that row's only visit; its first word is the
        // action.
        store.seen.clear();
        body = string_body{r.body};
        const badge_answer a = answer(r.variables);
        EXPECT_EQ(a.status, 0);
        ASSERT_EQ(store.seen.size(), 1u);
        EXPECT_EQ(store.seen[0].substr(0, store.seen[0].find(' ')), r.action);
    }
}
