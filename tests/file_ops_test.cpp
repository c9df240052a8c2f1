/*
 * Exercises the file helpers of util/file_ops.h against a real directory. The FileOps fixture
 * makes a fresh temporary directory the current one for every test and restores the previous one
 * afterwards, so relative names and the absolute paths built by path() reach the same files. Small
 * helpers create files with given bytes, read them back and set modification times. The tests
 * check return codes together with what is left on disk, including what failed calls must leave
 * untouched, and tables cover permission bits under a fixed umask, drive letters and packed date
 * and time fields.
 */
#include "util/file_ops.h"
#include "util/date_time.h"
#include "platform/sys_io.h"

#include "tests/support/process.h"

#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Every test works in a fresh directory that is also the current directory,
// since several operations look names up there.
class FileOps : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The old working directory is saved first so TearDown can return to it; if getcwd fails,
        // the ASSERT ends SetUp and the test body is skipped.
        ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
    // Without this chdir the process would stay inside a directory that temp_dir may remove, and
    // later tests would resolve relative names against it.
    void TearDown() override { ASSERT_EQ(chdir(previous_), 0); }

    std::string path(const std::string& name) const { return dir_.file(name); }
    bool exists(const std::string& name) const { return path_exists(path(name)); }
    std::string contents(const std::string& name) const { return read_file(path(name)); }
    void make(const std::string& name, const std::string& bytes = "x") const { write_file_bytes(path(name), bytes); }
    void set_mtime(const std::string& name, time_t when) const
    {
        // The first entry sets the access time and the second the modification time; both get the
        // same whole second with no nanoseconds.
        struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path(name).c_str(), times, 0), 0);
    }

private:
    temp_dir dir_;
    // getcwd returns null for a longer path than this buffer holds, which fails SetUp instead of
    // truncating the path.
    char previous_[4096]{};
};

// Builds length bytes cycling through the residues mod 251, so the pattern repeats every 251 bytes
// and never lines up with a 1024-byte block; for example i = 36 gives 252 % 251 = 1.
std::string bytes_of_length(size_t length)
{
    std::string bytes;
    for (size_t i = 0; i < length; ++i)
        bytes += static_cast<char>(i * 7 % 251);
    return bytes;
}

} // namespace

TEST_F(FileOps, FileQueries)
{
    // A missing file reports size 0, the same as an empty one, so file_size alone cannot tell the
    // two apart.
    EXPECT_EQ(file_size(path("missing").c_str()), 0u);
    EXPECT_EQ(file_exists(path("missing").c_str()), 0);
    make("twelve", "twelve bytes");
    EXPECT_EQ(file_size(path("twelve").c_str()), 12u);
    EXPECT_EQ(file_exists(path("twelve").c_str()), 1);
}

TEST_F(FileOps, CopyReplacesDestinationWithExactlyTheSource)
{
    // Sizes around the 1024-byte block, and a destination longer than each.
    for (size_t length : {0u, 1u, 1024u, 3000u}) {
        SCOPED_TRACE(length);
        make("src", bytes_of_length(length));
        // The destination starts longer than every source, so any trailing 'L' left after the copy
        // makes the comparison below fail.
        make("dst", std::string(5000, 'L'));
        EXPECT_EQ(copy_file(path("src").c_str(), path("dst").c_str()), 1);
        EXPECT_EQ(contents("dst"), contents("src"));
    }
}

TEST_F(FileOps, CopyCreatesOnlyTheLastMissingDirectory)
{
    make("src", "data");
    EXPECT_EQ(copy_file("src", "new/dst"), 1);
    EXPECT_EQ(contents("new/dst"), "data");
    // Only one missing level is created: "new" appears for new/dst, while one/two/dst fails and
    // creates nothing at all.
    EXPECT_EQ(copy_file("src", "one/two/dst"), 0);
    EXPECT_FALSE(exists("one"));
}

