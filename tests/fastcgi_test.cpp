// The program as a FastCGI worker: started with a listening socket on
// standard input, it must answer each request exactly as the CGI program does,
// keep going after requests it refuses, follow edits of its settings, stop
// cleanly on SIGTERM and SIGINT, lose nothing but the hit in flight to
// SIGKILL, stay within bounded memory under hostile input, and run several
// workers when asked.
#include "counter/request/page_paths.h"
#include "tests/support/fastcgi_client.h"
#include "tests/support/process.h"
#include "tests/support/site.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using fastcgi::param_list;

const char* const cgi_program = PEMBRIX_CGI_PATH;

// The program started in `place` as a server starts it (argv[0] beside
// pembrix.INI), with `env` as its whole environment.
process_options program_in(const site& place, const std::string& program = cgi_program,
                           const std::map<std::string, std::string>& env = {})
{
    process_options options;
    options.program = program;
    options.argv = {place.file("pembrix.cgi")};
    options.env = env;
    options.working_directory = place.root();
    return options;
}

// The same request run through the CGI program on `place`.
process_result cgi_answer(const site& place, const param_list& parameters, const std::string& body)
{
    process_options options = program_in(place);
    for (const auto& [name, value] : parameters)
        options.env[name] = value;
    options.stdin_data = body;
    return run_process(options);
}

std::string page_settings_path(const site& place, const std::string& page)
{
    char path[path_capacity] = "";
    EXPECT_EQ(derive_ini_path(place.log(page).c_str(), path), 0);
    return path;
}

// Names and sizes of the files in the data directory: the same requests leave
// the same files with the same number of records on both sites.
std::map<std::string, uintmax_t> data_files(const site& place)
{
    std::map<std::string, uintmax_t> files;
    for (const auto& item : std::filesystem::directory_iterator(place.data()))
        files[item.path().filename().string()] = item.file_size();
    return files;
}

int32_t records_in(const site& place, const std::string& page)
{
    return static_cast<int32_t>(hit_times(read_file(place.log(page))).size());
}

std::string name_of(answer_kind kind)
{
    return answer_kind_name(kind);
}

std::string kind_of(const fastcgi::reply& reply)
{
    return name_of(classify_answer(reply.out));
}

struct exchange {
    const char* label;
    param_list parameters;
    std::string body;
    answer_kind expected;
};

