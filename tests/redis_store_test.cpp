// The Redis store against a real Redis (started by scripts/redis_test_servers.sh):
// the function library's arithmetic against the hit log's rule, the store's
// answers, the spool's exactly-once forwarding with several processes at
// once, the faults of a server that refuses, keeps silent, cuts its reply
// short or answers with an error, and the moves between hit logs and Redis.
#include "counter/store/hit_log.h"
#include "counter/store/hit_spool.h"
#include "counter/store/page_migration.h"
#include "counter/store/redis_hit_store.h"
#include "platform/clock.h"
#include "tests/support/redis_servers.h"
#include "tests/support/redis_suite.h"
#include "tests/support/site.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string records_of(const std::vector<uint32_t>& times)
{
    std::string out;
    for (uint32_t t : times)
        out.append({static_cast<char>(t), static_cast<char>(t >> 8), static_cast<char>(t >> 16),
                    static_cast<char>(t >> 24)});
    return out;
}

// The hit log's own counting: the reference every count here must equal.
std::array<int32_t, 3> log_counts(const std::vector<uint32_t>& times, uint32_t now, const int32_t windows[3])
{
    const std::string bytes = records_of(times);
    std::array<int32_t, 3> counts{0, 0, 0};
    count_records(reinterpret_cast<const unsigned char*>(bytes.data()), times.size(), now, windows, counts.data());
    return counts;
}

class RedisStore : public shared_redis_suite {
protected:
    void SetUp() override
    {
        shared_redis_suite::SetUp();
        if (HasFatalFailure())
            return;
        store_ = std::make_unique<redis_hit_store>(servers_->setting());
    }

    // A fresh page name for each use, so that the tests share one Redis.
    std::string fresh_page(const std::string& label)
    {
        return label + "-" + std::to_string(++pages_) + "-" + std::to_string(clock_random_bits() % 100000);
    }

    // Adds hits with the given times (a forward), then counts at `now`.
    std::array<int64_t, 3> counts_at(const std::string& page, uint32_t now, const int32_t windows[3])
    {
        const std::string encoded = encode_page_name(page);
        const std::string w[3] = {std::to_string(windows[0]), std::to_string(windows[1]),
                                  std::to_string(windows[2])};
        const std::string at = std::to_string(now);
        redis_reply reply;
        EXPECT_EQ(store_->call(encoded, {redis_keys_of(encoded).figures, "l", "0", "1", w[0], w[1], w[2], at},
                               clock_monotonic_ms() + 5000, &reply),
                  redis_outcome::replied);
        if (reply.type != redis_reply_type::array || reply.elements.size() != 5) {
            ADD_FAILURE() << "reply of type " << static_cast<int>(reply.type) << " " << reply.text;
            return {-1, -1, -1};
        }
        return {reply.elements[1].integer, reply.elements[2].integer, reply.elements[3].integer};
    }

    void add(const std::string& page, const std::vector<uint32_t>& times, const int32_t windows[3])
    {
        const std::string records = records_of(times);
        for (size_t at = 0; at < records.size(); at += 4 * 4096) {
            ASSERT_TRUE(store_->forward_part({encode_page_name(page), records.substr(at, 4 * 4096), "", ""}, true,
                                             windows, clock_monotonic_ms() + 5000));
        }
    }

    hit_query query_for(const std::string& page, const site& s, hit_action action, bool may_create = true)
    {
        page_ = page;
        data_ = s.data();
        setting_ = servers_->setting();
        hit_query query{};
        query.page_id = page_.c_str();
        query.log_path = "";
        query.data_directory = data_.c_str();
        query.store = setting_.c_str();
        query.may_create = may_create;
        query.action = action;
        query.windows[0] = 86400;
        query.windows[1] = 604800;
        query.windows[2] = 999999999;
        return query;
    }

    // Hits recorded for the page in Redis (its total), through a look.
    int64_t total_of(const std::string& page)
    {
        const int32_t all[3] = {999999999, 999999999, 999999999};
        return counts_at(page, server_now(), all)[0];
    }

    std::unique_ptr<redis_hit_store> store_;
    int pages_ = 0;
    std::string page_, data_, setting_;
};

