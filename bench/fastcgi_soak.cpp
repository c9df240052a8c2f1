// A long run of requests through one FastCGI worker of pembrix.cgi, to see
// whether its memory settles: resident memory (VmRSS) is sampled as the run
// goes, and the growth from the 10^4th request to the last is the figure.
//
//   fastcgi_soak PROGRAM [REQUESTS]      (default 1000000)
//
// The worker is started as a FastCGI server starts it (a listening Unix socket
// as standard input) from a site of its own in a scratch directory: the
// program copied beside the sample settings, some pages with settings files
// of their own. The requests go over one kept connection, a new one every
// 10^4 requests, and mix what a worker meets: 300 distinct pages (a tenth
// with their own settings), read-only views and HEADs, and now and then
// hostile requests: bodies of small fields up to the body limit, a body over
// it, multipart garbage, page ids that are refused, a long query. Each answer
// is checked for its kind (a badge, an error badge, or an empty answer for a
// refused body); a wrong one fails the run. Prints a table of the samples.
#include "tests/support/fastcgi_client.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int distinct_pages = 300;

// Appended rather than "p" + ...: GCC 12 warns wrongly (-Wrestrict) on that.
std::string page_name(uint64_t n, const char* end)
{
    std::string name(1, 'p');
    name += std::to_string(n % distinct_pages);
    name += end;
    return name;
}

std::string page_id(uint64_t n)
{
    return page_name(n, "-badge");
}

