#include "cgi/multipart.h"

#include "cgi/entry_list.h"
#include "platform/sys_io.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <optional>
#include <string.h> // memmem
#include <string>
#include <string_view>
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
// source for large blocks, never for more bytes than the budget has left. End
// of input is not remembered: the next call asks again, as a byte-at-a-time
// reader would. A failed read, and a block that memory cannot hold, count as
// end of input.
class line_reader {
public:
    line_reader(form_body_source source, uint64_t budget) : source_(source), budget_(budget) {}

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

    // What was read ahead first, then straight from the source (nothing more
    // is read ahead), as read(2) would.
    ssize_t read_bytes(char* buffer, size_t size)
    {
        if (begin_ < end_) {
            size_t take = std::min(size, end_ - begin_);
            std::memcpy(buffer, block_.data() + begin_, take);
            begin_ += take;
            return static_cast<ssize_t>(take);
        }
        return read_source(buffer, size);
    }

private:
    ssize_t read_source(char* buffer, size_t size)
    {
        size = static_cast<size_t>(std::min<uint64_t>(size, budget_));
        if (size == 0 || source_.read == nullptr)
            return 0;
        ssize_t n = source_.read(source_.context, buffer, size);
        if (n <= 0)
            return n;
        // A source that claims more than it was asked for is held to the size.
        n = std::min(n, static_cast<ssize_t>(size));
        budget_ -= static_cast<uint64_t>(n);
        return n;
    }

    bool fill()
    {
        if (block_.empty()) {
            try {
                block_.resize(input_block_size);
            } catch (const std::bad_alloc&) {
                return false;
            }
        }
        ssize_t n = read_source(block_.data(), block_.size());
        if (n <= 0)
            return false;
        begin_ = 0;
        end_ = static_cast<size_t>(n);
        return true;
    }

    form_body_source source_;
    uint64_t budget_;
    std::vector<char> block_;
    size_t begin_ = 0;
    size_t end_ = 0;
};

ssize_t read_descriptor(void* context, char* buffer, size_t size)
{
    return sys_read(*static_cast<const int*>(context), buffer, size);
}

// The one reader of standard input on the CGI surface, so that read_body_line
// and the decoder never lose bytes to each other's read-ahead.
line_reader& standard_input()
{
    static int descriptor = STDIN_FILENO;
    static line_reader reader(form_body_source{&descriptor, read_descriptor}, UINT64_MAX);
    return reader;
}

ssize_t read_standard_input(void*, char* buffer, size_t size)
{
    return standard_input().read_bytes(buffer, size);
}

