// pembrix-admin run as a program, as an owner runs it: every command's
// output byte for byte on logs whose answers are known, the errors (one line
// on standard error, a non-zero status, nothing changed), the progress bar
// (on a terminal only) and the files it writes. Run in Prague and in UTC.
#include "admin/local_periods.h"
#include "tests/support/process.h"
#include "tests/support/site.h"

#include <cstdlib>
#include <fcntl.h>
#include <gd.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Raw hit-log bytes for these times. Eight times give the 32 log bytes the pages table shows, four
// bytes a record.
std::string records_of(const std::vector<uint32_t>& times)
{
    return hit_log_bytes(times);
}

// Noon UTC, so that days, weeks and months are the same in every zone tried.
constexpr uint32_t mar_4_2024 = 1709553600;  // Monday 2024-03-04 12:00 UTC
// Seconds in a day; mar_4_2024 + 28 * day is Monday 1 April.
constexpr uint32_t day = 86400;

// A throwaway site: a temporary directory holding a data directory and a settings file whose
// datpath points at it. The settings define three windows of 86400, 604800 and 999999999 seconds,
// labelled Today, This week and Total; the quotes let a label hold a space. extra_settings is
// appended, so a test can add lines.
class admin_site_fixture {
public:
    explicit admin_site_fixture(const std::string& extra_settings = "")
    {
        // The temporary directory is new, so making the data directory must succeed; the mode 0700
        // gives access to the owner alone.
        EXPECT_EQ(mkdir(data().c_str(), 0700), 0);
        write_file_bytes(settings(), "datpath=" + data() + "\ncou1=Today 86400 5 000000 800000\n"
                                     "cou2=\"This week\" 604800 5 000000 800000\n"
                                     "cou3=Total 999999999 6 000080 800000\n" + extra_settings);
    }
    std::string settings() const { return dir_.file("pembrix.INI"); }
    // Ends in a slash, as datpath is written, so callers append page names directly and the
    // program's messages quote the directory with it.
    std::string data() const { return dir_.path() + "/data/"; }
    std::string root() const { return dir_.path(); }
    std::string file(const std::string& name) const { return dir_.file(name); }

    // Runs the admin program on this site's settings, with the given arguments after them. The
    // environment holds only TZ, taken from the test's own TZ or UTC when unset, and PATH. So
    // program and test agree on the zone, and no other variable of the caller can change the
    // output.
    process_result run(std::vector<std::string> args, const std::string& working_directory = "") const
    {
        process_options options;
        options.argv = {PEMBRIX_ADMIN_PATH, "--settings", settings()};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        const char* tz = std::getenv("TZ");
        options.env = {{"TZ", tz != nullptr ? tz : "UTC"}, {"PATH", "/usr/bin:/bin"}};
        options.working_directory = working_directory;
        return run_process(options);
    }

private:
    temp_dir dir_;
};

// Arguments joined by spaces, with a trailing one, for SCOPED_TRACE.
std::string joined(const std::vector<std::string>& args)
{
    std::string text;
    for (const std::string& arg : args)
        text += arg + " ";
    return text;
}

// Five hits on Monday 4 March, two on Tuesday, one on 1 April, 2024.
std::vector<uint32_t> known_times()
{
    // Ascending times at noon UTC plus a few minutes, so each falls on the same date in UTC and in
    // Prague.
    return {mar_4_2024,       mar_4_2024 + 60,  mar_4_2024 + 120, mar_4_2024 + 180, mar_4_2024 + 240,
            mar_4_2024 + day, mar_4_2024 + day + 1, mar_4_2024 + 28 * day};
}

} // namespace

