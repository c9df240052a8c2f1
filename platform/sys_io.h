// Thin wrappers over the system calls that touch files and standard streams.
//
// Every file descriptor the libraries open, read, write or close goes through
// these functions, so that a test build can make the Nth call fail and prove
// that each caller copes. They add nothing else: results and errno are those of
// the system call (EINTR is retried where the call can be repeated safely).
// `unique_fd` owns one descriptor and closes it when it goes out of scope.
//
// Fault injection: only a build compiled with PEMBRIX_FAULT_INJECTION (a test
// build of the program, never the shipped one) reads a fault plan from the
// environment: PEMBRIX_FAULT="<call>:<n>" makes the n-th call (counted from 1)
// of open, read, write, close, lseek, fstat, ftruncate, fcntl, mkdir, rename,
// unlink, socket, connect, poll or flock fail with EIO, doing nothing (a failed
// close still releases the descriptor, as on Linux). openat counts as an open,
// pread and a directory listing as a read and fstatat as an fstat; a poll that
// the plan fails is a connection that broke while it was awaited.
// When the fault fires and PEMBRIX_FAULT_MARK names a file, that file is
// created, so that a test can tell when n has passed the last call. In any
// other build the variables are never looked at.
#pragma once

#include <cstddef>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

int sys_open(const char* path, int flags, mode_t mode = 0);
ssize_t sys_read(int fd, void* buffer, size_t size);
ssize_t sys_write(int fd, const void* data, size_t size);
int sys_close(int fd);
off_t sys_lseek(int fd, off_t offset, int whence);
int sys_fstat(int fd, struct stat* status);
int sys_ftruncate(int fd, off_t length);
// fcntl with one integer argument (F_GETFL, F_SETFL, F_GETFD, F_SETFD).
int sys_fcntl(int fd, int command, int argument = 0);
ssize_t sys_pread(int fd, void* buffer, size_t size, off_t offset);
// The *at calls work relative to an open directory, so that nothing on the
// way to the directory is looked up again.
int sys_openat(int directory_fd, const char* name, int flags, mode_t mode = 0);
int sys_fstatat(int directory_fd, const char* name, struct stat* status, int flags);
int sys_mkdir(const char* path, mode_t mode);
int sys_renameat(int from_directory_fd, const char* from, int to_directory_fd, const char* to);
int sys_unlinkat(int directory_fd, const char* name, int flags);
// flock, retried when interrupted.
int sys_flock(int fd, int operation);
// The names in the open directory ("." and ".." left out), in the order the
// file system keeps them; 0, or -1 when it cannot be read.
int sys_list_directory(int directory_fd, std::vector<std::string>* names);

// Sockets for the network stores. connect on a non-blocking socket gives
// EINPROGRESS (also when interrupted); poll returns 0 when interrupted, as a
// wait that ended early; sys_socket_error is the socket's pending error (0
// when the connection was made).
int sys_socket(int domain, int type, int protocol);
int sys_connect(int fd, const struct sockaddr* address, socklen_t length);
int sys_poll(struct pollfd* fds, nfds_t count, int timeout_ms);
int sys_socket_error(int fd);

// Reads until `size` bytes have arrived or the input ends; returns the number
// read, or -1 when a read fails before anything arrived.
ssize_t sys_read_full(int fd, void* buffer, size_t size);
// sys_read_full at a file offset, leaving the descriptor's own offset alone.
ssize_t sys_pread_full(int fd, void* buffer, size_t size, off_t offset);
// Writes all `size` bytes; returns `size`, or -1 on the first failed write.
ssize_t sys_write_full(int fd, const void* data, size_t size);

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept;
    ~unique_fd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    // Closes now and reports the result of close (0, or -1); -1 when nothing is open.
    int close();

private:
    int fd_ = -1;
};
