#include "counter/store/hit_spool.h"

#include "counter/request/page_paths.h"
#include "platform/clock.h"
#include "platform/sys_io.h"
#include "util/ascii.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t records_per_part = 4096;
constexpr size_t uncertain_per_part = 1024;
// A hit being written that is older than this was left by a process that died
// on the way: it is taken as written.
constexpr int64_t abandoned_after_seconds = 60;

bool is_hex(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

bool valid_page(std::string_view page)
{
    return page.size() % 2 == 0 && page.size() <= 2 * (page_id_capacity - 1) && is_hex(page);
}

uint64_t id_of(std::string_view hex)
{
    uint64_t value = 0;
    for (char c : hex)
        value = value << 4 | static_cast<uint64_t>(ascii_hex_value(c));
    return value;
}

std::string record_bytes(uint32_t time)
{
    return {static_cast<char>(time), static_cast<char>(time >> 8), static_cast<char>(time >> 16),
            static_cast<char>(time >> 24)};
}

// The name of a spool file: its kind's letter, the page and, for u, t and c
// files, a dot and the suffix.
std::string file_name(char kind, std::string_view page, std::string_view suffix = {})
{
    std::string name(1, kind);
    name.append(page);
    if (!suffix.empty())
        name.append(".").append(suffix);
    return name;
}

// A spool file name taken apart: kind, page and (for u, t, c) the suffix.
struct spool_name {
    char kind = 0;
    std::string page;
    std::string suffix;
    bool claimed_here = false;
};

bool read_name(std::string_view name, spool_name* out)
{
    if (name.size() < 3)
        return false;
    out->kind = name[0];
    std::string_view rest = name.substr(1);
    if (out->kind == 'p') {
        out->page.assign(rest);
        out->suffix.clear();
        return valid_page(rest);
    }
    if (out->kind != 'u' && out->kind != 't' && out->kind != 'c')
        return false;
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos)
        return false;
    out->page.assign(rest.substr(0, dot));
    out->suffix.assign(rest.substr(dot + 1));
    return valid_page(out->page) && out->suffix.size() == 16 && is_hex(out->suffix);
}

// Reads the whole open file; false when a read fails.
bool read_all(int fd, std::string* out)
{
    out->clear();
    char block[16 * 1024];
    for (;;) {
        const ssize_t n = sys_read(fd, block, sizeof block);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out->append(block, static_cast<size_t>(n));
    }
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The open spool directory, made when `create`; not open when it cannot be.
unique_fd open_directory(const std::string& path, bool create)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        unique_fd fd(sys_open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd || !create || errno != ENOENT)
            return fd;
        if (sys_mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return unique_fd();
    }
    return unique_fd();
}

} // namespace

std::string id_hex(uint64_t id)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i) {
        out[static_cast<size_t>(i)] = digits[id & 15];
        id >>= 4;
    }
    return out;
}

std::string id_bytes(uint64_t id)
{
    std::string out(8, '\0');
    for (size_t i = 0; i < 8; ++i)
        out[i] = static_cast<char>(id >> (8 * i));
    return out;
}

