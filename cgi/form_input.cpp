#include "cgi/form_input.h"

#include "cgi/entry_list.h"
#include "cgi/multipart.h"
#include "cgi/url_encoded.h"
#include "platform/sys_io.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace {

constexpr const char* short_body_message = "caught by formkit: input length < CONTENT_LENGTH\n";

void write_stderr(const char* text, size_t size)
{
    (void)sys_write_full(STDERR_FILENO, text, size);
}

void write_stderr(const char* text)
{
    write_stderr(text, std::strlen(text));
}

[[noreturn]] void reject(const char* message)
{
    write_stderr(message);
    std::exit(1);
}

struct free_deleter {
    void operator()(char* p) const { std::free(p); }
};

// A C heap text that grows as bytes arrive and is handed to the caller, who
// releases it with std::free, once it is complete. Room for the terminator is
// always kept.
class growing_text {
public:
    // False when the first block cannot be had.
    bool start(size_t capacity)
    {
        bytes_.reset(static_cast<char*>(std::malloc(capacity + 1)));
        capacity_ = capacity;
        return bytes_ != nullptr;
    }
    // Makes room for at least `capacity` bytes plus the terminator; false, with
    // the text left as it was, when the memory cannot be had.
    bool reserve(size_t capacity)
    {
        if (capacity <= capacity_)
            return true;
        auto* grown = static_cast<char*>(std::realloc(bytes_.get(), capacity + 1));
        if (grown == nullptr)
            return false;
        static_cast<void>(bytes_.release());
        bytes_.reset(grown);
        capacity_ = capacity;
        return true;
    }
    char* free_space() { return bytes_.get() + length_; }
    size_t room() const { return capacity_ - length_; }
    size_t length() const { return length_; }
    void append(char c) { bytes_.get()[length_++] = c; }
    void grew_by(size_t count) { length_ += count; }
    char* finish()
    {
        bytes_.get()[length_] = '\0';
        return bytes_.release();
    }

private:
    std::unique_ptr<char, free_deleter> bytes_;
    size_t capacity_ = 0;
    size_t length_ = 0;
};

// CONTENT_LENGTH read the way strtol-like callers have always read it (white
// space, a sign, digits to the first non-digit, none giving 0), but saturating
// instead of overflowing: an absurd length is just "very large".
long long parse_content_length(const char* text)
{
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    unsigned long long magnitude = 0;
    constexpr unsigned long long limit = static_cast<unsigned long long>(LLONG_MAX);
    for (; *text >= '0' && *text <= '9'; ++text) {
        unsigned digit = static_cast<unsigned>(*text - '0');
        magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    }
    auto value = static_cast<long long>(magnitude);
    return negative ? -value : value;
}

char* empty_text()
{
    return copy_string("");
}

} // namespace

char* read_console_input()
{
    write_stderr("\n--- formkit Interactive Mode ---\n");
    write_stderr("Enter CGI input string.  Remember to encode appropriate ");
    write_stderr("characters.\nPress ENTER when done:\n\n");

    // One byte per read, so that nothing after the line is taken from the
    // stream; a console line is short and typed by hand.
    growing_text line;
    if (!line.start(1024))
        return nullptr;
    for (;;) {
        char c = '\0';
        if (sys_read(STDIN_FILENO, &c, 1) != 1 || c == '\n')
            break;
        if (line.room() == 0 && !line.reserve(2 * line.length()))
            return nullptr;
        line.append(c);
    }
    const size_t length = line.length();
    char* text = line.finish();

    // Room for the longest size_t, so the text is never cut.
    char count[48];
    (void)std::snprintf(count, sizeof count, "\nString length: %zu\n", length);
    write_stderr("\n Input string: ");
    write_stderr(text);
    write_stderr(count);
    write_stderr("--- end formkit Interactive Mode ---\n\n");
    return text;
}

char* read_post_body()
{
    const char* variable = std::getenv("CONTENT_LENGTH");
    const long long declared = variable != nullptr ? parse_content_length(variable) : 0;
    if (declared <= 0)
        return empty_text();
    const auto wanted = static_cast<unsigned long long>(declared);

    // Memory follows the bytes that actually arrive, not the declared length,
    // so a client cannot make us reserve gigabytes by saying so. Never more than
    // the declared length is read: what follows it stays in the stream.
    constexpr unsigned long long first_block = 64 * 1024;
    growing_text body;
    if (!body.start(static_cast<size_t>(std::min(wanted, first_block))))
        reject(short_body_message);
    while (body.length() < wanted) {
        if (body.room() == 0) {
            unsigned long long grown = std::min(wanted, 2ull * body.length());
            if (grown > SIZE_MAX - 1 || !body.reserve(static_cast<size_t>(grown)))
                reject(short_body_message);
        }
        ssize_t n = sys_read(STDIN_FILENO, body.free_space(), body.room());
        if (n <= 0)
            reject(short_body_message);
        body.grew_by(static_cast<size_t>(n));
    }
    return body.finish();
}

char* read_query_string()
{
    const char* query = std::getenv("QUERY_STRING");
    if (query == nullptr)
        reject("caught by formkit: QUERY_STRING is null\n");
    return copy_string(query);
}

int read_form_input(entry_list* list)
{
    // The multipart decoder leaves the list alone when there is no
    // CONTENT_LENGTH; starting empty here means no caller ever reads a list
    // that nobody initialised.
    entry_list_init(list);
    const char* content_type = std::getenv("CONTENT_TYPE");
    if (content_type != nullptr && std::strstr(content_type, "multipart/form-data") != nullptr)
        return decode_multipart_form(list);

    const char* method = std::getenv("REQUEST_METHOD");
    std::unique_ptr<char, free_deleter> text;
    if (method == nullptr)
        text.reset(read_console_input());
    else if (std::strcmp(method, "POST") == 0)
        text.reset(read_post_body());
    else if (std::strcmp(method, "GET") == 0)
        text.reset(read_query_string());
    else
        reject("caught by formkit: REQUEST_METHOD invalid\n");

    if (text == nullptr)
        return -1; // the text could not be held in memory: the list is still empty
    return decode_url_encoded(list, text.get());
}