TEST(AdminCommand, OutputsOfEachCommand)
{
    admin_site_fixture site;
    write_file_bytes(site.data() + "home", records_of(known_times()));
    write_file_bytes(site.data() + "zero", "");
    // The newest record; the last-hit columns and the second month's start are derived from it.
    const uint32_t last = mar_4_2024 + 28 * day;
    // The text table shows only the first 19 characters of this ISO text, while CSV and JSON carry
    // all of it.
    const std::string last_iso = iso_time(last);
    // Each row holds the arguments after --settings and the exact standard output. History lists
    // only periods with hits, and weeks begin on Monday, so by week gives 2024-03-04 with 5 + 2 =
    // 7 and 2024-04-01 with 1. --since and --until take a whole day or @seconds, both ends
    // included: @+120 to @+180 catches the hits at +120 and +180, so 2. The JSON starts come from
    // period_containing, matching the local zone.
    struct row {
        std::vector<std::string> args;
        std::string out;
    };
    // Today and This week expect 0 because the run comes more than a week after the last hit on 1
    // April 2024; only Total, 999999999 seconds, reaches back. --sort total puts the larger total
    // first and --reverse puts it last. A page never hit shows "never" in text, an empty field and
    // 0 in CSV, and null in JSON.
    const std::vector<row> rows = {
        {{"pages"},
         "page  total  Today  This week  Total  last hit             log bytes\n"
         "home      8      0          0      8  " + last_iso.substr(0, 19) + "         32\n"
         "zero      0      0          0      0  never                        0\n"},
        {{"pages", "--format", "csv", "--sort", "total", "--reverse"},
         "page,total,window1,window2,window3,window1_seconds,window2_seconds,window3_seconds,last_hit,last_hit_iso,"
         "log_bytes\n"
         "zero,0,0,0,0,86400,604800,999999999,0,,0\n"
         "home,8,0,0,8,86400,604800,999999999," + std::to_string(last) + "," + last_iso + ",32\n"},
        {{"pages", "--format", "json", "--sort", "total"},
         "[\n{\"page\":\"home\",\"total\":8,\"windows\":[{\"label\":\"Today\",\"seconds\":86400,\"hits\":0},"
         "{\"label\":\"This week\",\"seconds\":604800,\"hits\":0},{\"label\":\"Total\",\"seconds\":999999999,"
         "\"hits\":8}],\"last_hit\":" + std::to_string(last) + ",\"last_hit_iso\":\"" + last_iso +
             "\",\"log_bytes\":32},\n"
         "{\"page\":\"zero\",\"total\":0,\"windows\":[{\"label\":\"Today\",\"seconds\":86400,\"hits\":0},"
         "{\"label\":\"This week\",\"seconds\":604800,\"hits\":0},{\"label\":\"Total\",\"seconds\":999999999,"
         "\"hits\":0}],\"last_hit\":null,\"last_hit_iso\":null,\"log_bytes\":0}\n]\n"},
        {{"stats", "home", "--window", "2000000000", "--window", "1"},
         // A window longer than the time since 1970 counts nothing, as on the badge.
         "window        seconds  hits\n"
         "Today           86400     0\n"
         "This week      604800     0\n"
         "Total       999999999     8\n"
         "--window   2000000000     0\n"
         "--window            1     0\n"
         "total                     8\n"},
        {{"stats", "home", "--format", "csv"},
         "window,seconds,hits\nToday,86400,0\nThis week,604800,0\nTotal,999999999,8\ntotal,,8\n"},
        {{"history", "home", "--by", "day", "--format", "csv"}, "day,hits\n2024-03-04,5\n2024-03-05,2\n2024-04-01,1\n"},
        {{"history", "home", "--by", "week", "--format", "csv"}, "week,hits\n2024-03-04,7\n2024-04-01,1\n"},
        {{"history", "home", "--by", "month", "--format", "csv"}, "month,hits\n2024-03,7\n2024-04,1\n"},
        {{"history", "home", "--by", "day", "--since", "2024-03-05", "--until", "2024-03-05", "--format", "csv"},
         "day,hits\n2024-03-05,2\n"},
        {{"history", "home", "--by", "day", "--since", "@" + std::to_string(mar_4_2024 + 120), "--until",
          "@" + std::to_string(mar_4_2024 + 180), "--format", "csv"},
         "day,hits\n2024-03-04,2\n"},
        {{"history", "home", "--by", "month"}, "month    hits\n2024-03     7\n2024-04     1\ntotal       8\n"},
        {{"history", "home", "--by", "month", "--format", "json"},
         "{\"page\":\"home\",\"by\":\"month\",\"zone\":\"" + std::string(std::getenv("TZ") ? std::getenv("TZ") : "UTC") +
             "\",\"total\":8,\"periods\":[\n{\"period\":\"2024-03\",\"start\":" +
             std::to_string(period_containing(mar_4_2024, period_unit::month).start) + ",\"hits\":7},\n"
             "{\"period\":\"2024-04\",\"start\":" +
             std::to_string(period_containing(last, period_unit::month).start) + ",\"hits\":1}\n]}\n"},
        {{"history", "zero", "--by", "day", "--format", "csv"}, "day,hits\n"},
        {{"export", "home", "--format", "csv"},
         [&] {
             // Export lists every record in log order, one line each: its seconds and its ISO
             // text. jsonl carries the same pair per line, and the log format gives back the exact
             // log bytes.
             std::string out = "time,iso\n";
             for (uint32_t t : known_times())
                 out += std::to_string(t) + "," + iso_time(t) + "\n";
             return out;
         }()},
        {{"export", "home", "--format", "jsonl"},
         [&] {
             std::string out;
             for (uint32_t t : known_times())
                 out += "{\"time\":" + std::to_string(t) + ",\"iso\":\"" + iso_time(t) + "\"}\n";
             return out;
         }()},
        {{"export", "home", "--format", "log"}, records_of(known_times())},
        {{"verify"}, "verify: 2 pages, no problems\n"},
    };
    // A snapshot of every file under the site, compared after all rows, shows that none of these
    // commands writes anything.
    const tree_listing before = list_tree(site.root());
    for (const row& r : rows) {
        SCOPED_TRACE(joined(r.args));
        const process_result result = site.run(r.args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, r.out);
    }
    EXPECT_EQ(list_tree(site.root()), before) << "reading commands change nothing";
}

