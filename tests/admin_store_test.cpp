// The hit logs as the owner's tool changes them: which files are pages, how
// pages are opened, created, appended to, repaired and reset, and that a
// reset while the counter appends loses no hit.
#include "admin/file_store.h"
#include "counter/request/page_paths.h"
#include "counter/store/hit_log.h"
#include "tests/support/process.h"
#include "tests/support/site.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string records_of(const std::vector<uint32_t>& times)
{
    return hit_log_bytes(times);
}

struct store_fixture {
    temp_dir dir;
    std::string data = dir.path() + "/data/";
    std::unique_ptr<file_store> store;
    store_fixture()
    {
        // The data directory must exist before file_store::open, so it is made first with mode
        // 0700; dir is declared above data because members are built in declaration order and data
        // reads dir.path().
        EXPECT_EQ(mkdir(data.c_str(), 0700), 0);
        std::string error;
        store = file_store::open(data, &error);
        EXPECT_TRUE(store) << error;
    }
    // Reads a page's whole log through open_page, sizing the buffer from size_bytes, and expects
    // one read call to fill it; on an open failure it returns an empty string after the
    // expectation has already failed.
    std::string read_records(const std::string& id)
    {
        std::string error;
        std::unique_ptr<record_reader> reader = store->open_page(id, &error);
        EXPECT_TRUE(reader) << error;
        if (!reader)
            return {};
        std::string bytes(reader->size_bytes(), '\0');
        EXPECT_EQ(reader->read(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()),
                  static_cast<int64_t>(bytes.size()));
        return bytes;
    }
};

} // namespace

TEST(FileStore, ListsPagesAndNamesForeignFiles)
{
    store_fixture f;
    // Records are 4 bytes each, so three records list as home:12, and an empty file still counts
    // as a page.
    write_file_bytes(f.data + "home", records_of({1, 2, 3}));
    write_file_bytes(f.data + "empty", "");
    // hINI must show up in neither list: it is neither a page nor foreign, and the same goes for
    // the two reserved directories made below.
    write_file_bytes(f.data + "hINI", "header=Home\n"); // the page settings of home
    ASSERT_EQ(symlink("home", (f.data + "link").c_str()), 0);
    ASSERT_EQ(mkfifo((f.data + "fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((f.data + "sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((f.data + ".pembrix-index").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((f.data + ".pembrix-backup").c_str(), 0700), 0);
    // A regular file under a reserved-looking name, a directory ending in INI, and names with a
    // colon, a control byte or a double dot all come back as foreign, each with a non-empty
    // reason.
    write_file_bytes(f.data + ".pembrix-spool", "x");
    ASSERT_EQ(mkdir((f.data + "dirINI").c_str(), 0700), 0);
    write_file_bytes(f.data + "a:b", "");
    write_file_bytes(f.data + "ctl\x01", "");
    write_file_bytes(f.data + "dot..dot", "");

    std::vector<page_listing_entry> pages;
    std::vector<foreign_entry> foreign;
    std::string error;
    ASSERT_TRUE(f.store->list(&pages, &foreign, &error)) << error;
    std::vector<std::string> ids;
    ids.reserve(pages.size());
    for (const page_listing_entry& page : pages)
        ids.push_back(page.id + ":" + std::to_string(page.log_bytes));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"empty:0", "home:12"}));
    std::vector<std::string> names;
    for (const foreign_entry& entry : foreign) {
        names.push_back(entry.name);
        EXPECT_FALSE(entry.reason.empty()) << entry.name;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".pembrix-spool", "a:b", "ctl\x01", "dirINI", "dot..dot", "fifo",
                                               "link", "sub"}));
}

