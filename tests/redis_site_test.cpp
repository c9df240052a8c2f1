// Several sites (each its own copy of the program, its own data directory)
// counting into one Redis or one Redis Cluster, as the web servers behind a
// load balancer do; the servers are started by scripts/redis_test_servers.sh
// with the shipped configuration (append-only file, fsync on every write).
// Every hit is counted exactly once: under concurrency, while Redis is killed
// and restarted from its append-only file, while it stands still, while a
// primary of the cluster is down, and under every single failing system call.
#include "counter/store/hit_spool.h"
#include "platform/sys_io.h"
#include "tests/support/redis_servers.h"
#include "tests/support/site.h"
#include "util/settings_file.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;

// A site that keeps its hits in the Redis of `setting`, with its own copy of
// the program.
struct redis_site {
    std::string text;
    site s;
    std::string program;

    explicit redis_site(const std::string& setting)
        : text(std::string(all_time_counters) + "store=" + setting + "\n"), s(text), program(s.file("pembrix.cgi"))
    {
        fs::copy_file(PEMBRIX_CGI_PATH, program);
    }
    process_result hit(const std::string& page) const { return run_process(s.get(program, page)); }
    // The badge that shows `count` in every line.
    std::string badge_of(int32_t count) const
    {
        const int32_t counts[3] = {count, count, count};
        return counter_badge_answer(text, std::nullopt, counts);
    }
    bool spooled() const { return fs::exists(s.data() + ".pembrix-spool"); }
};

// Runs `count` requests of `request(i)` on `threads` threads at once.
void run_together(int count, int threads, const std::function<void(int)>& request)
{
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (int i = next++; i < count; i = next++)
                request(i);
        });
    }
    for (std::thread& thread : pool)
        thread.join();
}

class RedisSites : public ::testing::Test {
protected:
    void need(const redis_servers& servers) { ASSERT_TRUE(servers.started()) << servers.error(); }
};

TEST_F(RedisSites, ThreeSitesCountEveryConcurrentHit)
{
    redis_servers servers(redis_servers::kind::standalone);
    need(servers);
    // One site over the unix socket, two over TCP.
    const redis_site sites[3] = {redis_site(servers.setting()), redis_site("unix://" + servers.socket_path()),
                                 redis_site(servers.setting())};
    std::atomic<int> badges{0};
    std::mutex failures_lock;
    std::vector<std::string> failures;
    // Sanitized programs take several times the processor time: fewer at once.
    run_together(600, built_with_sanitizers() ? 8 : 24, [&](int i) {
        const process_result result = sites[i % 3].hit("shared");
        if (result.status == 0 && classify_answer(result.out) == answer_kind::counter_badge) {
            ++badges;
            return;
        }
        const std::lock_guard<std::mutex> lock(failures_lock);
        failures.push_back(std::to_string(result.status) + " " + answer_kind_name(classify_answer(result.out)));
    });
    EXPECT_EQ(badges, 600);
    EXPECT_TRUE(failures.empty()) << failures.front();
    for (const redis_site& site : sites) {
        const process_result view = site.hit("shared&view");
        EXPECT_EQ(view.out, site.badge_of(600));
        EXPECT_FALSE(site.spooled());
        // No hit log: the hits live in Redis only.
        EXPECT_FALSE(fs::exists(site.s.log("shared")));
    }
}

TEST_F(RedisSites, RedisKilledForSixtyHitsLosesNone)
{
    redis_servers servers(redis_servers::kind::standalone);
    need(servers);
    const redis_site sites[3] = {redis_site(servers.setting()), redis_site(servers.setting()),
                                 redis_site(servers.setting())};
    for (int i = 0; i < 9; ++i)
        ASSERT_EQ(sites[i % 3].hit("page").status, 0);
    servers.kill_server(0, SIGKILL);
    std::chrono::milliseconds slowest{0};
    for (int i = 0; i < 60; ++i) {
        const auto started = std::chrono::steady_clock::now();
        const process_result result = sites[i % 3].hit("page");
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - started));
        // Without Redis a one-request process knows no counts: the error badge.
        EXPECT_EQ(classify_answer(result.out), answer_kind::error_badge);
    }
    EXPECT_LT(slowest, std::chrono::milliseconds(1000));
    RecordProperty("slowest_answer_ms_during_outage", static_cast<int>(slowest.count()));
    for (const redis_site& site : sites)
        EXPECT_TRUE(site.spooled());
    ASSERT_TRUE(servers.restart(0));
    // One more request per site forwards its spool; the last sees every hit.
    const int expected = 9 + 60 + 3;
    for (int i = 0; i < 3; ++i) {
        const process_result result = sites[i].hit("page");
        EXPECT_EQ(classify_answer(result.out), answer_kind::counter_badge);
        if (i == 2) {
            EXPECT_EQ(result.out, sites[i].badge_of(expected));
        }
        EXPECT_FALSE(sites[i].spooled());
    }
    for (const redis_site& site : sites)
        EXPECT_EQ(site.hit("page&view").out, site.badge_of(expected));
}

