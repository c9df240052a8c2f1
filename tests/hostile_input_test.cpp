// Requests written to escape: page ids that try to leave the data directory
// and upload names that try to write through whatever is planted in /tmp.
// Nothing outside the data directory (or the upload's own name in /tmp) may be
// created or touched, and the answer's header never changes.
#include "cgi/entry_list.h"
#include "cgi/url_encoded.h"
#include "counter/store/hit_log.h"
#include "counter/request/page_paths.h"
#include "platform/sys_io.h"
#include "util/settings_file.h"
#include "tests/support/site.h"

#include <fcntl.h>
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
        // Control bytes would make file names that break shell loops and
        // log viewers.
        {"CR LF", "a%0D%0Ab", "a\r\nb", false},
        {"line feed", "a%0Ab", "a\nb", false},
        {"carriage return", "c%0Dd", "c\rd", false},
        {"escape", "e%1Bf", "e\x1b" "f", false},
        {"tab", "a%09b", "a\tb", false},
        {"delete", "x%7F", "x\x7f", false},
        {"byte 0x1F", "%1F", "\x1f", false},
        {"high bytes", "%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9", true},
        // A log ending in INI would be a page settings file, or pembrix.INI.
        {"page settings name", "mypINI", "mypINI", false},
        {"main settings name", "pembrix.INI", "pembrix.INI", false},
        {"encoded INI", "myp%49NI", "mypINI", false},
        {"INI alone", "INI", "INI", false},
        {"other case", "notes.ini", "notes.ini", true},
        {"INI inside", "INIT", "INIT", true},
        // The directory of the logs' indexes is no page.
        {"index directory", ".pembrix-index", ".pembrix-index", false},
        {"index directory in capitals", ".PEMBRIX-%49NDEX", ".PEMBRIX-INDEX", false},
        {"longer than the index directory", ".pembrix-indexes", ".pembrix-indexes", true},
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
        // PHP keeps its sessions in /tmp under names a visitor can send.
        {"existing file of ours", name, "curl",
         [&] {
             write_file_bytes(target, "session data");
             return chmod(target.c_str(), 0600);
         },
         false},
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

namespace {

// A site whose settings file lies in `settings_dir` and whose data directory
// is `data` (both inside the scratch directory `root`), for the requests below.
process_options badge_request(const std::string& settings_dir, const std::string& query)
{
    process_options options;
    options.program = PEMBRIX_CGI_PATH;
    options.argv = {settings_dir + "/pembrix.cgi"};
    options.env = {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}};
    options.working_directory = settings_dir;
    options.timeout_ms = 10000;
    return options;
}

} // namespace

// A page id naming a settings file must not append records to it: three
// visits to ?mypINI used to turn "header=Welcome" into "Welcome,i#k,..." on
// mypage's badge.
TEST(HostileSettingsWrites, SettingsFilesAreNeverAppendedTo)
{
    site s;
    const std::string page_settings = s.log("mypINI");
    write_file_bytes(page_settings, "header=Welcome"); // no line end: a record would join the value
    const std::string main_settings = s.file("pembrix.INI");
    const std::string main_before = read_file(main_settings);
    for (int visit = 0; visit < 3; ++visit) {
        process_result result = run_process(s.get(PEMBRIX_CGI_PATH, "mypINI"));
        EXPECT_EQ(classify_answer(result.out), answer_kind::error_badge);
        EXPECT_EQ(result.status, 1);
    }
    EXPECT_EQ(read_file(page_settings), "header=Welcome");

    // With the data directory beside the program, pembrix.INI is a log path.
    temp_dir beside;
    write_file_bytes(beside.file("pembrix.INI"), "datpath=" + beside.path() + "/\n" + all_time_counters);
    const std::string beside_before = read_file(beside.file("pembrix.INI"));
    for (const char* query : {"pembrix.INI", "pembrix.INI&x=1"}) {
        SCOPED_TRACE(query);
        process_result result = run_process(badge_request(beside.path(), query));
        EXPECT_EQ(classify_answer(result.out), answer_kind::error_badge);
    }
    EXPECT_EQ(read_file(beside.file("pembrix.INI")), beside_before);
    EXPECT_EQ(read_file(main_settings), main_before);
}