TEST_F(FileOps, FailedCopiesLeaveNoDestinationAndNeverHarmTheSource)
{
    EXPECT_EQ(copy_file("missing", "dst"), 0);
    EXPECT_FALSE(exists("dst"));

    // A directory opens but cannot be read: the half-made destination goes.
    ASSERT_EQ(mkdir(path("adir").c_str(), 0700), 0);
    EXPECT_EQ(copy_file("adir", "dst"), 0);
    EXPECT_FALSE(exists("dst"));

    // Copying or moving a file onto itself must not empty or delete it.
    make("same", "keep");
    // The same file is named once relatively and once by absolute path, so detecting the self-copy
    // cannot rest on comparing the two strings.
    EXPECT_EQ(copy_file("same", path("same").c_str()), 0);
    EXPECT_EQ(move_file("same", "./same"), 0);
    EXPECT_EQ(contents("same"), "keep");
}

TEST_F(FileOps, MoveCopiesThenDeletesTheSource)
{
    make("src", "moved");
    EXPECT_EQ(move_file("src", "dst"), 1);
    EXPECT_FALSE(exists("src"));
    EXPECT_EQ(contents("dst"), "moved");
    // The source is already gone, so the move fails and must not create the destination.
    EXPECT_EQ(move_file("src", "other"), 0);
    EXPECT_FALSE(exists("other"));
}

TEST_F(FileOps, DeleteFile)
{
    make("f");
    EXPECT_EQ(delete_file("f"), 1);
    EXPECT_FALSE(exists("f"));
    EXPECT_EQ(delete_file("f"), 0);
}

