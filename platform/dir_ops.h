// The file-system calls beyond reading and writing a descriptor that the
// owner's tool needs: directories listed and made, names linked, renamed and
// removed inside a directory held open, ownership and mode set on a
// descriptor, where the running program lies, and whether standard error is a
// terminal.
//
// Thin wrappers like sys_io.h: results and errno are those of the system
// call (EINTR retried where the call can be repeated), nothing is kept. Every
// name here is looked up relative to a directory descriptor and never through
// a final symbolic link, so a link that a visitor or a careless owner put into
// the data directory is never followed. Entries listed are owned by the caller.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// Opens a directory for listing and for the *at calls below; -1 on failure.
// The path itself may pass through links (an owner may well link the data
// directory elsewhere).
int dir_open(const char* path);
// The names in the directory open on `dir_fd`, "." and ".." left out, in no
// particular order; -1 when it cannot be read (entries then hold what was read).
int dir_names(int dir_fd, std::vector<std::string>* names);
// lstat of `name` inside the directory: a link is described, not followed.
int dir_stat(int dir_fd, const char* name, struct stat* status);
int dir_make(int dir_fd, const char* name, mode_t mode);
// Links the existing `from` in `from_dir` as `to` in `to_dir`; fails with
// EEXIST rather than replacing anything.
int dir_link(int from_dir, const char* from, int to_dir, const char* to);
// Renames `from` in `from_dir` to `to` in `to_dir`, replacing `to` atomically.
int dir_rename(int from_dir, const char* from, int to_dir, const char* to);
int dir_unlink(int dir_fd, const char* name);
// Opens `name` inside the directory with `flags` (O_NOFOLLOW is always
// added) and `mode`; -1 on failure.
int dir_open_file(int dir_fd, const char* name, int flags, mode_t mode = 0);
int sys_fchown(int fd, uid_t owner, gid_t group);
int sys_fchmod(int fd, mode_t mode);
// True when the process runs as the superuser.
bool running_as_root();
// The absolute path of the running program, or empty when the system cannot
// tell.
std::string program_path();
// True when standard error (standard output) is a terminal that a person
// watches.
bool stderr_is_terminal();
bool stdout_is_terminal();
