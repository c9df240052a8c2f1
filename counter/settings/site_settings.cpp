#include "counter/settings/site_settings.h"

#include "platform/sys_io.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

file_state state_of(const struct stat& status)
{
    file_state state;
    state.present = true;
    state.device = status.st_dev;
    state.inode = status.st_ino;
    state.size = status.st_size;
    state.modified_ns = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    state.changed_ns = static_cast<int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
    return state;
}

enum class links { follow, not_followed };

// The file's state now; a missing file (or one that cannot be looked at)
// reads as absent. pembrix.INI may well be a link to a file kept elsewhere
// (/etc), whose edits count; a page settings file is never read through one.
file_state state_at(const char* path, links final_link)
{
    struct stat status {};
    if ((final_link == links::follow ? stat(path, &status) : lstat(path, &status)) != 0)
        return {};
    return state_of(status);
}

} // namespace

bool file_state_settled(const file_state& state, uint32_t now)
{
    constexpr int64_t second_ns = 1000000000;
    const int64_t newest_second = std::max(state.modified_ns, state.changed_ns) / second_ns;
    return static_cast<int64_t>(now) > newest_second + 1;
}

site_settings::site_settings(std::string settings_path) : path_(std::move(settings_path)) {}

const main_settings* site_settings::main(uint32_t now)
{
    if (main_ && main_settled_ && state_at(path_.c_str(), links::follow) == main_state_)
        return main_.get();
    // Every page's settings lie over the main ones: none of them stands now.
    main_.reset();
    pages_.clear();
    ++files_opened_;
    unique_fd fd(sys_open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (!fd || sys_fstat(fd.get(), &status) != 0)
        return nullptr;
    auto fresh = std::make_unique<main_settings>();
    counter_settings_defaults(&fresh->texts);
    // A settings file that cannot be read (a directory, a read error) counts
    // as one that cannot be opened: the defaults would put the hit logs into
    // whatever the working directory is.
    if (read_counter_settings(fd.get(), &fresh->texts, settings_form::main_form) != 0)
        return nullptr;
    describe_badge(&fresh->texts, &fresh->badge);
    main_ = std::move(fresh);
    main_state_ = state_of(status);
    main_settled_ = file_state_settled(main_state_, now);
    return main_.get();
}

const badge_description* site_settings::page_badge(const char* page_settings_path, uint32_t now)
{
    const std::string_view key(page_settings_path);
    auto found = pages_.find(std::string(key));
    if (found != pages_.end() && found->second.settled &&
        state_at(page_settings_path, links::not_followed) == found->second.state)
        return &found->second.badge;

    if (pages_.size() >= page_cache_capacity && found == pages_.end())
        pages_.clear();
    page_entry& entry = pages_[std::string(key)];
    entry.state = {};
    entry.settled = true;
    entry.badge = main_->badge;
    // Opening is the test for whether a page has settings of its own. Never
    // through a link, never waiting on a FIFO, only an ordinary file.
    ++files_opened_;
    unique_fd fd(sys_open(page_settings_path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        // A missing file is remembered as missing; anything else that cannot
        // be opened (a link, an unreadable file) by what stands there.
        if (errno != ENOENT)
            entry.state = state_at(page_settings_path, links::not_followed);
        return &entry.badge;
    }
    struct stat status {};
    if (sys_fstat(fd.get(), &status) != 0)
        return &entry.badge;
    // Whatever it is, it is remembered by its state, so an unchanged FIFO or
    // unreadable file is not opened again on every request.
    entry.state = state_of(status);
    entry.settled = file_state_settled(entry.state, now);
    if (!S_ISREG(status.st_mode))
        return &entry.badge;
    counter_settings texts = main_->texts;
    if (read_counter_settings(fd.get(), &texts, settings_form::page_form) == 0)
        describe_badge(&texts, &entry.badge);
    return &entry.badge;
}
