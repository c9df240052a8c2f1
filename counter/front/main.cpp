#include "counter/front/cgi_front.h"
#include "counter/front/fastcgi_front.h"
#include "pembrix/version.h"
#include "platform/page_prefault.h"
#include "platform/sys_io.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// `pembrix.cgi --version` typed by a person, who sets no REQUEST_METHOD.
// Under a web server the arguments are the server's to choose: Apache hands
// a query without "=" over as arguments, so `?--version` is a page id there
// and must stay one. Tested first, in one comparison and at most one getenv,
// so that a request does not pay for it.
bool asked_for_version(int argc, char** argv)
{
    return argc == 2 && std::strcmp(argv[1], "--version") == 0 && std::getenv("REQUEST_METHOD") == nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    if (asked_for_version(argc, argv)) {
        constexpr char version[] = "pembrix.cgi " PEMBRIX_VERSION "\n";
        return sys_write_full(STDOUT_FILENO, version, sizeof version - 1) < 0 ? 1 : 0;
    }
    // A listening socket on standard input is how FastCGI applications are
    // started; anything else is a CGI request.
    if (started_as_fastcgi())
        return serve_fastcgi(argc, argv);
    return run_request(argc, argv);
}

// The entry point of the shipped, statically linked program (the build
// selects it with -e; the other builds of this file keep the usual one). It
// maps in the program's image in a few batches and then hands over to the C
// library's own entry, _start, exactly as the system started it: the same
// stack, and in %rdx the function the system asks to run at exit. Before
// _start nothing else has been set up, so this must stay this small. Left to
// themselves, the C library's start-up and the first request touch the image
// one page at a time, and on a virtual machine each first touch costs several
// times what the mapping in one batch does.
#if defined(__linux__) && defined(__x86_64__)
asm(R"(
    .pushsection .text
    .globl pembrix_entry
    .type pembrix_entry, @function
pembrix_entry:
    mov %rdx, %r12
    call prefault_program_image
    mov %r12, %rdx
    jmp _start
    .size pembrix_entry, . - pembrix_entry
    .popsection
)");
#endif