// The requests of the CGI tests, in the order they run: each goes to the
// worker on one site and to the CGI program on a twin site.
std::vector<exchange> exchanges()
{
    const std::string urlencoded = "application/x-www-form-urlencoded";
    const std::string multipart_body = "--XyZ\r\nContent-Disposition: form-data; name=\"mypage\"\r\n\r\n1\r\n--XyZ--\r\n";
    return {
        {"counter badge", fastcgi::get("mypage"), "", answer_kind::counter_badge},
        {"counter badge with page settings", fastcgi::get("styled"), "", answer_kind::counter_badge},
        {"first entry names the page", fastcgi::get("mypage&styled=1"), "", answer_kind::counter_badge},
        {"error badge for ../x", fastcgi::get("../x"), "", answer_kind::error_badge},
        {"error badge for an empty query", fastcgi::get(""), "", answer_kind::error_badge},
        {"error badge for an empty name", fastcgi::get("=x"), "", answer_kind::error_badge},
        {"HEAD", {{"REQUEST_METHOD", "HEAD"}, {"QUERY_STRING", "mypage"}}, "", answer_kind::malformed},
        {"HEAD of a bad id", {{"REQUEST_METHOD", "HEAD"}, {"QUERY_STRING", "a/b"}}, "", answer_kind::malformed},
        {"POST with the page in the body",
         {{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", urlencoded}, {"CONTENT_LENGTH", "6"}}, "mypage",
         answer_kind::counter_badge},
        {"multipart POST",
         {{"REQUEST_METHOD", "POST"},
          {"CONTENT_TYPE", "multipart/form-data; boundary=XyZ"},
          {"CONTENT_LENGTH", std::to_string(multipart_body.size())}},
         multipart_body, answer_kind::counter_badge},
        {"console line", {}, "mypage\n", answer_kind::counter_badge},
        {"refused method", {{"REQUEST_METHOD", "PUT"}, {"QUERY_STRING", "mypage"}}, "", answer_kind::nothing},
        {"GET without a query", {{"REQUEST_METHOD", "GET"}}, "", answer_kind::nothing},
        {"short body",
         {{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", urlencoded}, {"CONTENT_LENGTH", "10"}}, "myp",
         answer_kind::nothing},
        {"body over the limit",
         {{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", urlencoded}, {"CONTENT_LENGTH", "100000"}},
         std::string(100000, 'a'), answer_kind::nothing},
    };
}

// Checks one request against the CGI program: the same bytes on standard
// output and standard error, the exit status as the application status.
void expect_same_answer(fastcgi::connection& connection, const site& fast_site, const site& cgi_site,
                        const exchange& row, bool keep_connection)
{
    SCOPED_TRACE(row.label);
    const fastcgi::reply reply = connection.ask(row.parameters, row.body, keep_connection);
    const process_result cgi = cgi_answer(cgi_site, row.parameters, row.body);
    ASSERT_TRUE(reply.ended());
    EXPECT_EQ(reply.protocol_status, fastcgi::request_complete);
    EXPECT_TRUE(reply.out_ended);
    EXPECT_EQ(reply.out, cgi.out);
    EXPECT_EQ(reply.err, cgi.err);
    EXPECT_EQ(static_cast<int>(reply.app_status), cgi.status);
    // Both could be wrong the same way: each answer must also be the kind the
    // request calls for (a HEAD answer is a header alone: "malformed").
    EXPECT_EQ(kind_of(reply), name_of(row.expected));
    EXPECT_EQ(data_files(fast_site), data_files(cgi_site));
}

class Fastcgi : public ::testing::Test {
protected:
    const std::string page_text = "header=Styled\nhcolor=00ff00\n";
    site fast_site;
    site cgi_site;

    void SetUp() override
    {
        for (const site* place : {&fast_site, &cgi_site})
            write_file_bytes(page_settings_path(*place, "styled"), page_text);
    }
};

} // namespace

TEST_F(Fastcgi, AnswersAsTheCgiProgramDoes)
{
    fastcgi::worker worker(program_in(fast_site));
    for (const exchange& row : exchanges()) {
        fastcgi::connection connection(worker.socket_path());
        expect_same_answer(connection, fast_site, cgi_site, row, false);
    }
    // The same requests again on one kept connection, after which the logs
    // hold more records and the counts differ from the first round.
    fastcgi::connection kept(worker.socket_path());
    for (const exchange& row : exchanges())
        expect_same_answer(kept, fast_site, cgi_site, row, true);
    EXPECT_EQ(records_in(fast_site, "mypage"), 2 * 5);
    EXPECT_TRUE(worker.running());
    EXPECT_EQ(worker.own_errors(), "");
}

TEST_F(Fastcgi, AnswersThePlainTextErrorWithoutSettings)
{
    std::filesystem::remove(fast_site.file("pembrix.INI"));
    std::filesystem::remove(cgi_site.file("pembrix.INI"));
    fastcgi::worker worker(program_in(fast_site));
    const std::vector<exchange> rows = {
        {"GET", fastcgi::get("mypage"), "", answer_kind::plain_text_error},
        {"HEAD", {{"REQUEST_METHOD", "HEAD"}, {"QUERY_STRING", "mypage"}}, "", answer_kind::malformed},
        {"refused method", {{"REQUEST_METHOD", "PUT"}}, "", answer_kind::plain_text_error},
    };
    fastcgi::connection kept(worker.socket_path());
    for (const exchange& row : rows)
        expect_same_answer(kept, fast_site, cgi_site, row, true);
    // Settings that appear are used from the next request on.
    write_file_bytes(fast_site.file("pembrix.INI"), "datpath=" + fast_site.data() + "\n" + all_time_counters);
    EXPECT_EQ(kind_of(kept.ask(fastcgi::get("mypage"), "", true)),
              name_of(answer_kind::counter_badge));
}

// A refused request gets an empty FCGI_STDOUT (the server turns that into an
// error) and the worker answers the next request, on the same connection too.
TEST_F(Fastcgi, GoesOnAfterARefusedRequest)
{
    fastcgi::worker worker(program_in(fast_site));
    fastcgi::connection kept(worker.socket_path());
    struct refusal {
        const char* label;
        param_list parameters;
        std::string body;
        std::string message;
    };
    const std::vector<refusal> refusals = {
        {"method", {{"REQUEST_METHOD", "DELETE"}}, "", "caught by formkit: REQUEST_METHOD invalid\n"},
        {"short body", {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "50"}}, "mypage",
         "caught by formkit: input length < CONTENT_LENGTH\n"},
        // Refused before a byte is read: the body is read and dropped after
        // the answer, so the next request on the connection starts in step.
        {"declared body too large", {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "900000"}},
         std::string(900000, 'x'), "caught by formkit: CONTENT_LENGTH too large\n"},
    };
    int32_t answered = 0;
    for (const refusal& row : refusals) {
        SCOPED_TRACE(row.label);
        const fastcgi::reply refused = kept.ask(row.parameters, row.body, true);
        ASSERT_TRUE(refused.ended());
        EXPECT_EQ(refused.out, "");
        EXPECT_TRUE(refused.out_ended);
        EXPECT_EQ(refused.err, row.message);
        EXPECT_EQ(refused.app_status, 1u);
        const fastcgi::reply next = kept.ask(fastcgi::get("mypage"), "", true);
        EXPECT_EQ(kind_of(next), name_of(answer_kind::counter_badge));
        EXPECT_EQ(next.app_status, 0u);
        ++answered;
    }
    EXPECT_EQ(records_in(fast_site, "mypage"), answered);
}

// More unread body than is worth reading: the answer is whole, then the
// connection is closed; the worker serves the next connection.
TEST_F(Fastcgi, ClosesAConnectionThatSendsTooMuchUnreadBody)
{
    fastcgi::worker worker(program_in(fast_site));
    fastcgi::connection flooded(worker.socket_path());
    const param_list post = {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "6"},
                             {"CONTENT_TYPE", "application/x-www-form-urlencoded"}};
    // The worker reads 6 bytes and drops the rest; the client sends all of it
    // from a thread, since the worker may close before it has taken it all.
    const std::string bytes = fastcgi::request_bytes(1, post, "mypage" + std::string(3 * 1024 * 1024, 'z'), true);
    std::thread sender([&flooded, &bytes] { (void)flooded.send(bytes); });
    const fastcgi::reply reply = flooded.read_reply(1);
    sender.join();
    EXPECT_EQ(kind_of(reply), name_of(answer_kind::counter_badge));
    EXPECT_TRUE(flooded.closed_by_peer(10000));
    fastcgi::connection next(worker.socket_path());
    EXPECT_EQ(kind_of(next.ask(fastcgi::get("mypage"))),
              name_of(answer_kind::counter_badge));
}

TEST_F(Fastcgi, RequestWhoseMemoryRunsOutGetsNoAnswer)
{
    // This worker's clock refuses memory on every second request.
    fastcgi::worker worker(program_in(fast_site, std::string(PEMBRIX_TOOLS_DIR) + "/fastcgi_refusing_worker"));
    fastcgi::connection kept(worker.socket_path());
    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE(round);
        const fastcgi::reply reply = kept.ask(fastcgi::get("mypage"), "", true);
        ASSERT_TRUE(reply.ended());
        if (round % 2 == 0) {
            EXPECT_EQ(reply.out, "");
            EXPECT_EQ(reply.app_status, 1u);
        } else {
            EXPECT_EQ(kind_of(reply), name_of(answer_kind::counter_badge));
        }
    }
    EXPECT_EQ(records_in(fast_site, "mypage"), 2);
}

// Edits of pembrix.INI and of a page settings file (same size, within the
// same second: the cases a cache keyed on the time alone would miss) are used
// from the next request on.
TEST_F(Fastcgi, UsesEditedSettingsFromTheNextRequest)
{
    fastcgi::worker worker(program_in(fast_site));
    fastcgi::connection kept(worker.socket_path());
    const std::string main_head = "datpath=" + fast_site.data() + "\n" + all_time_counters;
    struct step {
        const char* label;
        std::optional<std::string> main_text; // written before the request
        std::optional<std::string> page_text; // nullopt: no page settings file
    };
    const std::vector<step> steps = {
        {"as installed", main_head, std::nullopt},
        {"main settings edited", main_head + "header=Hits\n", std::nullopt},
        {"same size again", main_head + "header=Hats\n", std::nullopt},
        {"page settings added", std::nullopt, std::string("header=Mine\nbcolor=ffff00\n")},
        {"page settings edited, same size", std::nullopt, std::string("header=Ours\nbcolor=ffff00\n")},
        {"page settings emptied", std::nullopt, std::string("")},
        {"page settings removed", std::nullopt, std::nullopt},
        {"main settings edited again", main_head + "header=Last\n", std::nullopt},
    };
    std::string main_text;
    const std::string page_file = page_settings_path(fast_site, "mypage");
    for (const step& current : steps) {
        SCOPED_TRACE(current.label);
        if (current.main_text) {
            main_text = *current.main_text;
            write_file_bytes(fast_site.file("pembrix.INI"), main_text);
        }
        if (current.page_text)
            write_file_bytes(page_file, *current.page_text);
        else
            std::filesystem::remove(page_file);
        const fastcgi::reply reply = kept.ask(fastcgi::get("mypage"), "", true);
        const int32_t records = records_in(fast_site, "mypage");
        const int32_t counts[3] = {records, records, records};
        EXPECT_EQ(reply.out, counter_badge_answer(main_text, current.page_text, counts));
    }
}

TEST_F(Fastcgi, KeepsTheConnectionWhenAsked)
{
    fastcgi::worker worker(program_in(fast_site));
    fastcgi::connection kept(worker.socket_path());
    const std::string main_text = read_file(fast_site.file("pembrix.INI"));
    for (int32_t round = 1; round <= 5; ++round) {
        const fastcgi::reply reply = kept.ask(fastcgi::get("mypage"), "", true);
        const int32_t counts[3] = {round, round, round};
        EXPECT_EQ(reply.out, counter_badge_answer(main_text, std::nullopt, counts));
        EXPECT_FALSE(kept.closed_by_peer(50));
    }
    // While one request is open, a second on the same connection is refused:
    // one request at a time.
    const param_list post = {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "6"},
                             {"CONTENT_TYPE", "application/x-www-form-urlencoded"}};
    ASSERT_TRUE(kept.send(fastcgi::request_head(1, post, true)));
    ASSERT_TRUE(kept.send(fastcgi::request_bytes(2, fastcgi::get("mypage"), "", true)));
    ASSERT_TRUE(kept.send(fastcgi::record(fastcgi::stdin_stream, 1, "mypage") + fastcgi::record(fastcgi::stdin_stream, 1, "")));
    const fastcgi::reply refused = kept.read_reply(2);
    EXPECT_EQ(refused.protocol_status, fastcgi::cant_mpx_conn);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(kind_of(kept.read_reply(1)), name_of(answer_kind::counter_badge));

    // Without FCGI_KEEP_CONN the worker closes the connection after the answer.
    EXPECT_EQ(kind_of(kept.ask(fastcgi::get("mypage"), "", false)),
              name_of(answer_kind::counter_badge));
    EXPECT_TRUE(kept.closed_by_peer(10000));
    EXPECT_EQ(records_in(fast_site, "mypage"), 7);
}

