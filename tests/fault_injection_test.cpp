// The program under faults: a hostile or broken environment, every single
// failing system call (through the test build pembrix_faulty, whose wrappers
// follow PEMBRIX_FAULT), and a limited address space. Whatever happens, a run
// writes one whole answer or nothing, never crashes, adds at most one whole
// record to the page's hit log and changes no other file.
#include "tests/support/site.h"

#include "platform/sys_io.h"
#include "util/settings_file.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uid_t unprivileged_id = 65534; // the user tools/limited_exec switches to

std::string record_bytes(uint32_t t)
{
    return {static_cast<char>(t), static_cast<char>(t >> 8), static_cast<char>(t >> 16), static_cast<char>(t >> 24)};
}

// What a run did to the site: the listing of everything but the hit log of
// `page`, and that log's bytes.
struct site_state {
    tree_listing others;
    std::string log;
};

site_state state_of(const site& s, const std::string& page)
{
    const bool log_is_file = fs::is_regular_file(fs::symlink_status(s.log(page)));
    site_state state{list_tree(s.root()), log_is_file ? read_file(s.log(page)) : ""};
    state.others.erase(fs::relative(s.log(page), s.root()).string());
    return state;
}

// The log grew by nothing or by one whole record of a time inside [from, to].
void expect_at_most_one_record(const std::string& before, const std::string& after, uint32_t from, uint32_t to)
{
    ASSERT_TRUE(after.size() == before.size() || after.size() == before.size() + 4)
        << "log went from " << before.size() << " to " << after.size() << " bytes";
    ASSERT_EQ(after.substr(0, before.size()), before);
    if (after.size() > before.size()) {
        uint32_t t = hit_times(after.substr(before.size())).at(0);
        EXPECT_GE(t, from);
        EXPECT_LE(t, to);
    }
}

// Opens the site to the user that tools/limited_exec --unprivileged runs as.
void hand_over(const site& s)
{
    fs::permissions(s.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    if (geteuid() == 0 && fs::exists(s.data())) {
        ASSERT_EQ(chown(s.data().c_str(), unprivileged_id, unprivileged_id), 0);
    }
}

} // namespace

