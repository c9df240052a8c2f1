#include "cgi/form_reader.h"

#include "cgi/entry_list.h"
#include "cgi/multipart.h"
#include "cgi/url_encoded.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr const char* invalid_method_message = "caught by formkit: REQUEST_METHOD invalid\n";
constexpr const char* null_query_message = "caught by formkit: QUERY_STRING is null\n";
constexpr const char* short_body_message = "caught by formkit: input length < CONTENT_LENGTH\n";
constexpr const char* too_large_message = "caught by formkit: CONTENT_LENGTH too large\n";
constexpr const char* too_long_line_message = "caught by formkit: input line too long\n";

struct free_deleter {
    void operator()(char* p) const { std::free(p); }
};
using heap_text = std::unique_ptr<char, free_deleter>;

// A C heap text that grows as bytes arrive and is handed to the caller, who
// releases it with free, once it is complete. Room for the terminator is
// always kept. Growth is by doubling, so a text of n bytes costs O(n) copying
// and at most about twice its length in memory.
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
    heap_text bytes_;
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

bool declared_too_large(const char* content_length, uint64_t max_body_bytes)
{
    if (content_length == nullptr)
        return false;
    const long long declared = parse_content_length(content_length);
    return declared > 0 && static_cast<unsigned long long>(declared) > max_body_bytes;
}

// One read from the source; a missing read function is an empty input.
ssize_t read_some(form_body_source source, char* buffer, size_t size)
{
    if (source.read == nullptr)
        return 0;
    ssize_t n = source.read(source.context, buffer, size);
    return std::min(n, static_cast<ssize_t>(size));
}

void tell(form_diagnostics diagnostics, const char* text)
{
    if (diagnostics.write != nullptr)
        diagnostics.write(diagnostics.context, text, std::strlen(text));
}

form_reading rejected(entry_list* list, const char* message)
{
    entry_list_init(list);
    return form_reading{-1, message, 0};
}

ssize_t read_memory(void* context, char* buffer, size_t size)
{
    auto* body = static_cast<form_memory_body*>(context);
    const size_t n = std::min(size, body->size - std::min(body->taken, body->size));
    if (n > 0)
        std::memcpy(buffer, body->bytes + body->taken, n);
    body->taken += n;
    return static_cast<ssize_t>(n);
}

} // namespace

form_body_source form_memory_source(form_memory_body* body)
{
    return form_body_source{body, read_memory};
}

const char* read_form_console_line(form_body_source source, form_diagnostics diagnostics, uint64_t max_body_bytes,
                                   char** text)
{
    *text = nullptr;
    tell(diagnostics, "\n--- formkit Interactive Mode ---\n");
    tell(diagnostics, "Enter CGI input string.  Remember to encode appropriate ");
    tell(diagnostics, "characters.\nPress ENTER when done:\n\n");

    // One byte per read, so that nothing after the line is taken from the
    // source; a console line is short and typed by hand.
    growing_text line;
    if (!line.start(1024))
        return nullptr;
    for (uint64_t taken = 0;; ++taken) {
        if (taken == max_body_bytes)
            return too_long_line_message;
        char c = '\0';
        if (read_some(source, &c, 1) != 1 || c == '\n')
            break;
        if (line.room() == 0 && !line.reserve(2 * line.length()))
            return nullptr;
        line.append(c);
    }
    const size_t length = line.length();
    *text = line.finish();

    // Room for the longest size_t, so the text is never cut.
    char count[48];
    (void)std::snprintf(count, sizeof count, "\nString length: %zu\n", length);
    tell(diagnostics, "\n Input string: ");
    tell(diagnostics, *text);
    tell(diagnostics, count);
    tell(diagnostics, "--- end formkit Interactive Mode ---\n\n");
    return nullptr;
}

const char* read_form_post_body(const char* content_length, form_body_source source, uint64_t max_body_bytes,
                                char** text)
{
    *text = nullptr;
    const long long declared = content_length != nullptr ? parse_content_length(content_length) : 0;
    if (declared <= 0) {
        *text = copy_string("");
        return nullptr;
    }
    const auto wanted = static_cast<unsigned long long>(declared);
    if (wanted > max_body_bytes)
        return too_large_message;

    // Memory follows the bytes that actually arrive, not the declared length,
    // so a client cannot make us reserve gigabytes by saying so. Never more than
    // the declared length is read: what follows it stays in the source.
    constexpr unsigned long long first_block = 64 * 1024;
    growing_text body;
    if (!body.start(static_cast<size_t>(std::min(wanted, first_block))))
        return short_body_message;
    while (body.length() < wanted) {
        if (body.room() == 0) {
            unsigned long long grown = std::min(wanted, 2ull * body.length());
            if (grown > SIZE_MAX - 1 || !body.reserve(static_cast<size_t>(grown)))
                return short_body_message;
        }
        ssize_t n = read_some(source, body.free_space(), body.room());
        if (n <= 0)
            return short_body_message;
        body.grew_by(static_cast<size_t>(n));
    }
    *text = body.finish();
    return nullptr;
}

form_reading read_form(const cgi_variables* variables, form_body_source body, form_diagnostics diagnostics,
                       const form_reader_limits* limits, entry_list* list)
{
    // The multipart decoder leaves the list alone when there is no
    // CONTENT_LENGTH; starting empty here means no caller ever reads a list
    // that nobody initialised.
    entry_list_init(list);
    const cgi_variables unset{};
    const cgi_variables& cgi = variables != nullptr ? *variables : unset;
    const form_reader_limits none{0, nullptr};
    const form_reader_limits& limit = limits != nullptr ? *limits : none;

    if (cgi.content_type != nullptr && std::strstr(cgi.content_type, "multipart/form-data") != nullptr) {
        if (cgi.content_length == nullptr)
            return form_reading{0, nullptr, 0};
        if (declared_too_large(cgi.content_length, limit.max_body_bytes))
            return rejected(list, too_large_message);
        // Its fields are the result below; cppcheck misses reads through a
        // brace initialiser.
        // cppcheck-suppress unreadVariable
        const multipart_decoding decoded = decode_multipart_source(list, body, limit.max_body_bytes, cgi.content_type,
                                                             cgi.http_user_agent, limit.upload_directory);
        return form_reading{decoded.entries, nullptr, decoded.file_parts};
    }

    char* read = nullptr;
    const char* rejection = nullptr;
    if (cgi.request_method == nullptr)
        rejection = read_form_console_line(body, diagnostics, limit.max_body_bytes, &read);
    else if (std::strcmp(cgi.request_method, "POST") == 0)
        rejection = read_form_post_body(cgi.content_length, body, limit.max_body_bytes, &read);
    else if (std::strcmp(cgi.request_method, "GET") != 0)
        rejection = invalid_method_message;
    else if (cgi.query_string == nullptr)
        rejection = null_query_message;
    else
        read = copy_string(cgi.query_string);
    heap_text text(read);
    if (rejection != nullptr)
        return rejected(list, rejection);
    if (text == nullptr)
        return form_reading{-1, nullptr, 0}; // the text could not be held in memory: the list is still empty
    return form_reading{decode_url_encoded(list, text.get()), nullptr, 0};
}
