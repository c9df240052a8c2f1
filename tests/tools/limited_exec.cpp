// Starts a program under conditions a web server may impose or suffer: a limit
// on its address space, standard output closed or a pipe nobody reads, or
// (when run as root) an unprivileged user, so that file modes apply.
//
//   limited_exec [--address-space=BYTES] [--stdout=closed|broken] [--unprivileged]
//                -- PROGRAM ARGV0 [ARGS...]
//
// PROGRAM is executed with the argument vector ARGV0 ARGS... and the
// environment as it stands. A failure to set anything up ends this tool with
// status 125 and a line on standard error; a failed exec with 127.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr uid_t unprivileged_id = 65534; // nobody

[[noreturn]] void fail(const char* what)
{
    (void)std::fprintf(stderr, "limited_exec: %s: %s\n", what, std::strerror(errno));
    std::exit(125);
}

void limit_address_space(const char* bytes)
{
    rlim_t limit = std::strtoull(bytes, nullptr, 10);
    rlimit value{limit, limit};
    if (setrlimit(RLIMIT_AS, &value) != 0)
        fail("setrlimit");
}

void prepare_stdout(std::string_view how)
{
    if (how == "closed") {
        close(STDOUT_FILENO);
        return;
    }
    if (how != "broken") {
        errno = EINVAL;
        fail("--stdout");
    }
    // The write end of a pipe whose read end is already gone.
    int ends[2];
    if (pipe(ends) != 0 || dup2(ends[1], STDOUT_FILENO) < 0)
        fail("pipe");
    close(ends[0]);
    close(ends[1]);
}

void drop_privileges()
{
    if (geteuid() != 0)
        return;
    if (setgroups(0, nullptr) != 0 || setgid(unprivileged_id) != 0 || setuid(unprivileged_id) != 0)
        fail("dropping privileges");
}

} // namespace

int main(int argc, char** argv)
{
    int i = 1;
    for (; i < argc; ++i) {
        std::string_view option = argv[i];
        if (option == "--")
            break;
        if (option.starts_with("--address-space="))
            limit_address_space(argv[i] + std::strlen("--address-space="));
        else if (option.starts_with("--stdout="))
            prepare_stdout(option.substr(std::strlen("--stdout=")));
        else if (option == "--unprivileged")
            drop_privileges();
        else {
            errno = EINVAL;
            fail(argv[i]);
        }
    }
    if (i + 2 >= argc) {
        errno = EINVAL;
        fail("usage: limited_exec [options] -- PROGRAM ARGV0 [ARGS...]");
    }
    const char* program = argv[i + 1];
    execv(program, argv + i + 2);
    (void)std::fprintf(stderr, "limited_exec: exec %s: %s\n", program, std::strerror(errno));
    return 127;
}
