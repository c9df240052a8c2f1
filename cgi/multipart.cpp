#include "cgi/multipart.h"

#include "cgi/entry_list.h"
#include "platform/sys_io.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// A body line is at most this many bytes; longer lines arrive in pieces.
constexpr int line_capacity = 4096;
constexpr size_t input_block_size = 64 * 1024;
constexpr size_t output_block_size = 64 * 1024;
// Content reaches an upload a line at a time, so a line always fits a block.
static_assert(static_cast<size_t>(line_capacity) < output_block_size);
// Bytes of "Content-Disposition: form-data; name=\"" that precede the field name.
constexpr size_t field_name_offset = 38;
constexpr std::string_view file_name_marker = "filename=\"";
constexpr std::string_view boundary_marker = "boundary=";

// Hands out lines exactly as reading one byte at a time would (LF kept, a long
// line in capacity-sized pieces, 0 only at end of input) while asking the
// system for large blocks. End of input is not remembered: the next call asks
// again, as a byte-at-a-time reader would. A failed read counts as end of input.
class line_reader {
public:
    explicit line_reader(int fd) : fd_(fd) {}

    int read_line(char* buffer, int capacity)
    {
        size_t stored = 0;
        size_t wanted = static_cast<size_t>(capacity);
        while (stored < wanted) {
            if (begin_ == end_ && !fill())
                break;
            size_t take = std::min(wanted - stored, end_ - begin_);
            const char* from = block_.data() + begin_;
            const auto* line_feed = static_cast<const char*>(std::memchr(from, '\n', take));
            if (line_feed != nullptr)
                take = static_cast<size_t>(line_feed - from) + 1;
            std::memcpy(buffer + stored, from, take);
            stored += take;
            begin_ += take;
            if (line_feed != nullptr)
                break;
        }
        return static_cast<int>(stored);
    }

private:
    bool fill()
    {
        if (block_.empty())
            block_.resize(input_block_size);
        ssize_t n = sys_read(fd_, block_.data(), block_.size());
        if (n <= 0)
            return false;
        begin_ = 0;
        end_ = static_cast<size_t>(n);
        return true;
    }

    int fd_;
    std::vector<char> block_;
    size_t begin_ = 0;
    size_t end_ = 0;
};

// The one reader of standard input, so that read_body_line and the decoder
// never lose bytes to each other's read-ahead.
line_reader& standard_input()
{
    static line_reader reader(STDIN_FILENO);
    return reader;
}

