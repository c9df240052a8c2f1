/*
 * Keeps the counter's hit logs on disk, with one regular file per page, named prefix plus page id
 * inside a data directory whose descriptor is held from open() onward. Each operation on a page
 * first passes the id through check_page_id, then opens the file by name through that directory
 * descriptor. Reading goes through file_reader, which stops at the size seen when the log was
 * opened. Writing goes through file_appender, which sends whole 4-byte records to an O_APPEND
 * descriptor. reset_page and repair_page compare fstat snapshots of one descriptor to tell what
 * the counter appended while they worked.
 */
#include "admin/file_store.h"

#include "admin/text_escape.h"
#include "counter/request/page_paths.h"
#include "counter/store/hit_log.h"
#include "platform/dir_ops.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

// Every hit is one 4-byte record, so a log whose size is not a multiple of this ends in a torn
// record, which repair_page cuts off.
constexpr size_t record_size = 4;
// One write of whole records: large enough that an import of 10^8 records
// takes a few hundred writes, small enough that the counter's appends wait
// for none of them long.
constexpr size_t append_chunk_bytes = 1 << 20;

// Wraps the id, as shown_text renders it, in single quotes so that its bounds stand out in error
// messages.
std::string quoted(std::string_view id)
{
    std::string text(1, '\'');
    text += shown_text(id);
    text += '\'';
    return text;
}

std::string system_error(int error_number)
{
    return std::strerror(error_number);
}

// Names a file type for messages. S_ISLNK can only match when the mode came from a stat that does
// not follow links, and a zeroed mode falls through to the unknown type.
const char* kind_of(mode_t mode)
{
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISREG(mode))
        return "an ordinary file";
    return "a file of an unknown type";
}

// The test is case-sensitive, so only an id ending in upper-case INI matches and "a.ini" does not;
// a name shorter than three bytes never matches.
bool ends_in_ini(std::string_view name)
{
    return name.size() >= 3 && name.substr(name.size() - 3) == "INI";
}

// "20240105T093000Z": when a backup was made, in UTC so that it sorts.
std::string utc_stamp()
{
    const time_t now = std::time(nullptr);
    std::tm fields{};
    gmtime_r(&now, &fields);
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &fields);
    return std::string(text, length);
}

// Reads a log front to back, but only up to the size given at construction, so records appended
// after the log was opened are not read; offset_ counts the bytes handed out so far.
class file_reader final : public record_reader {
public:
    file_reader(unique_fd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}
    uint64_t size_bytes() const override { return size_; }
    int64_t read(unsigned char* buffer, size_t capacity) override
    {
        // Once offset_ reaches size_, left is 0 and read returns 0 as end of data without touching
        // the file. Example: with size_ 10 and capacity 8, calls return 8 bytes, then 2, then 0.
        const uint64_t left = size_ - offset_;
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(left, capacity));
        if (wanted == 0)
            return 0;
        const ssize_t got = sys_read_full(fd_.get(), buffer, wanted);
        if (got < 0)
            return -1;
        offset_ += static_cast<uint64_t>(got);
        // A log that shrank under us ends where it ends now.
        if (static_cast<size_t>(got) < wanted)
            size_ = offset_;
        return got;
    }
    int count_windows(uint32_t now, const int32_t windows[3], int32_t counts[3]) override
    {
        // The descriptor is rewound and offset_ cleared after counting, so the next read starts
        // again at the first record, whatever position count_open_log left behind. A failed seek
        // returns -1 even when counting succeeded.
        const int result = count_open_log(fd_.get(), now, windows, counts);
        offset_ = 0;
        if (sys_lseek(fd_.get(), 0, SEEK_SET) != 0)
            return -1;
        return result;
    }

private:
    unique_fd fd_;
    uint64_t size_;
    uint64_t offset_ = 0;
};