TEST(FileStore, OpensOnlyPagesAndSaysWhyNot)
{
    store_fixture f;
    // Two 4-byte records plus a 2-byte torn tail give a 10-byte file; opening must not trim the
    // tail, which is checked by the final size after the loop.
    write_file_bytes(f.data + "home", records_of({1699999990, 1699999998}) + "\x01\x02");
    ASSERT_EQ(symlink("home", (f.data + "link").c_str()), 0);
    ASSERT_EQ(mkfifo((f.data + "fifo").c_str(), 0600), 0);
    struct row {
        std::string id;
        std::string error_part; // empty: opens
    };
    // Each row pairs an id with part of the refusal text; an empty part means the page must open.
    const std::vector<row> rows = {
        {"home", ""},
        {"nope", "no page 'nope'"},
        {"link", "is a symbolic link, not a hit log"},
        {"fifo", "is a FIFO, not a hit log"},
        {"../home", "is one the counter refuses"},
        {"homeINI", "is one the counter refuses"},
        {"", "is one the counter refuses"},
        {".pembrix-backup", "the counter's own directories"},
        {".PEMBRIX-INDEX", "the counter's own directories"},
        {std::string(80, 'x'), "longer than the counter's 79 bytes"},
        {std::string("a\0b", 3), "longer than the counter's 79 bytes"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.id);
        std::string error;
        std::unique_ptr<record_reader> reader = f.store->open_page(r.id, &error);
        if (r.error_part.empty()) {
            ASSERT_TRUE(reader) << error;
            EXPECT_EQ(reader->size_bytes(), 10u);
            // At now = 1700000000 the hits are 10 and 2 seconds old, so the 100-second window
            // counts both, the 5-second window counts one and the 0-second window counts none.
            const int32_t windows[3] = {100, 5, 0};
            int32_t counts[3] = {0, 0, 0};
            EXPECT_EQ(reader->count_windows(1700000000, windows, counts), 0);
            EXPECT_EQ(counts[0], 2);
            EXPECT_EQ(counts[1], 1);
            EXPECT_EQ(counts[2], 0);
            unsigned char block[16];
            // A read after count_windows must still return all 10 bytes, torn tail included, so
            // counting leaves the reader at the start.
            EXPECT_EQ(reader->read(block, sizeof block), 10) << "count_windows rewinds";
        } else {
            EXPECT_FALSE(reader);
            EXPECT_NE(error.find(r.error_part), std::string::npos) << error;
            // Errors are checked to be single-line, so each fits on one line of output.
            EXPECT_EQ(error.find('\n'), std::string::npos);
        }
    }
    EXPECT_EQ(read_file(f.data + "home").size(), 10u);
}

TEST(FileStore, TheBackupDirectoryIsNoPageOfTheCounter)
{
    // page_id_acceptable gives 0 for the backup directory name in any letter case and 1 for names
    // that merely resemble it.
    EXPECT_EQ(page_id_acceptable(".pembrix-backup"), 0);
    EXPECT_EQ(page_id_acceptable(".PEMBRIX-Backup"), 0);
    EXPECT_EQ(page_id_acceptable(".pembrix-backups"), 1);
    EXPECT_EQ(page_id_acceptable("pembrix-backup"), 1);
    EXPECT_TRUE(is_reserved_directory_name(".Pembrix-Backup"));
    EXPECT_FALSE(is_reserved_directory_name(".pembrix-backu"));
}

TEST(FileStore, CreatesAppendsAndRepairs)
{
    store_fixture f;
    std::string error;
    ASSERT_TRUE(f.store->create_page("new", &error)) << error;
    struct stat status {};
    ASSERT_EQ(stat((f.data + "new").c_str(), &status), 0);
    // A new page is an empty file with mode 0700.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(status.st_size, 0);
    // Creating a name that already exists fails instead of truncating the log.
    EXPECT_FALSE(f.store->create_page("new", &error));
    EXPECT_NE(error.find("exists already"), std::string::npos) << error;
    ASSERT_EQ(symlink("/etc/passwd", (f.data + "trap").c_str()), 0);
    // A name that is a symbolic link is refused, so creation never writes through it to the link's
    // target.
    EXPECT_FALSE(f.store->create_page("trap", &error));
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;

    std::unique_ptr<record_appender> appender = f.store->open_appender("new", &error);
    ASSERT_TRUE(appender) << error;
    const std::string bytes = records_of({10, 20, 30});
    // The count passed to append is in records, not bytes: 3 records here, 12 bytes.
    ASSERT_TRUE(appender->append(reinterpret_cast<const unsigned char*>(bytes.data()), 3, &error)) << error;
    EXPECT_EQ(f.read_records("new"), bytes);
    // An appender only opens an existing page; a missing one is not created.
    EXPECT_FALSE(f.store->open_appender("missing", &error));

    // A torn tail goes; a clean log stays as it is.
    write_file_bytes(f.data + "torn", records_of({1, 2}) + "\x05\x06\x07");
    repair_outcome outcome;
    ASSERT_TRUE(f.store->repair_page("torn", &outcome, &error)) << error;
    // Two records plus 3 stray bytes make 11 bytes; repair cuts back to the last whole record, 8.
    EXPECT_EQ(outcome.size_before, 11u);
    EXPECT_EQ(outcome.size_after, 8u);
    EXPECT_EQ(read_file(f.data + "torn"), records_of({1, 2}));
    ASSERT_TRUE(f.store->repair_page("torn", &outcome, &error)) << error;
    // Repairing an already whole log leaves its size unchanged.
    EXPECT_EQ(outcome.size_after, outcome.size_before);
}