TEST(AdminCommand, BadInputGetsOneLineAndChangesNothing)
{
    admin_site_fixture site;
    write_file_bytes(site.data() + "home", records_of(known_times()));
    write_file_bytes(site.file("bad.csv"), "time\n1700000000\nnot a time\n");
    write_file_bytes(site.file("future.csv"), "1700000000\n4000000000\n");
    write_file_bytes(site.file("future.log"), records_of({5, 4000000000u}));
    struct row {
        std::vector<std::string> args;
        int status;
        std::string message_part;
    };
    // Each row holds the arguments, the expected exit status and a piece of the single error line.
    // 2999-01-01 is past early 2106, the end of 32-bit seconds since 1970 that record times use
    // here, while 2100-01-01 fits but lies in the future. By day since 2000-01-01 would be over
    // 8000 bars, beyond the 2000 the message names.
    const std::vector<row> rows = {
        {{"stats", "nope"}, 1, "no page 'nope'"},
        {{"history", "nope", "--by", "day"}, 1, "no page 'nope'"},
        {{"export", "nope"}, 1, "no page 'nope'"},
        {{"stats", "../etc/passwd"}, 1, "is one the counter refuses"},
        {{"history", "home", "--by", "day", "--since", "2024-02-30"}, 2, "no such date or time '2024-02-30'"},
        {{"history", "home", "--by", "day", "--until", "March"}, 2, "malformed date 'March'"},
        {{"history", "home", "--by", "day", "--since", "2024-03-05", "--until", "2024-03-04"}, 1,
         "--since lies after --until"},
        {{"history", "home", "--by", "fortnight"}, 2, "fortnight not in"},
        {{"history", "home"}, 2, "--by is required"},
        {{"pages", "--format", "xml"}, 2, "xml not in"},
        {{"frobnicate"}, 2, "A subcommand is required"},
        {{}, 2, "subcommand"},
        {{"import", "home", site.file("missing.csv")}, 1, "cannot open"},
        {{"import", "home", site.file("bad.csv")}, 1, "line 3: 'not a time' is not a time"},
        {{"import", "home", site.file("future.csv")}, 1, "line 2: "},
        {{"import", "home", site.file("future.log")}, 1, "records in the future"},
        {{"import", "home", site.root()}, 1, "is not an ordinary file"},
        {{"import", "nope", site.file("bad.csv")}, 1, "no page 'nope'"},
        {{"import", "home"}, 2, "needs a FILE"},
        {{"import", "home", "--start", "5"}, 2, "requires --at"},
        {{"import", "home", "--start", "0", "--at", "2024-01-01"}, 2, "--start"},
        {{"import", "home", "--start", "5", "--at", "2100-01-01"}, 1, "lies in the future"},
        {{"import", "home", "--start", "5", "--at", "2999-01-01"}, 2, "lies outside the times a hit log can hold"},
        {{"create", "home"}, 1, "exists already"},
        {{"create", "bad:id"}, 1, "is one the counter refuses"},
        {{"reset", "nope"}, 1, "no page 'nope'"},
        {{"repair", "nope"}, 1, "no page 'nope'"},
        {{"chart", "home", "--by", "day", "--out", site.file("chart.gif")}, 1, "must end in .png or .svg"},
        {{"chart", "home", "--by", "hour", "--out", site.file("chart.png")}, 2, "hour not in"},
        {{"chart", "home", "--by", "day", "--since", "2000-01-01", "--out", site.file("c.png")}, 1,
         "more than 2000 bars"},
    };
    const tree_listing before = list_tree(site.root());
    for (const row& r : rows) {
        SCOPED_TRACE(joined(r.args));
        const process_result result = site.run(r.args);
        EXPECT_EQ(result.status, r.status) << result.err;
        EXPECT_EQ(result.out, "");
        ASSERT_FALSE(result.err.empty());
        // rfind at 0 is a prefix test: every message starts with the program name.
        EXPECT_EQ(result.err.rfind("pembrix-admin: ", 0), 0u) << result.err;
        // The first newline is the last byte, so the message is exactly one terminated line.
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
        EXPECT_NE(result.err.find(r.message_part), std::string::npos) << result.err;
    }
    // Nothing under the site changes, refused imports, creates, resets and repairs included.
    EXPECT_EQ(list_tree(site.root()), before) << "a refused command changes nothing";
}

