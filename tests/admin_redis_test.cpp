// pembrix-admin over a Redis store, run as a program against a real Redis
// (scripts/redis_test_servers.sh): every reading command gives on Redis what
// it gives on a hit log holding the same hits; imports add each part once;
// a reset while four processes record loses no hit; a page created under
// newpages=no is counted by the counter; pages and stats work across the
// shards of a cluster; and a Redis that is down or refuses is said in one
// line within about a second, with nothing changed.
#include "admin/local_periods.h"
#include "admin/redis_store.h"
#include "admin/report.h"
#include "counter/store/hit_spool.h"
#include "counter/store/redis_hit_store.h"
#include "platform/clock.h"
#include "platform/sys_io.h"
#include "tests/support/process.h"
#include "tests/support/redis_servers.h"
#include "tests/support/redis_suite.h"
#include "tests/support/site.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The second figure of each counter line is its window, as the stats output in the cluster test
// shows: 86400, 604800 and 999999999. badge_windows repeats those windows in the same order.
constexpr const char* counter_lines = "cou1=Today 86400 5 000000 800000\n"
                                      "cou2=\"This week\" 604800 5 000000 800000\n"
                                      "cou3=Total 999999999 6 000080 800000\n";
// Given to each direct write of hits, where the tool would read the windows from the settings.
constexpr int32_t badge_windows[3] = {86400, 604800, 999999999};

// Runs the admin program with a minimal environment. The test's own TZ is passed on, or UTC when
// none is set, so child and test read times in one zone. PATH holds system directories only. Each
// run gets 30 seconds.
process_result run_admin(const std::string& settings, const std::vector<std::string>& args)
{
    process_options options;
    options.argv = {PEMBRIX_ADMIN_PATH, "--settings", settings};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    const char* tz = std::getenv("TZ");
    options.env = {{"TZ", tz != nullptr ? tz : "UTC"}, {"PATH", "/usr/bin:/bin"}};
    options.timeout_ms = 30000;
    return run_process(options);
}

// Joins the arguments with a trailing space; used only in trace messages.
std::string joined(const std::vector<std::string>& args)
{
    std::string text;
    for (const std::string& arg : args)
        text += arg + " ";
    return text;
}

// A site directory with pembrix.INI: the counter lines, then `extra`.
struct admin_site_dir {
    temp_dir dir;
    // Creates data/ with mode 0700 and writes the settings: datpath first, then the counter lines,
    // then `extra`. data() ends in a slash, so a page's log is data() + name.
    explicit admin_site_dir(const std::string& extra)
    {
        EXPECT_EQ(mkdir(data().c_str(), 0700), 0);
        write_file_bytes(settings(), "datpath=" + data() + "\n" + counter_lines + extra);
    }
    std::string settings() const { return dir.file("pembrix.INI"); }
    std::string data() const { return dir.path() + "/data/"; }
    process_result run(const std::vector<std::string>& args) const { return run_admin(settings(), args); }
};

// One standalone server for the suite; each test has a database of its own
// (the setting's /N), so that one test's pages are no other's.
class AdminRedis : public shared_redis_suite {
protected:
    void SetUp() override
    {
        shared_redis_suite::SetUp();
        // If the shared servers failed to start, the base has already failed fatally, and setup
        // stops before touching Redis.
        if (HasFatalFailure())
            return;
        // Each test takes the next database number, starting at 1. A standalone Redis has 16
        // databases by default, so the number must stay below 16.
        database_ = ++databases_;
        ASSERT_LT(database_, 16);
        // FLUSHDB clears what an earlier run left in this database before the store opens it.
        setting_ = servers_->setting() + "/" + std::to_string(database_);
        (void)cli({"FLUSHDB"});
        store_ = std::make_unique<redis_hit_store>(setting_);
    }

    std::string cli(std::vector<std::string> arguments) const
    {
        // -n selects this test's database on server 0, so a command sees only this test's keys.
        arguments.insert(arguments.begin(), {"-n", std::to_string(database_)});
        return servers_->cli(0, arguments);
    }
    // The total that the page's figures hold (the first of the seven).
    int64_t total_in(const std::string& figures_key) const
    {
        // The figures are one space-separated string in the "_" field, and stoll stops at the
        // first space: "5 1700000000 0 0 0 -1 0" gives 5. An empty reply or a bare newline means
        // there are no figures and gives -1.
        const std::string figures = cli({"HGET", figures_key, "_"});
        return figures.empty() || figures == "\n" ? -1 : std::stoll(figures);
    }
    int64_t total_of(const std::string& page) const
    {
        return total_in(redis_keys_of(encode_page_name(page)).figures);
    }
    // Adds hits with their times, as the spool forwards them.
    void add(const std::string& page, const std::vector<uint32_t>& times)
    {
        // The part holds the encoded page name, the records of `times` and two empty fields. The
        // deadline is five seconds of monotonic time from now.
        ASSERT_TRUE(store_->forward_part({encode_page_name(page), hit_log_bytes(times), "", ""}, true, badge_windows,
                                         clock_monotonic_ms() + 5000));
    }

    // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
    static inline int databases_ = 0;
    int database_ = 0;
    std::string setting_;
    std::unique_ptr<redis_hit_store> store_;
};

// Replaces the value of "field": in a JSON text, and the last CSV field of
// every line, with X: the store's own size of a page.
std::string without_sizes(std::string text)
{
    // The JSON size fields of both stores become one name with value X. The CSV headers log_bytes
    // and redis_bytes become bytes. Then any number that ends a line becomes X.
    text = std::regex_replace(text, std::regex(R"("(log|redis)_bytes":[0-9]+)"), "\"bytes\":X");
    text = std::regex_replace(text, std::regex(R"(,(log|redis)_bytes\n)"), ",bytes\n");
    return std::regex_replace(text, std::regex(R"(,[0-9]+\n)"), ",X\n");
}

} // namespace

TEST_F(AdminRedis, ReadingCommandsGiveWhatTheyGiveOnAHitLogOfTheSameHits)
{
    // Hits of the last two hours, inside the detail Redis keeps, each some
    // seconds away from the limits of the windows asked for.
    const uint32_t T = server_now();
    const std::vector<uint32_t> hits = {T - 5000, T - 5000, T - 4990, T - 3000, T - 200, T - 150, T - 30};
    // Two sites: `files` reads a hit log from its data directory, and `redis` reads the same hits
    // from this test's database.
    admin_site_dir files("");
    admin_site_dir redis("store=" + setting_ + "\n");
    write_file_bytes(files.data() + "home", hit_log_bytes(hits));
    // zero is an empty page on both sites: an empty log file here, a page made by create in Redis.
    write_file_bytes(files.data() + "zero", "");
    add("home", hits);
    ASSERT_EQ(redis.run({"create", "zero"}).status, 0);

    // Each command runs on both sites. The Redis run must succeed, leave stderr empty and print
    // exactly what the log run prints.
    const std::vector<std::vector<std::string>> commands = {
        {"stats", "home"},
        {"stats", "home", "--window", "60", "--window", "1000", "--format", "csv"},
        {"stats", "zero", "--format", "csv"},
        {"history", "home", "--by", "hour"},
        {"history", "home", "--by", "day", "--format", "json"},
        {"history", "home", "--by", "month", "--format", "csv"},
        {"history", "zero", "--by", "week", "--format", "csv"},
        {"export", "home"},
        {"export", "home", "--format", "jsonl"},
        {"export", "home", "--format", "log"},
        {"export", "zero"},
        {"verify"},
        {"verify", "home"},
    };
    for (const std::vector<std::string>& args : commands) {
        SCOPED_TRACE(joined(args));
        const process_result want = files.run(args);
        const process_result got = redis.run(args);
        ASSERT_EQ(want.status, 0) << want.err;
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.out, want.out);
    }
    // The listing: the same figures; the size is the bytes Redis reports.
    for (const char* format : {"csv", "json"}) {
        SCOPED_TRACE(format);
        const process_result want = files.run({"pages", "--format", format});
        const process_result got = redis.run({"pages", "--format", format});
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(without_sizes(got.out), without_sizes(want.out));
        EXPECT_NE(got.out.find("redis_bytes"), std::string::npos);
    }
    const process_result table = redis.run({"pages"});
    EXPECT_EQ(table.out.substr(0, table.out.find('\n')),
              "page  total  Today  This week  Total  last hit             Redis bytes");
    std::smatch sizes;
    const std::string listing = redis.run({"pages", "--format", "csv"}).out;
    // The last CSV fields of the home and zero lines are the sizes Redis reports. The pattern
    // expects home listed just before zero.
    ASSERT_TRUE(std::regex_search(listing, sizes, std::regex(R"(\nhome,.*,([0-9]+)\nzero,.*,([0-9]+)\n)")));
    EXPECT_GT(std::stoll(sizes[1]), std::stoll(sizes[2])) << "a page of hits takes more than an empty one";

    // A chart is the same picture.
    ASSERT_EQ(files.run({"chart", "home", "--by", "day", "--out", files.dir.file("c.svg")}).status, 0);
    // Each site draws the chart into its own file, and the two files must be alike byte for byte.
    const process_result chart = redis.run({"chart", "home", "--by", "day", "--out", redis.dir.file("c.svg")});
    ASSERT_EQ(chart.status, 0) << chart.err;
    EXPECT_EQ(read_file(redis.dir.file("c.svg")), read_file(files.dir.file("c.svg")));
    const process_result report = redis.run({"report", "--out", redis.dir.file("report")});
    ASSERT_EQ(report.status, 0) << report.err;
    // The HTML report carries the Redis bytes column as well.
    EXPECT_NE(read_file(redis.dir.file("report/index.html")).find("<th>Redis bytes</th>"), std::string::npos);
}

