#include "cgi/form_input.h"

#include "cgi/entry_list.h"
#include "cgi/form_reader.h"
#include "cgi/multipart.h"
#include "platform/sys_io.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// The CGI surface over the form reader core: the environment, standard input
// (shared with the multipart module's line reader), standard error, no limit
// and uploads into "/tmp". A rejection ends the process here, and only here.

namespace {

void write_stderr(void*, const char* text, size_t size)
{
    (void)sys_write_full(STDERR_FILENO, text, size);
}

constexpr form_diagnostics standard_error{nullptr, write_stderr};

[[noreturn]] void reject(const char* message)
{
    write_stderr(nullptr, message, std::strlen(message));
    std::exit(1);
}

} // namespace

char* read_console_input()
{
    char* text = nullptr;
    // Without a limit the line is never rejected.
    (void)read_form_console_line(standard_input_source(), standard_error, UINT64_MAX, &text);
    return text;
}

char* read_post_body()
{
    char* text = nullptr;
    if (const char* rejection =
            read_form_post_body(std::getenv("CONTENT_LENGTH"), standard_input_source(), UINT64_MAX, &text))
        reject(rejection);
    return text;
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
    const cgi_variables variables{std::getenv("REQUEST_METHOD"), std::getenv("QUERY_STRING"),
                                  std::getenv("CONTENT_TYPE"), std::getenv("CONTENT_LENGTH"),
                                  std::getenv("HTTP_USER_AGENT")};
    const form_reader_limits unlimited{UINT64_MAX, "/tmp"};
    const form_reading reading = read_form(&variables, standard_input_source(), standard_error, &unlimited, list);
    if (reading.rejection != nullptr)
        reject(reading.rejection);
    if (reading.file_parts > 0)
        lowercase_user_agent_variable();
    return reading.result;
}