TEST_F(FileOps, CreatedFilesGetTheirPermissionBitsUnderTheUmask)
{
    // Umask 022 clears group and other write bits. Copied files come out 0755, and the rest 0700,
    // which the umask leaves unchanged.
    mode_t previous = umask(022);
    make("src");
    copy_file("src", "copied");
    write_file("written", "x", 1);
    ensure_file("ensured");
    append_line_to_file("appended_line", "x");
    append_string_to_file("appended_string", "x");
    append_to_file("appended_bytes", "x", 1);
    // The old umask is restored before any ASSERT below can return early from the test.
    umask(previous);

    struct row {
        const char* name;
        mode_t bits;
    };
    const row rows[] = {{"copied", 0755},         {"written", 0700},         {"ensured", 0700},
                        {"appended_line", 0700}, {"appended_string", 0700}, {"appended_bytes", 0700}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        struct stat status {};
        ASSERT_EQ(stat(path(r.name).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, r.bits);
    }
}

TEST_F(FileOps, MatchingFilesAreCountedAndDeletedWhereThePatternSays)
{
    ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
    for (const char* name : {"sub/a.log", "sub/b.log", "sub/c.txt", "a.log", "c.log"})
        make(name);

    EXPECT_EQ(count_matching_files("sub/*.log"), 2);
    // Only the current directory is searched, so the two .log files in sub/ are not counted here.
    EXPECT_EQ(count_matching_files("*.log"), 2);
    EXPECT_EQ(count_matching_files("sub/*.none"), 0);
    EXPECT_EQ(count_matching_files("nowhere/*"), 0);

    // What matched in sub/ is deleted there; a.log here never matched and stays.
    EXPECT_EQ(delete_matching_names("sub/*.log"), 0);
    EXPECT_TRUE(exists("a.log"));
    EXPECT_TRUE(exists("c.log"));
    EXPECT_EQ(count_matching_files("sub/*"), 1);
    EXPECT_TRUE(exists("sub/c.txt"));

    EXPECT_EQ(delete_matching_names("*.log"), 0);
    EXPECT_FALSE(exists("a.log"));
    EXPECT_FALSE(exists("c.log"));
    EXPECT_TRUE(exists("sub/c.txt"));

    make("sub/d.log");
    EXPECT_EQ(delete_matching_files(path("sub/*.log").c_str()), 0);
    EXPECT_EQ(count_matching_files("sub/*"), 1);

    EXPECT_EQ(delete_matching_files("sub/*.none"), 0);
    // A 300-character directory name still yields 0, the same as a pattern that matches nothing.
    EXPECT_EQ(delete_matching_files((std::string(300, 'd') + "/*").c_str()), 0);
}

TEST_F(FileOps, FindOldestFile)
{
    // Even seconds: the packed stamps keep two-second steps only.
    const time_t old_time = local_date_time_to_time(2001, 3, 5, 14, 7, 2);
    make("new.dat");
    make("old.dat");
    make("mid.dat");
    set_mtime("new.dat", old_time + 7200);
    set_mtime("old.dat", old_time);
    set_mtime("mid.dat", old_time + 3600);
    make("older.txt");
    // older.txt is older than every .dat file but does not match the pattern, so it must not be
    // picked.
    set_mtime("older.txt", old_time - 3600);

    // Name and time start with junk values so the assertions prove find_oldest_file overwrote
    // them.
    char name[256] = "junk";
    uint32_t time = 1;
    EXPECT_EQ(find_oldest_file("*.dat", name, sizeof name, &time), 0);
    EXPECT_STREQ(name, "old.dat");
    EXPECT_EQ(time, static_cast<uint32_t>(old_time));

    // On equal stamps the first match in search order (by name) stays.
    make("b_equal.dat");
    make("a_equal.dat");
    set_mtime("b_equal.dat", old_time);
    set_mtime("a_equal.dat", old_time);
    EXPECT_EQ(find_oldest_file("*.dat", name, sizeof name, &time), 0);
    EXPECT_STREQ(name, "a_equal.dat");

    char short_name[4];
    // The name is cut to fit the buffer with its terminating null, three characters here, and a
    // null time pointer is accepted.
    EXPECT_EQ(find_oldest_file("*.dat", short_name, sizeof short_name, nullptr), 0);
    EXPECT_STREQ(short_name, "a_e");

    // With no match the call still returns 0 but clears the name to empty and the time to 0.
    EXPECT_EQ(find_oldest_file("*.none", name, sizeof name, &time), 0);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(time, 0u);
}

TEST_F(FileOps, EnsureFileCreatesEmptyOrLeavesAlone)
{
    EXPECT_EQ(ensure_file("new"), 0);
    EXPECT_EQ(contents("new"), "");
    make("old", "content");
    EXPECT_EQ(ensure_file("old"), 0);
    EXPECT_EQ(contents("old"), "content");
    // Unlike write_file, ensure_file does not create a missing parent directory and returns -1.
    EXPECT_EQ(ensure_file("missing/new"), -1);
}

TEST_F(FileOps, FileModifiedTime)
{
    make("f");
    set_mtime("f", 1000000000);
    EXPECT_EQ(file_modified_time("f"), 1000000000u);
    EXPECT_EQ(file_modified_time("missing"), 0u);
}

TEST_F(FileOps, DriveNumberCountsOnlyALeadingLetterAndColon)
{
    struct row {
        const char* path;
        int drive;
    };
    const row rows[] = {{"c:\\data", 3}, {"C:", 3}, {"a:x", 1}, {"Z:/", 26}, {"data", 0},
                        {"", 0},         {"1:x", 0}, {"c", 0},  {":c", 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        // Letters count from 1 for a to 26 for z regardless of case; a path needs a letter
        // followed by a colon at its start, otherwise 0.
        EXPECT_EQ(drive_number(r.path), r.drive);
    }
}

TEST_F(FileOps, StringAndLineWriters)
{
    unique_fd fd(open(path("out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
    ASSERT_TRUE(fd);
    EXPECT_EQ(write_string(fd.get(), "abc"), 3);
    EXPECT_EQ(write_string(fd.get(), ""), 0);
    EXPECT_EQ(write_line(fd.get(), ""), 2);
    EXPECT_EQ(write_line(fd.get(), "de"), 2);
    fd.close();
    // Lines end in CR LF: "abc", then an empty line gives "\r\n", then "de\r\n".
    EXPECT_EQ(contents("out"), "abc\r\nde\r\n");

    EXPECT_EQ(write_string(-1, "abc"), -1);
    EXPECT_EQ(write_line(-1, "abc"), -1);
}

TEST_F(FileOps, AppendWriters)
{
    EXPECT_EQ(append_line_to_file("lines", "abc"), 0);
    EXPECT_EQ(append_line_to_file("lines", "abc"), 0);
    EXPECT_EQ(contents("lines"), "abc\r\nabc\r\n");

    EXPECT_EQ(append_string_to_file("text", "ab"), 0);
    EXPECT_EQ(append_string_to_file("text", "cd"), 0);
    EXPECT_EQ(contents("text"), "abcd");

    // The explicit length carries the embedded NUL, which a string-based writer would stop at.
    EXPECT_EQ(append_to_file("bytes", "a\0b", 3), 0);
    EXPECT_EQ(contents("bytes"), std::string("a\0b", 3));
    EXPECT_EQ(append_to_file("bytes", "cd", 2), 0);
    EXPECT_EQ(contents("bytes"), std::string("a\0bcd", 5));

    for (const char* missing_dir : {"no/lines", "no/text", "no/bytes"}) {
        SCOPED_TRACE(missing_dir);
        EXPECT_EQ(append_line_to_file(missing_dir, "x"), -1);
        EXPECT_EQ(append_string_to_file(missing_dir, "x"), -1);
        EXPECT_EQ(append_to_file(missing_dir, "x", 1), -1);
    }
    // None of the failed appends created the missing directory.
    EXPECT_FALSE(exists("no"));
    EXPECT_EQ(append_to_file("/dev/full", "x", 1), -1); // the write fails
}

TEST_F(FileOps, WriteFileResults)
{
    make("existing", "longer content");
    const std::string long_directory(300, 'd');
    struct row {
        std::string path;
        std::string bytes;
        int result;
    };
    // The results separate the cases: 0 on success, -1 when the file cannot be opened because its
    // directory is missing or unusable, -2 when the write itself fails, as on /dev/full.
    const std::vector<row> rows = {
        {"existing", "", 0},
        {"fresh", "abc", 0},
        {"newdir/file", "abc", 0},
        {"a/b/file", "abc", -1},
        {long_directory + "/file", "abc", -1},
        {"/dev/full", "abc", -2},
    };
    for (const row& r : rows) {
        // Only the first 20 characters are traced so the 300-character path does not swamp failure
        // messages.
        SCOPED_TRACE(r.path.substr(0, 20));
        EXPECT_EQ(write_file(r.path.c_str(), r.bytes.data(), r.bytes.size()), r.result);
        if (r.result == 0) {
            EXPECT_EQ(contents(r.path), r.bytes);
        }
    }
    // The failed a/b/file write must not leave the first directory level behind.
    EXPECT_FALSE(exists("a"));
}

TEST_F(FileOps, PackedDateTimeIsLocalTime)
{
    struct row {
        uint16_t date, time;
        const char* local;
    };
    const row rows[] = {
        {33, 0, "01.01.1980 00:00:00"},
        {33, 29, "01.01.1980 00:00:58"},
        {(21 << 9) | (3 << 5) | 5, (14 << 11) | (7 << 5) | 1, "05.03.2001 14:07:02"},
        {(21 << 9) | (7 << 5) | 5, (23 << 11) | (59 << 5) | 29, "05.07.2001 23:59:58"}, // summer time
        {(17 << 9) | (1 << 5) | 1, (12 << 11), "01.01.1997 12:00:00"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.local);
        // Twenty bytes hold the 19 characters of "dd.mm.yyyy hh:mm:ss" plus the terminating null.
        char text[20];
        format_date_time(packed_date_time_to_time(r.date, r.time), text, sizeof text);
        EXPECT_STREQ(text, r.local);
    }
}
