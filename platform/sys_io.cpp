/*
 * Wraps each system call used on descriptors. Each wrapper first asks fault_due whether the test
 * plan fails this call, then makes the call, repeating it on EINTR where that is safe. The fault
 * plan is read from the environment on the first counted call. Its per-kind counters are then
 * shared by every wrapper for the rest of the process. In other builds fault_due is a constant
 * false. The whole-buffer helpers loop over sys_read, sys_pread and sys_write, so each of their
 * parts is counted as a call of its own. unique_fd closes through sys_close.
 */
#include "platform/sys_io.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef PEMBRIX_FAULT_INJECTION
#include <cstdlib>
#include <cstring>
#endif

namespace {

enum class fault_call {
    open,
    read,
    write,
    close,
    lseek,
    fstat,
    ftruncate,
    fcntl,
    mkdir,
    rename,
    unlink,
    socket,
    connect,
    poll,
    flock,
    kinds
};

#ifdef PEMBRIX_FAULT_INJECTION

// These names are in the order of fault_call, so a name's index is the enum value. The
// static_assert keeps the two counts equal.
constexpr std::string_view fault_call_names[] = {"open",  "read",   "write",  "close",   "lseek",
                                                 "fstat", "ftruncate", "fcntl", "mkdir", "rename",
                                                 "unlink", "socket", "connect", "poll", "flock"};
constexpr int fault_call_kinds = static_cast<int>(fault_call::kinds);
static_assert(std::size(fault_call_names) == fault_call_kinds);

struct fault_plan {
    // A name that matches no kind leaves -1, so every call is still counted but none fails.
    int call = -1; // none
    // seen is at least 1 by the time it is compared, so nth 0 never fires. strtoul also gives 0
    // for text that is not a number.
    unsigned long nth = 0;
    unsigned long seen[fault_call_kinds] = {};
};

fault_plan load_fault_plan()
{
    fault_plan plan;
    const char* text = std::getenv("PEMBRIX_FAULT");
    // Text without a colon is no plan at all.
    const char* colon = text != nullptr ? std::strchr(text, ':') : nullptr;
    if (colon == nullptr)
        return plan;
    const std::string_view name(text, static_cast<size_t>(colon - text));
    for (int call = 0; call < fault_call_kinds; ++call) {
        if (fault_call_names[call] == name)
            plan.call = call;
    }
    plan.nth = std::strtoul(colon + 1, nullptr, 10);
    return plan;
}

// The mark is the file's existence. Raw system calls, so that making it does
// not count as a call of the plan.
void mark_fault_fired()
{
    const char* mark = std::getenv("PEMBRIX_FAULT_MARK");
    if (mark == nullptr)
        return;
    // Only existence matters, so the file is neither truncated nor written.
    int fd = ::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
}

// True when the plan makes this call fail; errno is then EIO.
bool fault_due(fault_call call)
{
    // Built once, on the first counted call of any kind, and kept for the process.
    static fault_plan plan = load_fault_plan();
    const int index = static_cast<int>(call);
    // Every call is counted under its own kind, planned or not. With "read:3", the third read-kind
    // call (sys_read, sys_pread or a directory listing) fails. The fourth finds seen at 4 and
    // succeeds, so the fault fires once.
    if (++plan.seen[index] != plan.nth || plan.call != index)
        return false;
    mark_fault_fired();
    errno = EIO;
    return true;
}

#else

// constexpr, so the check in each wrapper reduces to nothing.
constexpr bool fault_due(fault_call)
{
    return false;
}

#endif

} // namespace