TEST(BrokenEnvironment, EveryRunAnswersWholeOrEndsQuietly)
{
    struct row {
        const char* label;
        void (*prepare)(const site&);
        std::vector<std::string> limits;
        answer_kind answer;
        int status;
        size_t new_records;
    };
    const std::vector<std::string> unprivileged = {"--unprivileged"};
    // An existing log: the record is appended and no file is created.
    const auto with_log = [](const site& s) { write_file_bytes(s.log("mypage"), record_bytes(1000)); };
    const row rows[] = {
        {"data directory missing", [](const site& s) { fs::remove(s.data()); }, unprivileged,
         answer_kind::counter_badge, 0, 0},
        {"data directory read-only", [](const site& s) { chmod(s.data().c_str(), 0500); }, unprivileged,
         answer_kind::counter_badge, 0, 0},
        {"hit log is a directory", [](const site& s) { fs::create_directory(s.log("mypage")); }, unprivileged,
         answer_kind::counter_badge, 0, 0},
        {"hit log unreadable",
         [](const site& s) {
             write_file_bytes(s.log("mypage"), record_bytes(1000) + record_bytes(2000));
             chmod(s.log("mypage").c_str(), 0);
         },
         unprivileged, answer_kind::counter_badge, 0, 0},
        {"settings file is a directory",
         [](const site& s) {
             fs::remove(s.file("pembrix.INI"));
             fs::create_directory(s.file("pembrix.INI"));
         },
         unprivileged, answer_kind::plain_text_error, 255, 0},
        // Nobody sees these answers; the run must still end by itself.
        {"standard output closed", with_log, {"--stdout=closed"}, answer_kind::nothing, 1, 1},
        {"standard output a broken pipe", with_log, {"--stdout=broken"}, answer_kind::nothing, 1, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        site s;
        hand_over(s);
        r.prepare(s);
        const site_state before = state_of(s, "mypage");
        const uint32_t from = current_time();
        process_result result = run_process(through_limits(s.get(PEMBRIX_CGI_PATH, "mypage"), r.limits));
        const uint32_t to = current_time();

        EXPECT_FALSE(result.signalled) << "status " << result.status;
        EXPECT_EQ(result.status, r.status) << result.err;
        EXPECT_EQ(answer_kind_name(classify_answer(result.out)), std::string(answer_kind_name(r.answer)));
        const site_state after = state_of(s, "mypage");
        EXPECT_EQ(after.others, before.others);
        EXPECT_EQ(after.log.size(), before.log.size() + 4 * r.new_records);
        expect_at_most_one_record(before.log, after.log, from, to);
    }
}

// Every system call that a run makes through the platform layer is made to
// fail, one at a time: the n-th open, the n-th read and so on, for n = 1, 2, ...
// until the plan no longer fires.
class FaultPlan : public ::testing::Test {
protected:
    struct scenario {
        const char* label;
        answer_kind clean_answer;                 // with no fault
        std::set<answer_kind> answers;            // acceptable under some fault
        std::function<process_options(const site&)> request;
    };

    temp_dir marks; // outside the site, so that the mark is no change there
    std::string mark = marks.file("fired");
    std::map<std::string, int> fired; // per call, summed over the scenarios

    static constexpr const char* calls[] = {"open", "read", "write", "close", "lseek", "fstat", "ftruncate", "fcntl"};

    // Runs the scenario under each fault plan; returns how many fault points fired.
    int run_all_faults(const scenario& sc, const std::function<void(const site&)>& prepare,
                       const std::function<void()>& check_outside = [] {})
    {
        int points = 0;
        for (const char* call : calls) {
            for (int n = 1;; ++n) {
                SCOPED_TRACE(std::string(sc.label) + ", " + call + ":" + std::to_string(n));
                if (n > 500) {
                    ADD_FAILURE() << "the plan never stopped firing";
                    break;
                }
                site s;
                prepare(s);
                const site_state before = state_of(s, "mypage");
                process_options options = sc.request(s);
                options.env["PEMBRIX_FAULT"] = std::string(call) + ":" + std::to_string(n);
                options.env["PEMBRIX_FAULT_MARK"] = mark;
                fs::remove(mark);
                const uint32_t from = current_time();
                process_result result = run_process(options);
                const uint32_t to = current_time();
                const bool fault_fired = fs::exists(mark);

                const answer_kind answer = classify_answer(result.out);
                EXPECT_FALSE(result.signalled) << "status " << result.status;
                // Standard output lost: the status of the answer that was meant.
                if (answer == answer_kind::nothing) {
                    EXPECT_NE(result.status, 0);
                } else {
                    EXPECT_EQ(result.status, status_of(answer)) << answer_kind_name(answer);
                }
                EXPECT_EQ(result.err, "");
                if (!fault_fired) {
                    EXPECT_EQ(answer, sc.clean_answer) << answer_kind_name(answer);
                } else {
                    EXPECT_TRUE(sc.answers.count(answer)) << answer_kind_name(answer);
                    // Only a failed write can leave standard output empty.
                    if (answer == answer_kind::nothing) {
                        EXPECT_STREQ(call, "write");
                    }
                }
                const site_state after = state_of(s, "mypage");
                EXPECT_EQ(after.others, before.others);
                expect_at_most_one_record(before.log, after.log, from, to);
                check_outside();
                if (!fault_fired)
                    break;
                ++points;
                ++fired[call];
            }
        }
        return points;
    }
};

TEST_F(FaultPlan, EveryFailingCallLeavesAWholeAnswerOrNone)
{
    const auto with_page = [](const site& s) {
        // An existing log and a page settings file, so that their calls fail too.
        write_file_bytes(s.log("mypage"), record_bytes(current_time() - 100));
        write_file_bytes(s.data() + "mypINI", "header=Paged\r\nbgcolor=FFFFE0\r\n");
    };
    const auto bare = [](const site&) {};
    const auto no_settings = [](const site& s) { fs::remove(s.file("pembrix.INI")); };
    const auto get = [](const char* query) {
        return [query](const site& s) { return s.get(PEMBRIX_FAULTY_CGI_PATH, query); };
    };

    const scenario counter{"counter badge", answer_kind::counter_badge,
                           {answer_kind::counter_badge, answer_kind::plain_text_error, answer_kind::nothing},
                           get("mypage")};
    const scenario error{"error badge", answer_kind::error_badge,
                         {answer_kind::error_badge, answer_kind::plain_text_error, answer_kind::nothing}, get("")};
    const scenario plain{"plain-text error", answer_kind::plain_text_error,
                         {answer_kind::plain_text_error, answer_kind::nothing}, get("mypage")};

    // An upload into /tmp under a name of this test's own; afterwards the file
    // is missing (its creation failed) or owner-only and holds a leading part
    // of the upload.
    const std::string upload_name = fs::path(marks.path()).filename().string() + "-upload";
    const std::string upload_path = "/tmp/" + upload_name;
    const std::string content = "uploaded\r\nbytes";
    const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"mypage\"\r\n\r\nx\r\n"
                             "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + upload_name +
                             "\"\r\n\r\n" + content + "\r\n--XyZ--\r\n";
    const scenario upload{"upload",
                          answer_kind::counter_badge,
                          {answer_kind::counter_badge, answer_kind::error_badge, answer_kind::plain_text_error,
                           answer_kind::nothing},
                          [&body](const site& s) {
                              return s.post(PEMBRIX_FAULTY_CGI_PATH, "multipart/form-data; boundary=XyZ",
                                            std::to_string(body.size()), body);
                          }};
    const auto check_upload = [&] {
        struct stat status {};
        if (lstat(upload_path.c_str(), &status) != 0)
            return;
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        const std::string written = read_file(upload_path);
        EXPECT_EQ(content.substr(0, written.size()), written);
        fs::remove(upload_path);
    };
    // An earlier file of the same name is never touched, whatever fails.
    const std::string earlier = "an earlier upload";
    const auto with_earlier_upload = [&](const site& s) {
        with_page(s);
        write_file_bytes(upload_path, earlier);
        chmod(upload_path.c_str(), 0600);
    };
    const auto check_earlier_upload = [&] {
        EXPECT_EQ(read_file(upload_path), earlier);
        fs::remove(upload_path);
    };
    ASSERT_FALSE(fs::exists(upload_path));

    const int counter_points = run_all_faults(counter, with_page);
    const int error_points = run_all_faults(error, bare);
    const int plain_points = run_all_faults(plain, no_settings);
    const int upload_points = run_all_faults(upload, with_page, check_upload) +
                              run_all_faults(upload, with_earlier_upload, check_earlier_upload);

    // The hook works and reaches the calls that matter. ftruncate and fcntl
    // are not among them: uploads are only ever created, never emptied.
    for (const char* call : calls) {
        RecordProperty(std::string("fault_points_") + call, fired[call]);
        if (std::string_view(call) == "ftruncate" || std::string_view(call) == "fcntl")
            continue;
        EXPECT_GT(fired[call], 0) << call;
    }
    RecordProperty("fault_points_counter_badge", counter_points);
    RecordProperty("fault_points_error_badge", error_points);
    RecordProperty("fault_points_plain_text_error", plain_points);
    RecordProperty("fault_points_upload", upload_points);
}

// Under a 32 MiB address space the program answers as always; where memory is
// refused, it ends without an answer and without a crash.
class MemoryLimit : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (built_with_sanitizers())
            GTEST_SKIP() << "sanitizers reserve far more address space than any limit here";
    }

    static std::vector<std::string> limit(size_t bytes) { return {"--address-space=" + std::to_string(bytes)}; }
};