std::string encode_page_name(std::string_view page_id)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(page_id.size() * 2);
    for (char c : page_id) {
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

hit_spool::hit_spool(std::string data_directory) : path_(std::move(data_directory))
{
    path_.append(spool_directory_name);
}

int hit_spool::add(std::string_view page, uint32_t time)
{
    if (!valid_page(page))
        return -1;
    const std::string name = file_name('p', page);
    const std::string record = record_bytes(time);
    // A claimer may rename the file (or remove the empty directory) between
    // the open and the lock: then the append starts again on a new file.
    for (int attempt = 0; attempt < 4; ++attempt) {
        unique_fd directory = open_directory(path_, true);
        if (!directory)
            return -1;
        unique_fd fd(sys_openat(directory.get(), name.c_str(),
                                O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0700));
        if (!fd) {
            if (errno == ENOENT)
                continue;
            return -1;
        }
        struct stat opened {}, named {};
        if (sys_fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
            return -1;
        if (sys_flock(fd.get(), LOCK_SH) != 0)
            return -1;
        if (sys_fstatat(directory.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(opened, named))
            continue;
        const ssize_t written = sys_write(fd.get(), record.data(), record.size());
        (void)sys_flock(fd.get(), LOCK_UN);
        return written == static_cast<ssize_t>(record.size()) ? 0 : -1;
    }
    return -1;
}

int hit_spool::add_uncertain(std::string_view page, uint32_t time, uint64_t id)
{
    if (!valid_page(page))
        return -1;
    unique_fd directory = open_directory(path_, true);
    if (!directory)
        return -1;
    const std::string writing = file_name('t', page, id_hex(id));
    const std::string done = file_name('u', page, id_hex(id));
    unique_fd fd(sys_openat(directory.get(), writing.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0700));
    if (!fd)
        return -1;
    const std::string record = record_bytes(time);
    const bool written = sys_write_full(fd.get(), record.data(), record.size()) == static_cast<ssize_t>(record.size());
    if (fd.close() != 0 || !written) {
        (void)sys_unlinkat(directory.get(), writing.c_str(), 0);
        return -1;
    }
    return sys_renameat(directory.get(), writing.c_str(), directory.get(), done.c_str()) == 0 ? 0 : -1;
}

bool hit_spool::pending() const
{
    struct stat status {};
    return sys_fstatat(AT_FDCWD, path_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

size_t hit_spool::forward(const spool_sender& send, uint64_t start_by_ms, std::string_view first_page)
{
    unique_fd directory = open_directory(path_, false);
    if (!directory)
        return 0;
    std::vector<std::string> names;
    if (sys_list_directory(directory.get(), &names) != 0)
        return 0;
    std::vector<spool_name> files;
    for (const std::string& name : names) {
        spool_name parsed;
        if (read_name(name, &parsed))
            files.push_back(std::move(parsed));
    }
    // The requested page first; then by page, so that a page's uncertain hits
    // go together.
    std::stable_sort(files.begin(), files.end(), [first_page](const spool_name& a, const spool_name& b) {
        const bool a_first = a.page == first_page, b_first = b.page == first_page;
        if (a_first != b_first)
            return a_first;
        return a.page < b.page;
    });

    size_t acknowledged = 0;
    bool stopped = false;
    const auto in_time = [&] { return !stopped && clock_monotonic_ms() < start_by_ms; };
    const uint32_t wall_now = clock_seconds();

    // Hits left half-written by a process that died: written as far as they
    // are (a whole record, or nothing to send).
    for (spool_name& file : files) {
        if (file.kind != 't')
            continue;
        const std::string writing = file_name('t', file.page, file.suffix);
        struct stat status {};
        if (sys_fstatat(directory.get(), writing.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode) || static_cast<int64_t>(wall_now) - status.st_mtime < abandoned_after_seconds)
            continue;
        const std::string done = file_name('u', file.page, file.suffix);
        if (sys_renameat(directory.get(), writing.c_str(), directory.get(), done.c_str()) == 0)
            file.kind = 'u';
    }

    // Fresh claims of p files: each becomes a c file of this process.
    for (spool_name& file : files) {
        if (file.kind != 'p' || !in_time())
            continue;
        const std::string from = file_name('p', file.page);
        const std::string claim = id_hex(clock_random_bits());
        const std::string to = file_name('c', file.page, claim);
        if (sys_renameat(directory.get(), from.c_str(), directory.get(), to.c_str()) != 0) {
            file.kind = 0; // claimed by another process, or gone
            continue;
        }
        file.kind = 'c';
        file.suffix = claim;
        file.claimed_here = true;
    }

    for (const spool_name& file : files) {
        if (file.kind != 'c' || !in_time())
            continue;
        const std::string name = file_name('c', file.page, file.suffix);
        unique_fd fd(sys_openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat status {};
        if (!fd || sys_fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
            continue;
        // A claim of this process waits for the appends that opened the file
        // before it was renamed (each holds its lock for one write). Another's
        // claim held by a live forwarder is that one's business.
        if (sys_flock(fd.get(), file.claimed_here ? LOCK_EX : LOCK_EX | LOCK_NB) != 0)
            continue;
        std::string records;
        if (!read_all(fd.get(), &records))
            continue;
        records.resize(records.size() / 4 * 4);
        bool all_sent = true;
        for (size_t at = 0, part = 0; at < records.size() && all_sent; at += records_per_part * 4, ++part) {
            const spool_part sent{file.page, records.substr(at, records_per_part * 4), "",
                                  file.suffix + "." + std::to_string(part)};
            all_sent = in_time() && send(sent);
            stopped = stopped || (!all_sent && clock_monotonic_ms() < start_by_ms);
        }
        if (!all_sent)
            continue;
        acknowledged += records.size() / 4;
        (void)sys_unlinkat(directory.get(), name.c_str(), 0);
    }

    // Uncertain hits, a page's together.
    for (size_t i = 0; i < files.size() && in_time();) {
        const std::string page = files[i].page;
        spool_part sent{page, "", "", ""};
        std::vector<std::string> taken;
        for (; i < files.size() && files[i].page == page; ++i) {
            if (files[i].kind != 'u' || taken.size() >= uncertain_per_part)
                continue;
            const std::string name = file_name('u', files[i].page, files[i].suffix);
            unique_fd fd(sys_openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat status {};
            std::string record;
            if (!fd || sys_fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || !read_all(fd.get(), &record))
                continue;
            taken.push_back(name);
            if (record.size() < 4)
                continue; // nothing to send; the file goes with the part
            sent.records.append(record, 0, 4);
            sent.ids.append(id_bytes(id_of(files[i].suffix)));
        }
        if (!sent.records.empty() && !send(sent)) {
            stopped = true;
            break;
        }
        acknowledged += sent.records.size() / 4;
        for (const std::string& name : taken)
            (void)sys_unlinkat(directory.get(), name.c_str(), 0);
    }
    // Empty, the directory goes, so that requests find nothing to look at;
    // with anything in it (a hit spooled meanwhile) it stays.
    (void)sys_unlinkat(AT_FDCWD, path_.c_str(), AT_REMOVEDIR);
    return acknowledged;
}
