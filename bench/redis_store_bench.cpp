// What the Redis store costs Redis: hits with their three counts per second
// and microseconds of Redis CPU per hit, from many clients at once, against
// plain INCRs; and the memory of one page hit once a second for 30 days, with
// the time of a hit's call on such a page.
//
//   redis_store_bench throughput SETTING REDIS_PID CLIENTS HITS
//   redis_store_bench month SETTING DAYS
//
// The Redis named by SETTING must be running; REDIS_PID is its process, whose
// CPU time (user + system, /proc/PID/stat) is read before and after. Prints a
// Markdown table row per measurement. A measurement, not a test: it fails only
// when Redis does not answer as it should.
#include "counter/store/hit_spool.h"
#include "counter/store/redis_hit_store.h"
#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// User and system CPU time of process `pid`, in microseconds.
double cpu_us(long pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double user = 0, system = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            user = std::stod(field);
        if (i == 15) {
            system = std::stod(field);
            break;
        }
    }
    return (user + system) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

hit_query query_for(const char* page, const char* setting, hit_action action)
{
    hit_query query{};
    query.page_id = page;
    query.log_path = "";
    query.data_directory = "/nonexistent/";
    query.store = setting;
    query.may_create = true;
    query.action = action;
    query.windows[0] = 86400;
    query.windows[1] = 604800;
    query.windows[2] = 999999999;
    return query;
}

// Many clients, each with its own connection, recording hits on a few pages
// (or sending INCR); Redis's CPU per operation.
int throughput(const char* setting, long pid, int clients, int hits)
{
    redis_address server;
    (void)parse_redis_address(setting, &server);
    redis_connection admin(server);
    const auto command_usec = [&admin](const char* command) -> std::string {
        std::string request;
        append_redis_command(&request, {"INFO", "commandstats"});
        std::vector<redis_reply> replies;
        if (admin.exchange(request, 1, clock_monotonic_ms() + 5000, {64, 1u << 20}, &replies) !=
            redis_outcome::replied)
            return "?";
        const std::string& text = replies[0].text;
        const size_t at = text.find(std::string("cmdstat_") + command + ":");
        const size_t usec = at == std::string::npos ? at : text.find("usec_per_call=", at);
        return usec == std::string::npos ? "?" : text.substr(usec + 14, text.find(',', usec) - usec - 14);
    };
    for (const char* kind : {"hit with three counts", "INCR"}) {
        const bool incr = kind[0] == 'I';
        std::string reset;
        append_redis_command(&reset, {"CONFIG", "RESETSTAT"});
        std::vector<redis_reply> ignored;
        (void)admin.exchange(reset, 1, clock_monotonic_ms() + 5000, {}, &ignored);
        std::atomic<int> next{0}, failed{0};
        const double cpu_before = cpu_us(pid);
        const auto started = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        pool.reserve(static_cast<size_t>(clients));
        for (int c = 0; c < clients; ++c) {
            pool.emplace_back([&, c] {
                redis_hit_store store(setting);
                redis_address address;
                (void)parse_redis_address(setting, &address);
                redis_connection raw(address);
                std::string incr_command;
                append_redis_command(&incr_command, {"INCR", "pembrix-bench-counter"});
                const std::string page = "bench-page-" + std::to_string(c % 8);
                std::vector<redis_reply> replies;
                for (int i = next++; i < hits; i = next++) {
                    if (incr) {
                        if (raw.exchange(incr_command, 1, clock_monotonic_ms() + 1000, {}, &replies) !=
                            redis_outcome::replied)
                            ++failed;
                        continue;
                    }
                    const hit_result result =
                        store.visit(query_for(page.c_str(), setting, hit_action::record), clock_seconds());
                    failed += result.unavailable ? 1 : 0;
                }
            });
        }
        for (std::thread& thread : pool)
            thread.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const double cpu = cpu_us(pid) - cpu_before;
        (void)std::printf("| %s | %d clients | %d | %.0f/s | %.1f µs | %s µs |%s\n", kind, clients, hits,
                          hits / seconds, cpu / hits, command_usec(incr ? "incr" : "fcall").c_str(),
                          failed != 0 ? " FAILED" : "");
        if (failed != 0)
            return 1;
    }
    return 0;
}

// One page, one hit a second for `days` days (added through the spool's
// forwarding call, at their own times, in parts), then its memory in Redis
// and the time of a hit's call on it.
int month(const char* setting, int days)
{
    redis_hit_store store(setting);
    const std::string page = "bench-month-" + std::to_string(clock_random_bits() % 1000000);
    const std::string encoded = encode_page_name(page);
    const int32_t windows[3] = {86400, 604800, 999999999};
    const uint32_t now = clock_seconds();
    const uint32_t first = now - static_cast<uint32_t>(days) * 86400;
    std::string records;
    for (uint32_t t = first; t < now; ++t) {
        records.append({static_cast<char>(t), static_cast<char>(t >> 8), static_cast<char>(t >> 16),
                        static_cast<char>(t >> 24)});
        if (records.size() == 4 * 4096 || t + 1 == now) {
            if (!store.forward_part({encoded, records, "", ""}, true, windows, clock_monotonic_ms() + 10000)) {
                (void)std::fprintf(stderr, "redis_store_bench: Redis did not take the hits\n");
                return 1;
            }
            records.clear();
        }
    }
    const redis_page_keys keys = redis_keys_of(encoded);
    redis_address address;
    (void)parse_redis_address(setting, &address);
    redis_connection raw(address);
    long long bytes = 0;
    for (const std::string& key : {keys.figures, keys.minutes, keys.ids}) {
        std::string command;
        append_redis_command(&command, {"MEMORY", "USAGE", key, "SAMPLES", "0"});
        std::vector<redis_reply> replies;
        if (raw.exchange(command, 1, clock_monotonic_ms() + 5000, {}, &replies) == redis_outcome::replied &&
            replies[0].type == redis_reply_type::integer)
            bytes += replies[0].integer;
    }
    // Hits on the full page, one client: the call as the client sees it.
    const int calls = 2000;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
        (void)store.visit(query_for(page.c_str(), setting, hit_action::record), clock_seconds());
    const double per_call =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count() / calls;
    (void)std::printf("| %d days, 1 hit/s (%u hits), windows 1 day, 7 days, total | %.2f MB | %.1f µs per hit, "
                "round trip included |\n",
                days, now - first, static_cast<double>(bytes) / 1e6, per_call);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::string(argv[1]) == "throughput")
        return throughput(argv[2], std::strtol(argv[3], nullptr, 10), static_cast<int>(std::strtol(argv[4], nullptr, 10)),
                          static_cast<int>(std::strtol(argv[5], nullptr, 10)));
    if (argc == 4 && std::string(argv[1]) == "month")
        return month(argv[2], static_cast<int>(std::strtol(argv[3], nullptr, 10)));
    (void)std::fputs("usage: redis_store_bench throughput SETTING REDIS_PID CLIENTS HITS | month SETTING DAYS\n", stderr);
    return 2;
}