// A client that leaves before its answer, or that sends what is not FastCGI,
// costs its own connection only.
TEST_F(Fastcgi, SurvivesPeersThatLeaveOrTalkNonsense)
{
    fastcgi::worker worker(program_in(fast_site));
    for (int round = 0; round < 20; ++round) {
        fastcgi::connection leaving(worker.socket_path());
        ASSERT_TRUE(leaving.send(fastcgi::request_bytes(1, fastcgi::get("mypage"), "", false)));
    }
    const std::vector<std::string> nonsense = {
        "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
        fastcgi::record(fastcgi::stdin_stream, 1, "no begin"),
        fastcgi::begin(1, true) + fastcgi::record(fastcgi::params, 1, std::string("\x7f\xff", 2)),
        std::string("\x01\x01\x00\x01\x00\x08\x00", 7),
    };
    for (const std::string& bytes : nonsense) {
        fastcgi::connection talking(worker.socket_path());
        ASSERT_TRUE(talking.send(bytes));
        shutdown(talking.fd(), SHUT_WR);
        EXPECT_FALSE(talking.read_reply(1, 10000).ended());
    }
    fastcgi::connection next(worker.socket_path());
    EXPECT_EQ(kind_of(next.ask(fastcgi::get("mypage"))),
              name_of(answer_kind::counter_badge));
    EXPECT_TRUE(worker.running());
}

