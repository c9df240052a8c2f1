/*
 * Runs a program as a child with pipes on its three standard streams, feeds it `stdin_data`,
 * gathers stdout and stderr in one poll loop, then reaps it into a `process_result`. The file also
 * provides a temporary directory that removes itself, and small file helpers. Both output pipes
 * are drained together, so a child that fills one pipe while the parent waits on the other cannot
 * stall the run. The loop ends when both outputs reach end of file, or when a poll wait times out,
 * which kills the child.
 */
#include "tests/support/process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void set_nonblocking(int fd)
{
    // With O_NONBLOCK, a read or write in the loop returns EAGAIN instead of blocking when poll's
    // readiness turns out to be partial.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

} // namespace

process_result run_process(const process_options& options)
{
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps the parent's pipe ends from reaching the child past exec; dup2 onto
    // descriptors 0–2 clears the flag only on the copies the child keeps.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    std::vector<std::string> env_strings;
    env_strings.reserve(options.env.size());
    for (const auto& [key, value] : options.env)
        env_strings.push_back(std::string(key).append("=").append(value));
    std::vector<char*> envp;
    envp.reserve(env_strings.size() + 1);
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = options.argv;
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& s : args)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    std::string program = options.program.empty() ? options.argv.at(0) : options.program;

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // A caller-supplied `stdin_fd` replaces the input pipe, and then no data is written.
        dup2(options.stdin_fd >= 0 ? options.stdin_fd : in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        (void)signal(SIGPIPE, SIG_DFL);
        if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0)
            _exit(126);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // Without closing the child's write ends here, the parent's reads would never see end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);

    // The parent must not die of SIGPIPE when the child stops reading early.
    (void)signal(SIGPIPE, SIG_IGN);
    int in_fd = in_pipe[1];
    size_t in_done = 0;
    // With nothing to send, the write end closes at once, so the child reads end of file
    // immediately.
    if (options.stdin_fd >= 0 || options.stdin_data.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        set_nonblocking(in_fd);
    }
    set_nonblocking(out_pipe[0]);
    set_nonblocking(err_pipe[0]);

    process_result result;
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    while (out_fd >= 0 || err_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out_fd >= 0)
            fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0)
            fds[n++] = {err_fd, POLLIN, 0};
        if (in_fd >= 0)
            fds[n++] = {in_fd, POLLOUT, 0};
        // `timeout_ms` applies to each wait for activity, not to the whole run; after the break,
        // the remaining pipes are closed below.
        if (poll(fds, n, options.timeout_ms) <= 0) {
            // A child that hangs must fail its test, not hang it.
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == in_fd) {
                ssize_t w = write(in_fd, options.stdin_data.data() + in_done, options.stdin_data.size() - in_done);
                if (w > 0)
                    in_done += static_cast<size_t>(w);
                // The write end closes once all data is sent or on a real error; closing it is
                // what gives the child end of file.
                if ((w < 0 && errno != EAGAIN) || in_done == options.stdin_data.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buffer[65536];
            ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
            if (r > 0) {
                (fds[i].fd == out_fd ? result.out : result.err).append(buffer, static_cast<size_t>(r));
            } else if (r == 0 || errno != EAGAIN) {
                close(fds[i].fd);
                (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
            }
        }
    }
    if (in_fd >= 0)
        close(in_fd);
    if (out_fd >= 0)
        close(out_fd);
    if (err_fd >= 0)
        close(err_fd);
    int wstatus = 0;
    // This blocks until the child ends; after a timeout, the SIGKILL above makes that quick.
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.signalled = true;
        // A signal death is reported as 128 plus the signal, for example 137 for SIGKILL.
        result.status = 128 + WTERMSIG(wstatus);
    }
    return result;
}

temp_dir::temp_dir() : temp_dir(std::filesystem::temp_directory_path().string()) {}

temp_dir::temp_dir(const std::string& base)
{
    // mkdtemp replaces the XXXXXX in place, which is why the pattern is a mutable string.
    std::string pattern = (std::filesystem::path(base) / "pembrix-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

temp_dir::~temp_dir()
{
    // Every error is ignored so the destructor never throws.
    std::error_code ignored;
    // Tests may leave read-only directories behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // Symlinks are skipped because permissions follows a link and could change a directory
        // outside the tree.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file_bytes(const std::string& path, const std::string& bytes)
{
    // The file is truncated and written in binary, so bytes such as \r\n reach it unchanged.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool path_exists(const std::string& path)
{
    struct stat st {};
    // lstat does not follow links, so a dangling symlink still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}