// Creates an upload in a directory anyone may write to, and only creates: a
// name that is taken (a file of an earlier upload or of anyone else, a link,
// a dangling link, a FIFO, a directory) is never opened, emptied, appended to
// or followed. Otherwise a visitor could replace a file the server's user
// keeps there, such as a session file. Created files are readable by this
// user only.
unique_fd create_upload(const std::string& path)
{
    return unique_fd(
        sys_open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
}

// Collects a file part's bytes into blocks. After a failed write the rest of
// the part is dropped: the entry naming the file is already in the list and a
// short file is all that can be offered.
class upload_writer {
public:
    void open(const std::string& path)
    {
        fd_ = create_upload(path);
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

// The boundary text: everything after the first "boundary=" in the content
// type, unchanged. A line ends a part when it holds this text before its first
// zero byte. The search runs once per line, so its cost must follow the line
// and not the boundary: a line shorter than the boundary is passed over
// without a look, and a longer one is searched in linear time. A boundary
// of 12 KB against a body of short lines would otherwise cost 12 KB of work
// per line.
class boundary_text {
public:
    // Takes the boundary out of the content type; until then, and for a null
    // type or one without "boundary=", there is none.
    void take(const char* content_type)
    {
        if (content_type == nullptr)
            return;
        std::string_view type = content_type;
        size_t at = type.find(boundary_marker);
        if (at == std::string_view::npos)
            return;
        text_ = type.substr(at + boundary_marker.size());
        present_ = true;
    }

    bool found_in(const char* line, size_t size) const
    {
        if (!present_)
            return false; // without a boundary only the end of input ends a part
        if (text_.empty())
            return true; // an empty text is in every line
        if (size < text_.size())
            return false;
        size_t searched = strnlen(line, size);
        return searched >= text_.size() && memmem(line, searched, text_.data(), text_.size()) != nullptr;
    }

private:
    std::string text_;
    bool present_ = false;
};

std::string lowered_copy(const char* text)
{
    std::string copy = text != nullptr ? text : "";
    lowercase_ascii(copy.data());
    return copy;
}

class multipart_decoder {
public:
    multipart_decoder(entry_list* list, line_reader& input, const char* content_type, const char* user_agent,
                      const char* upload_directory)
        : list_(list), input_(input), content_type_(content_type), user_agent_(user_agent),
          upload_directory_(upload_directory)
    {
    }

    multipart_decoding outcome() const { return {added_, file_parts_}; }

    // Everything that allocates happens in here, so that the caller can catch
    // a failure and still hand out the outcome so far.
    void run()
    {
        entry_list_init(list_);
        boundary_.take(content_type_);
        read_line(); // the opening delimiter, whatever it holds
        while (read_line() > 0) {
            std::string_view header = text_of(line_);
            std::string field(field_name_of(header));
            if (auto sent = sent_file_name_of(header)) {
                ++file_parts_;
                std::string stored(stored_file_name(*sent, lowered_agent()));
                add(field.c_str(), stored.c_str());
                if (usable_file_name(stored) && upload_directory_ != nullptr)
                    file_.open(std::string(upload_directory_) + "/" + stored);
            }
            skip_part_headers();
            read_content();
            if (file_.is_open())
                file_.close();
            else
                add(field.c_str(), value_.c_str());
        }
    }

private:
    // Lower-cased once, at the first file part: a body of many small file
    // parts must not pay for a long agent text with each of them.
    const std::string& lowered_agent()
    {
        if (!lowered_agent_)
            lowered_agent_ = lowered_copy(user_agent_);
        return *lowered_agent_;
    }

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
    void read_content()
    {
        value_.clear();
        value_full_ = false;
        size_t held_size = 0;
        for (;;) {
            int n = read_line();
            if (n == 0 || boundary_.found_in(line_, static_cast<size_t>(n))) {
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
    const char* content_type_;
    boundary_text boundary_;
    const char* user_agent_;
    std::optional<std::string> lowered_agent_;
    const char* upload_directory_;
    entry_node* position_ = nullptr;
    int added_ = 0;
    int file_parts_ = 0;
    std::array<char, line_capacity + 1> line_storage_{};
    std::array<char, line_capacity + 1> held_storage_{};
    char* line_ = line_storage_.data();
    char* held_ = held_storage_.data();
    upload_writer file_;
    std::string value_;
    bool value_full_ = false;
};

} // namespace

multipart_decoding decode_multipart_source(entry_list* list, form_body_source body, uint64_t max_bytes,
                                           const char* content_type, const char* user_agent,
                                           const char* upload_directory)
{
    if (list == nullptr)
        return {0, 0};
    line_reader input(body, max_bytes);
    multipart_decoder decoder(list, input, content_type, user_agent, upload_directory);
    try {
        decoder.run();
    } catch (const std::bad_alloc&) {
        // Out of memory for a line copy or a buffer: stop, keeping what was added.
    }
    return decoder.outcome();
}

form_body_source standard_input_source()
{
    return form_body_source{nullptr, read_standard_input};
}

void lowercase_user_agent_variable()
{
    const char* agent = std::getenv("HTTP_USER_AGENT");
    if (agent == nullptr)
        return;
    // A C heap copy, not a std::string: memory refused leaves the variable as
    // it was instead of throwing at a C caller.
    const std::unique_ptr<char, decltype(&std::free)> lowered(lowercase_ascii(copy_string(agent)), &std::free);
    if (lowered != nullptr)
        setenv("HTTP_USER_AGENT", lowered.get(), 1);
}

int decode_multipart_body(entry_list* list, int input, const char* content_type, const char* user_agent,
                          const char* upload_directory)
{
    form_body_source body = standard_input_source();
    if (input != STDIN_FILENO)
        body = form_body_source{&input, read_descriptor};
    return decode_multipart_source(list, body, UINT64_MAX, content_type, user_agent, upload_directory).entries;
}

int decode_multipart_form(entry_list* list)
{
    if (std::getenv("CONTENT_LENGTH") == nullptr)
        return 0;
    multipart_decoding decoded = decode_multipart_source(list, standard_input_source(), UINT64_MAX,
                                                         std::getenv("CONTENT_TYPE"),
                                                         std::getenv("HTTP_USER_AGENT"), "/tmp");
    if (decoded.file_parts > 0)
        lowercase_user_agent_variable();
    return decoded.entries;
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
