/*
 * Tries O_NOATIME first and, only when that is refused with EPERM, opens again without it.
 */
#include "platform/open_noatime.h"

#include "platform/sys_io.h"

#include <cerrno>
#include <fcntl.h>

int open_noatime(const char* path, int flags, mode_t mode)
{
#ifdef O_NOATIME
    int fd = sys_open(path, flags | O_NOATIME, mode);
    if (fd >= 0 || errno != EPERM)
        return fd;
#endif
    return sys_open(path, flags, mode);
}