// The descriptor comes from open_appender with O_APPEND, so each write lands at the file's end at
// that moment, even while the counter appends too.
class file_appender final : public record_appender {
public:
    file_appender(unique_fd fd, std::string what) : fd_(std::move(fd)), what_(std::move(what)) {}
    bool append(const unsigned char* records, size_t record_count, std::string* error) override
    {
        // The total is record_count * record_size bytes, and append_chunk_bytes is a multiple of
        // 4, so every full chunk holds only whole records. Example: 300000 records are 1200000
        // bytes, written as 1048576 and then 151424.
        size_t left = record_count * record_size;
        while (left > 0) {
            const size_t chunk = std::min(left, append_chunk_bytes);
            const ssize_t written = sys_write(fd_.get(), records, chunk);
            // A write that returns zero sets no errno, so it is reported with ENOSPC's text.
            if (written <= 0) {
                *error = "cannot append to " + what_ + ": " + system_error(written < 0 ? errno : ENOSPC);
                return false;
            }
            // Whole records that went out are fine even in a short write;
            // a record cut in two is not, and nothing more is appended.
            if (static_cast<size_t>(written) % record_size != 0) {
                *error = "a write to " + what_ + " stopped inside a record (disk full?): the log now ends in a " +
                         "torn record; 'pembrix-admin repair' drops it";
                return false;
            }
            // After a short write that ended on a record boundary, the loop moves past what went
            // out and tries the rest.
            records += written;
            left -= static_cast<size_t>(written);
        }
        return true;
    }

private:
    unique_fd fd_;
    std::string what_;
};

} // namespace

// Checks run from the most specific message to the most general, so a reserved directory name gets
// its own message whatever page_id_acceptable says of it. The last step builds the same path the
// counter would, and fails when that path does not fit.
bool check_page_id(const std::string& datpath, const std::string& id, std::string* error)
{
    // An embedded NUL is refused first because every later check and path uses c_str(), which
    // would see only the bytes before it. page_id_capacity counts the terminator, hence capacity -
    // 1 in the message.
    if (id.find('\0') != std::string::npos || id.size() >= page_id_capacity) {
        *error = "page id " + quoted(id) + " is longer than the counter's " + std::to_string(page_id_capacity - 1) +
                 " bytes";
        return false;
    }
    if (is_reserved_directory_name(id)) {
        *error = "page id " + quoted(id) + " is the name of one of the counter's own directories";
        return false;
    }
    if (page_id_acceptable(id.c_str()) == 0) {
        *error = "page id " + quoted(id) +
                 " is one the counter refuses (empty, or holding / \\ : .. or a control byte, or ending in INI)";
        return false;
    }
    page_paths paths{};
    if (make_page_paths(datpath.c_str(), id.c_str(), &paths) != 0) {
        *error = "page id " + quoted(id) + " makes a hit log path longer than 255 characters";
        return false;
    }
    return true;
}

file_store::file_store(std::string datpath, std::string directory, std::string prefix, unique_fd dir,
                       uid_t owner, gid_t group)
    : datpath_(std::move(datpath)), directory_(std::move(directory)), prefix_(std::move(prefix)),
      dir_(std::move(dir)), owner_(owner), group_(group)
{
}

// Splits datpath at its last slash. "/srv/data/" gives directory "/srv/data/" and an empty prefix,
// "/srv/data/log-" gives prefix "log-", and "hits", with no slash, gives directory "." and prefix
// "hits". The directory's owner and group are read once here and used later by give_to_owner.
std::unique_ptr<file_store> file_store::open(const std::string& datpath, std::string* error)
{
    const size_t slash = datpath.rfind('/');
    std::string directory = slash == std::string::npos ? "." : datpath.substr(0, slash + 1);
    std::string prefix = slash == std::string::npos ? datpath : datpath.substr(slash + 1);
    unique_fd dir(dir_open(directory.c_str()));
    struct stat status {};
    if (!dir || sys_fstat(dir.get(), &status) != 0) {
        *error = "cannot open the data directory " + shown_text(directory) + ": " + system_error(errno);
        return nullptr;
    }
    return std::unique_ptr<file_store>(new file_store(datpath, std::move(directory), std::move(prefix),
                                                      std::move(dir), status.st_uid, status.st_gid));
}

std::string file_store::location() const
{
    return shown_text(directory_);
}

// This is plain concatenation, as the counter forms the path; unlike open_log, it does not check
// the id.
std::string file_store::log_path(const std::string& id) const
{
    return datpath_ + id;
}

