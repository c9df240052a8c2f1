/*
 * Tests the multipart form decoder by building bodies in memory, feeding them through a memfd or
 * standard input, and comparing the result with tables of expected values. Each decode collects
 * the entries it appended to an entry_list, its return value, and the files it wrote into a
 * temporary upload directory. The RAII helpers change the umask, environment variables or standard
 * input and restore the old state on destruction, so each row starts clean. The stdin tests pin
 * down how read_body_line splits input, and check that the decoder resumes from read_body_line's
 * buffered position rather than the file offset.
 */
#include "cgi/multipart.h"

#include "cgi/entry_list.h"
#include "platform/sys_io.h"
#include "tests/support/process.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using entries = std::vector<std::pair<std::string, std::string>>;
using files = std::map<std::string, std::string>;

// Every body built with field and file_part uses this boundary, so each part opens with "--XyZ"
// and the body ends with "--XyZ--".
const std::string content_type = "multipart/form-data; boundary=XyZ";
const std::string closing = "--XyZ--\r\n";

std::string field(const std::string& name, const std::string& value)
{
    // The CRLF after the value belongs to the delimiter, not the value: field("id", "abc") yields
    // "--XyZ\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\nabc\r\n", which the tables
    // expect to decode to {"id", "abc"}.
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

std::string file_part(const std::string& name, const std::string& file_name, const std::string& content)
{
    // The filename parameter makes the part an upload; the tables expect the entry's value to be
    // the file name and the content to go into a file of that name.
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + file_name +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
}

// A readable descriptor holding `bytes`, positioned at their start.
unique_fd body_fd(const std::string& bytes)
{
    // An anonymous in-memory file, so no path is left behind; MFD_CLOEXEC keeps it out of any
    // child process.
    unique_fd fd(memfd_create("multipart-body", MFD_CLOEXEC));
    EXPECT_TRUE(fd);
    EXPECT_EQ(sys_write_full(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // The write leaves the offset at the end, so without this rewind the decoder would find an
    // empty body.
    sys_lseek(fd.get(), 0, SEEK_SET);
    return fd;
}

// Copies each node's name and value before clearing the list, because the clear releases the nodes
// the copies are read from.
entries take_entries(entry_list& list)
{
    entries out;
    for (const entry_node* n = list.head; n != nullptr; n = entry_node_next(n))
        out.emplace_back(n->name, n->value);
    entry_list_clear(&list);
    return out;
}

// Pairs the decoder's return value with the copied entries; the tests expect the two to agree in
// count.
struct decoded {
    int result;
    entries list;
};

decoded decode(const std::string& body, const char* type, const char* agent, const std::string& directory)
{
    unique_fd fd = body_fd(body);
    entry_list list{};
    // The list starts zeroed and the descriptor closes when fd leaves scope, after decoding has
    // finished.
    int result = decode_multipart_body(&list, fd.get(), type, agent, directory.c_str());
    return {result, take_entries(list)};
}

// Every name in the directory with the bytes of each regular file; links,
// directories and FIFOs show as a marker, so that nothing can hide there.
files listing(const std::string& directory)
{
    files out;
    // Keys are file names in a std::map, so two listings compare equal whatever order the
    // directory iterator returns them in.
    for (const auto& item : std::filesystem::directory_iterator(directory)) {
        std::string name = item.path().filename().string();
        // is_regular_file follows symbolic links, so the link test is needed to stop a link to a
        // regular file from reading as one.
        out[name] = item.is_regular_file() && !item.is_symlink() ? read_file(item.path().string()) : "<not a file>";
    }
    return out;
}

struct scoped_umask {
    mode_t old;
    // umask returns the previous mask, which is kept so the destructor can put it back.
    explicit scoped_umask(mode_t mask) : old(umask(mask)) {}
    ~scoped_umask() { umask(old); }
    scoped_umask(const scoped_umask&) = delete;
    scoped_umask& operator=(const scoped_umask&) = delete;
};

struct scoped_env {
    std::string name;
    std::optional<std::string> old;
    // A null value unsets the variable; the destructor restores the old value, or unsets it if it
    // was absent before.
    scoped_env(const char* variable, const char* value) : name(variable)
    {
        if (const char* current = std::getenv(variable))
            old = current;
        value != nullptr ? setenv(variable, value, 1) : unsetenv(variable);
    }
    ~scoped_env() { old ? setenv(name.c_str(), old->c_str(), 1) : unsetenv(name.c_str()); }
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;
};

// Puts `bytes` on standard input for the life of the object.
struct scoped_stdin {
    // Initialised before the constructor body runs, so the original standard input is saved before
    // dup2 replaces descriptor 0.
    unique_fd saved{dup(STDIN_FILENO)};
    explicit scoped_stdin(const std::string& bytes)
    {
        unique_fd fd = body_fd(bytes);
        // Descriptor 0 keeps the memfd open after the local fd closes, and it starts at offset 0
        // because body_fd rewound it.
        dup2(fd.get(), STDIN_FILENO);
    }
    ~scoped_stdin() { dup2(saved.get(), STDIN_FILENO); }
    scoped_stdin(const scoped_stdin&) = delete;
    scoped_stdin& operator=(const scoped_stdin&) = delete;
};

// Bytes of every value, LF-separated lines of many lengths (some past 4096),
// enough to cross the decoder's read blocks several times.
std::string mixed_bytes(size_t size)
{
    std::string out;
    uint32_t state = 12345;
    while (out.size() < size) {
        // A linear congruential step with a fixed seed, so every run produces the same bytes.
        state = state * 1103515245u + 12345u;
        // Line lengths fall in 0..5999, so many lines pass the 4096-byte limit and are split by
        // the reader.
        size_t line = (state >> 8) % 6000;
        for (size_t i = 0; i < line && out.size() < size; ++i) {
            state = state * 1103515245u + 12345u;
            // The top byte of the state covers all 256 values, so lines also contain CR, NUL and
            // stray LFs. The result always ends in LF and is size or size + 1 bytes long.
            out += static_cast<char>(state >> 24);
        }
        out += '\n';
    }
    return out;
}

// agent may be null to leave it unset; expected lists entries in decode order, and written lists
// the files that must be the only contents of the upload directory.
struct body_case {
    const char* label;
    std::string type;
    const char* agent;
    std::string body;
    entries expected;
    files written;
};

} // namespace

TEST(MultipartBody, DecodesEntriesAndFiles)
{
    // "X-Long: " is 8 bytes, so this header line is exactly 4096 bytes before its LF, the longest
    // piece one read returns.
    const std::string long_header = "X-Long: " + std::string(4096 - 8, 'h');
    // A 4096-byte run before an LF also splits inside content, and the file must still come back
    // joined and unchanged.
    const std::string long_content = std::string(4096, 'q') + "\n" + "tail";
    const std::string large_content = mixed_bytes(300 * 1024);
    // No quotes: the expected name is "bcdef", so the byte after "name=" is skipped and the name
    // runs to the line's end without its CR.
    const std::string header_no_quote = "--XyZ\r\nContent-Disposition: form-data; name=abcdef\r\n\r\nv\r\n";
    const std::string file_no_quote =
        "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"rest.txt\r\n\r\nbody\r\n";
    const char* windows = "Mozilla/5.0 (Windows NT 10.0; Win64; x64)";
    // The label says this Darwin agent is handled like Windows, so the part of the name up to the
    // last backslash is dropped.
    const char* darwin = "CFNetwork/1335 Darwin/21.6.0";
    const char* linux_agent = "Mozilla/5.0 (X11; Linux x86_64)";

    // Where no file can be made from the name (one ending in a slash, ".", "..", or empty), the
    // expected entries give the file name and then the content as a second entry with the same
    // field name. A quoted boundary, or one followed by another parameter, matches nothing, so
    // everything after the first blank line up to the final CRLF becomes one value.
    const std::vector<body_case> cases = {
        {"text field", content_type, nullptr, field("id", "abc") + closing, {{"id", "abc"}}, {}},
        {"empty value", content_type, nullptr, field("id", "") + closing, {{"id", ""}}, {}},
        {"several lines keep inner line ends", content_type, nullptr,
         field("note", "one\r\ntwo\r\n\r\nthree") + closing, {{"note", "one\r\ntwo\r\n\r\nthree"}}, {}},
        {"fields in order", content_type, nullptr, field("a", "1") + field("b", "2") + field("a", "3") + closing,
         {{"a", "1"}, {"b", "2"}, {"a", "3"}}, {}},
        {"zero byte ends a value", content_type, nullptr, field("z", std::string("ab\0cd", 5)) + closing,
         {{"z", "ab"}}, {}},
        {"boundary after a zero byte is not seen", content_type, nullptr,
         field("z", std::string("x\0--XyZ", 7) + "\r\ny") + closing, {{"z", "x"}}, {}},
        {"Windows agent", content_type, windows, file_part("f", "C:\\My Documents\\a.txt", "hello") + closing,
         {{"f", "a.txt"}}, {{"a.txt", "hello"}}},
        {"Darwin agent counts as Windows", content_type, darwin, file_part("f", "C:\\x\\b.txt", "b") + closing,
         {{"f", "b.txt"}}, {{"b.txt", "b"}}},
        {"other agents keep backslashes", content_type, linux_agent, file_part("f", "d\\c.txt", "c") + closing,
         {{"f", "d\\c.txt"}}, {{"d\\c.txt", "c"}}},
        {"unset agent keeps backslashes", content_type, nullptr, file_part("f", "e\\c.txt", "c") + closing,
         {{"f", "e\\c.txt"}}, {{"e\\c.txt", "c"}}},
        {"../ is cut off", content_type, windows, file_part("f", "../../x", "x") + closing, {{"f", "x"}},
         {{"x", "x"}}},
        // The header line is text up to its first zero byte: the name ends there.
        {"NUL in the file name", content_type, nullptr,
         file_part("f", std::string("n.txt\0/../../x", 14), "n") + closing, {{"f", "n.txt"}}, {{"n.txt", "n"}}},
        {"file content is bytes as sent", content_type, nullptr,
         file_part("f", "bin", std::string("a\r\n\0\x1a\nb\r\n", 9) + long_content) + closing, {{"f", "bin"}},
         {{"bin", std::string("a\r\n\0\x1a\nb\r\n", 9) + long_content}}},
        {"content across read blocks", content_type, nullptr, file_part("f", "big", large_content) + closing,
         {{"f", "big"}}, {{"big", large_content}}},
        {"name ending in a slash", content_type, nullptr, file_part("f", "dir/", "kept") + closing,
         {{"f", ""}, {"f", "kept"}}, {}},
        {"dot", content_type, nullptr, file_part("f", ".", "kept") + closing, {{"f", "."}, {"f", "kept"}}, {}},
        {"dot dot", content_type, nullptr, file_part("f", "..", "kept") + closing, {{"f", ".."}, {"f", "kept"}}, {}},
        {"empty file input", content_type, nullptr, file_part("f", "", "") + closing, {{"f", ""}, {"f", ""}}, {}},
        {"boundary text inside content ends the part", content_type, nullptr,
         field("a", "x XyZ y\r\nmore") + closing, {{"a", ""}, {"", ""}}, {}},
        {"quoted boundary", "multipart/form-data; boundary=\"XyZ\"", nullptr, field("a", "v") + closing,
         {{"a", "v\r\n--XyZ--"}}, {}},
        {"boundary with a further parameter", "multipart/form-data; boundary=XyZ; charset=utf-8", nullptr,
         field("a", "v") + closing, {{"a", "v\r\n--XyZ--"}}, {}},
        {"empty boundary: every line ends a part", "multipart/form-data; boundary=", nullptr,
         field("a", "v") + closing, {{"a", ""}, {"", ""}}, {}},
        // No line is longer than 4096 bytes, so none can hold this boundary.
        {"boundary longer than a line", "multipart/form-data; boundary=" + std::string(5000, 'B'), nullptr,
         "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + std::string(4200, 'B') + "\r\n--B--\r\n",
         {{"a", std::string(4200, 'B') + "\r\n--B--"}}, {}},
        {"no boundary parameter", "multipart/form-data", nullptr, field("a", "v") + field("b", "w") + closing,
         {{"a", "v\r\n--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\nw\r\n--XyZ--"}}, {}},
        {"missing closing delimiter", content_type, nullptr, field("a", "v"), {{"a", "v"}}, {}},
        {"last line without LF", content_type, nullptr,
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nline\r\nlast", {{"a", "line\r\nla"}}, {}},
        {"lines after the closing delimiter", content_type, nullptr,
         field("a", "1") + closing + "Content-Disposition: form-data; name=\"late\"\r\n\r\ntrailing\r\n",
         {{"a", "1"}, {"late", "trailing"}}, {}},
        {"empty body", content_type, nullptr, "", {}, {}},
        {"short first line", content_type, nullptr, "--XyZ\r\nname=\"a\"\r\n\r\nv\r\n" + closing, {{"", "v"}}, {}},
        {"first line without closing quote", content_type, nullptr, header_no_quote + closing, {{"bcdef", "v"}}, {}},
        {"file name without closing quote", content_type, nullptr, file_no_quote + closing, {{"f", "rest.txt"}},
         {{"rest.txt", "body"}}},
        // The 4096 bytes come as one piece and the LF as a line of its own,
        // which ends the headers early; the real blank line becomes content.
        {"header line of 4096 bytes before its LF", content_type, nullptr,
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n" + long_header + "\n\r\nabc\r\n" + closing,
         {{"a", "\r\nabc"}}, {}},
    };

    // With a zero mask, the 0600 checked below must be the mode the decoder itself requests.
    scoped_umask no_mask(0); // the created files' mode must come from the decoder
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        // A fresh directory per row, so files from one row cannot make a name taken in the next.
        temp_dir uploads;
        decoded got = decode(row.body, row.type.c_str(), row.agent, uploads.path());
        EXPECT_EQ(got.list, row.expected);
        EXPECT_EQ(got.result, static_cast<int>(row.expected.size()));
        EXPECT_EQ(listing(uploads.path()), row.written);
        for (const auto& [name, bytes] : row.written) {
            struct stat status {};
            // lstat, so a link left at the name would not pass for the file; the 07777 mask also
            // catches setuid, setgid and sticky bits.
            ASSERT_EQ(lstat(uploads.file(name).c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 07777, 0600u);
        }
    }
}

TEST(MultipartBody, RealClientBodies)
{
    struct client_case {
        const char* client;
        entries expected;
        files written;
    };
    // The chromium body holds an empty file input, which gives its name twice with empty values,
    // as in the "empty file input" row.
    const std::vector<client_case> cases = {
        {"curl",
         {{"page", "mypage"}, {"empty", ""}, {"lines", "one\r\ntwo\r\nthree"}, {"upload", "data.bin"}},
         {{"data.bin", std::string("GIF-ish\r\n\0binary\nend", 20)}}},
        {"chromium",
         {{"title", "Hello badge"},
          {"notes", "first line\r\nsecond line\r\nthird line"},
          {"upload", "report.txt"},
          {"nothing", ""},
          {"nothing", ""}},
         {{"report.txt", "uploaded text\nsecond line\n"}}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.client);
        // Each client has two fixtures, <client>.content_type and <client>.body, under the
        // multipart fixtures directory.
        const std::string base = std::string(PEMBRIX_FIXTURES_DIR) + "/multipart/" + row.client;
        std::string type = read_file(base + ".content_type");
        std::string body = read_file(base + ".body");
        // Stops the row at once if the fixture read back empty, instead of reporting a string of
        // entry mismatches.
        ASSERT_FALSE(body.empty());
        temp_dir uploads;
        // A Linux agent, so no backslash stripping is applied to the clients' file names.
        decoded got = decode(body, type.c_str(), "Mozilla/5.0 (X11; Linux x86_64)", uploads.path());
        EXPECT_EQ(got.list, row.expected);
        EXPECT_EQ(got.result, static_cast<int>(row.expected.size()));
        EXPECT_EQ(listing(uploads.path()), row.written);
    }
}

// Whatever already has the upload's name in the shared directory (a file of
// this user such as a session file, a link, a FIFO, a directory), the upload
// must not replace, empty, append to or write through it; its content comes
// back as a second entry instead.
TEST(MultipartBody, TakenNamesAreNeverWritten)
{
    // Each plants something at `target` (the upload's path) and gives 0 on success.
    using planter = std::function<int(const std::string& target, const std::string& victim)>;
    struct planted_case {
        const char* label;
        std::string file_name;
        planter plant;
        // Only rows that plant another user's file set this to true.
        bool needs_root = false; // only root can give a file away
    };
    // For rows whose name alone cannot be used as a file, nothing is planted.
    const planter nothing = [](const std::string&, const std::string&) { return 0; };
    // Writes a file with the mode the decoder's own uploads get, so it looks exactly like an
    // earlier upload.
    const auto own_file = [](const char* bytes) {
        return [bytes](const std::string& target, const std::string&) {
            write_file_bytes(target, bytes);
            return chmod(target.c_str(), 0600);
        };
    };
    const std::vector<planted_case> cases = {
        {"this user's file (a session)", "sess_0123456789abcdef", own_file("user|s:5:\"admin\";")},
        {"this user's empty file", "a.txt", own_file("")},
        {"symbolic link to a file", "a.txt",
         [](const std::string& target, const std::string& victim) { return symlink(victim.c_str(), target.c_str()); }},
        {"dangling symbolic link", "a.txt",
         [](const std::string& target, const std::string& victim) {
             // Points to a path that does not exist yet, so writing through the link would create
             // victim.new in the other directory and show up in its listing.
             return symlink((victim + ".new").c_str(), target.c_str());
         }},
        {"hard link", "a.txt",
         [](const std::string& target, const std::string& victim) { return link(victim.c_str(), target.c_str()); }},
        {"directory", "a.txt",
         [](const std::string& target, const std::string&) { return mkdir(target.c_str(), 0700); }},
        {"FIFO", "a.txt", [](const std::string& target, const std::string&) { return mkfifo(target.c_str(), 0600); }},
        {"another user's file", "a.txt",
         [](const std::string& target, const std::string&) {
             write_file_bytes(target, "theirs");
             // Giving the file away to uid and gid 65534 needs root, which is why this row is
             // skipped for other users.
             return chown(target.c_str(), 65534, 65534);
         },
         true},
        {"name of 300 bytes", std::string(300, 'n'), nothing},
        {"..", "..", nothing},
        {".", ".", nothing},
        {"empty name", "", nothing},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        if (row.needs_root && geteuid() != 0)
            continue;
        // The victim lives in a separate directory, so any write through a link shows up as a
        // change to that directory's listing.
        temp_dir uploads, elsewhere;
        const std::string victim = elsewhere.file("victim");
        write_file_bytes(victim, "keep");
        ASSERT_EQ(row.plant(uploads.file(row.file_name), victim), 0);
        // Listings include each regular file's bytes, so replacing, truncating or appending to a
        // planted file changes the snapshot.
        const files uploads_before = listing(uploads.path());
        const files elsewhere_before = listing(elsewhere.path());

        decoded got = decode(file_part("f", row.file_name, "evil") + closing, content_type.c_str(), nullptr,
                             uploads.path());
        // The content returns as a second "f" entry, making the count 2.
        EXPECT_EQ(got.list, (entries{{"f", row.file_name}, {"f", "evil"}}));
        EXPECT_EQ(got.result, 2);
        EXPECT_EQ(listing(uploads.path()), uploads_before);
        EXPECT_EQ(listing(elsewhere.path()), elsewhere_before);
    }
}

// The name a first part created is taken for a second part of the same body:
// the first file stays whole, the second part's content comes back as an entry.
TEST(MultipartBody, SecondUploadOfANameIsNotStored)
{
    temp_dir uploads;
    // Both parts ask for a.txt; the first creates it, so the second finds the name taken.
    decoded got = decode(file_part("f", "a.txt", "first") + file_part("g", "a.txt", "second") + closing,
                         content_type.c_str(), nullptr, uploads.path());
    EXPECT_EQ(got.list, (entries{{"f", "a.txt"}, {"g", "a.txt"}, {"g", "second"}}));
    EXPECT_EQ(got.result, 3);
    EXPECT_EQ(listing(uploads.path()), (files{{"a.txt", "first"}}));
}

TEST(MultipartStdin, ReadBodyLineDeliversPieces)
{
    struct line_case {
        const char* label;
        std::string input;
        int capacity;
        // After these pieces the next call must return 0.
        std::vector<std::string> lines; // then a read of 0 bytes
    };
    const std::string full(4096, 'x');
    const std::vector<line_case> cases = {
        {"lines keep their LF", "ab\ncd\n", 4096, {"ab\n", "cd\n"}},
        {"4096 bytes before the LF", full + "\nrest", 4096, {full, "\n", "rest"}},
        {"small capacity", "abcdefg\nh", 3, {"abc", "def", "g\n", "h"}},
        {"CR, 26 and zero are plain bytes", std::string("\r\x1a\0\n", 4), 4096, {std::string("\r\x1a\0\n", 4)}},
        {"empty input", "", 4096, {}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        scoped_stdin input(row.input);
        // One byte more than capacity, matching the 4097-byte buffers used with capacity 4096
        // below.
        std::vector<char> buffer(static_cast<size_t>(row.capacity) + 1);
        for (const auto& expected : row.lines) {
            int n = read_body_line(buffer.data(), row.capacity);
            ASSERT_GT(n, 0);
            EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(n)), expected);
        }
        EXPECT_EQ(read_body_line(buffer.data(), row.capacity), 0);
    }
}

TEST(MultipartStdin, ReadBodyLineFollowsTheByteRuleAcrossBlocks)
{
    // The trailing text has no LF, so the last piece must come back without one.
    const std::string input = mixed_bytes(300 * 1024) + "no line feed at the end";
    scoped_stdin redirected(input);
    char buffer[4097];
    size_t at = 0;
    while (at < input.size()) {
        // The rule, one byte at a time: up to 4096 bytes, an LF ends the line.
        size_t end = at;
        // end moves past the LF it finds, so the LF is counted in the piece. If the first LF is at
        // index 4100, end stops at 4096 and the piece has no LF.
        while (end < input.size() && end - at < 4096 && input[end++] != '\n') {
        }
        int n = read_body_line(buffer, 4096);
        ASSERT_EQ(std::string(buffer, static_cast<size_t>(n)), input.substr(at, end - at)) << "at byte " << at;
        at = end;
    }
    EXPECT_EQ(read_body_line(buffer, 4096), 0);
}

// read_body_line reads ahead in blocks; the decoder must go on from the line
// after it, not from where the system's file offset stands.
TEST(MultipartStdin, DecoderContinuesAfterReadBodyLine)
{
    // "preamble\r\n" is 10 bytes, the count the first read must return.
    scoped_stdin input("preamble\r\n" + field("id", "abc") + closing);
    char line[4097];
    // The read buffers ahead, so the file offset is already past the first part, and the decoder
    // must take its bytes from that buffer.
    ASSERT_EQ(read_body_line(line, 4096), 10);
    temp_dir uploads;
    entry_list list{};
    EXPECT_EQ(decode_multipart_body(&list, STDIN_FILENO, content_type.c_str(), nullptr, uploads.path().c_str()), 1);
    EXPECT_EQ(take_entries(list), (entries{{"id", "abc"}}));
}

TEST(MultipartStdin, WithoutContentLengthNothingIsRead)
{
    // CONTENT_LENGTH is removed while CONTENT_TYPE is present, so only the missing length can stop
    // the decode.
    scoped_env length("CONTENT_LENGTH", nullptr);
    scoped_env type("CONTENT_TYPE", content_type.c_str());
    scoped_stdin input(field("id", "abc") + closing);
    entry_list list{};
    entry_list_init(&list);
    // An entry already in the list must survive untouched and stay at the head.
    entry_node* earlier = entry_list_insert_after(&list, nullptr, form_entry{"kept", "1"});
    EXPECT_EQ(decode_multipart_form(&list), 0);
    EXPECT_EQ(list.head, earlier);
    EXPECT_EQ(take_entries(list), (entries{{"kept", "1"}}));
    // An offset still at 0 shows that not a single byte of standard input was consumed.
    EXPECT_EQ(sys_lseek(STDIN_FILENO, 0, SEEK_CUR), 0);
}

TEST(MultipartStdin, UploadsIntoTmpAndLowersTheAgent)
{
    temp_dir unique; // its random name keeps parallel runs apart in /tmp
    // Prefixing the temporary directory's random name gives a /tmp file name unlikely to clash
    // with other runs.
    const std::string name = std::filesystem::path(unique.path()).filename().string() + "-upload.txt";
    const std::string path = "/tmp/" + name;
    ASSERT_FALSE(path_exists(path));
    // Set, unlike the previous test, so the body is read.
    scoped_env length("CONTENT_LENGTH", "1");
    scoped_env type("CONTENT_TYPE", content_type.c_str());
    scoped_env agent("HTTP_USER_AGENT", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)");
    // The Windows agent makes the decoder drop "C:\Users\me\", so the file lands in /tmp under its
    // plain name.
    scoped_stdin input(field("page", "p") + file_part("f", "C:\\Users\\me\\" + name, "line 1\r\nline 2") + closing);

    entry_list list{};
    int result = read_multipart_form(&list);
    // The file is read and inspected, then removed, before any ASSERT can return early and leave
    // it in /tmp.
    std::string written = read_file(path);
    struct stat status {};
    int stat_result = lstat(path.c_str(), &status);
    (void)std::remove(path.c_str());

    EXPECT_EQ(result, 2);
    EXPECT_EQ(take_entries(list), (entries{{"page", "p"}, {"f", name}}));
    ASSERT_EQ(stat_result, 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    // Group and other get no permission bits on the uploaded file.
    EXPECT_EQ(status.st_mode & 0077, 0u);
    EXPECT_EQ(written, "line 1\r\nline 2");
    // The decoder leaves the agent variable lowercased in the environment.
    EXPECT_STREQ(std::getenv("HTTP_USER_AGENT"), "mozilla/5.0 (windows nt 10.0; win64; x64)");
}

TEST(Multipart, LowercaseAsciiFoldsOnlyAsciiLetters)
{
    // '@', '[' and '`' sit just outside the letter ranges, and the two high bytes are not ASCII,
    // so none of them may change; the pointer returned must be the one passed in.
    std::string text = "AbC-Z@[`\xC4\xE9z";
    EXPECT_EQ(lowercase_ascii(text.data()), text.data());
    EXPECT_EQ(text, "abc-z@[`\xC4\xE9z");
}