// The settings file of page_id(n): its last three characters made "INI".
std::string page_settings_name(uint64_t n)
{
    return page_name(n, "-baINI");
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

enum class expect { badge, error_badge, empty, header_only };

struct planned {
    fastcgi::param_list params;
    std::string body;
    expect answer;
};

fastcgi::param_list post(const std::string& query, const std::string& type, size_t length)
{
    return {{"REQUEST_METHOD", "POST"},
            {"QUERY_STRING", query},
            {"CONTENT_TYPE", type},
            {"CONTENT_LENGTH", std::to_string(length)}};
}

// The n-th request of the run.
planned plan(uint64_t n)
{
    const std::string page = page_id(n * 7919);
    switch (n % 100) {
    case 0: { // small fields up to the body limit: a list of entries to build
        std::string body;
        while (body.size() + 4 <= 60 * 1024)
            body += "a=b&";
        return {post(page, "application/x-www-form-urlencoded", body.size()), body, expect::badge};
    }
    case 1: { // a body over the limit: refused unread, then drained
        const std::string body(200 * 1024, 'x');
        return {post(page, "application/x-www-form-urlencoded", body.size()), body, expect::empty};
    }
    case 2: { // multipart without its boundary's parts
        std::string body;
        for (int i = 0; i < 512; ++i)
            body += "--zz\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\nv\r\n";
        return {post(page, "multipart/form-data; boundary=yy", body.size()), body, expect::badge};
    }
    case 3:
        return {fastcgi::get("../etc/passwd"), {}, expect::error_badge};
    case 4: // an id longer than any page's: cut to its first 80 bytes
        return {fastcgi::get(std::string(300, 'q')), {}, expect::badge};
    case 5:
        return {fastcgi::get(page + "INI"), {}, expect::error_badge};
    case 6:
        return {{{"REQUEST_METHOD", "HEAD"}, {"QUERY_STRING", page}}, {}, expect::header_only};
    case 7:
        return {fastcgi::get(page + "&view"), {}, expect::badge};
    case 8:
        return {fastcgi::get(page + "&" + std::string(8 * 1024, 'k') + "=" + std::string(8 * 1024, 'v')), {},
                expect::badge};
    default:
        return {fastcgi::get(page), {}, expect::badge};
    }
}

bool answer_fits(const fastcgi::reply& reply, expect wanted)
{
    if (!reply.ended())
        return false;
    switch (wanted) {
    case expect::badge:
        return reply.out.rfind("Content-type: image/gif\n\nGIF89a\240\0\50\0", 0) == 0 && reply.out.back() == ';';
    case expect::error_badge:
        return reply.out.rfind("Content-type: image/gif\r\n\r\nGIF89a", 0) == 0;
    case expect::empty:
        return reply.out.empty();
    case expect::header_only:
        return reply.out == "Content-type: image/gif\n\n";
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        (void)std::fprintf(stderr, "usage: fastcgi_soak PROGRAM [REQUESTS]\n");
        return 2;
    }
    const uint64_t requests = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1'000'000;
    try {
        const temp_dir site;
        const std::string cgi_bin = site.file("cgi-bin");
        const std::string data = site.file("data");
        std::filesystem::create_directories(cgi_bin);
        std::filesystem::create_directories(data);
        const std::string program = cgi_bin + "/pembrix.cgi";
        std::filesystem::copy_file(argv[1], program);
        write_file(cgi_bin + "/pembrix.INI", "header=Hits\nhcolor=000080\ndatpath=" + data +
                                                 "/\ncou1=Today 86400 5 000000 800000\n"
                                                 "cou2=\"This week\" 604800 5 000000 800000\n"
                                                 "cou3=Total 999999999 6 000000 800000\n"
                                                 "bgcolor=FFFFFF\nbocolor=000080\nborder=yes\n");
        // A tenth of the pages have settings of their own ("p12-badge" has
        // "p12-baINI").
        for (uint64_t n = 0; n < distinct_pages; n += 10)
            write_file(data + "/" + page_settings_name(n), "header=Page " + std::to_string(n) + "\nbgcolor=FFFFE0\n");

        process_options options;
        options.argv = {program};
        options.working_directory = site.path();
        fastcgi::worker worker(options);

        std::printf("| requests answered | VmRSS | against the 10^4th |\n|---|---|---|\n");
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<fastcgi::connection> connection;
        long rss_at_10k = -1;
        long rss = -1;
        uint64_t next_sample = 1000;
        for (uint64_t n = 1; n <= requests; ++n) {
            if (!connection)
                connection = std::make_unique<fastcgi::connection>(worker.socket_path());
            const bool keep = n % 10'000 != 0;
            const planned request = plan(n);
            const fastcgi::reply reply = connection->ask(request.params, request.body, keep);
            if (!answer_fits(reply, request.answer)) {
                (void)std::fprintf(stderr, "fastcgi_soak: request %llu got a wrong answer (%zu bytes, status %d)\n%s",
                                   static_cast<unsigned long long>(n), reply.out.size(), reply.protocol_status,
                                   worker.own_errors().c_str());
                return 1;
            }
            if (!keep)
                connection.reset();
            if (n == next_sample || n == requests) {
                rss = fastcgi::resident_kib(worker.pid());
                if (n == 10'000)
                    rss_at_10k = rss;
                const std::string against =
                    rss_at_10k < 0 ? "" : std::to_string(rss - rss_at_10k) + " KiB";
                std::printf("| %llu | %ld KiB | %s |\n", static_cast<unsigned long long>(n), rss, against.c_str());
                (void)std::fflush(stdout);
                next_sample = next_sample < 100'000 ? next_sample * 10 : next_sample + 100'000;
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("\n- %llu requests in %.1f s (%.0f per second, one at a time)\n",
                    static_cast<unsigned long long>(requests), seconds, static_cast<double>(requests) / seconds);
        if (rss_at_10k >= 0)
            std::printf("- resident memory grew by %ld KiB from the 10^4th request to the last (target: under 1 MB)\n",
                        rss - rss_at_10k);
        worker.signal(SIGTERM);
        if (worker.wait(10'000) != 0) {
            (void)std::fprintf(stderr, "fastcgi_soak: the worker did not end cleanly on SIGTERM\n");
            return 1;
        }
    } catch (const std::exception& error) {
        (void)std::fprintf(stderr, "fastcgi_soak: %s\n", error.what());
        return 1;
    }
    return 0;
}