TEST(AdminCommand, SettingsThatCannotBeUsed)
{
    admin_site_fixture site;
    process_options options;
    // Built by hand to name a settings file that is not there; the message ends with the system's
    // error text.
    options.argv = {PEMBRIX_ADMIN_PATH, "--settings", site.file("missing.INI"), "pages"};
    options.env = {{"TZ", "UTC"}};
    process_result result = run_process(options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "pembrix-admin: cannot open the settings file " + site.file("missing.INI") +
                              ": No such file or directory\n");
    // A data directory that is not there.
    write_file_bytes(site.file("elsewhere.INI"), "datpath=" + site.file("nowhere/") + "\n");
    options.argv = {PEMBRIX_ADMIN_PATH, "--settings", site.file("elsewhere.INI"), "pages"};
    result = run_process(options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "pembrix-admin: cannot open the data directory " + site.file("nowhere/") +
                              ": No such file or directory\n");
}

TEST(AdminCommand, AnotherStoreIsRefusedClearly)
{
    // A store other than the data directory must give status 1, no output and a single line on
    // standard error.
    admin_site_fixture site("store=redis://127.0.0.1:6379\n");
    const process_result result = site.run({"pages"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("does not support it yet"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1);
}

TEST(AdminCommand, HelpAndVersion)
{
    admin_site_fixture site;
    // Help goes to standard output with status 0, both for the program and for a subcommand, and
    // the history help names its --since option.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"history", "--help"}}) {
        const process_result result = site.run(args);
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.out.find("Usage:"), std::string::npos) << result.out;
        EXPECT_EQ(result.err, "");
    }
    EXPECT_NE(site.run({"history", "--help"}).out.find("--since"), std::string::npos);
    EXPECT_EQ(site.run({"--version"}).out, "pembrix-admin 0.1.0\n");
}

