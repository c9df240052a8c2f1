// The pages as the counter keeps them: one hit log per page in the data
// directory (counter/store/hit_log.h), read and changed here so that the
// counter, appending at the same moment, loses no hit.
//
// The data directory is `datpath` as the counter reads it: the hit log of a
// page is datpath followed by the page id, so the directory is datpath up to
// its last "/" and whatever follows that is a prefix of every log's name
// (normally nothing). Names are looked up inside the directory held open,
// never through a symbolic link; only an ordinary file is a page. Files that
// this store creates get mode 0700 and, when it runs as root, the owner and
// group of the data directory, so that the web server's user can still
// append to them.
//
// What it changes, and how the counter's appends survive it:
//   - create: a new empty log, made only when no file has the name;
//   - append (import): O_APPEND writes of whole records, at most 1 MiB each,
//     which the system places whole after whatever the counter appended;
//   - reset: the old log is linked into the directory ".pembrix-backup" (a
//     name the counter refuses as a page id, and no page id can reach into a
//     directory) as "<page id>.<UTC time>" (".2", ".3"... added when taken), then
//     an empty log is renamed over it, atomically. A request that opened the
//     old log before the rename appends to the backup; what the backup gains
//     during the grace period after the rename is appended to the new log as
//     well, so the hit counts in both (the backup keeps it too: nothing is
//     ever cut from it). A request that holds the old log open longer than
//     the grace period leaves its hit in the backup alone;
//   - repair: the log cut back to its last whole record, the size read again
//     just before, so that only the torn bytes go.
#pragma once

#include "admin/page_store.h"
#include "counter/store/data_directory.h"
#include "platform/sys_io.h"

#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

// An id that the counter accepts as a page id and that is no reserved name,
// with room for the log's path: true, or false with the reason in `error`.
bool check_page_id(const std::string& datpath, const std::string& id, std::string* error);

class file_store final : public page_store {
public:
    // Opens the data directory that `datpath` (as the counter normalised it)
    // names; null with `error` when it cannot be opened.
    static std::unique_ptr<file_store> open(const std::string& datpath, std::string* error);

    std::string location() const override;
    bool list(std::vector<page_listing_entry>* pages, std::vector<foreign_entry>* foreign,
              std::string* error) override;
    std::unique_ptr<record_reader> open_page(const std::string& id, std::string* error) override;
    std::unique_ptr<record_appender> open_appender(const std::string& id, std::string* error) override;
    bool create_page(const std::string& id, std::string* error) override;
    bool reset_page(const std::string& id, double grace_seconds, reset_outcome* outcome,
                    std::string* error) override;
    bool repair_page(const std::string& id, repair_outcome* outcome, std::string* error) override;

    // The hit log path of `id`, as the counter forms it.
    std::string log_path(const std::string& id) const;

private:
    file_store(std::string datpath, std::string directory, std::string prefix, unique_fd dir, uid_t owner,
               gid_t group);
    // Opens the log of a checked id: an ordinary file, never through a link.
    unique_fd open_log(const std::string& id, int flags, std::string* error) const;
    // Mode 0700, and as root the data directory's owner.
    bool give_to_owner(int fd, const std::string& what, std::string* error) const;
    unique_fd open_backup_directory(std::string* error) const;

    std::string datpath_;
    std::string directory_;
    std::string prefix_;
    unique_fd dir_;
    uid_t owner_;
    gid_t group_;
};