TEST_F(MemoryLimit, AnswersWithin32MiB)
{
    const size_t limit_32_mib = 32u << 20;
    site s;
    struct row {
        const char* label;
        process_options request;
        answer_kind answer;
        int status;
        std::string err;
        size_t new_records;
    };
    const std::string multipart_big = "--XyZ\r\nContent-Disposition: form-data; name=\"mypage\"\r\n\r\nx\r\n"
                                      "--XyZ\r\nContent-Disposition: form-data; name=\"big\"\r\n\r\n" +
                                      std::string(48u << 20, 'v') + "\r\n--XyZ--\r\n";
    const std::string url_encoded_big = "mypage&v=" + std::string(48u << 20, 'v');
    const row rows[] = {
        {"counter badge", s.get(PEMBRIX_CGI_PATH, "mypage"), answer_kind::counter_badge, 0, "", 1},
        {"error badge", s.get(PEMBRIX_CGI_PATH, ""), answer_kind::error_badge, 1, "", 0},
        // No more of a multipart stream is read than 64 KiB; the page is the first field.
        {"multipart field of 48 MiB",
         s.post(PEMBRIX_CGI_PATH, "multipart/form-data; boundary=XyZ", "1", multipart_big),
         answer_kind::counter_badge, 0, "", 1},
        // The badge needs no body: a large one is refused before it is read.
        {"url-encoded body of 48 MiB",
         s.post(PEMBRIX_CGI_PATH, "", std::to_string(url_encoded_big.size()), url_encoded_big),
         answer_kind::nothing, 1, "caught by formkit: CONTENT_LENGTH too large\n", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        const std::string before = read_file(s.log("mypage"));
        process_result result = run_process(through_limits(r.request, limit(limit_32_mib)));
        EXPECT_FALSE(result.signalled) << "status " << result.status;
        EXPECT_EQ(result.status, r.status);
        EXPECT_EQ(result.err, r.err);
        EXPECT_EQ(answer_kind_name(classify_answer(result.out)), std::string(answer_kind_name(r.answer)));
        EXPECT_EQ(read_file(s.log("mypage")).size(), before.size() + 4 * r.new_records);
    }
}

// Tells whether a run got as far as opening its settings file (the first
// file the program opens), which an inotify watch sees.
class open_watch {
public:
    explicit open_watch(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        EXPECT_GE(inotify_add_watch(fd_.get(), path.c_str(), IN_OPEN), 0);
    }
    // True when the file was opened since the last call.
    bool opened()
    {
        alignas(inotify_event) char events[4096];
        bool any = false;
        while (read(fd_.get(), events, sizeof events) > 0)
            any = true;
        return any;
    }

private:
    unique_fd fd_;
};

TEST_F(MemoryLimit, RefusedMemoryEndsWithoutAnswerOrCrash)
{
    // The shipped program is linked statically; the test build of the same
    // code uses the shared C library, whose loader refuses differently.
    const std::pair<std::string, std::string> programs[] = {{"shipped program", PEMBRIX_CGI_PATH},
                                                            {"shared C library", PEMBRIX_FAULTY_CGI_PATH}};
    for (const auto& entry : programs) {
        const std::string& label = entry.first;
        const std::string& program = entry.second;
        SCOPED_TRACE(label);
        site s;
        open_watch settings_opened(s.file("pembrix.INI"));
        const auto run_under = [&](size_t bytes) {
            return run_process(through_limits(s.get(program, "mypage"), limit(bytes)));
        };
        // The least limit (to 16 KiB) under which the badge is still
        // answered; below it memory runs out somewhere, wherever that is on
        // this machine: in the program, or before it, while the system maps
        // it and the C library starts, which the program cannot influence.
        size_t refused = 0, enough = 32u << 20;
        ASSERT_EQ(classify_answer(run_under(enough).out), answer_kind::counter_badge);
        while (enough - refused > 16 * 1024) {
            size_t middle = refused + (enough - refused) / 2;
            if (classify_answer(run_under(middle).out) == answer_kind::counter_badge)
                enough = middle;
            else
                refused = middle;
        }
        settings_opened.opened();
        int refusals_in_program = 0;
        const size_t step = 16 * 1024, span = 768 * 1024;
        for (size_t bytes = enough > span ? enough - span : step; bytes <= enough; bytes += step) {
            SCOPED_TRACE("address space " + std::to_string(bytes));
            const std::string before = read_file(s.log("mypage"));
            process_result result = run_under(bytes);
            const answer_kind answer = classify_answer(result.out);
            ASSERT_TRUE(answer == answer_kind::counter_badge || answer == answer_kind::nothing)
                << answer_kind_name(answer);
            const size_t grown = read_file(s.log("mypage")).size() - before.size();
            EXPECT_TRUE(grown == 0 || grown == 4) << grown;
            const bool reached_settings = settings_opened.opened();
            if (result.signalled) {
                // Only the start-up of a statically linked C library dies of a
                // refused mapping; the program's own code never does.
                EXPECT_FALSE(reached_settings) << "status " << result.status << " " << result.err;
                continue;
            }
            if (answer == answer_kind::nothing) {
                // 127: the system or the C library could not start the program.
                EXPECT_TRUE(result.status == 1 || result.status == 127) << result.status;
                refusals_in_program += result.status == 1;
            } else {
                EXPECT_EQ(result.status, 0);
            }
        }
        EXPECT_GT(refusals_in_program, 0);
        RecordProperty("memory_refusals_in_program, " + label, refusals_in_program);
        RecordProperty("least_address_space_kib, " + label, static_cast<int>(enough / 1024));
    }
}
