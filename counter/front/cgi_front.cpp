#include "counter/front/cgi_front.h"

#include "cgi/form_reader.h"
#include "counter/front/memory_reserve.h"
#include "counter/request/page_paths.h"
#include "counter/request/request_core.h"
#include "counter/settings/site_settings.h"
#include "counter/store/hit_store.h"
#include "counter/store/store_selection.h"
#include "platform/clock.h"
#include "platform/page_prefault.h"
#include "platform/sys_io.h"

#include <csignal>
#include <cstdlib>
#include <new>
#include <string>
#include <unistd.h>

namespace {

ssize_t read_standard_input(void*, char* buffer, size_t size)
{
    return sys_read(STDIN_FILENO, buffer, size);
}

void write_standard_error(void*, const char* bytes, size_t size)
{
    (void)sys_write_full(STDERR_FILENO, bytes, size);
}

int answer_cgi_request(int argc, char** argv)
{
    // Without a program path there is no settings file to find: an empty path
    // names no file, and the answer is the plain-text error.
    char settings_path[path_capacity] = "";
    if (argc >= 1 && argv != nullptr && argv[0] != nullptr)
        (void)derive_ini_path(argv[0], settings_path);
    site_settings settings(settings_path);
    file_hit_store files;
    store_selection store(&files);

    badge_request request{};
    request.variables.request_method = std::getenv("REQUEST_METHOD");
    request.variables.query_string = std::getenv("QUERY_STRING");
    request.variables.content_type = std::getenv("CONTENT_TYPE");
    request.variables.content_length = std::getenv("CONTENT_LENGTH");
    request.variables.http_user_agent = std::getenv("HTTP_USER_AGENT");
    request.body = {nullptr, read_standard_input};
    request.diagnostics = {nullptr, write_standard_error};
    const request_services services{&settings, &store, clock_seconds};

    badge_answer answer = answer_badge_request(request, services);
    if (!answer.err.empty())
        write_standard_error(nullptr, answer.err.data(), answer.err.size());
    if (!answer.out.empty() && sys_write_full(STDOUT_FILENO, answer.out.data(), answer.out.size()) < 0)
        return 1;
    return answer.status;
}

} // namespace

int run_request(int argc, char** argv)
{
    // The GIF encoder alone takes some 50 KiB of stack; mapping it in one batch
    // saves a dozen page faults per request.
    prefault_stack(64 * 1024);
    // A reader that goes away (a client that left, a server that timed out)
    // must not kill the run mid-answer: the write fails instead, and the
    // answer is simply not delivered.
    (void)std::signal(SIGPIPE, SIG_IGN);
    // Nothing is written before the answer's one write at the very end, so
    // memory refused on the way ends the run with standard output empty.
    memory_reserve reserve;
    if (!reserve.held())
        return 1;
    reserve.prefault_following(24 * 1024);
    try {
        return answer_cgi_request(argc, argv);
    } catch (const std::bad_alloc&) {
        return 1;
    }
}