// The stop signals end the worker after the request in flight, which is
// answered whole; a request that waits in the socket's queue is not taken.
TEST_F(Fastcgi, StopSignalEndsTheWorkerAfterTheRequestInFlight)
{
    for (const int stop : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(stop);
        site place;
        fastcgi::worker worker(program_in(place));
        fastcgi::connection slow(worker.socket_path());
        const param_list post = {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "6"},
                                 {"CONTENT_TYPE", "application/x-www-form-urlencoded"}};
        ASSERT_TRUE(slow.send(fastcgi::request_head(1, post, false) + fastcgi::record(fastcgi::stdin_stream, 1, "myp")));
        // The worker has taken the request once it waits for the rest of
        // the body.
        ASSERT_TRUE(fastcgi::wait_in_syscall(worker.pid(), SYS_read, 10000));
        fastcgi::connection queued(worker.socket_path());
        ASSERT_TRUE(queued.send(fastcgi::request_bytes(1, fastcgi::get("queued"), "", false)));
        worker.signal(stop);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(worker.running());
        ASSERT_TRUE(slow.send(fastcgi::record(fastcgi::stdin_stream, 1, "age") + fastcgi::record(fastcgi::stdin_stream, 1, "")));
        const fastcgi::reply answered = slow.read_reply(1);
        EXPECT_EQ(kind_of(answered), name_of(answer_kind::counter_badge));
        EXPECT_EQ(worker.wait(10000), 0);
        EXPECT_FALSE(queued.read_reply(1, 10000).ended());
        EXPECT_EQ(records_in(place, "mypage"), 1);
        EXPECT_FALSE(path_exists(place.log("queued")));
    }
}

