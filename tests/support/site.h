// A site as the program finds it, for tests that run the built program as a
// web server would and then judge what it answered and what it left on disk.
//
// A `site` is a fresh directory holding pembrix.INI and a data directory; the
// program is started as <directory>/pembrix.cgi, so it reads that settings
// file, with the directory as its working directory. The checks here look at
// bytes only (answers, listings of directory trees); they do not know how a
// badge is drawn.
#pragma once

#include "tests/support/process.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

enum class answer_kind {
    counter_badge,    // "Content-type: image/gif" LF LF and a whole GIF
    error_badge,      // "Content-type: image/gif" CR LF CR LF and a whole GIF
    plain_text_error, // the plain-text answer, byte for byte
    nothing,          // standard output empty
    malformed,        // anything else: a partial or mixed answer
};

const char* answer_kind_name(answer_kind kind);
// A GIF counts as whole when gd decodes it as 160x40 and it ends in the GIF
// trailer, so a cut answer cannot pass.
answer_kind classify_answer(const std::string& out);
// The exit status that goes with each answer (nothing: 1).
int status_of(answer_kind kind);

// The counter badge answer (header and GIF) that the settings texts (main
// file, then the page file when given) and the three counts must give.
std::string counter_badge_answer(const std::string& main_text, const std::optional<std::string>& page_text,
                                 const int32_t counts[3]);

// Three counter lines whose windows reach back over every hit, so that each
// line shows the number of records in the log.
extern const char* const all_time_counters;

class site {
public:
    // Writes pembrix.INI: datpath naming the data directory (`data_path`
    // below the site's directory, created), then `settings`.
    explicit site(const std::string& settings = all_time_counters, const std::string& data_path = "data");

    const std::string& root() const { return dir_.path(); }
    const std::string& data() const { return data_; } // ends in "/"
    std::string file(const std::string& name) const { return dir_.file(name); }
    std::string log(const std::string& page) const { return data_ + page; }

    // A request of `program` (the built program or a copy of it) as the web
    // server makes it: argv[0] is the program's place in this site.
    process_options get(const std::string& program, const std::string& query) const;
    process_options post(const std::string& program, const std::string& content_type,
                         const std::string& content_length, const std::string& body) const;

private:
    temp_dir dir_;
    std::string data_;
};

// Runs `options` through tests/tools/limited_exec with the given options
// (such as "--address-space=33554432"), which then starts the program.
process_options through_limits(const process_options& options, const std::vector<std::string>& limits);

// Every path below `root`, relative to it, with its type, mode, modification
// time and, for files, the bytes: two listings are equal only when nothing was
// created, removed, written or re-linked in between. Symbolic links are listed,
// never followed.
using tree_listing = std::map<std::string, std::string>;
tree_listing list_tree(const std::string& root);

// The records of a hit log, least significant byte first; a torn tail is left out.
std::vector<uint32_t> hit_times(const std::string& log_bytes);
// The bytes of a hit log holding `times`, in order.
std::string hit_log_bytes(const std::vector<uint32_t>& times);

// A regular file holding `bytes`, open for reading at its start, for a child's
// standard input (process_options::stdin_fd); the caller closes it.
int stdin_file(const std::string& bytes);

// Address-space limits and sanitizers do not mix: ASan reserves terabytes.
constexpr bool built_with_sanitizers()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}
