#include "platform/sys_io.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

int sys_open(const char* path, int flags, mode_t mode)
{
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

ssize_t sys_read(int fd, void* buffer, size_t size)
{
    ssize_t n;
    do {
        n = ::read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t sys_write(int fd, const void* data, size_t size)
{
    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

int sys_close(int fd)
{
    // close is not retried on EINTR: on Linux the descriptor is gone either way.
    return ::close(fd);
}

off_t sys_lseek(int fd, off_t offset, int whence)
{
    return ::lseek(fd, offset, whence);
}

int sys_fstat(int fd, struct stat* status)
{
    return ::fstat(fd, status);
}

int sys_ftruncate(int fd, off_t length)
{
    int result;
    do {
        result = ::ftruncate(fd, length);
    } while (result < 0 && errno == EINTR);
    return result;
}

int sys_fcntl(int fd, int command, int argument)
{
    return ::fcntl(fd, command, argument);
}

ssize_t sys_read_full(int fd, void* buffer, size_t size)
{
    auto* bytes = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < size) {
        ssize_t n = sys_read(fd, bytes + done, size - done);
        if (n < 0)
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t sys_write_full(int fd, const void* data, size_t size)
{
    const auto* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = sys_write(fd, bytes + done, size - done);
        if (n <= 0)
            return -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

unique_fd::~unique_fd()
{
    close();
}

int unique_fd::release()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

int unique_fd::close()
{
    if (fd_ < 0)
        return -1;
    int result = sys_close(fd_);
    fd_ = -1;
    return result;
}