TEST_F(Fastcgi, StopSignalEndsAnIdleWorkerAtOnce)
{
    fastcgi::worker waiting(program_in(fast_site));
    ASSERT_TRUE(fastcgi::wait_in_syscall(waiting.pid(), SYS_ppoll, 10000));
    waiting.signal(SIGTERM);
    EXPECT_EQ(waiting.wait(10000), 0);

    // Idle on a kept connection, between two requests.
    fastcgi::worker kept_open(program_in(cgi_site));
    fastcgi::connection kept(kept_open.socket_path());
    ASSERT_TRUE(kept.ask(fastcgi::get("mypage"), "", true).ended());
    ASSERT_TRUE(fastcgi::wait_in_syscall(kept_open.pid(), SYS_ppoll, 10000));
    kept_open.signal(SIGINT);
    EXPECT_EQ(kept_open.wait(10000), 0);
    EXPECT_TRUE(kept.closed_by_peer(10000));
}

// SIGKILL in the middle of a burst: every answered hit has its record, at
// most the one in flight has a record without an answer, and no record is
// torn.
TEST_F(Fastcgi, SigkillDuringABurstTearsNoRecord)
{
    fastcgi::worker worker(program_in(fast_site));
    std::atomic<int32_t> answered{0};
    std::vector<std::thread> clients;
    clients.reserve(4);
    for (int client = 0; client < 4; ++client) {
        clients.emplace_back([&worker, &answered] {
            try {
                fastcgi::connection kept(worker.socket_path());
                for (int round = 0; round < 100000; ++round) {
                    const fastcgi::reply reply = kept.ask(fastcgi::get("burst"), "", true);
                    if (classify_answer(reply.out) != answer_kind::counter_badge)
                        return;
                    ++answered;
                }
            } catch (const std::exception&) {
                // The worker is gone: this client is done.
            }
        });
    }
    while (answered < 300 && worker.running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    worker.signal(SIGKILL);
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(worker.wait(10000), 128 + SIGKILL);
    const std::string log = read_file(fast_site.log("burst"));
    EXPECT_EQ(log.size() % 4, 0u);
    const auto records = static_cast<int32_t>(log.size() / 4);
    EXPECT_GE(records, answered.load());
    EXPECT_LE(records, answered.load() + 1);
}

// Hostile requests cost memory while they are served and give it back: the
// worker's resident size after them stays within a bound, and a second round
// of the same adds next to nothing.
TEST_F(Fastcgi, HostileInputsLeaveMemoryBounded)
{
    // The address sanitizer holds freed memory back in quarantine.
    if (built_with_sanitizers())
        GTEST_SKIP() << "resident memory says nothing under the address sanitizer";
    fastcgi::worker worker(program_in(fast_site));
    {
        fastcgi::connection warm(worker.socket_path());
        for (int round = 0; round < 20; ++round)
            ASSERT_TRUE(warm.ask(fastcgi::get("mypage"), "", true).ended());
    }
    const long before = fastcgi::resident_kib(worker.pid());
    ASSERT_GT(before, 0);
    const std::string too_large = "pembrix: FastCGI parameters over 1 MiB\n";
    struct hostile {
        const char* label;
        param_list parameters;
        std::string body;
        answer_kind expected;
        std::string err;
    };
    std::vector<hostile> rows;
    rows.push_back({"one huge parameter", fastcgi::get("mypage"), "", answer_kind::nothing, too_large});
    rows.back().parameters.emplace_back("HTTP_X_HUGE", std::string(8 * 1024 * 1024, 'h'));
    rows.push_back({"many parameters", fastcgi::get("mypage"), "", answer_kind::counter_badge, ""});
    for (int index = 0; index < 50000; ++index)
        rows.back().parameters.emplace_back("HTTP_X_" + std::to_string(index), "v");
    rows.push_back({"too many parameters", rows.back().parameters, "", answer_kind::nothing, too_large});
    for (int index = 0; index < 50000; ++index)
        rows.back().parameters.emplace_back("HTTP_Y_" + std::to_string(index), "v");
    rows.push_back({"long query", fastcgi::get(std::string(900 * 1024, 'q')), "", answer_kind::counter_badge, ""});
    rows.push_back({"long body",
                    {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "6"}, {"CONTENT_TYPE", "application/x-www-form-urlencoded"}},
                    "mypage" + std::string(512 * 1024, 'b'), answer_kind::counter_badge, ""});

    auto hostile_round = [&] {
        for (const hostile& row : rows) {
            SCOPED_TRACE(row.label);
            fastcgi::connection connection(worker.socket_path());
            const fastcgi::reply reply = connection.ask(row.parameters, row.body);
            EXPECT_TRUE(reply.ended());
            EXPECT_EQ(kind_of(reply), name_of(row.expected));
            EXPECT_EQ(reply.err, row.err);
        }
        // Management records, a flood of them, each answered and forgotten.
        fastcgi::connection asking(worker.socket_path());
        std::string flood;
        for (int index = 0; index < 2000; ++index)
            flood += fastcgi::record(fastcgi::get_values, 0, fastcgi::name_value("FCGI_MAX_CONNS", ""));
        for (int round = 0; round < 20; ++round) {
            ASSERT_TRUE(asking.send(flood));
            for (int index = 0; index < 2000; ++index)
                ASSERT_EQ(asking.read_reply(0).management_type, fastcgi::get_values_result);
        }
        fastcgi::connection pages(worker.socket_path());
        for (int page = 0; page < 1000; ++page)
            ASSERT_TRUE(pages.ask(fastcgi::get("page" + std::to_string(page)), "", true).ended());
    };
    hostile_round();
    const long after_one = fastcgi::resident_kib(worker.pid());
    hostile_round();
    const long after_two = fastcgi::resident_kib(worker.pid());
    RecordProperty("rss_kib_before", static_cast<int>(before));
    RecordProperty("rss_kib_after_one", static_cast<int>(after_one));
    RecordProperty("rss_kib_after_two", static_cast<int>(after_two));
    EXPECT_LT(after_one - before, 4 * 1024) << before << " KiB before, " << after_one << " KiB after";
    EXPECT_LT(after_two - after_one, 1024) << after_one << " KiB after one round, " << after_two << " after two";
    EXPECT_EQ(worker.own_errors(), "");
}