int sys_open(const char* path, int flags, mode_t mode)
{
    if (fault_due(fault_call::open))
        return -1;
    int fd = -1;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

ssize_t sys_read(int fd, void* buffer, size_t size)
{
    if (fault_due(fault_call::read))
        return -1;
    ssize_t n = -1;
    do {
        n = ::read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t sys_write(int fd, const void* data, size_t size)
{
    if (fault_due(fault_call::write))
        return -1;
    ssize_t n = -1;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

int sys_close(int fd)
{
    // close is not retried on EINTR: on Linux the descriptor is gone either way.
    if (fault_due(fault_call::close)) {
        ::close(fd);
        errno = EIO;
        return -1;
    }
    return ::close(fd);
}

off_t sys_lseek(int fd, off_t offset, int whence)
{
    if (fault_due(fault_call::lseek))
        return -1;
    return ::lseek(fd, offset, whence);
}

int sys_fstat(int fd, struct stat* status)
{
    if (fault_due(fault_call::fstat))
        return -1;
    return ::fstat(fd, status);
}

int sys_ftruncate(int fd, off_t length)
{
    if (fault_due(fault_call::ftruncate))
        return -1;
    int result = -1;
    do {
        result = ::ftruncate(fd, length);
    } while (result < 0 && errno == EINTR);
    return result;
}

int sys_fcntl(int fd, int command, int argument)
{
    if (fault_due(fault_call::fcntl))
        return -1;
    return ::fcntl(fd, command, argument);
}

ssize_t sys_pread(int fd, void* buffer, size_t size, off_t offset)
{
    // Counted as a read, as the header promises.
    if (fault_due(fault_call::read))
        return -1;
    ssize_t n = -1;
    do {
        n = ::pread(fd, buffer, size, offset);
    } while (n < 0 && errno == EINTR);
    return n;
}

int sys_openat(int directory_fd, const char* name, int flags, mode_t mode)
{
    // Counted as an open.
    if (fault_due(fault_call::open))
        return -1;
    int fd = -1;
    do {
        fd = ::openat(directory_fd, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int sys_fstatat(int directory_fd, const char* name, struct stat* status, int flags)
{
    if (fault_due(fault_call::fstat))
        return -1;
    return ::fstatat(directory_fd, name, status, flags);
}

int sys_mkdir(const char* path, mode_t mode)
{
    if (fault_due(fault_call::mkdir))
        return -1;
    return ::mkdir(path, mode);
}

int sys_renameat(int from_directory_fd, const char* from, int to_directory_fd, const char* to)
{
    if (fault_due(fault_call::rename))
        return -1;
    return ::renameat(from_directory_fd, from, to_directory_fd, to);
}

int sys_unlinkat(int directory_fd, const char* name, int flags)
{
    if (fault_due(fault_call::unlink))
        return -1;
    return ::unlinkat(directory_fd, name, flags);
}

namespace {

// Calls `read_part(destination, wanted, done)` until `size` bytes have
// arrived or the input ends.
template <typename part_reader>
ssize_t read_until_full(void* buffer, size_t size, part_reader read_part)
{
    auto* bytes = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < size) {
        // done is passed on so that a positioned reader can advance its offset.
        ssize_t n = read_part(bytes + done, size - done, done);
        if (n < 0)
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        // End of input stops the loop with a short count.
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

} // namespace

int sys_flock(int fd, int operation)
{
    if (fault_due(fault_call::flock))
        return -1;
    int result = -1;
    do {
        result = ::flock(fd, operation);
    } while (result < 0 && errno == EINTR);
    return result;
}

int sys_list_directory(int directory_fd, std::vector<std::string>* names)
{
    names->clear();
    // Cleared before the fault check, so a failure always leaves an empty list.
    if (fault_due(fault_call::read))
        return -1;
    // A duplicate, so that closing the listing leaves the caller's descriptor open.
    const int own = ::fcntl(directory_fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return -1;
    DIR* listing = ::fdopendir(own);
    if (listing == nullptr) {
        ::close(own);
        return -1;
    }
    ::rewinddir(listing);
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..")
            names->emplace_back(name);
    }
    ::closedir(listing);
    return 0;
}

int sys_socket(int domain, int type, int protocol)
{
    if (fault_due(fault_call::socket))
        return -1;
    return ::socket(domain, type, protocol);
}

int sys_connect(int fd, const struct sockaddr* address, socklen_t length)
{
    if (fault_due(fault_call::connect))
        return -1;
    // Interrupted, the connection goes on being made: poll tells its outcome.
    const int result = ::connect(fd, address, length);
    if (result < 0 && errno == EINTR)
        errno = EINPROGRESS;
    return result;
}

int sys_poll(struct pollfd* fds, nfds_t count, int timeout_ms)
{
    if (fault_due(fault_call::poll))
        return -1;
    const int result = ::poll(fds, count, timeout_ms);
    // An interruption is a wait that ended early: the caller measures its
    // deadline itself and waits again.
    if (result < 0 && errno == EINTR)
        return 0;
    return result;
}

int sys_socket_error(int fd)
{
    int error = 0;
    socklen_t length = sizeof error;
    // When the query itself fails, its own errno is returned in place of the socket's error.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

ssize_t sys_read_full(int fd, void* buffer, size_t size)
{
    // A plain read continues from the descriptor's offset, so done is not needed.
    return read_until_full(buffer, size, [fd](char* to, size_t wanted, size_t) { return sys_read(fd, to, wanted); });
}

ssize_t sys_pread_full(int fd, void* buffer, size_t size, off_t offset)
{
    return read_until_full(buffer, size, [fd, offset](char* to, size_t wanted, size_t done) {
        // Each part starts where the previous one ended: offset 4096 after 100 bytes reads from
        // 4196.
        return sys_pread(fd, to, wanted, offset + static_cast<off_t>(done));
    });
}


ssize_t sys_write_full(int fd, const void* data, size_t size)
{
    const auto* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = sys_write(fd, bytes + done, size - done);
        // A write of zero bytes counts as failure too, so the loop cannot spin without progress.
        if (n <= 0)
            return -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept
{
    // Without this check a self-move would close the very descriptor it keeps.
    if (this != &other) {
        close();
        // release leaves other at -1, so its destructor closes nothing.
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
    // Nothing is passed to sys_close when nothing is open.
    if (fd_ < 0)
        return -1;
    int result = sys_close(fd_);
    // Reset even when close failed, since the descriptor is gone either way.
    fd_ = -1;
    return result;
}
