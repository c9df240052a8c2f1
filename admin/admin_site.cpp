/*
 * Reads the counter's settings file with the counter's own readers, turns away a file that names a
 * store, and gives the three badge windows of any page by laying its page settings file over the
 * main ones. `load` builds the object in a fixed order (defaults, the main form, the store check,
 * the site settings) and sets `data_path_` last, so a site it returns always has a data directory.
 * `default_settings_path` finds the settings file relative to this program's own place.
 */
#include "admin/admin_site.h"

#include "admin/file_store.h"
#include "admin/text_escape.h"
#include "counter/request/page_paths.h"
#include "counter/settings/badge_description.h"
#include "platform/dir_ops.h"
#include "util/settings_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fcntl.h>

#ifndef PEMBRIX_ADMIN_SETTINGS_FROM_BIN
// The default is relative and is joined to the directory of the running program by
// `default_settings_path`; a build can pass an absolute path instead.
#define PEMBRIX_ADMIN_SETTINGS_FROM_BIN "../lib/cgi-bin/pembrix.INI"
#endif

namespace {

// Only the three badge lines are copied, each line's window in seconds with its label.
page_windows windows_of_badge(const badge_description& badge)
{
    page_windows windows;
    for (int k = 0; k < 3; ++k) {
        windows.seconds[k] = badge.lines[k].window;
        windows.labels[k] = badge.lines[k].label;
    }
    return windows;
}

} // namespace

// `site_` is built from `settings_path_`, which is declared before it and so is already set;
// reordering these members would hand `site_` an empty path.
admin_site::admin_site(std::string settings_path, uint32_t now)
    : settings_path_(std::move(settings_path)), site_(settings_path_)
{
    (void)now;
}

// Each failure returns null and leaves its message in `error`, which must not be null.
std::unique_ptr<admin_site> admin_site::load(const std::string& settings_path, uint32_t now, std::string* error)
{
    std::unique_ptr<admin_site> site(new admin_site(settings_path, now));
    const std::string shown = shown_text(settings_path);
    unique_fd fd(sys_open(settings_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        *error = "cannot open the settings file " + shown + ": " + std::strerror(errno);
        return nullptr;
    }
    // Defaults go in first so that keys the file leaves out keep the counter's values.
    counter_settings_defaults(&site->texts_);
    if (read_counter_settings(fd.get(), &site->texts_, settings_form::main_form) != 0) {
        *error = "cannot read the settings file " + shown;
        return nullptr;
    }
    char store[256] = "";
    // Only a `store=` that reads back with a value stops the load; an empty value falls through to
    // the hit logs.
    if (read_setting(fd.get(), "store", store, sizeof store) == 1 && store[0] != '\0') {
        *error = "the settings file " + shown + " names the store '" + shown_text(store) +
                 "': this pembrix-admin works on the hit log files only (store= empty) and does not support it yet";
        return nullptr;
    }
    // Asks the site settings for the main badge so that a file the counter could not use is turned
    // away here.
    if (site->site_.main(now) == nullptr) {
        *error = "cannot read the settings file " + shown;
        return nullptr;
    }
    site->data_path_ = site->texts_.datpath;
    return site;
}

page_windows admin_site::main_windows() const
{
    badge_description badge{};
    describe_badge(&texts_, &badge);
    return windows_of_badge(badge);
}

// Falls back to the main windows when the site settings fail, when no page paths can be made from
// `id`, or when the page has no page settings file of its own.
page_windows admin_site::windows_of(const std::string& id, uint32_t now)
{
    page_paths paths{};
    if (site_.main(now) == nullptr || make_page_paths(data_path_.c_str(), id.c_str(), &paths) != 0 ||
        paths.page_settings[0] == '\0')
        return main_windows();
    return windows_of_badge(*site_.page_badge(paths.page_settings, now));
}

std::unique_ptr<page_store> admin_site::open_store(std::string* error) const
{
    return file_store::open(data_path_, error);
}

std::string default_settings_path()
{
    // A build setting: absolute when the CGI directory was given as one.
    static constexpr std::string_view relative = PEMBRIX_ADMIN_SETTINGS_FROM_BIN;
    // An absolute path is used as it stands. Otherwise, with the program at
    // /usr/local/bin/pembrix-admin, the result is /usr/local/bin/../lib/cgi-bin/pembrix.INI
    // normalised to /usr/local/lib/cgi-bin/pembrix.INI.
    if (relative.starts_with('/'))
        return std::string(relative);
    const std::string self = program_path();
    const size_t slash = self.rfind('/');
    // A program path with no slash gives no directory to start from, so the result is an empty
    // path.
    if (slash == std::string::npos)
        return {};
    return std::filesystem::path(self.substr(0, slash + 1).append(relative)).lexically_normal().string();
}