// A server with a pool of kept connections may send its next request on any
// of them: one left idle does not hold the others up.
TEST_F(Fastcgi, ServesOtherConnectionsWhileOneIsKeptIdle)
{
    fastcgi::worker worker(program_in(fast_site));
    std::vector<std::unique_ptr<fastcgi::connection>> pool;
    for (int index = 0; index < 4; ++index) {
        pool.push_back(std::make_unique<fastcgi::connection>(worker.socket_path()));
        EXPECT_EQ(kind_of(pool.back()->ask(fastcgi::get("mypage"), "", true)), name_of(answer_kind::counter_badge));
    }
    for (int round = 0; round < 3; ++round) {
        for (auto it = pool.rbegin(); it != pool.rend(); ++it)
            EXPECT_EQ(kind_of((*it)->ask(fastcgi::get("mypage"), "", true)), name_of(answer_kind::counter_badge));
    }
    EXPECT_EQ(records_in(fast_site, "mypage"), 16);
}

TEST_F(Fastcgi, AnswersManagementRecordsAndAbortedRequests)
{
    fastcgi::worker worker(program_in(fast_site));
    fastcgi::connection kept(worker.socket_path());
    ASSERT_TRUE(kept.send(fastcgi::record(fastcgi::get_values, 0,
                                          fastcgi::name_value("FCGI_MPXS_CONNS", "") + fastcgi::name_value("OTHER", "") +
                                              fastcgi::name_value("FCGI_MAX_REQS", ""))));
    const fastcgi::reply values = kept.read_reply(0);
    EXPECT_EQ(values.management_type, fastcgi::get_values_result);
    EXPECT_EQ(values.management, fastcgi::name_value("FCGI_MPXS_CONNS", "0") + fastcgi::name_value("FCGI_MAX_REQS", "64"));
    ASSERT_TRUE(kept.send(fastcgi::record(42, 0, "")));
    const fastcgi::reply unknown = kept.read_reply(0);
    EXPECT_EQ(unknown.management_type, fastcgi::unknown_type);
    EXPECT_EQ(unknown.management, std::string("\x2a\0\0\0\0\0\0\0", 8));

    // Aborted before its body: ended with an empty answer, the connection kept.
    ASSERT_TRUE(kept.send(fastcgi::begin(3, true) + fastcgi::record(fastcgi::params, 3, fastcgi::name_value("A", "b")) +
                          fastcgi::record(fastcgi::abort_request, 3, "")));
    const fastcgi::reply aborted = kept.read_reply(3);
    EXPECT_TRUE(aborted.ended());
    EXPECT_EQ(aborted.out, "");
    EXPECT_EQ(aborted.app_status, 1u);
    // Aborted in its body: the input ends there, as a body cut short.
    const param_list post = {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "6"}};
    ASSERT_TRUE(kept.send(fastcgi::request_head(4, post, true) + fastcgi::record(fastcgi::stdin_stream, 4, "myp") +
                          fastcgi::record(fastcgi::abort_request, 4, "")));
    const fastcgi::reply cut = kept.read_reply(4);
    EXPECT_EQ(cut.out, "");
    EXPECT_EQ(cut.err, "caught by formkit: input length < CONTENT_LENGTH\n");
    // A request for another role is refused as such.
    std::string filter_begin = fastcgi::begin(5, true);
    filter_begin[9] = 3; // FCGI_FILTER
    ASSERT_TRUE(kept.send(filter_begin));
    EXPECT_EQ(kept.read_reply(5).protocol_status, 3); // FCGI_UNKNOWN_ROLE
    EXPECT_EQ(kind_of(kept.ask(fastcgi::get("mypage"), "", true)), name_of(answer_kind::counter_badge));
}