TEST(FileStore, NewFilesBelongToTheDataDirectorysOwner)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only the superuser can give files away";
    store_fixture f;
    ASSERT_EQ(chown(f.data.c_str(), 4321, 4322), 0);
    std::string error;
    // The store is opened again after the chown, and the checks below expect the new page, the
    // reset log and the backup directory to carry that owner and group with mode 0700.
    f.store = file_store::open(f.data, &error);
    ASSERT_TRUE(f.store) << error;
    ASSERT_TRUE(f.store->create_page("page", &error)) << error;
    write_file_bytes(f.data + "old", records_of({1}));
    reset_outcome outcome;
    ASSERT_TRUE(f.store->reset_page("old", 0, &outcome, &error)) << error;
    for (const std::string& path : {f.data + "page", f.data + "old", f.data + ".pembrix-backup"}) {
        SCOPED_TRACE(path);
        struct stat status {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 4321u);
        EXPECT_EQ(status.st_gid, 4322u);
        EXPECT_EQ(status.st_mode & 0777, 0700u);
    }
}

TEST(FileStore, ResetKeepsTheOldLogAndStartsAnEmptyOne)
{
    store_fixture f;
    write_file_bytes(f.data + "home", records_of({1, 2, 3}));
    std::string error;
    reset_outcome first;
    ASSERT_TRUE(f.store->reset_page("home", 0, &first, &error)) << error;
    // kept_bytes is the size the old log had when it was set aside: 3 records, 12 bytes; no hit
    // arrived late.
    EXPECT_EQ(first.kept_bytes, 12u);
    EXPECT_EQ(first.late_records, 0u);
    EXPECT_EQ(read_file(f.data + "home"), "");
    const std::string backup_dir = f.data + ".pembrix-backup/";
    // The backup lives in .pembrix-backup under the page id followed by a dot.
    ASSERT_EQ(first.backup.rfind(backup_dir + "home.", 0), 0u) << first.backup;
    EXPECT_EQ(read_file(first.backup), records_of({1, 2, 3}));
    struct stat status {};
    ASSERT_EQ(stat(backup_dir.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    // A second reset in the same second gets a name of its own.
    write_file_bytes(f.data + "home", records_of({4}));
    reset_outcome second;
    ASSERT_TRUE(f.store->reset_page("home", 0, &second, &error)) << error;
    // Two resets within one second must not overwrite the first backup, so each gets a distinct
    // name.
    EXPECT_NE(second.backup, first.backup);
    EXPECT_EQ(read_file(second.backup), records_of({4}));
    EXPECT_EQ(read_file(first.backup), records_of({1, 2, 3}));
    // The backup directory cannot be something a visitor made.
    store_fixture g;
    write_file_bytes(g.data + ".pembrix-backup", "");
    write_file_bytes(g.data + "home", records_of({1}));
    // When the backup path is a plain file the reset fails and the page keeps its hits.
    EXPECT_FALSE(g.store->reset_page("home", 0, &second, &error));
    EXPECT_NE(error.find("not a directory"), std::string::npos) << error;
    EXPECT_EQ(read_file(g.data + "home"), records_of({1}));
    // Resetting a page that does not exist fails.
    EXPECT_FALSE(g.store->reset_page("nope", 0, &second, &error));
}

// A request that opened the log just before the reset appends just after it:
// its hit lands in the old file, and the grace period carries it over.
TEST(FileStore, ResetCarriesOverAHitThatReachesTheOldLogDuringTheGrace)
{
    store_fixture f;
    const std::string path = f.data + "home";
    write_file_bytes(path, records_of({1, 2}));
    // This descriptor is opened before the reset and stays on the old file, as a request already
    // in progress would.
    opened_hit_log slow = open_hit_log(path.c_str(), hit_log_access::append_existing);
    ASSERT_TRUE(slow.writable);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    reset_outcome outcome;
    std::string error;
    std::atomic<bool> done{false};
    bool ok = false;
    std::thread reset([&] {
        // A grace period of 1.0 keeps the reset running after the swap, so the late append below
        // falls inside it.
        ok = f.store->reset_page("home", 1.0, &outcome, &error);
        done = true;
    });
    // Once the new log is in place, the slow request appends to its old one.
    for (int i = 0; i < 2000; ++i) {
        struct stat now {};
        if (stat(path.c_str(), &now) == 0 && now.st_ino != before.st_ino)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // If the reset had already returned, the append would fall outside the grace and the test
    // could not show a carry-over.
    ASSERT_FALSE(done.load()) << "the reset ended before its grace period";
    ASSERT_EQ(append_record(slow.fd.get(), 77), 0);
    reset.join();
    ASSERT_TRUE(ok) << error;
    // kept_bytes stays at the two records present at the swap; the late record is counted
    // separately, copied into the new log and also left in the backup after them.
    EXPECT_EQ(outcome.kept_bytes, 8u);
    EXPECT_EQ(outcome.late_records, 1u);
    EXPECT_EQ(read_file(path), records_of({77}));
    EXPECT_EQ(read_file(outcome.backup), records_of({1, 2, 77}));
}

// Counter processes append all through a reset: every hit is in the new log
// or in the part of the backup that the reset kept, never in neither.
TEST(FileStore, ResetWhileTheCounterAppendsLosesNoHit)
{
    constexpr uint32_t appenders = 8, records_each = 3000;
    store_fixture f;
    const std::string path = f.data + "busy";
    std::vector<uint32_t> original;
    for (uint32_t i = 1; i <= 1000; ++i)
        original.push_back(i);
    write_file_bytes(path, records_of(original));
    int start[2];
    // Every child blocks reading this pipe; when the parent closes both ends the read sees end of
    // file and returns 0, releasing all children at once, while any other result counts as a
    // failure.
    ASSERT_EQ(pipe(start), 0);
    std::vector<pid_t> children;
    for (uint32_t worker = 0; worker < appenders; ++worker) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(start[1]);
            char ignored = 0;
            int failures = read(start[0], &ignored, 1) == 0 ? 0 : 1;
            for (uint32_t i = 0; i < records_each; ++i) {
                // As the counter under newpages=no: only an existing log.
                opened_hit_log log = open_hit_log(path.c_str(), hit_log_access::append_existing);
                // Values are unique: i stays below 65536, so worker 0, record 5 gives 65541, and
                // every value is above the original 1..1000.
                failures += !log.writable || append_record(log.fd.get(), (worker + 1) << 16 | i) != 0;
                // A short pause every 64 records spreads the appends so they run before, during
                // and after the reset.
                if (i % 64 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    close(start[0]);
    close(start[1]);
    // The 20 ms head start lets appends be under way when the reset begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reset_outcome outcome;
    std::string error;
    const bool ok = f.store->reset_page("busy", 0.3, &outcome, &error);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no request found the page missing";
    }
    ASSERT_TRUE(ok) << error;
    const std::vector<uint32_t> fresh = hit_times(read_file(path));
    const std::vector<uint32_t> backup = hit_times(read_file(outcome.backup));
    // The backup must hold at least kept_bytes; only that prefix is counted, because late records
    // past it were already copied into the new log.
    ASSERT_GE(backup.size() * 4, outcome.kept_bytes);
    const std::vector<uint32_t> kept(backup.begin(), backup.begin() + static_cast<ptrdiff_t>(outcome.kept_bytes / 4));
    std::multiset<uint32_t> all(kept.begin(), kept.end());
    all.insert(fresh.begin(), fresh.end());
    std::multiset<uint32_t> expected(original.begin(), original.end());
    for (uint32_t worker = 0; worker < appenders; ++worker) {
        for (uint32_t i = 0; i < records_each; ++i)
            expected.insert((worker + 1) << 16 | i);
    }
    // The multisets compare each hit once: a hit counted in both places or in neither makes them
    // differ.
    EXPECT_EQ(all, expected) << "each hit once: in the kept backup or in the new log";
    // The 1000 original records must open the kept part in their first order.
    EXPECT_TRUE(std::equal(original.begin(), original.end(), kept.begin()));
    // The split between kept, fresh and late records is recorded in the test output for
    // inspection; it varies from run to run.
    RecordProperty("kept", static_cast<int>(kept.size()));
    RecordProperty("fresh", static_cast<int>(fresh.size()));
    RecordProperty("late", static_cast<int>(outcome.late_records));
}