TEST_F(RedisStore, WindowsOfATableOfHits)
{
    // Hits at known times around T; windows and times to count at, with the
    // counts the hit log's rule t > now - w gives.
    const uint32_t T = server_now() - 1000;
    const std::vector<uint32_t> hits = {T - 90000, T - 3600, T - 3599, T - 61, T - 60, T - 59, T - 1, T, T, T + 5};
    struct row {
        uint32_t now;
        int32_t windows[3];
        int64_t counts[3];
    };
    const row rows[] = {
        {T, {0, 1, 2}, {1, 3, 4}},                 // only later hits; this second; the second before
        {T, {60, 61, 3600}, {5, 6, 8}},            // t = now - w itself is outside
        {T, {3601, 90000, 90001}, {9, 9, 10}},
        {T, {-1, -5, -6}, {1, 0, 0}},              // negative: hits more than |w| ahead
        {T, {999999999, 2000000000, INT32_MAX}, {10, 0, 0}}, // past 1970 the limit wraps: nothing
        {T + 100, {100, 101, 200}, {1, 3, 7}},
        {T - 3600, {1, 0, 86400}, {9, 8, 9}},       // hits after the time counted at count too
    };
    const int32_t keep[3] = {90001, 1, 1};
    const std::string page = fresh_page("table");
    add(page, hits, keep);
    for (const row& r : rows) {
        SCOPED_TRACE("now T" + std::to_string(static_cast<int64_t>(r.now) - T) + " windows " +
                     std::to_string(r.windows[0]) + "/" + std::to_string(r.windows[1]) + "/" +
                     std::to_string(r.windows[2]));
        const std::array<int64_t, 3> got = counts_at(page, r.now, r.windows);
        const std::array<int32_t, 3> reference = log_counts(hits, r.now, r.windows);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(got[static_cast<size_t>(i)], r.counts[i]) << "window " << i;
            EXPECT_EQ(reference[static_cast<size_t>(i)], r.counts[i]) << "the log's rule, window " << i;
        }
    }
}

TEST_F(RedisStore, AgreesWithTheLogOnRandomHitsAddedOutOfOrder)
{
    std::mt19937 random(20260101); // NOLINT(cert-msc51-cpp): the same hits on every run
    for (int trial = 0; trial < 12; ++trial) {
        const uint32_t now = server_now();
        const int32_t keep[3] = {std::vector<int32_t>{60, 3600, 86400, 604800, 2678400}[trial % 5], 1, -1};
        const uint32_t span = std::vector<uint32_t>{100, 5000, 400000, 3000000}[trial % 4];
        std::vector<uint32_t> hits(static_cast<size_t>(1 + random() % 3000));
        for (uint32_t& t : hits)
            t = now + 30 - random() % span;
        const std::string page = fresh_page("random");
        // Added in shuffled parts, so that late hits land before kept minutes.
        std::vector<uint32_t> shuffled = hits;
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        for (size_t at = 0; at < shuffled.size();) {
            const size_t take = std::min<size_t>(shuffled.size() - at, 1 + random() % 700);
            add(page, std::vector<uint32_t>(shuffled.begin() + static_cast<std::ptrdiff_t>(at),
                                            shuffled.begin() + static_cast<std::ptrdiff_t>(at + take)),
                keep);
            at += take;
        }
        for (int q = 0; q < 30; ++q) {
            // Every window up to the detail kept, and the total, are exact.
            const int32_t w = std::vector<int32_t>{0, 1, 59, 60, 61, keep[0], keep[0] - 1, -3, 999999999,
                                                   static_cast<int32_t>(random() % keep[0])}[q % 10];
            const int32_t windows[3] = {w, 999999999, keep[0]};
            const uint32_t at = server_now() + 10 - random() % 20;
            SCOPED_TRACE("trial " + std::to_string(trial) + " window " + std::to_string(w));
            const std::array<int64_t, 3> got = counts_at(page, at, windows);
            const std::array<int32_t, 3> reference = log_counts(hits, at, windows);
            for (size_t i = 0; i < 3; ++i)
                EXPECT_EQ(got[i], reference[i]) << "window " << windows[i];
        }
    }
}

TEST_F(RedisStore, DetailIsDroppedBeyondTheLargestWindowAndCountsStayExact)
{
    // Ten days of a hit every 50 seconds; windows of an hour and a day keep a
    // day (and five minutes) of minutes.
    const uint32_t now = server_now();
    std::vector<uint32_t> hits;
    for (uint32_t t = now - 10 * 86400; t <= now; t += 50)
        hits.push_back(t);
    const int32_t windows[3] = {3600, 86400, 999999999};
    const std::string page = fresh_page("trim");
    add(page, hits, windows);
    const std::string minutes = servers_->cli(0, {"ZCARD", redis_keys_of(encode_page_name(page)).minutes});
    EXPECT_LE(std::stol(minutes), 1440 + 6);
    EXPECT_GE(std::stol(minutes), 1440);
    const std::array<int64_t, 3> got = counts_at(page, now, windows);
    const std::array<int32_t, 3> reference = log_counts(hits, now, windows);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(got[i], reference[i]) << "window " << windows[i];
    // A window lengthened to two days counts from where the detail begins.
    const int32_t longer[3] = {2 * 86400, 1, 1};
    EXPECT_LT(counts_at(page, now, longer)[0], log_counts(hits, now, longer)[0]);
    EXPECT_GE(counts_at(page, now, longer)[0], reference[1]);
}

