// The settings of a site as values: pembrix.INI beside the program, and the
// page settings files beside the hit logs layered over it, each read into
// counter_settings and described once (badge_description).
//
// A long-running worker keeps what it has read and uses it for as long as the
// file is the same: before each use the file's status is taken (device, inode,
// size, modification and change times, to the nanosecond), and only a file
// whose status changed, or that appeared or disappeared, is read again. An
// edit therefore counts from the next request on, without a restart. File
// times advance in steps of the kernel's clock tick, so an edit of the same
// size in the same tick as the read would leave the status unchanged: a file
// changed less than a second before it was read is read again at the next
// use, until its times lie that far back. A one-request process reads each
// file once, with no status call beyond the one on the open descriptor.
//
// Page settings files lie in the data directory, where visitors name the
// files: one is read only when it is an ordinary file reached without a
// symbolic link, and a FIFO never holds the request up. At most
// `page_cache_capacity` pages are remembered; past that the memory of pages is
// dropped and rebuilt as requests come, so hostile page ids cannot grow it.
//
// The records handed out belong to the object and stay valid until the next
// call of the same object; the object is for one thread.
#pragma once

#include "counter/settings/badge_description.h"
#include "counter/settings/counter_settings.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

struct main_settings {
    counter_settings texts;  // pembrix.INI over the defaults
    badge_description badge; // the badge of a page without settings of its own
};

// What identifies one state of a file; `present` is false for a missing one.
struct file_state {
    bool present = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modified_ns = 0;
    int64_t changed_ns = 0;
    bool operator==(const file_state&) const = default;
};

// True when the file's times lie far enough back from `now` (seconds since
// 1970) that a later change must show in them (see above).
bool file_state_settled(const file_state& state, uint32_t now);

class site_settings {
public:
    static constexpr size_t page_cache_capacity = 4096;

    explicit site_settings(std::string settings_path);

    // The main settings as the file says at `now` (seconds since 1970, the
    // request's time); null when it cannot be opened or read (then the answer
    // is the plain-text error).
    const main_settings* main(uint32_t now);
    // The badge of the page whose settings file would be `page_settings_path`:
    // that file over the main settings, or the main badge when there is no
    // such ordinary file or it cannot be read. Call after a successful main().
    const badge_description* page_badge(const char* page_settings_path, uint32_t now);

    // How many pages are remembered now, and how many times a settings file
    // has been opened to be read so far.
    size_t remembered_pages() const { return pages_.size(); }
    uint64_t files_opened() const { return files_opened_; }

private:
    struct page_entry {
        file_state state;
        bool settled = true;
        badge_description badge{};
    };

    std::string path_;
    std::unique_ptr<main_settings> main_;
    file_state main_state_;
    bool main_settled_ = false;
    std::unordered_map<std::string, page_entry> pages_;
    uint64_t files_opened_ = 0;
};