TEST(AdminCommand, ImportsChangeWhatTheyShouldAndRoundTrip)
{
    admin_site_fixture site;
    write_file_bytes(site.data() + "home", records_of(known_times()));
    write_file_bytes(site.data() + "copy", "");
    write_file_bytes(site.data() + "raw", "");
    // Export as CSV, import into another page: the same records.
    const process_result exported = site.run({"export", "home"});
    ASSERT_EQ(exported.status, 0);
    write_file_bytes(site.file("home.csv"), exported.out);
    process_result imported = site.run({"import", "copy", site.file("home.csv")});
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(imported.out, "imported 8 hits into 'copy' (" + iso_time(mar_4_2024) + " to " +
                                iso_time(mar_4_2024 + 28 * day) + "); its log now holds 8 hits\n");
    EXPECT_EQ(read_file(site.data() + "copy"), records_of(known_times()));
    // A hit log with a torn tail imports its whole records, saying so.
    write_file_bytes(site.file("other.log"), records_of({100, 200}) + "\x01");
    imported = site.run({"import", "raw", site.file("other.log")});
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_NE(imported.err.find("torn record of 1 bytes"), std::string::npos) << imported.err;
    EXPECT_EQ(read_file(site.data() + "raw"), records_of({100, 200}));
    // A text file forced to be read as a log.
    write_file_bytes(site.file("four.txt"), "ABCD");
    // --format log takes the four text bytes as one raw record, appended after the two already in
    // raw.
    imported = site.run({"import", "raw", site.file("four.txt"), "--format", "log"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(read_file(site.data() + "raw"), records_of({100, 200}) + "ABCD");

    // A starting count: N records of one date, counted in the windows that reach it.
    const process_result started = site.run({"import", "home", "--start", "12345", "--at", "2020-01-01"});
    ASSERT_EQ(started.status, 0) << started.err;
    typed_moment at;
    std::string error;
    // The expected moment is parsed as the program parses it, under the same TZ.
    ASSERT_TRUE(parse_moment("2020-01-01", &at, &error));
    EXPECT_EQ(started.out, "added 12,345 hits dated " + iso_time(at.time) +
                               " to 'home'; its log now holds 12,353 hits; the badge counts them in Total\n");
    const std::vector<uint32_t> times = hit_times(read_file(site.data() + "home"));
    ASSERT_EQ(times.size(), 12353u);
    // Indexes 0 to 7 hold the original hits; every later one must be the new moment.
    for (size_t i = 8; i < times.size(); ++i)
        ASSERT_EQ(times[i], at.time);
    EXPECT_NE(site.run({"stats", "home"}).out.find("Total      999999999  12353"), std::string::npos);
}

TEST(AdminCommand, CreateResetVerifyRepair)
{
    admin_site_fixture site;
    process_result result = site.run({"create", "fresh"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "created page 'fresh' in " + site.data() + "\n");
    struct stat status {};
    ASSERT_EQ(stat((site.data() + "fresh").c_str(), &status), 0);
    // The new page gets permission bits 0700.
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    write_file_bytes(site.data() + "home", records_of({10, 20, 30}));
    result = site.run({"reset", "home", "--grace", "0"});
    ASSERT_EQ(result.status, 0) << result.err;
    // Only the prefix of the backup name is checked: the directory .pembrix-backup, then the page
    // id and a dot.
    const std::string prefix = "reset 'home': its 3 hits are kept in " + site.data() + ".pembrix-backup/home.";
    EXPECT_EQ(result.out.rfind(prefix, 0), 0u) << result.out;
    EXPECT_EQ(read_file(site.data() + "home"), "");

    // Faults of each kind, and a file that does not belong.
    const uint32_t future = 4000000000u;
    // Two whole records and two bytes of a third, which make a torn tail of 2 bytes.
    write_file_bytes(site.data() + "torn", records_of({1, 2}) + "\x09\x09");
    // Out of order twice: 40 after 50 at record 1, counting from 0, and 0 after the future time at
    // record 4. There is also one future record and one of time 0.
    write_file_bytes(site.data() + "odd", records_of({50, 40, 60, future, 0}));
    // A symbolic link in the data directory is reported as foreign and not read as a page.
    ASSERT_EQ(symlink("/etc/passwd", (site.data() + "sneaky").c_str()), 0);
    result = site.run({"verify"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              "'odd': 1 records in the future, the latest " + iso_time(future) +
                  " (the badge counts them until then)\n"
                  "'odd': 1 records of time 0 (no clock gives them: overwritten?)\n"
                  "'odd': 2 records older than the one before them, the first at record 1 (imports and clock "
                  "changes do this; the counter does not mind)\n"
                  "'torn': torn tail of 2 bytes after 2 records ('pembrix-admin repair' drops it)\n"
                  "foreign: 'sneaky' in " + site.data() + " is a symbolic link (the counter neither reads nor writes it)\n"
                  "verify: 4 pages, 4 problems\n");
    // Verifying one named page reports on that page alone, so the faults elsewhere leave status 0.
    result = site.run({"verify", "fresh"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "verify: 1 page, no problems\n");

    // Repair drops the torn bytes and keeps the whole records.
    result = site.run({"repair", "torn"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "repaired 'torn': dropped a torn tail of 2 bytes; 2 records remain\n");
    EXPECT_EQ(read_file(site.data() + "torn"), records_of({1, 2}));
    // With no torn tail, repair leaves the file as it was, says so, and then reports the page's
    // other faults.
    result = site.run({"repair", "odd"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.rfind("'odd' has no torn tail: nothing to drop\n'odd': 1 records in the future", 0), 0u)
        << result.out;
    EXPECT_EQ(read_file(site.data() + "odd"), records_of({50, 40, 60, future, 0}));
}

TEST(AdminCommand, ProgressBarOnATerminalOnly)
{
    admin_site_fixture site;
    // Two million records, eight million bytes of log, all on one day.
    std::vector<uint32_t> many(2000000, mar_4_2024);
    write_file_bytes(site.data() + "big", records_of(many));
    // Standard error a pipe: nothing but the output.
    const process_result piped = site.run({"history", "big", "--by", "day", "--format", "csv"});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.out, "day,hits\n2024-03-04,2000000\n");
    // Standard error a terminal (script(1) gives the program a pty): the bar
    // is drawn there, and standard output, a file, holds only the output.
    const char* tz = std::getenv("TZ");
    // The shell inside script sends standard output to big.csv, so only standard error reaches the
    // terminal, and script copies that to its own output.
    const std::string command = std::string("TZ=") + (tz != nullptr ? tz : "UTC") + " " + PEMBRIX_ADMIN_PATH +
                                " --settings " + site.settings() + " export big > " + site.file("big.csv");
    process_options options;
    // -q drops script's own start and end lines, -e passes on the child's exit status, -c runs the
    // command, and the typescript goes to /dev/null.
    options.argv = {"/usr/bin/script", "-q", "-e", "-c", command, "/dev/null"};
    options.env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "dumb"}};
    const process_result shown = run_process(options);
    ASSERT_EQ(shown.status, 0) << shown.err << shown.out;
    // The bar names the command and the page, and reaches 100%.
    EXPECT_NE(shown.out.find("export big ["), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("100% "), std::string::npos) << shown.out;
    const std::string csv = read_file(site.file("big.csv"));
    EXPECT_EQ(csv.rfind("time,iso\n", 0), 0u);
    // The header is 9 bytes; each record is a 10-digit time, a comma, the ISO text and a newline.
    EXPECT_EQ(csv.size(), 9 + many.size() * (10 + 1 + iso_time_length + 1));
    // No carriage return from the bar reaches the file.
    EXPECT_EQ(csv.find('\r'), std::string::npos);
}

TEST(AdminCommand, ChartsAndReportFiles)
{
    admin_site_fixture site;
    write_file_bytes(site.data() + "home", records_of(known_times()));
    // A page id holding markup, so the report must show it escaped.
    write_file_bytes(site.data() + "<b>x", records_of({mar_4_2024}));
    process_result result = site.run({"chart", "home", "--by", "day", "--out", site.file("home.png")});
    ASSERT_EQ(result.status, 0) << result.err;
    // By day from 4 March to 1 April inclusive is 29 bars, days without hits included.
    EXPECT_NE(result.out.find("29 bars: hits per day, 2024-03-04 to 2024-04-01: 8 in all"), std::string::npos)
        << result.out;
    std::string png = read_file(site.file("home.png"));
    const std::unique_ptr<gdImage, void (*)(gdImagePtr)> image(
        gdImageCreateFromPngPtr(static_cast<int>(png.size()), png.data()), gdImageDestroy);
    ASSERT_TRUE(image);
    EXPECT_EQ(gdImageSX(image.get()), 800);
    result = site.run({"chart", "home", "--by", "week", "--out", site.file("home.svg")});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string svg = read_file(site.file("home.svg"));
    // By week, the week of 4 March holds 7, the weeks of 11, 18 and 25 March hold 0, and the week
    // of 1 April holds 1.
    EXPECT_NE(svg.find("data-value=\"7\""), std::string::npos);
    EXPECT_NE(svg.find("data-value=\"0\""), std::string::npos) << "the empty weeks between are bars too";

    // A report directory: index.html plus one PNG chart for each of the two pages, referred to by
    // relative names.
    result = site.run({"report", "--out", site.file("report"), "--by", "week", "--since", "2024-03-01", "--until",
                       "2024-04-30"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string html = read_file(site.file("report/index.html"));
    // The <b>x page id must appear escaped and never as markup.
    EXPECT_NE(html.find("&lt;b&gt;x"), std::string::npos);
    EXPECT_EQ(html.find("<b>x"), std::string::npos);
    EXPECT_NE(html.find("<img src=\"chart-1.png\""), std::string::npos);
    EXPECT_NE(html.find("<img src=\"chart-2.png\""), std::string::npos);
    for (const char* name : {"report/chart-1.png", "report/chart-2.png"}) {
        std::string bytes = read_file(site.file(name));
        const std::unique_ptr<gdImage, void (*)(gdImagePtr)> chart(
            gdImageCreateFromPngPtr(static_cast<int>(bytes.size()), bytes.data()), gdImageDestroy);
        EXPECT_TRUE(chart) << name;
    }
}