// Opens an upload for writing in a directory anyone may write to: never through
// a symbolic link, never a FIFO or device (the non-blocking open keeps a FIFO
// from hanging the request), never another user's file or one with further
// hard links, which would let a planted name redirect the upload onto a file
// elsewhere. Created files are readable by this user only.
unique_fd open_upload(const std::string& path)
{
    unique_fd fd(sys_open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
    if (!fd)
        return {};
    struct stat status {};
    if (sys_fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
        status.st_nlink != 1)
        return {};
    if (status.st_size != 0 && sys_ftruncate(fd.get(), 0) != 0)
        return {};
    int flags = sys_fcntl(fd.get(), F_GETFL);
    if (flags < 0 || sys_fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return {};
    return fd;
}

// Collects a file part's bytes into blocks. After a failed write the rest of
// the part is dropped: the entry naming the file is already in the list and a
// short file is all that can be offered.
class upload_writer {
public:
    void open(const std::string& path)
    {
        fd_ = open_upload(path);
        used_ = 0;
        failed_ = false;
        if (fd_ && block_.empty())
            block_.resize(output_block_size);
    }

    bool is_open() const { return static_cast<bool>(fd_); }

    // `size` is at most one line.
    void write(const char* data, size_t size)
    {
        if (failed_)
            return;
        if (used_ + size > block_.size())
            flush();
        std::memcpy(block_.data() + used_, data, size);
        used_ += size;
    }

    void close()
    {
        flush();
        (void)fd_.close();
    }

private:
    void flush()
    {
        if (used_ > 0 && !failed_)
            failed_ = sys_write_full(fd_.get(), block_.data(), used_) < 0;
        used_ = 0;
    }

    unique_fd fd_;
    std::vector<char> block_;
    size_t used_ = 0;
    bool failed_ = false;
};

// The header line as the text it is meant to be: up to its first zero byte.
std::string_view text_of(const char* line)
{
    return std::string_view(line, std::strlen(line));
}

std::string_view without_line_end(std::string_view text)
{
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    return text;
}

// The text after `start` up to the next double quote; without one, up to the
// end of the line, its line end left out.
std::string_view up_to_quote(std::string_view text, size_t start)
{
    if (start >= text.size())
        return {};
    std::string_view rest = text.substr(start);
    size_t quote = rest.find('"');
    return quote == std::string_view::npos ? without_line_end(rest) : rest.substr(0, quote);
}

std::string_view field_name_of(std::string_view header)
{
    return up_to_quote(header, field_name_offset);
}

std::optional<std::string_view> sent_file_name_of(std::string_view header)
{
    size_t at = header.find(file_name_marker);
    if (at == std::string_view::npos)
        return std::nullopt;
    return up_to_quote(header, at + file_name_marker.size());
}

// The last path component of the name the client sent; clients that call
// themselves Windows (or anything containing "win") separate with backslashes.
std::string_view stored_file_name(std::string_view sent, std::string_view lowered_agent)
{
    if (lowered_agent.find("win") != std::string_view::npos) {
        size_t backslash = sent.rfind('\\');
        if (backslash != std::string_view::npos)
            sent.remove_prefix(backslash + 1);
    }
    size_t slash = sent.rfind('/');
    if (slash != std::string_view::npos)
        sent.remove_prefix(slash + 1);
    return sent;
}

bool usable_file_name(std::string_view name)
{
    return !name.empty() && name != "." && name != "..";
}

// Everything after the first "boundary=", unchanged; none without it.
std::optional<std::string> boundary_of(const char* content_type)
{
    if (content_type == nullptr)
        return std::nullopt;
    std::string_view type = content_type;
    size_t at = type.find(boundary_marker);
    if (at == std::string_view::npos)
        return std::nullopt;
    return std::string(type.substr(at + boundary_marker.size()));
}

std::string lowered_copy(const char* text)
{
    std::string copy = text != nullptr ? text : "";
    lowercase_ascii(copy.data());
    return copy;
}

// The user agent as the environment has it, lower-cased there too, so that it
// reads lower-cased afterwards. An unset agent reads as empty.
std::string lowered_agent_from_environment()
{
    const char* agent = std::getenv("HTTP_USER_AGENT");
    if (agent == nullptr)
        return {};
    std::string lowered = lowered_copy(agent);
    setenv("HTTP_USER_AGENT", lowered.c_str(), 1);
    return lowered;
}

class multipart_decoder {
public:
    multipart_decoder(entry_list* list, line_reader& input, const char* upload_directory)
        : list_(list), input_(input), upload_directory_(upload_directory)
    {
    }

    int added() const { return added_; }

    template <typename AgentSource>
    void run(const std::optional<std::string>& boundary, AgentSource lowered_agent)
    {
        entry_list_init(list_);
        read_line(); // the opening delimiter, whatever it holds
        while (read_line() > 0) {
            std::string_view header = text_of(line_);
            std::string field(field_name_of(header));
            if (auto sent = sent_file_name_of(header)) {
                std::string agent = lowered_agent();
                std::string stored(stored_file_name(*sent, agent));
                add(field.c_str(), stored.c_str());
                if (usable_file_name(stored) && upload_directory_ != nullptr)
                    file_.open(std::string(upload_directory_) + "/" + stored);
            }
            skip_part_headers();
            read_content(boundary);
            if (file_.is_open())
                file_.close();
            else
                add(field.c_str(), value_.c_str());
        }
    }

private:
    // Reads the next line into line_ and zero-terminates it.
    int read_line()
    {
        int n = input_.read_line(line_, line_capacity);
        line_[n] = '\0';
        return n;
    }

    void skip_part_headers()
    {
        for (;;) {
            int n = read_line();
            if (n <= 1 || (line_[0] == '\r' && line_[1] == '\n'))
                return;
        }
    }

    // Lines are held back by one, so that the CR LF in front of the delimiter
    // line can be left out of the content.
    void read_content(const std::optional<std::string>& boundary)
    {
        value_.clear();
        value_full_ = false;
        size_t held_size = 0;
        for (;;) {
            int n = read_line();
            if (n == 0 || (boundary && std::strstr(line_, boundary->c_str()) != nullptr)) {
                if (held_size >= 2)
                    append(held_, held_size - 2);
                return;
            }
            append(held_, held_size);
            std::swap(line_, held_);
            held_size = static_cast<size_t>(n);
        }
    }

    void append(const char* data, size_t size)
    {
        if (size == 0)
            return;
        if (file_.is_open()) {
            file_.write(data, size);
            return;
        }
        // A value too large for memory keeps what it had; the rest is dropped
        // rather than ending the request.
        if (value_full_)
            return;
        try {
            value_.append(data, size);
        } catch (const std::bad_alloc&) {
            value_full_ = true;
        }
    }

    void add(const char* name, const char* value)
    {
        entry_node* node = entry_list_insert_after(list_, position_, form_entry{name, value});
        if (node == nullptr)
            return; // out of memory: the entry is lost, the list stays whole
        position_ = node;
        ++added_;
    }

    entry_list* list_;
    line_reader& input_;
    const char* upload_directory_;
    entry_node* position_ = nullptr;
    int added_ = 0;
    std::array<char, line_capacity + 1> line_storage_{};
    std::array<char, line_capacity + 1> held_storage_{};
    char* line_ = line_storage_.data();
    char* held_ = held_storage_.data();
    upload_writer file_;
    std::string value_;
    bool value_full_ = false;
};

template <typename AgentSource>
int decode_from(entry_list* list, line_reader& input, const char* content_type, AgentSource lowered_agent,
                const char* upload_directory)
{
    if (list == nullptr)
        return 0;
    multipart_decoder decoder(list, input, upload_directory);
    try {
        decoder.run(boundary_of(content_type), lowered_agent);
    } catch (const std::bad_alloc&) {
        // Out of memory for a line copy or a buffer: stop, keeping what was added.
    }
    return decoder.added();
}

} // namespace

int decode_multipart_body(entry_list* list, int input, const char* content_type, const char* user_agent,
                          const char* upload_directory)
{
    auto agent = [user_agent] { return lowered_copy(user_agent); };
    if (input == STDIN_FILENO)
        return decode_from(list, standard_input(), content_type, agent, upload_directory);
    line_reader reader(input);
    return decode_from(list, reader, content_type, agent, upload_directory);
}

int decode_multipart_form(entry_list* list)
{
    if (std::getenv("CONTENT_LENGTH") == nullptr)
        return 0;
    return decode_from(list, standard_input(), std::getenv("CONTENT_TYPE"), lowered_agent_from_environment, "/tmp");
}

int read_multipart_form(entry_list* list)
{
    return decode_multipart_form(list);
}

int read_body_line(char* buffer, int capacity)
{
    if (buffer == nullptr || capacity < 1)
        return 0;
    return standard_input().read_line(buffer, capacity);
}

char* lowercase_ascii(char* text)
{
    if (text == nullptr)
        return nullptr;
    for (char* p = text; *p != '\0'; ++p) {
        if (*p >= 'A' && *p <= 'Z')
            *p = static_cast<char>(*p - 'A' + 'a');
    }
    return text;
}
