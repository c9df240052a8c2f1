// Opening a file without having its access time written back.
//
// A hit log is read right after every append, and an append moves its
// modification time past its access time, so a plain read would make the file
// system write the access time back once per request (relatime does not spare
// it). Linux's O_NOATIME leaves it alone, but only the file's owner (or a
// privileged process) may ask for it: anyone else gets EPERM and the file is
// then opened plainly. On systems without O_NOATIME the open is plain. The
// descriptor belongs to the caller.
#pragma once

#include <sys/types.h>

// sys_open with O_NOATIME added where the system has it and the caller may use
// it; the same result and errno as sys_open otherwise.
int open_noatime(const char* path, int flags, mode_t mode = 0);
