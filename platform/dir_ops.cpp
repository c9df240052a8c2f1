/*
 * Passes each call's result straight back, with open and openat repeated while a signal interrupts
 * them; only dir_names does more, walking a stream of its own over the directory.
 */
#include "platform/dir_ops.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

int dir_open(const char* path)
{
    int fd = -1;
    do {
        fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int dir_names(int dir_fd, std::vector<std::string>* names)
{
    // The stream gets a descriptor of its own, so closing it leaves the
    // caller's open.
    const int own = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return -1;
    DIR* stream = ::fdopendir(own);
    if (stream == nullptr) {
        ::close(own);
        return -1;
    }
    ::rewinddir(stream);
    int result = 0;
    for (;;) {
        // readdir returns null both at the end and on error; only errno, cleared before each call,
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            if (errno != 0)
                result = -1;
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names->push_back(name);
    }
    ::closedir(stream);
    return result;
}

int dir_stat(int dir_fd, const char* name, struct stat* status)
{
    return ::fstatat(dir_fd, name, status, AT_SYMLINK_NOFOLLOW);
}

int dir_make(int dir_fd, const char* name, mode_t mode)
{
    return ::mkdirat(dir_fd, name, mode);
}

int dir_link(int from_dir, const char* from, int to_dir, const char* to)
{
    return ::linkat(from_dir, from, to_dir, to, 0);
}

int dir_rename(int from_dir, const char* from, int to_dir, const char* to)
{
    return ::renameat(from_dir, from, to_dir, to);
}

int dir_unlink(int dir_fd, const char* name)
{
    // With flags 0 a directory is not removed: the call fails instead.
    return ::unlinkat(dir_fd, name, 0);
}

int dir_open_file(int dir_fd, const char* name, int flags, mode_t mode)
{
    int fd = -1;
    do {
        // A final symbolic link makes the open fail rather than be followed.
        fd = ::openat(dir_fd, name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int sys_fchown(int fd, uid_t owner, gid_t group)
{
    return ::fchown(fd, owner, group);
}

int sys_fchmod(int fd, mode_t mode)
{
    return ::fchmod(fd, mode);
}

bool running_as_root()
{
    // The effective user id, so a set-user-id program run by anyone counts as root.
    return ::geteuid() == 0;
}

std::string program_path()
{
#ifdef __linux__
    char buffer[PATH_MAX];
    // readlink writes no terminator; the returned length alone sizes the string.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length > 0)
        return std::string(buffer, static_cast<size_t>(length));
#endif
    return {};
}

bool stderr_is_terminal()
{
    return ::isatty(STDERR_FILENO) == 1;
}

bool stdout_is_terminal()
{
    return ::isatty(STDOUT_FILENO) == 1;
}
