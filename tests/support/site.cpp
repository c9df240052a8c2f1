/*
 * Builds a scratch site for running the built program as a CGI would be run, and judges its output
 * and what it left on disk. A site writes the settings file and data directory and hands out
 * process options for GET and POST requests, which through_limits can wrap in the limiting tool.
 * classify_answer sorts standard output into kinds. counter_badge_answer renders, through the
 * program's own settings reader and badge drawing, the answer a request should give. The remaining
 * helpers turn directory trees and hit logs into comparable values, and bytes into a standard
 * input file.
 */
#include "tests/support/site.h"

#include "counter/badge/badge.h"
#include "counter/settings/counter_settings.h"
#include "platform/sys_io.h"

#include <fcntl.h>
#include <filesystem>
#include <gd.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string counter_header = "Content-type: image/gif\n\n";
const std::string error_header = "Content-type: image/gif\r\n\r\n";
const std::string plain_text_answer = "Content-type: text/plain\r\n\r\n pembrix error";

// By value: libgd reads the bytes through a pointer to non-const.
bool whole_badge_gif(std::string gif)
{
    // A GIF whose last byte is not the trailer is rejected before decoding, so a cut answer fails
    // without relying on gd to notice.
    if (gif.empty() || gif.back() != ';')
        return false;
    gdImagePtr image = gdImageCreateFromGifPtr(static_cast<int>(gif.size()), gif.data());
    if (image == nullptr)
        return false;
    // The size is checked too, so a GIF of other dimensions does not count as a badge.
    const bool badge_sized = gdImageSX(image) == 160 && gdImageSY(image) == 40;
    gdImageDestroy(image);
    return badge_sized;
}

} // namespace

std::string counter_badge_answer(const std::string& main_text, const std::optional<std::string>& page_text,
                                 const int32_t counts[3])
{
    temp_dir scratch;
    counter_settings settings{};
    // Defaults first, then the main text, then the page text when given; every read works on the
    // same settings object in that order.
    counter_settings_defaults(&settings);
    auto read = [&scratch, &settings](const std::string& text, settings_form form) {
        // Both reads reuse the one scratch file, so each read sees only its own text.
        write_file_bytes(scratch.file("s.INI"), text);
        unique_fd fd(sys_open(scratch.file("s.INI").c_str(), O_RDONLY));
        read_counter_settings(fd.get(), &settings, form);
    };
    read(main_text, settings_form::main_form);
    if (page_text)
        read(*page_text, settings_form::page_form);
    badge_description description{};
    describe_badge(&settings, &description);
    // The GIF is rendered into the string that already holds the LF LF counter header.
    std::string answer = counter_header;
    render_counter_badge(&description, counts, &answer);
    return answer;
}

const char* const all_time_counters = "cou1=Today 999999999 6 000000 800000\n"
                                      "cou2=Week 999999999 6 000000 800000\n"
                                      "cou3=Total 999999999 6 000000 800000\n";

const char* answer_kind_name(answer_kind kind)
{
    switch (kind) {
    case answer_kind::counter_badge:
        return "counter badge";
    case answer_kind::error_badge:
        return "error badge";
    case answer_kind::plain_text_error:
        return "plain-text error";
    case answer_kind::nothing:
        return "nothing";
    case answer_kind::malformed:
        break;
    }
    return "malformed";
}

answer_kind classify_answer(const std::string& out)
{
    if (out.empty())
        return answer_kind::nothing;
    // Compared whole: any extra or missing byte sends the answer on to the later checks and,
    // failing them, to malformed.
    if (out == plain_text_answer)
        return answer_kind::plain_text_error;
    // The header decides which kind is tried, and the bytes after it must be a whole badge GIF;
    // otherwise the answer falls through to malformed.
    if (out.starts_with(counter_header) && whole_badge_gif(out.substr(counter_header.size())))
        return answer_kind::counter_badge;
    if (out.starts_with(error_header) && whole_badge_gif(out.substr(error_header.size())))
        return answer_kind::error_badge;
    return answer_kind::malformed;
}

int status_of(answer_kind kind)
{
    switch (kind) {
    case answer_kind::counter_badge:
        return 0;
    case answer_kind::plain_text_error:
        return 255;
    // error_badge, nothing and malformed all map to 1.
    default:
        return 1;
    }
}

