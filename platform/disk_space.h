// A drive's allocation figures, taken from the file system's own statistics.
//
// The figures keep the shape the free-space operation was written for (sectors
// per allocation unit, units in all and free, bytes per sector). This OS has one
// tree of directories and no drives: drive 0, the current drive, is the file
// system that holds the current directory, and every drive letter (drive 1 and
// up) is the file system that holds the root directory "/". One allocation unit
// is the file system's fragment, counted as one sector of the fragment's size;
// free units are those an unprivileged user may take, the space reserved for
// the super-user left out. Nothing is cached.
#pragma once

#include <cstdint>

struct disk_space_figures {
    uint32_t sectors_per_unit;
    uint32_t total_units;     // cut to 32 bits, as the figures always were
    uint32_t available_units; // cut to 32 bits
    uint32_t bytes_per_sector;
};

// Fills `figures` for `drive` (0 current, 1 = a, 2 = b, ...); 1 on success, 0
// when the file system cannot be asked, with every figure then 0.
int query_disk_space(int drive, disk_space_figures* figures);

// Free bytes: sectors per unit x free units x bytes per sector, multiplied as
// unsigned 32-bit numbers (so the product is taken modulo 2^32).
uint32_t free_bytes_of(const disk_space_figures* figures);
