/*
 * Writes HTML diagnostics to standard output and provides small text helpers for pages.
 * print_cgi_environment and print_entry_listing each build a page_writer on the stack and push
 * their markup and values through it, with < and > in values turned into entities. The writer's
 * destructor sends whatever is left when the function returns. escape_angle_brackets and
 * copy_substring instead return heap strings that the caller releases with free, or null when
 * memory is short.
 */
#include "cgi/html_diagnostics.h"

#include "cgi/entry_list.h"
#include "platform/std_output.h"

#include <cstdlib>
#include <cstring>

namespace {

// Both replacements are four bytes long, which the writers below rely on.
constexpr size_t entity_length = 4;

// Only < and > are replaced; every other byte, ampersand included, is copied as it is.
const char* angle_bracket_entity(char c)
{
    if (c == '<')
        return "&lt;";
    if (c == '>')
        return "&gt;";
    return nullptr;
}

// Gathers output in a stack buffer and hands it to standard output in chunks,
// so escaping a long text takes neither heap memory nor one write per byte.
class page_writer {
public:
    // chunk_ is never read beyond used_, so it needs no clearing.
    // cppcheck-suppress uninitMemberVar
    page_writer() = default;
    page_writer(const page_writer&) = delete;
    page_writer& operator=(const page_writer&) = delete;
    // Flushing in the destructor sends the last partial chunk; until then, output may still sit in
    // chunk_.
    ~page_writer() { flush(); }

    void put(const char* text)
    {
        for (; *text != '\0'; ++text)
            put_byte(*text);
    }

    void put_escaped(const char* text)
    {
        for (; *text != '\0'; ++text) {
            if (const char* entity = angle_bracket_entity(*text)) {
                // A flush empties the 4096-byte chunk, so after make_room the four entity bytes
                // always fit for the memcpy.
                make_room(entity_length);
                std::memcpy(chunk_ + used_, entity, entity_length);
                used_ += entity_length;
            } else {
                put_byte(*text);
            }
        }
    }

private:
    void put_byte(char c)
    {
        make_room(1);
        chunk_[used_++] = c;
    }

    void make_room(size_t size)
    {
        if (used_ + size > sizeof chunk_)
            flush();
    }

    void flush()
    {
        if (used_ > 0)
            (void)stdout_write(chunk_, used_);
        used_ = 0;
    }

    char chunk_[4096];
    size_t used_ = 0;
};

struct environment_line {
    const char* variable;
    const char* before;
    const char* after;
};

// Each variable that is set is printed between its before and after text; an unset one is skipped
// together with that text, so the "<p>" opens only when SERVER_SOFTWARE is set.
constexpr environment_line environment_lines[] = {
    {"SERVER_SOFTWARE", "<p>", "<br>\n"},
    {"SERVER_NAME", "", "<br>\n"},
    {"GATEWAY_INTERFACE", "", "<br>\n"},
    {"SERVER_PROTOCOL", "", "<br>\n"},
    {"SERVER_PORT", "", "<br>\n"},
    {"REQUEST_METHOD", "", "<br>\n"},
    {"PATH_INFO", "", "<br>\n"},
    {"PATH_TRANSLATED", "", "<br>\n"},
    {"SCRIPT_NAME", "", "<br>\n"},
    {"QUERY_STRING", "", "<br>\n"},
    {"REMOTE_HOST", "", "<br>\n"},
    {"REMOTE_ADDR", "", "<br>\n"},
    {"AUTH_TYPE", "", "<br>\n"},
    {"REMOTE_USER", "", "<br>\n"},
    {"REMOTE_IDENT", "", "<br>\n"},
    {"CONTENT_TYPE", "", "<br>\n"},
    {"CONTENT_LENGTH", "", "<br></p>\n"},
    {"HTTP_USER_AGENT", "", "<br></p>\n"},
};

} // namespace

void print_cgi_environment()
{
    page_writer out;
    for (const environment_line& line : environment_lines) {
        const char* value = std::getenv(line.variable);
        if (value == nullptr)
            continue;
        out.put(line.before);
        out.put(line.variable);
        out.put(" = ");
        out.put_escaped(value);
        out.put(line.after);
    }
}

void print_entry_listing(const entry_list* list)
{
    page_writer out;
    out.put("<dl>\n");
    // A null list prints an empty "<dl>" block.
    for (const entry_node* node = list != nullptr ? list->head : nullptr; node != nullptr; node = node->next) {
        out.put("  <dt> <b>");
        out.put_escaped(node->name);
        out.put("</b>\n  <dd> ");
        out.put_escaped(node->value);
        out.put("\n");
    }
    out.put("</dl>\n");
}

bool client_accepts_images()
{
    const char* accept = std::getenv("HTTP_ACCEPT");
    return accept != nullptr && std::strstr(accept, "image") != nullptr;
}

char* escape_angle_brackets(const char* text)
{
    // The first pass sizes the result: "a<b" needs 1 + 1 + 4 + 1 = 7 bytes, the terminator
    // included.
    size_t size = 1;
    for (const char* p = text; *p != '\0'; ++p)
        size += angle_bracket_entity(*p) != nullptr ? entity_length : 1;
    auto* escaped = static_cast<char*>(std::malloc(size));
    if (escaped == nullptr)
        return nullptr;
    char* out = escaped;
    for (const char* p = text; *p != '\0'; ++p) {
        if (const char* entity = angle_bracket_entity(*p)) {
            std::memcpy(out, entity, entity_length);
            out += entity_length;
        } else {
            *out++ = *p;
        }
    }
    *out = '\0';
    return escaped;
}

char* copy_substring(const char* text, int start, int length)
{
    if (text == nullptr)
        return nullptr;
    const auto text_length = static_cast<long long>(std::strlen(text));
    long long from = start;
    // A negative start counts back from text_length - 1: on "hello" (length 5), a start of -1
    // gives from = 3, so copying begins at "lo".
    if (from < 0)
        from += text_length - 1;
    if (from < 0 || from > text_length)
        return nullptr;
    // A negative length copies nothing, and a length past the end is cut short: "hello" from 1
    // with length 10 gives "ello". A start equal to the length gives an empty copy.
    long long count = length < 0 ? 0 : length;
    if (count > text_length - from)
        count = text_length - from;
    auto* copy = static_cast<char*>(std::malloc(static_cast<size_t>(count) + 1));
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, text + from, static_cast<size_t>(count));
    copy[count] = '\0';
    return copy;
}