// O_NONBLOCK keeps an open of a FIFO named like a page from waiting for a writer, and O_NOCTTY
// keeps a terminal device from becoming the controlling terminal.
unique_fd file_store::open_log(const std::string& id, int flags, std::string* error) const
{
    if (!check_page_id(datpath_, id, error))
        return unique_fd();
    const std::string name = prefix_ + id;
    unique_fd fd(dir_open_file(dir_.get(), name.c_str(), flags | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        // errno is saved before dir_stat can change it. ENOENT means there is no page. Otherwise a
        // stat by name tells a non-regular file apart, and the saved error is reported when that
        // stat fails or finds a regular file.
        const int cause = errno;
        struct stat status {};
        if (cause == ENOENT)
            *error = "no page " + quoted(id) + " in " + location();
        else if (dir_stat(dir_.get(), name.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
            *error = quoted(id) + " in " + location() + " is " + kind_of(status.st_mode) + ", not a hit log";
        else
            *error = "cannot open the hit log of " + quoted(id) + ": " + system_error(cause);
        return unique_fd();
    }
    struct stat status {};
    if (sys_fstat(fd.get(), &status) != 0) {
        *error = "cannot look at the hit log of " + quoted(id) + ": " + system_error(errno);
        return unique_fd();
    }
    // The type is checked again on what was actually opened, since the name may refer to something
    // else by now than at any earlier look.
    if (!S_ISREG(status.st_mode)) {
        *error = quoted(id) + " in " + location() + " is " + kind_of(status.st_mode) + ", not a hit log";
        return unique_fd();
    }
    return fd;
}

// fchmod sets exactly 0700, which the mode given to a creating open cannot ensure because the
// process umask masks it. The ownership change is tried only when running as root.
bool file_store::give_to_owner(int fd, const std::string& what, std::string* error) const
{
    if (sys_fchmod(fd, 0700) != 0) {
        *error = "cannot set the mode of " + what + ": " + system_error(errno);
        return false;
    }
    if (running_as_root() && sys_fchown(fd, owner_, group_) != 0) {
        *error = "cannot give " + what + " to the data directory's owner: " + system_error(errno);
        return false;
    }
    return true;
}

// Sorting the names makes the listing order stable, and an empty prefix_ matches every name.
// Reserved directory names and INI names are never pages: they pass silently when they are a
// directory or a regular file respectively, and are reported as foreign otherwise. Any other entry
// is a page only if it is a regular file whose id passes check_page_id.
bool file_store::list(std::vector<page_listing_entry>* pages, std::vector<foreign_entry>* foreign,
                      std::string* error)
{
    std::vector<std::string> names;
    if (dir_names(dir_.get(), &names) != 0) {
        *error = "cannot list the data directory " + location() + ": " + system_error(errno);
        return false;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (name.compare(0, prefix_.size(), prefix_) != 0)
            continue; // another program's file beside a data directory without its own folder
        const std::string id = name.substr(prefix_.size());
        struct stat status {};
        if (dir_stat(dir_.get(), name.c_str(), &status) != 0)
            continue; // gone meanwhile
        if (is_reserved_directory_name(id)) {
            if (!S_ISDIR(status.st_mode))
                foreign->push_back({name, std::string(kind_of(status.st_mode)) +
                                              " named like one of the counter's own directories"});
            continue;
        }
        if (ends_in_ini(id)) {
            if (!S_ISREG(status.st_mode))
                foreign->push_back({name, std::string(kind_of(status.st_mode)) +
                                              " named like a page settings file (never read)"});
            continue;
        }
        std::string why;
        if (!S_ISREG(status.st_mode)) {
            foreign->push_back({name, std::string(kind_of(status.st_mode)) + " (the counter neither reads nor writes it)"});
        } else if (!check_page_id(datpath_, id, &why)) {
            foreign->push_back({name, "an ordinary file whose name no request can name"});
        } else {
            // The listed size is the stat's byte count, including any torn tail.
            pages->push_back({id, static_cast<uint64_t>(status.st_size)});
        }
    }
    return true;
}

// The size handed to the reader is taken right after opening, which fixes how much of a log still
// being appended to will be read.
std::unique_ptr<record_reader> file_store::open_page(const std::string& id, std::string* error)
{
    unique_fd fd = open_log(id, O_RDONLY, error);
    if (!fd)
        return nullptr;
    struct stat status {};
    if (sys_fstat(fd.get(), &status) != 0) {
        *error = "cannot look at the hit log of " + quoted(id) + ": " + system_error(errno);
        return nullptr;
    }
    return std::make_unique<file_reader>(std::move(fd), static_cast<uint64_t>(status.st_size));
}

std::unique_ptr<record_appender> file_store::open_appender(const std::string& id, std::string* error)
{
    unique_fd fd = open_log(id, O_WRONLY | O_APPEND, error);
    if (!fd)
        return nullptr;
    return std::make_unique<file_appender>(std::move(fd), "the hit log of " + quoted(id));
}

bool file_store::create_page(const std::string& id, std::string* error)
{
    if (!check_page_id(datpath_, id, error))
        return false;
    const std::string name = prefix_ + id;
    // O_EXCL makes creation fail when anything already has the name, so an existing log is never
    // emptied or taken over.
    unique_fd fd(dir_open_file(dir_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_NOCTTY, 0700));
    if (!fd) {
        const int cause = errno;
        struct stat status {};
        // When the name that gave EEXIST cannot be stat'ed, status stays zeroed and the message
        // reports a file of an unknown type.
        if (cause == EEXIST && dir_stat(dir_.get(), name.c_str(), &status) == 0 && S_ISREG(status.st_mode))
            *error = "page " + quoted(id) + " exists already";
        else if (cause == EEXIST)
            *error = quoted(id) + " in " + location() + " is " + kind_of(status.st_mode) + ", not a hit log";
        else
            *error = "cannot create the hit log of " + quoted(id) + ": " + system_error(cause);
        return false;
    }
    return give_to_owner(fd.get(), "the hit log of " + quoted(id), error);
}

// The directory is given to the owner only when this call created it; an existing one is reused as
// it is. O_DIRECTORY makes the open fail on anything that is not a directory. The empty-error test
// relies on error arriving empty, so a message from give_to_owner is kept and only a failed open
// adds its own.
unique_fd file_store::open_backup_directory(std::string* error) const
{
    if (dir_make(dir_.get(), backup_directory_name, 0700) == 0) {
        unique_fd made(dir_open_file(dir_.get(), backup_directory_name, O_RDONLY | O_DIRECTORY));
        if (!made || !give_to_owner(made.get(), location() + backup_directory_name, error)) {
            if (error->empty())
                *error = "cannot open " + location() + backup_directory_name + ": " + system_error(errno);
            return unique_fd();
        }
        return made;
    }
    if (errno != EEXIST) {
        *error = "cannot make " + location() + backup_directory_name + ": " + system_error(errno);
        return unique_fd();
    }
    unique_fd existing(dir_open_file(dir_.get(), backup_directory_name, O_RDONLY | O_DIRECTORY));
    if (!existing) {
        *error = location() + backup_directory_name + " is not a directory (or cannot be opened): " +
                 system_error(errno) + "; move it away to reset pages";
        return unique_fd();
    }
    return existing;
}

bool file_store::reset_page(const std::string& id, double grace_seconds, reset_outcome* outcome,
                            std::string* error)
{
    // The old log stays open through the whole reset. After the rename, this descriptor and the
    // backup name are the only ways to the old file, and the late hits are read through it.
    unique_fd old_log = open_log(id, O_RDONLY, error);
    if (!old_log)
        return false;
    struct stat old_status {};
    if (sys_fstat(old_log.get(), &old_status) != 0) {
        *error = "cannot look at the hit log of " + quoted(id) + ": " + system_error(errno);
        return false;
    }
    unique_fd backups = open_backup_directory(error);
    if (!backups)
        return false;
    const std::string name = prefix_ + id;

    // The backup is a second name of the old log's file, so that nothing is
    // copied and nothing appended meanwhile is missed.
    const std::string stamp = utc_stamp();
    std::string backup_name;
    // Names are tried as id.stamp, then id.stamp.2, up to id.stamp.100. Only EEXIST moves on to
    // the next name; any other failure, or the hundredth collision, ends the reset before anything
    // has changed.
    for (int attempt = 1;; ++attempt) {
        backup_name = id;
        backup_name += '.';
        backup_name += stamp;
        if (attempt > 1)
            backup_name += '.' + std::to_string(attempt);
        if (dir_link(dir_.get(), name.c_str(), backups.get(), backup_name.c_str()) == 0)
            break;
        if (errno != EEXIST || attempt == 100) {
            *error = "cannot keep the hit log of " + quoted(id) + " in " + location() + backup_directory_name +
                     ": " + system_error(errno);
            return false;
        }
    }
    struct stat linked {};
    // The backup name must lead to the same inode and device as the log opened above. If the
    // page's name was replaced in between, the link kept a different file, so the link is removed
    // and the page's log stays untouched.
    if (dir_stat(backups.get(), backup_name.c_str(), &linked) != 0 || linked.st_ino != old_status.st_ino ||
        linked.st_dev != old_status.st_dev) {
        (void)dir_unlink(backups.get(), backup_name.c_str());
        *error = "the hit log of " + quoted(id) + " was replaced while it was being reset; nothing was changed";
        return false;
    }

    // The new log is made in the backup directory under a per-process name, then renamed over the
    // page's name, so the page has the old log until the rename and the empty one after it. A
    // failure at any step removes both the fresh file and the backup link.
    const std::string fresh_name = ".new-" + std::to_string(::getpid());
    (void)dir_unlink(backups.get(), fresh_name.c_str()); // a leftover of an interrupted reset
    unique_fd fresh(dir_open_file(backups.get(), fresh_name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0700));
    if (!fresh || !give_to_owner(fresh.get(), "the new hit log of " + quoted(id), error) ||
        dir_rename(backups.get(), fresh_name.c_str(), dir_.get(), name.c_str()) != 0) {
        if (error->empty())
            *error = "cannot put a new hit log in place for " + quoted(id) + ": " + system_error(errno);
        (void)dir_unlink(backups.get(), fresh_name.c_str());
        (void)dir_unlink(backups.get(), backup_name.c_str());
        return false;
    }
    fresh.close();

    // The old file's size just after the rename is what the backup held at the swap, and
    // kept_bytes records it.
    struct stat at_reset {};
    (void)sys_fstat(old_log.get(), &at_reset);
    outcome->backup = location() + backup_directory_name + "/" + shown_text(backup_name);
    outcome->kept_bytes = static_cast<uint64_t>(at_reset.st_size);
    outcome->late_records = 0;

    // Requests that opened the old log before the rename append there for
    // the few milliseconds they live; what arrives in the grace period is
    // carried over.
    if (grace_seconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(grace_seconds));
    struct stat after_grace {};
    if (sys_fstat(old_log.get(), &after_grace) != 0) {
        *error = "the log of " + quoted(id) + " was reset, but the backup cannot be looked at again: " +
                 system_error(errno) + "; hits of the last " + std::to_string(grace_seconds) +
                 " s may be in the backup only";
        return false;
    }
    // Example: kept_bytes of 4000 and 4010 bytes after the grace period give 10 late bytes. So 2
    // records (8 bytes) are copied from offset 4000, and the 2 bytes of a torn record stay in the
    // backup only. When the size did not grow, the test below returns before this unsigned
    // difference is used.
    const uint64_t late_bytes = static_cast<uint64_t>(after_grace.st_size) - outcome->kept_bytes;
    const uint64_t late_records = late_bytes / record_size;
    if (after_grace.st_size <= at_reset.st_size || late_records == 0)
        return true;
    std::vector<unsigned char> late(static_cast<size_t>(late_records * record_size));
    if (sys_lseek(old_log.get(), static_cast<off_t>(outcome->kept_bytes), SEEK_SET) < 0 ||
        sys_read_full(old_log.get(), late.data(), late.size()) != static_cast<ssize_t>(late.size())) {
        *error = "the log of " + quoted(id) + " was reset, but " + std::to_string(late_records) +
                 " hits that arrived during the reset could not be read from the backup: " + system_error(errno);
        return false;
    }
    // The late records go through the same appender as an import, into the new log now under the
    // page's name. On failure, the appender's message is wrapped to say the hits are in the backup
    // only.
    std::unique_ptr<record_appender> appender = open_appender(id, error);
    if (!appender || !appender->append(late.data(), late_records, error)) {
        *error = "the log of " + quoted(id) + " was reset, but " + std::to_string(late_records) +
                 " hits that arrived during the reset are in the backup only: " + *error;
        return false;
    }
    outcome->late_records = late_records;
    return true;
}

// Only a size that is not a multiple of 4 leads to a cut. Example: 4006 bytes become 4004, and
// size_before and size_after report both; for an untorn log the two are equal.
bool file_store::repair_page(const std::string& id, repair_outcome* outcome, std::string* error)
{
    unique_fd log = open_log(id, O_RDWR, error);
    if (!log)
        return false;
    struct stat status {};
    if (sys_fstat(log.get(), &status) != 0) {
        *error = "cannot look at the hit log of " + quoted(id) + ": " + system_error(errno);
        return false;
    }
    outcome->size_before = static_cast<uint64_t>(status.st_size);
    outcome->size_after = outcome->size_before;
    if (outcome->size_before % record_size == 0)
        return true;
    // Taken again right before the cut, so that a hit appended since the
    // first look is not what goes.
    if (sys_fstat(log.get(), &status) != 0) {
        *error = "cannot look at the hit log of " + quoted(id) + ": " + system_error(errno);
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(status.st_size);
    // whole equals size when the second look finds a size that is now a multiple of 4, and then
    // nothing is truncated.
    const uint64_t whole = size - size % record_size;
    if (whole != size && sys_ftruncate(log.get(), static_cast<off_t>(whole)) != 0) {
        *error = "cannot cut the torn tail of " + quoted(id) + ": " + system_error(errno);
        return false;
    }
    outcome->size_after = whole;
    return true;
}
