/*
 * Decides whether a name clashes with one of the three dot-directories kept in the data directory,
 * comparing letters without regard to case.
 */
#include "counter/store/data_directory.h"

#include "util/ascii.h"

bool is_reserved_directory_name(std::string_view name)
{
    for (std::string_view reserved : {index_directory_name, spool_directory_name, backup_directory_name}) {
        if (ascii_equal_ignoring_case(name, reserved))
            return true;
    }
    return false;
}