TEST_F(AdminRedis, HitsOlderThanTheKeptDetailAreSummedAndSaidSo)
{
    admin_site_dir redis("store=" + setting_ + "\n");
    const uint32_t T = server_now();
    ASSERT_EQ(redis.run({"create", "home"}).status, 0);
    add("home", {T - 100, T - 50});
    // Adds 1,000 hits dated 2020-01-01 to a page holding two recent ones; the message groups the
    // counts with commas.
    process_result result = redis.run({"import", "home", "--start", "1000", "--at", "2020-01-01"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("added 1,000 hits dated "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("it now holds 1,002 hits; the badge counts them in Total"), std::string::npos)
        << result.out;

    // A window reaching into the summed span counts from the detail's start,
    // and the table says so; the badge's windows and the total are exact.
    result = redis.run({"stats", "home", "--window", "200000000", "--window", "3600"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> lines = [&] {
        std::vector<std::string> split;
        std::istringstream in(result.out);
        for (std::string line; std::getline(in, line);)
            split.push_back(line);
        return split;
    }();
    // The 200,000,000-second window counts only the 2 hits whose seconds are kept, and it is
    // starred. The 3600-second window and the Total counter are exact: 2 and 1,002. The eighth
    // line is the note for the star.
    ASSERT_EQ(lines.size(), 8u) << result.out;
    EXPECT_EQ(lines[3], "Total      999999999  1002");
    EXPECT_EQ(lines[4], "--window   200000000    *2");
    EXPECT_EQ(lines[5], "--window        3600     2");
    EXPECT_EQ(lines[6], "total                 1002");
    EXPECT_EQ(lines[7].rfind("* the hits since ", 0), 0u) << lines[7];
    result = redis.run({"stats", "home", "--window", "200000000", "--format", "json"});
    // In JSON the same window has badge false and the time it counts from.
    EXPECT_NE(result.out.find("\"seconds\":200000000,\"hits\":2,\"badge\":false,\"since\":"), std::string::npos)
        << result.out;

    // The export gives each summed hit a time, and says which.
    result = redis.run({"export", "home"});
    ASSERT_EQ(result.status, 0) << result.err;
    // One header line and one line per hit: 1,002 hits.
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1 + 1002);
    EXPECT_NE(result.out.find("\n1577836800,"), std::string::npos) << "the first hit keeps its time";
    EXPECT_NE(result.err.find("'home': Redis keeps the seconds of its hits since "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("the 1,000 hits before are given as the first hit"), std::string::npos) << result.err;
    // The last hit is the latest real one.
    result = redis.run({"pages", "--format", "csv"});
    // The CSV fields are: total 1002, the counters' 2, 2 and 1002, their windows, then the last
    // hit. The last hit is T - 50, the newer real hit, not the import's date.
    EXPECT_NE(result.out.find(",1002,2,2,1002,86400,604800,999999999," + std::to_string(T - 50) + ","),
              std::string::npos)
        << result.out;
}

TEST_F(AdminRedis, AnImportRunTwiceAddsItsHitsOnce)
{
    admin_site_dir redis("store=" + setting_ + "\n");
    const uint32_t T = server_now();
    std::string csv = "time,iso\n";
    std::vector<uint32_t> times;
    // None within a minute of the 1800-second window's limit, so that the
    // seconds the test takes do not change what that window counts below.
    for (uint32_t i = 0; i < 5000; ++i) { // more than one part of 4096
        // 5,000 times fall on 3,000 seconds from T - 3600, so some seconds repeat. A time in (T -
        // 1860, T - 1740] moves back 120 s, so T - 1800 becomes T - 1920 and that span is left
        // empty.
        const uint32_t t = T - 3600 + i % 3000;
        times.push_back(t > T - 1860 && t <= T - 1740 ? t - 120 : t);
    }
    for (uint32_t t : times)
        csv += std::to_string(t) + "\n";
    // hits.csv has a header and then one time per line; hits.log holds three recent hits.
    write_file_bytes(redis.dir.file("hits.csv"), csv);
    write_file_bytes(redis.dir.file("hits.log"), hit_log_bytes({T - 10, T - 20, T - 30}));

    // An import into a page that does not exist fails and names the page.
    EXPECT_NE(redis.run({"import", "nope", redis.dir.file("hits.csv")}).err.find("no page 'nope' in Redis at"),
              std::string::npos);
    ASSERT_EQ(redis.run({"create", "home"}).status, 0);
    struct row {
        std::vector<std::string> args;
        std::string out_part;
        int64_t total;
    };
    // Each import runs twice: the second adds nothing and says how many the first had added.
    // --start 8 at the same date counts as a different import: 5,010 + 8 = 5,018.
    const std::vector<row> rows = {
        {{"import", "home", redis.dir.file("hits.csv")}, "imported 5,000 hits into 'home' (", 5000},
        {{"import", "home", redis.dir.file("hits.csv")},
         "imported 0 hits into 'home'; 5,000 had been added by an earlier run of the same import and were not added "
         "again; it now holds 5,000 hits\n",
         5000},
        {{"import", "home", redis.dir.file("hits.log")}, "imported 3 hits into 'home' (", 5003},
        {{"import", "home", redis.dir.file("hits.log")}, "imported 0 hits into 'home'; 3 had been added", 5003},
        {{"import", "home", "--start", "7", "--at", "2021-06-01"}, "added 7 hits dated ", 5010},
        {{"import", "home", "--start", "7", "--at", "2021-06-01"}, "(7 had been added by an earlier run", 5010},
        {{"import", "home", "--start", "8", "--at", "2021-06-01"}, "added 8 hits dated ", 5018},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(joined(r.args));
        const process_result result = redis.run(r.args);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find(r.out_part), std::string::npos) << result.out;
        EXPECT_EQ(total_of("home"), r.total);
    }
    // What was imported counts as the log's rule counts it.
    const process_result stats = redis.run({"stats", "home", "--window", "1800", "--format", "csv"});
    // Counts the imported times strictly after T - 1800. The + 3 below are the hits of hits.log,
    // all within 30 s of T.
    int64_t inside = 0;
    for (uint32_t t : times)
        inside += t > T - 1800;
    EXPECT_NE(stats.out.find("--window\",1800," + std::to_string(inside + 3) + "\n"), std::string::npos) << stats.out;

    // After a reset the same file is a new import of the new page.
    ASSERT_EQ(redis.run({"reset", "home"}).status, 0);
    // After the reset the same log imports again, and the total is just its 3 hits.
    const process_result again = redis.run({"import", "home", redis.dir.file("hits.log")});
    EXPECT_NE(again.out.find("imported 3 hits"), std::string::npos) << again.out;
    EXPECT_EQ(total_of("home"), 3);
}

TEST_F(AdminRedis, AResetWhileFourProcessesRecordLosesNoHit)
{
    site s(std::string(all_time_counters) + "newpages=no\nstore=" + setting_ + "\n");
    const std::string settings = s.file("pembrix.INI");
    ASSERT_EQ(run_admin(settings, {"create", "busy"}).status, 0);
    // 4 writers of 500 hits each make 2,000 hits. They are counted across the live page and the
    // backup the reset makes.
    constexpr int writers = 4, per_writer = 500;
    const std::string page = "busy";
    std::vector<pid_t> children;
    for (int i = 0; i < writers; ++i) {
        // Each child records through its own store with may_create false and counts the hits that
        // found the page missing. It ends with _exit, which skips the exit handlers and buffered
        // output copied from the parent. Status 1 means some hit found the page missing.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid != 0) {
            children.push_back(pid);
            continue;
        }
        // A page that may not be created: a reset that left it missing for
        // an instant would lose the hit of that instant.
        redis_hit_store own(setting_);
        hit_query query{};
        query.page_id = page.c_str();
        query.log_path = "";
        query.data_directory = s.data().c_str();
        query.store = setting_.c_str();
        query.may_create = false;
        query.action = hit_action::record;
        std::copy(badge_windows, badge_windows + 3, query.windows);
        int missing = 0;
        for (int n = 0; n < per_writer; ++n)
            missing += own.visit(query, static_cast<uint32_t>(std::time(nullptr))).missing_page ? 1 : 0;
        _exit(missing == 0 ? 0 : 1);
    }
    // The reset comes while the hits are arriving.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (total_of(page) < writers * per_writer / 4 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const process_result reset = run_admin(settings, {"reset", page});
    // Every child must end with status 0.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a hit found the page missing";
    }
    ASSERT_EQ(reset.status, 0) << reset.err;
    std::smatch backup;
    // The reset prints the prefix of its backup keys; appending "m" names the backup's figures
    // key.
    ASSERT_TRUE(std::regex_search(reset.out, backup, std::regex(R"(under the keys (pembrix:\{[0-9a-f]+\}:b:[0-9TZ.]+:)\*)")))
        << reset.out;
    // A hit that met a slow Redis waits in the spool; it goes on now.
    hit_spool spool(s.data());
    (void)spool.forward(
        [&](const spool_part& part) {
            // Parts of this page waiting in the spool of the data directory are forwarded to the
            // live page before the totals are read.
            return store_->forward_part(part, false, badge_windows, clock_monotonic_ms() + 5000);
        },
        clock_monotonic_ms() + 5000, encode_page_name(page));
    // Hits before the reset sit in the backup and hits after it in the page. Together they must be
    // exactly 2,000: none lost, none counted twice.
    const int64_t kept = total_in(backup[1].str() + "m");
    const int64_t fresh = total_of(page);
    EXPECT_GT(kept, 0);
    EXPECT_GT(fresh, 0) << "the reset came after every hit";
    EXPECT_EQ(kept + fresh, writers * per_writer);
    // The reset's message states the backed-up count, grouped like the other counts.
    EXPECT_NE(reset.out.find("its " + grouped_number(static_cast<uint64_t>(kept)) + " hits"), std::string::npos)
        << reset.out;
}

TEST_F(AdminRedis, APageCreatedUnderNewPagesNoIsCounted)
{
    const std::string text = std::string(all_time_counters) + "newpages=no\nstore=" + setting_ + "\n";
    site s(text);
    const std::string program = s.file("pembrix.cgi");
    fs::copy_file(PEMBRIX_CGI_PATH, program);
    const std::string settings = s.file("pembrix.INI");

    // Under newpages=no a request for a page never created gets the error badge, and no figures
    // key is made.
    process_result badge = run_process(s.get(program, "fresh"));
    EXPECT_EQ(classify_answer(badge.out), answer_kind::error_badge);
    EXPECT_EQ(cli({"EXISTS", redis_keys_of(encode_page_name("fresh")).figures}), "0\n");

    process_result result = run_admin(settings, {"create", "fresh"});
    ASSERT_EQ(result.status, 0) << result.err;
    // The message names the server by the setting's first eight characters, the loopback address,
    // the first port and this test's database.
    EXPECT_EQ(result.out, "created page 'fresh' in Redis at " + servers_->setting().substr(0, 8) + "127.0.0.1:" +
                              std::to_string(servers_->ports()[0]) + "/" + std::to_string(database_) + "\n");
    result = run_admin(settings, {"pages", "--format", "csv"});
    // A new page lists zero hits, the three windows and an empty last hit.
    EXPECT_NE(result.out.find("\nfresh,0,0,0,0,999999999,999999999,999999999,0,,"), std::string::npos) << result.out;
    // Badge requests now count: the first shows 1 on all three counters, the second 2.
    for (int32_t count = 1; count <= 2; ++count) {
        badge = run_process(s.get(program, "fresh"));
        const int32_t counts[3] = {count, count, count};
        EXPECT_EQ(badge.out, counter_badge_answer(text, std::nullopt, counts));
    }
    // A second create is refused and leaves the two hits in place.
    result = run_admin(settings, {"create", "fresh"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "pembrix-admin: page 'fresh' exists already\n");
    EXPECT_EQ(total_of("fresh"), 2);
}

TEST_F(AdminRedis, MigrateMovesPagesBothWays)
{
    admin_site_dir redis("store=" + setting_ + "\n");
    const uint32_t T = server_now();
    const std::vector<uint32_t> hits = {T - 4000, T - 300, T - 300, T - 2};
    write_file_bytes(redis.data() + "moved", hit_log_bytes(hits));
    // Both runs report four hits moved, and the total stays 4: moving again adds nothing.
    for (int run = 0; run < 2; ++run) {
        const process_result result = redis.run({"migrate", "moved", "--to", "redis"});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find("moved 4 hits of 'moved' from its hit log to Redis at"), std::string::npos);
        EXPECT_NE(result.out.find("which now holds 4 hits of it"), std::string::npos) << result.out;
    }
    EXPECT_EQ(total_of("moved"), 4);
    // Moving back is refused while the hit log exists. Once the log is removed, it is rebuilt byte
    // for byte with mode 0700.
    process_result result = redis.run({"migrate", "moved", "--to", "file"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("the hit log exists already"), std::string::npos) << result.err;
    fs::remove(redis.data() + "moved");
    result = redis.run({"migrate", "moved", "--to", "file"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(redis.data() + "moved"), hit_log_bytes(hits));
    struct stat status {};
    ASSERT_EQ(stat((redis.data() + "moved").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_NE(redis.run({"migrate", "nope", "--to", "file"}).err.find("no page 'nope' in Redis"), std::string::npos);
    // Without a Redis there is nothing to move to.
    admin_site_dir files("");
    // A site without store= has no Redis to move to.
    result = files.run({"migrate", "moved", "--to", "redis"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("name the Redis with store="), std::string::npos) << result.err;
}

TEST_F(AdminRedis, ResetRepairAndVerifyOfWhatRedisHolds)
{
    admin_site_dir redis("store=" + setting_ + "\n");
    const uint32_t T = server_now();
    add("home", {T - 20, T - 10});
    // With --grace 0 the two hits are set aside in Redis, and the page stays with a total of 0.
    process_result result = redis.run({"reset", "home", "--grace", "0"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.rfind("reset 'home': its 2 hits are kept in Redis at ", 0), 0u) << result.out;
    EXPECT_EQ(total_of("home"), 0) << "the page stays, with no hits";
    // A reset of an unknown page fails with one line naming the address and database.
    EXPECT_EQ(redis.run({"reset", "nope"}).err, "pembrix-admin: no page 'nope' in Redis at " +
                                                     servers_->setting() + "/" + std::to_string(database_) + "\n");

    // A page just reset has nothing to repair.
    result = redis.run({"repair", "home"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "'home': nothing to repair: Redis keeps no torn records, and its figures add up\n");
    // Figures that do not add up, and keys that are no page's.
    (void)cli({"HSET", redis_keys_of(encode_page_name("bad")).figures, "_", "5 1700000000 0 0 0 -1 0"});
    (void)cli({"SET", "pembrix:other", "1"});
    (void)cli({"SET", "pembrix:{2e2e}:m", "1"});                 // the id "..", which no request names
    (void)cli({"SET", "pembrix:{6c6f6e65}:z", "1"});             // minutes of no page
    (void)cli({"SET", "pembrix:{686f6d65}:c:move.1.0", "1"});    // a part moved: the store's own
    (void)cli({"SET", "unrelated", "1"});                        // not under pembrix:
    // verify reports four problems: figures that disagree, a key under the prefix of no known
    // kind, a page id the counter refuses, and a part without its figures key. The moved-part
    // marker and the key outside the prefix are not reported.
    result = redis.run({"verify"});
    EXPECT_EQ(result.status, 1);
    const std::string where = " in Redis at " + servers_->setting() + "/" + std::to_string(database_) + " is ";
    EXPECT_EQ(result.out, "'bad': its figures in Redis do not add up (its total, its summed hits and its seconds "
                          "disagree)\n"
                          "foreign: 'pembrix:other'" + where + "a key under pembrix: that Pembrix does not make\n"
                          "foreign: 'pembrix:{2e2e}:m'" + where + "a key of a page id the counter refuses\n"
                          "foreign: 'pembrix:{6c6f6e65}:z'" + where + "a part of a page that has no figures (no :m key)\n"
                          "verify: 1 page, 4 problems\n");
    // repair cannot rebuild figures that disagree: it points to reset and leaves the figures as
    // they were.
    result = redis.run({"repair", "bad"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("cannot rebuild them: 'pembrix-admin reset bad' keeps its keys aside"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(cli({"HGET", redis_keys_of(encode_page_name("bad")).figures, "_"}), "5 1700000000 0 0 0 -1 0\n");
}

TEST(AdminRedisKeys, NamesOfKeysUnderThePrefix)
{
    struct row {
        std::string key;
        redis_key_kind kind;
        std::string page;
    };
    // A page id is an even number of lowercase hex digits in braces. :m is a page, and :z, :r and
    // :i are its parts. :c: with a suffix is a marker, and :b: with a stamp a backup. Any other
    // shape is foreign and names no page. The id {00} gives a one-byte page holding a NUL.
    const std::vector<row> rows = {
        {"pembrix:{686f6d65}:m", redis_key_kind::page, "home"},
        {"pembrix:{686f6d65}:z", redis_key_kind::page_part, "home"},
        {"pembrix:{686f6d65}:r", redis_key_kind::page_part, "home"},
        {"pembrix:{686f6d65}:i", redis_key_kind::page_part, "home"},
        {"pembrix:{686f6d65}:c:0a1b.3", redis_key_kind::marker, "home"},
        {"pembrix:{686f6d65}:b:20240105T093000Z:m", redis_key_kind::backup, "home"},
        {"pembrix:{686f6d65}:b:20240105T093000Z.2:r", redis_key_kind::backup, "home"},
        {"pembrix:{686f6d65}:b:x:q", redis_key_kind::foreign, ""},
        {"pembrix:{686f6d65}:c:", redis_key_kind::foreign, ""},
        {"pembrix:{686f6d65}:mm", redis_key_kind::foreign, ""},
        {"pembrix:{686f6d65}", redis_key_kind::foreign, ""},
        {"pembrix:{686F6D65}:m", redis_key_kind::foreign, ""}, // never written in capitals
        {"pembrix:{686f6d6}:m", redis_key_kind::foreign, ""},
        {"pembrix:{}:m", redis_key_kind::foreign, ""},
        {"pembrix:{zz}:m", redis_key_kind::foreign, ""},
        {"pembrix:home:m", redis_key_kind::foreign, ""},
        {"other:{686f6d65}:m", redis_key_kind::foreign, ""},
        {std::string("pembrix:{00}:m"), redis_key_kind::page, std::string(1, '\0')}, // refused later, by id
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.key);
        const redis_key_name name = classify_redis_key(r.key);
        EXPECT_EQ(name.kind, r.kind);
        EXPECT_EQ(name.page, r.page);
    }
}

TEST(AdminRedisCluster, PagesAndStatsAcrossTheShards)
{
    // A three-node cluster. Hits go in through node 0's setting and the admin tool reads through
    // node 1's, so both must reach every shard.
    redis_servers servers(redis_servers::kind::cluster);
    ASSERT_TRUE(servers.started()) << servers.error();
    admin_site_dir redis("store=" + servers.setting(1) + "\n");
    redis_hit_store store(servers.setting(0));
    // TIME answers with the seconds first, and stoul stops at the newline.
    const uint32_t T = static_cast<uint32_t>(std::stoul(servers.cli(0, {"TIME"})));
    std::string expected = "page,total\n";
    // Nine pages; page i holds i + 1 hits, all at T - 100.
    for (int i = 0; i < 9; ++i) {
        const std::string page = "page" + std::to_string(i);
        std::vector<uint32_t> times(static_cast<size_t>(i + 1), T - 100);
        ASSERT_TRUE(store.forward_part({encode_page_name(page), hit_log_bytes(times), "", ""}, true, badge_windows,
                                       clock_monotonic_ms() + 5000));
        expected += page + "," + std::to_string(i + 1) + "\n";
    }
    int shards_with_pages = 0;
    // Counts the nodes whose DBSIZE is not zero, meaning they hold some of the pages.
    for (size_t node = 0; node < 3; ++node)
        shards_with_pages += servers.cli(node, {"DBSIZE"}) != "0\n" ? 1 : 0;
    EXPECT_GE(shards_with_pages, 2) << "the pages should lie on several shards";

    process_result result = redis.run({"pages", "--format", "csv"});
    ASSERT_EQ(result.status, 0) << result.err;
    std::string totals = "page,total\n";
    std::istringstream lines(result.out);
    std::string line;
    std::getline(lines, line);
    // Keeps the first two CSV fields of each line after the header: the page and its total, in the
    // order listed.
    while (std::getline(lines, line)) {
        const size_t first = line.find(',');
        totals += line.substr(0, line.find(',', first + 1)) + "\n";
    }
    EXPECT_EQ(totals, expected);
    // Every hit is 100 s old, so the 50-second window counts 0 while the three counters count all
    // i + 1.
    for (int i : {0, 4, 8}) {
        result = redis.run({"stats", "page" + std::to_string(i), "--window", "50", "--format", "csv"});
        const std::string n = std::to_string(i + 1);
        std::string want = "window,seconds,hits\nToday,86400,";
        want.append(n).append("\nThis week,604800,").append(n).append("\nTotal,999999999,").append(n);
        want.append("\n\"'--window\",50,0\ntotal,,").append(n).append("\n");
        EXPECT_EQ(result.out, want);
    }
    // Changes in the shard of each page.
    ASSERT_EQ(redis.run({"create", "newpage"}).status, 0);
    // create and reset act in their page's shard. page5 holds 6 hits, and verify then finds 10
    // pages.
    result = redis.run({"reset", "page5"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.rfind("reset 'page5': its 6 hits are kept in ", 0), 0u) << result.out;
    result = redis.run({"verify"});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, "verify: 10 pages, no problems\n");
}

TEST(AdminRedisDown, SaidInOneLineWithinASecondAndNothingChanged)
{
    redis_servers servers(redis_servers::kind::standalone);
    ASSERT_TRUE(servers.started()) << servers.error();
    (void)servers.cli(0, {"CONFIG", "SET", "requirepass", "s3cret"});
    // A port where nobody answers: connected by the kernel, never read.
    unique_fd silent(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The silent port is bound to port 0, so the kernel picks a free one, which getsockname reads
    // back. It listens with a backlog of 16, so connections complete but nothing is ever read.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(silent.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    ASSERT_EQ(listen(silent.get(), 16), 0);
    // A port where nobody listens.
    unique_fd closed(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The closed port is bound the same way to learn a free port, then closed before use, so
    // nothing listens there.
    sockaddr_in closed_address{};
    closed_address.sin_family = AF_INET;
    closed_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(closed.get(), reinterpret_cast<sockaddr*>(&closed_address), sizeof closed_address), 0);
    length = sizeof closed_address;
    ASSERT_EQ(getsockname(closed.get(), reinterpret_cast<sockaddr*>(&closed_address), &length), 0);
    closed.close();
    // The real server, which now requires a password.
    const std::string port = std::to_string(servers.ports()[0]);

    struct row {
        std::string store;
        std::string message;
    };
    // Each row pairs a store setting with part of the expected one-line message: no connection, no
    // answer within a second, a missing password, a wrong password, and a host given by name,
    // which the tool does not take.
    const std::vector<row> rows = {
        {"redis://127.0.0.1:" + std::to_string(ntohs(closed_address.sin_port)),
         "cannot reach Redis at redis://127.0.0.1:" + std::to_string(ntohs(closed_address.sin_port)) +
             " (no connection: is it running, and is store= right?); nothing was done"},
        {"redis://127.0.0.1:" + std::to_string(ntohs(address.sin_port)),
         "Redis at redis://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
             " did not answer within 1 s; nothing was done"},
        {"redis://127.0.0.1:" + port, "Redis at redis://127.0.0.1:" + port +
                                          " refused: NOAUTH Authentication required.; nothing was done"},
        {"redis://:wrong@127.0.0.1:" + port, "refused: "},
        {"redis://:s3cret@redis.example:6379", "is no Redis address this tool takes"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.store);
        admin_site_dir site("store=" + r.store + "\n");
        // The site's files are listed before the commands and compared after them: a failing
        // command must change nothing.
        const tree_listing before = list_tree(site.dir.path());
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"pages"}, {"create", "home"}, {"import", "home", "--start", "5", "--at", "2020-01-01"}}) {
            SCOPED_TRACE(joined(args));
            const auto started = std::chrono::steady_clock::now();
            const process_result result = site.run(args);
            const auto took = std::chrono::steady_clock::now() - started;
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, "");
            // The first newline must be the last character, so the message is one line.
            EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
            EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
            // Neither password may appear in the message.
            EXPECT_EQ(result.err.find("s3cret"), std::string::npos) << "a password is never shown";
            EXPECT_EQ(result.err.find("wrong"), std::string::npos) << "a password is never shown";
            // 2.5 seconds leaves room around the one-second limit for starting the process.
            EXPECT_LT(took, std::chrono::milliseconds(2500));
        }
        EXPECT_EQ(list_tree(site.dir.path()), before);
    }
    silent.close();
    // With the password the same Redis is the site's store.
    admin_site_dir site("store=redis://:s3cret@127.0.0.1:" + port + "\n");
    // With the right password in the setting, create succeeds and the page's figures key exists on
    // the server.
    EXPECT_EQ(site.run({"create", "home"}).status, 0);
    EXPECT_NE(site.run({"pages", "--format", "csv"}).out.find("\nhome,0,"), std::string::npos);
    EXPECT_EQ(servers.cli(0, {"-a", "s3cret", "--no-auth-warning", "EXISTS", "pembrix:{686f6d65}:m"}), "1\n");
}