TEST_F(RedisSites, RedisStandingStillCountsEachHitOnce)
{
    // A stopped Redis still takes connections (the kernel queues them) and
    // runs what they sent once it goes on: every hit then both reached Redis
    // and was spooled as uncertain; the spool's forward recognises them.
    redis_servers servers(redis_servers::kind::standalone);
    need(servers);
    const redis_site site(servers.setting());
    ASSERT_EQ(site.hit("still").status, 0);
    servers.kill_server(0, SIGSTOP);
    std::chrono::milliseconds slowest{0};
    for (int i = 0; i < 30; ++i) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(classify_answer(site.hit("still").out), answer_kind::error_badge);
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - started));
    }
    servers.kill_server(0, SIGCONT);
    EXPECT_LT(slowest, std::chrono::milliseconds(1000));
    RecordProperty("slowest_answer_ms_while_stopped", static_cast<int>(slowest.count()));
    EXPECT_TRUE(site.spooled());
    EXPECT_EQ(site.hit("still").out, site.badge_of(32));
    EXPECT_FALSE(site.spooled());
    EXPECT_EQ(site.hit("still&view").out, site.badge_of(32));
}

TEST_F(RedisSites, ClusterWithAPrimaryRestartedLosesNone)
{
    redis_servers servers(redis_servers::kind::cluster);
    need(servers);
    ASSERT_EQ(servers.ports().size(), 3u);
    // Each site names a different node; pages spread over the shards.
    const redis_site sites[3] = {redis_site(servers.setting(0)), redis_site(servers.setting(1)),
                                 redis_site(servers.setting(2))};
    const std::vector<std::string> pages = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"};
    std::map<std::string, int> expected;
    for (int i = 0; i < 36; ++i) {
        const std::string& page = pages[static_cast<size_t>(i) % pages.size()];
        const process_result result = sites[i % 3].hit(page);
        // A node's first call loads the function library; on a busy machine
        // that may take longer than a request waits (then the hit is spooled).
        const answer_kind answer = classify_answer(result.out);
        EXPECT_TRUE(answer == answer_kind::counter_badge || answer == answer_kind::error_badge);
        ++expected[page];
    }
    servers.kill_server(1, SIGKILL);
    std::chrono::milliseconds slowest{0};
    for (int i = 0; i < 60; ++i) {
        const std::string& page = pages[static_cast<size_t>(i) % pages.size()];
        const auto started = std::chrono::steady_clock::now();
        const process_result result = sites[i % 3].hit(page);
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - started));
        const answer_kind answer = classify_answer(result.out);
        EXPECT_TRUE(answer == answer_kind::counter_badge || answer == answer_kind::error_badge);
        ++expected[page];
    }
    EXPECT_LT(slowest, std::chrono::milliseconds(1000));
    RecordProperty("slowest_answer_ms_with_a_primary_down", static_cast<int>(slowest.count()));
    ASSERT_TRUE(servers.restart(1));
    ASSERT_TRUE(servers.cluster_ok());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(classify_answer(sites[i].hit("alpha").out), answer_kind::counter_badge);
        ++expected["alpha"];
        EXPECT_FALSE(sites[i].spooled());
    }
    for (const redis_site& site : sites) {
        for (const std::string& page : pages) {
            SCOPED_TRACE(page);
            EXPECT_EQ(site.hit(page + "&view").out, site.badge_of(expected[page]));
        }
    }
}

TEST_F(RedisSites, EveryFailingCallOfTheStoreLosesNoHitAndAddsNone)
{
    // The test build of the program with the fault plan: each call of the
    // kinds the store makes fails once, in turn, n = 1, 2, ..., each run with
    // a hit waiting in the spool. Every run that read its settings owes
    // exactly one hit, recorded or spooled; a clean run afterwards forwards
    // what waits.
    redis_servers servers(redis_servers::kind::standalone);
    need(servers);
    const redis_site site(servers.setting());
    temp_dir marks;
    const std::string mark = marks.file("fired");
    int owed = 0, fired = 0;
    std::map<std::string, int> points;
    for (const char* call : {"socket", "connect", "poll", "write", "read", "close", "open", "fstat", "flock",
                             "rename", "unlink", "mkdir"}) {
        for (int n = 1; n <= 60; ++n) {
            SCOPED_TRACE(std::string(call) + ":" + std::to_string(n));
            // A hit waits in the spool, so that forwarding meets the fault too.
            ASSERT_EQ(hit_spool(site.s.data()).add(encode_page_name("faults"), current_time()), 0);
            ++owed;
            process_options options = site.s.get(PEMBRIX_FAULTY_CGI_PATH, "faults");
            options.env["PEMBRIX_FAULT"] = std::string(call) + ":" + std::to_string(n);
            options.env["PEMBRIX_FAULT_MARK"] = mark;
            fs::remove(mark);
            const auto started = std::chrono::steady_clock::now();
            const process_result result = run_process(options);
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
            const answer_kind answer = classify_answer(result.out);
            EXPECT_FALSE(result.signalled);
            EXPECT_TRUE(answer == answer_kind::counter_badge || answer == answer_kind::error_badge ||
                        answer == answer_kind::plain_text_error || answer == answer_kind::nothing)
                << answer_kind_name(answer);
            // A settings file that could not be read: no hit was asked for.
            owed += answer != answer_kind::plain_text_error;
            if (!fs::exists(mark))
                break;
            ++fired;
            ++points[call];
        }
    }
    // A clean run forwards what waits and adds its own hit.
    ASSERT_EQ(classify_answer(site.hit("faults").out), answer_kind::counter_badge);
    ++owed;
    EXPECT_FALSE(site.spooled());
    EXPECT_EQ(site.hit("faults&view").out, site.badge_of(owed));
    for (const char* call : {"socket", "connect", "poll", "write", "read", "open", "fstat", "flock", "rename", "unlink"})
        EXPECT_GT(points[call], 0) << call;
    RecordProperty("fault_points", fired);
    for (const auto& [call, count] : points)
        RecordProperty("fault_points_" + call, count);
}

} // namespace
