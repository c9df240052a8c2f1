// The site as the counter sees it, for the owner's tool: pembrix.INI read
// with the counter's own code (the data directory, newpages), the store it
// names, and the windows and labels that each page's badge counts, its own
// page settings file laid over pembrix.INI exactly as for a request.
//
// Only the hit logs in the data directory are a store this tool can open: a
// settings file that names another (`store=` with any value) is refused with
// a message rather than read wrongly.
#pragma once

#include "admin/page_store.h"
#include "counter/settings/counter_settings.h"
#include "counter/settings/site_settings.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

struct page_windows {
    int32_t seconds[3] = {0, 0, 0};
    std::array<std::string, 3> labels;
};

class admin_site {
public:
    // Reads `settings_path`; null with `error` when it cannot be read or
    // names a store this tool cannot open.
    static std::unique_ptr<admin_site> load(const std::string& settings_path, uint32_t now, std::string* error);

    const std::string& settings_path() const { return settings_path_; }
    // datpath as the counter normalised it.
    const std::string& data_path() const { return data_path_; }
    const counter_settings& texts() const { return texts_; }
    // The windows of the badge of pembrix.INI.
    page_windows main_windows() const;
    // The windows the badge of `id` counts: its page settings file over
    // pembrix.INI.
    page_windows windows_of(const std::string& id, uint32_t now);
    // Opens the store the settings name.
    std::unique_ptr<page_store> open_store(std::string* error) const;

private:
    admin_site(std::string settings_path, uint32_t now);

    std::string settings_path_;
    std::string data_path_;
    counter_settings texts_{};
    site_settings site_;
};

// Where pembrix.INI is looked for without --settings: beside the installed
// pembrix.cgi, found from this program's own place as installed (bin/ and
// the CGI directory under one prefix).
std::string default_settings_path();
