/*
 * Asks statvfs about the current directory for drive 0 and about "/" for any other drive, and
 * reports one fragment as one sector.
 */
#include "platform/disk_space.h"

#include <sys/statvfs.h>

int query_disk_space(int drive, disk_space_figures* figures)
{
    *figures = disk_space_figures{0, 0, 0, 0};
    struct statvfs status {};
    if (statvfs(drive == 0 ? "." : "/", &status) != 0)
        return 0;
    // Linux reports block counts in fragments; f_bsize is only the preferred I/O size.
    unsigned long fragment = status.f_frsize != 0 ? status.f_frsize : status.f_bsize;
    figures->sectors_per_unit = 1;
    // Counts of 2^32 or more keep only their low 32 bits.
    figures->total_units = static_cast<uint32_t>(status.f_blocks);
    figures->available_units = static_cast<uint32_t>(status.f_bavail);
    figures->bytes_per_sector = static_cast<uint32_t>(fragment);
    return 1;
}

uint32_t free_bytes_of(const disk_space_figures* figures)
{
    // Example: 1 x 1000 free units x 4096 bytes gives 4096000.
    return figures->sectors_per_unit * figures->available_units * figures->bytes_per_sector;
}
