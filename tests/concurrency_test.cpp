// Many processes on one hit log at once, with no lock anywhere: appends in
// append mode must land whole and never overwrite each other, and every
// answer given while the log grows must be whole and count what it saw.
#include "counter/badge/badge.h"
#include "counter/settings/counter_settings.h"
#include "counter/store/hit_log.h"
#include "platform/sys_io.h"
#include "tests/support/site.h"
#include "util/settings_file.h"

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The time that appender `worker` writes as its `i`-th record: unique to the
// pair, so that every record can be told apart and found exactly once.
uint32_t distinct_time(uint32_t worker, uint32_t i)
{
    return (worker + 1) << 16 | i;
}

// The counter badge that the site's settings give when every line shows `count`.
std::string counter_gif_for(const std::string& settings_path, int32_t count)
{
    counter_settings settings{};
    counter_settings_defaults(&settings);
    unique_fd fd(sys_open(settings_path.c_str(), O_RDONLY));
    read_counter_settings(fd.get(), &settings, settings_form::main_form);
    badge_description description{};
    describe_badge(&settings, &description);
    const int32_t counts[3] = {count, count, count};
    std::string gif;
    render_counter_badge(&description, counts, &gif);
    return gif;
}

} // namespace

TEST(Concurrency, AppendersLoseNoRecord)
{
    constexpr uint32_t appenders = 32, records_each = 2000;
    temp_dir dir;
    const std::string log = dir.file("busy");

    // All children wait on one pipe and start together when it is closed.
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    std::vector<pid_t> children;
    for (uint32_t worker = 0; worker < appenders; ++worker) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(start[1]);
            char ignored = 0;
            int failures = read(start[0], &ignored, 1) == 0 ? 0 : 1;
            for (uint32_t i = 0; i < records_each; ++i)
                failures += append_hit(log.c_str(), distinct_time(worker, i)) != 0;
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    close(start[0]);
    close(start[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    const std::string bytes = read_file(log);
    ASSERT_EQ(bytes.size(), 4u * appenders * records_each);
    std::vector<uint32_t> times = hit_times(bytes);
    // Each appender's records stand in the order it wrote them.
    std::map<uint32_t, uint32_t> next_of_worker;
    for (uint32_t t : times) {
        const uint32_t worker = (t >> 16) - 1;
        ASSERT_LT(worker, appenders) << "a torn or foreign record: " << t;
        ASSERT_EQ(t & 0xFFFF, next_of_worker[worker]++) << "appender " << worker;
    }
    std::vector<uint32_t> expected;
    for (uint32_t worker = 0; worker < appenders; ++worker) {
        for (uint32_t i = 0; i < records_each; ++i)
            expected.push_back(distinct_time(worker, i));
    }
    std::sort(times.begin(), times.end());
    EXPECT_EQ(times, expected);
    RecordProperty("appenders", static_cast<int>(appenders));
    RecordProperty("records", static_cast<int>(times.size()));
}

// Copies of the program answer for one page at the same time. A request
// counts the records that exist when it takes the log's size, its own among
// them, so each copy's counts rise from answer to answer, and the request
// that looks last sees every record.
TEST(Concurrency, ProgramCopiesAnswerWholeWhileTheLogGrows)
{
    constexpr int copies = 16, requests_each = 16, total = copies * requests_each;
    site s;
    std::map<std::string, int> count_of_gif;
    for (int count = 1; count <= total; ++count)
        count_of_gif[counter_gif_for(s.file("pembrix.INI"), count)] = count;
    const std::string header = "Content-type: image/gif\n\n";

    const uint32_t from = current_time();
    std::vector<std::future<std::vector<int>>> answers;
    answers.reserve(copies);
    for (int copy = 0; copy < copies; ++copy) {
        answers.push_back(std::async(std::launch::async, [&] {
            std::vector<int> counts; // 0: not a whole counter badge
            for (int i = 0; i < requests_each; ++i) {
                process_result result = run_process(s.get(PEMBRIX_CGI_PATH, "busy"));
                auto found = result.status == 0 && result.out.starts_with(header)
                                 ? count_of_gif.find(result.out.substr(header.size()))
                                 : count_of_gif.end();
                counts.push_back(found == count_of_gif.end() ? 0 : found->second);
            }
            return counts;
        }));
    }
    int highest = 0;
    for (auto& answer : answers) {
        std::vector<int> counts = answer.get();
        for (size_t i = 0; i < counts.size(); ++i) {
            ASSERT_GT(counts[i], 0) << "answer " << i << " is not a whole counter badge";
            if (i > 0) {
                EXPECT_GT(counts[i], counts[i - 1]);
            }
            highest = std::max(highest, counts[i]);
        }
    }
    const uint32_t to = current_time();
    EXPECT_EQ(highest, total);
    const std::vector<uint32_t> times = hit_times(read_file(s.log("busy")));
    EXPECT_EQ(read_file(s.log("busy")).size(), 4u * total);
    for (uint32_t t : times) {
        ASSERT_GE(t, from);
        ASSERT_LE(t, to);
    }
    RecordProperty("program_copies", copies);
    RecordProperty("requests", total);
}