// On a TCP socket, FCGI_WEB_SERVER_ADDRS names the peers that may connect.
TEST_F(Fastcgi, WebServerAddressesLimitTcpPeers)
{
    struct row {
        const char* allowed;
        bool answered;
    };
    for (const row& current : {row{"127.0.0.1", true}, row{"10.1.2.3, 127.0.0.1", true}, row{"", true},
                               row{"127.0.0.2", false}, row{"127.0.0.10", false}}) {
        SCOPED_TRACE(current.allowed);
        fastcgi::worker worker(program_in(fast_site, cgi_program, {{"FCGI_WEB_SERVER_ADDRS", current.allowed}}), true);
        fastcgi::connection peer(worker.port());
        const fastcgi::reply reply = peer.ask(fastcgi::get("mypage"));
        EXPECT_EQ(reply.ended(), current.answered);
        EXPECT_EQ(kind_of(reply), name_of(current.answered ? answer_kind::counter_badge : answer_kind::nothing));
    }
}

// A system call that fails (the program built with the fault plan of
// platform/sys_io.cpp: the n-th read, write, open, ... fails once) costs at
// most the request it falls in, which gets what a CGI run would get for the
// same failure or nothing: the worker lives on, the next request gets a
// whole badge, and the log holds whole records only.
TEST_F(Fastcgi, FailedSystemCallCostsOneRequestAtMost)
{
    for (const char* call : {"read", "write", "open", "fstat", "close"}) {
        for (int n = 1; n <= 6; ++n) {
            SCOPED_TRACE(std::string(call) + ":" + std::to_string(n));
            site place;
            const std::string mark = place.file("fault-fired");
            fastcgi::worker worker(program_in(place, PEMBRIX_FAULTY_CGI_PATH,
                                              {{"PEMBRIX_FAULT", std::string(call) + ":" + std::to_string(n)},
                                               {"PEMBRIX_FAULT_MARK", mark}}));
            bool fired_before = false;
            for (int round = 0; round < 4; ++round) {
                fastcgi::connection connection(worker.socket_path());
                const fastcgi::reply reply = connection.ask(fastcgi::get("mypage"));
                const std::string kind = kind_of(reply);
                if (fired_before)
                    EXPECT_EQ(kind, name_of(answer_kind::counter_badge));
                else // pembrix.INI that cannot be read gives the plain-text error
                    EXPECT_TRUE(kind == name_of(answer_kind::counter_badge) || kind == name_of(answer_kind::nothing) ||
                                kind == name_of(answer_kind::plain_text_error))
                        << kind;
                fired_before = path_exists(mark);
            }
            EXPECT_TRUE(fired_before);
            EXPECT_TRUE(worker.running());
            EXPECT_EQ(read_file(place.log("mypage")).size() % 4, 0u);
        }
    }
}

