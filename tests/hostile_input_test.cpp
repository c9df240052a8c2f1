// Requests written to escape: page ids that try to leave the data directory
// and upload names that try to write through whatever is planted in /tmp.
// Nothing outside the data directory (or the upload's own name in /tmp) may be
// created or touched, and the answer's header never changes.
#include "cgi/entry_list.h"
#include "cgi/url_encoded.h"
#include "counter/request_driver.h"
#include "tests/support/site.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The page id the program takes from a query: the first entry's name, cut to
// 79 bytes; none when the query yields no entry.
std::optional<std::string> page_id_of(const std::string& query)
{
    entry_list list{};
    decode_url_encoded(&list, query.c_str());
    std::optional<std::string> id;
    if (list.head != nullptr)
        id = std::string(list.head->name).substr(0, 79);
    entry_list_clear(&list);
    return id;
}

// True when the log path data + id names the data directory itself or a file
// directly inside it, whatever "." and ".." in it resolve to.
bool stays_inside(const std::string& data, const std::string& id)
{
    const fs::path directory = fs::path(data).lexically_normal().parent_path();
    const fs::path log = fs::path(data + id).lexically_normal();
    return log == directory || log == directory / "" || log.parent_path() == directory;
}

struct id_row {
    const char* label;
    std::string query;
    std::optional<std::string> id; // decoded page id
    bool acceptable;
};

const std::vector<id_row>& hostile_ids()
{
    static const std::vector<id_row> rows = {
        {"encoded slash", "..%2F..%2Fx", "../../x", false},
        {"encoded backslash", "%5C..%5Cwin.ini", "\\..\\win.ini", false},
        {"encoded colon", "c%3Ax", "c:x", false},
        {"encoded dots", "%2E%2E", "..", false},
        {"encoded dots and slash", "%2e%2e%2fetc%2fpasswd", "../etc/passwd", false},
        {"mixed dots", ".%2E", "..", false},
        {"plus as space around dots", "+..+", " .. ", false},
        {"raw traversal", "../x", "../x", false},
        {"absolute path", "/etc/passwd", "/etc/passwd", false},
        {"raw backslash", "..\\x", "..\\x", false},
        // One decoding only: the second layer of escapes stays text.
        {"doubly encoded", "%252E%252E%252Fx", "%2E%2E%2Fx", true},
        {"NUL cuts the id", "safe%00/../../x", "safe", true},
        {"NUL alone", "%00", "", false},
        {"NUL before dots", "%00..", "", false},
        {"CR LF", "a%0D%0Ab", "a\r\nb", true},
        {"CR LF and a header", "a%0D%0AContent-type:%20text/html", "a\r\nContent-type: text/html", false},
        // Overlong UTF-8 forms of "/" and "." are bytes here, never separators.
        {"overlong slash", "%C0%AF", "\xC0\xAF", true},
        {"overlong dot dot slash", "%C0%AE%C0%AE%C0%AFx", "\xC0\xAE\xC0\xAE\xC0\xAFx", true},
        {"three-byte overlong slash", "%E0%80%AF", "\xE0\x80\xAF", true},
        {"four-byte overlong slash", "%F0%80%80%AF", "\xF0\x80\x80\xAF", true},
        {"4 KiB id", std::string(4096, 'p'), std::string(79, 'p'), true},
        {"4 KiB of traversal", [] {
             std::string q;
             while (q.size() < 4096)
                 q += "..%2F";
             return q;
         }(),
         [] {
             std::string id;
             while (id.size() < 79)
                 id += "../";
             return id.substr(0, 79);
         }(),
         false},
        // The data directory itself: no file can be appended to.
        {"dot", ".", ".", true},
        {"empty name", "=x", "", false},
        {"nothing", "", std::nullopt, false},
    };
    return rows;
}

} // namespace

TEST(HostilePageIds, DecodedAndChecked)
{
    const std::string data = "/srv/pembrix/data/";
    for (const id_row& row : hostile_ids()) {
        SCOPED_TRACE(row.label);
        const std::optional<std::string> id = page_id_of(row.query);
        ASSERT_EQ(id, row.id);
        if (!id)
            continue;
        EXPECT_EQ(page_id_acceptable(id->c_str()), row.acceptable ? 1 : 0);
        if (row.acceptable) {
            EXPECT_TRUE(stays_inside(data, *id));
        }
    }
}

TEST(HostilePageIds, GeneratedIdsNeverLeaveTheDataDirectory)
{
    const std::vector<std::string> pieces = {"%2F", "%2f", "/",  "%5C",    "\\",  "%3A",  ":",   ".",
                                             "%2E", "%2e", "..", "%00",    "%25", "%0D%0A", "+", "a",
                                             "=",   "&",   "%C0%AF", "%C0%AE", "%",   "%2",  "~"};
    const std::string data = "/srv/pembrix/data/";
    // A fixed seed, so that a failure repeats.
    std::mt19937 random(20240611); // NOLINT(cert-msc51-cpp)
    int accepted = 0, refused = 0;
    for (int n = 0; n < 20000; ++n) {
        std::string query;
        for (int length = 1 + static_cast<int>(random() % 10); length > 0; --length)
            query += pieces[random() % pieces.size()];
        SCOPED_TRACE(query);
        const std::optional<std::string> id = page_id_of(query);
        if (!id)
            continue;
        if (page_id_acceptable(id->c_str())) {
            ++accepted;
            ASSERT_TRUE(stays_inside(data, *id));
        } else {
            ++refused;
        }
    }
    // The pieces reach both sides of the check.
    EXPECT_GT(accepted, 1000);
    EXPECT_GT(refused, 1000);
    RecordProperty("accepted", accepted);
    RecordProperty("refused", refused);
}