// data_ is built from dir_, which works because dir_ is declared before data_ and so is created
// first. With data_path "data" it becomes "<site directory>/data/".
site::site(const std::string& settings, const std::string& data_path) : data_(dir_.file(data_path) + "/")
{
    std::filesystem::create_directories(data_);
    // datpath is the first line, ahead of the caller's settings.
    write_file_bytes(dir_.file("pembrix.INI"), "datpath=" + data_ + "\n" + settings);
}

process_options site::get(const std::string& program, const std::string& query) const
{
    process_options options;
    options.program = program;
    options.argv = {dir_.file("pembrix.cgi")};
    // The whole environment is these two variables; nothing else reaches the child.
    options.env = {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}};
    options.working_directory = dir_.path();
    return options;
}

process_options site::post(const std::string& program, const std::string& content_type,
                           const std::string& content_length, const std::string& body) const
{
    process_options options = get(program, "");
    // Replaces the environment that get set, so a POST has no QUERY_STRING; program, argv[0] and
    // working directory stay as get made them.
    options.env = {{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", content_type}, {"CONTENT_LENGTH", content_length}};
    options.stdin_data = body;
    return options;
}

process_options through_limits(const process_options& options, const std::vector<std::string>& limits)
{
    process_options limited = options;
    const std::string tool = std::string(PEMBRIX_TOOLS_DIR) + "/limited_exec";
    limited.program = tool;
    limited.argv = {tool};
    limited.argv.insert(limited.argv.end(), limits.begin(), limits.end());
    limited.argv.push_back("--");
    // The order matches limited_exec's PROGRAM ARGV0 ARGS. With limits {"--stdout=closed"},
    // program P and argv {A}, the result is {tool, "--stdout=closed", "--", P, A}. An empty
    // program falls back to argv[0], as process_options does.
    limited.argv.push_back(options.program.empty() ? options.argv.at(0) : options.program);
    limited.argv.insert(limited.argv.end(), options.argv.begin(), options.argv.end());
    return limited;
}

tree_listing list_tree(const std::string& root)
{
    namespace fs = std::filesystem;
    tree_listing listing;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        struct stat status {};
        // lstat rather than stat, so a link's own mode and time are recorded; any lstat failure
        // throws.
        if (lstat(item.path().c_str(), &status) != 0)
            throw std::runtime_error("lstat failed: " + item.path().string());
        // Nanoseconds are included, so two writes within the same second can still be told apart.
        std::string what = "mode " + std::to_string(status.st_mode) + " uid " + std::to_string(status.st_uid) +
                           " mtime " + std::to_string(status.st_mtim.tv_sec) + "." +
                           std::to_string(status.st_mtim.tv_nsec);
        if (S_ISLNK(status.st_mode))
            what += " link " + fs::read_symlink(item.path()).string();
        else if (S_ISREG(status.st_mode))
            what += " bytes " + read_file(item.path().string());
        // Keys are paths relative to root, and the map sorts them, so two listings compare equal
        // regardless of the walk's order.
        listing[fs::relative(item.path(), root).string()] = what;
    }
    return listing;
}

std::vector<uint32_t> hit_times(const std::string& log_bytes)
{
    std::vector<uint32_t> times;
    // i + 4 <= size leaves out a tail of one to three bytes, so seven bytes give one record.
    for (size_t i = 0; i + 4 <= log_bytes.size(); i += 4) {
        uint32_t t = 0;
        // Bytes are combined from the highest offset down, so the first byte is least significant:
        // 04 03 02 01 gives 0x01020304.
        for (size_t b = 4; b-- > 0;)
            t = t << 8 | static_cast<unsigned char>(log_bytes[i + b]);
        times.push_back(t);
    }
    return times;
}

std::string hit_log_bytes(const std::vector<uint32_t>& times)
{
    std::string bytes;
    bytes.reserve(times.size() * 4);
    for (uint32_t t : times) {
        // Lowest byte first, the inverse of hit_times: 0x01020304 gives 04 03 02 01.
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<char>(t >> shift));
    }
    return bytes;
}

int stdin_file(const std::string& bytes)
{
    // An anonymous file in memory, with no name on disk.
    int fd = memfd_create("stdin", 0);
    // A short write counts as failure. The offset is reset to 0 so the child reads from the first
    // byte.
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        lseek(fd, 0, SEEK_SET) != 0)
        throw std::runtime_error("cannot make a standard input file");
    return fd;
}