// Started on its own with a listening socket (a systemd socket unit), the
// program runs PEMBRIX_WORKERS workers, replaces one that dies, and ends them
// all on SIGTERM.
TEST_F(Fastcgi, RunsTheWorkersItIsAskedFor)
{
    fastcgi::worker supervisor(program_in(fast_site, cgi_program, {{"PEMBRIX_WORKERS", "3"}}));
    auto wait_for_workers = [&supervisor](size_t count) {
        for (int tries = 0; tries < 2000; ++tries) {
            std::vector<pid_t> workers = fastcgi::children_of(supervisor.pid());
            if (workers.size() == count)
                return workers;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return fastcgi::children_of(supervisor.pid());
    };
    std::vector<pid_t> workers = wait_for_workers(3);
    ASSERT_EQ(workers.size(), 3u);
    // All three take requests: three kept connections, each held by one.
    std::vector<std::unique_ptr<fastcgi::connection>> held;
    for (int index = 0; index < 3; ++index) {
        held.push_back(std::make_unique<fastcgi::connection>(supervisor.socket_path()));
        EXPECT_EQ(kind_of(held.back()->ask(fastcgi::get("mypage"), "", true)),
                  name_of(answer_kind::counter_badge));
    }
    held.clear();

    ASSERT_EQ(kill(workers[0], SIGKILL), 0);
    std::vector<pid_t> after = wait_for_workers(3);
    for (int tries = 0; tries < 400 && std::find(after.begin(), after.end(), workers[0]) != after.end(); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        after = wait_for_workers(3);
    }
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(std::find(after.begin(), after.end(), workers[0]), after.end());
    fastcgi::connection next(supervisor.socket_path());
    EXPECT_EQ(kind_of(next.ask(fastcgi::get("mypage"))),
              name_of(answer_kind::counter_badge));

    supervisor.signal(SIGTERM);
    EXPECT_EQ(supervisor.wait(10000), 0);
    for (const pid_t pid : after)
        EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH) << pid;
    EXPECT_EQ(supervisor.own_errors(), "");
}

TEST_F(Fastcgi, RefusesAWorkerCountThatIsNotOne)
{
    for (const char* text : {"0", "65", "-1", "3x", " 2", "99999999999"}) {
        SCOPED_TRACE(text);
        fastcgi::worker refused(program_in(fast_site, cgi_program, {{"PEMBRIX_WORKERS", text}}));
        EXPECT_EQ(refused.wait(10000), 1);
        EXPECT_EQ(refused.own_errors(), "pembrix: PEMBRIX_WORKERS must be a whole number from 1 to 64\n");
    }
}

// Anything but a listening socket on standard input is a CGI request: a pipe,
// a file, nothing, or a connected socket (which some servers hand to CGI
// programs).
TEST_F(Fastcgi, OtherStandardInputsAreCgi)
{
    const process_result piped = cgi_answer(cgi_site, fastcgi::get("mypage"), "");
    EXPECT_EQ(name_of(classify_answer(piped.out)), name_of(answer_kind::counter_badge));

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    process_options options = program_in(cgi_site);
    options.env = {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "6"}};
    ASSERT_EQ(write(pair[1], "mypage", 6), 6);
    options.stdin_fd = pair[0];
    const process_result socket_input = run_process(options);
    close(pair[0]);
    close(pair[1]);
    EXPECT_EQ(name_of(classify_answer(socket_input.out)), name_of(answer_kind::counter_badge));
    EXPECT_EQ(socket_input.status, 0);
    EXPECT_EQ(records_in(cgi_site, "mypage"), 2);
}