TEST_F(RedisStore, RecordsAtTheServersClockLooksAndProbes)
{
    site s;
    const std::string page = fresh_page("visit");
    const uint32_t local_far_off = 1000; // the front end's clock plays no part
    const uint32_t before = server_now();
    for (int32_t i = 1; i <= 3; ++i) {
        const hit_result hits = store_->visit(query_for(page, s, hit_action::record), local_far_off);
        EXPECT_FALSE(hits.unavailable);
        EXPECT_FALSE(hits.missing_page);
        EXPECT_EQ(hits.counts[0], i);
        EXPECT_EQ(hits.counts[2], i);
    }
    const int32_t recent[3] = {static_cast<int32_t>(server_now() - before + 2), 1, 1};
    EXPECT_EQ(counts_at(page, server_now(), recent)[0], 3);
    const hit_result looked = store_->visit(query_for(page, s, hit_action::look), local_far_off);
    EXPECT_EQ(looked.counts[0], 3);
    EXPECT_FALSE(store_->visit(query_for(page, s, hit_action::probe, false), 0).missing_page);
    EXPECT_EQ(total_of(page), 3);
    EXPECT_FALSE(fs::exists(s.data() + std::string(spool_directory_name)));
}

TEST_F(RedisStore, WithoutNewPagesOnlyExistingPagesCount)
{
    site s;
    const std::string page = fresh_page("newpages");
    for (hit_action action : {hit_action::record, hit_action::look, hit_action::probe}) {
        SCOPED_TRACE(static_cast<int>(action));
        EXPECT_TRUE(store_->visit(query_for(page, s, action, false), 0).missing_page);
    }
    EXPECT_EQ(servers_->cli(0, {"EXISTS", redis_keys_of(encode_page_name(page)).figures}), "0\n");
    (void)store_->visit(query_for(page, s, hit_action::record, true), 0);
    const hit_result second = store_->visit(query_for(page, s, hit_action::record, false), 0);
    EXPECT_FALSE(second.missing_page);
    EXPECT_EQ(second.counts[2], 2);
}