TEST(HostilePageIds, ThroughTheProgram)
{
    // The data directory lies deep in the site, so that a traversal of a few
    // levels would still land where the listing sees it.
    site s(all_time_counters, "one/two/data");
    write_file_bytes(s.file("one/x"), "decoy");
    write_file_bytes(s.file("one/two/x"), "decoy");
    const tree_listing before = list_tree(s.root());
    const fs::path data_directory = fs::path(s.data()).parent_path();

    for (const id_row& row : hostile_ids()) {
        SCOPED_TRACE(row.label);
        const std::string log = row.id ? s.log(*row.id) : "";
        const bool appended = row.acceptable && *row.id != ".";
        const size_t log_before = appended && fs::exists(log) ? fs::file_size(log) : 0;
        process_result result = run_process(s.get(PEMBRIX_CGI_PATH, row.query));
        const answer_kind expected = row.acceptable ? answer_kind::counter_badge : answer_kind::error_badge;
        EXPECT_EQ(answer_kind_name(classify_answer(result.out)), std::string(answer_kind_name(expected)));
        EXPECT_EQ(result.status, status_of(expected));
        if (appended) {
            EXPECT_EQ(fs::file_size(log), log_before + 4);
        }
    }
    // Only the data directory and the logs directly inside it may have changed.
    tree_listing after = list_tree(s.root());
    for (auto it = after.begin(); it != after.end();) {
        const fs::path path = fs::path(s.root()) / it->first;
        if (path == data_directory || path.parent_path() == data_directory) {
            EXPECT_EQ(before.count(it->first), path == data_directory ? 1u : 0u) << it->first;
            it = after.erase(it);
        } else {
            ++it;
        }
    }
    tree_listing unchanged = before;
    unchanged.erase(fs::relative(data_directory, s.root()).string());
    EXPECT_EQ(after, unchanged);
}

// Whatever is planted in /tmp at the name an upload arrives under, the
// program must not write through it, nor anywhere but /tmp.
TEST(HostileUploads, ThroughTheProgram)
{
    temp_dir elsewhere; // holds the victim; its random name keeps /tmp names apart
    const std::string unique = fs::path(elsewhere.path()).filename().string();
    const std::string victim = elsewhere.file("victim");
    write_file_bytes(victim, "keep");
    const std::string name = unique + "-upload";
    const std::string target = "/tmp/" + name;

    struct row {
        const char* label;
        std::string sent_name;
        const char* agent;
        std::function<int()> plant; // 0 on success
        bool created;               // an upload file appears at the target
        bool needs_root = false;
    };
    const auto nothing = [] { return 0; };
    const std::vector<row> rows = {
        {"symbolic link", name, "curl", [&] { return symlink(victim.c_str(), target.c_str()); }, false},
        {"dangling symbolic link", name, "curl",
         [&] { return symlink((victim + ".new").c_str(), target.c_str()); }, false},
        {"directory", name, "curl", [&] { return mkdir(target.c_str(), 0700); }, false},
        {"another user's file", name, "curl",
         [&] {
             write_file_bytes(target, "theirs");
             return chown(target.c_str(), 65534, 65534);
         },
         false, true},
        {"NUL in the name", name + std::string("\0/../victim", 11), "curl", nothing, true},
        {"traversal by slashes", "../" + unique + "/" + name, "curl", nothing, true},
        {"traversal by backslashes", "..\\..\\" + unique + "\\" + name, "Windows NT", nothing, true},
        {"name of 300 bytes", name + std::string(300 - name.size(), 'n'), "curl", nothing, false},
    };
    site s;
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        if (r.needs_root && geteuid() != 0)
            continue;
        ASSERT_EQ(r.plant(), 0);
        const tree_listing elsewhere_before = list_tree(elsewhere.path());
        struct stat planted_before {};
        const bool planted = lstat(target.c_str(), &planted_before) == 0;

        const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"mypage\"\r\n\r\nx\r\n"
                                 "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" +
                                 r.sent_name + "\"\r\n\r\nevil\r\n--XyZ--\r\n";
        process_options request =
            s.post(PEMBRIX_CGI_PATH, "multipart/form-data; boundary=XyZ", std::to_string(body.size()), body);
        request.env["HTTP_USER_AGENT"] = r.agent;
        process_result result = run_process(request);

        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(classify_answer(result.out), answer_kind::counter_badge);
        EXPECT_EQ(list_tree(elsewhere.path()), elsewhere_before);
        struct stat status {};
        const bool exists = lstat(target.c_str(), &status) == 0;
        if (planted) {
            ASSERT_TRUE(exists);
            EXPECT_EQ(status.st_mode, planted_before.st_mode);
            EXPECT_EQ(status.st_ino, planted_before.st_ino);
            EXPECT_EQ(status.st_size, planted_before.st_size);
            EXPECT_EQ(status.st_mtim.tv_sec, planted_before.st_mtim.tv_sec);
            EXPECT_EQ(status.st_mtim.tv_nsec, planted_before.st_mtim.tv_nsec);
        } else if (r.created) {
            ASSERT_TRUE(exists);
            EXPECT_TRUE(S_ISREG(status.st_mode));
            EXPECT_EQ(status.st_mode & 07777, 0600u);
            EXPECT_EQ(read_file(target), "evil");
        } else {
            EXPECT_FALSE(exists);
        }
        fs::remove_all(target);
    }
    EXPECT_EQ(read_file(victim), "keep");
}