// The index directory's name as a page id: the error badge, and neither the
// directory nor anything in it is created, read into a badge or changed.
TEST(HostileIndexDirectory, NamedAsAPageGetsTheErrorBadge)
{
    for (const bool exists : {false, true}) {
        SCOPED_TRACE(exists ? "index directory with an index" : "no index directory");
        site s;
        if (exists) {
            fs::create_directory(s.data() + ".pembrix-index");
            write_file_bytes(s.data() + ".pembrix-index/mypage", "an index");
        }
        const tree_listing before = list_tree(s.root());
        for (const char* query : {".pembrix-index", ".Pembrix-Index", "%2Epembrix-index&x=1"}) {
            SCOPED_TRACE(query);
            process_result result = run_process(s.get(PEMBRIX_CGI_PATH, query));
            EXPECT_EQ(classify_answer(result.out), answer_kind::error_badge);
            EXPECT_EQ(result.status, 1);
        }
        EXPECT_EQ(list_tree(s.root()), before);
    }
}

// newpages=no: only pages whose log exists are counted; nothing is created
// for any other id. Without the setting, or with any other value, visitors
// create pages as before.
TEST(HostileNewPages, OnlyExistingPagesUnderNewpagesNo)
{
    struct row {
        const char* label;
        const char* setting; // line added to pembrix.INI
        bool fresh_page_created;
    };
    const row rows[] = {
        {"no setting", "", true},
        {"newpages=yes", "newpages=yes\n", true},
        {"newpages=no", "newpages=no\n", false},
        {"NEWPAGES=No", "NEWPAGES=No\n", false},
        {"newpages=", "newpages=\n", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        site s(std::string(all_time_counters) + r.setting);
        write_file_bytes(s.log("known"), std::string(8, '\x01'));
        // A page settings file cannot switch new pages back on.
        write_file_bytes(s.log("freINI"), "newpages=yes\r\n");

        process_result known = run_process(s.get(PEMBRIX_CGI_PATH, "known"));
        EXPECT_EQ(classify_answer(known.out), answer_kind::counter_badge);
        EXPECT_EQ(read_file(s.log("known")).size(), 12u);

        const tree_listing before = list_tree(s.root());
        process_result fresh = run_process(s.get(PEMBRIX_CGI_PATH, "fresh"));
        if (r.fresh_page_created) {
            EXPECT_EQ(classify_answer(fresh.out), answer_kind::counter_badge);
            EXPECT_EQ(read_file(s.log("fresh")).size(), 4u);
        } else {
            EXPECT_EQ(classify_answer(fresh.out), answer_kind::error_badge);
            EXPECT_EQ(fresh.status, 1);
            EXPECT_EQ(list_tree(s.root()), before);
        }
    }
}

// What a visitor or a careless owner may plant in the data directory: a link
// is never followed, a FIFO never waited on, and only ordinary files are read
// or appended; anything else answers as a log that cannot be opened does (a
// badge counting nothing, no record anywhere).
TEST(HostileDataDirectory, LinksAndFifosAreNeitherFollowedNorWaitedOn)
{
    temp_dir outside;
    const std::string victim = outside.file("victim");
    write_file_bytes(victim, std::string(8, '\x01'));
    write_file_bytes(outside.file("evil.INI"), "header=Defaced\r\n");

    struct row {
        const char* label;
        const char* page;
        std::function<int(const site&)> plant; // 0 on success
    };
    const row rows[] = {
        {"log linked outside", "linked",
         [&](const site& s) { return symlink(victim.c_str(), s.log("linked").c_str()); }},
        {"dangling link", "dangling",
         [&](const site& s) { return symlink(outside.file("created").c_str(), s.log("dangling").c_str()); }},
        {"log is a FIFO", "fifo", [](const site& s) { return mkfifo(s.log("fifo").c_str(), 0600); }},
        {"log is a directory", "dir", [](const site& s) { return mkdir(s.log("dir").c_str(), 0700); }},
        // pageX has its page settings in paINI.
        {"page settings linked outside", "pageX",
         [&](const site& s) { return symlink(outside.file("evil.INI").c_str(), s.log("paINI").c_str()); }},
        {"page settings are a FIFO", "pageX", [](const site& s) { return mkfifo(s.log("paINI").c_str(), 0600); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        site s;
        ASSERT_EQ(r.plant(s), 0);
        const tree_listing outside_before = list_tree(outside.path());
        process_options request = s.get(PEMBRIX_CGI_PATH, r.page);
        request.timeout_ms = 10000;
        process_result result = run_process(request);
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(list_tree(outside.path()), outside_before);
        // A planted log counts nothing; planted page settings are not read,
        // and the page's own log takes its hit.
        const bool planted_settings = std::string(r.page) == "pageX";
        const int32_t count = planted_settings ? 1 : 0;
        const int32_t counts[3] = {count, count, count};
        EXPECT_EQ(result.out, counter_badge_answer(all_time_counters, std::nullopt, counts));
    }
}

// A data directory so long that the page id would be cut off the hit log
// path would put every page into one shared log.
TEST(HostileDataDirectory, LogPathThatWouldBeCutIsRefused)
{
    // 200 characters of directories inside the scratch directory, then ids
    // that fit and ids that do not.
    temp_dir scratch;
    std::string data = scratch.path();
    while (data.size() < 200)
        data += "/dddddddddddddddddddd";
    fs::create_directories(data);
    data += "/";
    write_file_bytes(scratch.file("pembrix.INI"), "datpath=" + data + "\n" + all_time_counters);
    const size_t room = 255 - data.size();
    const std::string fits(room, 'a');
    const std::string too_long(room + 1, 'b');
    const std::string also_too_long(room + 20, 'b');

    const tree_listing before = list_tree(scratch.path());
    for (const std::string& id : {too_long, also_too_long}) {
        SCOPED_TRACE(id.size());
        process_result result = run_process(badge_request(scratch.path(), id));
        EXPECT_EQ(classify_answer(result.out), answer_kind::error_badge);
        EXPECT_EQ(result.status, 1);
    }
    EXPECT_EQ(list_tree(scratch.path()), before);

    process_result result = run_process(badge_request(scratch.path(), fits));
    EXPECT_EQ(classify_answer(result.out), answer_kind::counter_badge);
    EXPECT_EQ(read_file(data + fits).size(), 4u);
}

// A log of 4 GiB holds 2^30 records; its size does not fit 32 bits, and a
// 32-bit size of exactly 2^32 bytes read as 0 counted nothing, not even the
// request's own hit. The log is sparse: its records are zero (counting in no
// window) but for one real hit near its end.
TEST(HostileDataDirectory, LogOfFourGibibytesCountsLikeAnyOther)
{
    site s;
    const std::string log = s.log("huge");
    constexpr off_t four_gibibytes = off_t{1} << 32;
    {
        unique_fd fd(sys_open(log.c_str(), O_WRONLY | O_CREAT, 0700));
        ASSERT_TRUE(fd);
        ASSERT_EQ(sys_ftruncate(fd.get(), four_gibibytes - 8), 0);
        ASSERT_EQ(sys_lseek(fd.get(), 0, SEEK_END), four_gibibytes - 8);
        ASSERT_EQ(append_record(fd.get(), current_time() - 60), 0);
    }
    process_result result = run_process(s.get(PEMBRIX_CGI_PATH, "huge"));
    EXPECT_EQ(fs::file_size(log), static_cast<uintmax_t>(four_gibibytes));
    const int32_t counts[3] = {2, 2, 2};
    EXPECT_EQ(result.out, counter_badge_answer(all_time_counters, std::nullopt, counts));
}