TEST_F(RedisStore, ASpoolIsForwardedExactlyOnceBySeveralProcessesAtOnce)
{
    site s;
    const std::string page = fresh_page("spool");
    const std::string encoded = encode_page_name(page);
    hit_spool spool(s.data());
    const uint32_t now = server_now();
    // Plain hits, uncertain hits (one of them recorded already), and a part
    // claimed by a forwarder that was killed.
    for (uint32_t i = 0; i < 500; ++i)
        ASSERT_EQ(spool.add(encoded, now - i), 0);
    for (uint64_t id = 1; id <= 20; ++id)
        ASSERT_EQ(spool.add_uncertain(encoded, now - 1000, id * 0x100000001ULL), 0);
    const std::string dir = s.data() + std::string(spool_directory_name) + "/";
    write_file_bytes(dir + "c" + encoded + ".00000000000000aa", records_of({now - 5, now - 6, now - 7}));
    const int32_t windows[3] = {86400, 604800, 999999999};
    // The first uncertain hit reached Redis before its answer was lost.
    {
        const std::string id = id_bytes(0x100000001ULL);
        redis_reply reply;
        ASSERT_EQ(store_->call(encoded, {redis_keys_of(encoded).figures, "r", "0", "1", "1", "1", "1", id},
                               clock_monotonic_ms() + 5000, &reply),
                  redis_outcome::replied);
    }

    std::vector<pid_t> children;
    for (int i = 0; i < 8; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            redis_hit_store own(servers_->setting());
            hit_spool child_spool(s.data());
            const size_t sent = child_spool.forward(
                [&](const spool_part& part) {
                    return own.forward_part(part, true, windows, clock_monotonic_ms() + 5000);
                },
                clock_monotonic_ms() + 5000, encoded);
            _exit(sent > 10000 ? 1 : 0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(total_of(page), 1 + 500 + 19 + 3);
    EXPECT_FALSE(fs::exists(dir));
    // Sent again (a forwarder killed after Redis took a part): nothing added.
    EXPECT_TRUE(store_->forward_part({encoded, records_of({now - 5, now - 6, now - 7}), "", "00000000000000aa.0"},
                                     true, windows, clock_monotonic_ms() + 5000));
    EXPECT_EQ(total_of(page), 1 + 500 + 19 + 3);
}

TEST_F(RedisStore, AppendsWhileOthersClaimLoseNothing)
{
    site s;
    const std::string page = fresh_page("race");
    const std::string encoded = encode_page_name(page);
    const int32_t windows[3] = {86400, 604800, 999999999};
    const uint32_t now = server_now();
    constexpr int writers = 6, per_writer = 400, forwarders = 3;
    std::vector<pid_t> children;
    for (int i = 0; i < writers + forwarders; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid != 0) {
            children.push_back(pid);
            continue;
        }
        hit_spool child_spool(s.data());
        if (i < writers) {
            int failed = 0;
            for (int n = 0; n < per_writer; ++n)
                failed += child_spool.add(encoded, now - static_cast<uint32_t>(n)) != 0;
            _exit(failed == 0 ? 0 : 1);
        }
        redis_hit_store own(servers_->setting());
        const uint64_t until = clock_monotonic_ms() + 1500;
        while (clock_monotonic_ms() < until) {
            (void)child_spool.forward(
                [&](const spool_part& part) {
                    return own.forward_part(part, true, windows, clock_monotonic_ms() + 5000);
                },
                clock_monotonic_ms() + 1000, encoded);
        }
        _exit(0);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    hit_spool spool(s.data());
    (void)spool.forward([&](const spool_part& part) {
        return store_->forward_part(part, true, windows, clock_monotonic_ms() + 5000);
    }, clock_monotonic_ms() + 5000, encoded);
    EXPECT_EQ(total_of(page), writers * per_writer);
}

// A server that misbehaves in one way, on a loopback port, in a thread.
class bad_server {
public:
    enum class manner { refuse, silent, cut, error, garbage, slow_accept };

    explicit bad_server(manner how) : how_(how), fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "bind";
        socklen_t length = sizeof address;
        (void)getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (how_ == manner::refuse) {
            close(fd_); // nobody listens on the port any more
            fd_ = -1;
            return;
        }
        (void)listen(fd_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    bad_server(const bad_server&) = delete;
    bad_server& operator=(const bad_server&) = delete;
    bad_server(bad_server&&) = delete;
    bad_server& operator=(bad_server&&) = delete;
    ~bad_server()
    {
        stop_ = true;
        if (fd_ >= 0)
            shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    std::string setting() const { return "redis://127.0.0.1:" + std::to_string(port_); }

private:
    void serve()
    {
        while (!stop_) {
            const int client = accept(fd_, nullptr, nullptr);
            if (client < 0)
                return;
            char buffer[4096];
            (void)recv(client, buffer, sizeof buffer, 0);
            std::string answer;
            switch (how_) {
            case manner::cut:
                answer = "*5\r\n:1\r\n:4";
                break;
            case manner::error:
                answer = "-LOADING Redis is loading the dataset in memory\r\n";
                break;
            case manner::garbage:
                answer = "+OK\r\n";
                break;
            default:
                break;
            }
            if (!answer.empty())
                (void)send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            if (how_ == manner::cut)
                shutdown(client, SHUT_WR);
            // Silent: the connection stays open and nothing comes.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            close(client);
        }
    }

    manner how_;
    int fd_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(RedisStore, FaultsAnswerInTimeAndSpoolTheHitOnce)
{
    struct row {
        const char* label;
        bad_server::manner how;
        char spooled_as; // p: never reached Redis; u: may have been recorded
    };
    const row rows[] = {
        {"connection refused", bad_server::manner::refuse, 'p'},
        {"time-out", bad_server::manner::silent, 'u'},
        {"reply cut short", bad_server::manner::cut, 'u'},
        {"error reply", bad_server::manner::error, 'p'},
        {"reply of another shape", bad_server::manner::garbage, 'u'},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        site s;
        bad_server server(r.how);
        const std::string page = fresh_page("fault");
        hit_query query = query_for(page, s, hit_action::record);
        const std::string bad_setting = server.setting();
        query.store = bad_setting.c_str();
        redis_hit_store bad(bad_setting);
        const uint32_t now = server_now();
        const auto started = std::chrono::steady_clock::now();
        const hit_result hits = bad.visit(query, now);
        const auto took = std::chrono::steady_clock::now() - started;
        // The deadline is 100 ms; without one a silent server holds the call
        // for good. The margin is for a loaded machine's scheduling.
        EXPECT_LT(took, std::chrono::milliseconds(500));
        EXPECT_TRUE(hits.unavailable);
        const std::string dir = s.data() + std::string(spool_directory_name) + "/";
        size_t files = 0;
        for (const auto& entry : fs::directory_iterator(dir)) {
            ++files;
            EXPECT_EQ(entry.path().filename().string()[0], r.spooled_as) << entry.path();
            EXPECT_EQ(read_file(entry.path()), records_of({now}));
            EXPECT_EQ(fs::status(entry.path()).permissions() & fs::perms::all, fs::perms::owner_all);
        }
        EXPECT_EQ(files, 1u);
        // Redis again: the next request forwards the spooled hit with its
        // time, before its own, and its badge shows both.
        const hit_result next = store_->visit(query_for(page, s, hit_action::record), now);
        EXPECT_FALSE(next.unavailable);
        EXPECT_EQ(next.counts[2], 2);
        EXPECT_EQ(total_of(page), 2);
        EXPECT_FALSE(fs::exists(dir));
    }
}

TEST_F(RedisStore, AWorkerShowsTheCountsItLastHadWhileRedisIsAway)
{
    site s;
    bad_server server(bad_server::manner::refuse);
    const std::string page = fresh_page("known");
    const hit_result first = store_->visit(query_for(page, s, hit_action::record), 0);
    ASSERT_EQ(first.counts[2], 1);
    // The same store object (a worker's) loses its server.
    redis_hit_store worker(servers_->setting());
    ASSERT_FALSE(worker.visit(query_for(page, s, hit_action::record), 0).unavailable);
    servers_->kill_server(0, SIGSTOP);
    const hit_result away = worker.visit(query_for(page, s, hit_action::look), 0);
    servers_->kill_server(0, SIGCONT);
    EXPECT_FALSE(away.unavailable);
    EXPECT_EQ(away.counts[2], 2);
    // A fresh process knows no counts: the error badge.
    redis_hit_store fresh(server.setting());
    EXPECT_TRUE(fresh.visit(query_for(page, s, hit_action::look), 0).unavailable);
}

TEST_F(RedisStore, PagesMoveBetweenLogAndRedisExactly)
{
    site s;
    const std::string page = fresh_page("move");
    const uint32_t now = server_now();
    std::vector<uint32_t> hits;
    hits.reserve(20000);
    std::mt19937 random(7); // NOLINT(cert-msc51-cpp): the same hits on every run
    for (int i = 0; i < 20000; ++i)
        hits.push_back(now - static_cast<uint32_t>(random() % (40 * 86400)));
    write_file_bytes(s.log(page), records_of(hits));
    const int32_t windows[3] = {86400, 7 * 86400, 999999999};
    std::string error;
    ASSERT_EQ(move_log_to_redis(s.log(page).c_str(), page, windows, store_.get(), &error), 20000) << error;
    // Run again (a move that was cut off is simply repeated): nothing added.
    ASSERT_EQ(move_log_to_redis(s.log(page).c_str(), page, windows, store_.get(), &error), 20000) << error;
    EXPECT_EQ(total_of(page), 20000);
    for (int32_t w : {0, 1, 60, 3600, 86400, 3 * 86400, 7 * 86400}) {
        const int32_t some[3] = {w, 7 * 86400, 1};
        EXPECT_EQ(counts_at(page, now, some)[0], log_counts(hits, now, some)[0]) << w;
    }
    // Back to a log: the same counts for those windows and the total.
    const std::string back = s.data() + "back";
    ASSERT_EQ(move_redis_to_log(store_.get(), page, back.c_str(), &error), 20000) << error;
    const std::vector<uint32_t> moved = hit_times(read_file(back));
    for (int32_t w : {0, 1, 60, 3600, 86400, 3 * 86400, 7 * 86400, 999999999}) {
        const int32_t some[3] = {w, w, w};
        EXPECT_EQ(log_counts(moved, now, some)[0], counts_at(page, now, some)[0]) << w;
    }
    EXPECT_EQ(move_redis_to_log(store_.get(), page, back.c_str(), &error), -1);
    EXPECT_EQ(error, "the hit log exists already");
}

} // namespace
